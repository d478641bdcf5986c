#!/usr/bin/env bash
# tools/plot-report on a real report: a short demo scene run headless, then the plot
# with the scene's truth; the picture must be a PNG of the plot's size.
# Usage: plot_report_test.sh SCENEDIFF MAKE_DEMO_SCENE PLOT_REPORT WORKDIR
set -euo pipefail
bin=$1 generator=$2 plot=$3 work=$4
rm -rf "$work"
mkdir -p "$work"
"$generator" --out "$work/scene" --frames 4 --size 320x240 >/dev/null
"$bin" --headless --seed 1 --frames 1-4 --report "$work/report.jsonl" "$work/scene" >/dev/null 2>&1
"$plot" "$work/report.jsonl" --truth "$work/scene/truth.json" --out "$work/plot.png"
/usr/bin/python3 - "$work/plot.png" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
width, height = struct.unpack(">II", data[16:24])
assert (width, height) == (1100, 1100), (width, height)
assert len(data) > 20000, "an empty picture"
PY
# A report it can't read is said, with a failing status.
echo 'not json' >"$work/bad.jsonl"
if "$plot" "$work/bad.jsonl" --out "$work/bad.png" 2>"$work/err"; then exit 1; fi
grep -q 'bad.jsonl:1' "$work/err"
