#pragma once
// Two-dimensional tables: a table of row pointers into one contiguous, row-major
// block, indexed table[row][column]. Every table of the system has this layout,
// whatever its element type, so a whole table is cleared with one fill of its block.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace scenediff {

template <typename T>
class Table {
  public:
    Table() = default;

    // A new block of rows x cols elements, every element set to fill.
    // The row length comes first, as in every creating operation of the system.
    Table(int cols, int rows, T fill = T()) { reset(cols, rows, nullptr, fill); }

    // Row pointers laid over a caller's block of rows x cols elements (not owned);
    // every element of that block is set to fill.
    Table(int cols, int rows, T* block, T fill) { reset(cols, rows, block, fill); }

    // Row pointers point into the block, so a table moves but is never copied.
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    Table(Table&&) noexcept = default;
    Table& operator=(Table&&) noexcept = default;

    T* operator[](int r) { return rowPtrs_[static_cast<std::size_t>(r)]; }
    const T* operator[](int r) const { return rowPtrs_[static_cast<std::size_t>(r)]; }

    // The raw row-pointer table, for routines written against T**.
    T** rows() { return rowPtrs_.data(); }
    T* const* rows() const { return rowPtrs_.data(); }

    int rowCount() const { return rows_; }
    int colCount() const { return cols_; }
    bool empty() const { return rowPtrs_.empty(); }

    // Start of the block (the pointer of row 0); nullptr for an empty table.
    T* block() { return rows_ > 0 && cols_ > 0 ? rowPtrs_[0] : nullptr; }
    const T* block() const { return rows_ > 0 && cols_ > 0 ? rowPtrs_[0] : nullptr; }

    void fill(T value) {
        if (T* b = block()) std::fill(b, b + static_cast<std::size_t>(rows_) * cols_, value);
    }

    // Releases the block (when owned) and the row pointers.
    void release() {
        std::vector<T>().swap(own_);
        std::vector<T*>().swap(rowPtrs_);
        rows_ = cols_ = 0;
    }

  private:
    void reset(int cols, int rows, T* block, T fill) {
        cols_ = std::max(cols, 0);
        rows_ = std::max(rows, 0);
        const std::size_t n = static_cast<std::size_t>(rows_) * static_cast<std::size_t>(cols_);
        if (block == nullptr) {
            own_.assign(n, fill);
            block = own_.data();
        } else {
            std::fill(block, block + n, fill);
        }
        rowPtrs_.assign(static_cast<std::size_t>(rows_), nullptr);
        for (int r = rows_ - 1; r >= 0; --r)
            rowPtrs_[static_cast<std::size_t>(r)] = block + static_cast<std::size_t>(r) * cols_;
    }

    int cols_ = 0;
    int rows_ = 0;
    std::vector<T> own_;
    std::vector<T*> rowPtrs_;
};

// Table of row pointers over the pixels of an 8-bit one-channel image: entry r points
// to the first pixel of row r, so pixel (x, y) is rt[y][x]. It does not own the
// pixels; the image must outlive the table. Entries step by the row stride, not the
// width, so padded rows are reached correctly. `cols` is the number of pixels that
// may be read in each row (columns 0..cols-1); a table built by hand without it has
// no right-hand bound.
struct RowTable {
    std::vector<std::uint8_t*> rows;
    int cols = std::numeric_limits<int>::max();

    std::uint8_t* operator[](int r) const { return rows[static_cast<std::size_t>(r)]; }
    int height() const { return static_cast<int>(rows.size()); }
    int width() const { return cols; }
    // Whether rows r-reach..r+reach and columns c-reach..c+reach are all in the table.
    bool holds(int r, int c, int reach) const {
        return r >= reach && r + reach < height() && c >= reach && c < cols - reach;
    }
};

// A RowTable of `height` entries; entry 0 is `pixels`, entry r is pixels + r * stride.
// Each row holds `width` readable pixels; a negative width means the stride.
RowTable makeRowTable(std::uint8_t* pixels, std::ptrdiff_t stride, int height, int width = -1);

}  // namespace scenediff
