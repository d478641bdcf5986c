#pragma once
// What a run tells on standard error about its progress: while it runs, one line
// that rewrites itself when standard error is a terminal; at its end, one summary
// line (pairs done, median time per pair, alignment failures, implausible
// transforms, objects per pair, distinct identifiers, the pairs that got no objects
// for a failed alignment, and once, when a classic run had failed or implausible
// pairs, the options real footage wants). Nothing goes to
// standard output.

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "driver/pair_output.h"

namespace scenediff {

// The options that align and track real footage well, as the summary and --help
// name them.
extern const char* const RobustOptions;

class RunSummary {
  public:
    // total: the pairs the run expects, or -1 when unknown. The progress line is
    // drawn only when `progress` (standard error is a terminal).
    RunSummary(long long total, bool progress, std::FILE* out = stderr);
    // Clears the progress line before a pair prints its console lines.
    void startPair();
    // Counts a finished pair and redraws the progress line.
    void endPair(const PairRecord& record);
    // A pair's images were read: from now on the run has something to sum up.
    void pairRead() { read_ = true; }
    // The summary line, with `hint` (may be empty) after it; nothing when no pair was
    // read (the error that ended the run is the last line).
    void print(const std::string& hint);
    // The summary line's text, without "scenediff: " and the line end.
    std::string text() const;

    int pairs() const { return static_cast<int>(pairMs_.size()); }

  private:
    long long total_;
    bool progress_;
    std::FILE* out_;
    bool drawn_ = false;
    bool read_ = false;
    std::vector<double> pairMs_;
    double totalMs_ = 0.0;  // the sum of pairMs_, for the mean of the progress line
    int alignFailures_ = 0;
    int implausible_ = 0;
    bool classic_ = false;  // some pair ran the classic alignment
    int skipped_ = 0;  // pairs whose objects were skipped
    long long objects_ = 0;
    std::set<int> ids_;
};

// Median of values (the mean of the middle two for an even count); 0 when empty.
double median(std::vector<double> values);

}  // namespace scenediff
