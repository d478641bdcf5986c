#pragma once
// The objects of one frame pair and the fixed table that holds them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <opencv2/core/types.hpp>

namespace scenediff {

constexpr int ObjectCapacity = 100;

// The id of an object that has none yet (a track still to be confirmed).
constexpr std::int32_t NoObjectId = -1;

struct TrackedObject {
    std::int32_t id = 0;    // kept by the same physical object across frame pairs; >= 0,
                            // or NoObjectId while its track is unconfirmed
    bool valid = false;     // the slot holds an object
    std::int32_t cx = 0;    // box.x + box.width / 2
    std::int32_t cy = 0;    // box.y + box.height / 2
    std::int32_t area = 0;  // area enclosed by the outer contour, truncated
    float aspect = 0.0f;    // box height / box width
    cv::Rect box;           // upright bounding rectangle, level-0 pixels
    double moved = 0.0;     // distance from the matching object of the previous pair
};

// 100 slots; the valid slots always form a prefix.
using ObjectTable = std::array<TrackedObject, ObjectCapacity>;

// The number of valid slots, those before the first invalid one.
inline int validPrefix(const ObjectTable& table) {
    int n = 0;
    while (n < ObjectCapacity && table[static_cast<std::size_t>(n)].valid) ++n;
    return n;
}

}  // namespace scenediff
