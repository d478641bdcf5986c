/*
 * A thread-local pointer picks the generator the free functions use; scopes save and restore it.
 */
#include "numeric/random.h"

#include <ctime>

namespace scenediff {
namespace {

RandomGenerator& processGenerator() {
    static RandomGenerator g;
    return g;
}

// Starts null in each new thread, so a worker does not inherit its creator's scope.
thread_local RandomGenerator* current = nullptr;

RandomGenerator& generator() {
    return current != nullptr ? *current : processGenerator();
}

}  // namespace

void RandomGenerator::seedFromClock() {
    if (fixed_) return;
    // Whole seconds: two seedings within one second restart the same sequence.
    engine_.seed(static_cast<unsigned>(std::time(nullptr)));
}

RandomScope::RandomScope(RandomGenerator& generator) : previous_(current) {
    current = &generator;
}

RandomScope::~RandomScope() {
    // Correct only if scopes end in reverse order on their own thread.
    current = previous_;
}

void fixRandomSeed(unsigned seed) {
    generator().fix(seed);
}

void seedRandomFromClock() {
    generator().seedFromClock();
}

int randomInt() {
    return generator().next();
}

}  // namespace scenediff
