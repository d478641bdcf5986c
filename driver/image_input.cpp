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
        case ENOENT:
            return "does not exist";
        case ELOOP:
            return "cannot be reached: a loop of symbolic links";
        case ENAMETOOLONG:
            return "cannot be reached: the path (or a part of it) is too long";
        case EACCES:
            return "cannot be read: permission denied";
        case ENOTDIR:
            return "cannot be reached: a part of its path is not a folder";
        default:
            return std::string("cannot be read: ") + std::strerror(err);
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
bool decodeJpeg(const unsigned char* data, std::size_t size, unsigned char* const* rows, int width,
                int height, char* message) {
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

std::uint32_t little32(const unsigned char* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

std::uint32_t little16(const unsigned char* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8);
}

// The size of a BMP from its headers; the pixel data of an uncompressed one must be
// there in full. "" when sound, else what is wrong.
std::string bmpHeader(const unsigned char* data, std::size_t size, ImageFile& file) {
    if (size < 26) return "no BMP header";
    const std::uint32_t dataOffset = little32(data + 10), headerSize = little32(data + 14);
    long long w = 0, h = 0;
    std::uint32_t bits = 0, compression = 0;
    if (headerSize == 12) {
        w = little16(data + 18);
        h = little16(data + 20);
        bits = little16(data + 24);
    } else if (headerSize >= 40 && size >= 34) {
        w = static_cast<std::int32_t>(little32(data + 18));
        h = static_cast<std::int32_t>(little32(data + 22));
        bits = little16(data + 28);
        compression = little32(data + 30);
    } else {
        return "no BMP header";
    }
    if (h < 0) h = -h;  // rows stored top-down
    if (w <= 0 || h <= 0 || w > 0x7fffffff || h > 0x7fffffff)
        return "BMP header with an impossible size";
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return "BMP header with " + std::to_string(bits) + " bits per pixel";
    file.width = static_cast<int>(w);
    file.height = static_cast<int>(h);
    // Uncompressed (BI_RGB, BI_BITFIELDS): rows padded to 4 bytes, all present.
    if (compression == 0 || compression == 3) {
        const unsigned long long row = (static_cast<unsigned long long>(w) * bits + 31) / 32 * 4;
        if (dataOffset + row * static_cast<unsigned long long>(h) > size)
            return "BMP pixel data shorter than its header says";
    }
    return "";
}

// A PNM header (P1-P6): width, height and, except for bitmaps, the largest value, in
// decimal separated by white space and comments; a binary file must hold all its
// pixels after them. "" when sound, else what is wrong.
std::string pnmHeader(const unsigned char* data, std::size_t size, ImageFile& file) {
    const char kind = static_cast<char>(data[1]);
    std::size_t at = 2;
    long long values[3] = {0, 0, 1};
    const int count = kind == '1' || kind == '4' ? 2 : 3;
    for (int i = 0; i < count; ++i) {
        for (;;) {
            while (at < size && std::strchr(" \t\r\n\v\f", static_cast<char>(data[at])) && data[at])
                ++at;
            if (at < size && data[at] == '#') {
                while (at < size && data[at] != '\n') ++at;
                continue;
            }
            break;
        }
        if (at >= size || data[at] < '0' || data[at] > '9') return "PNM header without its sizes";
        long long v = 0;
        while (at < size && data[at] >= '0' && data[at] <= '9' && v <= 0x7fffffff)
            v = v * 10 + (data[at++] - '0');
        values[i] = v;
    }
    const long long w = values[0], h = values[1], maxValue = values[2];
    if (w <= 0 || h <= 0 || w > 0x7fffffff || h > 0x7fffffff || maxValue < 1 || maxValue > 65535)
        return "PNM header with an impossible size or range";
    file.width = static_cast<int>(w);
    file.height = static_cast<int>(h);
    if (kind >= '4') {
        // One white-space byte, then the pixels.
        const unsigned long long channels = kind == '6' ? 3 : 1;
        const unsigned long long bytes =
            kind == '4'
                ? (static_cast<unsigned long long>(w) + 7) / 8 * h
                : static_cast<unsigned long long>(w) * h * channels * (maxValue > 255 ? 2 : 1);
        if (at + 1 + bytes > size) return "PNM pixel data shorter than its header says";
    }
    return "";
}

// The size of the first image of a TIFF file from its first directory (tags 256 and
// 257). "" when sound, else what is wrong.
std::string tiffHeader(const unsigned char* data, std::size_t size, ImageFile& file) {
    const bool little = data[0] == 'I';
    auto u16 = [&](std::size_t at) {
        return little ? little16(data + at) : (std::uint32_t{data[at]} << 8) | data[at + 1];
    };
    auto u32 = [&](std::size_t at) {
        return little ? little32(data + at) : bigEndian32(data + at);
    };
    if (size < 8) return "no TIFF header";
    const std::uint32_t ifd = u32(4);
    if (ifd < 8 || static_cast<std::size_t>(ifd) + 2 > size)
        return "TIFF directory outside the file";
    const std::uint32_t entries = u16(ifd);
    if (static_cast<std::size_t>(ifd) + 2 + entries * 12ull > size)
        return "TIFF directory outside the file";
    long long w = 0, h = 0;
    for (std::uint32_t i = 0; i < entries; ++i) {
        const std::size_t e = ifd + 2 + i * 12ull;
        const std::uint32_t tag = u16(e), type = u16(e + 2), n = u32(e + 4);
        if ((tag != 256 && tag != 257) || n != 1) continue;
        const long long v = type == 3 ? u16(e + 8) : type == 4 ? u32(e + 8) : 0;
        (tag == 256 ? w : h) = v;
    }
    if (w <= 0 || h <= 0 || w > 0x7fffffff || h > 0x7fffffff)
        return "TIFF directory without a possible size";
    file.width = static_cast<int>(w);
    file.height = static_cast<int>(h);
    return "";
}

// The size of a WebP from its first chunk: VP8 (lossy), VP8L (lossless) or VP8X
// (extended: the canvas). "" when sound, else what is wrong.
std::string webpHeader(const unsigned char* data, std::size_t size, ImageFile& file) {
    if (size < 30) return "no WebP header";
    long long w = 0, h = 0;
    if (std::memcmp(data + 12, "VP8 ", 4) == 0) {
        if (data[23] != 0x9d || data[24] != 0x01 || data[25] != 0x2a)
            return "VP8 frame without its start code";
        w = little16(data + 26) & 0x3fff;
        h = little16(data + 28) & 0x3fff;
    } else if (std::memcmp(data + 12, "VP8L", 4) == 0) {
        if (data[20] != 0x2f) return "VP8L data without its signature";
        const std::uint32_t bits = little32(data + 21);
        w = (bits & 0x3fff) + 1;
        h = ((bits >> 14) & 0x3fff) + 1;
    } else if (std::memcmp(data + 12, "VP8X", 4) == 0) {
        w = (std::uint32_t{data[24]} | (std::uint32_t{data[25]} << 8) |
             (std::uint32_t{data[26]} << 16)) +
            1;
        h = (std::uint32_t{data[27]} | (std::uint32_t{data[28]} << 8) |
             (std::uint32_t{data[29]} << 16)) +
            1;
    } else {
        return "WebP without a VP8, VP8L or VP8X chunk";
    }
    if (little32(data + 4) + 8ull > size) return "WebP shorter than its RIFF header says";
    if (w <= 0 || h <= 0) return "WebP header with an impossible size";
    file.width = static_cast<int>(w);
    file.height = static_cast<int>(h);
    return "";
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
    // The other formats OpenCV decodes that cameras and renderers write: the size
    // from a small header reader.
    struct Other {
        ImageFormat format;
        bool matches;
        std::string (*header)(const unsigned char*, std::size_t, ImageFile&);
    } const others[] = {
        {ImageFormat::Bmp, size >= 2 && data[0] == 'B' && data[1] == 'M', bmpHeader},
        {ImageFormat::Tiff,
         size >= 4 && ((std::memcmp(data, "II*\0", 4) == 0) || std::memcmp(data, "MM\0*", 4) == 0),
         tiffHeader},
        {ImageFormat::Pnm,
         size >= 3 && data[0] == 'P' && data[1] >= '1' && data[1] <= '6' &&
             std::strchr(" \t\r\n#", static_cast<char>(data[2])) && data[2],
         pnmHeader},
        {ImageFormat::WebP,
         size >= 16 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0,
         webpHeader},
    };
    for (const Other& other : others) {
        if (!other.matches) continue;
        const std::string wrong = other.header(data, size, file);
        if (!wrong.empty()) {
            file.width = file.height = 0;
            why = "is truncated or corrupt (" + wrong + ")";
            return false;
        }
        file.format = other.format;
        return true;
    }
    why = "is not an image of a format read here (JPEG, PNG, BMP, TIFF, PNM, WebP)";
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
    // The byte buffer is kept for the new file: reading into it costs no new pages
    // once it has held a file as large.
    std::vector<unsigned char> bytes;
    bytes.swap(file.bytes);
    bytes.clear();
    file = ImageFile{};
    file.bytes.swap(bytes);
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
        why = "is " + std::to_string(st.st_size) +
              " bytes, more than an image within the pixel "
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

namespace {

// img as a rows x cols image of the type with a buffer of its own: the buffer it
// holds is kept when it has that size and no other image shares it (a decoder then
// writes over it instead of into new pages); otherwise a new one.
void ownedImage(cv::Mat& img, int rows, int cols, int type) {
    if (img.u == nullptr || img.u->refcount != 1 || img.isSubmatrix()) img.release();
    img.create(rows, cols, type);
}

}  // namespace

bool decodeImageFile(const ImageFile& file, cv::Mat& img, std::string& why) {
    // A JPEG of 1 or 3 components is decoded into img's own buffer when it fits.
    if (file.format != ImageFormat::Jpeg || file.components == 4) img.release();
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
                ownedImage(img, file.height, file.width, CV_8UC3);
                std::vector<unsigned char*> rows(static_cast<std::size_t>(file.height));
                for (int r = 0; r < file.height; ++r)
                    rows[static_cast<std::size_t>(r)] = img.ptr(r);
                if (!decodeJpeg(file.bytes.data(), file.bytes.size(), rows.data(), file.width,
                                file.height, message)) {
                    img.release();
                    why = std::string("is truncated or corrupt (") + message + ")";
                    return false;
                }
                return true;
            }
        } else if (file.format == ImageFormat::Unknown) {
            why = "is not an image of a format read here (JPEG, PNG, BMP, TIFF, PNM, WebP)";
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
