#!/usr/bin/env bash
# Times whole runs of the scenediff binary: 23 frame pairs, headless, with --threads 1,
# with each thread count of --threads, and with OpenCV's default thread count. Prints
# the median of each per-stage timing of the report, the median total per pair (with
# and without loading, which is mostly JPEG decoding), the wall time of the run and its
# peak resident memory.
#
#   scripts/bench-run.sh [--bin PATH] [--size WxH] [--runs N] [--real NAME] [--threads N[,N...]]
#                        [--features N[,N...]] [--no-baseline] [--align MODE] [DATASET]
#   scripts/bench-run.sh --stages [--bench PATH]
#
# DATASET defaults to a demo scene of the given size (640x480), generated once
# into build/bench-demo-WxH with the build's make-demo-scene; --real NAME takes a
# real-footage sequence of make-real-scene instead (aero1, building, vtest, ...,
# from opencv-doc's sample data), generated once into build/bench-real-NAME-WxH.
# --stages runs the stage benchmarks on pairs made from real photographs
# (bench_stages), on one thread and on OpenCV's default threads. After the runs of
# scenediff, the same dataset goes through bench/opencv-baseline (the job written with
# OpenCV alone, on its default threads, ORB with --features N, default 5000; each of a
# comma-separated list in turn) when it is built: its median per pair without decoding,
# its wall time and peak memory, and how many times scenediff's wall time at each thread
# setting fits into the baseline's (--no-baseline leaves it out). --align MODE runs
# scenediff with that alignment (classic, the default, or robust).
set -euo pipefail
cd "$(dirname "$0")/.."

bin=build/release/driver/scenediff
gen=build/release/tools/make-demo-scene
realGen=build/release/tools/make-real-scene
bench=build/release/bench/bench_stages
yardstick=build/release/bench/opencv-baseline
features=5000
size=640x480
runs=1
dataset=""
real=""
stages=0
extraThreads=""
align=classic
while [ $# -gt 0 ]; do
    case "$1" in
        --bin) bin=$2; shift 2 ;;
        --bench) bench=$2; shift 2 ;;
        --size) size=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        --real) real=$2; shift 2 ;;
        --stages) stages=1; shift ;;
        --features) features=$2; shift 2 ;;
        --threads) extraThreads=${2//,/ }; shift 2 ;;
        --no-baseline) yardstick=""; shift ;;
        --align) align=$2; shift 2 ;;
        -h|--help) sed -n 2,23p "$0"; exit 0 ;;
        -*) echo "bench-run.sh: unknown option '$1'" >&2; exit 2 ;;
        *) dataset=$1; shift ;;
    esac
done

if [ "$stages" = 1 ]; then
    if [ ! -x "$bench" ]; then
        echo "bench-run.sh: no benchmark at '$bench' (build with SCENEDIFF_BENCH)" >&2
        exit 2
    fi
    filter='(corners|matchCorners|align|pair)/(demo640|demo1280|building640|building1280|aero640|graf1280)/fast'
    for threads in 1 default; do
        opt=()
        [ "$threads" = default ] && opt=(--default-threads)
        echo "== bench_stages, threads: $threads (median of 5 repetitions, ms)"
        out=$(mktemp)
        "$bench" "${opt[@]}" --benchmark_filter="$filter" --benchmark_repetitions=5 \
            --benchmark_report_aggregates_only=true --benchmark_out="$out" \
            --benchmark_out_format=json 2>/dev/null
        jq -r '.benchmarks[] | select(.aggregate_name == "median") |
               "\(.run_name)  \(.real_time * 1000 | round / 1000)"' "$out"
        rm -f "$out"
    done
    exit 0
fi

for tool in jq /usr/bin/time; do
    if ! command -v "$tool" >/dev/null; then
        echo "bench-run.sh: '$tool' is missing (apt-get install jq time)" >&2
        exit 2
    fi
done
if [ ! -x "$bin" ]; then
    echo "bench-run.sh: no binary at '$bin' (build first, or pass --bin)" >&2
    exit 2
fi
if [ -z "$dataset" ] && [ -n "$real" ]; then
    dataset=build/bench-real-$real-$size
    if [ ! -f "$dataset/truth.json" ]; then
        "$realGen" --out "$dataset" --sequence "$real" --size "$size" --frames 23 >/dev/null
    fi
elif [ -z "$dataset" ]; then
    dataset=build/bench-demo-$size
    if [ ! -f "$dataset/truth.json" ]; then
        "$gen" --out "$dataset" --size "$size" >/dev/null
    fi
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# median of the numbers on standard input, one a line
median() {
    sort -g | awk '{ v[NR] = $1 } END {
        if (NR == 0) { print "-"; exit }
        if (NR % 2) printf "%.3f\n", v[(NR + 1) / 2];
        else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

stages="load prepare corners align warp mask components track"
printf '%-10s' "threads"
for s in $stages; do printf '%11s' "$s"; done
printf '%11s%11s%10s%10s\n' "total" "no-load" "wall_s" "rss_MB"

declare -A wallOf
for threads in 1 $extraThreads default; do
    opt=()
    [ "$threads" != default ] && opt=(--threads "$threads")
    : >"$tmp/all.jsonl"
    walls=()
    rss=0
    for ((k = 1; k <= runs; k++)); do
        /usr/bin/time -v -o "$tmp/time.txt" "$bin" --headless --seed 1 "${opt[@]}" \
            --align "$align" --frames 1-23 --report "$tmp/r.jsonl" "$dataset" >/dev/null 2>"$tmp/err.txt"
        cat "$tmp/r.jsonl" >>"$tmp/all.jsonl"
        walls+=("$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0;
                   for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }' "$tmp/time.txt")")
        r=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$tmp/time.txt")
        [ "$r" -gt "$rss" ] && rss=$r
    done
    printf '%-10s' "$threads"
    for s in $stages; do
        printf '%11s' "$(jq -r ".timing_ms.$s // empty" "$tmp/all.jsonl" | median)"
    done
    printf '%11s' "$(jq -r '[.timing_ms[]] | add' "$tmp/all.jsonl" | median)"
    printf '%11s' "$(jq -r '[.timing_ms | to_entries[] | select(.key != "load") | .value] | add' \
        "$tmp/all.jsonl" | median)"
    wallOf[$threads]=$(printf '%s\n' "${walls[@]}" | median)
    printf '%10s' "${wallOf[$threads]}"
    awk -v kb="$rss" 'BEGIN { printf "%10.1f\n", kb / 1024 }'
done
if [ -n "$yardstick" ] && [ -x "$yardstick" ]; then
    for f in ${features//,/ }; do
        walls=()
        medians=()
        rss=0
        for ((k = 1; k <= runs; k++)); do
            /usr/bin/time -v -o "$tmp/time.txt" "$yardstick" "$dataset" --frames 1-23 \
                --features "$f" --report "$tmp/y.jsonl" >/dev/null 2>&1
            medians+=("$(jq -r '.timing_ms.total' "$tmp/y.jsonl" | median)")
            walls+=("$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0;
                       for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }' "$tmp/time.txt")")
            r=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$tmp/time.txt")
            [ "$r" -gt "$rss" ] && rss=$r
        done
        wall=$(printf '%s\n' "${walls[@]}" | median)
        printf 'opencv-baseline (default threads, %s features): %s ms per pair without decoding, wall %s s, rss %s MB\n' \
            "$f" "$(printf '%s\n' "${medians[@]}" | median)" "$wall" \
            "$(awk -v kb="$rss" 'BEGIN { printf "%.1f", kb / 1024 }')"
        printf '  baseline wall / scenediff wall:'
        for threads in 1 $extraThreads default; do
            printf ' %s threads %s' "$threads" \
                "$(awk -v a="$wall" -v b="${wallOf[$threads]}" 'BEGIN { printf "%.2fx", a / b }')"
        done
        printf '\n'
    done
fi
