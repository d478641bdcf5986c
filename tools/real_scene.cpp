#include "tools/real_scene.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <random>

#include "tools/scene_dataset.h"

namespace scenediff {
namespace {

constexpr double Pi = 3.14159265358979323846;

// Own sampler over mt19937: the standard distributions are implementation-defined.
double uniformReal(std::mt19937& gen, double lo, double hi) {
    return lo + (hi - lo) * (static_cast<double>(gen()) / 4294967296.0);
}

// Images the pasted objects are cut from: real photographs of the same package.
constexpr const char* ObjectFiles[] = {"box.png", "orange.jpg", "HappyFish.jpg"};

// Video frames advance by this step per frame pair, so the scene changes visibly.
constexpr int VideoStep = 2;
// At most this many video frames are decoded; longer sequences wrap around.
constexpr int MaxVideoFrames = 400;

// Scales `source` (keeping its aspect) to cover w x h, then crops the centre.
cv::Mat coverCrop(const cv::Mat& source, int w, int h) {
    const double f = std::max(double(w) / source.cols, double(h) / source.rows);
    const int sw = std::max(w, int(std::ceil(source.cols * f)));
    const int sh = std::max(h, int(std::ceil(source.rows * f)));
    cv::Mat scaled;
    cv::resize(source, scaled, cv::Size(sw, sh), 0, 0, f < 1.0 ? cv::INTER_AREA : cv::INTER_CUBIC);
    return scaled(cv::Rect((sw - w) / 2, (sh - h) / 2, w, h)).clone();
}

double meanGray(const cv::Mat& bgr) {
    const cv::Scalar m = cv::mean(bgr);
    return 0.114 * m[0] + 0.587 * m[1] + 0.299 * m[2];
}

// Pastes `patch` (already of the box's size) into `world` at `box`, its texture kept
// at 40% and its mean moved `away` gray levels from the background under it (towards
// the middle, at least about 80 of 110 within 20..235), so that the object differs
// from the background at every pixel.
void pasteObject(cv::Mat& world, const cv::Rect& box, const cv::Mat& patch, double away = 110.0) {
    cv::Mat under = world(box);
    const double bg = meanGray(under);
    const double pm = meanGray(patch);
    const double target = bg < 128.0 ? std::min(235.0, bg + away) : std::max(20.0, bg - away);
    cv::Mat out;
    patch.convertTo(out, CV_8UC3, 0.4, target - 0.4 * pm);
    out.copyTo(under);
}

// The render's version of an object that both views hold: its colour channels
// reversed and half as far from the background, so it differs from the camera's
// version by about 55 gray levels and from its own surroundings by as much.
void pasteRenderVersion(cv::Mat& world, const cv::Rect& box, const cv::Mat& patch) {
    cv::Mat reversed;
    cv::cvtColor(patch, reversed, cv::COLOR_BGR2RGB);
    pasteObject(world, box, reversed, 55.0);
}

const char* const SideNames[] = {"camera", "render", "both"};
const char* const PlacementNames[] = {"camera", "render", "both", "mixed"};

}  // namespace

const char* objectSideName(ObjectSide side) {
    return SideNames[int(side)];
}

bool parseObjectPlacement(const std::string& text, ObjectPlacement& placement) {
    for (int i = 0; i < 4; ++i)
        if (text == PlacementNames[i]) {
            placement = ObjectPlacement(i);
            return true;
        }
    return false;
}

const char* objectPlacementName(ObjectPlacement placement) {
    return PlacementNames[int(placement)];
}

const std::vector<RealSource>& realSources() {
    static const std::vector<RealSource> sources = {
        {"aero1", "aero1.jpg", false, false},
        {"aloeL", "aloeL.jpg", false, false},
        {"building", "building.jpg", false, true},
        {"box_in_scene", "box_in_scene.png", false, false},
        {"leuvenA", "leuvenA.jpg", false, true},
        {"tree", "tree.avi", true, false},
        {"megamind", "Megamind.avi", true, true},
        {"vtest", "vtest.avi", true, false},
    };
    return sources;
}

const RealSource* findRealSource(const std::string& name) {
    for (const RealSource& s : realSources())
        if (name == s.name) return &s;
    return nullptr;
}

const char* defaultRealDataDir() {
    return "/usr/share/doc/opencv-doc/examples/data";
}

std::array<double, 9> transformFromCamera(const RealCamera& k, int width, int height) {
    const double cx = 0.5 * (width - 1);
    const double cy = 0.5 * (height - 1);
    const double c = std::cos(k.angleRad);
    const double s = std::sin(k.angleRad);
    // L = scale * R(angle) * [[1, shear], [0, 1]], acting on centred coordinates.
    const cv::Matx33d L(k.scale * c, k.scale * (c * k.shear - s), 0.0, k.scale * s,
                        k.scale * (s * k.shear + c), 0.0, 0.0, 0.0, 1.0);
    const cv::Matx33d P(1.0, 0.0, 0.0, 0.0, 1.0, 0.0, k.px, k.py, 1.0);
    const cv::Matx33d toCentre(1.0, 0.0, -cx, 0.0, 1.0, -cy, 0.0, 0.0, 1.0);
    const cv::Matx33d back(1.0, 0.0, cx + k.shiftX, 0.0, 1.0, cy + k.shiftY, 0.0, 0.0, 1.0);
    const cv::Matx33d M = back * P * L * toCentre;
    std::array<double, 9> out{};
    for (int i = 0; i < 9; ++i) out[std::size_t(i)] = M.val[i] / M.val[8];
    return out;
}

RealScene::RealScene(const RealSceneOptions& o)
    : width_(o.width),
      height_(o.height),
      seed_(o.seed),
      frames_(std::max(1, o.frames)),
      cameraSpeed_(o.cameraSpeed),
      looks_(o.looks),
      lookParams_(lookParamsFor(o.looks, o.strength)),
      placement_(o.placement),
      lookPath_(cameraLookPath(o.seed)) {
    margin_ = int(std::lround(0.13 * std::max(width_, height_)));
    clearance_ = std::max(24, int(std::lround(0.06 * std::max(width_, height_))));
    const RealSource* source = findRealSource(o.sequence);
    if (!source) {
        error_ = "unknown sequence '" + o.sequence + "'";
        return;
    }
    perspective_ = source->perspective;
    const std::string path = (std::filesystem::path(o.dataDir) / source->file).string();
    const int ww = width_ + 2 * margin_;
    const int wh = height_ + 2 * margin_;
    if (source->video) {
        // FFmpeg only: probing every backend on a missing or odd file makes some of
        // them print errors, and one camera backend keeps memory to the end.
        cv::VideoCapture capture;
        if (std::filesystem::is_regular_file(path)) capture.open(path, cv::CAP_FFMPEG);
        if (!capture.isOpened()) {
            error_ = "cannot open video " + path;
            return;
        }
        cv::Mat frame;
        const int wanted = std::min(MaxVideoFrames, (frames_ - 1) * VideoStep + 1);
        // A video may open on black (a fade-in): the sequence starts at its first
        // frame with visible content.
        bool started = false;
        for (int k = 0; k < wanted && capture.read(frame);) {
            if (!started) {
                cv::Mat gray;
                cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
                cv::Scalar mean, stddev;
                cv::meanStdDev(gray, mean, stddev);
                started = stddev[0] >= 20.0;
                if (!started) continue;
            }
            if (k % VideoStep == 0) worlds_.push_back(coverCrop(frame, ww, wh));
            ++k;
        }
    } else {
        const cv::Mat image = cv::imread(path, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
        if (!image.empty()) worlds_.push_back(coverCrop(image, ww, wh));
    }
    if (worlds_.empty()) {
        error_ = "cannot read " + path + " (is the opencv-doc package installed?)";
        return;
    }
    for (const char* file : ObjectFiles) {
        const std::string p = (std::filesystem::path(o.dataDir) / file).string();
        const cv::Mat image = cv::imread(p, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
        if (image.empty()) {
            error_ = "cannot read " + p;
            return;
        }
        objectImages_.push_back(image);
    }
    // Each sequence has its own camera path for a seed: the name takes part.
    unsigned mix = 17u;
    for (const char* c = source->name; *c; ++c) mix = mix * 31u + static_cast<unsigned char>(*c);
    std::mt19937 gen(seed_ * 2654435761u + mix);
    for (double& p : phases_) p = uniformReal(gen, 0.0, 1.0);
}

const cv::Mat& RealScene::world(int n) const {
    return worlds_[std::size_t(n - 1) % worlds_.size()];
}

RealCamera RealScene::camera(int n) const {
    // One unit of u is a run of 12 frames at speed 1; longer runs continue smoothly.
    const double u = cameraSpeed_ * (n - 1) / 12.0;
    auto wave = [&](int k) {
        const double rate = 0.5 + 0.7 * phases_[std::size_t(k) + 1];
        return std::sin(2.0 * Pi * (rate * u + phases_[std::size_t(k)]));
    };
    RealCamera k;
    k.angleRad = 3.0 * Pi / 180.0 * (0.7 * wave(0) + 0.3 * wave(2));
    k.scale = 1.0 + 0.03 * (0.7 * wave(2) + 0.3 * wave(4));
    k.shear = 0.02 * wave(4);
    k.shiftX = 20.0 * (0.7 * wave(6) + 0.3 * wave(8));
    k.shiftY = 20.0 * (0.7 * wave(8) + 0.3 * wave(10));
    if (perspective_) {
        // 1 + px dx + py dy departs from 1 by at most 3 / half-diagonal at a corner,
        // which moves the corner by about 3 px.
        const double halfDiag = 0.5 * std::hypot(double(width_), double(height_));
        k.px = 1.5 * wave(10) / (halfDiag * 0.5 * width_);
        k.py = 1.5 * wave(12) / (halfDiag * 0.5 * height_);
    }
    k.gain = 1.0 + 0.06 * wave(12);
    k.offset = 8.0 * wave(14);
    return k;
}

ObjectSide RealScene::side(int truthId) const {
    switch (placement_) {
        case ObjectPlacement::Camera:
            return ObjectSide::Camera;
        case ObjectPlacement::Render:
            return ObjectSide::Render;
        case ObjectPlacement::Both:
            return ObjectSide::Both;
        case ObjectPlacement::Mixed:
            break;
    }
    const ObjectSide mixed[3] = {ObjectSide::Camera, ObjectSide::Render, ObjectSide::Both};
    return mixed[std::size_t(truthId - 1) % 3];
}

std::vector<ObjectTruth> RealScene::objects(int n) const {
    const double s = std::min(width_, height_) / 480.0;
    const double W = width_;
    const double H = height_;
    const double t = frames_ > 1 ? double(n - 1) / double(frames_ - 1) : 0.0;
    auto side = [&](int px) { return std::max(8, int(std::lround(px * s))); };
    std::vector<ObjectTruth> out;
    auto add = [&](int id, int w, int h, double x, double y) {
        ObjectTruth o;
        o.truthId = id;
        const int c = clearance_;
        o.box = cv::Rect(std::clamp(int(std::lround(x)), c, width_ - c - w),
                         std::clamp(int(std::lround(y)), c, height_ - c - h), w, h);
        o.cx = o.box.x + o.box.width / 2.0;
        o.cy = o.box.y + o.box.height / 2.0;
        out.push_back(o);
    };
    const int h1 = side(48);
    // 1: the whole run, left to right in the upper half.
    add(1, side(56), h1, W * (0.15 + 0.55 * t), H * 0.30 + 0.03 * H * std::sin(Pi * t));
    // 2: enters at 30% of the run, drifts left low in the frame.
    if (t >= 0.3) {
        const double v = (t - 0.3) / 0.7;
        add(2, side(64), side(56), W * (0.68 - 0.40 * v), H * 0.66);
    }
    // 3: right to left below object 1, leaves after 75% of the run.
    if (t <= 0.75) add(3, side(44), side(50), W * (0.78 - 0.60 * t), H * 0.33 + h1 + 0.06 * H);
    return out;
}

void RealScene::renderFrame(int n, bool cameraEffects, DemoFrame& out) const {
    const RealCamera k = camera(n);
    out.truth.frame = n;
    out.truth.M = transformFromCamera(k, width_, height_);
    out.truth.objects = objects(n);
    const cv::Mat& w = world(n);
    // The world as simulated and as it really is, each with the objects its view holds.
    cv::Mat simulated = w.clone();
    cv::Mat real = w.clone();
    for (const ObjectTruth& o : out.truth.objects) {
        const cv::Mat& image = objectImages_[std::size_t(o.truthId - 1) % objectImages_.size()];
        cv::Mat patch;
        cv::resize(image, patch, o.box.size(), 0, 0, cv::INTER_AREA);
        const cv::Rect at = o.box + cv::Point(margin_, margin_);
        const ObjectSide holder = side(o.truthId);
        if (holder != ObjectSide::Render) pasteObject(real, at, patch);
        if (holder == ObjectSide::Render) pasteObject(simulated, at, patch);
        if (holder == ObjectSide::Both) pasteRenderVersion(simulated, at, patch);
    }
    // B: the simulation shows its world as it is, the centre crop, as rendered.
    out.imageB = simulated(cv::Rect(margin_, margin_, width_, height_)).clone();
    applyRenderLooks(out.imageB, looks_, lookParams_);

    // A(x) = real(O + M x): M maps A's pixels to B's, O is B's offset in the world.
    const auto& M = out.truth.M;
    const cv::Matx33d world_from_a =
        cv::Matx33d(1.0, 0.0, margin_, 0.0, 1.0, margin_, 0.0, 0.0, 1.0) *
        cv::Matx33d(M[0], M[1], M[2], M[3], M[4], M[5], M[6], M[7], M[8]);
    cv::warpPerspective(real, out.imageA, world_from_a, cv::Size(width_, height_),
                        cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REFLECT);
    if (!cameraEffects) return;

    // The light on the scene and the lens (shadows, vignetting, white balance,
    // exposure), the optics, then the sensor: gain and offset, Gaussian noise of sigma
    // 2.5, then the camera looks' noise and compression.
    const LookParams& p = lookParams_;
    applyCameraLight(out.imageA, looks_, p, lookPath_, n, frames_);
    applyCameraBlur(out.imageA, looks_, p);
    applyRealCamera(out.imageA, seed_, n, 0x7ea1u, k.gain, k.offset);
    applyCameraNoiseAndJpeg(out.imageA, looks_, p, seed_, n);
}

std::string writeRealDataset(const RealSceneOptions& options) {
    if (std::string bad = checkSceneSize(options.width, options.height); !bad.empty()) return bad;
    if (options.frames < 1 || options.frames > 100000) return "frames must be 1..100000";
    SingleThreaded single;
    const RealScene scene(options);
    if (!scene.error().empty()) return scene.error();
    const DatasetDirs dirs = datasetDirs(options.out);
    if (std::string e = createDatasetDirs(dirs); !e.empty()) return e;

    nlohmann::json truth;
    truth["width"] = options.width;
    truth["height"] = options.height;
    truth["seed"] = options.seed;
    truth["sequence"] = options.sequence;
    truth["looks"] = looksText(options.looks);
    truth["strength"] = lookStrengthName(options.strength);
    const LookParams p = lookParamsFor(options.looks, options.strength);
    truth["look_params"] = {{"smooth_sigma_color", p.smoothSigmaColor},
                            {"smooth_sigma_space", p.smoothSigmaSpace},
                            {"quant_levels", p.quantLevels},
                            {"flat_share", p.flatShare},
                            {"toon_bands", p.toonBands},
                            {"toon_outline", p.toonOutline},
                            {"lowres_factor", p.lowResFactor},
                            {"gamma", p.gamma},
                            {"saturation", p.saturation},
                            {"vignette_corner", p.vignetteCorner},
                            {"white_balance", p.whiteBalance},
                            {"exposure", p.exposure},
                            {"shadow_depth", p.shadowDepth},
                            {"hard_shadow_depth", p.hardShadowDepth},
                            {"noise_sigma", p.noiseSigma},
                            {"blur_sigma", p.blurSigma},
                            {"jpeg_quality", p.jpegQuality}};
    truth["placement"] = objectPlacementName(options.placement);
    if (options.cameraSpeed != 1.0) truth["camera_speed"] = options.cameraSpeed;
    truth["frames"] = nlohmann::json::array();
    DemoFrame frame;
    for (int n = 1; n <= options.frames; ++n) {
        scene.renderFrame(n, true, frame);
        if (std::string e = writeScreenshots(dirs, n, frame); !e.empty()) return e;
        const RealCamera k = scene.camera(n);
        const nlohmann::json camera = {{"angle_deg", k.angleRad * 180.0 / Pi},
                                       {"scale", k.scale},
                                       {"shear", k.shear},
                                       {"shift", {k.shiftX, k.shiftY}},
                                       {"perspective", {k.px, k.py}},
                                       {"gain", k.gain},
                                       {"offset", k.offset}};
        nlohmann::json objects = objectsJson(frame.truth.objects);
        for (std::size_t i = 0; i < objects.size(); ++i)
            objects[i]["side"] = objectSideName(scene.side(frame.truth.objects[i].truthId));
        truth["frames"].push_back(
            {{"frame", n}, {"M", frame.truth.M}, {"camera", camera}, {"objects", objects}});
    }
    return writeTruthFile(dirs, truth);
}

}  // namespace scenediff
