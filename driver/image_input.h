#pragma once
// Reading an input image safely: only regular files (a FIFO, terminal or device is
// refused without blocking on it), the whole file read once into memory, the size
// taken from the header before anything is decoded (JPEG through libjpeg's header
// read, PNG from its IHDR chunk, BMP, TIFF, PNM and WebP by small header readers of
// their own), a limit on the pixel count, and a strict decode in which any decoder
// warning (truncated or corrupt data) makes the file undecodable. A BMP or binary PNM
// must hold all the pixel data its header announces.
//
// Other formats are refused: their size can't be learnt before the decoding library
// allocates the image.

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "driver/output_file.h"

namespace scenediff {

// Largest side the warp takes: its coordinates are 16-bit signed fixed point.
constexpr int MaxImageSide = 32766;
// Default pixel limit of an input image: far beyond any camera's frame, far below
// what a forged header can ask for.
constexpr long long DefaultMaxPixels = 100000000;

struct InputLimits {
    long long maxPixels = DefaultMaxPixels;  // width * height of one image
};

enum class ImageFormat { Unknown, Jpeg, Png, Bmp, Tiff, Pnm, WebP };

// An image file read into memory with its header's size; not yet decoded.
struct ImageFile {
    std::string path;
    FileId id;
    std::vector<unsigned char> bytes;
    ImageFormat format = ImageFormat::Unknown;
    int width = 0;
    int height = 0;
    int components = 0;  // JPEG: colour components of the frame (1, 3 or 4)
};

// Reads path into file: it must be a regular file (after following symbolic links)
// and an image of a format above whose header gives a size within the limits. On failure returns
// false and sets why to the end of a sentence about the file ("does not exist", "is
// a FIFO (named pipe), not a regular file", "is 40000x30000 pixels, ...").
bool readImageFile(const std::string& path, const InputLimits& limits, ImageFile& file,
                   std::string& why);

// Whether path names (after following symbolic links) a regular file, found by
// stat alone, without opening it. False with why set as readImageFile sets it ("is a
// FIFO (named pipe), not a regular file", "does not exist", ...).
bool checkRegularFile(const std::string& path, std::string& why);

// The header of an image held in memory: format and size, nothing decoded. False
// with why set when the bytes are no image of a format above with a sound header.
bool probeImageHeader(const unsigned char* data, std::size_t size, ImageFile& file,
                      std::string& why);

// The size checks of readImageFile on a probed header.
bool checkImageSize(const ImageFile& file, const InputLimits& limits, std::string& why);

// Decodes a probed file as 8-bit BGR (any EXIF orientation ignored: the pixels as
// stored), pixel for pixel what cv::imread(IMREAD_COLOR | IMREAD_IGNORE_ORIENTATION)
// gives for a sound file. A JPEG on which libjpeg warns (premature end of data, a
// corrupt segment) fails with why = "is truncated or corrupt (<libjpeg's message>)";
// so does a file of another format that its decoder rejects. A decoded size other than the header's
// fails. Safe to call from several threads on different files.
bool decodeImageFile(const ImageFile& file, cv::Mat& img, std::string& why);

// readImageFile and decodeImageFile in one: path to image, or false with why.
bool loadImageStrict(const std::string& path, const InputLimits& limits, cv::Mat& img,
                     std::string& why);

}  // namespace scenediff
