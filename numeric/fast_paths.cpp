#include "numeric/fast_paths.h"

#include <atomic>

namespace scenediff {
namespace {

// Atomic so that benchmarks or tools that run stages on several threads read a
// defined value; relaxed order is enough for a flag that guards no other data.
std::atomic<bool> fastPathsOn{true};

}  // namespace

void setFastPaths(bool on) {
    fastPathsOn.store(on, std::memory_order_relaxed);
}

bool fastPaths() {
    return fastPathsOn.load(std::memory_order_relaxed);
}

}  // namespace scenediff
