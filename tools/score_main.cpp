// score: compares a run report (JSON Lines) or a tracks file (MOTChallenge text) with
// the demo scene's truth.json or with MOTChallenge ground truth (gt.txt).

#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>

#include "tools/report_score.h"

namespace {

// Opens a file the scorer reads; false, with a one-line reason on standard error, when
// it is missing, a folder or unreadable.
bool openInput(const std::string& path, std::ifstream& in) {
    // With the error code overload a missing path gives false instead of throwing, and the open
    // below then reports it.
    std::error_code ec;
    // Some platforms let a folder be opened as a stream and fail only at the first read, so
    // folders are refused before opening.
    if (std::filesystem::is_directory(path, ec)) {
        std::cerr << "score: " << path << " is a folder, not a file\n";
        return false;
    }
    in.open(path, std::ios::binary);
    if (!in) {
        std::cerr << "score: cannot open " << path << "\n";
        return false;
    }
    return true;
}

}  // namespace

// Exit status is 2 for bad arguments, unreadable input or failed parsing, and 0 once scores are
// printed, however low they are.
int main(int argc, char** argv) {
    std::string reportPath;
    std::string tracksPath;
    std::string truthPath;
    std::string motTruthPath;
    CLI::App app{
        "Scores a run report or a tracks file against truth.json or MOTChallenge ground truth: "
        "alignment error (truth.json only), detection precision and recall, identity "
        "consistency, MOTA and IDF1. The last line is a JSON summary.",
        "score"};
    auto* reportOption =
        app.add_option("--report", reportPath, "report, one JSON object per frame pair");
    auto* tracksOption = app.add_option(
        "--tracks", tracksPath,
        "tracks file, MOTChallenge text (frame,id,left,top,width,height,..., boxes 1-based); "
        "every truth frame is scored");
    // Giving both options makes parse throw, so at most one input is set below. Giving neither is
    // caught by the checks after parsing.
    reportOption->excludes(tracksOption);
    auto* truthOption =
        app.add_option("--truth", truthPath, "truth.json of the demo scene or a real sequence");
    auto* motOption = app.add_option(
        "--mot-truth", motTruthPath,
        "MOTChallenge ground truth (gt.txt, boxes 1-based); objects correspond at IoU >= 0.5");
    truthOption->excludes(motOption);
    // CallForHelp derives from CLI::Error, so its handler has to come first, or --help would end
    // as an error with status 2.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::Error& e) {
        std::cerr << "score: " << e.what() << "\n" << app.help();
        return 2;
    }
    // The test is on the strings, not on whether the option was seen, so an empty argument counts
    // as missing too.
    if (reportPath.empty() && tracksPath.empty()) {
        std::cerr << "score: one of --report or --tracks is required\n" << app.help();
        return 2;
    }
    if (truthPath.empty() && motTruthPath.empty()) {
        std::cerr << "score: one of --truth or --mot-truth is required\n" << app.help();
        return 2;
    }
    std::string error;
    scenediff::Truth truth;
    // This flag picks the truth parser here and also decides further down whether every reported
    // object needs a box.
    const bool mot = !motTruthPath.empty();
    const std::string& truthFilePath = mot ? motTruthPath : truthPath;
    std::ifstream truthFile;
    if (!openInput(truthFilePath, truthFile)) return 2;
    bool truthParsed = false;
    // The parsers report malformed content by returning false and filling error. A stream
    // exception leaves truthParsed false, so both kinds of failure end in the same message and
    // exit below.
    try {
        truthParsed = mot ? scenediff::parseMotTruth(truthFile, truthFilePath, truth, error)
                          : scenediff::parseTruth(truthFile, truthFilePath, truth, error);
    } catch (const std::ios_base::failure&) {  // the stream library's read errors
        error = truthFilePath + ": read error";
    }
    if (!truthParsed) {
        std::cerr << "score: " << error << "\n";
        return 2;
    }
    std::vector<scenediff::ReportFrame> report;
    // The truth is already loaded at this point, so a bad truth file is reported before the report
    // or tracks file is even opened.
    const std::string& inputPath = tracksPath.empty() ? reportPath : tracksPath;
    std::ifstream input;
    if (!openInput(inputPath, input)) return 2;
    // Only parseReport can fill this. A warning is printed but doesn't stop the scoring, unlike
    // error.
    std::string warning;
    bool parsed = false;
    try {
        parsed = tracksPath.empty()
                     ? scenediff::parseReport(input, inputPath, report, error, &warning)
                     : scenediff::parseTracks(input, inputPath, report, error);
    } catch (const std::ios_base::failure&) {
        error = inputPath + ": read error";
    }
    if (!parsed) {
        std::cerr << "score: " << error << "\n";
        return 2;
    }
    if (!warning.empty()) std::cerr << "score: warning: " << warning << "\n";
    // MOTChallenge truth pairs boxes: an object known by its centre alone can't be
    // scored against it.
    for (const scenediff::ReportFrame& f : report) {
        // Frames that carry no object list are passed over, as there is no box to demand from
        // them. With truth.json the check doesn't apply at all.
        if (!mot || !f.objects) continue;
        for (const scenediff::ReportObject& o : *f.objects)
            if (!o.box) {
                std::cerr << "score: " << inputPath << ":" << f.line
                          << ": an object has no \"box\" (--mot-truth pairs boxes)\n";
                return 2;
            }
    }
    // A tracks file has lines only for boxes, so a frame where nothing was tracked leaves no trace
    // in it. Such truth frames are added before scoring so that their objects count as missed:
    // with truth frames 1 to 3 and tracks in 1 and 3, frame 2 is added. A report is scored with
    // just the frames it lists.
    if (!tracksPath.empty()) scenediff::addTruthFramesWithoutTracks(truth, report);
    std::vector<scenediff::FrameScore> perFrame;
    const scenediff::ScoreSummary summary = scenediff::scoreReport(truth, report, perFrame);
    // This goes to standard error, like the other diagnostics, so that standard output holds only
    // the scores and still ends with the JSON summary.
    if (summary.unknownFrames > 0)
        std::cerr << "score: " << summary.unknownFrames
                  << " report frame(s) not in the truth were skipped\n";
    scenediff::printScores(std::cout, perFrame, summary);
    return 0;
}
