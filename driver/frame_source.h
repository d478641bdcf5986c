#pragma once
// Where the frames of a run come from: one source for image A (the real camera) and
// one for image B (the simulation), each asked for frame n by its number, counted
// from 1. A source is a folder of screenshot_<n>.jpg files.

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "driver/image_input.h"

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
    // Reads frame n's file and its header (size), decoding nothing: only a regular
    // JPEG or PNG file within the limits passes. On failure says why on standard
    // error, naming the frame, and returns false.
    bool probe(int n, const InputLimits& limits, ImageFile& file) const;
    // Decodes a probed frame as 3-channel 8-bit BGR, the pixels as stored (any EXIF
    // orientation ignored); damaged data fails. On failure says why on standard error,
    // naming the frame, and returns false.
    bool decode(const ImageFile& file, cv::Mat& img) const;
    // probe, then decode.
    bool read(int n, const InputLimits& limits, cv::Mat& img) const;
    // The files this source may read (every screenshot_<n>.jpg of the folder, links
    // followed), for the check that no output overwrites one.
    std::vector<FileId> inputFiles() const;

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
    void open(const std::string& realSpec, const std::string& simSpec,
              const InputLimits& limits = InputLimits{});
    FrameSource& real() { return real_; }
    FrameSource& sim() { return sim_; }
    // The files both sources may read.
    std::vector<FileId> inputFiles() const;
    // Reads the headers of frame n of A and of B, checks that they have one size
    // within the limits, and only then decodes both. Refuses a frame file that is one
    // of `outputs` (a file the run writes). On failure says why on standard error and
    // returns false; pair is then incomplete.
    bool read(int n, FramePair& pair, const std::vector<FileId>& outputs = {});

  private:
    FrameSource real_, sim_;
    InputLimits limits_;
};

}  // namespace scenediff
