// score: compares a run report (JSON Lines) with the demo scene's truth.json.

#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>
#include <string>

#include "tools/report_score.h"

int main(int argc, char** argv) {
    std::string reportPath;
    std::string truthPath;
    CLI::App app{
        "Scores a run report against truth.json: alignment error, detection "
        "precision and recall, identity consistency. The last line is a JSON summary.",
        "score"};
    app.add_option("--report", reportPath, "report, one JSON object per frame pair")->required();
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
    std::ifstream reportFile(reportPath);
    if (!reportFile) {
        std::cerr << "score: cannot open " << reportPath << "\n";
        return 2;
    }
    std::string warning;
    if (!scenediff::parseReport(reportFile, reportPath, report, error, &warning)) {
        std::cerr << "score: " << error << "\n";
        return 2;
    }
    if (!warning.empty()) std::cerr << "score: warning: " << warning << "\n";
    std::vector<scenediff::FrameScore> perFrame;
    const scenediff::ScoreSummary summary = scenediff::scoreReport(truth, report, perFrame);
    if (summary.unknownFrames > 0)
        std::cerr << "score: " << summary.unknownFrames
                  << " report frame(s) not in the truth were skipped\n";
    scenediff::printScores(std::cout, perFrame, summary);
    return 0;
}
