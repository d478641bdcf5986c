// Fuzz target of image loading and the whole frame pair: the input's bytes (after one
// selector byte) are written as screenshot 1 of image A and run through the frame
// loop as the program runs it, headless, B being a flat image of the size A's header
// claims. Sides up to 32766 pixels reach the decoders, the pyramids, the corner
// detector, the warp and the mask (within a pixel limit that keeps the run's memory
// small). A file the strict decoder accepts must run through with status 0, one it
// refuses must end with status 2; nothing may crash, hang or leak.

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "driver/display.h"
#include "driver/frame_loop.h"
#include "driver/frame_source.h"
#include "driver/image_input.h"
#include "numeric/random.h"
#include "tests/fuzz_check.h"

namespace {

using namespace scenediff;

// Enough for the widest sides on a few rows and for 2000x2000, little enough that a
// pair stays far below the fuzzer's memory limit.
constexpr long long FuzzMaxPixels = 4000000;

std::string& datasetDir() {
    static std::string dir;
    return dir;
}

void writeFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FUZZ_CHECK(out.good());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::initOutput();
    char pattern[] = "/tmp/scenediff-fuzz-pair-XXXXXX";
    FUZZ_CHECK(mkdtemp(pattern) != nullptr);
    datasetDir() = pattern;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(datasetDir(), ec);
    });
    std::filesystem::create_directories(datasetDir() + "/orgB");
    std::filesystem::create_directories(datasetDir() + "/runB2");
    fixRandomSeed(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t selector = data[0];
    const std::uint8_t* image = data + 1;
    const std::size_t imageSize = size - 1;
    const std::string fileA = screenshotPath(datasetDir() + "/orgB", 1);
    const std::string fileB = screenshotPath(datasetDir() + "/runB2", 1);
    writeFile(fileA, image, imageSize);

    InputLimits limits;
    limits.maxPixels = FuzzMaxPixels;
    ImageFile probed;
    std::string why;
    cv::Mat decoded;
    const bool sound =
        readImageFile(fileA, limits, probed, why) && decodeImageFile(probed, decoded, why);
    if (sound) {
        FUZZ_CHECK(decoded.type() == CV_8UC3);
        FUZZ_CHECK(decoded.cols == probed.width && decoded.rows == probed.height);
        // B: one gray level over A's size, so the pair has one size; flat, it offers no
        // corners, so the run never meets the too-many-matches exit.
        const cv::Mat flat(probed.height, probed.width, CV_8UC3, cv::Scalar::all(selector));
        std::vector<unsigned char> png;
        FUZZ_CHECK(cv::imencode(".png", flat, png));
        writeFile(fileB, png.data(), png.size());
    } else {
        // The refusal must not depend on B: a sound small B.
        const cv::Mat small(8, 8, CV_8UC3, cv::Scalar::all(selector));
        std::vector<unsigned char> png;
        FUZZ_CHECK(cv::imencode(".png", small, png));
        writeFile(fileB, png.data(), png.size());
    }

    RunOptions options;
    options.realDir = datasetDir() + "/orgB";
    options.simDir = datasetDir() + "/runB2";
    options.frames.first = options.frames.last = 1;
    options.frames.given = true;
    options.method = selector % 3;
    options.seed = 1;
    options.inputLimits = limits;
    Display display;
    display.headless = true;
    const int status = runFrameLoop(options, display);
    FUZZ_CHECK(status == (sound ? ExitDone : ExitBadInput));
    return 0;
}
