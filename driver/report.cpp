#include "driver/report.h"

namespace scenediff {

ReportWriter::~ReportWriter() {
    if (file_) std::fclose(file_);
}

bool ReportWriter::open(const std::string& path) {
    file_ = std::fopen(path.c_str(), "w");
    return file_ != nullptr;
}

bool ReportWriter::write(const nlohmann::json& line) {
    if (!file_) return true;
    const std::string text = line.dump() + "\n";
    const bool ok = std::fwrite(text.data(), 1, text.size(), file_) == text.size();
    return std::fflush(file_) == 0 && ok;
}

}  // namespace scenediff
