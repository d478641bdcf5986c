#pragma once
// The program's media: windows, video files, and image codecs other than the JPEG
// reader of image_input. They live in OpenCV's highgui, videoio and imgcodecs, which
// bring some two hundred shared libraries (window toolkits, FFmpeg, GStreamer, ...)
// whose loading and symbol binding cost a run about as much as its frames. So they
// sit in a module of their own, scenediff-media.so beside the executable, opened on
// first need: a headless run over JPEG folders never loads any of them.
//
// The module is built with the program, by the same compiler and against the same
// OpenCV, so its functions take and return C++ objects, and OpenCV's exceptions pass
// through them as through any OpenCV call.

#include <memory>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace scenediff {

// Bumped whenever MediaApi changes; the module and the program must agree.
constexpr int MediaApiVersion = 3;

// What the module holds behind a video reader or writer (a cv::VideoCapture or a
// cv::VideoWriter); the program only passes the pointer back.
struct MediaVideoReader;
struct MediaVideoWriter;

// A video reader's properties.
// FrameCount: the container's count, else one from its duration (an estimate);
// FramesDeclared: the container's count alone, 0 when it has none.
enum class VideoProperty { FrameCount, FramesDeclared, Fps, Width, Height };

// The module's functions, one table, returned by its entry point.
struct MediaApi {
    int version;    // MediaApiVersion of the module's build
    unsigned size;  // sizeof(MediaApi) of the module's build
    // Images. Whether OpenCV has a decoder for the file's first bytes.
    bool (*haveImageReader)(const std::string& path);
    // cv::imdecode(bytes, IMREAD_COLOR | IMREAD_IGNORE_ORIENTATION): empty when
    // the decoder rejects the data.
    cv::Mat (*decodeColor)(const cv::Mat& bytes);
    // cv::imencode(".png", img, png).
    bool (*encodePng)(const cv::Mat& img, std::vector<unsigned char>& png);

    // Video files through FFmpeg's libraries: a reader is created empty, opened, read
    // forward and destroyed. Only containers that hold their frames themselves open
    // (no playlists, concat lists or other files that name further files). grabFrame
    // decodes the next frame, readFrame also converts it to BGR as OpenCV's capture
    // does; both are false at the end and on damage (a frame the decoder finds damaged
    // or cannot decode, data that cannot be read, a frame whose size differs from the
    // first's), which videoFailure then describes ("" at a clean end).
    MediaVideoReader* (*createVideoReader)();
    bool (*openVideoReader)(MediaVideoReader* video, const std::string& path);
    double (*videoProperty)(MediaVideoReader* video, VideoProperty property);
    bool (*grabFrame)(MediaVideoReader* video);
    bool (*readFrame)(MediaVideoReader* video, cv::Mat& img);
    const std::string& (*videoFailure)(MediaVideoReader* video);
    // The frames of the video at path, counted up to limit + 1 from its packets, none
    // decoded, up to the first that is empty or marked corrupt; -1 when it does not
    // open.
    int (*countVideoFrames)(const std::string& path, int limit);
    void (*destroyVideoReader)(MediaVideoReader* video);
    // A writer: created empty, opened with a FourCC, fed frames, released (the file
    // is finished) and destroyed.
    MediaVideoWriter* (*createVideoWriter)();
    bool (*openVideoWriter)(MediaVideoWriter* video, const std::string& path, int fourcc,
                            double fps, cv::Size size);
    void (*writeFrame)(MediaVideoWriter* video, const cv::Mat& img);
    void (*releaseVideoWriter)(MediaVideoWriter* video);
    void (*destroyVideoWriter)(MediaVideoWriter* video);

    // Windows, without the Qt toolbar and status bar: auto-sized, or resizable with a
    // free aspect ratio.
    void (*namedWindow)(const std::string& name, bool resizable);
    void (*moveWindow)(const std::string& name, int x, int y);
    void (*resizeWindow)(const std::string& name, int width, int height);
    void (*showImage)(const std::string& name, const cv::Mat& img);
    // cv::waitKey: the raw key code, or -1.
    int (*waitKey)(int delayMs);
    void (*destroyWindow)(const std::string& name);
};

// Thrown by media() when the module cannot be loaded: what() names its file and says
// why (the dynamic loader's message, or a version that does not match).
class MediaUnavailable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The module's table, loaded on the first call (from any thread; later calls return
// the same table). Throws MediaUnavailable on every call when it cannot be loaded.
const MediaApi& media();

// Owners of the module's readers and writers: destroyed through the module.
struct VideoReaderDeleter {
    void operator()(MediaVideoReader* video) const;
};
struct VideoWriterDeleter {
    void operator()(MediaVideoWriter* video) const;
};
using VideoReaderHandle = std::unique_ptr<MediaVideoReader, VideoReaderDeleter>;
using VideoWriterHandle = std::unique_ptr<MediaVideoWriter, VideoWriterDeleter>;

// Where the program looks for the module: scenediff-media.so in the folder of the
// running executable.
std::string mediaModulePath();
// Makes mediaModulePath dir/scenediff-media.so: for a library that carries the
// driver into another program (the Python module), before the media are first used.
void setMediaModuleDir(const std::string& dir);

// The FourCC code of four characters, as cv::VideoWriter::fourcc makes it.
constexpr int fourccCode(char c1, char c2, char c3, char c4) {
    return (c1 & 255) + ((c2 & 255) << 8) + ((c3 & 255) << 16) + ((c4 & 255) << 24);
}

}  // namespace scenediff

// The module's one entry point.
extern "C" const scenediff::MediaApi* scenediff_media_api();
