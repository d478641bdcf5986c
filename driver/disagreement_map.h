#pragma once
// The run's disagreement map: the share of the frame pairs in which each pixel of B's
// frame was in the motion mask, colour-mapped over B's median frame, with a colour
// bar. It shows where the simulation and reality disagree over the whole run, and
// where they agree.

#include <opencv2/core.hpp>
#include <vector>

namespace scenediff {

class DisagreementMap {
  public:
    // sampleBudget bounds the bytes kept for B's median (see add).
    explicit DisagreementMap(std::size_t sampleBudget = std::size_t(256) << 20);

    // Counts one pair: its motion mask (0 or 255, B's size) and image B (BGR or gray,
    // the same size). B's median is taken over at most 31 frames spread evenly over
    // the run (every frame until 31 are kept, then every second, every fourth, ...),
    // fewer when 31 gray frames would exceed the sample budget; at least 3. A pair of
    // another size than the first is not counted, and add returns false.
    bool add(const cv::Mat& mask, const cv::Mat& imgB);
    int pairs() const { return pairs_; }
    // The share per pixel, CV_32F in [0, 1], B's size; empty before the first pair.
    cv::Mat share() const;
    // B's median gray frame over the kept samples (the lower middle value of an even
    // count); empty before the first pair.
    cv::Mat medianFrame() const;
    // The picture into `out` (BGR): B's median in gray, each pixel that was ever in the
    // mask tinted by the colour of its share (turbo colour map, 0 to 100%), and a
    // colour bar with its percentages and the pair count at the right. Empty before the
    // first pair.
    void draw(cv::Mat& out) const;

  private:
    cv::Mat counts_;                // CV_32S, pairs in which the pixel was in the mask
    std::vector<cv::Mat> samples_;  // B's gray frames, one every stride_ pairs
    int stride_ = 1;
    int pairs_ = 0;
    std::size_t sampleBudget_;
    std::size_t maxSamples_ = 31;
};

}  // namespace scenediff
