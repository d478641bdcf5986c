#pragma once
// Where the frames of a run come from: one source for image A (the real camera) and
// one for image B (the simulation), each asked for frame n by its number, counted
// from 1. A source is a folder of screenshot_<n>.jpg files.

#include <opencv2/core.hpp>
#include <string>

namespace scenediff {

// Path of screenshot n in dir: dir / "screenshot_<n>.jpg", n without leading zeros.
std::string screenshotPath(const std::string& dir, int n);

// The frames of one side of a run.
class FrameSource {
  public:
    // Takes the source as given on the command line; nothing is read yet.
    void open(const std::string& spec);
    const std::string& spec() const { return spec_; }
    // What messages call frame n: the path of its file.
    std::string frameName(int n) const;
    // True when frame n is there to be read (its file exists; nothing is decoded).
    bool hasFrame(int n) const;
    // Loads frame n as 3-channel 8-bit BGR, the pixels as stored (any EXIF
    // orientation ignored). On failure says why on standard error, naming the frame,
    // and returns false.
    bool read(int n, cv::Mat& img);

  private:
    std::string spec_;
};

// The two images of frame pair n, of one size.
struct FramePair {
    int frame = 0;
    cv::Mat imgA, imgB;  // 3-channel 8-bit BGR
};

// The two sources of a run: pair n is frame n of each.
class PairSource {
  public:
    void open(const std::string& realSpec, const std::string& simSpec);
    FrameSource& real() { return real_; }
    FrameSource& sim() { return sim_; }
    // Loads frame n of A, then of B, and checks that they have one size. On failure
    // says why on standard error and returns false; pair is then incomplete.
    bool read(int n, FramePair& pair);

  private:
    FrameSource real_, sim_;
};

}  // namespace scenediff
