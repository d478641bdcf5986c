#pragma once
// The per-frame report: JSON Lines, one object per frame pair, each line written
// whole as its pair completes, so an interrupted run keeps every finished pair and
// never a part of one.

#include <nlohmann/json.hpp>
#include <string>

#include "driver/output_file.h"

namespace scenediff {

class ReportWriter {
  public:
    // Opens (truncates) path; false with errno set when it can't be written.
    bool open(const std::string& path);
    bool isOpen() const { return file_.isOpen(); }
    // Writes one line in a single write; false when it failed, the file then ending
    // with the previous line.
    bool write(const nlohmann::json& line);

  private:
    LineFile file_;
};

}  // namespace scenediff
