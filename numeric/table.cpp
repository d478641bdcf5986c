#include "numeric/table.h"

namespace scenediff {

RowTable makeRowTable(std::uint8_t* pixels, std::ptrdiff_t stride, int height) {
    RowTable table;
    if (height <= 0) return table;
    table.rows.resize(static_cast<std::size_t>(height));
    table.rows[0] = pixels;
    for (int r = height - 1; r >= 0; --r)
        table.rows[static_cast<std::size_t>(r)] = pixels + r * stride;
    return table;
}

}  // namespace scenediff
