#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer,
# tree in build/fuzz), replays the committed regression inputs of each target, then
# fuzzes each target for SECONDS (default 20) from a fresh corpus seeded with them.
# Quiet on success; on a crash, hang or sanitizer report it prints the target, the
# report and the input that triggered it, and exits non-zero. Without clang (or its
# libFuzzer runtime) it says so and exits 0. The frame-pair target
# (fuzz_driver_frame_pair) writes its screenshots into a temporary folder of its own
# and removes it at exit.
#
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
if ! [[ $seconds =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
    echo "usage: scripts/fuzz.sh [SECONDS]  (a whole number of seconds per target, >= 1)" >&2
    exit 2
fi

if ! command -v clang >/dev/null 2>&1 || ! command -v clang++ >/dev/null 2>&1; then
    echo "fuzz.sh: clang not found; the fuzz targets are skipped" >&2
    exit 0
fi
probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
    >"$probe_dir/probe.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe_dir/probe.cpp" -o "$probe_dir/probe" \
    >/dev/null 2>&1; then
    echo "fuzz.sh: clang cannot link libFuzzer programs (libclang-rt-14-dev missing?);" \
        "the fuzz targets are skipped" >&2
    exit 0
fi

build=build/fuzz
mkdir -p "$build"
log="$build/configure-build.log"

# One target per <folder>/<topic>_fuzz.cpp: fuzz_<folder>_<topic> in build/fuzz/<folder>.
targets=()
binaries=()
for src in */*_fuzz.cpp; do
    [ -e "$src" ] || continue
    dir=${src%%/*}
    topic=$(basename "$src" _fuzz.cpp)
    targets+=("fuzz_${dir}_${topic}")
    binaries+=("$build/$dir/fuzz_${dir}_${topic}")
done
if [ ${#targets[@]} -eq 0 ]; then
    echo "fuzz.sh: no */*_fuzz.cpp found" >&2
    exit 1
fi

if ! { CC=clang CXX=clang++ cmake -S . -B "$build" -DSCENEDIFF_FUZZ=ON -DSCENEDIFF_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
    cmake --build "$build" -j 4 --target "${targets[@]}"; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "fuzz.sh: building the fuzz targets failed (log: $log)" >&2
    exit 1
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# -close_fd_mask=2 mutes the system's own notices on standard error; libFuzzer and
# the sanitizers keep reporting on a copy of it. -timeout catches hangs.
fuzz_flags=(-close_fd_mask=2 -timeout=10 -rss_limit_mb=2048 -print_final_stats=0)

failed=0
for i in "${!targets[@]}"; do
    t=${targets[$i]}
    bin=${binaries[$i]}
    corpus="$build/corpus-$t"
    artifacts="$build/artifacts-$t"
    tlog="$build/$t.log"
    rm -rf "$corpus" "$artifacts"
    mkdir -p "$corpus" "$artifacts"
    seeds=()
    if [ -d "fuzz-corpus/$t" ]; then
        while IFS= read -r -d '' f; do seeds+=("$f"); done \
            < <(find "fuzz-corpus/$t" -type f -print0 | sort -z)
        [ ${#seeds[@]} -gt 0 ] && cp "${seeds[@]}" "$corpus/"
    fi

    # The committed regression inputs first, one by one, so a regression names its file.
    if [ ${#seeds[@]} -gt 0 ] &&
        ! "$bin" "${fuzz_flags[@]}" "${seeds[@]}" >"$tlog" 2>&1; then
        tail -n 60 "$tlog" >&2
        echo "fuzz.sh: $t fails on a committed regression input (log: $tlog)" >&2
        grep -E "^Running: " "$tlog" | tail -n 1 >&2 || true
        failed=1
        continue
    fi

    if ! "$bin" "${fuzz_flags[@]}" -max_total_time="$seconds" \
        -artifact_prefix="$artifacts/" "$corpus" >"$tlog" 2>&1; then
        tail -n 60 "$tlog" >&2
        crash=$(find "$artifacts" -type f | head -n 1)
        echo "fuzz.sh: $t failed; input: ${crash:-(none written)} (log: $tlog)" >&2
        echo "fuzz.sh: replay with: $bin $crash" >&2
        failed=1
        continue
    fi
    runs=$(grep -Eo "Done [0-9]+ runs" "$tlog" | tail -n 1 || true)
    echo "fuzz.sh: $t: ${runs:-done}, no findings in ${seconds}s" >&2
done
exit "$failed"
