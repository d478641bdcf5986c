#!/usr/bin/env bash
# tools/plot-report on a real report: a short demo scene run headless, then the plot
# with the scene's truth; the picture must be a PNG of the plot's size. A report with
# failed and implausible pairs is drawn too. Then a table of inputs it cannot use:
# each must end with status 2 and one line on standard error naming the file (and
# line), never a traceback.
# Usage: plot_report_test.sh SCENEDIFF MAKE_DEMO_SCENE PLOT_REPORT WORKDIR
set -euo pipefail
bin=$1 generator=$2 plot=$3 work=$4
rm -rf "$work"
mkdir -p "$work"
"$generator" --out "$work/scene" --frames 4 --size 320x240 >/dev/null
"$bin" --headless --seed 1 --frames 1-4 --report "$work/report.jsonl" "$work/scene" >/dev/null 2>&1
"$plot" "$work/report.jsonl" --truth "$work/scene/truth.json" --out "$work/plot.png"
check_png() {
    /usr/bin/python3 - "$1" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
width, height = struct.unpack(">II", data[16:24])
assert (width, height) == (1100, 1400), (width, height)
assert len(data) > 20000, "an empty picture"
PY
}
check_png "$work/plot.png"

# Pair 2 failed (identity), pair 3 flagged implausible, pair 4 without an align
# record (an older report): all drawn.
/usr/bin/python3 - "$work/report.jsonl" "$work/flagged.jsonl" <<'PY'
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
lines[1]["align"]["model"] = "identity"
lines[2]["align"]["plausible"] = False
del lines[3]["align"]
with open(sys.argv[2], "w") as f:
    f.write("".join(json.dumps(l) + "\n" for l in lines))
PY
"$plot" "$work/flagged.jsonl" --truth "$work/scene/truth.json" --out "$work/flagged.png" 2>/dev/null
check_png "$work/flagged.png"

w=$work/bad
mkdir -p "$w/folder.json"
good='{"frame": 1, "Mr": [1,0,0,0,1,0,0,0,1], "objects": []}'
echo "$good" >"$w/good.jsonl"
echo 'not json' >"$w/notjson.jsonl"
cp "$work/plot.png" "$w/binary.jsonl"
/usr/bin/python3 -c 'print("{\"frame\": 1}"); print("[" * 100000 + "]" * 100000)' >"$w/deep.jsonl"
printf '%s\n{"frame": 2, "objects": 5}\n' "$good" >"$w/objects5.jsonl"
/usr/bin/python3 -c 'print("{\"frame\": 1" + "0" * 399 + "}")' >"$w/bigframe.jsonl"
echo '{"frame": 1, "Mr": ["1","0","0","0","1","0","0","0","1"]}' >"$w/mrstrings.jsonl"
echo '{"height": 10, "frames": []}' >"$w/nowidth.json"
echo '{"width": 10, "height": 10, "frames": [{"frame": 1, "M": "identity"}]}' >"$w/mstring.json"
: >"$w/empty.json"
truth=$work/scene/truth.json
# name | expected text in the message | arguments
cases=(
    "not JSON|notjson.jsonl:1: |$w/notjson.jsonl --out $w/o.png"
    "a binary report|binary.jsonl:1: |$w/binary.jsonl --out $w/o.png"
    "deep nesting|deep.jsonl:2: |$w/deep.jsonl --out $w/o.png"
    "objects: 5|objects5.jsonl:2: |$w/objects5.jsonl --out $w/o.png"
    "a 400-digit frame|bigframe.jsonl:1: |$w/bigframe.jsonl --out $w/o.png"
    "an Mr of strings with --truth|mrstrings.jsonl:1: |$w/mrstrings.jsonl --truth $truth --out $w/o.png"
    "a truth without width|nowidth.json: |$w/good.jsonl --truth $w/nowidth.json --out $w/o.png"
    "a truth M that is a string|mstring.json: frames[0]|$w/good.jsonl --truth $w/mstring.json --out $w/o.png"
    "an empty truth|empty.json:1: |$w/good.jsonl --truth $w/empty.json --out $w/o.png"
    "a truth that is a folder|folder.json is a folder|$w/good.jsonl --truth $w/folder.json --out $w/o.png"
    "a missing report|none.jsonl|$w/none.jsonl --out $w/o.png"
    "--out in a missing folder|$w/nowhere|$w/good.jsonl --out $w/nowhere/o.png"
    "--out a folder|folder.json is a folder|$w/good.jsonl --out $w/folder.json"
    "--out the report|is the input|$w/good.jsonl --out $w/good.jsonl"
)
failed=0
run_case() {  # name, expected, arguments...; extra environment in $env
    local name=$1 expected=$2
    shift 2
    local status=0
    env $env "$plot" "$@" >"$w/out" 2>"$w/err" || status=$?
    if [ "$status" -ne 2 ] || [ "$(wc -l <"$w/err")" -ne 1 ] ||
        ! grep -q '^plot-report: ' "$w/err" || ! grep -qF -- "$expected" "$w/err" ||
        [ -e "$w/o.png" ]; then
        echo "FAILED: $name: status $status, stderr:" >&2
        cat "$w/err" >&2
        failed=1
    fi
}
env=
for c in "${cases[@]}"; do
    IFS='|' read -r name expected args <<<"$c"
    # shellcheck disable=SC2086  # the arguments hold no spaces
    run_case "$name" "$expected" $args
done
# The report --out named is left whole.
grep -qxF "$good" "$w/good.jsonl" || { echo "FAILED: the report was overwritten" >&2; failed=1; }
# Without matplotlib (a module of that name that cannot be imported): the package is
# named.
mkdir -p "$w/nompl/matplotlib"
echo 'raise ImportError("no matplotlib here")' >"$w/nompl/matplotlib/__init__.py"
env="PYTHONPATH=$w/nompl"
run_case "no matplotlib" "python3-matplotlib" "$w/good.jsonl" --out "$w/o.png"
exit $failed
