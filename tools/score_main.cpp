// score: compares a run report (JSON Lines) or a tracks file (MOTChallenge text) with
// the demo scene's truth.json.

#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>
#include <string>

#include "tools/report_score.h"

// Reads the truth first, then one input, either a report or a tracks file, into the same list of
// frames, so a single scoring path serves both. Scores go to standard output, errors and warnings
// to standard error. The exit status is 2 when the arguments or a file cannot be used, else 0,
// whatever the scores are.
int main(int argc, char** argv) {
    std::string reportPath;
    std::string tracksPath;
    std::string truthPath;
    CLI::App app{
        "Scores a run report or a tracks file against truth.json: alignment error, detection "
        "precision and recall, identity consistency, MOTA and IDF1. The last line is a JSON "
        "summary.",
        "score"};
    auto* reportOption =
        app.add_option("--report", reportPath, "report, one JSON object per frame pair");
    auto* tracksOption = app.add_option(
        "--tracks", tracksPath,
        "tracks file, MOTChallenge text (frame,id,left,top,width,height,...); every truth "
        "frame is scored");
    // Giving both options makes the parse throw, so past the check below exactly one of the two
    // paths is non-empty.
    reportOption->excludes(tracksOption);
    app.add_option("--truth", truthPath, "truth.json of the demo scene")->required();
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::Error& e) {
        std::cerr << "score: " << e.what() << "\n" << app.help();
        return 2;
    }
    if (reportPath.empty() && tracksPath.empty()) {
        std::cerr << "score: one of --report or --tracks is required\n" << app.help();
        return 2;
    }
    std::string error;
    scenediff::Truth truth;
    std::ifstream truthFile(truthPath);
    if (!truthFile) {
        std::cerr << "score: cannot open " << truthPath << "\n";
        return 2;
    }
    if (!scenediff::parseTruth(truthFile, truthPath, truth, error)) {
        std::cerr << "score: " << error << "\n";
        return 2;
    }
    std::vector<scenediff::ReportFrame> report;
    const std::string& inputPath = tracksPath.empty() ? reportPath : tracksPath;
    std::ifstream input(inputPath);
    if (!input) {
        std::cerr << "score: cannot open " << inputPath << "\n";
        return 2;
    }
    // Filled by parseReport alone; it stays empty for a tracks file.
    std::string warning;
    const bool parsed = tracksPath.empty()
                            ? scenediff::parseReport(input, inputPath, report, error, &warning)
                            : scenediff::parseTracks(input, inputPath, report, error);
    if (!parsed) {
        std::cerr << "score: " << error << "\n";
        return 2;
    }
    if (!warning.empty()) std::cerr << "score: warning: " << warning << "\n";
    // Has to come before scoring, so that truth frames absent from the tracks file count too; a
    // report keeps just the frames it lists.
    if (!tracksPath.empty()) scenediff::addTruthFramesWithoutTracks(truth, report);
    std::vector<scenediff::FrameScore> perFrame;
    const scenediff::ScoreSummary summary = scenediff::scoreReport(truth, report, perFrame);
    // Sent to standard error, which keeps the JSON summary the last line of standard output.
    if (summary.unknownFrames > 0)
        std::cerr << "score: " << summary.unknownFrames
                  << " report frame(s) not in the truth were skipped\n";
    scenediff::printScores(std::cout, perFrame, summary);
    return 0;
}
