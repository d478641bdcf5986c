#pragma once
// Everything a run writes besides the console: the report (one JSON line per frame
// pair, written and flushed as the pair completes) and the saved images of
// --save-images. One PairOutput owns every file of a run.

#include <array>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "driver/output_file.h"
#include "driver/report.h"
#include "tracking/object_table.h"

namespace scenediff {

struct OutputOptions {
    std::string reportPath;  // "": no report
    std::string saveDir;     // "": no saved images
};

// What the frame loop records of one pair.
struct PairRecord {
    int frame = 0;
    std::array<int, 6> corners{};  // levels 0, 1, 2 of A, then of B
    int nMatches = 0;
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
    // Creates the save folder and opens (truncates) the report, unless the report
    // is one of `inputs` (the files the run reads), which is refused untouched. On
    // failure says why on standard error and returns false.
    bool open(const OutputOptions& options, const std::vector<FileId>& inputs = {});
    bool savesImages() const { return !options_.saveDir.empty(); }
    // The files this run has opened for writing (the report), which no input may be.
    std::vector<FileId> outputFiles() const;
    // Sets the frame number of the saved image names.
    void startPair(int frame) { frame_ = frame; }
    // With a save folder, writes img as <dir>/<name>-<frame, 3 digits><suffix>.png in
    // one piece. A failed write (or a name that is one of the inputs) is reported
    // once on standard error, leaves no file behind, and ends the saving: failed()
    // turns true.
    void saveImage(const std::string& name, const cv::Mat& img, const std::string& suffix = "");
    // Writes what the pair ends with: the objects picture (when saving images), then
    // the report line. False, with the reason on standard error, when the report
    // line could not be written or an image of the pair could not be saved.
    bool writePair(const PairRecord& record, const PairImages& images);
    // Whether a saved image could not be written.
    bool failed() const { return saveFailed_; }

  private:
    OutputOptions options_;
    std::vector<FileId> inputs_;
    ReportWriter report_;
    int frame_ = 0;
    bool saveFailed_ = false;
};

// The report line of a pair.
nlohmann::json reportLine(const PairRecord& record);

}  // namespace scenediff
