#include "driver/frame_loop.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <system_error>
#include <vector>

#include "align/align_affine.h"
#include "align/corner_matching.h"
#include "change/motion_mask.h"
#include "change/motion_mask_logged.h"
#include "corners/corner_extraction.h"
#include "driver/image_prep.h"
#include "driver/report.h"
#include "numeric/matrix.h"
#include "numeric/table.h"
#include "tracking/components.h"
#include "tracking/tracker.h"

namespace scenediff {
namespace {

// Loads a screenshot as 3-channel 8-bit BGR, ignoring any EXIF orientation (the
// pixels are taken as stored). Says why on standard error when it can't.
bool loadScreenshot(const std::string& path, cv::Mat& img) {
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(st)) {
        std::fprintf(stderr, "scenediff: screenshot '%s' does not exist\n", path.c_str());
        return false;
    }
    if (std::filesystem::is_directory(st)) {
        std::fprintf(stderr, "scenediff: screenshot '%s' is a directory\n", path.c_str());
        return false;
    }
    std::FILE* probe = std::fopen(path.c_str(), "rb");
    if (!probe) {
        std::fprintf(stderr, "scenediff: cannot read screenshot '%s': %s\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }
    std::fclose(probe);
    try {
        img = cv::imread(path, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
    } catch (const cv::Exception&) {
        img.release();
    }
    if (img.empty()) {
        std::fprintf(stderr, "scenediff: cannot decode screenshot '%s' as an image\n",
                     path.c_str());
        return false;
    }
    return true;
}

// Per-stage wall time of one frame pair, in milliseconds, by a steady clock.
class StageClock {
  public:
    StageClock() : last_(std::chrono::steady_clock::now()) {}
    void lap(const char* stage) {
        const auto now = std::chrono::steady_clock::now();
        times_[stage] = std::chrono::duration<double, std::milli>(now - last_).count();
        last_ = now;
    }
    const nlohmann::json& times() const { return times_; }

  private:
    std::chrono::steady_clock::time_point last_;
    nlohmann::json times_ = nlohmann::json::object();
};

RowTable rowTableOf(cv::Mat& img) {
    return makeRowTable(img.data, static_cast<std::ptrdiff_t>(img.step[0]), img.rows);
}

nlohmann::json objectsJson(const ObjectTable& objects) {
    nlohmann::json list = nlohmann::json::array();
    for (int k = 0; k < ObjectCapacity && objects[static_cast<std::size_t>(k)].valid; ++k) {
        const TrackedObject& o = objects[static_cast<std::size_t>(k)];
        list.push_back({{"slot", k},
                        {"id", o.id},
                        {"cx", o.cx},
                        {"cy", o.cy},
                        {"box", {o.box.x, o.box.y, o.box.width, o.box.height}},
                        {"area", o.area},
                        {"aspect", o.aspect},
                        {"moved", o.moved}});
    }
    return list;
}

// Image B with each object's box and identifier (not its slot), so that the same
// object is recognisable across frames.
cv::Mat objectOverlay(const cv::Mat& imgB, const ObjectTable& objects) {
    cv::Mat overlay = imgB.clone();
    for (int k = 0; k < ObjectCapacity && objects[static_cast<std::size_t>(k)].valid; ++k) {
        const TrackedObject& o = objects[static_cast<std::size_t>(k)];
        const cv::Scalar colour = componentColors[static_cast<std::size_t>(o.id % 6)];
        cv::rectangle(overlay, o.box, colour, 2, cv::LINE_8);
        const std::string label = "id " + std::to_string(o.id);
        const int textY = o.box.y > 14 ? o.box.y - 4 : o.box.y + o.box.height + 14;
        cv::putText(overlay, label, cv::Point(o.box.x, textY), cv::FONT_HERSHEY_SIMPLEX, 0.5,
                    colour, 1, cv::LINE_AA);
    }
    return overlay;
}

}  // namespace

std::string screenshotPath(const std::string& dir, int n) {
    return (std::filesystem::path(dir) / ("screenshot_" + std::to_string(n) + ".jpg")).string();
}

int runFrameLoop(const RunOptions& options, Display& display) {
    const int diffThreshold = 30;
    bool pauseEveryFrame = false;
    clearObjectTable(oldObjects);
    clearObjectTable(newObjects);
    // The correspondences of the current pair, filled by the alignment.
    std::vector<Match> matches(MatchCapacity);
    int nMatches = 0;
    // Levels 0, 1, 2 of A, then of B: kept for the whole run and refilled every pair.
    std::vector<CornerList> lists(6);
    CornerLevelExtractors extractors;
    // The pair's images, reused from pair to pair: every one is rewritten in full each
    // time, and reusing them saves the allocation and first touch of several
    // megabytes per pair at larger sizes.
    GrayPyramid pyrA, pyrB;
    cv::Mat bw_work, bw_imgAW, components;

    ReportWriter report;
    if (!options.reportPath.empty() && !report.open(options.reportPath)) {
        std::fprintf(stderr, "scenediff: cannot write report '%s': %s\n",
                     options.reportPath.c_str(), std::strerror(errno));
        return ExitBadInput;
    }

    for (int n = options.firstFrame; n <= options.lastFrame; ++n) {
        display.frame = n;
        StageClock clock;
        nlohmann::json line;
        line["frame"] = n;

        // 1-4: load and show both screenshots.
        cv::Mat imgA, imgB;
        const std::string fileA = screenshotPath(options.realDir, n);
        if (!loadScreenshot(fileA, imgA)) return ExitBadInput;
        createWindow(display, "imageA", 1);
        showWindow(display, "imageA", imgA);  // the half level replaces it below
        const std::string fileB = screenshotPath(options.simDir, n);
        if (!loadScreenshot(fileB, imgB)) return ExitBadInput;
        createWindow(display, "imageB", 1);
        showWindow(display, "imageB", imgB);
        if (imgA.size() != imgB.size()) {
            std::fprintf(stderr,
                         "scenediff: screenshots differ in size: '%s' is %dx%d, '%s' is %dx%d\n",
                         fileA.c_str(), imgA.cols, imgA.rows, fileB.c_str(), imgB.cols, imgB.rows);
            return ExitBadInput;
        }
        std::printf("Showing the Real Camera Image and the Ogre Simulated Image..\n");
        clock.lap("load");
        createWindow(display, "Components", 400);

        // 5-8: gray pyramids, their row tables and the work image.
        prepareGrayPyramid(imgA, true, pyrA);
        showImage(display, "imageA", pyrA.level1);
        prepareGrayPyramid(imgB, false, pyrB);
        showImage(display, "imageB", pyrB.level1);
        RowTable rowsA0 = rowTableOf(pyrA.level0), rowsA1 = rowTableOf(pyrA.level1),
                 rowsA2 = rowTableOf(pyrA.level2);
        bw_work.create(pyrA.level0.size(), CV_8UC1);
        RowTable rowsWork = rowTableOf(bw_work);

        clock.lap("prepare");

        // 9-10: corners of A, then of B, marked into the work image.
        pyrA.level0.copyTo(bw_work);
        extractCornerLevels(rowsA0, rowsA1, rowsA2, rowsWork, pyrA.level0.cols, pyrA.level0.rows,
                            lists[0], lists[1], lists[2], extractors);
        saveImage(display, "cornerA", bw_work);
        RowTable rowsB0 = rowTableOf(pyrB.level0), rowsB1 = rowTableOf(pyrB.level1),
                 rowsB2 = rowTableOf(pyrB.level2);
        pyrB.level0.copyTo(bw_work);
        extractCornerLevels(rowsB0, rowsB1, rowsB2, rowsWork, pyrB.level0.cols, pyrB.level0.rows,
                            lists[3], lists[4], lists[5], extractors);
        saveImage(display, "cornerB", bw_work);
        line["corners"] = {lists[0].count, lists[1].count, lists[2].count,
                           lists[3].count, lists[4].count, lists[5].count};
        clock.lap("corners");

        // 11-13: the transform from A to B.
        const int scale = 1;
        Matrix Mc(3, 3), Mr(3, 3);
        Mc.setIdentity();
        Mr.setIdentity();
        std::printf("Calculating Mr from the two high resolution images....\n");
        Mr.assign(
            AlignAffine(lists[0], lists[3], Mc, options.method, scale, matches.data(), nMatches));
        line["matches"] = nMatches;

        clock.lap("align");

        // 14-16: print Mr and warp A into B's frame.
        std::printf("Warping A to B at scale %d\n", scale);
        cv::Mat warp(3, 3, CV_64FC1);
        Mr[0][2] = Mr[0][2] / static_cast<double>(scale);
        Mr[1][2] = Mr[1][2] / static_cast<double>(scale);
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                warp.at<double>(i, j) = Mr[i][j];
                std::printf("%lf ", Mr[i][j]);
            }
            std::printf("\n");
        }
        bw_imgAW.create(imgA.size(), CV_8UC1);
        // cv::warpPerspective(..., INTER_LINEAR, BORDER_CONSTANT, 0), bit for bit.
        warpLinear(pyrA.level0, warp, bw_imgAW.size(), bw_imgAW);
        saveImage(display, "warped", bw_imgAW);
        nlohmann::json mr = nlohmann::json::array();
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) mr.push_back(Mr[i][j]);
        line["Mr"] = mr;
        clock.lap("warp");

        // 17-21: motion mask, components, tracking and the distance of objects 0 and 1.
        if (n == options.inspectFrame) {
            // Step by step: every intermediate image in "motionAB", a pause after each
            // (saved as motionAB-<frame>-<step>.png when saving; headless pauses return
            // at once), and the density log in the working directory.
            int step = 0;
            const MotionView view = [&](const cv::Mat& image) {
                ++step;
                showImage(display, "motionAB", image, "-" + std::to_string(step));
                return waitKey(display, 0);
            };
            if (computeMotionMaskLogged(bw_imgAW, pyrB.level0, bw_work, nMatches, matches.data(),
                                        Mr, view) == 1)
                return ExitEscape;
        } else {
            computeMotionMask(bw_imgAW, pyrB.level0, bw_work, diffThreshold, nMatches,
                              matches.data(), Mr);
        }
        saveImage(display, "mask", bw_work);
        clock.lap("mask");
        extractComponents(bw_work, newObjects, ObjectCapacity, components);
        showImage(display, "Components", components);
        // The short wait lets the window system draw; headless there is nothing to draw.
        if (!display.headless) waitKey(display, 10);
        clock.lap("components");
        const int objectCount = trackObjects(oldObjects, newObjects);
        clock.lap("track");
        double distance = 0.0;
        if (objectCount > 1 && newObjects[0].valid && newObjects[1].valid)
            distance = objectDistance(newObjects[0], newObjects[1]);
        std::printf("Distance between objects 0 and 1 is %lf pixels.\n", distance);
        line["objects"] = objectsJson(newObjects);
        line["distance"] = distance;
        if (!display.saveDir.empty())
            saveImage(display, "objects", objectOverlay(imgB, newObjects));
        copyObjectTable(newObjects, oldObjects);
        clearObjectTable(newObjects);

        line["timing_ms"] = clock.times();
        if (!report.write(line)) {
            std::fprintf(stderr, "scenediff: cannot write report '%s': %s\n",
                         options.reportPath.c_str(), std::strerror(errno));
            return ExitBadInput;
        }

        // 22: the pause rule.
        if (objectCount > 1 || pauseEveryFrame) {
            std::printf("\nPRESS a key to continue.....\n");
            std::fflush(stdout);
            const int key = waitKey(display, 0);
            if (key == 27) return ExitEscape;
            pauseEveryFrame = true;
        }
        std::fflush(stdout);
    }

    for (const char* name : {"cornerA", "cornerB", "motionAB", "imageA", "imageB"})
        destroyWindow(display, name);
    return ExitDone;
}

}  // namespace scenediff
