/*
 * Gives images the appearance gaps between a render and a camera, without moving any scene
 * content. A comma-separated list becomes a bit mask, the mask and strength select a parameter
 * row, and the apply functions run the looks whose bits are set. Render looks run in one call;
 * camera looks are split into light, blur, and noise with JPEG, so that a caller can place its own
 * steps between them. The moving looks share a CameraLookPath drawn once from the seed, which
 * makes a frame depend only on its inputs and its number. Images are 8-bit with three channels in
 * BGR order.
 */
#include "tools/real_looks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tools/scene_dataset.h"

namespace scenediff {
namespace {

constexpr double Pi = 3.14159265358979323846;

// One row per strength. The harsh row is each look at its worst that a user still calls
// the same scene (a third of the texture resolution, 8 levels per channel, corners at
// 55% brightness); the combined gap takes a gentler mix of it (lookParamsFor).
constexpr LookParams Params[3] = {
    // mild
    {20.0, 3.0, 24, 0.3, 8, 0.4, 0.67, 1.08, 1.10, 0.85, 0.05, 0.05, 0.20, 0.0, 3.0, 0.8, 60},
    // strong
    {40.0, 5.0, 12, 0.6, 5, 0.6, 0.50, 1.18, 1.20, 0.70, 0.10, 0.10, 0.35, 0.0, 5.0, 1.4, 35},
    // harsh
    {60.0, 7.0, 8, 1.0, 4, 0.8, 1.0 / 3.0, 1.30, 1.35, 0.55, 0.15, 0.15, 0.45, 0.25, 8.0, 2.2, 20},
};

// Indexed by the value of LookStrength, as is Params, so both tables and the enum must keep the
// same order.
const char* const StrengthNames[3] = {"mild", "strong", "harsh"};

// The noise of the camera look has its own generator apart from the sensor model's.
constexpr unsigned NoiseSalt = 0x100cu;

// Takes the bytes in BGR order. The weights add up to 1, so a gray pixel keeps its value as its
// luma.
double luma(const std::uint8_t* bgr) {
    return 0.114 * bgr[0] + 0.587 * bgr[1] + 0.299 * bgr[2];
}

// Multiplies every channel of pixel (x, y) by factor(x, y) (a CV_32FC1 map).
void multiplyBy(cv::Mat& image, const cv::Mat& factor) {
    // One factor serves all three channels, which keeps the hue until a channel clips: with factor
    // 1.5 a value of 100 becomes 150, while 200 would be 300 and is held at 255.
    for (int y = 0; y < image.rows; ++y) {
        std::uint8_t* row = image.ptr<std::uint8_t>(y);
        const float* f = factor.ptr<float>(y);
        for (int x = 0; x < image.cols; ++x)
            for (int c = 0; c < 3; ++c)
                row[3 * x + c] = cv::saturate_cast<std::uint8_t>(row[3 * x + c] * double(f[x]));
    }
}

// Shrinks and enlarges again, so the frame keeps its size but loses fine detail. At factor 0.67 a
// 640 x 480 image passes through 429 x 322. The lower bound of 1 keeps a tiny image from being
// resized to zero pixels.
void lowRes(cv::Mat& image, double factor) {
    const cv::Size small(std::max(1, int(std::lround(image.cols * factor))),
                         std::max(1, int(std::lround(image.rows * factor))));
    cv::Mat down;
    // Area averaging blends the pixels that are merged; plain sampling would leave aliasing
    // patterns in the result.
    cv::resize(image, down, small, 0, 0, cv::INTER_AREA);
    cv::resize(down, image, image.size(), 0, 0, cv::INTER_LINEAR);
}

// Divides out the share of the scene's large-scale brightness (a Gaussian of a tenth
// of the frame's size over the luma) that flat shading does not render.
void flatShading(cv::Mat& image, double share) {
    // Kept in floating point so that the wide blur and the division below do not work on rounded
    // gray levels.
    cv::Mat gray(image.size(), CV_32FC1);
    for (int y = 0; y < image.rows; ++y) {
        const std::uint8_t* row = image.ptr<std::uint8_t>(y);
        float* g = gray.ptr<float>(y);
        for (int x = 0; x < image.cols; ++x) g[x] = float(luma(row + 3 * x));
    }
    cv::Mat shading;
    const double sigma = std::max(image.cols, image.rows) / 10.0;
    cv::GaussianBlur(gray, shading, cv::Size(0, 0), sigma, sigma, cv::BORDER_REFLECT);
    // Shading is pulled towards its own mean, so dark regions rise and bright ones fall around it.
    // With a mean of 100, a region shaded at 50 gets (100 / 50)^0.3 = 1.23 at share 0.3 and the
    // full 2 at share 1. The floor of 1 below prevents a division by zero in black areas.
    const double level = cv::mean(shading)[0];
    cv::Mat factor(image.size(), CV_32FC1);
    for (int y = 0; y < image.rows; ++y) {
        const float* s = shading.ptr<float>(y);
        float* f = factor.ptr<float>(y);
        for (int x = 0; x < image.cols; ++x)
            f[x] = float(std::pow(level / std::max(1.0, double(s[x])), share));
    }
    multiplyBy(image, factor);
}

void smooth(cv::Mat& image, double sigmaColor, double sigmaSpace) {
    // bilateralFilter cannot work in place, hence the second Mat. Assigning it gives the caller's
    // Mat a new buffer, so another Mat that shared the old pixels does not see the change.
    cv::Mat out;
    cv::bilateralFilter(image, out, -1, sigmaColor, sigmaSpace, cv::BORDER_REFLECT);
    image = out;
}

// Cartoon rendering: smoothed, the luma cut into bands (each pixel's colour scaled to
// its band's middle), and the strong edges drawn dark.
void toon(cv::Mat& image, int bands, double outline) {
    // Runs first so that fine texture neither breaks up the bands nor gives Canny spurious edges.
    // Its strengths are fixed here and do not follow the look strength.
    smooth(image, 40.0, 4.0);
    cv::Mat gray;
    cv::cvtColor(image, gray, cv::COLOR_BGR2GRAY);
    cv::Mat edges;
    cv::Canny(gray, edges, 60.0, 150.0);
    cv::Mat factor(image.size(), CV_32FC1);
    for (int y = 0; y < image.rows; ++y) {
        const std::uint8_t* row = image.ptr<std::uint8_t>(y);
        const std::uint8_t* e = edges.ptr<std::uint8_t>(y);
        float* f = factor.ptr<float>(y);
        for (int x = 0; x < image.cols; ++x) {
            // The floor of 1 avoids dividing by zero; a black pixel stays black whatever its
            // factor.
            const double v = std::max(1.0, luma(row + 3 * x));
            const int band = std::min(bands - 1, int(v * bands / 256.0));
            // With 8 bands a luma of 100 falls in band 3, whose middle is 3.5 * 32 = 112, so the
            // colour is scaled by 1.12. On an edge with outline 0.4 that factor is cut to 0.672.
            const double target = (band + 0.5) * 256.0 / bands;
            f[x] = float(target / v * (e[x] ? 1.0 - outline : 1.0));
        }
    }
    multiplyBy(image, factor);
}

// Per channel: the gamma curve, then the colour's distance from its luma scaled.
void tone(cv::Mat& image, double gamma, double saturation) {
    // A gamma above 1 lifts the midtones and leaves 0 and 255 fixed: at 1.30 the value 64 becomes
    // 88.
    std::uint8_t curve[256];
    for (int v = 0; v < 256; ++v)
        curve[v] = cv::saturate_cast<std::uint8_t>(255.0 * std::pow(v / 255.0, 1.0 / gamma));
    for (int y = 0; y < image.rows; ++y) {
        std::uint8_t* row = image.ptr<std::uint8_t>(y);
        for (int x = 0; x < image.cols; ++x) {
            std::uint8_t* p = row + 3 * x;
            for (int c = 0; c < 3; ++c) p[c] = curve[p[c]];
            // Taken after the curve and before any channel is rewritten, so all three channels
            // move from the same gray. With luma 100 and saturation 1.2, a channel at 150 goes to
            // 160.
            const double l = luma(p);
            for (int c = 0; c < 3; ++c)
                p[c] = cv::saturate_cast<std::uint8_t>(l + saturation * (p[c] - l));
        }
    }
}

// Each channel's 256 values into `levels` bins, each bin shown at its middle.
void quantise(cv::Mat& image, int levels) {
    cv::Mat lut(1, 256, CV_8UC1);
    for (int v = 0; v < 256; ++v) {
        // With 8 levels the value 100 lands in bin 3 and is shown as 112. Integer division keeps
        // the bin of 255 at levels - 1.
        const int bin = v * levels / 256;
        lut.at<std::uint8_t>(v) =
            cv::saturate_cast<std::uint8_t>(std::floor((bin + 0.5) * 256.0 / levels));
    }
    cv::LUT(image, lut, image);
}

// A soft shadow: a tilted ellipse of a third of the frame's width crossing the frame
// over the run, its edge a Gaussian of 6% of the frame's size. The hard one: a band of
// an eighth of the width from the top edge to the bottom, tilted, moving the other
// way, its edge a Gaussian of 1.5 px.
void shadows(cv::Mat& factor, const LookParams& p, const CameraLookPath& path, double t) {
    // Overwrites the map with 1 and then darkens it, so it has to run before other effects are put
    // into the same map. The time t goes from 0 at the first frame to 1 at the last.
    const int w = factor.cols, h = factor.rows;
    const double big = std::max(w, h);
    factor.setTo(1.0f);
    if (p.shadowDepth > 0.0) {
        cv::Mat mask(factor.size(), CV_32FC1, cv::Scalar(0.0));
        // Over the run the centre moves from 15% to 85% of the width. The seed fixes its base
        // height between 30% and 70%, and a sine adds a sway of 8% of the height.
        const cv::Point2f centre(
            float(w * (0.15 + 0.7 * t)),
            float(h * (0.3 + 0.4 * path.phases[1]) + 0.08 * h * std::sin(2.0 * Pi * t)));
        const cv::RotatedRect ellipse(centre, cv::Size2f(float(0.34 * w), float(0.26 * h)),
                                      float(-30.0 + 60.0 * path.phases[2]));
        cv::ellipse(mask, ellipse, cv::Scalar(1.0), cv::FILLED, cv::LINE_AA);
        const double sigma = 0.06 * big;
        cv::GaussianBlur(mask, mask, cv::Size(0, 0), sigma, sigma, cv::BORDER_CONSTANT);
        // The blurred mask stays within 0..1, so the depth is the upper limit of the darkening.
        factor -= float(p.shadowDepth) * mask;
    }
    if (p.hardShadowDepth > 0.0) {
        cv::Mat mask(factor.size(), CV_32FC1, cv::Scalar(0.0));
        const double x0 = w * (0.8 - 0.5 * t), band = w / 8.0;
        const double lean = w * (0.1 + 0.15 * path.phases[3]);
        // The short sides lie 4 pixels outside the frame, so the band is cut off by the frame and
        // does not end inside it.
        const std::vector<cv::Point> quad = {cv::Point(int(std::lround(x0)), -4),
                                             cv::Point(int(std::lround(x0 + band)), -4),
                                             cv::Point(int(std::lround(x0 + band - lean)), h + 4),
                                             cv::Point(int(std::lround(x0 - lean)), h + 4)};
        cv::fillConvexPoly(mask, quad, cv::Scalar(1.0), cv::LINE_AA);
        cv::GaussianBlur(mask, mask, cv::Size(0, 0), 1.5, 1.5, cv::BORDER_CONSTANT);
        // Multiplying lets overlapping shadows compound: depths of 0.35 and 0.25 leave 0.65 * 0.75
        // = 0.49 of the light, where subtracting would leave 0.40.
        cv::Mat keep = 1.0f - float(p.hardShadowDepth) * mask;
        factor = factor.mul(keep);
    }
}

}  // namespace

const LookParams& lookParams(LookStrength strength) {
    return Params[int(strength)];
}

LookParams lookParamsFor(unsigned looks, LookStrength strength) {
    // Only the gap bit together with the harsh strength gets the mixed row. That row then holds
    // for every look in the mask, so a blur or toon added to a harsh gap takes strong values.
    if (!(looks & LookGap) || strength != LookStrength::Harsh) return lookParams(strength);
    const LookParams& harsh = lookParams(LookStrength::Harsh);
    LookParams p = lookParams(LookStrength::Strong);
    p.lowResFactor = harsh.lowResFactor;
    p.hardShadowDepth = harsh.hardShadowDepth;
    p.exposure = harsh.exposure;
    p.noiseSigma = harsh.noiseSigma;
    return p;
}

bool parseLookStrength(const std::string& text, LookStrength& strength) {
    for (int i = 0; i < 3; ++i)
        if (text == StrengthNames[i]) {
            strength = LookStrength(i);
            return true;
        }
    // The output keeps its previous value when no name matches.
    return false;
}

const char* lookStrengthName(LookStrength strength) {
    return StrengthNames[int(strength)];
}

const std::vector<std::string>& lookNames() {
    // A name's position is its bit number in Look, so a new look has to be added at the same place
    // in both.
    static const std::vector<std::string> names = {
        "smooth", "quantise", "flat",   "toon",  "lowres", "tone", "vignette",
        "wb",     "exposure", "shadow", "noise", "blur",   "jpeg"};
    return names;
}

bool parseLooks(const std::string& list, LookStrength strength, unsigned& looks,
                std::string& error) {
    looks = 0;
    std::size_t pos = 0;
    while (pos <= list.size()) {
        // Without a further comma the end of the list is used, and pos then passes the size and
        // ends the loop. Empty items, as after a trailing comma, are skipped.
        const std::size_t comma = std::min(list.find(',', pos), list.size());
        const std::string name = list.substr(pos, comma - pos);
        pos = comma + 1;
        if (name.empty() || name == "none") continue;
        if (name == "gap") {
            looks |= LookSmooth | LookQuantise | LookTone | LookVignette | LookWhiteBalance |
                     LookShadow | LookGap;
            if (strength == LookStrength::Harsh) looks |= LookLowRes | LookExposure | LookNoise;
            continue;
        }
        const auto& names = lookNames();
        const auto it = std::find(names.begin(), names.end(), name);
        if (it == names.end()) {
            // On failure, looks still holds the bits of the names read before the unknown one.
            error = "unknown look '" + name + "'";
            return false;
        }
        looks |= 1u << unsigned(it - names.begin());
    }
    return true;
}

std::string looksText(unsigned looks) {
    std::string out;
    const auto& names = lookNames();
    // Only bits with a name are visited, so a gap prints as its member looks and parsing that text
    // again does not restore LookGap.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (looks & (1u << i)) out += (out.empty() ? "" : ",") + names[i];
    return out.empty() ? "none" : out;
}

void applyRenderLooks(cv::Mat& image, unsigned looks, const LookParams& p) {
    // The order matters because each look works on the previous one's result; tone, for example,
    // also shifts the bands and outlines that toon has drawn.
    if (looks & LookLowRes) lowRes(image, p.lowResFactor);
    if (looks & LookFlat) flatShading(image, p.flatShare);
    if (looks & LookSmooth) smooth(image, p.smoothSigmaColor, p.smoothSigmaSpace);
    if (looks & LookToon) toon(image, p.toonBands, p.toonOutline);
    if (looks & LookTone) tone(image, p.gamma, p.saturation);
    // Last, so a quantised render holds only its palette.
    if (looks & LookQuantise) quantise(image, p.quantLevels);
}

CameraLookPath cameraLookPath(unsigned seed) {
    std::seed_seq seq{seed, 0x1005u};
    std::mt19937 gen(seq);
    CameraLookPath path;
    // A 32-bit draw divided by 2^32 lies in [0, 1). Each index has a fixed use: 0 is the exposure
    // phase, 1 and 2 the soft shadow's height and tilt, 3 the hard shadow's lean.
    for (double& v : path.phases) v = gen() / 4294967296.0;
    return path;
}

double vignetteFactor(double x, double y, int width, int height, double corner) {
    const double cx = 0.5 * (width - 1), cy = 0.5 * (height - 1);
    // The squared distance is divided by that of a corner pixel, so it runs from 0 to 1. In a 640
    // x 480 frame the middle of the left edge has 0.64, which gives 0.90 for a corner factor of
    // 0.85.
    const double r2 = ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (cx * cx + cy * cy);
    return 1.0 - (1.0 - corner) * r2;
}

double exposureGain(double amplitude, const CameraLookPath& path, int n, int frames) {
    // A single frame has no span to divide by and takes t = 0. Otherwise t ends at exactly 1, so
    // the last frame has the same gain as the first.
    const double t = frames > 1 ? double(n - 1) / double(frames - 1) : 0.0;
    return 1.0 + amplitude * std::sin(2.0 * Pi * (path.phases[0] + t));
}

void applyCameraLight(cv::Mat& image, unsigned looks, const LookParams& p,
                      const CameraLookPath& path, int n, int frames) {
    if (!(looks & (LookShadow | LookVignette | LookWhiteBalance | LookExposure))) return;
    const double t = frames > 1 ? double(n - 1) / double(frames - 1) : 0.0;
    // All light effects are gathered as factors and applied in one multiplication, so each pixel
    // is rounded and clipped only once.
    cv::Mat factor(image.size(), CV_32FC1, cv::Scalar(1.0));
    if (looks & LookShadow) shadows(factor, p, path, t);
    const double gain = (looks & LookExposure) ? exposureGain(p.exposure, path, n, frames) : 1.0;
    const double wb = (looks & LookWhiteBalance) ? p.whiteBalance : 0.0;
    // In BGR order: a shift of 0.05 takes a gray of 200 to 190 in blue and 210 in red, with green
    // unchanged.
    const double channel[3] = {gain * (1.0 - wb), gain, gain * (1.0 + wb)};
    for (int y = 0; y < image.rows; ++y) {
        std::uint8_t* row = image.ptr<std::uint8_t>(y);
        const float* f = factor.ptr<float>(y);
        for (int x = 0; x < image.cols; ++x) {
            double k = f[x];
            if (looks & LookVignette)
                k *= vignetteFactor(x, y, image.cols, image.rows, p.vignetteCorner);
            for (int c = 0; c < 3; ++c)
                row[3 * x + c] = cv::saturate_cast<std::uint8_t>(row[3 * x + c] * k * channel[c]);
        }
    }
}

void applyCameraBlur(cv::Mat& image, unsigned looks, const LookParams& p) {
    if (looks & LookBlur)
        cv::GaussianBlur(image, image, cv::Size(0, 0), p.blurSigma, p.blurSigma,
                         cv::BORDER_REPLICATE);
}

void applyCameraNoiseAndJpeg(cv::Mat& image, unsigned looks, const LookParams& p, unsigned seed,
                             int n) {
    if (looks & LookNoise) {
        // Seeding by frame number lets a frame be generated alone or in any order with the same
        // noise. Samples are consumed row by row, one per channel, so another loop order would
        // change the pixels.
        std::seed_seq seq{seed, static_cast<unsigned>(n), NoiseSalt};
        NormalSampler noise(seq);
        for (int y = 0; y < image.rows; ++y) {
            std::uint8_t* row = image.ptr<std::uint8_t>(y);
            for (int i = 0; i < image.cols * 3; ++i)
                row[i] = cv::saturate_cast<std::uint8_t>(row[i] + p.noiseSigma * noise.next());
        }
    }
    if (looks & LookJpeg) {
        // Runs after the noise, so the compression also acts on the grain. The decoded picture
        // replaces the Mat's buffer, as in smooth.
        std::vector<std::uint8_t> bytes;
        cv::imencode(".jpg", image, bytes, {cv::IMWRITE_JPEG_QUALITY, p.jpegQuality});
        image = cv::imdecode(bytes, cv::IMREAD_COLOR);
    }
}

}  // namespace scenediff
