/*
 * Splits the text at its first dash, checks that both halves hold only digits, then converts each
 * with a range check, handing failures back as message text.
 */
#include "driver/frames_option.h"

#include <algorithm>
#include <climits>
#include <string>

namespace scenediff {

namespace {

// A frame number of --frames, decimal digits only; "" when valid, else what is wrong.
std::string parseFrameNumber(const std::string& digits, int& value) {
    // For all zeros the search gives npos, so the minimum leaves significant empty, read as 0
    // below; "007" gives lead 2 and "7".
    const std::size_t lead = std::min(digits.find_first_not_of('0'), digits.size());
    const std::string significant = digits.substr(lead);
    // Beyond 10 significant digits the value is out of range anyway.
    if (significant.size() > 10 || (!significant.empty() && std::stoll(significant) > INT_MAX))
        return "--frames: " + digits + " is out of range (frame numbers go up to " +
               std::to_string(INT_MAX) + ")";
    value = significant.empty() ? 0 : static_cast<int>(std::stoll(significant));
    return "";
}

}  // namespace

std::string parseFrames(const std::string& text, FrameRange& range) {
    const std::string form =
        "--frames wants FIRST-LAST with FIRST <= LAST, or FIRST-, got '" + text + "'";
    const std::size_t dash = text.find('-');
    if (dash == std::string::npos || dash == 0) return form;
    // In "1-2-3" b becomes "2-3", which the digit check refuses.
    const std::string a = text.substr(0, dash), b = text.substr(dash + 1);
    if (a.find_first_not_of("0123456789") != std::string::npos ||
        b.find_first_not_of("0123456789") != std::string::npos)
        return form;
    // From here on range is written even when a later check fails: "5-3" leaves first 5 and last
    // 3, so use it only after "".
    range.given = true;
    std::string error = parseFrameNumber(a, range.first);
    if (!error.empty()) return error;
    if (b.empty()) {
        range.last = -1;
        range.endsAtShorter = true;
        return "";
    }
    error = parseFrameNumber(b, range.last);
    if (!error.empty()) return error;
    return range.first <= range.last ? "" : form;
}

}  // namespace scenediff
