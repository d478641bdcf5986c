#pragma once
// Random draws of the samplers. Every draw comes from the calling thread's current
// generator: the one a RandomScope installed (a pipeline's own, while it runs a
// pair), else the process-wide one. A fixed seed (tests, --seed) takes precedence
// over every later clock seeding of that generator, so a run with a fixed seed is
// reproducible.

#include <random>

namespace scenediff {

constexpr int RandomMax = 2147483646;

// One stream of draws: minstd_rand, seeded from the clock unless a seed was fixed.
class RandomGenerator {
  public:
    // Seeds with `seed` now; later clock seedings are ignored.
    void fix(unsigned seed) {
        engine_.seed(seed);
        fixed_ = true;
    }
    // Seeds from the calendar time in seconds, unless a fixed seed was set.
    void seedFromClock();
    // Next value, uniform in 0..RandomMax, like the C library's rand().
    int next() {
        // minstd_rand yields 1..2^31-2; shift to start at 0.
        return static_cast<int>(engine_() - 1u);
    }

  private:
    std::minstd_rand engine_{1u};
    bool fixed_ = false;
};

// While alive, the calling thread draws from `generator` (scopes nest).
class RandomScope {
  public:
    explicit RandomScope(RandomGenerator& generator);
    ~RandomScope();
    RandomScope(const RandomScope&) = delete;
    RandomScope& operator=(const RandomScope&) = delete;

  private:
    RandomGenerator* previous_;
};

// The three below act on the calling thread's current generator.
// Seeds it with `seed` now; later clock seedings are ignored.
void fixRandomSeed(unsigned seed);
// Seeds it from the calendar time in seconds, unless a fixed seed was set.
void seedRandomFromClock();
// Its next value, uniform in 0..RandomMax.
int randomInt();

}  // namespace scenediff
