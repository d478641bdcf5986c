/*
 * Builds zeroed or filled tables of several element types, singly, as stacks of planes or as sets
 * of such stacks. The single-table functions choose a constructor and a fill value. The stacked
 * ones share one template, and the float volumes are assembled from float plane stacks. Sizes are
 * passed as columns first, then rows.
 */
#include "corners/tables.h"

#include <algorithm>

namespace scenediff {
namespace {

// Planes are created from the last to the first; a vector of empty tables is sized
// first so that a failure part-way releases whatever was created.
template <typename T>
Planes<T> makePlanes(int planes, int cols, int rows, T fill) {
    // A negative plane count is treated as 0 and gives an empty stack.
    Planes<T> out(static_cast<std::size_t>(std::max(planes, 0)));
    for (int p = static_cast<int>(out.size()) - 1; p >= 0; --p)
        out[static_cast<std::size_t>(p)] = Table<T>(cols, rows, fill);
    return out;
}

}  // namespace

IntTable allocIntTable(int cols, int rows) {
    return IntTable(cols, rows, 0);
}

ShortTable allocShortTable(int cols, int rows) {
    return ShortTable(cols, rows, 0);
}

ByteTable allocByteTable(int cols, int rows, std::uint8_t* block, std::uint8_t fill) {
    // A null block selects the constructor that takes only a size and fill; otherwise the caller's
    // block is handed on together with the fill.
    return block ? ByteTable(cols, rows, block, fill) : ByteTable(cols, rows, fill);
}

WordTable allocWordTable(int cols, int rows, std::uint32_t* block) {
    // Same choice as in allocByteTable, but the fill is fixed at 0.
    return block ? WordTable(cols, rows, block, 0u) : WordTable(cols, rows, 0u);
}

FloatTable allocFloatTable(int cols, int rows) {
    return FloatTable(cols, rows, 0.0f);
}

ByteTable allocByteTableFilled(int cols, int rows, std::uint8_t fill) {
    return ByteTable(cols, rows, fill);
}

ByteTable allocByteTableZero(int cols, int rows) {
    return ByteTable(cols, rows, 0);
}

Planes<std::int32_t> allocIntPlanes(int planes, int cols, int rows) {
    return makePlanes<std::int32_t>(planes, cols, rows, 0);
}

Planes<std::int16_t> allocShortPlanes(int planes, int cols, int rows) {
    return makePlanes<std::int16_t>(planes, cols, rows, 0);
}

Planes<float> allocFloatPlanes(int planes, int cols, int rows) {
    return makePlanes<float>(planes, cols, rows, 0.0f);
}

Planes<std::uint8_t> allocBytePlanes(int planes, int cols, int rows) {
    return makePlanes<std::uint8_t>(planes, cols, rows, 0);
}

Planes<std::uint8_t> allocBytePlanesFilled(int planes, int cols, int rows, std::uint8_t fill) {
    return makePlanes<std::uint8_t>(planes, cols, rows, fill);
}

Volumes<float> allocFloatVolumes(int n, int planes, int cols, int rows) {
    Volumes<float> out(static_cast<std::size_t>(std::max(n, 0)));
    // Runs from last to first like makePlanes, and out is sized beforehand for the same reason: if
    // an allocation throws, the vector's destructor releases the volumes already finished. A count
    // of 0 or less skips the loop.
    for (int v = static_cast<int>(out.size()) - 1; v >= 0; --v)
        out[static_cast<std::size_t>(v)] = allocFloatPlanes(planes, cols, rows);
    return out;
}

}  // namespace scenediff
