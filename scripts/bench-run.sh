#!/usr/bin/env bash
# Times whole runs of the scenediff binary: 23 frame pairs, headless, with --threads 1,
# with each thread count of --threads, and with OpenCV's default thread count. Prints
# the median of each per-stage timing of the report, the median total per pair (with
# and without loading, which is mostly JPEG decoding), the wall time of the run and its
# peak resident memory.
#
#   scripts/bench-run.sh [--build DIR] [--bin PATH] [--size WxH] [--runs N] [--real NAME] [--threads N[,N...]]
#                        [--features N[,N...]] [--no-baseline] [--align MODE] [DATASET]
#   scripts/bench-run.sh --stages [--bench PATH]
#   scripts/bench-run.sh --peers [--sizes "640x480 1280x960"] [--sequences "building ..."]
#                        [--runs N] [--align MODE] [--mode MODE] [--peer-list "orb500-affine ..."]
#                        [--before PATH]
#
# --build DIR takes every program from that build folder (default build/release; a
# copy of one keeps a long run safe from rebuilds). DATASET defaults to a demo scene of the given size (640x480), generated once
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
# --peers compares scenediff with the plain-OpenCV scripts a user would write instead
# (bench/opencv-baseline --peer: orb500-affine and orb2000-homography by default, add
# orb5000-usac to the list for the old baseline) and with the floor (bench_floor: the
# OpenCV operations every such pipeline runs), per sequence and size, on one thread and
# on OpenCV's default threads; the runs of all of them take turns, repetition after
# repetition, so that the machine's drift hits each alike. It prints scenediff's stage
# medians, then per sequence, size and thread setting the median per pair without
# decoding (and the whole run's wall time and peak memory) of each, the ratios, and
# the alignment accuracy of each (tools/score: median and maximum corner error, px).
# --before PATH adds another scenediff binary (an earlier build, with the same
# options) to the turns, its stage medians, times and accuracy printed beside.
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
alignGiven=0
mode=""
peers=0
sizes="640x480 1280x960"
sequences="building aero1 tree vtest demo"
peerList="orb500-affine orb2000-homography"
floorBench=build/release/bench/bench_floor
before=""
score=build/release/tools/score
while [ $# -gt 0 ]; do
    case "$1" in
        --bin) bin=$2; shift 2 ;;
        --build)
            bin=$2/driver/scenediff gen=$2/tools/make-demo-scene realGen=$2/tools/make-real-scene
            bench=$2/bench/bench_stages yardstick=$2/bench/opencv-baseline
            floorBench=$2/bench/bench_floor score=$2/tools/score
            shift 2 ;;
        --bench) bench=$2; shift 2 ;;
        --size) size=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        --real) real=$2; shift 2 ;;
        --stages) stages=1; shift ;;
        --features) features=$2; shift 2 ;;
        --threads) extraThreads=${2//,/ }; shift 2 ;;
        --no-baseline) yardstick=""; shift ;;
        --align) align=$2; alignGiven=1; shift 2 ;;
        --mode) mode=$2; shift 2 ;;
        --peers) peers=1; shift ;;
        --sizes) sizes=$2; shift 2 ;;
        --sequences) sequences=$2; shift 2 ;;
        --peer-list) peerList=$2; shift 2 ;;
        --before) before=$2; shift 2 ;;
        -h|--help) sed -n 2,38p "$0"; exit 0 ;;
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
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# median of the numbers on standard input, one a line
median() {
    sort -g | awk '{ v[NR] = $1 } END {
        if (NR == 0) { print "-"; exit }
        if (NR % 2) printf "%.3f\n", v[(NR + 1) / 2];
        else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# the wall seconds and the peak resident kilobytes in /usr/bin/time -v's output file $1
timeWall() {
    awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0;
        for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }' "$1"
}
timeRss() { awk -F': ' '/Maximum resident set size/ { print $2 }' "$1"; }
# a / b with two decimals, "-" when either is missing
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-";
    else printf "%.2f\n", a / b }'; }

if [ "$peers" = 1 ]; then
    for tool in "$realGen" "$gen" "$yardstick" "$floorBench" "$score"; do
        if [ -z "$tool" ] || [ ! -x "$tool" ]; then
            echo "bench-run.sh: '$tool' is missing (build first; --peers needs the peers)" >&2
            exit 2
        fi
    done
    builds=scenediff
    if [ -n "$before" ]; then
        [ -x "$before" ] || { echo "bench-run.sh: no binary at '$before'" >&2; exit 2; }
        builds="scenediff before"
    fi
    # --mode sets every stage; --align is passed beside it only when given, since an
    # explicit stage option overrides the mode's choice for that stage.
    sdOpt=()
    [ -n "$mode" ] && sdOpt+=(--mode "$mode")
    if [ -z "$mode" ] || [ "$alignGiven" = 1 ]; then sdOpt+=(--align "$align"); fi
    for size in $sizes; do
        for name in $sequences; do
            if [ "$name" = demo ]; then
                data=build/bench-demo-$size
                [ -f "$data/truth.json" ] || "$gen" --out "$data" --size "$size" >/dev/null
            else
                data=build/bench-real-$name-$size
                [ -f "$data/truth.json" ] || "$realGen" --out "$data" --sequence "$name" \
                    --size "$size" --frames 23 >/dev/null
            fi
            d=$tmp/$name-$size
            mkdir -p "$d"
            echo "$data" >"$d/data"
            echo "bench-run.sh: $name $size ($runs repetitions)" >&2
            for ((k = 1; k <= runs; k++)); do
                for threads in 1 default; do
                    opt=()
                    fopt=(--default-threads)
                    [ "$threads" = 1 ] && opt=(--threads 1) && fopt=()
                    for who in $builds; do
                        b=$bin
                        [ "$who" = before ] && b=$before
                        /usr/bin/time -v -o "$tmp/time.txt" "$b" --headless --seed 1 "${opt[@]}" \
                            "${sdOpt[@]}" --frames 1-23 --report "$d/$who-$threads-$k.jsonl" \
                            "$data" >/dev/null 2>&1
                        echo "$(timeWall "$tmp/time.txt") $(timeRss "$tmp/time.txt")" \
                            >>"$d/$who-$threads.time"
                    done
                    for peer in $peerList; do
                        /usr/bin/time -v -o "$tmp/time.txt" "$yardstick" "$data" --frames 1-23 \
                            --peer "$peer" "${opt[@]}" --report "$d/$peer-$threads-$k.jsonl" \
                            >/dev/null 2>&1
                        echo "$(timeWall "$tmp/time.txt") $(timeRss "$tmp/time.txt")" \
                            >>"$d/$peer-$threads.time"
                    done
                    "$floorBench" "${fopt[@]}" --dataset "$data" --benchmark_filter='^floor/' \
                        --benchmark_min_time=0.3 --benchmark_format=json 2>/dev/null |
                        jq -r '.benchmarks[0].real_time' >>"$d/floor-$threads.ms"
                done
            done
        done
    done

    echo "== scenediff stage medians per pair, ms (${sdOpt[*]}; $runs runs of 23 pairs)"
    stageNames="load prepare corners align warp mask components track"
    printf '%-10s %-9s %-8s %-9s' sequence size threads build
    for s in $stageNames; do printf '%11s' "$s"; done
    printf '%11s\n' no-load
    for size in $sizes; do
        for name in $sequences; do
            for threads in 1 default; do
                for who in $builds; do
                    d=$tmp/$name-$size
                    printf '%-10s %-9s %-8s %-9s' "$name" "$size" "$threads" "$who"
                    for s in $stageNames; do
                        printf '%11s' "$(cat "$d"/"$who"-"$threads"-*.jsonl |
                            jq -r ".timing_ms.$s // empty" | median)"
                    done
                    printf '%11s\n' "$(cat "$d"/"$who"-"$threads"-*.jsonl | jq -r \
                        '[.timing_ms | to_entries[] | select(.key != "load") | .value] | add' |
                        median)"
                done
            done
        done
    done

    echo
    echo "== per pair without decoding (ms), whole run with decoding (wall s), peak memory (MB)"
    echo "   /floor: a build's pair over the floor's; /sd: the peer's figure over scenediff's"
    printf '%-10s %-9s %-8s %7s' sequence size threads floor_ms
    for who in $builds; do
        printf ' | %-9s %7s %6s %7s' "$who" /floor wall_s MB
    done
    for peer in $peerList; do
        printf ' | %-18s %6s %7s %6s %6s' "$peer" /sd wall_s /sd MB
    done
    printf '\n'
    # the median pair without decoding of the reports $d/$1-$2-*.jsonl
    pairOf() {
        cat "$d"/"$1"-"$2"-*.jsonl | jq -r \
            '[.timing_ms | to_entries[] | select(.key != "load") | .value] | add' | median
    }
    for size in $sizes; do
        for name in $sequences; do
            for threads in 1 default; do
                d=$tmp/$name-$size
                floor=$(median <"$d/floor-$threads.ms")
                printf '%-10s %-9s %-8s %7s' "$name" "$size" "$threads" "$floor"
                for who in $builds; do
                    pair=$(pairOf "$who" "$threads")
                    wall=$(awk '{ print $1 }' "$d/$who-$threads.time" | median)
                    rss=$(awk '{ print $2 / 1024 }' "$d/$who-$threads.time" | sort -g | tail -1)
                    printf ' | %-9s %7s %6s %7.1f' "$pair" "$(ratio "$pair" "$floor")" "$wall" "$rss"
                done
                sdPair=$(pairOf scenediff "$threads")
                sdWall=$(awk '{ print $1 }' "$d/scenediff-$threads.time" | median)
                for peer in $peerList; do
                    pair=$(cat "$d"/"$peer"-"$threads"-*.jsonl | jq -r '.timing_ms.total' | median)
                    wall=$(awk '{ print $1 }' "$d/$peer-$threads.time" | median)
                    rss=$(awk '{ print $2 / 1024 }' "$d/$peer-$threads.time" | sort -g | tail -1)
                    printf ' | %-18s %6s %7s %6s %6.1f' "$pair" "$(ratio "$pair" "$sdPair")" "$wall" \
                        "$(ratio "$wall" "$sdWall")" "$rss"
                done
                printf '\n'
            done
        done
    done

    echo
    echo "== alignment accuracy (corner error of Mr, px: median / max) and detection (precision / recall), one-thread runs"
    printf '%-10s %-9s' sequence size
    for who in $builds $peerList; do printf ' | %-30s' "$who"; done
    printf '\n'
    for size in $sizes; do
        for name in $sequences; do
            d=$tmp/$name-$size
            truth=$(cat "$d/data")/truth.json
            printf '%-10s %-9s' "$name" "$size"
            for who in $builds $peerList; do
                scored=$("$score" --report "$d/$who-1-1.jsonl" --truth "$truth")
                errs=$(grep -o 'align [0-9.]* px' <<<"$scored" | awk '{ print $2 }')
                last=$(tail -1 <<<"$scored")
                printf ' | %7s %7s  %6s %6s' "$(median <<<"$errs")" \
                    "$(sort -g <<<"$errs" | tail -1)" \
                    "$(jq -r '.precision // 0 | . * 1000 | round / 1000' <<<"$last")" \
                    "$(jq -r '.recall // 0 | . * 1000 | round / 1000' <<<"$last")"
            done
            printf '\n'
        done
    done
    exit 0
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
