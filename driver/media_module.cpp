// scenediff-media.so: the program's windows, video files and image codecs, on
// OpenCV's highgui, videoio and imgcodecs (see media.h). Each function is the OpenCV
// call the program made before it had this module, with the same arguments.

#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "driver/media.h"

namespace scenediff {

// Only this file sees the layout; elsewhere the type is incomplete, so creating and deleting a
// reader have to happen in here.
struct MediaVideoReader {
    cv::VideoCapture capture;
};

struct MediaVideoWriter {
    cv::VideoWriter writer;
};

namespace {

bool haveImageReader(const std::string& path) {
    return cv::haveImageReader(path);
}

cv::Mat decodeColor(const cv::Mat& bytes) {
    // IMREAD_COLOR gives three 8-bit BGR channels whatever the file holds, and ignoring the EXIF
    // orientation keeps rows and columns as they are stored.
    return cv::imdecode(bytes, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
}

bool encodePng(const cv::Mat& img, std::vector<unsigned char>& png) {
    return cv::imencode(".png", img, png);
}

MediaVideoReader* createVideoReader() {
    return new MediaVideoReader;
}

bool openVideoReader(MediaVideoReader* video, const std::string& path) {
    // Naming the backend keeps OpenCV from trying its others when FFmpeg can't open the file.
    return video->capture.open(path, cv::CAP_FFMPEG);
}

// Counts and sizes come back as double too, as cv::VideoCapture::get gives them, so a caller that
// needs integers converts.
double videoProperty(MediaVideoReader* video, VideoProperty property) {
    switch (property) {
        case VideoProperty::FrameCount:
            return video->capture.get(cv::CAP_PROP_FRAME_COUNT);
        case VideoProperty::Fps:
            return video->capture.get(cv::CAP_PROP_FPS);
        case VideoProperty::Width:
            return video->capture.get(cv::CAP_PROP_FRAME_WIDTH);
        case VideoProperty::Height:
            return video->capture.get(cv::CAP_PROP_FRAME_HEIGHT);
    }
    return 0.0;
}

// Moves on by one frame without handing out its picture, which is enough to skip it; false when
// there is no further frame.
bool grabFrame(MediaVideoReader* video) {
    return video->capture.grab();
}

bool readFrame(MediaVideoReader* video, cv::Mat& img) {
    return video->capture.read(img);
}

void destroyVideoReader(MediaVideoReader* video) {
    delete video;
}

MediaVideoWriter* createVideoWriter() {
    return new MediaVideoWriter;
}

bool openVideoWriter(MediaVideoWriter* video, const std::string& path, int fourcc, double fps,
                     cv::Size size) {
    return video->writer.open(path, cv::CAP_FFMPEG, fourcc, fps, size);
}

void writeFrame(MediaVideoWriter* video, const cv::Mat& img) {
    video->writer.write(img);
}

void releaseVideoWriter(MediaVideoWriter* video) {
    video->writer.release();
}

void destroyVideoWriter(MediaVideoWriter* video) {
    delete video;
}

void namedWindow(const std::string& name, bool resizable) {
    // The conditional operator binds looser than |, so each branch is a complete set of flags.
    const int flags = resizable ? cv::WINDOW_NORMAL | cv::WINDOW_FREERATIO | cv::WINDOW_GUI_NORMAL
                                : cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL;
    cv::namedWindow(name, flags);
}

void moveWindow(const std::string& name, int x, int y) {
    cv::moveWindow(name, x, y);
}

void resizeWindow(const std::string& name, int width, int height) {
    cv::resizeWindow(name, width, height);
}

void showImage(const std::string& name, const cv::Mat& img) {
    cv::imshow(name, img);
}

int waitKey(int delayMs) {
    // HighGUI handles its window events in here, so an image given to imshow may not appear until
    // this runs.
    return cv::waitKey(delayMs);
}

void destroyWindow(const std::string& name) {
    cv::destroyWindow(name);
}

// The entries are matched to the fields of MediaApi by position alone. moveWindow and resizeWindow
// have the same signature, so the compiler would accept them swapped.
const MediaApi api = {
    MediaApiVersion,    sizeof(MediaApi), haveImageReader,    decodeColor,
    encodePng,          createVideoReader, openVideoReader,   videoProperty,
    grabFrame,          readFrame,         destroyVideoReader, createVideoWriter,
    openVideoWriter,    writeFrame,        releaseVideoWriter, destroyVideoWriter,
    namedWindow,        moveWindow,        resizeWindow,      showImage,
    waitKey,            destroyWindow,
};

}  // namespace
}  // namespace scenediff

// C linkage gives the symbol a plain name to look up, and default visibility exports it even from
// a build that hides its symbols. The table is static: the caller must not free it.
extern "C" __attribute__((visibility("default"))) const scenediff::MediaApi*
scenediff_media_api() {
    return &scenediff::api;
}
