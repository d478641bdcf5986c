#pragma once
// The demo scene: a rendered indoor view (image B, the "simulated" run) and the
// same view as a real camera saw it (image A, the "real camera" run), with the
// true A-to-B transform and the boxes of the objects that exist only in reality.
// Everything is a pure function of (width, height, seed, frame), so a dataset is
// byte-for-byte reproducible.

#include <array>
#include <opencv2/core.hpp>
#include <string>
#include <utility>
#include <vector>

namespace scenediff {

// One object that exists only in reality, as the truth sees it in B's frame.
struct ObjectTruth {
    int truthId = 0;  // 1-based, stable for the whole run
    cv::Rect box;     // upright box in B's pixels (drawn exactly there before the warp)
    double cx = 0.0;  // box centre, x + w / 2 and y + h / 2 without truncation
    double cy = 0.0;
};

// The truth of one frame pair.
struct FrameTruth {
    int frame = 0;              // 1-based frame number
    std::array<double, 9> M{};  // b_from_a, row-major: B = M (x, y, 1) / third component
    std::vector<ObjectTruth> objects;
};

// The camera of one frame: rotation about A's centre and a shift, scale exactly 1,
// and the photometric change of the real sensor (value * gain + offset).
struct CameraPose {
    double angleRad = 0.0;
    double shiftX = 0.0;
    double shiftY = 0.0;
    double gain = 1.0;
    double offset = 0.0;
};

// What renderFrame applies to image A. Tests switch the camera effects off to
// compare A with B geometrically, and may add landmarks.
struct RenderSettings {
    bool cameraEffects = true;         // blur, gain/offset, sensor noise
    std::vector<cv::Point> landmarks;  // B-frame positions of 3x3 white dots drawn into A's world
};

// The images of one frame pair, 8-bit BGR, before JPEG compression.
struct DemoFrame {
    cv::Mat imageA;
    cv::Mat imageB;
    FrameTruth truth;
};

// Owns the static rendered scene and the object paths of one (size, seed).
class DemoScene {
  public:
    // Builds the static scene; sizes below 96 x 96 are the caller's to refuse
    // (see checkSceneSize).
    DemoScene(int width, int height, unsigned seed, int frames);

    int width() const { return width_; }
    int height() const { return height_; }
    int frames() const { return frames_; }
    // Width in pixels of the dark surround at B's edges; the camera offset never
    // moves a pixel by more than this, so the warp's zero fill only meets the surround.
    int surround() const { return surround_; }

    // The camera of frame n (1-based): smooth in n, |angle| <= 3 degrees, |shift| <= 15 px.
    CameraPose pose(int n) const;
    // The objects present in frame n, boxes in B's frame, inside the frame and
    // clear of the surround.
    std::vector<ObjectTruth> objects(int n) const;
    // Renders frame n into out (images and truth). Deterministic: the sensor noise
    // of frame n comes from its own generator seeded by (seed, n).
    void renderFrame(int n, const RenderSettings& settings, DemoFrame& out) const;

    // The sharp scene, BGR, before the renderer's anti-aliasing that makes image B.
    const cv::Mat& sceneB() const { return sceneB_; }

  private:
    int width_;
    int height_;
    unsigned seed_;
    int frames_;
    int surround_;
    std::array<double, 12> phases_{};  // phases and rates of the smooth camera motion
    cv::Mat sceneB_;
    // Print-like pattern of the textured object, rectangles relative to its box
    // in units of its size (x, y, w, h in 0..1) with their colours.
    std::vector<std::pair<cv::Rect2d, cv::Scalar>> texture_;
};

// The true transform b_from_a of a pose for a width x height image, row-major 3x3:
// rotation about A's centre, then the shift.
std::array<double, 9> transformFromPose(const CameraPose& pose, int width, int height);

// Empty when width x height can hold the scene (96..8192 each), else a message.
std::string checkSceneSize(int width, int height);

// Parses "WxH" (decimal, e.g. "640x480"); false on any other text.
bool parseSize(const std::string& text, int& width, int& height);

struct DemoOptions {
    std::string out = "demo";
    int frames = 23;
    int width = 640;
    int height = 480;
    unsigned seed = 1;
};

// Writes OUT/4-25-10/orgB/screenshot_<n>.jpg (A, JPEG quality 85),
// OUT/4-25-10/runB2/screenshot_<n>.jpg (B, quality 95) for n = 1..frames, and
// OUT/truth.json. Returns an empty string on success, else what failed.
// Runs OpenCV single-threaded while it generates (the thread count is restored).
std::string writeDemoDataset(const DemoOptions& options);

}  // namespace scenediff
