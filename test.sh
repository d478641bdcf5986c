#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal (Release) build,
# a short run of every fuzz target, then the AddressSanitizer +
# UndefinedBehaviorSanitizer build, whose CTest summary closes the output.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/setup.sh
install_packages "${SCENEDIFF_TEST_PACKAGES[@]}"

jobs=${SCENEDIFF_JOBS:-$(nproc)}
build_tree build/release -DCMAKE_BUILD_TYPE=Release
build_tree build/asan -DCMAKE_BUILD_TYPE=Debug -DSCENEDIFF_SANITIZE=ON -DSCENEDIFF_BENCH=OFF

# A sanitizer finding exits with 86, never with one of the program's own statuses.
export ASAN_OPTIONS=detect_leaks=1:exitcode=86
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
echo "== Release build: tests" >&2
if ! ctest --test-dir build/release --output-on-failure -j "$jobs" >build/release-tests.log 2>&1; then
    cat build/release-tests.log
    exit 1
fi
grep -E "tests passed|Total Test time" build/release-tests.log >&2
echo "== Fuzz targets (20 s each)" >&2
scripts/fuzz.sh 20
echo "== Sanitizer build: tests" >&2
if ! ctest --test-dir build/asan --output-on-failure -j "$jobs" 2>&1 | tee build/asan-tests.log; then
    # LeakSanitizer's own tracer can crash while it stops a finished run's threads
    # ("LeakSanitizer has encountered a fatal error"), which says nothing about the
    # program; then the failed tests run once more, and must pass.
    grep -q "LeakSanitizer has encountered a fatal error" build/asan-tests.log || exit 1
    echo "== Sanitizer build: the failed tests again (LeakSanitizer's tracer crashed)" >&2
    ctest --test-dir build/asan --output-on-failure --rerun-failed
fi
