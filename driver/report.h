#pragma once
// The per-frame report: JSON Lines, one object per frame pair, each line written
// and flushed as its pair completes, so an interrupted run keeps every finished pair.

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace scenediff {

class ReportWriter {
  public:
    ReportWriter() = default;
    ~ReportWriter();
    ReportWriter(const ReportWriter&) = delete;
    ReportWriter& operator=(const ReportWriter&) = delete;

    // Opens (truncates) path; false with errno set when it can't be written.
    bool open(const std::string& path);
    bool isOpen() const { return file_ != nullptr; }
    // Writes one line and flushes it; false when the write failed.
    bool write(const nlohmann::json& line);

  private:
    std::FILE* file_ = nullptr;
};

}  // namespace scenediff
