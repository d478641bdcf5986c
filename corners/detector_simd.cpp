/*
 * Computes rows of corner responses and finds local maxima in a table band by band, with AVX2 or
 * AVX-512 kernels picked at run time through the Kernel argument. The kernel text is included once
 * per namespace under different macros, and the functions below only dispatch to it. No dispatcher
 * tests the CPU, so the matching support query must have returned true first. On other processors
 * both queries return false and the kernels are stubs.
 */
#include "corners/detector_simd.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SCENEDIFF_HAVE_X86 1
#endif

#include "corners/window_halves.h"

namespace scenediff {
namespace detector_simd {

#if defined(SCENEDIFF_HAVE_X86)

namespace avx2 {
// The target attribute enables the instruction set per function, so the rest of the file still
// runs on a CPU without it.
#define KERNEL __attribute__((target("avx2"))) inline
#define KERNEL_WIDE_DOUBLES 0
#include "corners/detector_simd_kernels.inc"
#undef KERNEL_WIDE_DOUBLES
#undef KERNEL
}  // namespace avx2

namespace avx512 {
#define KERNEL __attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512dq"))) inline
#define KERNEL_WIDE_DOUBLES 1
#include "corners/detector_simd_kernels.inc"
// GCC 12 takes the undefined vectors that the 512-bit intrinsics start from for
// uninitialised values (a false warning: every lane is written).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "corners/detector_simd_wide.inc"
#pragma GCC diagnostic pop
#undef KERNEL_WIDE_DOUBLES
#undef KERNEL
}  // namespace avx512

bool avx2Supported() {
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}

bool avx512Supported() {
    // These five features match the target list of the avx512 KERNEL macro; a feature added there
    // must be tested here too, or the kernels could hit an illegal instruction.
    static const bool supported =
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512dq");
    return supported;
}

int responseRow(Kernel k, const RowTable& image, int r, int c0, int c1, int T,
                std::int32_t* out) {
    return k == Kernel::Avx512 ? avx512::responseRowWide(image, r, c0, c1, T, out)
                               : avx2::responseRow(image, r, c0, c1, T, out);
}

BandMaxima::BandMaxima(Kernel kernel, int x0, int x1, int width)
    : kernel_(kernel),
      x0_(x0),
      x1_(x1),
      width_(width),
      lo_(x0 - 2),
      span_(x1 - x0 + 5 > 0 ? x1 - x0 + 5 : 0),
      pad_(x0 - 2 > 0 ? x0 - 2 : 0) {
    // One buffer per thread, reused without clearing: a second band built on the same thread
    // shares it and may move it, so only one may be in use at a time.
    thread_local std::vector<std::int32_t> scratch;
    // Columns x0 - 2 to x1 + 2 are kept: for x0 = 10, x1 = 20 that is 8 to 22, a span of 15,
    // giving 16 * 15 + 8 = 248 entries.
    const std::size_t size = static_cast<std::size_t>(16) * static_cast<std::size_t>(span_) +
                             static_cast<std::size_t>(pad_);
    if (scratch.size() < size) scratch.resize(size);
    ring_ = scratch.data();
}

void BandMaxima::addRow(const IntTable& t, int y) {
    if (kernel_ == Kernel::Avx512)
        avx512::rowMaximaWide(t[y], lo_, x1_ + 2, m3(y), m5(y));
    else
        avx2::rowMaxima(t[y], lo_, x1_ + 2, m3(y), m5(y));
}

// Rows y - 3 to y + 3 must have been added before this call.
void BandMaxima::findMaxima(const IntTable& t, int y, std::vector<std::int32_t>& maxima) {
    const std::int32_t* const three[7] = {m3(y - 3), m3(y - 2), m3(y - 1), m3(y),
                                          m3(y + 1), m3(y + 2), m3(y + 3)};
    const std::int32_t* const five[7] = {m5(y - 3), m5(y - 2), m5(y - 1), m5(y),
                                         m5(y + 1), m5(y + 2), m5(y + 3)};
    if (kernel_ == Kernel::Avx512)
        avx512::findMaximaWide(t, y, x0_, x1_, width_, three, five, maxima);
    else
        avx2::findMaxima(t, y, x0_, x1_, width_, three, five, maxima);
}

#else

bool avx2Supported() { return false; }
bool avx512Supported() { return false; }
int responseRow(Kernel, const RowTable&, int, int c0, int, int, std::int32_t*) { return c0; }
BandMaxima::BandMaxima(Kernel kernel, int x0, int x1, int width)
    : kernel_(kernel),
      x0_(x0),
      x1_(x1),
      width_(width),
      lo_(x0 - 2),
      span_(0),
      pad_(0),
      ring_(nullptr) {}
void BandMaxima::addRow(const IntTable&, int) {}
void BandMaxima::findMaxima(const IntTable&, int, std::vector<std::int32_t>&) {}

#endif

bool maximaBand(Kernel kernel, const IntTable& t, int y0, int y1, int x0, int x1, int width,
                std::vector<std::int32_t>& maxima) {
    // On false nothing is appended, and the caller still has to search a non-empty band another
    // way.
    if (x1 - x0 + 1 < 8 || y1 < y0) return false;
    BandMaxima band(kernel, x0, x1, width);
    // A row is searched once the three below it are in. For y0 = 10, y1 = 12, rows 7 to 15 are
    // added and row 10 is searched at y = 13, so t must be readable three rows beyond the band on
    // both sides.
    for (int y = y0 - 3; y <= y1 + 3; ++y) {
        band.addRow(t, y);
        if (y - 3 >= y0) band.findMaxima(t, y - 3, maxima);
    }
    return true;
}

}  // namespace detector_simd
}  // namespace scenediff
