// Fuzz target of the motion mask and the component extraction behind it: any two
// byte images of one size, any 0..999 matches (positions on and far off the image),
// any Mr (NaN, infinities, singular) and threshold. The mask must be 0/255 of the
// image's size and equal to the one built from the reference density; the components
// of that mask, and of a mask of arbitrary bytes, must fit their table.

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <opencv2/core.hpp>
#include <vector>

#include "align/corner_matching.h"
#include "change/motion_mask.h"
#include "numeric/matrix.h"
#include "tests/fuzz_check.h"
#include "tracking/components.h"
#include "tracking/object_table.h"

namespace {

using namespace scenediff;
using fuzz::rawValue;

constexpr int MaxSide = 200;
// Pixels times matches: the density costs about this much per run at most.
constexpr long long DensityBudget = 1000000;
// The reference density evaluates exp for every pixel and match.
constexpr long long ReferenceBudget = 200000;

// An image of the pool's bytes, tiled; a plain gradient when the pool is empty.
cv::Mat poolImage(int width, int height, const std::vector<std::uint8_t>& pool,
                  std::size_t offset) {
    cv::Mat img(height, width, CV_8UC1);
    std::size_t k = offset;
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = img.ptr<std::uint8_t>(y);
        for (int x = 0; x < width; ++x, ++k)
            row[x] = pool.empty() ? static_cast<std::uint8_t>(x + y) : pool[k % pool.size()];
    }
    return img;
}

int anyPosition(FuzzedDataProvider& in, int side) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:
            return in.ConsumeIntegral<int>();
        case 1:
            return in.ConsumeIntegralInRange(-300, side + 300);
        default:
            return in.ConsumeIntegralInRange(0, std::max(side - 1, 0));
    }
}

// v + d, held inside the int range.
int near(int v, int d) {
    return static_cast<int>(std::clamp<long long>(static_cast<long long>(v) + d,
                                                  std::numeric_limits<int>::min(),
                                                  std::numeric_limits<int>::max()));
}

Matrix anyTransform(FuzzedDataProvider& in) {
    Matrix M(3, 3);
    M.setIdentity();
    switch (in.ConsumeIntegralInRange(0, 4)) {
        case 0:
            break;
        case 1:
            M[0][2] = in.ConsumeIntegralInRange(-20, 20);
            M[1][2] = in.ConsumeIntegralInRange(-20, 20);
            break;
        case 2:
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) M[i][j] = in.ConsumeFloatingPointInRange(-3.0, 3.0);
            break;
        case 3:
            M[in.ConsumeIntegralInRange(0, 2)][in.ConsumeIntegralInRange(0, 2)] =
                rawValue<double>(in);
            break;
        default:
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) M[i][j] = rawValue<double>(in);
    }
    return M;
}

void checkComponents(cv::Mat& mask, int capacity) {
    static ObjectTable objects;
    for (TrackedObject& o : objects) o = TrackedObject{};
    cv::Mat display;
    const cv::Mat before = mask.clone();
    const int k = extractComponents(mask, objects, capacity, display);
    FUZZ_CHECK(k >= 0 && k <= std::clamp(capacity, 0, ObjectCapacity));
    FUZZ_CHECK(display.type() == CV_8UC3 && display.size() == mask.size());
    FUZZ_CHECK(before.empty() || cv::countNonZero(before != mask) == 0);  // left alone
    for (int i = 0; i < ObjectCapacity; ++i) {
        const TrackedObject& o = objects[static_cast<std::size_t>(i)];
        FUZZ_CHECK(o.valid == (i < k));
        if (!o.valid) continue;
        // Regions lie inside the mask, off its 1-pixel frame.
        FUZZ_CHECK(o.box.x >= 1 && o.box.y >= 1 && o.box.width >= 1 && o.box.height >= 1);
        FUZZ_CHECK(o.box.x + o.box.width <= mask.cols - 1 &&
                   o.box.y + o.box.height <= mask.rows - 1);
        FUZZ_CHECK(o.aspect > 0.5f && o.aspect < 1.5f);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The mask and the components print their progress lines; keep fuzz runs quiet.
    fuzz::initOutput();
    // The system is single-threaded; OpenCV's worker threads would only add noise.
    cv::setNumThreads(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    int n = in.ConsumeBool() ? in.ConsumeIntegralInRange(-1, 40)
                             : in.ConsumeIntegralInRange(-1, MaxMaskMatches);
    int width = in.ConsumeIntegralInRange(1, MaxSide);
    int height = in.ConsumeIntegralInRange(1, MaxSide);
    // Many matches on a smaller image, so each run stays fast.
    while (static_cast<long long>(width) * height * std::max(n, 1) > DensityBudget) {
        width = std::max(1, width * 3 / 4);
        height = std::max(1, height * 3 / 4);
    }
    const int threshold =
        in.ConsumeBool() ? in.ConsumeIntegralInRange(-1, 256) : in.ConsumeIntegral<int>();
    const Matrix Mr = anyTransform(in);
    std::array<Match, MatchCapacity> matches{};
    for (int k = 0; k < std::max(n, 0); ++k) {
        Match& m = matches[static_cast<std::size_t>(k)];
        m.xB = anyPosition(in, width);
        m.yB = anyPosition(in, height);
        // Mostly A where Mr would put it near B, sometimes anywhere.
        m.xA = in.ConsumeBool() ? near(m.xB, in.ConsumeIntegralInRange(-3, 3))
                                : anyPosition(in, width);
        m.yA = in.ConsumeBool() ? near(m.yB, in.ConsumeIntegralInRange(-3, 3))
                                : anyPosition(in, height);
    }
    const int capacity =
        in.ConsumeBool() ? ObjectCapacity : in.ConsumeIntegralInRange(-1, ObjectCapacity + 1);
    const bool rawMask = in.ConsumeIntegralInRange(0, 3) == 0;
    const int rawWidth = in.ConsumeIntegralInRange(0, 60),
              rawHeight = in.ConsumeIntegralInRange(0, 60);
    const std::vector<std::uint8_t> pool = in.ConsumeRemainingBytes<std::uint8_t>();

    cv::Mat warpedA = poolImage(width, height, pool, 0);
    cv::Mat imageB = poolImage(width, height, pool, pool.size() / 2 + 17);
    cv::Mat warpedA2 = warpedA.clone(), imageB2 = imageB.clone();
    cv::Mat mask;
    computeMotionMask(warpedA, imageB, mask, threshold, n, matches.data(), Mr);
    FUZZ_CHECK(mask.type() == CV_8UC1 && mask.size() == cv::Size(width, height));
    FUZZ_CHECK(cv::countNonZero(mask != 0 & mask != 255) == 0);
    if (static_cast<long long>(width) * height * std::max(n, 1) <= ReferenceBudget) {
        cv::Mat maskRef;
        computeMotionMaskReference(warpedA2, imageB2, maskRef, threshold, n, matches.data(), Mr);
        FUZZ_CHECK(cv::countNonZero(mask != maskRef) == 0);
        FUZZ_CHECK(cv::countNonZero(warpedA != warpedA2) == 0 &&
                   cv::countNonZero(imageB != imageB2) == 0);
    }
    checkComponents(mask, capacity);
    if (rawMask) {
        // Any bytes, any size down to empty: the finder sees non-zero as white.
        cv::Mat raw = poolImage(rawWidth, rawHeight, pool, 3);
        checkComponents(raw, capacity);
    }
    return 0;
}
