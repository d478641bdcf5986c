#include "tools/demo_scene.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>

#include "tools/scene_dataset.h"

namespace scenediff {
namespace {

constexpr double Pi = 3.14159265358979323846;
// Sigma in pixels of the renderer's anti-aliasing (see renderFrame).
constexpr double RenderSoftness = 1.2;

// Own samplers over mt19937: the standard distributions are implementation-defined,
// and the dataset must not change with the C++ library.
int uniformInt(std::mt19937& gen, int lo, int hi) {
    if (hi <= lo) return lo;
    return lo + static_cast<int>(gen() % static_cast<std::uint32_t>(hi - lo + 1));
}

double uniformReal(std::mt19937& gen, double lo, double hi) {
    return lo + (hi - lo) * (static_cast<double>(gen()) / 4294967296.0);
}

// A flat colour whose BGR-to-gray value is close to `gray`, with a small random tint
// so the view is coloured. Channels stay within lo..hi (B keeps >= 12: the motion
// mask ignores pixels where B is 0, and JPEG may move values by a few levels).
cv::Scalar tinted(double gray, std::mt19937& gen, int tint, int lo = 12, int hi = 243) {
    double c[3];
    for (double& v : c) v = gray + uniformInt(gen, -tint, tint);
    const double g = 0.114 * c[0] + 0.587 * c[1] + 0.299 * c[2];
    for (double& v : c) v = std::clamp(std::round(v + gray - g), double(lo), double(hi));
    return cv::Scalar(c[0], c[1], c[2]);
}

void fillRect(cv::Mat& img, const cv::Rect& r, const cv::Scalar& colour) {
    const cv::Rect clipped = r & cv::Rect(0, 0, img.cols, img.rows);
    if (clipped.area() > 0) img(clipped).setTo(colour);
}

// A gray level at least `minContrast` away from `against`, drawn from lo..hi.
int contrastingGray(std::mt19937& gen, int against, int minContrast, int lo, int hi) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        const int g = uniformInt(gen, lo, hi);
        if (std::abs(g - against) >= minContrast) return g;
    }
    return against + minContrast <= hi ? against + minContrast : against - minContrast;
}

// Glyph blocks inside (and touching the edges of) a panel: they put a third gray
// within two pixels of most corners, so the 5x5 patches differ from corner to
// corner under normalised correlation (a bare rectangle corner looks alike everywhere).
void drawGlyphs(cv::Mat& img, const cv::Rect& panel, int panelGray, int count, int lo, int hi,
                std::mt19937& gen, double s) {
    const int minSide = std::max(2, int(std::lround(3 * s)));
    for (int k = 0; k < count; ++k) {
        const int w = uniformInt(gen, minSide, std::max(minSide, panel.width / 2));
        const int h = uniformInt(gen, minSide, std::max(minSide, panel.height / 2));
        const int x = uniformInt(gen, panel.x - 1, panel.x + panel.width - w + 1);
        const int y = uniformInt(gen, panel.y - 1, panel.y + panel.height - h + 1);
        const int g = contrastingGray(gen, panelGray, 28, lo, hi);
        fillRect(img, cv::Rect(x, y, w, h) & panel, tinted(g, gen, 10));
    }
}

// A print-like mosaic inside a panel: a grid of cells with random widths and heights
// (not periodic) and random grays, so every grid point is a junction of up to four
// grays. A bare rectangle corner looks alike everywhere under normalised correlation;
// a junction's 5x5 patch depends on its gray ratios and cell sizes, and differs from
// corner to corner even after the real camera's blur.
void drawMosaic(cv::Mat& img, const cv::Rect& panel, int lo, int hi, std::mt19937& gen, double s) {
    const int minSide = std::max(3, int(std::lround(5 * s)));
    const int maxSide = std::max(minSide + 1, int(std::lround(12 * s)));
    std::vector<int> xs{panel.x};
    while (xs.back() < panel.x + panel.width)
        xs.push_back(xs.back() + uniformInt(gen, minSide, maxSide));
    xs.back() = panel.x + panel.width;
    int y = panel.y;
    while (y < panel.y + panel.height) {
        const int h = std::min(uniformInt(gen, minSide, maxSide), panel.y + panel.height - y);
        int previous = -1000;
        for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
            int g = uniformInt(gen, lo, hi);
            if (std::abs(g - previous) < 30) g = g + 60 <= hi ? g + 60 : g - 60;
            previous = g;
            fillRect(img, cv::Rect(xs[i], y, xs[i + 1] - xs[i], h), tinted(g, gen, 8));
        }
        y += h;
        // Shift one column boundary per row, so the grid lines do not run straight through.
        if (xs.size() > 2) {
            const std::size_t k = 1 + gen() % (xs.size() - 2);
            xs[k] = std::clamp(xs[k] + uniformInt(gen, -2, 2), xs[k - 1] + 2, xs[k + 1] - 2);
        }
    }
}

// Top-quarter decoration: posters printed with mosaics and window frames. The aligner
// uses only the matches of the topmost corners, so this band carries distinctive
// corners over its whole height.
void drawTopBand(cv::Mat& img, int surround, int wallGray, std::mt19937& gen, double s) {
    const int W = img.cols;
    const int H = img.rows;
    const int bandBottom = H / 4;
    const int wanted = std::max(4, int(std::lround(12.0 * W / 640.0)));
    std::vector<cv::Rect> placed;
    for (int attempt = 0; attempt < 400 && int(placed.size()) < wanted; ++attempt) {
        const int w = uniformInt(gen, int(18 * s), int(44 * s));
        const int h = uniformInt(gen, int(16 * s), int(34 * s));
        const int x = uniformInt(gen, surround + 4, W - surround - 4 - w);
        const int yTop = surround + 3;
        const int yMax = std::max(yTop, bandBottom - h / 2);
        const int y = uniformInt(gen, yTop, yMax);
        const cv::Rect r(x, y, w, h);
        const int gap = std::max(3, int(6 * s));
        const cv::Rect grown(x - gap, y - gap, w + 2 * gap, h + 2 * gap);
        bool clear = true;
        for (const cv::Rect& p : placed) clear = clear && (grown & p).area() == 0;
        if (!clear) continue;
        placed.push_back(r);
        const int g1 = contrastingGray(gen, wallGray, 32, 50, 200);
        fillRect(img, r, tinted(g1, gen, 14));
        if (uniformInt(gen, 0, 3) == 0) {
            // Window frame: frame, pane, and a mullion; the pane holds a reflection.
            const int t = uniformInt(gen, 2, std::max(2, int(4 * s)));
            const int gp = contrastingGray(gen, g1, 35, 50, 200);
            const cv::Rect pane(x + t, y + t, w - 2 * t, h - 2 * t);
            fillRect(img, pane, tinted(gp, gen, 12));
            drawMosaic(img, cv::Rect(pane.x, pane.y, pane.width, pane.height / 2), 50, 200, gen, s);
            const int mx = x + uniformInt(gen, w / 3, 2 * w / 3);
            fillRect(img, cv::Rect(mx, y, 2, h), tinted(g1, gen, 4));
        } else {
            drawMosaic(img, r, 45, 205, gen, s);
        }
    }
}

// Below the top quarter: a shelf with boxes, a door frame, posters and floor marks.
// Gray levels stay within 75..160 with moderate steps, so that the moving objects
// (>= 220 or <= 12) contrast with whatever they pass over, while static edges
// stay under the motion threshold once the two views are aligned.
void drawLowerScene(cv::Mat& img, int surround, int wallGray, int floorTop, std::mt19937& gen,
                    double s) {
    const int W = img.cols;
    const int H = img.rows;
    const int lo = 75;
    const int hi = 160;
    // Shelf board and boxes standing on it.
    const int shelfY = int(H * 0.42);
    const int shelfX0 = int(W * 0.06);
    const int shelfX1 = int(W * 0.58);
    const int board = std::max(3, int(6 * s));
    int x = shelfX0 + uniformInt(gen, 0, int(10 * s));
    while (x < shelfX1 - int(12 * s)) {
        const int w = uniformInt(gen, int(10 * s), int(34 * s));
        const int h = uniformInt(gen, int(10 * s), int(32 * s));
        const int g = contrastingGray(gen, wallGray, 25, lo, hi);
        const cv::Rect box(x, shelfY - h, std::min(w, shelfX1 - x), h);
        fillRect(img, box, tinted(g, gen, 12));
        if (uniformInt(gen, 0, 1) == 1) drawGlyphs(img, box, g, 1, lo, hi, gen, s);
        x += w + uniformInt(gen, int(2 * s), int(16 * s));
    }
    fillRect(img, cv::Rect(shelfX0, shelfY, shelfX1 - shelfX0, board), tinted(95, gen, 6));
    // Door frame on the right.
    const int doorX = int(W * 0.80);
    const int doorW = int(W * 0.11);
    const int doorY = int(H * 0.30);
    const int jamb = std::max(3, int(5 * s));
    fillRect(img, cv::Rect(doorX, doorY, doorW, floorTop - doorY), tinted(150, gen, 8));
    fillRect(img, cv::Rect(doorX + jamb, doorY + jamb, doorW - 2 * jamb, floorTop - doorY - jamb),
             tinted(105, gen, 8));
    fillRect(img, cv::Rect(doorX + doorW - 3 * jamb, (doorY + floorTop) / 2, jamb, jamb),
             tinted(155, gen, 4));
    // Two posters on the wall between shelf and door.
    for (int k = 0; k < 2; ++k) {
        const int w = uniformInt(gen, int(24 * s), int(40 * s));
        const int h = uniformInt(gen, int(28 * s), int(44 * s));
        const int px = int(W * (0.62 + 0.085 * k));
        const int py = int(H * 0.30) + uniformInt(gen, 0, int(20 * s));
        const int g = contrastingGray(gen, wallGray, 25, lo, hi);
        const cv::Rect r(px, py, w, h);
        fillRect(img, r, tinted(g, gen, 12));
        drawGlyphs(img, r, g, 3, lo, hi, gen, s);
    }
    // Floor marks: a skirting board and a few tiles.
    fillRect(img, cv::Rect(surround, floorTop, W - 2 * surround, std::max(2, int(4 * s))),
             tinted(90, gen, 4));
    for (int k = 0; k < 6; ++k) {
        const int w = uniformInt(gen, int(16 * s), int(50 * s));
        const int h = uniformInt(gen, int(8 * s), int(20 * s));
        const int fx = uniformInt(gen, surround + 8, W - surround - 8 - w);
        const int fy = uniformInt(gen, floorTop + int(10 * s), H - surround - 6 - h);
        fillRect(img, cv::Rect(fx, fy, w, h), tinted(uniformInt(gen, 78, 125), gen, 8));
    }
}

struct ObjectPath {
    int id;
    int w;
    int h;
};

}  // namespace

std::string checkSceneSize(int width, int height) {
    if (width < 96 || height < 96 || width > 8192 || height > 8192)
        return "size " + std::to_string(width) + "x" + std::to_string(height) +
               " is outside 96x96 .. 8192x8192";
    return {};
}

bool parseSize(const std::string& text, int& width, int& height) {
    const std::size_t x = text.find('x');
    if (x == std::string::npos || x == 0 || x + 1 >= text.size() || x > 5 ||
        text.size() - x - 1 > 5)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (i != x && (text[i] < '0' || text[i] > '9')) return false;
    width = std::stoi(text.substr(0, x));
    height = std::stoi(text.substr(x + 1));
    return true;
}

std::array<double, 9> transformFromPose(const CameraPose& pose, int width, int height) {
    // b = R (a - c) + c + t with c the image centre: a pure rotation and shift.
    const double c = std::cos(pose.angleRad);
    const double s = std::sin(pose.angleRad);
    const double cx = 0.5 * (width - 1);
    const double cy = 0.5 * (height - 1);
    const double tx = cx - c * cx + s * cy + pose.shiftX;
    const double ty = cy - s * cx - c * cy + pose.shiftY;
    return {c, -s, tx, s, c, ty, 0.0, 0.0, 1.0};
}

DemoScene::DemoScene(int width, int height, unsigned seed, int frames)
    : width_(width), height_(height), seed_(seed), frames_(std::max(1, frames)) {
    const double s = std::min(width, height) / 480.0;
    surround_ = std::max(6, int(std::lround(0.055 * std::min(width, height))));
    std::mt19937 gen(seed);
    for (double& p : phases_) p = uniformReal(gen, 0.0, 1.0);

    // The dark surround is also what the real camera sees beyond B's edges, and it
    // differs from the warp's zero fill by less than the motion threshold.
    sceneB_.create(height, width, CV_8UC3);
    sceneB_.setTo(cv::Scalar(22, 20, 19));
    const int wallGray = 125;
    const int floorTop = int(height * 0.66);
    fillRect(sceneB_, cv::Rect(surround_, surround_, width - 2 * surround_, floorTop - surround_),
             tinted(wallGray, gen, 6));
    fillRect(sceneB_,
             cv::Rect(surround_, floorTop, width - 2 * surround_, height - surround_ - floorTop),
             tinted(100, gen, 6));
    drawTopBand(sceneB_, surround_, wallGray, gen, s);
    drawLowerScene(sceneB_, surround_, wallGray, floorTop, gen, s);

    // Texture of the textured object: bright stripes and blocks on a bright base, so
    // every part of it stays >= 60 gray levels above the lower scene.
    for (int k = 0; k < 7; ++k) {
        const double bx = uniformReal(gen, 0.0, 0.8);
        const double by = uniformReal(gen, 0.0, 0.8);
        const double bw = uniformReal(gen, 0.12, 0.35);
        const double bh = uniformReal(gen, 0.12, 0.35);
        texture_.emplace_back(cv::Rect2d(bx, by, bw, bh),
                              tinted(uniformInt(gen, 222, 250), gen, 4, 0, 255));
    }
}

CameraPose DemoScene::pose(int n) const {
    // One unit of u is the default run of 23 frames; longer runs continue smoothly.
    const double u = (n - 1) / 23.0;
    const double halfDiag = 0.5 * std::hypot(double(width_), double(height_));
    // Rotation and shift together never move a pixel further than 0.9 * surround.
    const double maxShift = std::min(15.0, 0.45 * surround_);
    const double maxAngle = std::min(3.0 * Pi / 180.0, 0.45 * surround_ / halfDiag);
    auto wave = [&](int k) {
        const double rate = 0.6 + 0.6 * phases_[k + 1];
        return std::sin(2.0 * Pi * (rate * u + phases_[k]));
    };
    CameraPose p;
    p.angleRad = maxAngle * (0.7 * wave(0) + 0.3 * wave(2));
    p.shiftX = maxShift * (0.7 * wave(4) + 0.3 * wave(6));
    p.shiftY = maxShift * (0.7 * wave(6) + 0.3 * wave(8)) * 0.8;
    // Gain and offset of the real sensor; mild, as the motion mask compares raw gray
    // levels: |(gain - 1) v + offset| stays <= 16 for v <= 200.
    p.gain = 1.0 + 0.05 * wave(8);
    p.offset = 6.0 * wave(10);
    return p;
}

std::vector<ObjectTruth> DemoScene::objects(int n) const {
    const double s = std::min(width_, height_) / 480.0;
    const double W = width_;
    const double H = height_;
    const double t = frames_ > 1 ? double(n - 1) / double(frames_ - 1) : 0.0;
    auto side = [&](int px) { return std::max(8, int(std::lround(px * s))); };
    const ObjectPath plain{1, side(46), side(42)};
    const ObjectPath textured{2, side(56), side(52)};
    const ObjectPath dark{3, side(38), side(44)};
    const double gap = std::max(6.0, 12.0 * s);
    const double wobble = 0.02 * H;

    std::vector<ObjectTruth> out;
    auto add = [&](const ObjectPath& p, double x, double y) {
        ObjectTruth o;
        o.truthId = p.id;
        o.box = cv::Rect(int(std::lround(x)), int(std::lround(y)), p.w, p.h);
        o.cx = o.box.x + o.box.width / 2.0;
        o.cy = o.box.y + o.box.height / 2.0;
        out.push_back(o);
    };
    // 1: plain bright, the whole run, left to right.
    add(plain, W * (0.10 + 0.60 * t), H * 0.48 + wobble * std::sin(Pi * t));
    // 2: textured, enters at 30% of the run, drifts left low in the room.
    if (t >= 0.3) {
        const double v = (t - 0.3) / 0.7;
        add(textured, W * (0.62 - 0.35 * v), H * 0.76 + 0.03 * H * std::sin(3.0 * Pi * t));
    }
    // 3: plain dark, right to left just below object 1: they pass each other with a
    // gap of at least `gap` pixels around 56% of the run; it leaves after 75%.
    if (t <= 0.75) {
        add(dark, W * (0.78 - 0.62 * t), H * 0.48 + wobble + plain.h + gap);
    }
    return out;
}

void DemoScene::renderFrame(int n, const RenderSettings& settings, DemoFrame& out) const {
    const CameraPose p = pose(n);
    out.truth.frame = n;
    out.truth.M = transformFromPose(p, width_, height_);
    out.truth.objects = objects(n);
    // The renderer's anti-aliasing: about as soft as the real view once the system has
    // smoothed it, so that the 5x5 patches of the two views correlate at their best
    // where they show the same corner.
    cv::GaussianBlur(sceneB_, out.imageB, cv::Size(0, 0), RenderSoftness, RenderSoftness,
                     cv::BORDER_REPLICATE);

    // Reality = the rendered scene plus the objects the simulation does not know.
    cv::Mat world = sceneB_.clone();
    for (const ObjectTruth& o : out.truth.objects) {
        std::mt19937 gen(seed_ * 7919u + 31u * static_cast<unsigned>(o.truthId));
        if (o.truthId == 2) {
            fillRect(world, o.box, tinted(234, gen, 6, 0, 255));
            for (const auto& [r, colour] : texture_) {
                const cv::Rect block(o.box.x + int(r.x * o.box.width),
                                     o.box.y + int(r.y * o.box.height),
                                     std::max(2, int(r.width * o.box.width)),
                                     std::max(2, int(r.height * o.box.height)));
                fillRect(world, block & o.box, colour);
            }
        } else if (o.truthId == 1) {
            fillRect(world, o.box, tinted(238, gen, 12, 0, 255));
        } else {
            fillRect(world, o.box, tinted(10, gen, 4, 0, 255));
        }
    }
    for (const cv::Point& q : settings.landmarks)
        fillRect(world, cv::Rect(q.x - 1, q.y - 1, 3, 3), cv::Scalar(250, 250, 250));

    // A(x) = world(M x): M maps A's pixels to B's, so it is the inverse map of the warp.
    const auto& M = out.truth.M;
    const cv::Matx23d b_from_a(M[0], M[1], M[2], M[3], M[4], M[5]);
    cv::warpAffine(world, out.imageA, b_from_a, world.size(),
                   cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT,
                   cv::Scalar(22, 20, 19));
    if (!settings.cameraEffects) return;

    // Optics, then the sensor: gain and offset, Gaussian noise of sigma 2.5.
    applyRealCamera(out.imageA, seed_, n, 0x5eedu, p.gain, p.offset);
}

std::string writeDemoDataset(const DemoOptions& options) {
    if (std::string bad = checkSceneSize(options.width, options.height); !bad.empty()) return bad;
    if (options.frames < 1 || options.frames > 100000) return "frames must be 1..100000";
    const DatasetDirs dirs = datasetDirs(options.out);
    if (std::string e = createDatasetDirs(dirs); !e.empty()) return e;

    SingleThreaded single;
    const DemoScene scene(options.width, options.height, options.seed, options.frames);
    nlohmann::json truth;
    truth["width"] = options.width;
    truth["height"] = options.height;
    truth["seed"] = options.seed;
    truth["frames"] = nlohmann::json::array();
    DemoFrame frame;
    for (int n = 1; n <= options.frames; ++n) {
        scene.renderFrame(n, RenderSettings{}, frame);
        if (std::string e = writeScreenshots(dirs, n, frame); !e.empty()) return e;
        truth["frames"].push_back(
            {{"frame", n}, {"M", frame.truth.M}, {"objects", objectsJson(frame.truth.objects)}});
    }
    return writeTruthFile(dirs, truth);
}

}  // namespace scenediff
