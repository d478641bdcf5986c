// Fuzz target of the optimal tracker: a run of up to eight frame pairs, each with a
// valid prefix of any length, centres anywhere up to the int limits, any box sizes,
// objects that repeat, jump or vanish. In every pair each object keeps its centre
// and box, ends with no id or an id already handed out, no two objects share an id,
// moved is finite and not negative, and the track table stays within its capacity.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>

#include "tests/fuzz_check.h"
#include "tracking/object_table.h"
#include "tracking/optimal_tracker.h"

namespace {

using namespace scenediff;

// v + d, kept inside the int range.
int nudged(int v, int d) {
    const std::int64_t w = static_cast<std::int64_t>(v) + d;
    return static_cast<int>(std::clamp<std::int64_t>(w, std::numeric_limits<int>::min(),
                                                     std::numeric_limits<int>::max()));
}

void fillPair(FuzzedDataProvider& in, const ObjectTable& last, ObjectTable& table) {
    for (TrackedObject& o : table) o = TrackedObject{};
    const int valid = in.ConsumeIntegralInRange(0, ObjectCapacity);
    for (int i = 0; i < valid; ++i) {
        TrackedObject& o = table[static_cast<std::size_t>(i)];
        o.valid = true;
        o.id = in.ConsumeIntegral<int>();  // stale: the tracker sets it
        o.moved = fuzz::rawValue<double>(in);
        const TrackedObject& before = last[static_cast<std::size_t>(i)];
        if (before.valid && in.ConsumeBool()) {
            // The same object again, a little moved: exercises matching and coasting.
            o.cx = nudged(before.cx, in.ConsumeIntegralInRange(-30, 30));
            o.cy = nudged(before.cy, in.ConsumeIntegralInRange(-30, 30));
            o.box = before.box;
        } else {
            o.cx = fuzz::anyCentre(in, 3);
            o.cy = fuzz::anyCentre(in, 3);
            o.box = cv::Rect(in.ConsumeIntegral<int>(), in.ConsumeIntegral<int>(),
                             in.ConsumeIntegral<int>(), in.ConsumeIntegral<int>());
        }
    }
    // A stray valid slot behind the prefix must be left alone.
    if (valid + 1 < ObjectCapacity && in.ConsumeIntegralInRange(0, 7) == 0)
        table[static_cast<std::size_t>(valid + 1)].valid = true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::initOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    OptimalTracker tracker;
    static ObjectTable current, last, before;
    for (TrackedObject& o : last) o = TrackedObject{};
    std::int64_t handedOut = 0;  // ids are 0, 1, 2, ... in order of confirmation
    const int pairs = in.ConsumeIntegralInRange(1, 8);
    for (int p = 0; p < pairs; ++p) {
        fillPair(in, last, current);
        before = current;
        const int prefix = validPrefix(current);
        FUZZ_CHECK(tracker.track(current) == prefix);
        FUZZ_CHECK(tracker.liveTracks() <= TrackCapacity);
        std::set<int> ids;
        std::int64_t newest = handedOut - 1;
        for (int i = 0; i < prefix; ++i) {
            const TrackedObject& o = current[static_cast<std::size_t>(i)];
            const TrackedObject& b = before[static_cast<std::size_t>(i)];
            FUZZ_CHECK(o.cx == b.cx && o.cy == b.cy && o.box == b.box);
            FUZZ_CHECK(std::isfinite(o.moved) && o.moved >= 0.0);
            if (o.id == NoObjectId) continue;
            FUZZ_CHECK(o.id >= 0 && ids.insert(o.id).second);
            if (o.id > newest) newest = o.id;
        }
        // Ids confirmed in this pair continue the sequence without gaps.
        for (std::int64_t id = handedOut; id <= newest; ++id)
            FUZZ_CHECK(ids.count(static_cast<int>(id)) == 1);
        handedOut = newest + 1;
        for (int i = prefix; i < ObjectCapacity; ++i)
            FUZZ_CHECK(std::memcmp(&current[static_cast<std::size_t>(i)],
                                   &before[static_cast<std::size_t>(i)],
                                   sizeof(TrackedObject)) == 0);
        last = current;
    }
    return 0;
}
