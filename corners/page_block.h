#pragma once
// Zeroed storage taken straight from the operating system for the detector's large
// tables. Where the system has transparent huge pages, every whole 2 MB stretch of
// the block is asked for as one huge page: the first touch of a table of several
// megabytes then costs a few page faults instead of one per 4 KB, which on some
// machines costs more than the detection itself. The block is exactly as long as
// asked (rounded up to 4 KB), so resident memory does not grow.

#include <cstddef>
#include <memory>

namespace scenediff {

class PageBlock {
  public:
    PageBlock() = default;
    // At least `bytes` bytes, all 0, aligned to 64 bytes (to 2 MB where the mapping
    // allows). Without anonymous mappings, or when one fails, the bytes come from the
    // heap instead (same contents, no huge pages); a failed heap allocation throws
    // bad_alloc.
    explicit PageBlock(std::size_t bytes);
    ~PageBlock();
    PageBlock(PageBlock&& other) noexcept;
    PageBlock& operator=(PageBlock&& other) noexcept;
    PageBlock(const PageBlock&) = delete;
    PageBlock& operator=(const PageBlock&) = delete;

    // nullptr for an empty block.
    void* data() const { return data_; }
    std::size_t size() const { return size_; }
    // Whether the block is an anonymous mapping asked for huge pages.
    bool mapped() const { return mapped_ != 0; }

  private:
    void release();

    void* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;  // bytes mapped at data_, 0 when on the heap
    std::unique_ptr<unsigned char[]> heap_;
};

// The first multiple of 64 at or above n: table offsets inside one block stay
// aligned to a cache line.
constexpr std::size_t alignedBytes(std::size_t n) {
    return (n + 63) / 64 * 64;
}

}  // namespace scenediff
