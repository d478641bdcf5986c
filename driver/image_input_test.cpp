/*
 * Checks the reading side of driver/image_input.h against files made on the spot: sound, forged,
 * cut and of the wrong kind. Small helpers build pixels, turn them into encoded bytes, bend those
 * bytes where a test needs it, and put them on disk. The tests then send the path through
 * readImageFile and decodeImageFile, or through loadImageStrict, which does both. Sound files must
 * give the pixels OpenCV's own reader gives, or the source pixels where the format is lossless.
 * Refused files must give false and a why holding an expected phrase, so rewording a message in
 * the reader means changing the tables here.
 */
#include "driver/image_input.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include "driver/test_temp_dir.h"

namespace scenediff {
namespace {

namespace fs = std::filesystem;

fs::path tempDir() {
    return freshTestTempDir("scenediff-image-input-");
}

// A failed encode is recorded with EXPECT and the buffer returned as it is, because the ASSERT
// macros need a function returning void.
std::vector<unsigned char> encode(const cv::Mat& img, const std::string& ext,
                                  const std::vector<int>& params = {}) {
    std::vector<unsigned char> buf;
    EXPECT_TRUE(cv::imencode(ext, img, buf, params));
    return buf;
}

// Opening the stream empties a file that already exists, so tests can write case after case to one
// path. The temporary stream is closed at the end of the statement, so the bytes can be read back
// as soon as this returns.
void writeBytes(const fs::path& path, const std::vector<unsigned char>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// Random colours on a grid an eighth of the size, enlarged smoothly: 321x243 starts from 40x30
// cells. A side below 8 would give no cells, hence the minimum of 1. The same seed and size give
// the same picture, so failures repeat.
cv::Mat texture(int w, int h, int seed) {
    cv::Mat coarse(std::max(h / 8, 1), std::max(w / 8, 1), CV_8UC3), img;
    cv::RNG rng(static_cast<std::uint64_t>(seed));
    rng.fill(coarse, cv::RNG::UNIFORM, 0, 256);
    cv::resize(coarse, img, cv::Size(w, h), 0, 0, cv::INTER_CUBIC);
    return img;
}

// Size and type are compared first because cv::norm throws on images that differ in either. A
// largest difference of 0 means that no channel of any pixel differs.
bool identical(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// The strict decoder must give OpenCV's own pixels on every sound JPEG it accepts.
void expectSameAsImread(const fs::path& path) {
    SCOPED_TRACE(path.string());
    const cv::Mat want =
        cv::imread(path.string(), cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
    // A fatal failure here leaves only this helper, so the loop that called it goes on with its
    // next file.
    ASSERT_FALSE(want.empty());
    cv::Mat got;
    std::string why;
    ASSERT_TRUE(loadImageStrict(path.string(), InputLimits{}, got, why)) << why;
    EXPECT_TRUE(identical(got, want));
}

// The same picture goes through different encoder settings, each of which makes the decoder work
// differently. The two tiny crops test padding: with 16x16 blocks of 4:2:0, a 17x3 image needs two
// blocks across and fills only one column of the second.
TEST(ImageInput, JpegPixelsEqualOpenCvsReaderOnEncoderVariants) {
    const fs::path dir = tempDir();
    const cv::Mat colour = texture(321, 243, 1);
    cv::Mat gray;
    cv::cvtColor(colour, gray, cv::COLOR_BGR2GRAY);
    struct Case {
        const char* name;
        cv::Mat img;
        std::vector<int> params;
    } cases[] = {
        {"baseline 4:2:0", colour, {}},
        {"quality 100", colour, {cv::IMWRITE_JPEG_QUALITY, 100}},
        {"quality 5", colour, {cv::IMWRITE_JPEG_QUALITY, 5}},
        {"progressive", colour, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}},
        {"optimised Huffman", colour, {cv::IMWRITE_JPEG_OPTIMIZE, 1}},
        {"restart markers", colour, {cv::IMWRITE_JPEG_RST_INTERVAL, 3}},
        {"grayscale", gray, {}},
        {"1x1", colour(cv::Rect(0, 0, 1, 1)).clone(), {}},
        {"17x3", colour(cv::Rect(5, 5, 17, 3)).clone(), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / "image.jpg";
        writeBytes(path, encode(c.img, ".jpg", c.params));
        expectSameAsImread(path);
    }
}

// A JPEG written by libjpeg itself, with the luma sampling factors h x v (chroma at
// 1 x 1) or, for cmyk, as four Adobe CMYK components.
std::vector<unsigned char> libjpegEncode(const cv::Mat& bgr, int h, int v, bool cmyk) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    // The standard error manager ends the process on a fatal libjpeg error, so no error return has
    // to be handled below.
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    // Starting from null and 0 makes jpeg_mem_dest allocate the output itself and enlarge it as
    // needed. The buffer then belongs to this function, which frees it at the end.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = static_cast<JDIMENSION>(bgr.cols);
    cinfo.image_height = static_cast<JDIMENSION>(bgr.rows);
    cinfo.input_components = cmyk ? 4 : 3;
    // JCS_EXT_BGR is libjpeg-turbo's extension that takes rows in OpenCV's channel order, so they
    // need no swapping.
    cinfo.in_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGR;
    // The defaults are derived from in_color_space, so that must be set before this call. They
    // also reset the sampling factors, so the luma factors must be set after it.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    if (!cmyk) {
        // Component 0 is luma, and the chroma components keep their default of 1 x 1. With h = 2
        // and v = 1, luma has twice the chroma's samples across and as many down, which is 4:2:2.
        cinfo.comp_info[0].h_samp_factor = h;
        cinfo.comp_info[0].v_samp_factor = v;
    }
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<unsigned char> row(static_cast<std::size_t>(bgr.cols) * 4);
    // jpeg_write_scanlines advances next_scanline, which is what ends this loop.
    while (cinfo.next_scanline < cinfo.image_height) {
        const unsigned char* src = bgr.ptr(static_cast<int>(cinfo.next_scanline));
        JSAMPROW rowPtr = const_cast<unsigned char*>(src);
        if (cmyk) {
            // The first three samples are the pixel's B, G and R bytes. The fourth is a ramp that
            // wraps at 256 (x = 40 gives 280, stored as 24), so the fourth component also varies
            // across the picture.
            for (int x = 0; x < bgr.cols; ++x)
                for (int k = 0; k < 4; ++k)
                    row[static_cast<std::size_t>(x * 4 + k)] =
                        k < 3 ? src[x * 3 + k] : static_cast<unsigned char>(x * 7);
            rowPtr = row.data();
        }
        jpeg_write_scanlines(&cinfo, &rowPtr, 1);
    }
    // Finishing flushes the last data and sets out and size to their final values, so the copy
    // below can't be made earlier.
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<unsigned char> bytes(out, out + size);
    std::free(out);
    return bytes;
}

// Both sides of 203x131 are odd, so the last blocks are partly filled under every sampling in the
// table. For 4:2:0, 203 is 12 blocks of 16 and 11 pixels more. The CMYK case ignores its h and v.
TEST(ImageInput, JpegPixelsEqualOpenCvsReaderOnSamplingsAndCmyk) {
    const fs::path dir = tempDir();
    const cv::Mat colour = texture(203, 131, 8);
    struct Case {
        const char* name;
        int h, v;
        bool cmyk;
    } cases[] = {
        {"4:4:4", 1, 1, false}, {"4:2:2", 2, 1, false}, {"4:4:0", 1, 2, false},
        {"4:2:0", 2, 2, false}, {"4:1:1", 4, 1, false}, {"CMYK", 1, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(dir / "image.jpg", libjpegEncode(colour, c.h, c.v, c.cmyk));
        expectSameAsImread(dir / "image.jpg");
    }
}

TEST(ImageInput, JpegPixelsEqualOpenCvsReaderOnRealPhotos) {
    // The folder is optional: when it is absent or holds no .jpg, the test reports itself skipped
    // rather than passed.
    const fs::path photos = "/usr/share/doc/opencv-doc/examples/data";
    int checked = 0;
    if (fs::is_directory(photos))
        for (const fs::directory_entry& e : fs::directory_iterator(photos))
            if (e.path().extension() == ".jpg") {
                expectSameAsImread(e.path());
                ++checked;
            }
    if (checked == 0) GTEST_SKIP() << "no photos under " << photos << " (package opencv-doc)";
}

// PNG is lossless, so the decoded image is compared with the source itself. The sides differ, so a
// swap of width and height would show.
TEST(ImageInput, PngAndItsHeaderSize) {
    const fs::path dir = tempDir();
    const cv::Mat img = texture(97, 41, 2);
    writeBytes(dir / "a.png", encode(img, ".png"));
    ImageFile file;
    std::string why;
    ASSERT_TRUE(readImageFile((dir / "a.png").string(), InputLimits{}, file, why)) << why;
    EXPECT_EQ(file.format, ImageFormat::Png);
    EXPECT_EQ(file.width, 97);
    EXPECT_EQ(file.height, 41);
    cv::Mat got;
    ASSERT_TRUE(decodeImageFile(file, got, why)) << why;
    EXPECT_TRUE(identical(got, img));
}

// A valid JPEG whose frame header is rewritten to claim another size: the probe must
// report the claim without decoding (the data behind it is too short for it).
std::vector<unsigned char> jpegClaiming(int w, int h) {
    std::vector<unsigned char> bytes = encode(texture(64, 48, 3), ".jpg");
    // Walks the segments from just after the two-byte start marker. A segment's length counts its
    // own two bytes but not the marker's, hence the step of 2 + length: a segment of length 16 at
    // offset 2 leads to offset 20. The loop condition keeps bytes up to i + 8 within the buffer.
    for (std::size_t i = 2; i + 9 < bytes.size();) {
        if (bytes[i] != 0xff) return {};
        const int marker = bytes[i + 1];
        const std::size_t length = static_cast<std::size_t>(bytes[i + 2] << 8 | bytes[i + 3]);
        // 0xc0 is the baseline frame header. After marker, length and one precision byte come
        // height and then width, each 16 bits with the high byte first: a width of 16000 (0x3e80)
        // is stored as 3e 80.
        if (marker == 0xc0) {
            bytes[i + 5] = static_cast<unsigned char>(h >> 8);
            bytes[i + 6] = static_cast<unsigned char>(h);
            bytes[i + 7] = static_cast<unsigned char>(w >> 8);
            bytes[i + 8] = static_cast<unsigned char>(w);
            return bytes;
        }
        i += 2 + length;
    }
    // An empty result means that no baseline frame header was found; the size test asserts against
    // it before writing the file.
    return {};
}

// A PNG IHDR with a forged size (the rest of the file is that of a 4x4 image).
std::vector<unsigned char> pngClaiming(std::uint32_t w, std::uint32_t h) {
    std::vector<unsigned char> bytes = encode(texture(4, 4, 4), ".png");
    // IHDR's data starts at 16, after the 8-byte signature and the chunk's length and type. Width
    // and height are 32 bits each, high byte first, so 32767 becomes 00 00 7f ff. The chunk's
    // checksum stays that of the 4x4 image, so the accepted case below relies on a probe that
    // doesn't compare it.
    for (int k = 0; k < 4; ++k) {
        bytes[static_cast<std::size_t>(16 + k)] = static_cast<unsigned char>(w >> (24 - 8 * k));
        bytes[static_cast<std::size_t>(20 + k)] = static_cast<unsigned char>(h >> (24 - 8 * k));
    }
    return bytes;
}

// The cases sit on both sides of each bound. 10000x10000 is exactly the default limit and passes,
// while 1001x1000 is 1000 pixels over a limit of 1000000. 65000x2 is only 130000 pixels, so the
// side check alone must refuse it, and 32766 and 32767 lie either side of MaxImageSide.
TEST(ImageInput, SizesAreCheckedFromTheHeaderBeforeDecoding) {
    const fs::path dir = tempDir();
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        long long maxPixels;
        bool accepted;
        const char* mentions;
    } cases[] = {
        {"JPEG claiming 16000x12000", jpegClaiming(16000, 12000), DefaultMaxPixels, false,
         "16000x12000 pixels (192000000), more than the limit"},
        {"JPEG claiming 32000x32000", jpegClaiming(32000, 32000), DefaultMaxPixels, false,
         "more than the limit"},
        {"JPEG claiming 10000x10000 at the limit", jpegClaiming(10000, 10000), 100000000, true, ""},
        {"JPEG one pixel over a raised limit", jpegClaiming(1001, 1000), 1000000, false,
         "--max-pixels"},
        {"JPEG claiming 65000x2: side too long", jpegClaiming(65000, 2), DefaultMaxPixels, false,
         "sides above 32766"},
        {"PNG claiming 32767x8", pngClaiming(32767, 8), DefaultMaxPixels, false, "32767x8"},
        {"PNG claiming 32766x8", pngClaiming(32766, 8), DefaultMaxPixels, true, ""},
        {"PNG claiming 2^31x1", pngClaiming(0x80000000u, 1), DefaultMaxPixels, false,
         "impossible size"},
        {"PNG claiming 0x5", pngClaiming(0, 5), DefaultMaxPixels, false, "impossible size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.empty());
        writeBytes(dir / "claim", c.bytes);
        ImageFile file;
        std::string why;
        InputLimits limits;
        limits.maxPixels = c.maxPixels;
        EXPECT_EQ(readImageFile((dir / "claim").string(), limits, file, why), c.accepted) << why;
        EXPECT_NE(why.find(c.mentions), std::string::npos) << why;
    }
}

// 1000x800 passes the size checks, so the failure must come from the decoder running out of data
// meant for 64x48. The image must stay empty, with no partly decoded pixels left in it.
TEST(ImageInput, AcceptedForgedHeaderFailsToDecodeAsTruncated) {
    const fs::path dir = tempDir();
    writeBytes(dir / "claim.jpg", jpegClaiming(1000, 800));
    cv::Mat img;
    std::string why;
    EXPECT_FALSE(loadImageStrict((dir / "claim.jpg").string(), InputLimits{}, img, why));
    EXPECT_NE(why.find("truncated or corrupt"), std::string::npos) << why;
    EXPECT_TRUE(img.empty());
}

TEST(ImageInput, DamagedJpegDataIsRefused) {
    const fs::path dir = tempDir();
    const std::vector<unsigned char> sound = encode(texture(320, 240, 5), ".jpg");
    auto cut = [&](double fraction) {
        return std::vector<unsigned char>(
            sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(sound.size() * fraction));
    };
    // A restart marker where none belongs, in the middle of the entropy-coded data.
    std::vector<unsigned char> marker = sound;
    // ff d5 is a restart marker, and the encoder was not asked for restart intervals, so the
    // decoder has no reason to expect one.
    marker[sound.size() / 2] = 0xff;
    marker[sound.size() / 2 + 1] = 0xd5;
    // A JPEG ends with the two bytes ff d9. Removing just these leaves the picture data whole, yet
    // the strict reader must still refuse the file.
    std::vector<unsigned char> noEnd(sound.begin(), sound.end() - 2);  // no end marker
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"cut at 10%", cut(0.1)},         {"cut at 50%", cut(0.5)}, {"cut at 90%", cut(0.9)},
        {"cut at 99%", cut(0.99)},        {"no end marker", noEnd}, {"stray marker", marker},
        {"cut in the header", cut(0.02)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(dir / "damaged.jpg", c.bytes);
        cv::Mat img;
        std::string why;
        EXPECT_FALSE(loadImageStrict((dir / "damaged.jpg").string(), InputLimits{}, img, why));
        EXPECT_NE(why.find("truncated or corrupt"), std::string::npos) << why;
        EXPECT_TRUE(img.empty());
    }
}

// One ImageFile and one image serve a run of files: the bytes are each file's own
// (no tail of a longer file before it), the pixels each file's own, an image whose
// buffer another image still holds is never written over, and an unshared buffer of
// the size is written in place.
TEST(ImageInput, FileAndImageReusedFromFileToFile) {
    const fs::path dir = tempDir();
    struct Case {
        const char* name;
        int w, h;
        const char* ext;
        bool shareBefore;   // another image holds the previous pixels
        bool reusedBuffer;  // the pixels must land in the previous buffer
    } cases[] = {
        {"first jpeg", 320, 240, ".jpg", false, false},
        {"same size, unshared", 320, 240, ".jpg", false, true},
        {"same size, shared", 320, 240, ".jpg", true, false},
        {"smaller file, unshared", 320, 240, ".jpg", false, true},
        {"other size", 160, 120, ".jpg", false, false},
        {"png after jpeg", 160, 120, ".png", false, false},
        {"jpeg after png", 160, 120, ".jpg", false, false},
    };
    // Declared outside the loop on purpose: each case starts from what the one before left in file
    // and img, so the order of the table matters.
    ImageFile file;
    cv::Mat img;
    int seed = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The "smaller file" case: a flat image compresses to far fewer bytes.
        const cv::Mat pixels = std::string(c.name).find("smaller") == 0
                                   ? cv::Mat(c.h, c.w, CV_8UC3, cv::Scalar(40, 90, 160))
                                   : texture(c.w, c.h, ++seed);
        const std::vector<unsigned char> bytes = encode(pixels, c.ext);
        const fs::path path = dir / (std::string("f") + c.ext);
        writeBytes(path, bytes);
        cv::Mat held;
        // This shares img's buffer instead of copying it, so the decoder must put the new pixels
        // elsewhere. held goes out of scope at the end of the pass, which leaves img unshared for
        // the next case.
        if (c.shareBefore) held = img;
        // A deep copy, taken before decoding, so that it still shows the old pixels if the shared
        // buffer were overwritten.
        const cv::Mat before = img.clone();
        const unsigned char* buffer = img.data;
        std::string why;
        ASSERT_TRUE(readImageFile(path.string(), InputLimits{}, file, why)) << why;
        // Comparing whole vectors checks the length too, so bytes left over from a longer file
        // would fail here.
        EXPECT_EQ(file.bytes, bytes);
        ASSERT_TRUE(decodeImageFile(file, img, why)) << why;
        const cv::Mat want = cv::imread(path.string(), cv::IMREAD_COLOR);
        EXPECT_TRUE(identical(img, want));
        // (A new buffer may come back at a freed one's address: only reuse is checked.)
        if (c.reusedBuffer) {
            EXPECT_EQ(img.data, buffer);
        }
        if (c.shareBefore) {
            EXPECT_TRUE(identical(held, before));
        }
    }
}

// Half the file still holds the whole IHDR, which lies in the first 33 bytes. The size can
// therefore be read, and it is the decode that must fail.
TEST(ImageInput, TruncatedPngIsRefused) {
    const fs::path dir = tempDir();
    const std::vector<unsigned char> sound = encode(texture(320, 240, 6), ".png");
    writeBytes(dir / "cut.png",
               std::vector<unsigned char>(sound.begin(), sound.begin() + sound.size() / 2));
    cv::Mat img;
    std::string why;
    EXPECT_FALSE(loadImageStrict((dir / "cut.png").string(), InputLimits{}, img, why));
    EXPECT_NE(why.find("truncated or corrupt"), std::string::npos) << why;
}

TEST(ImageInput, OnlyRegularJpegAndPngFilesAreRead) {
    const fs::path dir = tempDir();
    const std::string fifo = (dir / "fifo").string();
    // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would hang
    // the test instead of failing it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The link's target is relative and is resolved from the link's own folder, not from the
    // working directory.
    fs::create_symlink("fifo", dir / "link-to-fifo");
    // A link can be made before its target exists. These two name each other, so following either
    // one never reaches a file.
    fs::create_symlink("loop-b", dir / "loop-a");
    fs::create_symlink("loop-a", dir / "loop-b");
    fs::create_symlink("missing", dir / "dangling");
    fs::create_directories(dir / "folder");
    const std::string gif = "GIF89a\x08\x00\x08\x00";
    writeBytes(dir / "image.gif", std::vector<unsigned char>(gif.begin(), gif.end()));
    writeBytes(dir / "empty.jpg", {});
    writeBytes(dir / "file", {'x'});
    // Each path fails for its own reason, and the phrase tells the reasons apart. /dev/null serves
    // as a character device that needs no terminal, "file" is a regular file used as a folder, and
    // 300 characters exceed the 255 bytes that common Linux file systems allow for a name.
    struct Case {
        const char* name;
        std::string path;
        const char* mentions;
    } cases[] = {
        {"FIFO", fifo, "FIFO"},
        {"symbolic link to a FIFO", (dir / "link-to-fifo").string(), "FIFO"},
        {"terminal or other character device", "/dev/null", "character device"},
        {"symbolic link loop", (dir / "loop-a").string(), "loop of symbolic links"},
        {"dangling symbolic link", (dir / "dangling").string(), "symbolic link to a file that"},
        {"missing", (dir / "missing.jpg").string(), "does not exist"},
        {"path through a file", (dir / "file" / "x.jpg").string(), "not a folder"},
        {"name too long", (dir / std::string(300, 'n')).string(), "too long"},
        {"directory", (dir / "folder").string(), "is a directory"},
        {"GIF", (dir / "image.gif").string(), "not an image of a format read here"},
        {"empty file", (dir / "empty.jpg").string(), "is empty"},
        {"empty path", "", "empty path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new file and why for each case, so a message left by an earlier one can't satisfy the
        // search.
        ImageFile file;
        std::string why;
        EXPECT_FALSE(readImageFile(c.path, InputLimits{}, file, why));
        EXPECT_NE(why.find(c.mentions), std::string::npos) << why;
    }
}

}  // namespace
}  // namespace scenediff
