#pragma once
// The table allocation family of the corner code: int, 16-bit and byte tables in
// the contiguous row-major layout of every table of the system (row length first,
// row count second). All members share the one Table implementation.

#include <cstdint>

#include "numeric/table.h"

namespace scenediff {

using IntTable = Table<std::int32_t>;
using ShortTable = Table<std::int16_t>;
using ByteTable = Table<std::uint8_t>;

// Every element 0.
IntTable allocIntTable(int cols, int rows);
ShortTable allocShortTable(int cols, int rows);
// Row pointers over `block` (caller-owned, rows x cols bytes) or over a new block
// when block is nullptr; every byte of the block is set to fill.
ByteTable allocByteTable(int cols, int rows, std::uint8_t* block = nullptr, std::uint8_t fill = 0);

}  // namespace scenediff
