# Shared by run.sh and test.sh: installs what the build needs (Debian 12 packages)
# when something is missing, and configures + builds one build folder quietly.

# What building scenediff needs (run.sh; with Debian's Python 3, pybind11 and numpy for
# the Python module, and OpenCV's Python bindings for the README's example of it), and
# what its tests need besides (test.sh): an X server and xdotool for the window tests,
# clang for the fuzz targets, valgrind, opencv-doc, whose sample photographs and videos
# the real-footage tests use, matplotlib for tools/plot-report, pytest for the Python
# module's tests, ffmpeg for the README's worked example (its figures are checked by a
# test) and GNU parallel for the many-runs recipe.
SCENEDIFF_BUILD_PACKAGES=(
    build-essential cmake pkg-config
    libopencv-dev libjpeg62-turbo-dev libcli11-dev nlohmann-json3-dev
    libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
    libgtest-dev libbenchmark-dev
    python3 python3-dev pybind11-dev python3-pybind11 python3-numpy python3-opencv
)
SCENEDIFF_TEST_PACKAGES=(
    "${SCENEDIFF_BUILD_PACKAGES[@]}"
    xvfb xauth xdotool
    clang libclang-rt-14-dev
    valgrind
    opencv-doc
    python3 python3-matplotlib
    python3-pytest
    ffmpeg parallel
)

install_packages() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "Installing: ${missing[*]}" >&2
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
}

# build_tree DIR CMAKE-ARGS...: configures and builds on SCENEDIFF_JOBS jobs (default:
# every core). A folder without a built scenediff yet (a first build, minutes long)
# says so in one line and shows CMake's progress lines; otherwise nothing is printed
# unless the build fails.
build_tree() {
    local dir=$1
    shift
    local log="$dir.log" jobs=${SCENEDIFF_JOBS:-$(nproc)} status=0
    mkdir -p "$(dirname "$dir")"
    if [ -x "$dir/driver/scenediff" ]; then
        { cmake -S . -B "$dir" "$@" && cmake --build "$dir" -j "$jobs"; } >"$log" 2>&1 || status=$?
    else
        echo "Building scenediff in $dir ($jobs jobs; the first build takes a few minutes; log: $log)" >&2
        cmake -S . -B "$dir" "$@" >"$log" 2>&1 || status=$?
        if [ $status -eq 0 ]; then
            cmake --build "$dir" -j "$jobs" 2>&1 | tee -a "$log" |
                { grep --line-buffered '^\[ *[0-9]*%\]' >&2 || true; } || status=$?
        fi
    fi
    if [ $status -ne 0 ]; then
        cat "$log" >&2
        echo "Build failed in $dir (log: $log)" >&2
        return 1
    fi
}
