#pragma once
// Appearance gaps for the real-footage test ground: how a render does not look like the
// camera. Render looks change image B (the simulation): edge-preserving smoothing,
// colour quantisation, flat shading, a toon-like stylisation, a lower texture
// resolution, another gamma and saturation. Camera looks change image A (the real
// camera): vignetting, a white-balance shift, an exposure drift, soft moving shadows
// (and a second, harder-edged one at the harsh strength), sensor noise, blur, JPEG.
// None of them moves anything or adds an object, so the truth stays as it is and every
// difference a look adds is a false detection. Each look has three strengths whose
// parameters are the table below; every look is a pure function of its inputs.

#include <array>
#include <opencv2/core.hpp>
#include <random>
#include <string>
#include <vector>

namespace scenediff {

enum class LookStrength { Mild = 0, Strong = 1, Harsh = 2 };

// The looks, one bit each. Render looks act on B, camera looks on A.
enum Look : unsigned {
    LookSmooth = 1u << 0,        // B: bilateral (edge-preserving) smoothing
    LookQuantise = 1u << 1,      // B: colour quantised to a few levels per channel
    LookFlat = 1u << 2,          // B: the scene's smooth shading (large-scale brightness) removed
    LookToon = 1u << 3,          // B: smoothing, brightness bands and dark outlines
    LookLowRes = 1u << 4,        // B: texture at a fraction of the resolution
    LookTone = 1u << 5,          // B: another gamma and saturation
    LookVignette = 1u << 6,      // A: darker towards the corners
    LookWhiteBalance = 1u << 7,  // A: red up, blue down
    LookExposure = 1u << 8,      // A: a gain drifting over the run
    LookShadow = 1u << 9,        // A: soft moving shadow (harsh: and a hard-edged one)
    LookNoise = 1u << 10,        // A: more sensor noise
    LookBlur = 1u << 11,         // A: more optics blur
    LookJpeg = 1u << 12,         // A: a stronger JPEG compression
    // Not a look: the looks take the combined gap's parameters (see lookParamsFor).
    LookGap = 1u << 13,
};
constexpr unsigned RenderLooks =
    LookSmooth | LookQuantise | LookFlat | LookToon | LookLowRes | LookTone;
constexpr unsigned CameraLooks =
    LookVignette | LookWhiteBalance | LookExposure | LookShadow | LookNoise | LookBlur | LookJpeg;

// The parameters of every look at one strength.
struct LookParams {
    double smoothSigmaColor;  // bilateral filter, gray levels
    double smoothSigmaSpace;  // bilateral filter, pixels
    int quantLevels;          // levels per channel left by quantisation
    double flatShare;         // share of the large-scale shading removed (1 = all)
    int toonBands;            // brightness bands of the toon look
    double toonOutline;       // outline darkening, 0..1 (1 = black)
    double lowResFactor;      // texture resolution as a share of the frame's
    double gamma;             // out = 255 (v / 255)^(1 / gamma)
    double saturation;        // colour distance from gray multiplied by this
    double vignetteCorner;    // brightness factor at the frame corners (1 at the centre)
    double whiteBalance;      // red * (1 + wb), blue * (1 - wb)
    double exposure;          // gain drifts within 1 +- exposure over the run
    double shadowDepth;       // soft shadow: brightness * (1 - depth) at its core
    double hardShadowDepth;   // the harder-edged shadow's depth (0 = none)
    double noiseSigma;        // added Gaussian noise, gray levels
    double blurSigma;         // added Gaussian blur, pixels
    int jpegQuality;          // A passes through JPEG at this quality before it is stored
};
const LookParams& lookParams(LookStrength strength);
// The parameters the looks take: the strength's row, except for the combined gap at
// the harsh strength, which is the strong gap made harsher where a real render and
// camera are worse still: the harsh row's texture resolution (a third), hard-edged
// shadow, exposure drift (+-15%) and noise, the strong row's values elsewhere.
LookParams lookParamsFor(unsigned looks, LookStrength strength);

// "mild", "strong", "harsh"; false on any other text.
bool parseLookStrength(const std::string& text, LookStrength& strength);
const char* lookStrengthName(LookStrength strength);

// The names of the looks, in bit order (smooth, quantise, flat, toon, lowres, tone,
// vignette, wb, exposure, shadow, noise, blur, jpeg).
const std::vector<std::string>& lookNames();
// Parses a comma-separated list of look names into bits. "gap" is the combined
// appearance gap of a render against a real camera: smooth, quantise and tone on B,
// vignette, wb and shadow on A, and at the harsh strength also lowres, exposure and
// noise; it sets LookGap. "none" or an empty list is no look. False with error set on
// an unknown name.
bool parseLooks(const std::string& list, LookStrength strength, unsigned& looks,
                std::string& error);
// The names of the looks set, comma-separated, in bit order ("none" for no look);
// LookGap is not named.
std::string looksText(unsigned looks);

// The render looks of `looks` on B (8-bit BGR) in place, in a fixed order: lowres,
// flat, smooth, toon, quantise, tone.
void applyRenderLooks(cv::Mat& imageB, unsigned looks, const LookParams& p);

// Per-run state of the camera looks that move over the run (the exposure drift and
// the shadows' paths), drawn once from the seed.
struct CameraLookPath {
    std::array<double, 8> phases{};
};
CameraLookPath cameraLookPath(unsigned seed);

// The camera looks that act on the light (shadow, vignette, white balance, exposure)
// on A (8-bit BGR) in place, for frame n of `frames` (1-based).
void applyCameraLight(cv::Mat& imageA, unsigned looks, const LookParams& p,
                      const CameraLookPath& path, int n, int frames);
// The camera looks on the optics and the sensor's output, A in place: the blur goes
// before the generator's own sensor model, the noise and the JPEG pass after it. The
// noise of frame n comes from its own generator seeded by (seed, n).
void applyCameraBlur(cv::Mat& imageA, unsigned looks, const LookParams& p);
void applyCameraNoiseAndJpeg(cv::Mat& imageA, unsigned looks, const LookParams& p, unsigned seed,
                             int n);

// The brightness factor of the vignette at pixel (x, y) of a width x height frame:
// 1 at the centre, `corner` at the four corner pixels, quadratic in the distance.
double vignetteFactor(double x, double y, int width, int height, double corner);
// The gain of the exposure drift at frame n of `frames`: 1 + amplitude sin(phase + 2 pi
// (n - 1) / (frames - 1)), one period over the run, so it comes near both extremes.
double exposureGain(double amplitude, const CameraLookPath& path, int n, int frames);

}  // namespace scenediff
