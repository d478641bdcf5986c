/*
 * Gathers per-pair results into running totals and turns them into a progress line and a closing
 * summary. endPair feeds the counters, which text reads without changing them. The drawn_ flag
 * ties the output calls together: endPair sets it after drawing, startPair erases the line and
 * clears it, and print goes through startPair first. Without an earlier pairRead, print writes no
 * summary.
 */
#include "driver/run_summary.h"

#include <algorithm>

namespace scenediff {

const char* const RobustOptions = "--mode robust";

// Takes its own copy because nth_element reorders the values; pairMs_ keeps its order.
double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    const std::size_t mid = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid),
                     values.end());
    const double upper = values[mid];
    if (values.size() % 2 == 1) return upper;
    // After nth_element nothing before mid exceeds values[mid], so the largest of that front part
    // is the lower middle value: {4, 1, 3, 2} gives upper 3, lower 2 and median 2.5.
    const double lower =
        *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid));
    return (lower + upper) / 2.0;
}

RunSummary::RunSummary(long long total, bool progress, std::FILE* out)
    : total_(total), progress_(progress), out_(out) {}

void RunSummary::startPair() {
    if (!drawn_) return;
    // Carriage return and erase to the end of the line: the console lines of the
    // next pair start on a clean line.
    std::fputs("\r\033[K", out_);
    std::fflush(out_);
    drawn_ = false;
}

void RunSummary::endPair(const PairRecord& record) {
    // Must precede the mean below: pairs() is the size of pairMs_, so it is at least 1 there.
    pairMs_.push_back(record.pairMs);
    totalMs_ += record.pairMs;
    if (record.alignFailed) ++alignFailures_;
    if (!record.plausibility.plausible) ++implausible_;
    if (!record.robustAlign) classic_ = true;
    if (!record.objectsSkipped.empty()) ++skipped_;
    objects_ += record.objectCount;
    // An object whose track is not confirmed yet has no identifier to count.
    for (int k = 0; k < ObjectCapacity && record.objects[static_cast<std::size_t>(k)].valid; ++k)
        if (record.objects[static_cast<std::size_t>(k)].id != NoObjectId)
            ids_.insert(record.objects[static_cast<std::size_t>(k)].id);
    if (!progress_) return;
    const double mean = totalMs_ / static_cast<double>(pairs());
    char line[160];
    if (total_ > 0) {
        // Clamped so that running past the expected total shows 0:00 left, not a negative time.
        const long long left = std::max(0LL, total_ - pairs());
        // Adding 0.5 before the cast rounds to the nearest second: 30 pairs left at 250 ms make
        // 7.5 s, shown as 0:08.
        const long long secondsLeft =
            static_cast<long long>(mean * static_cast<double>(left) / 1000.0 + 0.5);
        std::snprintf(line, sizeof line,
                      "scenediff: pair %d of %lld (frame %d), %.0f ms per pair, %lld:%02lld left",
                      pairs(), total_, record.frame, mean, secondsLeft / 60, secondsLeft % 60);
    } else {
        std::snprintf(line, sizeof line, "scenediff: pair %d (frame %d), %.0f ms per pair", pairs(),
                      record.frame, mean);
    }
    std::fprintf(out_, "\r\033[K%s", line);
    std::fflush(out_);
    drawn_ = true;
}

std::string RunSummary::text() const {
    const double perPair = pairs() > 0 ? static_cast<double>(objects_) / pairs() : 0.0;
    char line[320];
    std::snprintf(line, sizeof line,
                  "%d pair%s done, median %.1f ms per pair, %d alignment failure%s, %d implausible "
                  "transform%s, %.2f objects per pair, %zu distinct id%s",
                  pairs(), pairs() == 1 ? "" : "s", median(pairMs_), alignFailures_,
                  alignFailures_ == 1 ? "" : "s", implausible_, implausible_ == 1 ? "" : "s",
                  perPair, ids_.size(), ids_.size() == 1 ? "" : "s");
    std::string text = line;
    // The robust mask gives no objects to a pair whose alignment failed.
    if (skipped_ > 0)
        text += ", " + std::to_string(skipped_) + " pair" + (skipped_ == 1 ? "" : "s") +
                " without objects (alignment failed)";
    // Needs both a classic pair and a failed or implausible one, though not necessarily the same
    // pair.
    if (classic_ && alignFailures_ + implausible_ > 0)
        text += std::string("; the classic alignment is unreliable on real footage: try ") +
                RobustOptions;
    return text;
}

void RunSummary::print(const std::string& hint) {
    startPair();
    if (!read_) return;
    std::fprintf(out_, "scenediff: %s%s\n", text().c_str(), hint.c_str());
    std::fflush(out_);
}

}  // namespace scenediff
