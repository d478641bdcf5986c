/*
 * Maps points, inverts and rescales 3x3 transforms, and warps byte tables. The point overloads do
 * no arithmetic of their own: each picks out three row pointers and hands them to one shared
 * template, so float rows, double rows and flat arrays follow the same rounding. The warp sends
 * each destination pixel through the Matrix form of transformPoint, turns the two results into
 * indices and copies a byte only if both are usable. Nothing is kept between calls.
 */
#include "align/transform_utils.h"

#include <algorithm>

#include "align/transform_models.h"

namespace scenediff {
namespace {

// The one formula behind every storage: rows dotted with (x, y, 1) in double, each
// rounded to float, the division in float.
template <typename Row>
void project(const Row& r0, const Row& r1, const Row& r2, double x, double y, float& outX,
             float& outY) {
    // Widening each entry before the product makes float and double storages holding equal values
    // agree exactly; the sum is rounded only once, at the outer cast.
    const float u = static_cast<float>(static_cast<double>(r0[0]) * x +
                                       static_cast<double>(r0[1]) * y + static_cast<double>(r0[2]));
    const float v = static_cast<float>(static_cast<double>(r1[0]) * x +
                                       static_cast<double>(r1[1]) * y + static_cast<double>(r1[2]));
    const float w = static_cast<float>(static_cast<double>(r2[0]) * x +
                                       static_cast<double>(r2[1]) * y + static_cast<double>(r2[2]));
    // w is not tested: a zero w yields inf or NaN here, and the caller has to cope with it.
    outX = u / w;
    outY = v / w;
}

// Source coordinate of the warp: v + 0.5 truncated toward zero, or false when the
// value is undefined or beyond any image (the int conversion would be undefined).
bool nearestIndex(float v, long long& out) {
    // 2.6 gives 3.1 and index 3. Truncation also pulls -1.2 to -0.7 and then to 0, so everything
    // above -1.5 counts as index 0 or more.
    const double r = static_cast<double>(v) + 0.5;
    // Written as a negated range so that NaN, which fails both comparisons, is refused too; out is
    // then left as it was.
    if (!(r > -1e9 && r < 1e9)) return false;
    out = static_cast<long long>(r);
    return true;
}

}  // namespace

void transformPoint(const float M[3][3], int x, int y, float& outX, float& outY) {
    project(M[0], M[1], M[2], x, y, outX, outY);
}

void transformPoint(const float M[3][3], float x, float y, float& outX, float& outY) {
    project(M[0], M[1], M[2], x, y, outX, outY);
}

void transformPoint(const double M[3][3], float x, float y, float& outX, float& outY) {
    project(M[0], M[1], M[2], x, y, outX, outY);
}

void transformPoint(const float* M9, int x, int y, float& outX, float& outY) {
    project(M9, M9 + 3, M9 + 6, x, y, outX, outY);
}

void transformPoint(const double* M9, int x, int y, float& outX, float& outY) {
    project(M9, M9 + 3, M9 + 6, x, y, outX, outY);
}

void invert3x3f(const float M[3][3], float out[3][3]) {
    // Cofactors first, so that out may alias M.
    const float c00 = M[1][1] * M[2][2] - M[1][2] * M[2][1];
    // The swapped order of the two products carries the cofactor's minus sign, so the determinant
    // below is a plain sum along the first row.
    const float c01 = M[1][2] * M[2][0] - M[1][0] * M[2][2];
    const float c02 = M[1][0] * M[2][1] - M[1][1] * M[2][0];
    const float c10 = M[0][2] * M[2][1] - M[0][1] * M[2][2];
    const float c11 = M[0][0] * M[2][2] - M[0][2] * M[2][0];
    const float c12 = M[0][1] * M[2][0] - M[0][0] * M[2][1];
    const float c20 = M[0][1] * M[1][2] - M[0][2] * M[1][1];
    const float c21 = M[0][2] * M[1][0] - M[0][0] * M[1][2];
    const float c22 = M[0][0] * M[1][1] - M[0][1] * M[1][0];
    const float det = M[0][0] * c00 + M[0][1] * c01 + M[0][2] * c02;
    // The adjugate is the transposed cofactor matrix.
    out[0][0] = c00 / det;
    out[0][1] = c10 / det;
    out[0][2] = c20 / det;
    out[1][0] = c01 / det;
    out[1][1] = c11 / det;
    out[1][2] = c21 / det;
    out[2][0] = c02 / det;
    out[2][1] = c12 / det;
    out[2][2] = c22 / det;
}

void warpNearest(const ByteTable& src, ByteTable& dst, const Matrix& T, int width, int height) {
    // Source and destination are clipped separately: a 3x2 source with a 100x100 extent gives srcW
    // = 3 and srcH = 2.
    const int srcW = std::min(width, src.colCount()), srcH = std::min(height, src.rowCount());
    const int dstW = std::min(width, dst.colCount()), dstH = std::min(height, dst.rowCount());
    for (int i = 0; i < dstH; ++i) {
        std::uint8_t* row = dst[i];
        for (int j = 0; j < dstW; ++j) {
            float fx = 0.0f, fy = 0.0f;
            transformPoint(T, j, i, fx, fy);
            long long sx = 0, sy = 0;
            if (!nearestIndex(fx, sx) || !nearestIndex(fy, sy)) continue;
            // Bytes are written while later pixels still read src, so src and dst have to be
            // different tables.
            if (sx >= 0 && sx < srcW && sy >= 0 && sy < srcH)
                row[j] = src[static_cast<int>(sy)][static_cast<int>(sx)];
        }
    }
}

// This is S * M * inverse(S) with S = diag(s, s, 1): the factors cancel in the 2x2 part and in
// M[2][2]. A shift of 5 with s = 2 becomes 10. s must not be zero, because the last row is divided
// by it.
void scaleTransform(Matrix& M, double s) {
    M[0][2] *= s;
    M[1][2] *= s;
    M[2][0] /= s;
    M[2][1] /= s;
}

void scaleTransformCopy(const Matrix& M, Matrix& out, double s) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out[i][j] = M[i][j];
    scaleTransform(out, s);
}

}  // namespace scenediff
