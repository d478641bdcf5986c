// Fuzz target of the object tracker: previous and current tables with a valid prefix
// of any length (sometimes stray valid slots behind it), any field values (centres
// at the int limits, NaN, infinite or negative moved distances), and two frame
// pairs in a row as the driver runs them. Each current object must end with the id
// of one untaken previous object or a fresh one, and a finite distance moved.

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "tests/fuzz_check.h"
#include "tracking/object_table.h"
#include "tracking/tracker.h"

namespace {

// The run's identifier counter, which the tracker advances.
int nextObjectId = 0;

using namespace scenediff;
using fuzz::rawValue;

double anyMoved(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 4)) {
        case 0:
            return rawValue<double>(in);  // NaN, infinities, subnormals included
        case 1:
            return std::numeric_limits<double>::quiet_NaN();
        case 2:
            return in.ConsumeFloatingPointInRange(-1e10, 1e10);
        default:
            return in.ConsumeFloatingPointInRange(0.0, 100.0);
    }
}

// Ids below idLimit, as every id in a table comes from the counter before it.
void fillTable(FuzzedDataProvider& in, ObjectTable& table, int idLimit) {
    for (TrackedObject& o : table) o = TrackedObject{};
    const int valid = in.ConsumeIntegralInRange(0, ObjectCapacity);
    for (int i = 0; i < ObjectCapacity; ++i) {
        TrackedObject& o = table[static_cast<std::size_t>(i)];
        // The system keeps the valid slots a prefix; a stray valid slot behind it
        // must be ignored (or at least handled safely).
        o.valid = i < valid || (i < valid + 4 && in.ConsumeIntegralInRange(0, 7) == 0);
        if (!o.valid && i >= valid + 4) continue;
        o.id = in.ConsumeIntegralInRange(std::numeric_limits<int>::min(), idLimit - 1);
        o.cx = fuzz::anyCentre(in, 2);
        o.cy = fuzz::anyCentre(in, 2);
        o.area = in.ConsumeIntegral<int>();
        o.aspect = rawValue<float>(in);
        o.box = cv::Rect(in.ConsumeIntegral<int>(), in.ConsumeIntegral<int>(),
                         in.ConsumeIntegral<int>(), in.ConsumeIntegral<int>());
        o.moved = anyMoved(in);
    }
}

// One frame pair: ids are those of distinct previous slots or fresh ones, handed out
// in slot order from the counter.
void trackAndCheck(const ObjectTable& previous, ObjectTable& current) {
    const int firstFresh = nextObjectId;
    const ObjectTable before = current;
    const int handled = trackObjects(previous, current, nextObjectId);
    FUZZ_CHECK(handled == validPrefix(current));
    std::vector<bool> taken(ObjectCapacity, false);
    int fresh = firstFresh;
    for (int i = 0; i < handled; ++i) {
        const TrackedObject& o = current[static_cast<std::size_t>(i)];
        FUZZ_CHECK(std::isfinite(o.moved) && o.moved >= 0.0);
        FUZZ_CHECK(o.cx == before[static_cast<std::size_t>(i)].cx &&
                   o.cy == before[static_cast<std::size_t>(i)].cy);
        if (o.id >= firstFresh) {  // a fresh id: the next one in slot order
            FUZZ_CHECK(o.id == fresh && o.moved == 0.0);
            ++fresh;
            continue;
        }
        bool found = false;
        for (int j = 0; j < ObjectCapacity && !found; ++j) {
            const TrackedObject& p = previous[static_cast<std::size_t>(j)];
            if (p.valid && !taken[static_cast<std::size_t>(j)] && p.id == o.id) {
                taken[static_cast<std::size_t>(j)] = true;
                found = true;
            }
        }
        FUZZ_CHECK(found);
    }
    FUZZ_CHECK(nextObjectId == fresh);
    for (int i = handled; i < ObjectCapacity; ++i)  // slots past the prefix are not touched
        FUZZ_CHECK(std::memcmp(&current[static_cast<std::size_t>(i)],
                               &before[static_cast<std::size_t>(i)], sizeof(TrackedObject)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The tracker prints one line per object; keep fuzz runs quiet.
    fuzz::initOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // The counter only grows; start it anywhere that a run of 200 fresh ids cannot
    // carry past the int range (about 2^31 objects would be needed to get there).
    nextObjectId =
        in.ConsumeIntegralInRange(0, std::numeric_limits<int>::max() - 2 * ObjectCapacity);
    static ObjectTable previous, current, next;
    fillTable(in, previous, nextObjectId);
    fillTable(in, current, nextObjectId);
    fillTable(in, next, nextObjectId);
    trackAndCheck(previous, current);
    // The driver's hand-over to the next pair.
    copyObjectTable(current, previous);
    clearObjectTable(current);
    FUZZ_CHECK(validPrefix(current) == 0);
    trackAndCheck(previous, next);
    (void)objectDistance(previous[0], next[0]);
    (void)predictPosition(
        previous[static_cast<std::size_t>(in.ConsumeIntegralInRange(0, ObjectCapacity - 1))]);
    return 0;
}
