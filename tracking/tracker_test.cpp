/*
 * Checks the tracker on small hand-built tables, comparing ids, moved distances and, in the
 * tracking tests, the exact printed lines. The tracking tests build a previous and a current
 * table, run them through the fixture's capturing wrapper, then read the results from the current
 * table, the stored count and the identifier counter. Prediction, distance, copying, clearing and
 * id hand-out are also called directly. Because whole output strings are compared, a change to the
 * wording or order of the tracker's messages breaks these tests even when the pairing stays right.
 */
#include "tracking/tracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace scenediff {
namespace {

// With moved left at 0 the predicted centre equals the object's own centre, so pairing distances
// can be read straight off the coordinates.
TrackedObject object(int cx, int cy, int id = 0, double moved = 0.0) {
    TrackedObject o;
    o.valid = true;
    o.cx = cx;
    o.cy = cy;
    o.id = id;
    o.moved = moved;
    return o;
}

// Fills slots from 0 without gaps, which makes the list the valid prefix that trackObjects walks;
// the slots behind it rely on value initialisation to be invalid. The list must not be longer than
// the table, as nothing checks its size here.
ObjectTable table(const std::vector<TrackedObject>& objects) {
    ObjectTable t{};
    for (std::size_t i = 0; i < objects.size(); ++i) t[i] = objects[i];
    return t;
}

class Tracker : public testing::Test {
  protected:
    void SetUp() override {
        nextObjectId = 0;
        clearObjectTable(oldObjects);
    }

    // Runs trackObjects and returns what it printed.
    std::string track(const ObjectTable& previous, ObjectTable& current) {
        // The capture has to start before the call and be ended after it, since GetCapturedStdout
        // both stops it and hands back the text.
        testing::internal::CaptureStdout();
        count = trackObjects(previous, current, nextObjectId);
        return testing::internal::GetCapturedStdout();
    }

    // Starts at a value trackObjects cannot return, because its count begins at 0 and only rises.
    int count = -1;
    int nextObjectId = 0;  // the run's identifier counter
    ObjectTable oldObjects{};
};

TEST_F(Tracker, FirstPairGetsFreshIdsInSlotOrder) {
    nextObjectId = 7;
    // Id 99 and moved 4.0 are stale on purpose: with no valid previous slot, both must be
    // overwritten by a fresh id and 0.
    ObjectTable current = table({object(10, 20, 99, 4.0), object(30, 40, 99, 4.0)});
    const std::string printed = track(oldObjects, current);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(current[0].id, 7);
    EXPECT_EQ(current[1].id, 8);
    EXPECT_EQ(current[0].moved, 0.0);
    EXPECT_EQ(nextObjectId, 9);
    EXPECT_EQ(printed,
              "New object seen: ID0 (10,20).\n"
              "New object seen: ID1 (30,40).\n");
}

TEST_F(Tracker, ObjectKeepsItsIdOverThreePairs) {
    // Pair 1 -> 2: moves by (3, 4); a first-time object is predicted at its centre.
    ObjectTable previous = table({object(100, 100, 5)});
    ObjectTable current = table({object(103, 104)});
    std::string printed = track(previous, current);
    EXPECT_EQ(current[0].id, 5);
    EXPECT_EQ(current[0].moved, 5.0);
    EXPECT_EQ(printed,
              "Corresponding old ID0 (100,100) to new ID 0 (103,104); distanced moved 5.000000.\n");

    // Pair 2 -> 3: predicted at (103 + 2, 104 + 2); an object right there is at 0.
    ObjectTable third = table({object(105, 106)});
    // The table just tracked now serves as the previous one, so the moved value of 5 written by
    // the first call drives this prediction: 103 + 2.5 = 105.5 becomes 105, and 104 + 2.5 = 106.5
    // becomes 106.
    printed = track(current, third);
    EXPECT_EQ(third[0].id, 5);
    EXPECT_DOUBLE_EQ(third[0].moved, std::sqrt(8.0));  // to the actual previous centre
    EXPECT_EQ(printed,
              "Corresponding old ID0 (103,104) to new ID 0 (105,106); distanced moved 0.000000.\n");
    // Both pairings reused id 5, so the counter was never advanced.
    EXPECT_EQ(nextObjectId, 0);
}

TEST_F(Tracker, Prediction) {
    struct Case {
        const char* name;
        TrackedObject o;
        int cx, cy;
    } cases[] = {
        {"first seen: its own centre", object(40, 50), 40, 50},
        {"moved 5: plus 2 on both axes", object(40, 50, 0, 5.0), 42, 52},
        {"negative centre truncates toward zero", object(-10, -10, 0, 5.0), -7, -7},
    };
    // Truncation is applied to the sum, not to the half step: 40 + 2.5 = 42.5 gives 42, while -10
    // + 2.5 = -7.5 gives -7, where rounding down would give -8.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TrackedObject p = predictPosition(c.o);
        EXPECT_EQ(p.cx, c.cx);
        EXPECT_EQ(p.cy, c.cy);
    }
}

TEST_F(Tracker, Distances) {
    EXPECT_EQ(objectDistance(object(7, 9), object(7, 9)), 0.0);
    EXPECT_EQ(objectDistance(object(0, 0), object(-3, 4)), 5.0);
    // Far-apart centres do not overflow.
    EXPECT_DOUBLE_EQ(objectDistance(object(2000000000, 0), object(-2000000000, 0)), 4e9);
}

// Both previous objects lie 10 away. The search runs downwards, so slot 1 sets the best first and
// slot 0 fails the strict comparison. Slot 0 then gets no hint, as its moved of 0 is not above 10.
TEST_F(Tracker, EqualDistancesGoToTheHigherPreviousSlot) {
    ObjectTable previous = table({object(40, 50, 11), object(60, 50, 12)});
    ObjectTable current = table({object(50, 50)});
    const std::string printed = track(previous, current);
    EXPECT_EQ(current[0].id, 12);
    EXPECT_EQ(printed,
              "Corresponding old ID1 (60,50) to new ID 0 (50,50); distanced moved 10.000000.\n"
              "Unmatched old ID0 (40,50).\n");
}

// Pairing is greedy in slot order: both current objects are nearest to (100,100), at 1 and 2, and
// slot 0 claims it. Slot 1 is left with (400,100) at 298, since no distance is too large to pair,
// or with a fresh id when nothing is untaken.
TEST_F(Tracker, EarlierCurrentSlotTakesTheSharedNearestObject) {
    struct Case {
        const char* name;
        std::vector<TrackedObject> previous;
        int secondId;  // id handed to current slot 1
        std::string printed;
    } cases[] = {
        {"the other takes the next nearest untaken",
         {object(100, 100, 3), object(400, 100, 4)},
         4,
         "Corresponding old ID0 (100,100) to new ID 0 (101,100); distanced moved 1.000000.\n"
         "Corresponding old ID1 (400,100) to new ID 1 (102,100); distanced moved 298.000000.\n"},
        {"the other gets a fresh id",
         {object(100, 100, 3)},
         0,
         "Corresponding old ID0 (100,100) to new ID 0 (101,100); distanced moved 1.000000.\n"
         "New object seen: ID1 (102,100).\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is set up once per test, not per case, so the counter is reset here to keep
        // the expected fresh id independent of earlier cases.
        nextObjectId = 0;
        ObjectTable current = table({object(101, 100), object(102, 100)});
        const std::string printed = track(table(c.previous), current);
        EXPECT_EQ(current[0].id, 3);
        EXPECT_EQ(current[1].id, c.secondId);
        EXPECT_EQ(printed, c.printed);
    }
}

// Hints measure from the old object's actual centre: (50,13) to (12,10) is sqrt(1444 + 9), about
// 38.1, printed as 38. A moved of 45 exceeds that and 30 does not; an exact 38 against 38 fails
// the strict test.
TEST_F(Tracker, UnmatchedLinesAndHints) {
    struct Case {
        const char* name;
        std::vector<TrackedObject> previous, current;
        std::string tail;  // what follows the lines of the current objects
    } cases[] = {
        {"hint when it moved farther than the nearest current object lies",
         {object(10, 10, 1), object(50, 13, 2, 45.0)},
         {object(12, 10)},
         "Unmatched old ID1 (50,13).\n"
         "Could be new ID 0 (12,10): dist=38\n"},
        {"no hint when it moved less",
         {object(10, 10, 1), object(50, 13, 2, 30.0)},
         {object(12, 10)},
         "Unmatched old ID1 (50,13).\n"},
        {"no hint when moved equals the distance",
         {object(0, 0, 1), object(40, 0, 2, 38.0)},
         {object(2, 0)},
         "Unmatched old ID1 (40,0).\n"},
        {"equal distances hint the lower current slot, paired or not",
         {object(10, 10, 1), object(90, 10, 2), object(50, 10, 3, 45.0)},
         {object(12, 10), object(88, 10)},
         "Unmatched old ID2 (50,10).\n"
         "Could be new ID 0 (12,10): dist=38\n"},
        {"no hint when the current pair is empty",
         {object(50, 10, 2, 30.0)},
         {},
         "Unmatched old ID0 (50,10).\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ObjectTable current = table(c.current);
        const std::string printed = track(table(c.previous), current);
        EXPECT_EQ(count, static_cast<int>(c.current.size()));
        // All lines for current objects come before the first unmatched one, so cutting there
        // leaves just the part under test. The npos check matters because substr throws on a start
        // beyond the end.
        const std::size_t at = printed.find("Unmatched");
        EXPECT_EQ(at == std::string::npos ? std::string() : printed.substr(at), c.tail);
    }
}

TEST_F(Tracker, TablesClearAndCopy) {
    ObjectTable source = table({object(1, 2, 3, 4.0), object(5, 6, 7, 8.0)});
    ObjectTable destination{};
    copyObjectTable(source, destination);
    EXPECT_TRUE(destination[1].valid);
    EXPECT_EQ(destination[1].id, 7);
    EXPECT_EQ(destination[1].moved, 8.0);
    clearObjectTable(destination);
    for (const TrackedObject& o : destination) EXPECT_FALSE(o.valid);
    // A cleared slot still holds its old centre, so valid must be checked before any other field
    // is used.
    EXPECT_EQ(destination[1].cx, 5);  // other fields stay
    int counter = 0;
    EXPECT_EQ(newObjectId(counter), 0);
    EXPECT_EQ(newObjectId(counter), 1);
    EXPECT_EQ(counter, 2);
}

}  // namespace
}  // namespace scenediff
