/*
 * Gates formatted output on a per-thread flag, which scope objects save, replace and restore.
 */
#include "numeric/console.h"

#include <cstdarg>
#include <cstdio>

namespace scenediff {
namespace {

thread_local bool on = true;

}  // namespace

int consolePrintf(const char* format, ...) {
    if (!on) return 0;
    va_list args;
    va_start(args, format);
    const int written = std::vprintf(format, args);
    va_end(args);
    return written;
}

bool consoleOn() {
    return on;
}

// The old value is saved before the body overwrites it.
ConsoleScope::ConsoleScope(bool turnOn) : previous_(on) {
    on = turnOn;
}

// Must run on the constructing thread, whose flag was saved.
ConsoleScope::~ConsoleScope() {
    on = previous_;
}

}  // namespace scenediff
