#include "corners/tables.h"

namespace scenediff {

IntTable allocIntTable(int cols, int rows) {
    return IntTable(cols, rows, 0);
}

ShortTable allocShortTable(int cols, int rows) {
    return ShortTable(cols, rows, 0);
}

ByteTable allocByteTable(int cols, int rows, std::uint8_t* block, std::uint8_t fill) {
    return block ? ByteTable(cols, rows, block, fill) : ByteTable(cols, rows, fill);
}

}  // namespace scenediff
