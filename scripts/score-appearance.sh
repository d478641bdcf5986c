#!/usr/bin/env bash
# Scores object detection on real footage with appearance gaps. For each source
# sequence of make-real-scene it builds the plain sequence, one per look and strength
# (every look of make-real-scene --look, and "gap", at mild, strong and harsh) and the
# sequences whose objects are in the render only, in both views (changed) and mixed;
# runs on each, all with --seed 1:
#   robust        scenediff --mode robust (skipped, with a note, when the binary has no --mode)
#   align-robust  scenediff --align robust --tracker optimal (the classic mask)
#   opencv        bench/opencv-baseline (plain OpenCV)
#   careful       bench/opencv-baseline --careful (histogram match and open/close)
# and prints one table: precision, recall, id consistency, id switches, side accuracy
# (where the report gives each object's side) and the mean alignment error, per
# sequence and method ("-" where there is nothing to measure).
#
#   scripts/score-appearance.sh [--bin SCENEDIFF] [--build DIR] [--sources "aero1 vtest"]
#       [--looks "gap smooth ..."] [--strengths "mild strong harsh"] [--frames N]
#       [--size WxH] [--jobs N] [--out DIR] [--methods "robust align-robust opencv careful"]
#
# --bin is the scenediff binary to score (default BUILD/driver/scenediff), so the table
# can be made again for another build; make-real-scene, score and opencv-baseline come
# from --build (default build/release). Datasets already present under --out are reused.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/release
bin=
sources="aero1 vtest"
looks="gap smooth quantise flat toon lowres tone vignette wb exposure shadow noise blur jpeg"
strengths="mild strong harsh"
frames=12
size=640x480
jobs=4
out=build/score-appearance
methods="robust align-robust opencv careful"
while [ $# -gt 0 ]; do
    case "$1" in
        --bin) bin=$2; shift 2 ;;
        --build) build=$2; shift 2 ;;
        --sources) sources=$2; shift 2 ;;
        --looks) looks=$2; shift 2 ;;
        --strengths) strengths=$2; shift 2 ;;
        --frames) frames=$2; shift 2 ;;
        --size) size=$2; shift 2 ;;
        --jobs) jobs=$2; shift 2 ;;
        --out) out=$2; shift 2 ;;
        --methods) methods=$2; shift 2 ;;
        -h|--help) sed -n 2,21p "$0"; exit 0 ;;
        *) echo "score-appearance.sh: unknown option '$1'" >&2; exit 2 ;;
    esac
done
# More than four runs at once would crowd a shared machine's memory and cores.
[ "$jobs" -ge 1 ] && [ "$jobs" -le 4 ] ||
    { echo "score-appearance.sh: --jobs takes 1 to 4" >&2; exit 2; }
bin=${bin:-$build/driver/scenediff}
for tool in "$bin" "$build/tools/make-real-scene" "$build/tools/score" \
    "$build/bench/opencv-baseline"; do
    [ -x "$tool" ] || { echo "score-appearance.sh: $tool is missing (build first)" >&2; exit 2; }
done
# The help text is read whole first: grep -q would stop reading early, and under
# pipefail the binary's broken pipe would count as "no --mode".
help=$("$bin" --help 2>&1 || true)
if [[ " $methods " == *" robust "* ]] && ! grep -q -- '--mode' <<<"$help"; then
    echo "score-appearance.sh: note: $bin has no --mode; the robust rows are skipped" >&2
    kept=
    for method in $methods; do [ "$method" = robust ] || kept="$kept $method"; done
    methods=${kept# }
fi
[ -n "$methods" ] || { echo "score-appearance.sh: no method left to run" >&2; exit 2; }
mkdir -p "$out"

# The sequences, as "name|make-real-scene options".
sequences=()
for source in $sources; do
    sequences+=("$source/plain|")
    for look in $looks; do
        for strength in $strengths; do
            sequences+=("$source/$look-$strength|--look $look --strength $strength")
        done
    done
    for placement in render both mixed; do
        sequences+=("$source/objects-$placement|--objects $placement")
    done
done

make_one() {  # name "make-real-scene options"
    local name=$1 options=$2 data=$out/${1/\//_}
    [ -f "$data/truth.json" ] && return 0
    # shellcheck disable=SC2086
    "$build/tools/make-real-scene" --out "$data" --sequence "${name%%/*}" --frames "$frames" \
        --size "$size" --seed 1 $options 2>/dev/null
}
export -f make_one
export build out size frames

# Datasets first, as many at a time as the runs (the generator is single-threaded).
for entry in "${sequences[@]}"; do
    printf '%s\0%s\0' "${entry%%|*}" "${entry#*|}"
done | xargs -0 -P "$jobs" -n 2 bash -c 'make_one "$0" "$1"'

run_one() {  # data method
    local data=$1 method=$2 report=$1/$2.jsonl
    case "$method" in
        robust)
            "$bin" --headless --seed 1 --threads 1 --mode robust --frames "1-$frames" \
                --report "$report" "$data" >"$data/$method.out" 2>"$data/$method.err" || true ;;
        align-robust)
            "$bin" --headless --seed 1 --threads 1 --align robust --tracker optimal \
                --frames "1-$frames" --report "$report" "$data" >"$data/$method.out" \
                2>"$data/$method.err" || true ;;
        opencv)
            "$build/bench/opencv-baseline" "$data" --frames "1-$frames" --seed 1 --threads 1 \
                --report "$report" 2>"$data/$method.err" || true ;;
        careful)
            "$build/bench/opencv-baseline" "$data" --careful --frames "1-$frames" --seed 1 \
                --threads 1 --report "$report" 2>"$data/$method.err" || true ;;
    esac
    "$build/tools/score" --report "$report" --truth "$data/truth.json" 2>/dev/null | tail -1 \
        >"$data/$method.score" || echo '{}' >"$data/$method.score"
}
export -f run_one
export bin build frames

for entry in "${sequences[@]}"; do
    name=${entry%%|*}
    for method in $methods; do echo "$out/${name/\//_} $method"; done
done | xargs -P "$jobs" -n 2 bash -c 'run_one "$0" "$1"'

# One row per sequence and method from the scorer's JSON summary.
for entry in "${sequences[@]}"; do
    name=${entry%%|*}
    for method in $methods; do echo "$name $method $out/${name/\//_}/$method.score"; done
done | python3 /dev/fd/3 3<<'EOF'
import json, sys
print("%-24s %-13s %6s %6s %6s %4s %6s %8s"
      % ("sequence", "method", "prec", "recall", "id_con", "sw", "side", "align_px"))
for line in sys.stdin:
    name, method, path = line.split()
    try:
        s = json.load(open(path))
    except Exception:
        s = {}
    def f(key):
        v = s.get(key)
        return "-" if v is None else "%.3f" % v
    sw = s.get("id_switches") if s.get("id_consistency") is not None else "-"
    print("%-24s %-13s %6s %6s %6s %4s %6s %8s" % (name, method, f("precision"), f("recall"),
          f("id_consistency"), sw, f("side_accuracy"), f("align_mean_px")))
EOF
