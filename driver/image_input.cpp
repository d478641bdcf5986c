#include "driver/image_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include "driver/media.h"

namespace scenediff {
namespace {

// The sentence end for a path that stat or open refused.
std::string reachError(int err) {
    switch (err) {
        case ENOENT: return "does not exist";
        case ELOOP: return "cannot be reached: a loop of symbolic links";
        case ENAMETOOLONG: return "cannot be reached: the path (or a part of it) is too long";
        case EACCES: return "cannot be read: permission denied";
        case ENOTDIR: return "cannot be reached: a part of its path is not a folder";
        default: return std::string("cannot be read: ") + std::strerror(err);
    }
}

// What a non-regular file is, as the end of a sentence.
std::string kindError(mode_t mode) {
    if (S_ISDIR(mode)) return "is a directory";
    if (S_ISFIFO(mode)) return "is a FIFO (named pipe), not a regular file";
    if (S_ISCHR(mode)) return "is a character device (a terminal or the like), not a regular file";
    if (S_ISBLK(mode)) return "is a block device, not a regular file";
    if (S_ISSOCK(mode)) return "is a socket, not a regular file";
    return "is not a regular file";
}

// Closes the descriptor when it goes out of scope.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// No sound JPEG or PNG of an allowed size needs more than 8 bytes per pixel (16-bit
// RGBA without compression) plus room for its metadata.
std::size_t maxFileBytes(const InputLimits& limits) {
    const long long pixels = limits.maxPixels > 0 ? limits.maxPixels : 0;
    // The decoders take the file's length as an int.
    const long long cap = 0x7fffffffLL;
    return static_cast<std::size_t>(std::min(std::min(pixels, cap / 8) * 8 + (16LL << 20), cap));
}

// libjpeg's error handling: errors and warnings alike end the call through longjmp
// with the library's own message; trace messages are ignored.
struct JpegErrors {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpegFail(j_common_ptr cinfo) {
    JpegErrors* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, errors->message);
    std::longjmp(errors->jump, 1);
}

void jpegMessage(j_common_ptr cinfo, int level) {
    if (level < 0) jpegFail(cinfo);  // a warning: the data is damaged
}

// Routes cinfo's errors and warnings to `errors` (see JpegErrors); the caller sets
// errors.jump with setjmp before the first libjpeg call that can fail.
void useJpegErrors(jpeg_decompress_struct& cinfo, JpegErrors& errors) {
    cinfo.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = jpegFail;
    errors.pub.emit_message = jpegMessage;
    errors.message[0] = '\0';
}

// Creates the decompressor over the bytes in memory and reads their header; a
// failure longjmps to the caller's errors.jump.
void readJpegHeaderOf(jpeg_decompress_struct& cinfo, const unsigned char* data, std::size_t size) {
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
}

struct JpegHeader {
    int width = 0;
    int height = 0;
    int components = 0;
};

// Only plain locals and the C structures live in the frames that longjmp unwinds.
bool readJpegHeader(const unsigned char* data, std::size_t size, JpegHeader& header,
                    char* message) {
    jpeg_decompress_struct cinfo;
    JpegErrors errors;
    useJpegErrors(cinfo, errors);
    if (setjmp(errors.jump)) {
        std::memcpy(message, errors.message, JMSG_LENGTH_MAX);
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    readJpegHeaderOf(cinfo, data, size);
    header.width = static_cast<int>(std::min<JDIMENSION>(cinfo.image_width, 0x7fffffff));
    header.height = static_cast<int>(std::min<JDIMENSION>(cinfo.image_height, 0x7fffffff));
    header.components = cinfo.num_components;
    jpeg_destroy_decompress(&cinfo);
    return true;
}

// Decodes the whole JPEG with warnings as errors. With rows given (3-component or
// gray sources), into those BGR rows exactly as OpenCV's reader does (libjpeg's own
// BGR output); without, the scanlines are decoded and dropped (a check only).
bool decodeJpeg(const unsigned char* data, std::size_t size, unsigned char* const* rows,
                int width, int height, char* message) {
    jpeg_decompress_struct cinfo;
    JpegErrors errors;
    useJpegErrors(cinfo, errors);
    if (setjmp(errors.jump)) {
        std::memcpy(message, errors.message, JMSG_LENGTH_MAX);
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    readJpegHeaderOf(cinfo, data, size);
    if (static_cast<long long>(cinfo.image_width) != width ||
        static_cast<long long>(cinfo.image_height) != height) {
        std::snprintf(message, JMSG_LENGTH_MAX, "the size changed while it was read");
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    if (rows != nullptr) {
        cinfo.out_color_space = JCS_EXT_BGR;
        cinfo.out_color_components = 3;
    }
    jpeg_start_decompress(&cinfo);
    JSAMPARRAY scratch = nullptr;
    if (rows == nullptr)
        scratch = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                             cinfo.output_width * cinfo.output_components, 1);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = rows != nullptr ? rows[cinfo.output_scanline] : scratch[0];
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    // Reads on to the end marker, so damage after the last scanline is seen too.
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

std::uint32_t bigEndian32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

}  // namespace

bool probeImageHeader(const unsigned char* data, std::size_t size, ImageFile& file,
                      std::string& why) {
    static const unsigned char pngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    file.format = ImageFormat::Unknown;
    file.width = file.height = file.components = 0;
    if (size == 0) {
        why = "is empty";
        return false;
    }
    if (size >= 2 && data[0] == 0xff && data[1] == 0xd8) {
        JpegHeader header;
        char message[JMSG_LENGTH_MAX];
        if (!readJpegHeader(data, size, header, message)) {
            why = std::string("is truncated or corrupt (") + message + ")";
            return false;
        }
        file.format = ImageFormat::Jpeg;
        file.width = header.width;
        file.height = header.height;
        file.components = header.components;
        return true;
    }
    if (size >= 8 && std::memcmp(data, pngSignature, 8) == 0) {
        // The first chunk must be IHDR: length 13, then width and height, big-endian,
        // each 1 .. 2^31 - 1.
        if (size < 24 || bigEndian32(data + 8) != 13 || std::memcmp(data + 12, "IHDR", 4) != 0) {
            why = "is truncated or corrupt (no PNG header chunk)";
            return false;
        }
        const std::uint32_t w = bigEndian32(data + 16), h = bigEndian32(data + 20);
        if (w == 0 || h == 0 || w > 0x7fffffffu || h > 0x7fffffffu) {
            why = "is truncated or corrupt (PNG header with an impossible size)";
            return false;
        }
        file.format = ImageFormat::Png;
        file.width = static_cast<int>(w);
        file.height = static_cast<int>(h);
        return true;
    }
    why = "is neither a JPEG nor a PNG image";
    return false;
}

bool checkImageSize(const ImageFile& file, const InputLimits& limits, std::string& why) {
    const std::string size = std::to_string(file.width) + "x" + std::to_string(file.height);
    if (file.width < 1 || file.height < 1) {
        why = "has no pixels (" + size + ")";
        return false;
    }
    if (file.width > MaxImageSide || file.height > MaxImageSide) {
        why = "is " + size + " pixels: sides above " + std::to_string(MaxImageSide) +
              " pixels are not supported";
        return false;
    }
    const long long pixels = static_cast<long long>(file.width) * file.height;
    if (pixels > limits.maxPixels) {
        why = "is " + size + " pixels (" + std::to_string(pixels) + "), more than the limit of " +
              std::to_string(limits.maxPixels) + " (--max-pixels raises it)";
        return false;
    }
    return true;
}

bool checkRegularFile(const std::string& path, std::string& why) {
    if (path.empty()) {
        why = "is an empty path";
        return false;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        struct stat link;
        if (err == ENOENT && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            why = "is a symbolic link to a file that does not exist";
            return false;
        }
        why = reachError(err);
        return false;
    }
    // Refused before it is opened: opening a FIFO for reading waits for a writer.
    if (!S_ISREG(st.st_mode)) {
        why = kindError(st.st_mode);
        return false;
    }
    return true;
}

bool readImageFile(const std::string& path, const InputLimits& limits, ImageFile& file,
                   std::string& why) {
    file = ImageFile{};
    file.path = path;
    if (!checkRegularFile(path, why)) return false;
    // Non-blocking and without becoming a controlling terminal, in case the path is
    // swapped for something else between the stat and the open; checked again below.
    struct stat st;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        why = reachError(errno);
        return false;
    }
    FdCloser closer{fd};
    if (::fstat(fd, &st) != 0) {
        why = reachError(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = kindError(st.st_mode);
        return false;
    }
    file.id.dev = st.st_dev;
    file.id.ino = st.st_ino;
    file.id.valid = true;
    const std::size_t cap = maxFileBytes(limits);
    if (static_cast<unsigned long long>(st.st_size) > cap) {
        why = "is " + std::to_string(st.st_size) + " bytes, more than an image within the pixel "
              "limit can need";
        return false;
    }
    try {
        // Read to the end, whatever the size said: the file may be growing or
        // shrinking, and a short file shows as truncated data to the decoder.
        file.bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
        std::size_t used = 0;
        for (;;) {
            if (used == file.bytes.size()) {
                if (used > cap) {
                    why = "grew beyond what an image within the pixel limit can need";
                    return false;
                }
                file.bytes.resize(used * 2 + 4096);
            }
            const ssize_t got = ::read(fd, file.bytes.data() + used, file.bytes.size() - used);
            if (got < 0) {
                if (errno == EINTR) continue;
                why = reachError(errno);
                return false;
            }
            if (got == 0) break;
            used += static_cast<std::size_t>(got);
        }
        file.bytes.resize(used);
    } catch (const std::bad_alloc&) {
        why = "cannot be read: out of memory";
        return false;
    }
    return probeImageHeader(file.bytes.data(), file.bytes.size(), file, why) &&
           checkImageSize(file, limits, why);
}

bool decodeImageFile(const ImageFile& file, cv::Mat& img, std::string& why) {
    img.release();
    try {
        if (file.format == ImageFormat::Jpeg) {
            char message[JMSG_LENGTH_MAX];
            if (file.components == 4) {
                // CMYK or YCCK: checked strictly here, converted by OpenCV's reader below.
                if (!decodeJpeg(file.bytes.data(), file.bytes.size(), nullptr, file.width,
                                file.height, message)) {
                    why = std::string("is truncated or corrupt (") + message + ")";
                    return false;
                }
            } else {
                img.create(file.height, file.width, CV_8UC3);
                std::vector<unsigned char*> rows(static_cast<std::size_t>(file.height));
                for (int r = 0; r < file.height; ++r) rows[static_cast<std::size_t>(r)] = img.ptr(r);
                if (!decodeJpeg(file.bytes.data(), file.bytes.size(), rows.data(), file.width,
                                file.height, message)) {
                    img.release();
                    why = std::string("is truncated or corrupt (") + message + ")";
                    return false;
                }
                return true;
            }
        } else if (file.format != ImageFormat::Png) {
            why = "is neither a JPEG nor a PNG image";
            return false;
        }
        const cv::Mat bytes(1, static_cast<int>(file.bytes.size()), CV_8UC1,
                            const_cast<unsigned char*>(file.bytes.data()));
        img = media().decodeColor(bytes);
    } catch (const std::bad_alloc&) {
        img.release();
        why = "cannot be decoded: out of memory";
        return false;
    } catch (const cv::Exception& e) {
        img.release();
        why = e.code == cv::Error::StsNoMem ? "cannot be decoded: out of memory"
                                            : "cannot be decoded (" + e.err + ")";
        return false;
    }
    if (img.empty()) {
        why = "is truncated or corrupt (the decoder rejected it)";
        return false;
    }
    if (img.cols != file.width || img.rows != file.height) {
        img.release();
        why = "is truncated or corrupt (decoded size differs from its header)";
        return false;
    }
    return true;
}

bool loadImageStrict(const std::string& path, const InputLimits& limits, cv::Mat& img,
                     std::string& why) {
    ImageFile file;
    return readImageFile(path, limits, file, why) && decodeImageFile(file, img, why);
}

}  // namespace scenediff
