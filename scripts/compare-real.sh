#!/usr/bin/env bash
# Runs scenediff (--align classic and --align robust) and the plain-OpenCV baseline
# (bench/opencv-baseline) on the demo scene and on every real-footage sequence of
# make-real-scene, scores each report with tools/score, and prints one line per
# sequence, size and mode: the median and maximum corner error of Mr (pixels, mean of
# the four frame corners per pair), detection precision and recall, pairs reported,
# and the median time per pair in milliseconds (scenediff: its align stage and its
# whole pair without loading; the baseline: its whole pair without loading).
#
#   scripts/compare-real.sh [--frames N] [--sizes "640x480 1280x960"] [--threads N]
#                           [--seed N] [--out DIR] [--build DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

frames=12
sizes="640x480 1280x960"
threads=1
seed=1
out=build/compare-real
build=build/release
while [ $# -gt 0 ]; do
    case "$1" in
        --frames) frames=$2; shift 2 ;;
        --sizes) sizes=$2; shift 2 ;;
        --threads) threads=$2; shift 2 ;;
        --seed) seed=$2; shift 2 ;;
        --out) out=$2; shift 2 ;;
        --build) build=$2; shift 2 ;;
        -h|--help) sed -n 2,11p "$0"; exit 0 ;;
        *) echo "compare-real.sh: unknown option '$1'" >&2; exit 2 ;;
    esac
done
bin=$build/driver/scenediff
for tool in "$bin" "$build/tools/make-real-scene" "$build/tools/make-demo-scene" \
    "$build/tools/score" "$build/bench/opencv-baseline"; do
    [ -x "$tool" ] || { echo "compare-real.sh: $tool is missing (build first)" >&2; exit 2; }
done
mkdir -p "$out"

# median of the numbers on standard input
median() { sort -g | awk '{v[NR] = $1} END {if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# the value of a top-level number field of a one-line JSON object
field() { sed -n "s/.*\"$1\":\([^,}]*\).*/\1/p"; }

score_line() {  # name size mode report truth timing-kind
    local name=$1 size=$2 mode=$3 report=$4 truth=$5
    local scored
    scored=$("$build/tools/score" --report "$report" --truth "$truth")
    local med max p r pairs align total
    med=$(grep -o 'align [0-9.]* px' <<<"$scored" | awk '{print $2}' | median)
    max=$(grep -o 'align [0-9.]* px' <<<"$scored" | awk '{print $2}' | sort -g | tail -1)
    p=$(tail -1 <<<"$scored" | field precision)
    r=$(tail -1 <<<"$scored" | field recall)
    pairs=$(wc -l <"$report")
    if [ "$mode" = baseline ]; then
        align=-
        total=$(grep -o '"total":[0-9.e+-]*' "$report" | cut -d: -f2 | median)
    else
        align=$(sed 's/.*"timing_ms"://' "$report" | grep -o '"align":[0-9.e+-]*' | cut -d: -f2 | median)
        total=$(sed 's/.*"timing_ms":{//' "$report" | awk -F'[:,}]' '{t = 0; for (i = 1; i < NF; i += 2) if ($i != "\"load\"") t += $(i + 1); print t}' | median)
    fi
    printf "%-13s %-9s %-8s %7.3f %8.3f %6.3f %6.3f %5d %8s %8.1f\n" "$name" "$size" "$mode" \
        "$med" "$max" "${p/null/0}" "${r/null/0}" "$pairs" "$align" "$total"
}

printf "%-13s %-9s %-8s %7s %8s %6s %6s %5s %8s %8s\n" sequence size mode med_px max_px \
    prec recall pairs align_ms pair_ms
for size in $sizes; do
    names="demo $("$build/tools/make-real-scene" --list | tr '\n' ' ')"
    for name in $names; do
        data=$out/$name-$size
        if [ ! -f "$data/truth.json" ]; then
            if [ "$name" = demo ]; then
                "$build/tools/make-demo-scene" --out "$data" --frames "$frames" --size "$size" 2>/dev/null
            else
                "$build/tools/make-real-scene" --out "$data" --sequence "$name" --frames "$frames" \
                    --size "$size" --seed "$seed" 2>/dev/null
            fi
        fi
        n=$(grep -c '"frame":' "$data/truth.json")
        for mode in classic robust; do
            report=$data/$mode.jsonl
            "$bin" --headless --seed "$seed" --threads "$threads" --align $mode --frames "1-$n" \
                --report "$report" "$data" >"$data/$mode.out" 2>"$data/$mode.err" || true
            score_line "$name" "$size" $mode "$report" "$data/truth.json"
        done
        "$build/bench/opencv-baseline" "$data" --frames "1-$n" \
            --seed "$seed" --threads "$threads" --report "$data/baseline.jsonl" 2>/dev/null
        score_line "$name" "$size" baseline "$data/baseline.jsonl" "$data/truth.json"
    done
done
