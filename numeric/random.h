#pragma once
// The process-wide random generator. Samplers seed it from the clock once per
// process; a fixed seed (tests, --seed) takes precedence over every later clock
// seeding, so a run with a fixed seed is reproducible.

namespace scenediff {

constexpr int RandomMax = 2147483646;

// Seeds the generator with `seed` now; later clock seedings are ignored.
void fixRandomSeed(unsigned seed);
// Seeds from the calendar time in seconds, unless a fixed seed was set.
void seedRandomFromClock();
// Next value, uniform in 0..RandomMax, like the C library's rand().
int randomInt();

}  // namespace scenediff
