#include "tracking/tracker.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "numeric/console.h"

namespace scenediff {

namespace {

constexpr double NoDistance = 10000000.0;  // start of every nearest search; no other limit
constexpr double PredictionFactor = 0.5;

// Truncation toward zero, clamped to the int range so the conversion stays defined
// for any moved value (NaN keeps the centre where it was).
int truncateCentre(double v, int fallback) {
    if (std::isnan(v)) return fallback;
    if (v >= 2147483647.0) return 2147483647;
    if (v <= -2147483648.0) return -2147483647 - 1;
    return static_cast<int>(v);
}

}  // namespace

double objectDistance(TrackedObject a, TrackedObject b) {
    // Squares in double from 64-bit differences: equal to the 32-bit sum wherever that
    // exists, and no overflow for centres far apart.
    const double dx = static_cast<double>(static_cast<std::int64_t>(a.cx) - b.cx);
    const double dy = static_cast<double>(static_cast<std::int64_t>(a.cy) - b.cy);
    const double s = dx * dx + dy * dy;
    return s > 0.0 ? std::sqrt(s) : 0.0;
}

TrackedObject predictPosition(TrackedObject o) {
    TrackedObject p = o;
    p.cx = truncateCentre(o.cx + o.moved * PredictionFactor, o.cx);
    p.cy = truncateCentre(o.cy + o.moved * PredictionFactor, o.cy);
    return p;
}

int newObjectId(int& nextId) {
    return nextId++;
}

void clearObjectTable(ObjectTable& table) {
    for (TrackedObject& o : table) o.valid = false;
}

void copyObjectTable(const ObjectTable& source, ObjectTable& destination) {
    destination = source;
}

int trackObjects(const ObjectTable& previous, ObjectTable& current, int& nextId) {
    bool matchedOld[ObjectCapacity] = {};
    int count = 0;

    for (int i = 0; i < ObjectCapacity && current[i].valid; ++i) {
        TrackedObject& cur = current[i];
        double best = NoDistance;
        int bestSlot = -1;
        // Downwards with a strict test: among equal distances the highest slot wins.
        for (int j = ObjectCapacity - 1; j >= 0; --j) {
            if (!previous[j].valid) continue;
            const TrackedObject predictedOld = predictPosition(previous[j]);
            const double d = objectDistance(cur, predictedOld);
            if (d < best && !matchedOld[j]) {
                best = d;
                bestSlot = j;
            }
        }
        if (bestSlot >= 0) {
            const TrackedObject& old = previous[bestSlot];
            cur.id = old.id;
            cur.moved = objectDistance(cur, old);  // to the actual centre, not the prediction
            matchedOld[bestSlot] = true;
            consolePrintf(
                "Corresponding old ID%d (%d,%d) to new ID %d (%d,%d); distanced moved %f.\n",
                bestSlot, old.cx, old.cy, i, cur.cx, cur.cy, best);
        } else {
            cur.id = newObjectId(nextId);
            cur.moved = 0.0;
            consolePrintf("New object seen: ID%d (%d,%d).\n", i, cur.cx, cur.cy);
        }
        ++count;
    }

    for (int j = 0; j < ObjectCapacity && previous[j].valid; ++j) {
        if (matchedOld[j]) continue;
        const TrackedObject& old = previous[j];
        consolePrintf("Unmatched old ID%d (%d,%d).\n", j, old.cx, old.cy);
        double best = NoDistance;
        int bestSlot = -1;
        // Upwards with a strict test: the lowest slot wins ties; paired objects count.
        for (int i = 0; i < ObjectCapacity && current[i].valid; ++i) {
            const double d = objectDistance(current[i], old);
            if (d < best) {
                best = d;
                bestSlot = i;
            }
        }
        if (bestSlot >= 0 && old.moved > best)
            consolePrintf("Could be new ID %d (%d,%d): dist=%d\n", bestSlot, current[bestSlot].cx,
                          current[bestSlot].cy, static_cast<int>(best));
    }
    return count;
}

}  // namespace scenediff
