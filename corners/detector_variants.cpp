/*
 * Scores how strongly a cell differs from its surroundings by summing squared differences at the
 * two ends of lines through it. Each measure checks its reach before reading, rejects weak lines
 * against T, and then either takes a minimum or lowers it by interpolating between neighbouring
 * lines. The radius-1 float measures share the ring of differences, the closed form and the final
 * conversion to int. The index helpers at the end are independent of the measures and share one
 * scan.
 */
#include "corners/detector_variants.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace scenediff {
namespace {

bool insideTable(const IntTable& t, int r, int c, int reach) {
    return r >= reach && c >= reach && r + reach < t.rowCount() && c + reach < t.colCount();
}

// tableResponseInt clamps differences to 2^14, so its line sums stay at or below 2 * 2^28 = 2^29
// and this bound is only a guard there.
int saturate(std::int64_t v) {
    return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(),
                                                     std::numeric_limits<int>::max()));
}

// A line through (r, c) given by one end offset; the other end is its mirror image.
struct Line {
    int dr, dc;
};

// Grouped minimum over lines: each group's minimum must exceed T, the result is the
// minimum of all groups. Grey values keep every sum within 2 * 255^2.
template <std::size_t Groups>
int groupedMinimum(const RowTable& image, int r, int c, int T, const Line (&lines)[Groups][2]) {
    const int C = image[r][c];
    int best = std::numeric_limits<int>::max();
    for (const auto& group : lines) {
        int m = std::numeric_limits<int>::max();
        for (const Line& l : group) {
            const int a = image[r + l.dr][c + l.dc] - C;
            const int b = image[r - l.dr][c - l.dc] - C;
            m = std::min(m, a * a + b * b);
        }
        // Equality rejects, and one failing group settles the result, so the later groups are not
        // read.
        if (m <= T) return 0;
        best = std::min(best, m);
    }
    return best;
}

// The two lines of each group are perpendicular, for example (1, 2) and (2, -1). Only one end is
// stored, because groupedMinimum mirrors it.
constexpr Line R1Lines[2][2] = {{{0, 1}, {1, 0}}, {{1, 1}, {1, -1}}};
constexpr Line R2Lines[3][2] = {{{0, 2}, {2, 0}}, {{1, 2}, {2, -1}}, {{2, 1}, {1, -2}}};
constexpr Line R3Lines[4][2] = {
    {{0, 3}, {3, 0}}, {{1, 3}, {3, -1}}, {{2, 2}, {2, -2}}, {{3, 1}, {1, -3}}};

// The eight radius-1 differences to the centre.
struct Ring1 {
    // ring1() fills this by position, so the order here and in its return statement must stay the
    // same.
    float e, w, s, n, se, nw, sw, ne;
};

// The detector's closed form on single-precision differences: the smaller
// eigenvalue-like term of the row/column pair when they are anticorrelated.
float closedFormResponse(float rH, float rV, const Ring1& d, int T) {
    const float X = d.e * d.s + d.w * d.n;
    const float Y = d.e * d.n + d.s * d.w;
    // m is the more negative of the two ways to pair row ends with column ends. With e = 30, w =
    // 10, s = 10, n = -20: X = 100, Y = -500, so m = -500. Then rH = 1000 and rV = 500 give k =
    // trunc(1118.03) = 1118 and R = (1500 - 1118) / 2 = 191.
    const float m = std::min(X, Y);
    if (m < 0.0f) {
        const double diff = static_cast<double>(rH) - static_cast<double>(rV);
        const double k = std::trunc(std::sqrt(diff * diff + 4.0 * static_cast<double>(m) * m));
        float R = (rH + rV - static_cast<float>(k)) / 2.0f;
        if (static_cast<double>(R) < T) R = 0.0f;
        return R;
    }
    // Without anticorrelation the weaker line decides; both callers have already checked that rH
    // and rV exceed T.
    return std::min(rH, rV);
}

int truncated(float R) {
    // Truncation toward zero; out-of-range or NaN values (large int tables only) saturate
    // or give 0 instead of being undefined.
    if (!(R == R)) return 0;
    // 2^31 is exact in single precision while INT_MAX is not, so the comparison is with 2^31 and
    // excludes every value the cast could not hold.
    if (R >= 2147483648.0f) return std::numeric_limits<int>::max();
    if (R <= -2147483648.0f) return std::numeric_limits<int>::min();
    return static_cast<int>(R);
}

template <typename RowsT>
Ring1 ring1(const RowsT& t, int r, int c) {
    // Subtracting in 64 bits keeps the difference of two extreme ints from overflowing before it
    // is rounded to float.
    const std::int64_t C = t[r][c];
    auto d = [&](int dr, int dc) {
        return static_cast<float>(static_cast<std::int64_t>(t[r + dr][c + dc]) - C);
    };
    return {d(0, 1), d(0, -1), d(1, 0), d(-1, 0), d(1, 1), d(-1, -1), d(1, -1), d(-1, 1)};
}

}  // namespace

int minChangeR1(const RowTable& image, int r, int c, int T) {
    if (!image.holds(r, c, 1)) return 0;
    return groupedMinimum(image, r, c, T, R1Lines);
}

int minChangeR2(const RowTable& image, int r, int c, int T) {
    if (!image.holds(r, c, 2)) return 0;
    return groupedMinimum(image, r, c, T, R2Lines);
}

int minChangeR3(const RowTable& image, int r, int c, int T) {
    if (!image.holds(r, c, 3)) return 0;
    return groupedMinimum(image, r, c, T, R3Lines);
}

int tableResponse(const IntTable& table, int r, int c, int T, bool closedForm) {
    if (!insideTable(table, r, c, 1)) return 0;
    const Ring1 d = ring1(table, r, c);
    const float rH = d.e * d.e + d.w * d.w;
    const float rV = d.s * d.s + d.n * d.n;
    float R = 0.0f;
    if (closedForm) {
        // The closed form uses only the row and column lines, so the diagonals are not tested
        // against T here.
        if (rH <= T || rV <= T) return 0;
        R = closedFormResponse(rH, rV, d, T);
        return truncated(R);
    }
    if (rH <= T) return 0;
    const float rD1 = d.se * d.se + d.nw * d.nw;
    const float rD2 = d.sw * d.sw + d.ne * d.ne;
    if (rV <= T || rD1 <= T || rD2 <= T) return 0;
    // Each B belongs to a line and a diagonal beside it. Blending the line's two differences
    // towards the diagonal's by a fraction f gives the response line + 2fB + f^2 (other - line -
    // 2B), which is smallest at f = -B / (other - line - 2B).
    const float B1 = d.e * d.se + d.w * d.nw - rH;
    const float B2 = d.s * d.se + d.n * d.nw - rV;
    const float B3 = d.s * d.sw + d.n * d.ne - rV;
    const float B4 = d.w * d.sw + d.e * d.ne - rH;
    // Valid only under the guards below: -B > 0 and other - line - B > 0 add up to the divisor, so
    // it is positive, and the minimum lies strictly between the two lines. For e = 20, w = 10, se
    // = 10, nw = -20: rH = rD1 = 500 and B1 = -500, giving 500 - 500^2 / 1000 = 250.
    auto refine = [](float line, float other, float B) {
        const double b = B;
        return static_cast<float>(static_cast<double>(line) -
                                  b * b / (static_cast<double>(other) - line - 2.0 * b));
    };
    // Slots 3 and 4 start from the diagonals although their pairs refine rV and rH. Starting them
    // from rV and rH would leave the plain diagonal responses out of the minimum altogether.
    float slot1 = rH, slot2 = rV, slot3 = rD1, slot4 = rD2;
    if (B1 < 0 && rD1 - rH - B1 > 0) slot1 = refine(rH, rD1, B1);
    if (B2 < 0 && rD1 - rV - B2 > 0) slot2 = refine(rV, rD1, B2);
    if (B3 < 0 && rD2 - rV - B3 > 0) slot3 = refine(rV, rD2, B3);
    if (B4 < 0 && rD2 - rH - B4 > 0) slot4 = refine(rH, rD2, B4);
    R = std::min(std::min(slot1, slot2), std::min(slot3, slot4));
    // Interpolation can drop below T even though all four lines passed; a result equal to T is
    // kept.
    if (static_cast<double>(R) < T) R = 0.0f;
    return truncated(R);
}

int tableResponseInt(const IntTable& table, int r, int c, int T, bool closedForm) {
    if (closedForm || !insideTable(table, r, c, 1)) return 0;
    // Differences clamped to +-2^14 keep m^2 inside 64 bits (|m| <= 2^30); grey values
    // and block sums (differences up to 16 * 255) are far inside, so exact.
    const std::int64_t C = table[r][c];
    // C is 64 bits wide, so the subtraction is done in 64 bits and cannot overflow before the
    // clamp.
    auto diff = [&](int rr, int cc) {
        constexpr std::int64_t Limit = std::int64_t{1} << 14;
        return std::clamp<std::int64_t>(table[rr][cc] - C, -Limit, Limit);
    };
    const std::int64_t e = diff(r, c + 1), w = diff(r, c - 1);
    const std::int64_t s = diff(r + 1, c), n = diff(r - 1, c);
    const std::int64_t rH = e * e + w * w;
    if (rH <= T) return 0;
    const std::int64_t rV = s * s + n * n;
    if (rV <= T) return 0;
    const std::int64_t m = std::min(rV - e * s - w * n, rV - e * n - s * w);
    if (m <= 0) return saturate(std::min(rH, rV));
    const std::int64_t t = rH - rV + m;
    // With m > 0 and t > 0 the divisor t + m is positive. The quotient is truncated: rV = 500, m =
    // 400, t = 900 gives 500 - 123 = 377.
    if (t > 0) return saturate(rV - m * m / (t + m));
    return 0;
}

int pixelResponseHV(const RowTable& image, int r, int c, int T, bool closedForm) {
    if (!image.holds(r, c, 1)) return 0;
    const Ring1 d = ring1(image, r, c);
    const float rH = d.e * d.e + d.w * d.w;
    const float rV = d.s * d.s + d.n * d.n;
    if (closedForm) {
        if (rH <= T || rV <= T) return 0;
        return truncated(closedFormResponse(rH, rV, d, T));
    }
    const float rD1 = d.se * d.se + d.nw * d.nw;
    const float rD2 = d.sw * d.sw + d.ne * d.ne;
    // Outside the closed form the diagonals must pass T too, even when the result is then formed
    // from the row and column lines alone.
    if (rH <= T || rV <= T || rD1 <= T || rD2 <= T) return 0;
    const float P = std::min(d.e * d.s + d.w * d.n, d.e * d.n + d.w * d.s) - rH;
    const float t = rH - rV - P;
    if (P < 0 && t > 0) {
        // t - P > 0 here, so the quotient is finite.
        const float R = rH - P * P / (t - P);
        if (static_cast<double>(R) < T) return 0;
        return truncated(R);
    }
    // Only when no step is taken do the diagonals enter the value itself.
    return truncated(std::min(std::min(rH, rV), std::min(rD1, rD2)));
}

namespace {

template <typename T, typename Better>
void indexOfExtreme(const T* a, int n, int& index, Better better) {
    // Index -1 stands for a null array as well as for an empty one.
    index = -1;
    if (a == nullptr || n <= 0) return;
    index = 0;
    // The strict comparison keeps the first of equal elements. A NaN in a[0] is never displaced,
    // since every comparison with it is false, and the index stays 0.
    for (int i = 1; i < n; ++i)
        if (better(a[i], a[index])) index = i;
}

}  // namespace

// The overloads differ only in element type; the minimum passes "less than" and the maximum
// "greater than" to the same scan.
void indexOfMin(const std::uint8_t* a, int n, int& index) {
    indexOfExtreme(a, n, index, [](auto x, auto y) { return x < y; });
}
void indexOfMin(const float* a, int n, int& index) {
    indexOfExtreme(a, n, index, [](auto x, auto y) { return x < y; });
}
void indexOfMin(const double* a, int n, int& index) {
    indexOfExtreme(a, n, index, [](auto x, auto y) { return x < y; });
}
void indexOfMin(const std::int32_t* a, int n, int& index) {
    indexOfExtreme(a, n, index, [](auto x, auto y) { return x < y; });
}
void indexOfMax(const std::uint8_t* a, int n, int& index) {
    indexOfExtreme(a, n, index, [](auto x, auto y) { return x > y; });
}
void indexOfMax(const float* a, int n, int& index) {
    indexOfExtreme(a, n, index, [](auto x, auto y) { return x > y; });
}
void indexOfMax(const double* a, int n, int& index) {
    indexOfExtreme(a, n, index, [](auto x, auto y) { return x > y; });
}
void indexOfMax(const std::int32_t* a, int n, int& index) {
    indexOfExtreme(a, n, index, [](auto x, auto y) { return x > y; });
}

}  // namespace scenediff
