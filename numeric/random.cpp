/*
 * Keeps one process-wide engine in a function-local static, built on first use, so the three
 * functions below share its state and the flag that makes a fixed seed outlast later clock
 * seedings.
 */
#include "numeric/random.h"

#include <ctime>
#include <random>

namespace scenediff {
namespace {

struct Generator {
    std::minstd_rand engine{1u};
    bool fixed = false;
};

Generator& generator() {
    static Generator g;
    return g;
}

}  // namespace

void fixRandomSeed(unsigned seed) {
    generator().engine.seed(seed);
    generator().fixed = true;
}

void seedRandomFromClock() {
    if (generator().fixed) return;
    generator().engine.seed(static_cast<unsigned>(std::time(nullptr)));
}

int randomInt() {
    // minstd_rand yields 1..2^31-2; shift to start at 0.
    return static_cast<int>(generator().engine() - 1u);
}

}  // namespace scenediff
