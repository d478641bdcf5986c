"""scenediff's pair pipeline from Python, on numpy arrays.

    p = scenediff.Pipeline(mode="classic", seed=1)
    r = p.process(camera, render)    # uint8 H x W x 3 (BGR) or H x W (gray)
    r.Mr, r.mask, r.objects, r.align, r.timing_ms, r.to_dict()

    for r in scenediff.run("real/", "sim/", frames="1-10", seed=1): ...

The options and their defaults are the command line's (scenediff --help): mode,
align, mask, tracker, method, diff_threshold, min_area, aspect=(lo, hi), seed,
threads (OpenCV's thread count, process-wide), max_pixels; console=True prints the
console lines on standard output. Bad arguments raise ValueError, sources that
cannot be read OSError, both with the program's own messages.
"""

import os as _os
import types as _types

from . import _scenediff

# The windows, videos and image codecs besides JPEG live in scenediff-media.so, which
# the build puts beside this package's native part.
_scenediff._set_media_dir(_os.path.dirname(_os.path.abspath(__file__)))

__all__ = ["Pipeline", "Result", "Object", "run"]


class Object:
    """One object of a pair: its slot, id (None while its track is unconfirmed),
    box (x, y, width, height in B's pixels), centre (cx, cy), area, aspect (box height
    / width), moved (pixels since the previous pair) and side ("camera", "render" or
    None where the mask gives none)."""

    __slots__ = ("slot", "id", "box", "centre", "area", "aspect", "moved", "side")

    def __init__(self, line):
        self.slot = line["slot"]
        self.id = line.get("id")
        self.box = tuple(line["box"])
        self.centre = (line["cx"], line["cy"])
        self.area = line["area"]
        self.aspect = line["aspect"]
        self.moved = line["moved"]
        self.side = line.get("side")

    def __repr__(self):
        return "Object(id=%r, box=%r, centre=%r, area=%r, side=%r)" % (
            self.id, self.box, self.centre, self.area, self.side)


class Result:
    """What one pair gives: Mr (3x3 float64, A's pixels to B's), mask (H x W uint8, 0
    or 255), objects (a list of Object), align (the report's "align" fields as
    attributes, rms = rms_px), timing_ms (milliseconds by stage) and to_dict(), the
    report's JSON line of the pair."""

    __slots__ = ("Mr", "mask", "_line")

    def __init__(self, Mr, mask, line):
        self.Mr = Mr
        self.mask = mask
        self._line = line

    @property
    def frame(self):
        return self._line["frame"]

    @property
    def objects(self):
        return [Object(o) for o in self._line["objects"]]

    @property
    def align(self):
        fields = dict(self._line["align"])
        fields["rms"] = fields.get("rms_px")
        return _types.SimpleNamespace(**fields)

    @property
    def timing_ms(self):
        return dict(self._line["timing_ms"])

    def to_dict(self):
        import copy
        return copy.deepcopy(self._line)

    def __repr__(self):
        return "Result(frame=%d, objects=%d, matches=%d)" % (
            self.frame, len(self._line["objects"]), self._line["matches"])


class Pipeline:
    """The stages of a frame pair with their state (tracker, identifiers, random
    generator): two pipelines never share any. process() takes one pair at a time and
    releases the GIL while it runs."""

    def __init__(self, mode="classic", align=None, mask=None, tracker=None, method=1,
                 diff_threshold=30, min_area=0.001, aspect=None, seed=None, threads=None,
                 console=False, max_pixels=100000000):
        self._native = _scenediff.Pipeline(
            mode=mode, align=align, mask=mask, tracker=tracker, method=method,
            diff_threshold=diff_threshold, min_area=min_area, aspect=aspect, seed=seed,
            threads=threads, console=console, max_pixels=max_pixels)
        self._max_pixels = max_pixels

    def process(self, camera, render):
        """The next pair: camera (image A) and render (image B), uint8 arrays of one
        size, both H x W x 3 (BGR, as cv2.imread gives) or both H x W (gray)."""
        return Result(*self._native.process(camera, render))


def run(real, sim, frames=None, step=1, sim_offset=0, **options):
    """One Result per frame pair of two sources, as the command line reads them (a
    folder of screenshot_<n>.jpg, a file-name pattern, a video, a still image). frames:
    "FIRST-LAST", "FIRST-" or (first, last); the command line's default otherwise.
    step: every step-th frame of the range; sim_offset: pair n is the render's frame
    n + sim_offset (--step, --sim-offset).
    The sources are opened now (OSError when they can't be); the pairs are read as
    the results are taken."""
    pipeline = Pipeline(**options)
    sources = _scenediff.Sources(real, sim, frames, pipeline._max_pixels, step, sim_offset)

    def pairs():
        while True:
            got = pipeline._native.next(sources)
            if got is None:
                return
            yield Result(*got)

    return pairs()
