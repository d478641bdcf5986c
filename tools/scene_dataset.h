#pragma once
// What the dataset generators (demo scene, real footage) share: the real camera's
// optics and sensor applied to image A, and the writing of a dataset's folders,
// JPEG screenshots and truth.json in one format, so tools/score reads every dataset
// the same way.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <random>
#include <string>
#include <vector>

#include "tools/demo_scene.h"

namespace scenediff {

// Runs OpenCV single-threaded while it lives (generation must not depend on the
// thread count) and restores the previous count however the scope ends.
struct SingleThreaded {
    int previous;
    SingleThreaded();
    ~SingleThreaded();
    SingleThreaded(const SingleThreaded&) = delete;
    SingleThreaded& operator=(const SingleThreaded&) = delete;
};

// Standard normal numbers from a seeded mt19937 by the Box-Muller transform, the
// same on every platform (the standard distributions are implementation-defined).
class NormalSampler {
  public:
    explicit NormalSampler(std::seed_seq& seq) : gen_(seq) {}
    double next();

  private:
    std::mt19937 gen_;
    double spare_ = 0.0;
    bool haveSpare_ = false;
};

// The real camera in place on an 8-bit BGR image: a 5x5 optics blur of sigma 0.5,
// then the sensor, v * gain + offset plus Gaussian noise of sigma 2.5, saturated.
// The noise of frame n comes from its own generator seeded by (seed, n, salt), so
// each generator keeps its own noise by its salt.
void applyRealCamera(cv::Mat& image, unsigned seed, int frame, unsigned salt, double gain,
                     double offset);

// The folders of the two runs below root: OUT/4-25-10/orgB (image A, the real camera)
// and OUT/4-25-10/runB2 (image B, the simulation).
struct DatasetDirs {
    std::filesystem::path root;
    std::filesystem::path dirA;
    std::filesystem::path dirB;
};
DatasetDirs datasetDirs(const std::string& out);
// Creates both folders; empty string on success, else what failed.
std::string createDatasetDirs(const DatasetDirs& dirs);

// Writes screenshot_<n>.jpg of frame n into both runs, A at JPEG quality 85 and B at
// 95. Empty string on success, else what failed.
std::string writeScreenshots(const DatasetDirs& dirs, int n, const DemoFrame& frame);

// The truth's "objects" of one frame: truth_id, box [x, y, w, h], cx and cy.
nlohmann::json objectsJson(const std::vector<ObjectTruth>& objects);

// Writes OUT/truth.json (indented by one, newline at the end); empty on success.
std::string writeTruthFile(const DatasetDirs& dirs, const nlohmann::json& truth);

}  // namespace scenediff
