#include "change/side_votes.h"

#include <gtest/gtest.h>

#include <string>

namespace scenediff {
namespace {

SideContrast contrast(double camera, double render) {
    SideContrast c;
    c.camera = camera;
    c.render = render;
    return c;
}

// A pair that alone says "render" (1.0 > 1.2 x 0.5, camera below 1.3) follows the
// track's means once the track has stood out in the camera: sqrt(3 x 0.5) = 1.22
// against sqrt(0.5 x 1.0) = 0.71, camera; other ids keep their own means.
TEST(SideVotes, TrackMeansDecide) {
    SideVotes votes;
    EXPECT_STREQ(sideName(votes.add(5, contrast(3.0, 0.5), 1)), "camera");
    EXPECT_STREQ(sideName(votes.add(6, contrast(0.5, 1.0), 1)), "render");
    EXPECT_STREQ(sideName(votes.add(5, contrast(0.5, 1.0), 2)), "camera");
    // Three pairs: (3 x 0.5 x 0.5)^(1/3) = 0.91 against (0.5 x 1 x 1)^(1/3) = 0.79,
    // within 1.2 times of each other: both.
    EXPECT_STREQ(sideName(votes.add(5, contrast(0.5, 1.0), 3)), "both");
    // An object without a confirmed track: its own pair's side.
    EXPECT_STREQ(sideName(votes.add(-1, contrast(0.5, 1.0), 3)), "render");
}

// Past Capacity ids the one seen longest ago is dropped: its next pair starts anew.
TEST(SideVotes, OldestIdGivesWay) {
    SideVotes votes;
    votes.add(0, contrast(3.0, 0.5), 1);
    for (int id = 1; id <= SideVotes::Capacity; ++id) votes.add(id, contrast(3.0, 0.5), 1 + id);
    EXPECT_STREQ(sideName(votes.add(0, contrast(0.5, 1.0), 100)), "render");
    // Id 0 came back in the place of id 1 (seen longest ago then); id 2 kept its mean.
    EXPECT_STREQ(sideName(votes.add(2, contrast(0.5, 1.0), 101)), "camera");
}

}  // namespace
}  // namespace scenediff
