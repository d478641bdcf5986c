/*
 * Accumulates, pair by pair, how often each pixel was in the motion mask, together with a thinned
 * set of B's gray frames, and renders both as one captioned picture. The add method is the only
 * writer: the first accepted pair fixes the frame size and the sample limit, and later pairs must
 * match that size. The share and median are computed afresh from the counts and samples at each
 * call, so draw can be called at any point of a run and reflects the pairs added so far.
 */
#include "driver/disagreement_map.h"

#include <algorithm>
#include <cstdio>
#include <opencv2/imgproc.hpp>
#include <string>

namespace scenediff {

DisagreementMap::DisagreementMap(std::size_t sampleBudget) : sampleBudget_(sampleBudget) {}

bool DisagreementMap::add(const cv::Mat& mask, const cv::Mat& imgB) {
    // Rejected input returns before anything is changed, so a refused pair alters neither the
    // counts nor the sampling rhythm.
    if (mask.empty() || mask.size() != imgB.size() || mask.type() != CV_8UC1) return false;
    if (counts_.empty()) {
        counts_ = cv::Mat::zeros(mask.size(), CV_32SC1);
        const std::size_t pixels = mask.total();
        // One gray sample takes a byte per pixel: a budget of 600 bytes at 20x10 gives 600 / 200 =
        // 3 samples.
        maxSamples_ =
            std::clamp<std::size_t>(sampleBudget_ / std::max<std::size_t>(pixels, 1), 3, 31);
    } else if (mask.size() != counts_.size()) {
        return false;
    }
    // counts += mask / 255, in place.
    cv::add(counts_, cv::Scalar(1), counts_, mask, CV_32S);
    // Here pairs_ is still this pair's zero-based index, so the first pair is always sampled and
    // draw has a median as soon as one pair counts.
    if (pairs_ % stride_ == 0) {
        cv::Mat gray;
        // Both branches give the sample its own pixels; assigning a gray imgB without clone would
        // share the caller's buffer, which may be reused for the next pair.
        if (imgB.channels() == 3)
            cv::cvtColor(imgB, gray, cv::COLOR_BGR2GRAY);
        else
            gray = imgB.clone();
        samples_.push_back(gray);
        if (samples_.size() >= maxSamples_) {
            // Every second sample goes: those kept are again evenly spread, at twice
            // the distance.
            std::vector<cv::Mat> kept;
            // Keeping the even positions retains index 0 and fits the doubled stride: with a limit
            // of 3, samples 0, 1, 2 become 0, 2 and the next one taken is pair index 4.
            for (std::size_t i = 0; i < samples_.size(); i += 2) kept.push_back(samples_[i]);
            samples_.swap(kept);
            stride_ *= 2;
        }
    }
    ++pairs_;
    return true;
}

cv::Mat DisagreementMap::share() const {
    if (pairs_ == 0) return cv::Mat();
    cv::Mat out;
    counts_.convertTo(out, CV_32F, 1.0 / pairs_);
    return out;
}

cv::Mat DisagreementMap::medianFrame() const {
    if (samples_.empty()) return cv::Mat();
    const cv::Size size = samples_.front().size();
    cv::Mat out(size, CV_8UC1);
    const std::size_t k = samples_.size();
    // Four samples give index 1, the lower middle; five give index 2.
    const std::size_t mid = (k - 1) / 2;
    std::vector<unsigned char> values(k);
    for (int y = 0; y < size.height; ++y) {
        std::vector<const unsigned char*> rows(k);
        for (std::size_t s = 0; s < k; ++s) rows[s] = samples_[s].ptr<unsigned char>(y);
        unsigned char* dst = out.ptr<unsigned char>(y);
        for (int x = 0; x < size.width; ++x) {
            // Refilled for every pixel because nth_element reorders the values.
            for (std::size_t s = 0; s < k; ++s) values[s] = rows[s][x];
            std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(mid), values.end());
            dst[x] = values[mid];
        }
    }
    return out;
}

void DisagreementMap::draw(cv::Mat& out) const {
    if (pairs_ == 0) {
        out.release();
        return;
    }
    const cv::Mat shareMap = share();
    cv::Mat background;
    cv::cvtColor(medianFrame(), background, cv::COLOR_GRAY2BGR);
    cv::Mat level8, colours;
    shareMap.convertTo(level8, CV_8U, 255.0);
    cv::applyColorMap(level8, colours, cv::COLORMAP_TURBO);
    // A pixel never in the mask shows B as it is; the others are tinted, the more the
    // larger their share, so that a pixel in one pair of many still shows.
    const cv::Size size = shareMap.size();
    cv::Mat picture = background.clone();
    for (int y = 0; y < size.height; ++y) {
        const float* s = shareMap.ptr<float>(y);
        const cv::Vec3b* c = colours.ptr<cv::Vec3b>(y);
        const cv::Vec3b* b = background.ptr<cv::Vec3b>(y);
        cv::Vec3b* p = picture.ptr<cv::Vec3b>(y);
        for (int x = 0; x < size.width; ++x) {
            if (s[x] <= 0.0f) continue;
            // Opacity runs from just above 0.55 for a rare pixel to 1 for a share of 1; a share of
            // 0.5 gives 0.775.
            const float a = 0.55f + 0.45f * s[x];
            for (int ch = 0; ch < 3; ++ch)
                p[x][ch] = cv::saturate_cast<unsigned char>(a * c[x][ch] + (1.0f - a) * b[x][ch]);
        }
    }

    // The colour bar: a strip right of the picture, 100% at the top.
    const double fontScale = size.height >= 360 ? 0.45 : 0.32;
    int baseline = 0;
    const cv::Size digits =
        cv::getTextSize("100%", cv::FONT_HERSHEY_SIMPLEX, fontScale, 1, &baseline);
    const int margin = std::max(6, size.height / 40);
    const int barWidth = std::max(12, size.width / 40);
    const int panelWidth = margin + barWidth + 6 + digits.width + margin;
    const int captionHeight = digits.height + baseline + 2 * margin;
    out.create(size.height + captionHeight, size.width + panelWidth, CV_8UC3);
    out.setTo(cv::Scalar::all(255));
    picture.copyTo(out(cv::Rect(0, 0, size.width, size.height)));
    // Half a digit's height is kept free at both ends so that the 100% and 0% labels, centred on
    // their ticks, stay within the picture's height.
    const int top = margin + digits.height / 2, bottom = size.height - margin - digits.height / 2;
    const int barX = size.width + margin;
    // A picture too low for a bar still gets its caption.
    if (bottom > top) {
        cv::Mat ramp(bottom - top, 1, CV_8UC1);
        // The top row gets 255 and the last 0; the divisor's minimum of 1 covers a ramp of a
        // single row.
        for (int r = 0; r < ramp.rows; ++r)
            ramp.at<unsigned char>(r) = cv::saturate_cast<unsigned char>(
                255.0 * (ramp.rows - 1 - r) / std::max(1, ramp.rows - 1));
        cv::Mat rampColours;
        cv::applyColorMap(ramp, rampColours, cv::COLORMAP_TURBO);
        // The target view already has the requested size and type, so resize writes straight into
        // out instead of allocating another image.
        cv::resize(rampColours, out(cv::Rect(barX, top, barWidth, ramp.rows)),
                   cv::Size(barWidth, ramp.rows), 0, 0, cv::INTER_NEAREST);
        cv::rectangle(out, cv::Rect(barX, top, barWidth, ramp.rows), cv::Scalar::all(0), 1);
        for (int percent = 0; percent <= 100; percent += 25) {
            // 100 lands on top and 0 on bottom - 1, the bar's last row.
            const int y = bottom - 1 - (bottom - 1 - top) * percent / 100;
            cv::line(out, cv::Point(barX + barWidth, y), cv::Point(barX + barWidth + 3, y),
                     cv::Scalar::all(0), 1);
            cv::putText(out, std::to_string(percent) + "%",
                        cv::Point(barX + barWidth + 6, y + digits.height / 2),
                        cv::FONT_HERSHEY_SIMPLEX, fontScale, cv::Scalar::all(0), 1, cv::LINE_AA);
        }
    }
    char caption[160];
    std::snprintf(caption, sizeof caption,
                  "share of the %d pair%s in which the pixel was in the motion mask", pairs_,
                  pairs_ == 1 ? "" : "s");
    cv::putText(out, caption, cv::Point(margin, size.height + margin + digits.height),
                cv::FONT_HERSHEY_SIMPLEX, fontScale, cv::Scalar::all(0), 1, cv::LINE_AA);
}

}  // namespace scenediff
