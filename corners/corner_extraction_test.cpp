#include "corners/corner_extraction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <utility>
#include <vector>

#include "numeric/fast_paths.h"

namespace scenediff {
namespace {

struct GreyImage {
    cv::Mat mat;
    RowTable rows;

    explicit GreyImage(cv::Mat m) : mat(std::move(m)) {
        rows = makeRowTable(mat.data, static_cast<std::ptrdiff_t>(mat.step), mat.rows);
    }
};

// A camera-like frame: shapes, a gradient and noise, passed through a JPEG round trip.
cv::Mat texturedFrame(int width, int height, unsigned seed) {
    cv::Mat img(height, width, CV_8UC1);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            img.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>((x + 2 * y) % 200);
    cv::RNG rng(seed);
    for (int i = 0; i < 60; ++i) {
        const cv::Point a(rng.uniform(0, width), rng.uniform(0, height));
        const cv::Point b(a.x + rng.uniform(5, width / 6 + 6),
                          a.y + rng.uniform(5, height / 6 + 6));
        if (i % 2 == 0)
            cv::rectangle(img, a, b, cv::Scalar(rng.uniform(0, 256)), cv::FILLED);
        else
            cv::circle(img, a, rng.uniform(3, 30), cv::Scalar(rng.uniform(0, 256)), cv::FILLED);
    }
    cv::Mat grain(height, width, CV_8UC1);
    rng.fill(grain, cv::RNG::UNIFORM, 0, 24);
    img += grain;
    std::vector<std::uint8_t> jpeg;
    cv::imencode(".jpg", img, jpeg, {cv::IMWRITE_JPEG_QUALITY, 90});
    return cv::imdecode(jpeg, cv::IMREAD_GRAYSCALE);
}

cv::Mat reduced(const cv::Mat& src, cv::Size size) {
    cv::Mat dst;
    cv::pyrDown(src, dst, size);
    return dst;
}

// The three levels of one frame, reduced as the driver reduces them (sizes from the
// full level, truncated).
struct Pyramid {
    GreyImage full, half, quarter;

    explicit Pyramid(const cv::Mat& level0)
        : full(level0.clone()),
          half(reduced(level0, {level0.cols / 2, level0.rows / 2})),
          quarter(reduced(half.mat, {level0.cols / 4, level0.rows / 4})) {}
};

// Every invariant of a filled list, checked against the level it came from.
void expectListInvariants(const CornerList& list, const cv::Mat& level) {
    ASSERT_EQ(list.width, level.cols);
    ASSERT_EQ(list.height, level.rows);
    ASSERT_EQ(list.indexPlane.colCount(), level.cols);
    ASSERT_EQ(list.indexPlane.rowCount(), level.rows);
    ASSERT_GE(list.count, 0);
    ASSERT_LE(list.count, MaxCorners);
    for (int i = 0; i < list.count; ++i) {
        const CornerRecord& r = list.corners[static_cast<std::size_t>(i)];
        SCOPED_TRACE(testing::Message() << "record " << i << " at (" << r.x << ", " << r.y << ")");
        ASSERT_TRUE(r.x >= 4 && r.x < level.cols - 4 && r.y >= 4 && r.y < level.rows - 4);
        EXPECT_EQ(list.indexPlane[r.y][r.x], i + 1);
        if (i > 0) {
            const CornerRecord& p = list.corners[static_cast<std::size_t>(i - 1)];
            EXPECT_TRUE(p.y < r.y || (p.y == r.y && p.x < r.x)) << "raster order";
        }
        EXPECT_EQ(r.matchIndex, -1);
        EXPECT_EQ(r.reverseMatchIndex, -1);
        EXPECT_EQ(r.matchDx, 0);
        EXPECT_EQ(r.matchDy, 0);
        EXPECT_GT(r.patchNorm, 0.0f);
        int sum = 0;
        for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 2; ++dx) {
                const int p = level.at<std::uint8_t>(r.y + dy, r.x + dx);
                EXPECT_EQ(r.patch[5 * (dy + 2) + (dx + 2)], p);
                sum += p;
            }
        EXPECT_EQ(r.patchSum, sum);
    }
    int marked = 0;
    for (int y = 0; y < list.height; ++y)
        for (int x = 0; x < list.width; ++x) marked += list.indexPlane[y][x] != 0;
    EXPECT_EQ(marked, list.count) << "index plane is 0 away from the records";
}

TEST(CornerExtraction, TexturedFrameFillsConsistentListsOnAllLevels) {
    Pyramid pyr(texturedFrame(320, 240, 11));
    cv::Mat mark(240, 320, CV_8UC1, cv::Scalar(77));
    GreyImage markImage(mark);
    static CornerList lists[3];
    CornerLevelExtractors extractors;
    extractCornerLevels(pyr.full.rows, pyr.half.rows, pyr.quarter.rows, markImage.rows, 320, 240,
                        lists[0], lists[1], lists[2], extractors);
    const cv::Mat* levels[3] = {&pyr.full.mat, &pyr.half.mat, &pyr.quarter.mat};
    for (int l = 0; l < 3; ++l) {
        SCOPED_TRACE(testing::Message() << "level " << l);
        EXPECT_GT(lists[l].count, l == 2 ? 10 : 50);
        expectListInvariants(lists[l], *levels[l]);
    }
    // Every full-level corner got a marker; the centre is 1 or 255, the ring opposite.
    for (int i = 0; i < lists[0].count; ++i) {
        const CornerRecord& r = lists[0].corners[static_cast<std::size_t>(i)];
        const int centre = mark.at<std::uint8_t>(r.y, r.x);
        EXPECT_TRUE(centre == 1 || centre == 255);
    }
}

TEST(CornerExtraction, OddFullSizeGivesTruncatedLevels) {
    Pyramid pyr(texturedFrame(641, 481, 3));
    ASSERT_EQ(pyr.half.mat.size(), cv::Size(320, 240));
    ASSERT_EQ(pyr.quarter.mat.size(), cv::Size(160, 120));
    GreyImage mark(cv::Mat(481, 641, CV_8UC1, cv::Scalar(0)));
    static CornerList lists[3];
    extractCornerLevels(pyr.full.rows, pyr.half.rows, pyr.quarter.rows, mark.rows, 641, 481,
                        lists[0], lists[1], lists[2]);
    const int want[3][2] = {{641, 481}, {320, 240}, {160, 120}};
    for (int l = 0; l < 3; ++l) {
        EXPECT_EQ(lists[l].width, want[l][0]);
        EXPECT_EQ(lists[l].height, want[l][1]);
    }
    expectListInvariants(lists[2], pyr.quarter.mat);
}

// The kept extractors must give exactly what fresh ones give, also across a change of
// size and back, and also for the mark image.
TEST(CornerExtraction, ReusedExtractorsMatchFreshOnes) {
    const cv::Size sizes[] = {{160, 120}, {96, 80}, {160, 120}};
    CornerLevelExtractors kept;
    static CornerList reused[3], fresh[3];
    unsigned seed = 20;
    for (const cv::Size& s : sizes) {
        SCOPED_TRACE(testing::Message() << s.width << "x" << s.height);
        Pyramid pyr(texturedFrame(s.width, s.height, ++seed));
        GreyImage markA(cv::Mat(s.height, s.width, CV_8UC1, cv::Scalar(9)));
        GreyImage markB(markA.mat.clone());
        extractCornerLevels(pyr.full.rows, pyr.half.rows, pyr.quarter.rows, markA.rows, s.width,
                            s.height, reused[0], reused[1], reused[2], kept);
        const RowTable* levels[3] = {&pyr.full.rows, &pyr.half.rows, &pyr.quarter.rows};
        for (int l = 0; l < 3; ++l) {
            CornerExtractor ex(s.width >> l, s.height >> l);
            ex.run(*levels[l], ExtractionThresholds);
            ex.markCorners(*levels[l], markB.rows);
            fillCornerList(ex, fresh[l]);
            ASSERT_EQ(reused[l].count, fresh[l].count);
            for (int i = 0; i < fresh[l].count; ++i) {
                const CornerRecord& a = reused[l].corners[static_cast<std::size_t>(i)];
                const CornerRecord& b = fresh[l].corners[static_cast<std::size_t>(i)];
                ASSERT_TRUE(a.x == b.x && a.y == b.y && a.patchSum == b.patchSum &&
                            a.patchNorm == b.patchNorm);
            }
        }
        EXPECT_EQ(cv::countNonZero(markA.mat != markB.mat), 0);
    }
}

// The half level read from the mark image's own pixels: the markers of the full level
// change what the half level's detection sees, so the levels must keep their order
// (detect, mark, fill, level after level).
TEST(CornerExtraction, MarkImageSharedWithALevelKeepsTheLevelOrder) {
    const int w = 160, h = 120;
    Pyramid pyr(texturedFrame(w, h, 31));
    static CornerList got[3], want[3];
    cv::Mat bufferA = texturedFrame(w, h, 32), bufferB = bufferA.clone();
    GreyImage markA(bufferA), markB(bufferB);
    // Rows of the mark's upper-left part as the half level.
    RowTable halfA = markA.rows, halfB = markB.rows;
    halfA.rows.resize(h / 2);
    halfB.rows.resize(h / 2);
    CornerLevelExtractors kept;
    extractCornerLevels(pyr.full.rows, halfA, pyr.quarter.rows, markA.rows, w, h, got[0], got[1],
                        got[2], kept);
    const RowTable* levels[3] = {&pyr.full.rows, &halfB, &pyr.quarter.rows};
    for (int l = 0; l < 3; ++l) {
        CornerExtractor ex(w >> l, h >> l);
        ex.run(*levels[l], ExtractionThresholds);
        ex.markCorners(*levels[l], markB.rows);
        fillCornerList(ex, want[l]);
    }
    for (int l = 0; l < 3; ++l) {
        SCOPED_TRACE(testing::Message() << "level " << l);
        ASSERT_EQ(got[l].count, want[l].count);
        EXPECT_GT(want[l].count, 0);
        for (int i = 0; i < want[l].count; ++i) {
            const CornerRecord& a = got[l].corners[static_cast<std::size_t>(i)];
            const CornerRecord& b = want[l].corners[static_cast<std::size_t>(i)];
            ASSERT_TRUE(a.x == b.x && a.y == b.y && a.patchSum == b.patchSum &&
                        a.patchNorm == b.patchNorm);
        }
    }
    EXPECT_EQ(cv::countNonZero(bufferA != bufferB), 0);
}

// Everything a list holds: size, count, every record and the whole index plane.
void expectSameList(const CornerList& got, const CornerList& want) {
    ASSERT_EQ(got.width, want.width);
    ASSERT_EQ(got.height, want.height);
    ASSERT_EQ(got.count, want.count);
    for (int i = 0; i < want.count; ++i) {
        const CornerRecord& a = got.corners[static_cast<std::size_t>(i)];
        const CornerRecord& b = want.corners[static_cast<std::size_t>(i)];
        SCOPED_TRACE(testing::Message() << "record " << i);
        ASSERT_TRUE(a.x == b.x && a.y == b.y && a.patchSum == b.patchSum &&
                    a.patchNorm == b.patchNorm && a.matchIndex == b.matchIndex &&
                    a.reverseMatchIndex == b.reverseMatchIndex && a.matchDx == b.matchDx &&
                    a.matchDy == b.matchDy);
        for (int k = 0; k < 25; ++k) ASSERT_EQ(a.patch[k], b.patch[k]);
    }
    ASSERT_EQ(got.indexPlane.rowCount(), want.indexPlane.rowCount());
    ASSERT_EQ(got.indexPlane.colCount(), want.indexPlane.colCount());
    for (int y = 0; y < want.height; ++y)
        for (int x = 0; x < want.width; ++x)
            ASSERT_EQ(got.indexPlane[y][x], want.indexPlane[y][x]) << "(" << x << ", " << y << ")";
}

// A grey frame of a real photograph (Debian's opencv-doc package), or a textured one
// when the package is missing.
cv::Mat photoFrame(const char* name, int width, int height, unsigned fallbackSeed) {
    const cv::Mat photo = cv::imread(std::string("/usr/share/doc/opencv-doc/examples/data/") + name,
                                     cv::IMREAD_GRAYSCALE);
    if (photo.empty()) return texturedFrame(width, height, fallbackSeed);
    cv::Mat frame;
    cv::resize(photo, frame, cv::Size(width, height), 0, 0, cv::INTER_AREA);
    return frame;
}

// extractCornerLevelsTogether must leave every job as its own extractCornerLevels call
// leaves it (lists, marks, extractors), on one thread and on several, into lists that
// held other corners before, and also when a mark image is another job's level, where
// the jobs must go one after the other.
TEST(CornerExtraction, JobsTogetherEndAsTheirOwnCalls) {
    struct Case {
        const char* name;
        cv::Size sizeA, sizeB;
        bool markIsALevelOfA;  // B's mark image is A's half level
    } cases[] = {
        {"two photographs", {400, 300}, {400, 300}, false},
        {"two sizes", {333, 251}, {161, 121}, false},
        {"B marks into A's half level", {320, 240}, {160, 120}, true},
        {"levels smaller than the window", {400, 300}, {12, 9}, false},
    };
    const int threadsBefore = cv::getNumThreads();
    for (const Case& c : cases)
        for (const int threads : {1, 4}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
            cv::setNumThreads(threads);
            static CornerList got[6], want[6];
            CornerLevelExtractors gotEx[2], wantEx[2];
            // Twice, the images swapped the second time: the kept lists and extractors
            // then hold the other image's corners.
            for (int round = 0; round < 2; ++round) {
                SCOPED_TRACE(round == 0 ? "first" : "second");
                Pyramid a(photoFrame(round == 0 ? "building.jpg" : "aero1.jpg", c.sizeA.width,
                                     c.sizeA.height, 41));
                Pyramid b(photoFrame(round == 0 ? "aero1.jpg" : "building.jpg", c.sizeB.width,
                                     c.sizeB.height, 42));
                GreyImage markA(a.full.mat.clone()), markB(b.full.mat.clone());
                GreyImage wantMarkA(a.full.mat.clone()), wantMarkB(b.full.mat.clone());
                // With the shared mark, A's half level is a copy of its own on each side.
                GreyImage halfA(a.half.mat.clone()), wantHalfA(a.half.mat.clone());
                const RowTable& gotMarkB = c.markIsALevelOfA ? halfA.rows : markB.rows;
                const RowTable& refMarkB = c.markIsALevelOfA ? wantHalfA.rows : wantMarkB.rows;
                const CornerLevelsJob jobs[2] = {
                    {&a.full.rows, &halfA.rows, &a.quarter.rows, &markA.rows, c.sizeA.width,
                     c.sizeA.height, &got[0], &got[1], &got[2], &gotEx[0]},
                    {&b.full.rows, &b.half.rows, &b.quarter.rows, &gotMarkB, c.sizeB.width,
                     c.sizeB.height, &got[3], &got[4], &got[5], &gotEx[1]}};
                extractCornerLevelsTogether(jobs, 2);
                static CornerList fresh[6];
                for (CornerList& l : fresh) {
                    l.indexPlane = allocShortTable(0, 0);
                    l.width = l.height = l.count = 0;
                }
                extractCornerLevels(a.full.rows, wantHalfA.rows, a.quarter.rows, wantMarkA.rows,
                                    c.sizeA.width, c.sizeA.height, fresh[0], fresh[1], fresh[2],
                                    wantEx[0]);
                extractCornerLevels(b.full.rows, b.half.rows, b.quarter.rows, refMarkB,
                                    c.sizeB.width, c.sizeB.height, fresh[3], fresh[4], fresh[5],
                                    wantEx[1]);
                for (int l = 0; l < 6; ++l) {
                    SCOPED_TRACE(testing::Message() << "list " << l);
                    expectSameList(got[l], fresh[l]);
                }
                if (c.sizeB.width >= 16) {
                    EXPECT_GT(fresh[3].count, 20);
                }
                EXPECT_EQ(cv::countNonZero(markA.mat != wantMarkA.mat), 0);
                EXPECT_EQ(cv::countNonZero(halfA.mat != wantHalfA.mat), 0);
                if (!c.markIsALevelOfA) {
                    EXPECT_EQ(cv::countNonZero(markB.mat != wantMarkB.mat), 0);
                }
                for (int j = 0; j < 2; ++j)
                    for (int l = 0; l < 3; ++l) {
                        const CornerExtractor& g = *gotEx[j].levels[static_cast<std::size_t>(l)];
                        const CornerExtractor& w = *wantEx[j].levels[static_cast<std::size_t>(l)];
                        ASSERT_EQ(g.count(), w.count());
                        for (int y = 0; y < w.height(); ++y)
                            for (int x = 0; x < w.width(); ++x)
                                ASSERT_EQ(g.cornerMap()[y][x], w.cornerMap()[y][x]);
                    }
            }
        }
    cv::setNumThreads(threadsBefore);
}

TEST(CornerExtraction, RefillWithFewerCornersClearsTheIndexPlane) {
    GreyImage textured(texturedFrame(120, 90, 5));
    GreyImage single(cv::Mat(90, 120, CV_8UC1, cv::Scalar(30)));
    single.mat.at<std::uint8_t>(40, 50) = 220;
    static CornerList list;
    CornerExtractor ex(120, 90);
    ex.run(textured.rows, ExtractionThresholds);
    fillCornerList(ex, list);
    ASSERT_GT(list.count, 10);
    expectListInvariants(list, textured.mat);

    ex.run(single.rows, ExtractionThresholds);
    fillCornerList(ex, list);
    ASSERT_EQ(list.count, 1);
    EXPECT_EQ(list.corners[0].x, 50);
    EXPECT_EQ(list.corners[0].y, 40);
    expectListInvariants(list, single.mat);

    GreyImage flat(cv::Mat(90, 120, CV_8UC1, cv::Scalar(30)));
    ex.run(flat.rows, ExtractionThresholds);
    fillCornerList(ex, list);
    EXPECT_EQ(list.count, 0);
    expectListInvariants(list, flat.mat);
}

// A reused extractor's map is not cleared before each run: the detection rewrites
// every cell it may write. After a textured level, each next level's map must still
// be exactly a fresh extractor's, whether the extractor runs alone or with others,
// and a refused run (too few rows) must leave an empty map.
TEST(CornerExtraction, ReusedMapsEqualFreshOnes) {
    GreyImage textured(texturedFrame(120, 90, 5));
    GreyImage single(cv::Mat(90, 120, CV_8UC1, cv::Scalar(30)));
    single.mat.at<std::uint8_t>(40, 50) = 220;
    GreyImage flat(cv::Mat(90, 120, CV_8UC1, cv::Scalar(30)));
    GreyImage shortLevel(texturedFrame(120, 60, 6));
    struct Case {
        const char* name;
        const GreyImage* next;
        bool together;
    } cases[] = {{"one corner, alone", &single, false},
                 {"one corner, with another extractor", &single, true},
                 {"flat, alone", &flat, false},
                 {"flat, with another extractor", &flat, true},
                 {"refused: 60 of 90 rows, alone", &shortLevel, false},
                 {"refused: 60 of 90 rows, with another extractor", &shortLevel, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CornerExtractor reused(120, 90), other(120, 90), fresh(120, 90);
        reused.run(textured.rows, ExtractionThresholds);
        ASSERT_GT(reused.count(), 10);
        if (c.together) {
            CornerExtractor* ex[2] = {&reused, &other};
            const RowTable* levels[2] = {&c.next->rows, &textured.rows};
            CornerExtractor::runAll(ex, levels, 2, ExtractionThresholds);
        } else {
            reused.run(c.next->rows, ExtractionThresholds);
        }
        fresh.run(c.next->rows, ExtractionThresholds);
        EXPECT_EQ(reused.count(), fresh.count());
        int differing = 0, nonZero = 0;
        for (int y = 0; y < 90; ++y)
            for (int x = 0; x < 120; ++x) {
                differing += reused.cornerMap()[y][x] != fresh.cornerMap()[y][x];
                nonZero += fresh.cornerMap()[y][x] != 0;
            }
        EXPECT_EQ(differing, 0);
        if (c.next == &shortLevel) {
            EXPECT_EQ(nonZero, 0);
        }
        if (c.next == &single) {
            EXPECT_EQ(nonZero, 9);  // the corner and its eight position codes
        }
    }
}

TEST(CornerExtraction, ListFillsAfterTheCallersRowTableIsGone) {
    // The extractor keeps its own copy of the level's row pointers: a table made for
    // the run alone may go before the list is filled. Before it goes its entries are
    // pointed at a black image, so an extractor that read the caller's table would
    // fill black patches (seen in every build; the sanitizer build also sees a read
    // of the freed table).
    const cv::Mat level = texturedFrame(120, 90, 8);
    const cv::Mat black(level.size(), CV_8UC1, cv::Scalar(0));
    static CornerList list;
    CornerExtractor ex(120, 90);
    {
        RowTable temporary =
            makeRowTable(level.data, static_cast<std::ptrdiff_t>(level.step), level.rows);
        ex.run(temporary, ExtractionThresholds);
        for (int r = 0; r < temporary.height(); ++r)
            temporary.rows[static_cast<std::size_t>(r)] = black.data + r * black.step;
    }
    fillCornerList(ex, list);
    ASSERT_GT(list.count, 10);
    expectListInvariants(list, level);
}

TEST(CornerExtraction, MoreThanMaxCornersAreCappedInRasterOrder) {
    // Isolated bright dots every 4 pixels: 78 x 78 = 6084 corners.
    const int size = 320;
    GreyImage dots(cv::Mat(size, size, CV_8UC1, cv::Scalar(0)));
    std::vector<std::pair<int, int>> all;
    for (int y = 4; y <= size - 5; y += 4)
        for (int x = 4; x <= size - 5; x += 4) {
            dots.mat.at<std::uint8_t>(y, x) = 255;
            all.emplace_back(x, y);
        }
    ASSERT_GT(all.size(), static_cast<std::size_t>(MaxCorners));
    CornerExtractor ex(size, size);
    ex.run(dots.rows, ExtractionThresholds);
    ASSERT_NE(ex.detector(), nullptr);
    EXPECT_EQ(ex.detector()->cornerCount(), static_cast<int>(all.size()));
    EXPECT_EQ(ex.count(), MaxCorners);
    static CornerList list;
    fillCornerList(ex, list);
    ASSERT_EQ(list.count, MaxCorners);
    for (int i = 0; i < MaxCorners; ++i) {
        const CornerRecord& r = list.corners[static_cast<std::size_t>(i)];
        ASSERT_EQ(std::make_pair(r.x, r.y), all[static_cast<std::size_t>(i)]) << i;
    }
    expectListInvariants(list, dots.mat);
}

// Detections that need only their stored corners may end early: on isolated dots
// every 4 pixels (each one a corner), they must still store exactly the first
// MaxCorners dots in raster order, count no more, and leave the map alone, whether
// the bands are wide or too narrow for the vector rows, on one thread or several,
// next to a detection that needs everything (and finds every dot).
TEST(CornerExtraction, StoredOnlyDetectionKeepsTheFirstCorners) {
    struct Case {
        const char* name;
        int width, height;
    };
    const Case cases[] = {
        {"past capacity", 320, 320},                // 78 x 78 dots, the 5000th at (32, 260)
        {"narrow bands past capacity", 14, 10020},  // 2 dots a row, 2503 rows
        {"below capacity", 200, 200},               // 48 x 48 dots: nothing to leave out
    };
    const int threadsBefore = cv::getNumThreads();
    for (const Case& c : cases)
        for (const int threads : {1, 4}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
            cv::setNumThreads(threads);
            GreyImage dots(cv::Mat(c.height, c.width, CV_8UC1, cv::Scalar(0)));
            std::vector<std::pair<int, int>> all;
            for (int y = 4; y <= c.height - 5; y += 4)
                for (int x = 4; x <= c.width - 5; x += 4) {
                    dots.mat.at<std::uint8_t>(y, x) = 255;
                    all.emplace_back(x, y);
                }
            const int stored = std::min(static_cast<int>(all.size()), MaxCorners);
            // Twice: the second detection starts from where the first one stopped.
            CornerExtractor storing(c.width, c.height), full(c.width, c.height);
            for (int round = 0; round < 2; ++round) {
                CornerExtractor* ex[2] = {&storing, &full};
                const RowTable* levels[2] = {&dots.rows, &dots.rows};
                const bool storedOnly[2] = {true, false};
                CornerExtractor::runAll(ex, levels, 2, ExtractionThresholds, storedOnly);
                ASSERT_EQ(full.detector()->cornerCount(), static_cast<int>(all.size()));
                ASSERT_EQ(storing.detector()->cornerCount(), stored);
                ASSERT_EQ(storing.count(), stored);
                for (int i = 0; i < stored; ++i)
                    ASSERT_EQ(std::make_pair(storing.cornerX()[static_cast<std::size_t>(i)],
                                             storing.cornerY()[static_cast<std::size_t>(i)]),
                              all[static_cast<std::size_t>(i)])
                        << i;
                int written = 0, ones = 0;
                for (int y = 0; y < c.height; ++y)
                    for (int x = 0; x < c.width; ++x) {
                        written += storing.cornerMap()[y][x] != 0;
                        ones += full.cornerMap()[y][x] == 1;
                    }
                EXPECT_EQ(written, 0);
                EXPECT_EQ(ones, static_cast<int>(all.size()));
            }
        }
    cv::setNumThreads(threadsBefore);
}

// On real 1280x960 frames (several levels past capacity) and on a textured strip too
// narrow for the vector rows, the lists and markers of a stored-only extraction are
// those of a full one, frame after frame (the rows below a stop hold another frame's
// responses).
TEST(CornerExtraction, StoredOnlyExtractionGivesTheSameListsAndMarkers) {
    const int threadsBefore = cv::getNumThreads();
    for (const cv::Size size : {cv::Size(1280, 960), cv::Size(14, 40000)})
        for (const int threads : {1, 4}) {
            SCOPED_TRACE(testing::Message() << size << ", " << threads << " threads");
            cv::setNumThreads(threads);
            static CornerList got[6], want[6];
            CornerLevelExtractors gotEx[2], wantEx[2];
            const int w = size.width, h = size.height;
            for (int round = 0; round < 3; ++round) {
                SCOPED_TRACE(testing::Message() << "round " << round);
                const char* names[2] = {"building.jpg", "aero1.jpg"};
                const unsigned seeds[2] = {51, 52};
                auto frame = [&](int k) {
                    return w >= 640 ? photoFrame(names[k], w, h, seeds[k])
                                    : texturedFrame(w, h, seeds[k]);
                };
                Pyramid a(frame(round % 2));
                Pyramid b(frame((round + 1) % 2));
                GreyImage markA(a.full.mat.clone()), markB(b.full.mat.clone());
                GreyImage wantMarkA(a.full.mat.clone()), wantMarkB(b.full.mat.clone());
                const CornerLevelsJob jobs[2] = {
                    {&a.full.rows, &a.half.rows, &a.quarter.rows, &markA.rows, w, h, &got[0],
                     &got[1], &got[2], &gotEx[0], true},
                    {&b.full.rows, &b.half.rows, &b.quarter.rows, &markB.rows, w, h, &got[3],
                     &got[4], &got[5], &gotEx[1], true}};
                extractCornerLevelsTogether(jobs, 2);
                extractCornerLevels(a.full.rows, a.half.rows, a.quarter.rows, wantMarkA.rows, w, h,
                                    want[0], want[1], want[2], wantEx[0]);
                extractCornerLevels(b.full.rows, b.half.rows, b.quarter.rows, wantMarkB.rows, w, h,
                                    want[3], want[4], want[5], wantEx[1]);
                int past = 0;
                for (int j = 0; j < 2; ++j)
                    past += wantEx[j].levels[0]->detector()->cornerCount() > MaxCorners;
                EXPECT_GE(past, 1);
                for (int l = 0; l < 6; ++l) {
                    SCOPED_TRACE(testing::Message() << "list " << l);
                    expectSameList(got[l], want[l]);
                }
                EXPECT_EQ(cv::countNonZero(markA.mat != wantMarkA.mat), 0);
                EXPECT_EQ(cv::countNonZero(markB.mat != wantMarkB.mat), 0);
            }
        }
    cv::setNumThreads(threadsBefore);
}

// A level left out of `levels` is neither detected nor marked, and its list is
// emptied even when it held corners before; the levels kept come out as from an
// extraction of every level, on one thread and on several, alone and as jobs together.
TEST(CornerExtraction, LevelsLeftOutGetEmptyListsAndNoMarkers) {
    struct Case {
        const char* name;
        unsigned levels;
    } cases[] = {{"full and quarter", 5u}, {"full only", 1u}, {"half only", 2u}, {"none", 0u}};
    const int threadsBefore = cv::getNumThreads();
    Pyramid a(photoFrame("building.jpg", 400, 300, 71));
    Pyramid b(photoFrame("aero1.jpg", 400, 300, 72));
    const RowTable* levelsA[3] = {&a.full.rows, &a.half.rows, &a.quarter.rows};
    const RowTable* levelsB[3] = {&b.full.rows, &b.half.rows, &b.quarter.rows};
    static CornerList all[6], got[6];
    CornerLevelExtractors allEx[2];
    GreyImage unused(a.full.mat.clone());
    extractCornerLevels(a.full.rows, a.half.rows, a.quarter.rows, unused.rows, 400, 300, all[0],
                        all[1], all[2], allEx[0]);
    extractCornerLevels(b.full.rows, b.half.rows, b.quarter.rows, unused.rows, 400, 300, all[3],
                        all[4], all[5], allEx[1]);
    for (const Case& c : cases)
        for (const int threads : {1, 4})
            for (const bool together : {false, true}) {
                SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads, "
                                                << (together ? "jobs together" : "alone"));
                cv::setNumThreads(threads);
                CornerLevelExtractors ex[2];
                // The lists start full, as a previous pair leaves them.
                for (int k = 0; k < 2; ++k)
                    extractCornerLevels(*levelsA[0], *levelsA[1], *levelsA[2], unused.rows, 400,
                                        300, got[3 * k], got[3 * k + 1], got[3 * k + 2], ex[k]);
                GreyImage markA(a.full.mat.clone()), markB(b.full.mat.clone());
                if (together) {
                    const CornerLevelsJob jobs[2] = {
                        {levelsA[0], levelsA[1], levelsA[2], &markA.rows, 400, 300, &got[0],
                         &got[1], &got[2], &ex[0], false, c.levels},
                        {levelsB[0], levelsB[1], levelsB[2], &markB.rows, 400, 300, &got[3],
                         &got[4], &got[5], &ex[1], false, c.levels}};
                    extractCornerLevelsTogether(jobs, 2);
                } else {
                    extractCornerLevels(*levelsA[0], *levelsA[1], *levelsA[2], markA.rows, 400, 300,
                                        got[0], got[1], got[2], ex[0], false, c.levels);
                    extractCornerLevels(*levelsB[0], *levelsB[1], *levelsB[2], markB.rows, 400, 300,
                                        got[3], got[4], got[5], ex[1], false, c.levels);
                }
                // The markers of the kept levels alone, from the full extraction's corners.
                GreyImage wantA(a.full.mat.clone()), wantB(b.full.mat.clone());
                for (int l = 0; l < 3; ++l) {
                    if ((c.levels >> l & 1u) == 0) continue;
                    allEx[0].levels[static_cast<std::size_t>(l)]->markCorners(*levelsA[l],
                                                                              wantA.rows);
                    allEx[1].levels[static_cast<std::size_t>(l)]->markCorners(*levelsB[l],
                                                                              wantB.rows);
                }
                EXPECT_EQ(cv::countNonZero(markA.mat != wantA.mat), 0);
                EXPECT_EQ(cv::countNonZero(markB.mat != wantB.mat), 0);
                for (int i = 0; i < 6; ++i) {
                    SCOPED_TRACE(testing::Message() << "list " << i);
                    if ((c.levels >> (i % 3) & 1u) != 0) {
                        expectSameList(got[i], all[i]);
                        continue;
                    }
                    EXPECT_EQ(got[i].count, 0);
                    EXPECT_EQ(got[i].width, 0);
                    EXPECT_EQ(got[i].height, 0);
                    EXPECT_EQ(got[i].indexPlane.rowCount(), 0);
                    EXPECT_EQ(got[i].indexPlane.colCount(), 0);
                }
            }
    for (int i = 0; i < 6; ++i) EXPECT_GT(all[i].count, 20) << "list " << i;
    cv::setNumThreads(threadsBefore);
}

// A run that saves no marked image passes an empty mark table: no marker goes
// anywhere, and the lists are those of a marked extraction.
TEST(CornerExtraction, EmptyMarkTableTakesNoMarkers) {
    Pyramid a(photoFrame("building.jpg", 320, 240, 61));
    GreyImage mark(a.full.mat.clone());
    const cv::Mat before = a.full.mat.clone();
    static CornerList marked[3], unmarked[3];
    extractCornerLevels(a.full.rows, a.half.rows, a.quarter.rows, mark.rows, 320, 240, marked[0],
                        marked[1], marked[2]);
    ASSERT_GT(cv::countNonZero(mark.mat != before), 0);
    extractCornerLevels(a.full.rows, a.half.rows, a.quarter.rows, RowTable{}, 320, 240, unmarked[0],
                        unmarked[1], unmarked[2]);
    for (int l = 0; l < 3; ++l) {
        SCOPED_TRACE(testing::Message() << "level " << l);
        ASSERT_GT(marked[l].count, 0);
        expectSameList(unmarked[l], marked[l]);
    }
    EXPECT_EQ(cv::countNonZero(a.full.mat != before), 0);
}

// The fast records (integer sums) are the reference's (single-precision sums) bit for
// bit, and their sums and norms follow the rule, on a real frame and on black and
// white squares (patches of 0s and 255s beside a white field).
TEST(CornerExtraction, FastRecordsEqualTheReference) {
    cv::Mat squares(120, 160, CV_8UC1, cv::Scalar(0));
    for (int y = 8; y < 110; y += 20)
        for (int x = 8; x < 150; x += 20)
            cv::rectangle(squares, {x, y}, {x + 11, y + 11}, cv::Scalar(255), cv::FILLED);
    squares(cv::Rect(100, 60, 50, 50)).setTo(255);  // a white field: patches of 25 x 255
    const cv::Mat frames[] = {photoFrame("aero1.jpg", 320, 240, 71), squares};
    for (const cv::Mat& frame : frames) {
        SCOPED_TRACE(testing::Message() << frame.size());
        GreyImage image(frame.clone());
        CornerExtractor ex(frame.cols, frame.rows);
        ex.run(image.rows, ExtractionThresholds);
        ASSERT_GT(ex.count(), 10);
        static CornerList fast, reference;
        setFastPaths(false);
        fillCornerList(ex, reference);
        setFastPaths(true);
        fillCornerList(ex, fast);
        expectSameList(fast, reference);
        for (int i = 0; i < fast.count; ++i) {
            const CornerRecord& r = fast.corners[static_cast<std::size_t>(i)];
            int sum = 0;
            long long sq = 0;
            for (const std::uint8_t p : r.patch) {
                sum += p;
                sq += p * p;
            }
            ASSERT_EQ(r.patchSum, sum);
            ASSERT_EQ(r.patchNorm, static_cast<float>(std::sqrt(25.0 * static_cast<double>(sq) -
                                                                static_cast<double>(sum) * sum)));
        }
        // Every record is also fillCornerRecord's, read straight from the image.
        for (int i = 0; i < fast.count; ++i) {
            const CornerRecord& r = fast.corners[static_cast<std::size_t>(i)];
            CornerRecord want;
            ASSERT_TRUE(fillCornerRecord(image.rows, r.y, r.x, 2, want));
            ASSERT_TRUE(std::equal(r.patch, r.patch + 25, want.patch));
            ASSERT_EQ(r.patchNorm, want.patchNorm);
        }
    }
}

TEST(CornerExtraction, MarkerColoursFollowTheNeighbourhoodSum) {
    // A dark pixel c on a background b: the 3x3 sum is c + 8b.
    struct Case {
        const char* name;
        int centre, background;
        int wantRing, wantCentre;
    } cases[] = {
        {"sum 1500 is not bright", 60, 180, 255, 1},
        {"sum 1501 is bright", 61, 180, 1, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GreyImage level(cv::Mat(20, 20, CV_8UC1, cv::Scalar(c.background)));
        level.mat.at<std::uint8_t>(9, 10) = static_cast<std::uint8_t>(c.centre);
        GreyImage mark(cv::Mat(40, 40, CV_8UC1, cv::Scalar(100)));
        CornerExtractor ex(20, 20);
        ex.run(level.rows, ExtractionThresholds);
        ASSERT_EQ(ex.count(), 1);
        ex.markCorners(level.rows, mark.rows);
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                EXPECT_EQ(mark.mat.at<std::uint8_t>(9 + dy, 10 + dx),
                          dy == 0 && dx == 0 ? c.wantCentre : c.wantRing);
        EXPECT_EQ(cv::countNonZero(mark.mat != 100), 9) << "nothing outside the marker";
    }
}

TEST(CornerExtraction, RecordOfATwoValuedPatchIsExact) {
    // 12 white and 13 black pixels: sum 12 * 255, norm sqrt(25 * 12 * 255^2 - (12 * 255)^2).
    GreyImage image(cv::Mat(9, 9, CV_8UC1, cv::Scalar(0)));
    for (int k = 0; k < 12; ++k) image.mat.at<std::uint8_t>(2 + k / 5, 2 + k % 5) = 255;
    CornerRecord record;
    record.matchIndex = 7;
    record.reverseMatchIndex = 3;
    record.matchDx = 5;
    record.matchDy = -2;
    fillCornerRecord(image.rows, 4, 4, 2, record);
    EXPECT_EQ(record.x, 4);
    EXPECT_EQ(record.y, 4);
    EXPECT_EQ(record.patchSum, 12 * 255);
    EXPECT_EQ(record.patchNorm, static_cast<float>(255.0 * std::sqrt(156.0)));
    for (int k = 0; k < 25; ++k) EXPECT_EQ(record.patch[k], k < 12 ? 255 : 0) << k;
    EXPECT_EQ(record.matchIndex, -1);
    EXPECT_EQ(record.reverseMatchIndex, -1);
    EXPECT_EQ(record.matchDx, 0);
    EXPECT_EQ(record.matchDy, 0);
}

TEST(CornerExtraction, SkippedDetectionAndTinyLevelsFindNothing) {
    GreyImage textured(texturedFrame(64, 48, 8));
    struct Case {
        const char* name;
        int width, height, skip;
    } cases[] = {
        {"skipped detection", 64, 48, 1},
        {"0x0 level", 0, 0, 0},
        {"1x1 level", 1, 1, 0},
        {"8x8 level", 8, 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CornerExtractor ex(c.width, c.height, c.skip);
        ex.run(textured.rows, ExtractionThresholds);
        EXPECT_EQ(ex.count(), 0);
        static CornerList list;
        fillCornerList(ex, list);
        EXPECT_EQ(list.count, 0);
        EXPECT_EQ(list.width, c.width);
    }
}

}  // namespace
}  // namespace scenediff

namespace scenediff {
namespace {

TEST(CornerExtraction, ColourMarkersAreRedRingsWithWhiteCentres) {
    cv::Mat level(20, 20, CV_8UC1, cv::Scalar(0));
    level.at<std::uint8_t>(8, 11) = 255;
    const RowTable rows = makeRowTable(level.data, static_cast<std::ptrdiff_t>(level.step), 20);
    CornerExtractor ex(20, 20);
    ex.run(rows, ExtractionThresholds);
    ASSERT_EQ(ex.count(), 1);
    cv::Mat colour(20, 20, CV_8UC3, cv::Scalar(5, 6, 7));
    ex.drawCornersColour(colour);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) {
            const cv::Vec3b want = (y == 8 && x == 11) ? cv::Vec3b(255, 255, 255)
                                   : (std::abs(y - 8) <= 1 && std::abs(x - 11) <= 1)
                                       ? cv::Vec3b(0, 0, 255)
                                       : cv::Vec3b(5, 6, 7);
            EXPECT_EQ(colour.at<cv::Vec3b>(y, x), want) << x << ", " << y;
        }
}

TEST(CornerExtraction, IndexPlaneMarksOnlyTheRecordsThatWereFilled) {
    // A level whose row table admits only its left 60 columns: the detector (which
    // trusts its caller) finds corners right of them too, but their patches would
    // leave the table, so their records are refused and must not appear in the plane.
    const cv::Mat level = texturedFrame(120, 90, 11);
    const RowTable narrow =
        makeRowTable(level.data, static_cast<std::ptrdiff_t>(level.step), level.rows, 60);
    static CornerList list;
    for (CornerRecord& r : list.corners) r.x = r.y = -77;  // stale contents
    CornerExtractor ex(120, 90);
    ex.run(narrow, ExtractionThresholds);
    fillCornerList(ex, list);
    int refused = 0, filled = 0;
    for (int i = 0; i < list.count; ++i) {
        const int x = ex.cornerX()[static_cast<std::size_t>(i)];
        const int y = ex.cornerY()[static_cast<std::size_t>(i)];
        const CornerRecord& r = list.corners[static_cast<std::size_t>(i)];
        SCOPED_TRACE(testing::Message() << "corner " << i << " at (" << x << ", " << y << ")");
        if (x + 2 < 60) {
            ++filled;
            EXPECT_EQ(r.x, x);
            EXPECT_EQ(list.indexPlane[y][x], i + 1);
        } else {
            ++refused;
            EXPECT_EQ(r.x, -77);
            EXPECT_EQ(list.indexPlane[y][x], 0);
        }
    }
    ASSERT_GT(filled, 5);
    ASSERT_GT(refused, 5);
    int marked = 0;
    for (int y = 0; y < list.height; ++y)
        for (int x = 0; x < list.width; ++x) marked += list.indexPlane[y][x] != 0;
    EXPECT_EQ(marked, filled);
}

// The plane is cleared at the previous records' positions alone: refills after fills
// that refused records (stale positions in the list), and between frames whose corners
// lie elsewhere, leave exactly the new entries.
TEST(CornerExtraction, RefillsClearEveryEntryOfTheFillBefore) {
    const cv::Mat a = texturedFrame(120, 90, 11), b = texturedFrame(120, 90, 12);
    const RowTable narrowA =
        makeRowTable(a.data, static_cast<std::ptrdiff_t>(a.step), a.rows, 60);
    const GreyImage fullA(a.clone()), fullB(b.clone());
    const cv::Mat flat(90, 120, CV_8UC1, cv::Scalar(30));
    const GreyImage flatImage(flat.clone());
    static CornerList list;
    CornerExtractor ex(120, 90);
    struct Step {
        const char* name;
        const RowTable* rows;
        const cv::Mat* level;  // nullptr: part of the records is refused
    } steps[] = {{"A", &fullA.rows, &a},           {"A, left half admitted", &narrowA, nullptr},
                 {"B", &fullB.rows, &b},           {"A, left half admitted", &narrowA, nullptr},
                 {"flat", &flatImage.rows, &flat}, {"A", &fullA.rows, &a}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        ex.run(*step.rows, ExtractionThresholds);
        fillCornerList(ex, list);
        if (step.level) {
            expectListInvariants(list, *step.level);
            continue;
        }
        int marked = 0, filled = 0;
        for (int y = 0; y < list.height; ++y)
            for (int x = 0; x < list.width; ++x) marked += list.indexPlane[y][x] != 0;
        for (int i = 0; i < list.count; ++i)
            filled += ex.cornerX()[static_cast<std::size_t>(i)] + 2 < 60;
        EXPECT_GT(filled, 5);
        EXPECT_LT(filled, list.count);
        EXPECT_EQ(marked, filled);
    }
}

TEST(CornerExtraction, RecordRefusesAPatchPastAnyEdge) {
    const cv::Mat level = texturedFrame(20, 20, 3);
    const RowTable rows =
        makeRowTable(level.data, static_cast<std::ptrdiff_t>(level.step), level.rows);
    struct Case {
        const char* name;
        int y, x;
        bool filled;
    } cases[] = {
        {"inside", 10, 10, true},
        {"two from the left", 10, 2, true},
        {"one from the left", 10, 1, false},
        {"two from the right", 10, 17, true},
        {"one from the right", 10, 18, false},
        {"two from the top", 2, 10, true},
        {"one from the top", 1, 10, false},
        {"two from the bottom", 17, 10, true},
        {"one from the bottom", 18, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CornerRecord r{};
        r.x = -9;
        EXPECT_EQ(fillCornerRecord(rows, c.y, c.x, 2, r), c.filled);
        EXPECT_EQ(r.x, c.filled ? c.x : -9);
    }
}

}  // namespace
}  // namespace scenediff
