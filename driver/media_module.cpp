// scenediff-media.so: the program's windows, video files and image codecs, on
// OpenCV's highgui, videoio and imgcodecs (see media.h). Each function is the OpenCV
// call the program made before it had this module, with the same arguments.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "driver/media.h"

namespace scenediff {

// A video read straight through FFmpeg's libraries, so that damage is seen (OpenCV's
// capture conceals it) and only containers that hold their frames themselves are
// opened. The conversion to BGR is OpenCV's capture's: swscale, bicubic, at the
// coded size, the displayed size kept, the display rotation applied.
struct MediaVideoReader {
    // Opened by avformat_open_input, which sets it back to null on failure; null therefore means
    // that no file is open.
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    // One frame reused by each grab: the next avcodec_receive_frame drops its pixels, so readFrame
    // converts them before another grab.
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    SwsContext* convert = nullptr;
    // Index into format->streams, -1 until openVideoReader has picked a stream; packets of other
    // indices are skipped.
    int stream = -1;
    int rotation = 0;  // degrees clockwise the frames are turned for display
    // Set once the null packet has gone to the decoder: from then on no packet is read, and only
    // the frames it still holds come out.
    bool draining = false;
    int frames = 0;  // frames decoded so far
    cv::Size size;   // the first frame's size
    // Once it is set, grabFrame returns false at once, until close() clears it.
    std::string failure;
    std::string damage;  // what stopped the reading early; told after the frames before it

    ~MediaVideoReader() { close(); }
    // The FFmpeg calls take the address of their pointer, accept null and leave null behind, so
    // this can run twice or on a reader whose opening stopped halfway. sws_freeContext takes the
    // pointer itself, hence the null set by hand.
    void close() {
        sws_freeContext(convert);
        convert = nullptr;
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
        stream = -1;
        draining = false;
        frames = 0;
        size = cv::Size();
        failure.clear();
        damage.clear();
    }
};

// Gives the header's opaque type a body here, so that the program needs no videoio header to hold
// the pointer.
struct MediaVideoWriter {
    cv::VideoWriter writer;
};

namespace {

bool haveImageReader(const std::string& path) {
    return cv::haveImageReader(path);
}

cv::Mat decodeColor(const cv::Mat& bytes) {
    // Gives 8-bit BGR whatever the file's own channels, with the pixels as stored: an EXIF
    // orientation tag is not applied.
    return cv::imdecode(bytes, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
}

bool encodePng(const cv::Mat& img, std::vector<unsigned char>& png) {
    return cv::imencode(".png", img, png);
}

MediaVideoReader* createVideoReader() {
    return new MediaVideoReader;
}

// Containers that hold their frames themselves: no playlist, concat list or other
// file that names further files or streams (which could be FIFOs or devices).
const char* const SelfContainedFormats =
    "mov,mp4,matroska,webm,avi,mpegts,mpeg,flv,ogg,nut,asf,ivf,yuv4mpegpipe,h264,hevc,m4v,"
    "mjpeg,mpegvideo,dv,mxf,gif";

// av_strerror writes a generic text even for a code it does not know, so the message is not empty.
std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// Leaves the reader ready for grabFrame, videoProperty or plain packet reading. A false return may
// leave some members allocated; they are freed by the next close(), from a new opening or the
// destructor.
bool openVideoReader(MediaVideoReader* video, const std::string& path) {
    video->close();
    AVDictionary* options = nullptr;
    av_dict_set(&options, "format_whitelist", SelfContainedFormats, 0);
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    // "file:" keeps a name such as "concat:a|b" from being taken for a protocol.
    const std::string url = "file:" + path;
    // FFmpeg swaps the dictionary for one with the entries it did not use, so it is freed here
    // whether the opening worked or not.
    const int opened = avformat_open_input(&video->format, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) return false;
    if (avformat_find_stream_info(video->format, nullptr) < 0) return false;
    const AVCodec* decoder = nullptr;
    // Picks the stream and its decoder together; a video stream without an available decoder
    // counts as a failed opening.
    video->stream = av_find_best_stream(video->format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (video->stream < 0 || !decoder) return false;
    AVStream* st = video->format->streams[video->stream];
    video->codec = avcodec_alloc_context3(decoder);
    if (!video->codec || avcodec_parameters_to_context(video->codec, st->codecpar) < 0)
        return false;
    // Damage is an error, not concealed: a decoder that finds it says so.
    video->codec->err_recognition = AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_EXPLODE;
    // Slices only: with frame threads a damaged frame is found on another thread, and
    // whether the run then sees it, or an end, changed from run to run.
    video->codec->thread_count = 0;
    // Like the error flags above, the threading must be set before avcodec_open2, which reads it.
    // A thread_count of 0 lets FFmpeg choose the number.
    video->codec->thread_type = FF_THREAD_SLICE;
    if (avcodec_open2(video->codec, decoder, nullptr) < 0) return false;
    video->frame = av_frame_alloc();
    video->packet = av_packet_alloc();
    if (!video->frame || !video->packet) return false;
    const std::uint8_t* matrix = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
    if (matrix) {
        const double degrees =
            av_display_rotation_get(reinterpret_cast<const std::int32_t*>(matrix));
        // FFmpeg gives the angle counterclockwise, and NaN for a matrix that has none. The sum
        // turns it clockwise and into 0 to 359: -90 gives (360 + 90 + 360) % 360 = 90, and 90
        // gives 630 % 360 = 270.
        if (std::isfinite(degrees))
            video->rotation = (360 - static_cast<int>(std::lround(degrees)) % 360 + 360) % 360;
    }
    return true;
}

double videoProperty(MediaVideoReader* video, VideoProperty property) {
    // Also covers a reader that is not open: its properties are all 0.
    if (!video->format || video->stream < 0) return 0.0;
    const AVStream* st = video->format->streams[video->stream];
    double fps = av_q2d(st->avg_frame_rate);
    // Written as !(fps > 0) rather than fps <= 0, because an unknown rate of 0/0 becomes NaN,
    // which fails every comparison.
    if (!(fps > 0)) fps = av_q2d(st->r_frame_rate);
    // A quarter turn swaps the sides, so Width and Height match the image that readFrame returns.
    const bool turned = video->rotation == 90 || video->rotation == 270;
    switch (property) {
        case VideoProperty::FrameCount: {
            if (st->nb_frames > 0) return static_cast<double>(st->nb_frames);
            double seconds = static_cast<double>(video->format->duration) / AV_TIME_BASE;
            // The container's duration is unset or negative when unknown; the stream's own,
            // counted in time_base units, then stands in.
            if (!(seconds > 0)) seconds = static_cast<double>(st->duration) * av_q2d(st->time_base);
            // Rounds to the nearest frame: 4.99 s at 30 fps is 149.7, which gives 150.
            return std::floor(seconds * fps + 0.5);
        }
        case VideoProperty::FramesDeclared:
            return st->nb_frames > 0 ? static_cast<double>(st->nb_frames) : 0.0;
        case VideoProperty::Fps:
            return fps;
        case VideoProperty::Width:
            return turned ? st->codecpar->height : st->codecpar->width;
        case VideoProperty::Height:
            return turned ? st->codecpar->width : st->codecpar->height;
    }
    return 0.0;
}

// Decodes the next frame into video->frame; false at the end or on damage (then
// video->failure says what).
bool grabFrame(MediaVideoReader* video) {
    if (!video->codec || !video->failure.empty()) return false;
    // Asks the decoder for a frame first and feeds it a packet only when it has none ready, as one
    // packet may yield no frame or several. At the end of the file or on damage a null packet
    // starts the draining, and the loop goes on until the decoder reports its end.
    for (;;) {
        const int got = avcodec_receive_frame(video->codec, video->frame);
        if (got == 0) {
            const int n = video->frames + 1;
            // A decoder can return a frame with success and still mark it as damaged, so the flags
            // are checked besides the return code.
            if (video->frame->decode_error_flags != 0 ||
                (video->frame->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
                video->failure = "frame " + std::to_string(n) + " is damaged";
                return false;
            }
            const cv::Size size(video->frame->width, video->frame->height);
            // The first frame sets the size and every later one must equal it, so callers can rely
            // on one size for the whole video.
            if (video->frames > 0 && size != video->size) {
                video->failure = "frame " + std::to_string(n) + " is " +
                                 std::to_string(size.width) + "x" + std::to_string(size.height) +
                                 ", the frames before it " + std::to_string(video->size.width) +
                                 "x" + std::to_string(video->size.height);
                return false;
            }
            video->size = size;
            video->frames = n;
            return true;
        }
        if (got == AVERROR_EOF) {
            // The frames decoded before damaged data are the run's; the first after it
            // is where the damage is told.
            if (!video->damage.empty())
                video->failure = "frame " + std::to_string(video->frames + 1) +
                                 " cannot be decoded: " + video->damage;
            return false;
        }
        if (got != AVERROR(EAGAIN)) {
            video->failure = "frame " + std::to_string(video->frames + 1) + " cannot be decoded (" +
                             avError(got) + ")";
            return false;
        }
        if (video->draining) return false;
        const int read = av_read_frame(video->format, video->packet);
        if (read == AVERROR_EOF) {
            video->draining = true;
            avcodec_send_packet(video->codec, nullptr);
            continue;
        }
        if (read < 0) {
            // Kept in damage and not in failure, because failure would block the frames still
            // inside the decoder. If five frames come out before the end, the sixth call reports
            // "frame 6 cannot be decoded: its data cannot be read (...)".
            video->damage = "its data cannot be read (" + avError(read) + ")";
            video->draining = true;
            avcodec_send_packet(video->codec, nullptr);
            continue;
        }
        // Audio, subtitles and other video streams share the file; their packets must be released
        // before the next read.
        if (video->packet->stream_index != video->stream) {
            av_packet_unref(video->packet);
            continue;
        }
        const bool corrupt = (video->packet->flags & AV_PKT_FLAG_CORRUPT) != 0;
        // A packet the demuxer marked as corrupt is not shown to the decoder, but handled as if
        // the decoder had refused it.
        const int sent =
            corrupt ? AVERROR_INVALIDDATA : avcodec_send_packet(video->codec, video->packet);
        // The decoder keeps its own reference to the data it needs, so the packet is released on
        // every path.
        av_packet_unref(video->packet);
        if (sent < 0 && sent != AVERROR(EAGAIN)) {
            video->damage = "the stream is damaged (" + avError(sent) + ")";
            video->draining = true;
            avcodec_send_packet(video->codec, nullptr);
        }
    }
}

bool readFrame(MediaVideoReader* video, cv::Mat& img) {
    if (!grabFrame(video)) return false;
    const AVFrame* f = video->frame;
    // The coded size can exceed the shown one, as 1920x1088 does for many 1920x1080 videos. The
    // maximum keeps the shown rectangle cut out below within the converted image.
    const int codedW = std::max(video->codec->coded_width, f->width);
    const int codedH = std::max(video->codec->coded_height, f->height);
    // Returns the same context while size and format stay the same, else frees it and makes
    // another; the result must replace the old pointer, even when it is null.
    video->convert = sws_getCachedContext(video->convert, codedW, codedH,
                                          static_cast<AVPixelFormat>(f->format), codedW, codedH,
                                          AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!video->convert) {
        video->failure = "frame " + std::to_string(video->frames) +
                         " has a pixel format that cannot be converted";
        return false;
    }
    cv::Mat coded(codedH, codedW, CV_8UC3);
    std::uint8_t* dst[4] = {coded.data, nullptr, nullptr, nullptr};
    int dstStride[4] = {static_cast<int>(coded.step[0]), 0, 0, 0};
    sws_scale(video->convert, f->data, f->linesize, 0, codedH, dst, dstStride);
    // A view of the top left part, without a copy. The rotation or copyTo below then fills img
    // with pixels of its own, free of the padding.
    const cv::Mat shown = coded(cv::Rect(0, 0, f->width, f->height));
    switch (video->rotation) {
        case 90:
            cv::rotate(shown, img, cv::ROTATE_90_CLOCKWISE);
            break;
        case 180:
            cv::rotate(shown, img, cv::ROTATE_180);
            break;
        case 270:
            cv::rotate(shown, img, cv::ROTATE_90_COUNTERCLOCKWISE);
            break;
        default:
            shown.copyTo(img);
    }
    return true;
}

int countVideoFrames(const std::string& path, int limit) {
    // A reader of its own, closed by its destructor on each return, so counting does not move the
    // position of a reader in use.
    MediaVideoReader video;
    if (!openVideoReader(&video, path)) return -1;
    int frames = 0;
    // Runs up to limit + 1, which tells "more than limit" from "exactly limit": with a limit of
    // 10, a video of 500 frames returns 11 after eleven of its packets. A read error ends the
    // count like the end of the file.
    while (frames <= limit && av_read_frame(video.format, video.packet) >= 0) {
        const bool whole =
            video.packet->size > 0 && (video.packet->flags & AV_PKT_FLAG_CORRUPT) == 0;
        // Only the chosen stream counts; an empty or corrupt packet of another stream does not
        // stop the loop.
        if (video.packet->stream_index == video.stream) {
            if (!whole) {
                av_packet_unref(video.packet);
                break;
            }
            ++frames;
        }
        av_packet_unref(video.packet);
    }
    return frames;
}

const std::string& videoFailure(MediaVideoReader* video) {
    // A reference into the reader: it changes with later reads or a new opening and ends with the
    // reader, so copy it to keep it.
    return video->failure;
}

void destroyVideoReader(MediaVideoReader* video) {
    // Deleted in the module that allocated it, where the type is complete; the program sees only a
    // declaration and could not run the destructor.
    delete video;
}

MediaVideoWriter* createVideoWriter() {
    return new MediaVideoWriter;
}

bool openVideoWriter(MediaVideoWriter* video, const std::string& path, int fourcc, double fps,
                     cv::Size size) {
    // Names the FFmpeg backend, so OpenCV does not try its others when this one cannot open the
    // file.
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
    // The image appears only once waitKey lets the window system handle its events.
    cv::imshow(name, img);
}

int waitKey(int delayMs) {
    // A delay of 0 or less waits until a key is pressed.
    return cv::waitKey(delayMs);
}

void destroyWindow(const std::string& name) {
    cv::destroyWindow(name);
}

// Filled by position, so the order must be that of MediaApi's fields. Entries of the same
// signature, such as moveWindow and resizeWindow, or releaseVideoWriter and destroyVideoWriter,
// could be swapped without a compile error.
const MediaApi api = {
    MediaApiVersion,    sizeof(MediaApi),   haveImageReader, decodeColor,
    encodePng,          createVideoReader,  openVideoReader, videoProperty,
    grabFrame,          readFrame,          videoFailure,    countVideoFrames,
    destroyVideoReader, createVideoWriter,  openVideoWriter, writeFrame,
    releaseVideoWriter, destroyVideoWriter, namedWindow,     moveWindow,
    resizeWindow,       showImage,          waitKey,         destroyWindow,
};

}  // namespace
}  // namespace scenediff

// The unmangled name is the one loadMedia looks up with dlsym, and the visibility attribute
// exports it even in a build that hides symbols by default. The table is static, so the pointer
// holds as long as the module stays loaded.
extern "C" __attribute__((visibility("default"))) const scenediff::MediaApi* scenediff_media_api() {
    return &scenediff::api;
}
