#!/usr/bin/env bash
# The README's worked-example figures against this build: scripts/readme-figures.sh
# on its short version must print tests/readme_figures_short.txt, and the demo's
# console lines it prints must stand in the README as they are.
# Usage: readme_figures_test.sh BUILD_DIR WORK_DIR
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
"$repo/scripts/readme-figures.sh" --short --build "$build" --work "$work/run" >"$work/figures.txt"
if ! diff -u "$repo/tests/readme_figures_short.txt" "$work/figures.txt" >&2; then
    echo "The README's figures moved: see scripts/readme-figures.sh for what to rewrite." >&2
    exit 1
fi
# The demo block, line by line in one piece, in the README.
/usr/bin/python3 - "$work/figures.txt" "$repo/README.md" <<'PY'
import sys
lines = open(sys.argv[1]).read().split("\n")
block = lines[lines.index("== demo, frame 2, --seed 1") + 1:]
block = block[:next(i for i, l in enumerate(block) if l.startswith("== "))]
readme = open(sys.argv[2]).read()
if "\n".join(block) not in readme:
    sys.exit("README.md does not show the demo's frame 2 as this build prints it")
PY
