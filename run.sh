#!/usr/bin/env bash
# Installs what is missing, builds scenediff (Release) and runs it. With no
# arguments it runs on the bundled demo scene, generated once into build/demo;
# any arguments are passed to scenediff instead (see ./run.sh --help), which then
# runs in the caller's folder, so that relative paths mean what was typed.
set -euo pipefail
caller=$PWD
repo=$(cd "$(dirname "$0")" && pwd)
cd "$repo"
source scripts/setup.sh
install_packages "${SCENEDIFF_BUILD_PACKAGES[@]}"
build_tree build/release -DCMAKE_BUILD_TYPE=Release

bin=build/release/driver/scenediff
if [ $# -gt 0 ]; then
    cd "$caller"
    exec "$repo/$bin" "$@"
fi

generator=build/release/tools/make-demo-scene
if [ ! -x "$generator" ]; then
    echo "run.sh: no demo scene generator in this build; running on ./4-25-10 instead" >&2
    exec "$bin"
fi
# Regenerate when the generator changed since the scene was written.
if [ ! -f build/demo/truth.json ] || [ "$generator" -nt build/demo/truth.json ]; then
    rm -rf build/demo
    "$generator" --out build/demo >/dev/null
fi
echo "run.sh: running scenediff on the demo scene in build/demo (report: build/demo/report.jsonl)" >&2
exec "$bin" --report build/demo/report.jsonl build/demo
