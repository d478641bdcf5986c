#include "tracking/optimal_tracker.h"

#include <gtest/gtest.h>

#include <cmath>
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

// The lifetime rules at their ends, on a still object at (200, 200): three sightings
// in a row confirm it (a miss before that starts it again), a confirmed track coasts
// through three pairs without an object and keeps its id, the fourth ends it, and an
// object there afterwards is a new one with a new id.
TEST(OptimalTracker, LifetimesAtTheirEnds) {
    const Pair here = {{200, 200}}, none = {};
    struct Case {
        const char* name;
        std::vector<Pair> pairs;
        std::vector<std::vector<int>> ids;
        int unmatchedLines;  // "Unmatched old ID0" lines over the run
    } cases[] = {
        {"seen twice, missed, seen three times: confirmed at the third in a row",
         {here, here, none, here, here, here},
         {{No}, {No}, {}, {No}, {No}, {0}},
         0},
        {"three pairs missing: the id carries on",
         {here, here, here, none, none, none, here},
         {{No}, {No}, {0}, {}, {}, {}, {0}},
         3},
        {"four pairs missing: the track ends, the object comes back as id 1",
         {here, here, here, none, none, none, none, here, here, here},
         {{No}, {No}, {0}, {}, {}, {}, {}, {No}, {No}, {1}},
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OptimalTracker tracker;
        const ScriptRun run = runScript(tracker, c.pairs);
        int unmatched = 0;
        for (std::size_t p = 0; p < c.ids.size(); ++p) {
            EXPECT_EQ(run.ids[p], c.ids[p]) << "pair " << p + 1;
            unmatched += run.printed[p].find("Unmatched old ID0 (200,200).") != std::string::npos;
        }
        EXPECT_EQ(unmatched, c.unmatchedLines);
    }
}

// The gate, worked out apart from OpenCV's filter: per axis the state is (position,
// speed), x' = x + v per pair, acceleration noise q = 4 (sigma 2 px per pair per pair)
// as [q/4 q/2; q/2 q], measurement variance 9, a new track starting with variances 9
// and 225. A pair with the object corrects the prediction, a pair without leaves it.
// The gate is half the larger box side plus 3 standard deviations of the predicted
// centre, sqrt(P_pos + 9).
double expectedGate(const std::vector<bool>& seen, int side) {
    double a = 9.0, b = 0.0, c = 225.0;  // P = [a b; b c] after the first sighting
    const double q = 4.0, r = 9.0;
    double gate = 0.0;
    for (std::size_t k = 1; k <= seen.size(); ++k) {
        const double a2 = a + 2 * b + c + q / 4, b2 = b + c + q / 2, c2 = c + q;
        a = a2, b = b2, c = c2;
        gate = 0.5 * side + 3.0 * std::sqrt(a + r);
        if (k == seen.size() || !seen[k - 1]) continue;
        const double s = a + r, ka = a / s, kb = b / s;
        const double na = a - ka * a, nb = b - ka * b, nc = c - kb * b;
        a = na, b = nb, c = nc;
    }
    return gate;
}

// A still object, seen at (200, 200) for `before` pairs (and missing for `gap` more)
// jumps right by whole pixels: just inside the gate it keeps its id, one pixel more
// and it starts a new track while the old one coasts.
TEST(OptimalTracker, TheGateIsHalfTheBoxPlusThreeSigmas) {
    struct Case {
        const char* name;
        int side, before, gap;
    } cases[] = {
        {"40 px box after 4 sightings", 40, 4, 0},
        {"80 px box after 4 sightings", 80, 4, 0},
        {"40 px box after 6 sightings", 40, 6, 0},
        {"40 px box, coasting for 1 pair", 40, 4, 1},
        {"40 px box after 5 sightings, coasting for 2 pairs", 40, 5, 2},
    };
    for (const Case& c : cases) {
        std::vector<bool> seen(static_cast<std::size_t>(c.before - 1), true);
        seen.insert(seen.end(), static_cast<std::size_t>(c.gap), false);
        seen.push_back(true);  // the pair of the jump
        const double gate = expectedGate(seen, c.side);
        const int inside = static_cast<int>(std::floor(gate));
        // Whole-pixel jumps tell the two sides apart only when the gate is not one.
        ASSERT_GT(gate - inside, 0.05) << c.name;
        ASSERT_LT(gate - inside, 0.95) << c.name;
        for (const int jump : {inside, inside + 1}) {
            SCOPED_TRACE(std::string(c.name) + ", gate " + std::to_string(gate) + ", jump " +
                         std::to_string(jump));
            std::vector<Pair> pairs(static_cast<std::size_t>(c.before),
                                    Pair{{200, 200, c.side, c.side}});
            pairs.insert(pairs.end(), static_cast<std::size_t>(c.gap), Pair{});
            pairs.push_back({{200 + jump, 200, c.side, c.side}});
            OptimalTracker tracker;
            const ScriptRun run = runScript(tracker, pairs);
            EXPECT_EQ(run.ids.back(), std::vector<int>{jump == inside ? 0 : No});
            EXPECT_EQ(run.printed.back().find("Unmatched old ID0") != std::string::npos,
                      jump != inside)
                << run.printed.back();
        }
    }
}

}  // namespace
}  // namespace scenediff
