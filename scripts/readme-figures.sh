#!/usr/bin/env bash
# Prints the figures the README quotes from its worked examples, as this build gives
# them: the console lines of frame 2 of the demo scene (--seed 1), and the street
# example of "Your own recordings" (opencv-doc's vtest.avi against a still render of
# the empty street, 100 pairs) with the default and the robust alignment: pairs,
# alignment failures, implausible pairs, objects per pair, distinct ids and the median
# alignment residual. The times per pair are left out: they are the machine's.
#
# --short runs the street example on its first 30 pairs only; tests/readme-figures.sh
# compares that with tests/readme_figures_short.txt, so that a change that moves the
# figures fails a test. After such a change, run this script in full, put its figures
# into the README, and rewrite the short file:
#     scripts/readme-figures.sh --short >tests/readme_figures_short.txt
#
# Usage: scripts/readme-figures.sh [--short] [--build DIR] [--work DIR]
# Needs ffmpeg and opencv-doc's sample data (scripts/setup.sh's test packages).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build/release
work=
frames=100
while [ $# -gt 0 ]; do
    case $1 in
    --short) frames=30 ;;
    --build) build=$(cd "$2" && pwd); shift ;;
    --work) work=$2; shift ;;
    *) echo "usage: $0 [--short] [--build DIR] [--work DIR]" >&2; exit 2 ;;
    esac
    shift
done
if [ -z "$work" ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"
bin=$build/driver/scenediff
D=${SCENEDIFF_DATA:-/usr/share/doc/opencv-doc/examples/data}

# The demo: frame 2's console lines, as the README's first example shows them.
"$build/tools/make-demo-scene" --out "$work/demo" >/dev/null 2>&1
echo "== demo, frame 2, --seed 1"
"$bin" --headless --seed 1 --frames 1-2 "$work/demo" 2>/dev/null |
    awk '/^Showing the Real Camera/ { n++ } n == 2'

# The street example, exactly as the README gives it (the render made by ffmpeg).
cd "$work"
ffmpeg -v error -y -i "$D/vtest.avi" \
    -vf "select='not(mod(n\,15))',tmedian=radius=20,select='eq(n\,6)'" \
    -vsync 0 -frames:v 1 empty.png
# (The short version makes only the frames it pairs: a tenth of a second each.)
ffmpeg -v error -y -loop 1 -i empty.png -vf "crop=760:571:0:0,pad=768:576:8:5" -t "$((frames / 10))" -r 10 \
    -pix_fmt yuv420p render.mp4
for mode in classic robust; do
    mkdir -p "street-$mode"
    "$bin" --headless --seed 1 --real "$D/vtest.avi" --sim render.mp4 --aspect 0.3-3 \
        --frames "1-$frames" --align "$mode" --report "street-$mode/report.jsonl" \
        >/dev/null 2>"street-$mode/stderr.txt"
done
echo "== street example, $frames pairs (run, pairs, failures, implausible, objects per pair, ids, median residual px)"
"$repo/tools/gather-runs" street-classic street-robust | tail -n +2 | cut -d, -f1-6,8
