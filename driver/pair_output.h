#pragma once
// Everything a run writes besides the console: the report (one JSON line per frame
// pair, written and flushed as the pair completes), the tracks file (MOTChallenge
// text, written the same way) and the saved images of --save-images. One PairOutput
// owns every file of a run.

#include <array>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <string>

#include "align/align_affine.h"
#include "driver/report.h"
#include "tracking/object_table.h"

namespace scenediff {

struct OutputOptions {
    std::string reportPath;  // "": no report
    std::string tracksPath;  // "": no tracks file
    std::string saveDir;     // "": no saved images
};

// What the frame loop records of one pair.
struct PairRecord {
    int frame = 0;
    std::array<int, 6> corners{};  // levels 0, 1, 2 of A, then of B
    int nMatches = 0;
    bool robustAlign = false;    // which alignment ran ("robust" or "classic")
    AlignStats align;            // what it did
    std::array<double, 9> Mr{};  // row-major, as printed
    ObjectTable objects{};       // the pair's objects, with their identifiers
    double distance = 0.0;
    nlohmann::json timing = nlohmann::json::object();  // stage -> milliseconds
};

// The images a pair's pictures are drawn from; none is altered.
struct PairImages {
    const cv::Mat& imgA;  // the loaded colour images
    const cv::Mat& imgB;
};

class PairOutput {
  public:
    // Creates the save folder and opens (truncates) the report. On failure says why
    // on standard error and returns false.
    bool open(const OutputOptions& options);
    bool savesImages() const { return !options_.saveDir.empty(); }
    // Sets the frame number of the saved image names.
    void startPair(int frame) { frame_ = frame; }
    // With a save folder, writes img as <dir>/<name>-<frame, 3 digits><suffix>.png; a
    // failed write is reported once per run on standard error.
    void saveImage(const std::string& name, const cv::Mat& img, const std::string& suffix = "");
    // Writes what the pair ends with: the objects picture (when saving images), the
    // report line, then the pair's tracks lines in one write. False, with the reason
    // on standard error, when the report or the tracks could not be written.
    bool writePair(const PairRecord& record, const PairImages& images);

  private:
    OutputOptions options_;
    ReportWriter report_;
    LineFile tracks_;
    int frame_ = 0;
    bool saveFailed_ = false;
};

// The report line of a pair. An object without an identifier (NoObjectId) has no
// "id" field.
nlohmann::json reportLine(const PairRecord& record);

// The tracks lines of a pair, MOTChallenge text: one line per object with an
// identifier, "frame,id,bb_left,bb_top,bb_width,bb_height,1,-1,-1,-1" (the box in
// B's pixels, 0-based; the confidence is always 1); "" when no object has one.
std::string tracksLines(const PairRecord& record);

}  // namespace scenediff
