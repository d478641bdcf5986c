#pragma once
// Everything a run writes besides the console: the report (one JSON line per frame
// pair, written and flushed as the pair completes), the tracks file (MOTChallenge
// text, written the same way), the saved images of --save-images and the overlay
// video. One PairOutput owns every file of a run.

#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "align/align_affine.h"
#include "change/object_side.h"
#include "change/robust_mask.h"
#include "driver/disagreement_map.h"
#include "driver/display.h"
#include "driver/media.h"
#include "driver/output_file.h"
#include "driver/plausibility.h"
#include "driver/report.h"
#include "tracking/dropped_regions.h"
#include "tracking/object_table.h"

namespace scenediff {

struct OutputOptions {
    std::string reportPath;              // "": no report
    std::string tracksPath;              // "": no tracks file
    std::string saveDir;                 // "": no saved images
    std::vector<std::string> saveKinds;  // the image names saved (imageA, mask, objects, ...);
                                         // empty: every one
    std::string overlayVideoPath;        // "": no overlay video
    bool showOverlay = false;            // the overlay picture in the window "overlay"
    std::string heatmapPath;             // "": no disagreement map (a PNG written at the end)
};

// What the frame loop records of one pair.
struct PairRecord {
    int frame = 0;
    std::array<int, 6> corners{};  // levels 0, 1, 2 of A, then of B
    int nMatches = 0;
    bool robustAlign = false;    // which alignment ran ("robust" or "classic")
    AlignStats align;            // what it did
    bool alignFailed = false;    // Mr fell back to the starting transform
    Plausibility plausibility;   // classic alignment: whether a camera offset explains Mr
    std::array<double, 9> Mr{};  // row-major, as printed
    ObjectTable objects{};       // the pair's objects, with their identifiers
    int objectCount = 0;
    std::vector<DroppedRegion> dropped;  // regions the limits left out (when listed)
    double distance = 0.0;
    bool robustMask = false;  // --mask robust
    RobustMaskStats mask;     // its photometric model
    int explained = 0;        // its regions that the photometric fit around them explained
    std::array<ObjectSide, ObjectCapacity> sides{};    // per slot: the view that holds it
    std::string objectsSkipped;                        // why the pair has no objects, or ""
    nlohmann::json timing = nlohmann::json::object();  // stage -> milliseconds
    double pairMs = 0.0;                               // wall time of the whole pair
};

// The images a pair's pictures are drawn from; none is altered.
struct PairImages {
    const cv::Mat& imgA;  // the loaded colour images
    const cv::Mat& imgB;
    const cv::Mat& warp;  // 3x3 CV_64F, A's pixels to B's
    const cv::Mat& mask;  // the motion mask, 0 or 255, B's size
};

class PairOutput {
  public:
    PairOutput();
    ~PairOutput();
    PairOutput(const PairOutput&) = delete;
    PairOutput& operator=(const PairOutput&) = delete;

    // Creates the save folder and opens (truncates) the report; lastFrame sets the
    // width of the frame numbers in saved image names, videoFps the overlay video's
    // rate (10 when 0). An output path that is one of `inputs` (the files the run
    // reads), two outputs on one file, an overlay video path that is not a regular
    // file and an output that cannot be written are refused before anything is
    // created or truncated. On failure says why on standard error and returns false.
    bool open(const OutputOptions& options, int lastFrame, double videoFps,
              const std::vector<FileId>& inputs = {});
    bool savesImages() const { return !options_.saveDir.empty(); }
    // Whether images of this name (a window's, or "objects") are saved.
    bool saves(const std::string& name) const;
    // Where the inspected frame's density log goes: beside the saved images when there
    // are any, else in the working folder.
    std::string densityLogPath() const;
    // Whether anything shows or records the regions the limits left out: the report
    // or the overlay picture (saved, in a video or in its window).
    bool wantsDropped(const Display& display) const {
        return !options_.reportPath.empty() || savesImages() ||
               !options_.overlayVideoPath.empty() || (options_.showOverlay && !display.headless);
    }
    // The files this run has opened for writing (report, tracks, overlay video, heat
    // map), which no input may be.
    std::vector<FileId> outputFiles() const;
    // Sets the frame number of the saved image names.
    void startPair(int frame) { frame_ = frame; }
    // With a save folder, writes img as <dir>/<name>-<frame><suffix>.png, the frame
    // number padded with zeros to the width of the last frame's (at least 3 digits),
    // in one piece. A failed write (or a name that is one of the inputs) is reported
    // once on standard error, leaves no file behind and ends the saving: failed()
    // turns true, and writePair returns false.
    void saveImage(const std::string& name, const cv::Mat& img, const std::string& suffix = "");
    // Whether a saved image could not be written.
    bool failed() const { return saveFailed_; }
    // Writes what the pair ends with: the overlay picture to the saved images (as
    // objects-<frame>.png), the overlay video and the window "overlay", then the
    // report line and the pair's tracks lines, each in one write. False, with the
    // reason on standard error, when the report, the tracks or the video frame could
    // not be written, or an image of the run could not be saved.
    bool writePair(const PairRecord& record, const PairImages& images, Display& display);
    // Ends the overlay video and reads it back, then writes the disagreement map of
    // the pairs done (none when no pair was); false, with the reason on standard
    // error, when the video does not hold every frame written (a full disk, a write
    // error) or the map could not be written.
    bool close();

  private:
    bool writeVideoFrame(const cv::Mat& overlay);
    bool closeVideo();
    bool writeHeatmap();

    OutputOptions options_;
    std::vector<FileId> inputs_;
    ReportWriter report_;
    VideoWriterHandle video_;
    cv::Size videoSize_;
    int videoFrames_ = 0;  // frames handed to the video writer
    double videoFps_ = 10.0;
    int frameDigits_ = 3;
    LineFile tracks_;
    int frame_ = 0;
    bool saveFailed_ = false;
    cv::Mat overlay_;
    std::unique_ptr<DisagreementMap> heatmap_;  // with --heatmap, until it is written
};

// The report line of a pair. An object without an identifier (NoObjectId) has no
// "id" field.
nlohmann::json reportLine(const PairRecord& record);

// The names of the images --save-images writes, in the order of a pair.
extern const char* const SavedImageKinds[9];

// Parses DIR[:KINDS] of --save-images: KINDS, when the text after the last ':' is a
// comma-separated list of SavedImageKinds (any case), else the whole text is DIR.
// False, with what is wrong in `error`, when a listed kind is unknown.
bool parseSaveImages(const std::string& text, std::string& dir, std::vector<std::string>& kinds,
                     std::string& error);

// The overlay picture of a pair into `out` (B's size, BGR): image B with warped A
// blended over it, the outline of the motion mask, each object's box in its
// identifier's colour (idColour) with the identifier on a label, the regions the
// limits left out as dashed outlines labelled with the failed limit, and a line with
// the frame number, match, inlier and object counts.
void drawOverlay(const PairRecord& record, const PairImages& images, cv::Mat& out);

// The FourCC the overlay video uses for a file name's extension: H.264 ("avc1") for
// .mp4, .mov, .mkv and .m4v; Motion JPEG ("MJPG") for .avi; VP8 ("VP80") for .webm;
// 0 for any other extension.
int overlayFourcc(const std::string& path);

// The tracks lines of a pair, MOTChallenge text: one line per object with an
// identifier, "frame,id,bb_left,bb_top,bb_width,bb_height,1,-1,-1,-1" in the format's
// convention: id is the system's identifier + 1, the box is in B's pixels counted
// from 1 (bb_left = box.x + 1); the confidence is always 1. "" when no object has one.
std::string tracksLines(const PairRecord& record);

}  // namespace scenediff
