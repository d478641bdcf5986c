"""Reading scenediff reports (JSON Lines, one object per frame pair) for the tools
that draw or tabulate them: every field they use is checked, and input they cannot
use raises InputError with a one-line message naming the file and line."""

import json
import math
import os

FRAME_MAX = 2**31 - 1
# Beyond 2^53 an integer no longer converts to a float exactly; no count or
# coordinate of a report comes near it.
NUMBER_MAX = 2**53


class InputError(Exception):
    """Input a tool cannot use; its text is the one-line message."""


def number(value):
    """A finite number (not a bool), else None."""
    if isinstance(value, bool):
        return None
    if isinstance(value, int):
        return value if abs(value) <= NUMBER_MAX else None
    if isinstance(value, float) and math.isfinite(value):
        return value
    return None


def read_text(path, what):
    """The file's bytes; InputError when it is missing, a folder or unreadable."""
    if os.path.isdir(path):
        raise InputError(f"{what} {path} is a folder, not a file")
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise InputError(f"cannot read {what} {path}: {e.strerror}")


def parse_json(text, where):
    """One JSON value from text; InputError naming `where` when it is none."""
    try:
        return json.loads(text)
    except RecursionError:
        raise InputError(f"{where}: nested too deeply")
    except json.JSONDecodeError as e:
        raise InputError(f"{where}: not JSON: {e.msg}")
    except ValueError as e:  # an integer with too many digits, among others
        raise InputError(f"{where}: not usable JSON: {e}")


def check_line(line, where):
    """The fields the picture uses, checked: InputError on a wrong type."""
    if not isinstance(line, dict):
        raise InputError(f"{where}: expected one JSON object per line")
    frame = line.get("frame")
    if isinstance(frame, bool) or not isinstance(frame, int) or not 0 <= frame <= FRAME_MAX:
        raise InputError(f'{where}: "frame" must be an integer from 0 to {FRAME_MAX}')
    if "matches" in line and line["matches"] is not None and number(line["matches"]) is None:
        raise InputError(f'{where}: "matches" must be a number')
    mr = line.get("Mr")
    if mr is not None and not (isinstance(mr, list) and len(mr) == 9
                               and all(number(v) is not None for v in mr)):
        raise InputError(f'{where}: "Mr" must be an array of 9 finite numbers')
    align = line.get("align")
    if align is not None and not isinstance(align, dict):
        raise InputError(f'{where}: "align" must be an object')
    objects = line.get("objects")
    if objects is not None:
        if not isinstance(objects, list) or not all(isinstance(o, dict) for o in objects):
            raise InputError(f'{where}: "objects" must be an array of objects')
        for o in objects:
            ident = o.get("id")
            if ident is not None and (isinstance(ident, bool) or not isinstance(ident, int)
                                      or not 0 <= ident <= FRAME_MAX):
                raise InputError(f'{where}: an object\'s "id" must be an integer from 0 to '
                                 f"{FRAME_MAX}")


def read_report(path):
    lines = []
    data = read_text(path, "report")
    for number_, raw in enumerate(data.split(b"\n"), 1):
        where = f"{path}:{number_}"
        try:
            text = raw.decode("utf-8").strip()
        except UnicodeDecodeError:
            raise InputError(f"{where}: not UTF-8 text (is this a report?)")
        if not text:
            continue
        line = parse_json(text, where)
        check_line(line, where)
        lines.append(line)
    if not lines:
        raise InputError(f"{path}: no frame pairs")
    return lines


def align_field(line, *names):
    """The first of names in the line's "align" object, else in the line itself."""
    for holder in (line.get("align"), line):
        if isinstance(holder, dict):
            for name in names:
                value = number(holder.get(name))
                if value is not None:
                    return value
    return None


def pair_state(line):
    """"failed" (Mr is the initial transform), "implausible" (flagged by the run), or
    None. Reports without an "align" record have neither."""
    align = line.get("align")
    if not isinstance(align, dict):
        return None
    if align.get("model") == "identity":
        return "failed"
    if align.get("plausible") is False:
        return "implausible"
    return None
