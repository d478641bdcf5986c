#include "tracking/optimal_tracker.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace scenediff {
namespace {

// One scripted detection: centre and box size, as component extraction records it.
struct Detection {
    int cx, cy;
    int w = 40, h = 40;
};

using Pair = std::vector<Detection>;  // the detections of one pair, in slot order

ObjectTable tableOf(const Pair& detections) {
    ObjectTable t{};
    for (std::size_t i = 0; i < detections.size(); ++i) {
        const Detection& d = detections[i];
        TrackedObject& o = t[i];
        o.valid = true;
        o.box = cv::Rect(d.cx - d.w / 2, d.cy - d.h / 2, d.w, d.h);
        o.cx = o.box.x + o.box.width / 2;
        o.cy = o.box.y + o.box.height / 2;
        o.id = 1234;  // stale values the tracker must overwrite
        o.moved = 99.0;
    }
    return t;
}

struct ScriptRun {
    std::vector<std::vector<int>> ids;  // per pair, per slot
    std::vector<std::string> printed;   // per pair
};

ScriptRun runScript(OptimalTracker& tracker, const std::vector<Pair>& pairs) {
    ScriptRun run;
    for (const Pair& p : pairs) {
        ObjectTable current = tableOf(p);
        testing::internal::CaptureStdout();
        const int count = tracker.track(current);
        run.printed.push_back(testing::internal::GetCapturedStdout());
        EXPECT_EQ(count, static_cast<int>(p.size()));
        std::vector<int> ids;
        for (std::size_t i = 0; i < p.size(); ++i) ids.push_back(current[i].id);
        run.ids.push_back(ids);
    }
    return run;
}

constexpr int No = NoObjectId;

// Scripted detections and the ids each slot must get. Objects are confirmed at their
// third sighting in a row, so the first two pairs of every object show no id.
TEST(OptimalTracker, ScriptedDetectionsKeepTheirIds) {
    struct Case {
        const char* name;
        std::vector<Pair> pairs;
        std::vector<std::vector<int>> ids;
    } cases[] = {
        {"two objects crossing: slots follow x, ids follow the objects",
         // A moves right by 20 per pair at y 200, B left by 20 at y 212; they pass
         // each other between pairs 5 and 6, when their slots swap.
         {{{100, 200}, {300, 212}},
          {{120, 200}, {280, 212}},
          {{140, 200}, {260, 212}},
          {{160, 200}, {240, 212}},
          {{180, 200}, {220, 212}},
          {{200, 200}, {200, 212}},
          {{180, 212}, {220, 200}},
          {{160, 212}, {240, 200}},
          {{140, 212}, {260, 200}}},
         {{No, No}, {No, No}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {1, 0}, {1, 0}, {1, 0}}},
        {"one object missing for two pairs comes back with its id",
         {{{100, 300}},
          {{112, 300}},
          {{124, 301}},
          {{136, 300}},
          {},
          {},
          {{172, 302}},
          {{184, 300}}},
         {{No}, {No}, {0}, {0}, {}, {}, {0}, {0}}},
        {"a newcomer in a lower slot than an existing object does not take its id",
         {{{300, 300}},
          {{305, 300}},
          {{310, 300}},
          {{315, 300}},
          {{270, 290}, {320, 300}},
          {{270, 290}, {325, 300}},
          {{270, 290}, {330, 300}},
          {{270, 290}, {335, 300}}},
         {{No}, {No}, {0}, {0}, {No, 0}, {No, 0}, {1, 0}, {1, 0}}},
        {"a false detection for one pair takes no id, so the next newcomer gets 2",
         {{{100, 100}, {400, 100}},
          {{100, 100}, {400, 100}},
          {{100, 100}, {400, 100}},
          {{100, 100}, {250, 110}, {400, 100}},
          {{100, 100}, {400, 100}},
          {{100, 100}, {400, 100}, {250, 400}},
          {{100, 100}, {400, 100}, {250, 400}},
          {{100, 100}, {400, 100}, {250, 400}}},
         {{No, No}, {No, No}, {0, 1}, {0, No, 1}, {0, 1}, {0, 1, No}, {0, 1, No}, {0, 1, 2}}},
        {"an object that left for good: its id ends, a later one there gets a fresh id",
         {{{100, 100}, {400, 100}},
          {{100, 100}, {400, 100}},
          {{100, 100}, {400, 100}},
          {{100, 100}},
          {{100, 100}},
          {{100, 100}},
          {{100, 100}},
          {{100, 100}},
          {{100, 100}, {400, 100}},
          {{100, 100}, {400, 100}},
          {{100, 100}, {400, 100}}},
         {{No, No}, {No, No}, {0, 1}, {0}, {0}, {0}, {0}, {0}, {0, No}, {0, No}, {0, 2}}},
        {"a sudden shift: the nearest-first choice for slot 0 would strand slot 1",
         // At pair 4 slot 0 lies nearer the right track's prediction, but only the
         // pairing left-left, right-right keeps both objects inside their gates.
         {{{100, 200, 30, 30}, {150, 200, 30, 30}},
          {{100, 200, 30, 30}, {150, 200, 30, 30}},
          {{100, 200, 30, 30}, {150, 200, 30, 30}},
          {{128, 200, 30, 30}, {170, 200, 30, 30}},
          {{128, 200, 30, 30}, {170, 200, 30, 30}}},
         {{No, No}, {No, No}, {0, 1}, {0, 1}, {0, 1}}},
        {"an object far beyond the gate is a new object, not the only track",
         {{{100, 100}}, {{100, 100}}, {{100, 100}}, {{500, 400}}, {{500, 400}}, {{500, 400}}},
         {{No}, {No}, {0}, {No}, {No}, {1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OptimalTracker tracker;
        const ScriptRun run = runScript(tracker, c.pairs);
        for (std::size_t p = 0; p < c.ids.size(); ++p)
            EXPECT_EQ(run.ids[p], c.ids[p]) << "pair " << p + 1;
    }
}

// The console lines: the old side names the track's id and its last centre, the new
// side the slot; unconfirmed objects print nothing; coasting tracks are unmatched.
TEST(OptimalTracker, ConsoleLines) {
    OptimalTracker tracker;
    const ScriptRun run = runScript(tracker, {{{100, 300}},
                                              {{110, 300}},
                                              {{120, 300}},
                                              {{400, 50}, {130, 300}},
                                              {{400, 50}},
                                              {{150, 300}, {400, 50}}});
    EXPECT_EQ(run.printed[0], "");
    EXPECT_EQ(run.printed[1], "");
    EXPECT_EQ(run.printed[2], "New object seen: ID0 (120,300).\n");
    const std::regex corresponding(
        "Corresponding old ID0 \\(120,300\\) to new ID 1 \\(130,300\\); distanced moved "
        "[0-9]+\\.[0-9]{6}\\.\n");
    EXPECT_TRUE(std::regex_match(run.printed[3], corresponding)) << run.printed[3];
    EXPECT_EQ(run.printed[4], "Unmatched old ID0 (130,300).\n");
    const std::regex back(
        "Corresponding old ID0 \\(130,300\\) to new ID 0 \\(150,300\\); distanced moved "
        "[0-9]+\\.[0-9]{6}\\.\nNew object seen: ID1 \\(400,50\\)\\.\n");
    EXPECT_TRUE(std::regex_match(run.printed[5], back)) << run.printed[5];
}

TEST(OptimalTracker, MovedIsTheDistanceFromTheTracksLastCentre) {
    OptimalTracker tracker;
    ObjectTable t1 = tableOf({{100, 100}}), t2 = tableOf({{103, 104}});
    testing::internal::CaptureStdout();
    tracker.track(t1);
    tracker.track(t2);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(t1[0].moved, 0.0);
    EXPECT_EQ(t2[0].moved, 5.0);
}

// A full table of tracks whose objects all vanish, replaced by as many elsewhere:
// the coasting tracks give up their entries, the newcomers get fresh ids.
TEST(OptimalTracker, FullTableMakesRoomForNewcomers) {
    Pair grid, elsewhere;
    for (int k = 0; k < ObjectCapacity; ++k) {
        grid.push_back({100 + 100 * (k % 10), 100 + 100 * (k / 10)});
        elsewhere.push_back({5000 + 100 * (k % 10), 5000 + 100 * (k / 10)});
    }
    OptimalTracker tracker;
    const ScriptRun run = runScript(tracker, {grid, grid, grid, elsewhere, elsewhere, elsewhere});
    for (int k = 0; k < ObjectCapacity; ++k) {
        EXPECT_EQ(run.ids[2][static_cast<std::size_t>(k)], k);
        EXPECT_EQ(run.ids[3][static_cast<std::size_t>(k)], No);
        EXPECT_EQ(run.ids[5][static_cast<std::size_t>(k)], ObjectCapacity + k);
    }
    EXPECT_LE(tracker.liveTracks(), TrackCapacity);
}

}  // namespace
}  // namespace scenediff
