#pragma once
// The table allocation family of the corner code: int, 16-bit, 32-bit word, float and
// byte tables in the contiguous row-major layout of every table of the system (row
// length first, row count second), and their three- and four-index forms. All members
// share the one Table implementation; storage frees itself, and the free operations
// release early, in the documented order.

#include <cstdint>
#include <vector>

#include "numeric/table.h"

namespace scenediff {

using IntTable = Table<std::int32_t>;
using ShortTable = Table<std::int16_t>;
using ByteTable = Table<std::uint8_t>;
using WordTable = Table<std::uint32_t>;
using FloatTable = Table<float>;

// Three-index table: one two-dimensional table per plane, planes[p][row][column].
template <typename T>
using Planes = std::vector<Table<T>>;
// Four-index table: volumes[v][p][row][column].
template <typename T>
using Volumes = std::vector<Planes<T>>;

// Every element 0.
IntTable allocIntTable(int cols, int rows);
ShortTable allocShortTable(int cols, int rows);
// Row pointers over `block` (caller-owned, rows x cols bytes) or over a new block
// when block is nullptr; every byte of the block is set to fill.
ByteTable allocByteTable(int cols, int rows, std::uint8_t* block = nullptr, std::uint8_t fill = 0);

// 32-bit words over `block` (caller-owned, rows x cols words) or a new block; all 0.
WordTable allocWordTable(int cols, int rows, std::uint32_t* block = nullptr);
// Every element 0.0f.
FloatTable allocFloatTable(int cols, int rows);
// A new byte block with every byte = fill, or 0.
ByteTable allocByteTableFilled(int cols, int rows, std::uint8_t fill);
ByteTable allocByteTableZero(int cols, int rows);

// `planes` tables of cols x rows each, created from the last plane to the first and
// filled as the two-dimensional member. A failed allocation ends the run (bad_alloc)
// and leaves nothing allocated behind. A negative count gives no planes.
Planes<std::int32_t> allocIntPlanes(int planes, int cols, int rows);
Planes<std::int16_t> allocShortPlanes(int planes, int cols, int rows);
Planes<float> allocFloatPlanes(int planes, int cols, int rows);
Planes<std::uint8_t> allocBytePlanes(int planes, int cols, int rows);
Planes<std::uint8_t> allocBytePlanesFilled(int planes, int cols, int rows, std::uint8_t fill);
// n volumes of `planes` float tables each, all 0.0f, created from the last to the first.
Volumes<float> allocFloatVolumes(int n, int planes, int cols, int rows);

// Releases the block (when owned), then the row table; the table is empty afterwards.
template <typename T>
void freeTable(Table<T>& table) {
    table.release();
}

// Releases the first `count` planes (clipped to the planes present) from the last to
// the first, then the plane table itself.
template <typename T>
void freePlanes(Planes<T>& planes, int count) {
    const int n = count < static_cast<int>(planes.size()) ? count : static_cast<int>(planes.size());
    for (int p = n - 1; p >= 0; --p) freeTable(planes[static_cast<std::size_t>(p)]);
    Planes<T>().swap(planes);
}

// freePlanes(volume, planes) on the first `count` volumes from the last to the
// first, then the volume table itself.
template <typename T>
void freeVolumes(Volumes<T>& volumes, int count, int planes) {
    const int n =
        count < static_cast<int>(volumes.size()) ? count : static_cast<int>(volumes.size());
    for (int v = n - 1; v >= 0; --v) freePlanes(volumes[static_cast<std::size_t>(v)], planes);
    Volumes<T>().swap(volumes);
}

}  // namespace scenediff
