#pragma once
// Shared by the fuzz targets: a check that survives the fuzzer muting standard error,
// and quiet fuzz runs (the stages print their console lines on standard output).

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace scenediff::fuzz {

// A copy of the original standard error, which stays open when the fuzzer closes
// standard error (-close_fd_mask=2) to mute the system's notices.
inline int& checkFd() {
    static int fd = 2;
    return fd;
}

// Mutes standard output unless SCENEDIFF_FUZZ_VERBOSE is set, and keeps the copy of
// standard error for failed checks. Call from LLVMFuzzerInitialize.
inline void initOutput() {
    if (!std::getenv("SCENEDIFF_FUZZ_VERBOSE")) (void)std::freopen("/dev/null", "w", stdout);
    checkFd() = dup(2);
}

// Any bit pattern of T (NaN and infinities included for floating types) from the
// fuzzer's bytes; zero bits where the input has run out.
template <typename T>
T rawValue(FuzzedDataProvider& in) {
    T v{};
    const std::vector<std::uint8_t> b = in.ConsumeBytes<std::uint8_t>(sizeof v);
    if (!b.empty()) std::memcpy(&v, b.data(), b.size());
    return v;
}

// A centre coordinate: any int, an extreme of the range, or (weighted by
// plainShare) a plain value near a 640x480 frame.
inline int anyCentre(FuzzedDataProvider& in, int plainShare) {
    switch (in.ConsumeIntegralInRange(0, 1 + plainShare)) {
        case 0:
            return in.ConsumeIntegral<int>();
        case 1:
            return in.ConsumeBool() ? std::numeric_limits<int>::max()
                                    : std::numeric_limits<int>::min();
        default:
            return in.ConsumeIntegralInRange(-50, 700);
    }
}

}  // namespace scenediff::fuzz

#define FUZZ_CHECK(cond)                                                                         \
    do {                                                                                         \
        if (!(cond)) {                                                                           \
            dprintf(scenediff::fuzz::checkFd(), "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
                    #cond);                                                                      \
            std::abort();                                                                        \
        }                                                                                        \
    } while (0)
