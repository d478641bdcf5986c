/*
 * Dumps each JSON value compactly onto one line; with no open file, write does nothing and reports
 * success.
 */
#include "driver/report.h"

namespace scenediff {

bool ReportWriter::open(const std::string& path) {
    return file_.open(path);
}

bool ReportWriter::write(const nlohmann::json& line) {
    if (!file_.isOpen()) return true;
    return file_.writeLine(line.dump() + "\n");
}

}  // namespace scenediff
