#include "change/object_side.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace scenediff {
namespace {

// The decision from one pair's figures. Edges are 1 unless given and textures 0 (so a
// step s counts as (s + 1) / 5); lean = 0.25 ln(score A / score B) + ln(step A / step B).
TEST(ObjectSide, SideFromFigures) {
    struct Case {
        const char* name;
        double camera, render, cameraStep, renderStep;
        double agreement, cameraTexture, renderTexture, cameraEdge;
        const char* side;
    };
    const std::vector<Case> cases = {
        // 0.25 ln(1.5 / 1.4) + ln(60 / 5) = 2.50: the render's cluttered ring makes its
        // contrast high, but its border is no step.
        {"camera object, the render's ring cluttered", 1.5, 1.4, 59, 4, 0, 0, 0, 1, "camera"},
        // 0.25 ln(0.3 / 2) + ln(6 / 48) = -2.55.
        {"render object", 0.3, 2.0, 5, 47, 0, 0, 0, 1, "render"},
        // ln(21 / 18) = 0.15, within 0.3.
        {"even steps", 1, 1, 20, 17, 0, 0, 0, 1, "both"},
        // ln(45 / 15) = 1.10, within 1.6 with an agreement above 0.5 ...
        {"the same thing recoloured", 1, 1, 44, 14, 0.8, 0, 0, 1, "both"},
        // ... not with 0.3.
        {"unrelated structure", 1, 1, 44, 14, 0.3, 0, 0, 1, "camera"},
        // 0.25 ln(1.4 / 1.5) + ln(30 / 60) = -0.71, within 1.0, both contrasts above 1.3 ...
        {"two different things", 1.4, 1.5, 29, 59, 0, 0, 0, 1, "both"},
        // ... not when the camera's contrast is 1.2: -0.75, render.
        {"camera's region like its ring", 1.2, 1.5, 29, 59, 0, 0, 0, 1, "render"},
        // (21 / 5) / (21 / 30) = 6: ln 6 = 1.79; equal steps over B's texture of 25.
        {"B's step is its texture", 1, 1, 20, 20, 0, 0, 25, 1, "camera"},
        // 0.25 ln(2^2) = 0.35 with equal steps.
        {"A's border steeper", 1, 1, 10, 10, 0, 0, 0, 2, "camera"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SideContrast f;
        f.camera = c.camera;
        f.render = c.render;
        f.cameraStep = c.cameraStep;
        f.renderStep = c.renderStep;
        f.agreement = c.agreement;
        f.cameraTexture = c.cameraTexture;
        f.renderTexture = c.renderTexture;
        f.cameraEdge = c.cameraEdge;
        EXPECT_EQ(std::string(sideName(sideFromContrast(f))), c.side);
    }
}

}  // namespace
}  // namespace scenediff
