#pragma once
// Where the frames of a run come from: one source for image A (the real camera) and
// one for image B (the simulation), each asked for frame n by its number. A source
// is one of
//   - a folder of screenshot_<n>.jpg files (n without leading zeros);
//   - a file-name pattern with one printf integer conversion, e.g. img_%05d.png;
//   - a glob pattern in the file name (cam/*.png): frame n is the n-th matching
//     file in name order;
//   - a video file that OpenCV's FFmpeg backend reads: frame n is its n-th, from 1;
//   - a single image file: the same image for every frame (a static render).

#include <exception>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <thread>
#include <vector>

#include "driver/image_input.h"
#include "driver/image_prep.h"
#include "driver/media.h"
#include "driver/output_file.h"

namespace scenediff {

// Path of screenshot n in dir: dir / "screenshot_<n>.jpg", n without leading zeros.
std::string screenshotPath(const std::string& dir, int n);

// The file-name pattern of the numbered images in folder dir (PNG or JPEG, the
// number the last run of digits of the name): "dir/img_%04d.png" for img_0001.png,
// img_0002.png, ..., "%d" when the numbers are not zero-padded; the most common form
// when there are several; "" when the folder holds none.
std::string numberedImagesPattern(const std::string& dir);

enum class SourceKind { Folder, Pattern, Glob, Video, Still };

// What reading frame n gave.
enum class FrameStatus {
    Ok,       // the frame is in the image
    Missing,  // the source has no frame n (no such file, or the video ended before it)
    Error,    // frame n is there but could not be read; the reason is on standard error
};

// The frames of one side of a run.
class FrameSource {
  public:
    FrameSource();
    ~FrameSource();
    FrameSource(const FrameSource&) = delete;
    FrameSource& operator=(const FrameSource&) = delete;

    // Decides the kind of location: an existing folder, an existing image file (still),
    // another existing file (a video, opened now), a name with a printf integer
    // conversion (pattern); a name that does not exist is a folder when it has no
    // file extension. role ("--real", "--sim") prefixes messages. Every image it
    // reads must be within limits (a video's frame size is checked at the open). A
    // location that exists but is neither a folder nor a regular file (a FIFO, a device)
    // is refused without being opened. On failure says why on standard error and
    // returns false.
    bool open(const std::string& location, const std::string& role,
              const InputLimits& limits = InputLimits{});
    SourceKind kind() const { return kind_; }
    const std::string& location() const { return location_; }
    // What messages call frame n: the path of its file, or "<video> frame <n>".
    std::string frameName(int n) const;
    // Frames the source holds, counted from 1: a video's own count (which some
    // containers only estimate), else -1 (unknown or unbounded).
    long long frameCount() const { return frameCount_; }
    // Whether frameCount() is the number of frames the video holds: for containers
    // that index every frame (.mp4, .mov, .m4v, .avi); others only estimate it from
    // the duration.
    bool countIsReliable() const;
    // Frames per second of a video, else 0.
    double fps() const { return fps_; }
    // True when frame n looks present without decoding it: its file exists, a still
    // image always, a video when n is within its frame count.
    bool hasFrame(int n) const;
    // Loads frame n as 3-channel 8-bit BGR, the pixels as stored (any EXIF
    // orientation ignored). A video is read forward; asking for an earlier frame
    // than the last one read opens it again. A missing frame is reported on standard
    // error as an Error when missingIsError, else returned quietly as Missing.
    // Damaged, non-regular or oversized files are Errors (see image_input.h).
    FrameStatus read(int n, cv::Mat& img, bool missingIsError);
    // Whether frame n comes from a file of its own (a folder or a pattern), read in
    // two steps: probe (the file and its header, nothing decoded), then decode.
    bool readsFiles() const {
        return kind_ == SourceKind::Folder || kind_ == SourceKind::Pattern ||
               kind_ == SourceKind::Glob;
    }
    FrameStatus probe(int n, ImageFile& file, bool missingIsError) const;
    FrameStatus decode(const ImageFile& file, cv::Mat& img) const;
    // Why frame n is missing, for messages: "no file '<path>'", "the video ends
    // after frame <k>".
    std::string missingReason(int n) const;
    // The files this source may read, links followed, for the check that no output
    // overwrites one: a folder's screenshot_<n>.jpg files, the files of a pattern's
    // folder that fit the pattern (when the number is in the file name), a video or
    // still image file itself.
    std::vector<FileId> inputFiles() const;
    // Whether writing to path could overwrite a frame this source reads, also one it
    // has not reached yet or whose file does not exist yet: the video or still image
    // itself, or a name that fits the folder's screenshot_<n>.jpg or the pattern (its
    // number in a folder name too), links followed.
    bool mayRead(const std::string& path) const;

  private:
    FrameStatus readVideo(int n, cv::Mat& img, bool missingIsError);
    bool openVideo();

    SourceKind kind_ = SourceKind::Folder;
    std::string location_, role_;
    InputLimits limits_;
    long long frameCount_ = -1;
    bool countDeclared_ = false;  // the count is the container's, not an estimate
    double fps_ = 0.0;
    cv::Mat still_;
    std::vector<std::string> globFiles_;  // a glob's matching files, in name order
    VideoReaderHandle video_;
    int nextVideoFrame_ = 1;  // the frame the capture reads next
    int videoEnd_ = -1;       // the last frame of the video, once reading found it
};

// The frame numbers of a run: first to last, where a frame missing from either
// source is an error; or, when endsAtShorter, up to the first frame after `first`
// that either source lacks (and at most to last, unless last is -1).
struct FrameRange {
    int first = 1;
    int last = 23;
    bool endsAtShorter = false;
    bool given = false;  // from --frames, not the default
};

// The frame range of a run. A given range stays as it is, except that an open one
// over two still images is their single pair. Without one: 1-23 when neither side
// is a pattern or a video (frame 1 alone when both are still images); every frame
// up to the shorter source when one is (at most 23 when the other is a folder).
FrameRange resolveFrameRange(const FrameRange& given, const FrameSource& real,
                             const FrameSource& sim);

// The two images of frame pair n, of one size, and their gray pyramids when the
// read-ahead made them (prepared).
struct FramePair {
    int frame = 0;
    cv::Mat imgA, imgB;  // 3-channel 8-bit BGR
    GrayPyramid pyrA, pyrB;
    bool prepared = false;  // pyrA and pyrB are prepareGrayPyramids of imgA and imgB
};

enum class PairStatus {
    Ok,     // both images are in the pair
    End,    // an open range ran out: the notice is on standard error
    Error,  // the reason is on standard error
};

// While alive, the messages the sources tell on the calling thread (why a source
// cannot be opened or a frame read, notices) go into `text` instead of standard
// error, in the order they would have been printed (scopes nest).
class SourceMessages {
  public:
    explicit SourceMessages(std::string& text);
    ~SourceMessages();
    SourceMessages(const SourceMessages&) = delete;
    SourceMessages& operator=(const SourceMessages&) = delete;

  private:
    std::string* previous_;
};

// How the two images of a pair are brought to one size (--resize-to).
struct PairResize {
    enum Mode {
        None,    // both must have one size
        Camera,  // B is scaled to A's size: the pair is in the camera's pixels
        Render,  // A is scaled to B's size: the pair is in the render's pixels
        Fixed,   // both are scaled to `size`
    };
    Mode mode = None;
    cv::Size size;
};

// The two sources of a run: pair n is frame n of each.
class PairSource {
  public:
    PairSource() = default;
    ~PairSource();
    PairSource(const PairSource&) = delete;
    PairSource& operator=(const PairSource&) = delete;

    // Opens both sources; false, with the reason on standard error, when either fails.
    bool open(const std::string& realLocation, const std::string& simLocation,
              const InputLimits& limits = InputLimits{});
    FrameSource& real() { return real_; }
    FrameSource& sim() { return sim_; }
    // Pair n takes frame n of A and frame n + offset of B (--sim-offset); a frame
    // number outside 1..INT_MAX is missing.
    void setSimOffset(int offset) { simOffset_ = offset; }
    // Scales the images of each pair read from now on (INTER_AREA to shrink, else
    // INTER_LINEAR; an image already of the size is left as decoded); with a mode,
    // two images of different sizes are no error.
    void setResize(const PairResize& resize) { resize_ = resize; }
    // B's frame number of pair n (may lie outside the int range when missing).
    long long simFrame(int n) const { return static_cast<long long>(n) + simOffset_; }
    // The files both sources may read.
    std::vector<FileId> inputFiles() const;
    // Whether either source may read the file at path (FrameSource::mayRead).
    bool mayRead(const std::string& path) const {
        return real_.mayRead(path) || sim_.mayRead(path);
    }
    // Loads frame n of A and of B and checks that they have one size: for sources
    // of files, both headers are read and compared (and a file that is one of
    // `outputs`, a file the run writes, refused) before either image is decoded. A
    // frame missing from either source ends an open range (after its first frame)
    // and is an error otherwise. The two images are decoded at the same time, on two
    // threads; messages come as if A were read first and B only when A is there.
    // When readAhead(n) came before, this takes its pair and tells its messages now.
    // pair.prepared says whether the pair comes with its pyramids.
    PairStatus read(int n, const FrameRange& range, FramePair& pair,
                    const std::vector<FileId>& outputs = {});
    // Starts reading pair n on another thread, for the next read(n); its messages
    // wait for that read. Only one pair is read ahead; any other read, or
    // cancelReadAhead, waits for it and drops it. The sources must not be used
    // otherwise until then. With `prepareLarge`, a pair of large images (largeImage)
    // read without error also gets its gray pyramids there (prepareGrayPyramids); a
    // pair that does not comes without, and its reader prepares it as usual.
    void readAhead(int n, const FrameRange& range, const std::vector<FileId>& outputs = {},
                   bool prepareLarge = false);
    void cancelReadAhead();
    // The last frame number that looks present in both sources (by hasFrame), from
    // `from` on, probing at most `limit` numbers; from - 1 when frame `from` is absent.
    int lastPresentFrame(int from, int limit) const;
    // The same for one source.
    static int lastPresentIn(const FrameSource& source, int from, int limit);

  private:
    PairStatus readBoth(int n, const FrameRange& range, FramePair& pair,
                        const std::vector<FileId>& outputs);

    FrameSource real_, sim_;
    int simOffset_ = 0;
    PairResize resize_;
    // The two files of the pair being read, kept so that their byte buffers serve the
    // next pair too (one pair is read at a time, here or ahead).
    ImageFile files_[2];
    struct Ahead {
        std::thread thread;
        bool pending = false;  // a pair is being read ahead, or is read and not taken
        int frame = 0;
        FramePair pair;
        PairStatus status = PairStatus::Ok;
        std::string messages;
        std::exception_ptr failure;  // what the read threw, thrown again when taken
    } ahead_;
};

}  // namespace scenediff
