#include "align/transform_models.h"

namespace scenediff {

void transformPoint(const Matrix& M, int x, int y, float& outX, float& outY) {
    const float u = static_cast<float>(M[0][0] * x + M[0][1] * y + M[0][2]);
    const float v = static_cast<float>(M[1][0] * x + M[1][1] * y + M[1][2]);
    const float w = static_cast<float>(M[2][0] * x + M[2][1] * y + M[2][2]);
    outX = u / w;
    outY = v / w;
}

}  // namespace scenediff
