/*
 * Turns a pixel pointer, stride and size into a table of row pointers with a bounded column count.
 */
#include "numeric/table.h"

#include <algorithm>
#include <limits>

namespace scenediff {

RowTable makeRowTable(std::uint8_t* pixels, std::ptrdiff_t stride, int height, int width) {
    RowTable table;
    const std::ptrdiff_t cols = width >= 0 ? width : stride;
    table.cols = static_cast<int>(std::min<std::ptrdiff_t>(std::max<std::ptrdiff_t>(cols, 0),
                                                           std::numeric_limits<int>::max()));
    // A height of zero or less gives no rows, though cols is already set by then.
    if (height <= 0) return table;
    table.rows.resize(static_cast<std::size_t>(height));
    table.rows[0] = pixels;
    for (int r = height - 1; r >= 0; --r)
        table.rows[static_cast<std::size_t>(r)] = pixels + r * stride;
    return table;
}

}  // namespace scenediff
