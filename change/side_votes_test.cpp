#include "change/side_votes.h"

#include <gtest/gtest.h>

#include <string>

namespace scenediff {
namespace {

// One pair's figures where only the steps across the border differ (contrasts 1,
// edges 1, textures 0): lean = ln((cameraStep + 1) / (renderStep + 1)).
SideContrast steps(double camera, double render, double agreement = 0.0) {
    SideContrast c;
    c.camera = c.render = 1.0;
    c.cameraStep = camera;
    c.renderStep = render;
    c.agreement = agreement;
    return c;
}

// A pair that alone says "render" (steps 2 and 8: lean ln(3/9) = -1.10) follows the
// track's means once the track has stood out in the camera: steps sqrt(26 x 2) = 7.21
// and sqrt(2 x 8) = 4, lean ln(8.21/5) = 0.50, camera; other ids keep their own means.
TEST(SideVotes, TrackMeansDecide) {
    SideVotes votes;
    EXPECT_STREQ(sideName(votes.add(5, steps(26.0, 2.0), 1)), "camera");
    EXPECT_STREQ(sideName(votes.add(6, steps(2.0, 8.0), 1)), "render");
    EXPECT_STREQ(sideName(votes.add(5, steps(2.0, 8.0), 2)), "camera");
    // Three pairs: (26 x 2 x 2)^(1/3) = 4.70 against (2 x 8 x 8)^(1/3) = 5.04, lean
    // ln(5.70/6.04) = -0.06, within 0.3 of even: both.
    EXPECT_STREQ(sideName(votes.add(5, steps(2.0, 8.0), 3)), "both");
    // An object without a confirmed track: its own pair's side.
    EXPECT_STREQ(sideName(votes.add(-1, steps(2.0, 8.0), 3)), "render");
}

// The agreement of a track is the plain mean of its pairs' (a correlation, negative at
// times): steps 8 and 2 (lean ln 3 = 1.10, below 1.6) make it both when the agreement
// is above 0.5. Agreements 0.9, -0.2, 0.9 average 0.53: both, where a geometric mean
// with the negative one taken as 1e-3 would give 0.09, camera.
TEST(SideVotes, AgreementIsThePlainMean) {
    SideVotes votes;
    EXPECT_STREQ(sideName(votes.add(7, steps(8.0, 2.0, 0.9), 1)), "both");
    EXPECT_STREQ(sideName(votes.add(7, steps(8.0, 2.0, -0.2), 2)), "camera");
    EXPECT_STREQ(sideName(votes.add(7, steps(8.0, 2.0, 0.9), 3)), "both");
}

// Past Capacity ids the one seen longest ago is dropped: its next pair starts anew.
TEST(SideVotes, OldestIdGivesWay) {
    SideVotes votes;
    votes.add(0, steps(26.0, 2.0), 1);
    for (int id = 1; id <= SideVotes::Capacity; ++id) votes.add(id, steps(26.0, 2.0), 1 + id);
    EXPECT_STREQ(sideName(votes.add(0, steps(2.0, 8.0), 100)), "render");
    // Id 0 came back in the place of id 1 (seen longest ago then); id 2 kept its mean.
    EXPECT_STREQ(sideName(votes.add(2, steps(2.0, 8.0), 101)), "camera");
}

}  // namespace
}  // namespace scenediff
