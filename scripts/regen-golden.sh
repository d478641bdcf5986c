#!/usr/bin/env bash
# Rewrites the golden runs under tests/golden/ (console output and report, timings
# removed) from this tree's Release build: the whole demo scene (23 pairs, 640x480) at
# seed 1, and opencv-doc's building sequence (4 pairs, 320x240) at seed 1. Run it only when a change of
# the program's output is meant, and say in the commit message why the output changed.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh
install_packages "${SCENEDIFF_TEST_PACKAGES[@]}"
build_tree build/release -DCMAKE_BUILD_TYPE=Release
SCENEDIFF_REGEN_GOLDEN=1 build/release/tests/e2e_golden_test
# The files just written must pass as they are.
build/release/tests/e2e_golden_test >/dev/null
git status --short tests/golden
