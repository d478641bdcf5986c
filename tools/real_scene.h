#pragma once
// Real-footage test ground: sequences built from real photographs and real video
// (the sample data of Debian's opencv-doc package). Image B, the "simulated" run, is
// a crop of the source frame as it is; image A, the "real camera" run, sees the same
// source through a known camera offset (rotation, scale, shear, shift and, for some
// sequences, a slight perspective), with light gain and offset, optics blur, sensor
// noise and JPEG, and with pasted real-image objects that exist only in reality.
// Optionally the two views also differ in appearance (tools/real_looks.h: render looks
// on B, camera looks on A), and objects are pasted into B only (the simulation has
// something reality does not) or into both views, changed. The truth (b_from_a, the
// boxes in B's frame and which view holds each object) is written in the demo scene's
// format, so tools/score scores a run on it. Everything is a pure function of
// (sequence, size, seed, looks, placement, frame) and of the source files.

#include <array>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "tools/demo_scene.h"
#include "tools/real_looks.h"

namespace scenediff {

// One source of a sequence: a still photograph or a video, from the data folder.
struct RealSource {
    const char* name;  // the sequence name given to --sequence
    const char* file;  // file name inside the data folder
    bool video;        // frames of a video, else one still photograph
    bool perspective;  // the camera offset has a slight perspective part
};

// The known sequences, in a fixed order.
const std::vector<RealSource>& realSources();
// The source of that name, or nullptr.
const RealSource* findRealSource(const std::string& name);
// Default folder of the sample data (Debian's opencv-doc package).
const char* defaultRealDataDir();

// The camera offset of one frame, about the image centre c:
// b = c + shift + P( s R(angle) [[1, shear], [0, 1]] (a - c) ), with P the perspective
// division by 1 + px (x - cx) + py (y - cy) of the affine result; and the sensor's
// photometric change value * gain + offset.
struct RealCamera {
    double angleRad = 0.0;
    double scale = 1.0;
    double shear = 0.0;
    double shiftX = 0.0;
    double shiftY = 0.0;
    double px = 0.0;  // perspective, per pixel
    double py = 0.0;
    double gain = 1.0;
    double offset = 0.0;
};

// b_from_a of a camera for a width x height image, row-major, normalised to M[8] = 1.
std::array<double, 9> transformFromCamera(const RealCamera& camera, int width, int height);

// Which view holds a pasted object: A only (the simulation misses it), B only (the
// simulation has something reality does not) or both, looking different.
enum class ObjectSide { Camera, Render, Both };
const char* objectSideName(ObjectSide side);

// Where a sequence's objects go: every object on one side, or "mixed": object 1 in the
// camera, 2 in the render, 3 in both.
enum class ObjectPlacement { Camera, Render, Both, Mixed };
// "camera", "render", "both", "mixed"; false on any other text.
bool parseObjectPlacement(const std::string& text, ObjectPlacement& placement);
const char* objectPlacementName(ObjectPlacement placement);

struct RealSceneOptions {
    std::string out = "real";
    std::string sequence = "aero1";
    std::string dataDir = defaultRealDataDir();
    int frames = 12;
    int width = 640;
    int height = 480;
    unsigned seed = 1;
    unsigned looks = 0;  // bits of Look
    LookStrength strength = LookStrength::Mild;
    ObjectPlacement placement = ObjectPlacement::Camera;
    // Pace of the camera path: 1 goes through one unit of the path in 12 frames (a
    // frame corner moves 3-14 px per pair at 640x480); 0.25 a slow drift, 0 a fixed
    // offset (frame 1's).
    double cameraSpeed = 1.0;
};

// Owns the decoded source frames, the object patches and the camera path of one
// sequence at one size and seed.
class RealScene {
  public:
    // Loads the source (and the object images); error() tells what failed.
    RealScene(const RealSceneOptions& options);
    const std::string& error() const { return error_; }

    int width() const { return width_; }
    int height() const { return height_; }
    int frames() const { return frames_; }

    // Camera of frame n (1-based), at the options' cameraSpeed: smooth in n, |angle| <= 3 degrees,
    // scale within 0.97..1.03, |shear| <= 0.02, |shift| <= 20 px, and where the sequence has it a
    // perspective that moves a frame corner by at most about 3 px.
    RealCamera camera(int n) const;
    // The objects of frame n, boxes in B's frame, at least `clearance()` pixels inside.
    std::vector<ObjectTruth> objects(int n) const;
    int clearance() const { return clearance_; }
    // The view that holds object truthId.
    ObjectSide side(int truthId) const;
    // Renders frame n (images before JPEG, and the truth). With cameraEffects false
    // A is the plain geometric view of the world (no blur, gain, noise, camera looks);
    // B has its render looks either way.
    void renderFrame(int n, bool cameraEffects, DemoFrame& out) const;

  private:
    // The world of frame n: the source frame scaled to cover the frame with a margin
    // on every side, so image A never looks past its edge. B is its centre crop.
    const cv::Mat& world(int n) const;

    std::string error_;
    int width_;
    int height_;
    unsigned seed_;
    int frames_;
    double cameraSpeed_ = 1.0;
    int margin_;     // world pixels beyond B's frame on every side
    int clearance_;  // distance of object boxes from B's edges
    bool perspective_ = false;
    unsigned looks_ = 0;
    LookParams lookParams_;
    ObjectPlacement placement_ = ObjectPlacement::Camera;
    CameraLookPath lookPath_;
    std::array<double, 16> phases_{};
    std::vector<cv::Mat> worlds_;        // one per distinct source frame
    std::vector<cv::Mat> objectImages_;  // real-image patches of the pasted objects
};

// Writes OUT/4-25-10/orgB/screenshot_<n>.jpg (A, quality 85), OUT/4-25-10/runB2/...
// (B, quality 95) for n = 1..frames and OUT/truth.json, in the demo scene's format
// plus "sequence", "looks", "strength", "placement", each frame's "camera" and each
// object's "side". Empty string on success, else what failed.
std::string writeRealDataset(const RealSceneOptions& options);

}  // namespace scenediff
