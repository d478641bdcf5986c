"""python3 -m scenediff ARGS: runs the scenediff program of this build with ARGS."""

import os
import sys

from . import _build


def main():
    program = _build.PROGRAM
    try:
        os.execv(program, ["scenediff"] + sys.argv[1:])
    except OSError as e:
        sys.stderr.write("scenediff: cannot run %s: %s\n" % (program, e.strerror))
        return 2


if __name__ == "__main__":
    sys.exit(main())
