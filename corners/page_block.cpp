#include "corners/page_block.h"

#include <cstdint>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace scenediff {
namespace {

constexpr std::size_t SmallPage = 4096;
constexpr std::size_t HugePage = std::size_t{2} << 20;

}  // namespace

PageBlock::PageBlock(std::size_t bytes) {
    if (bytes == 0) return;
#if defined(__linux__) && defined(MAP_ANONYMOUS)
    const std::size_t length = (bytes + SmallPage - 1) / SmallPage * SmallPage;
    // Blocks of at least one huge page are mapped with a huge page of slack, so that
    // the kept part can start on a 2 MB boundary; the slack is returned at once.
    const std::size_t slack = length >= HugePage ? HugePage : 0;
    void* base =
        mmap(nullptr, length + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base != MAP_FAILED) {
        const std::uintptr_t b = reinterpret_cast<std::uintptr_t>(base);
        const std::uintptr_t start = slack ? (b + HugePage - 1) / HugePage * HugePage : b;
        if (start > b) munmap(base, start - b);
        if (b + slack > start) munmap(reinterpret_cast<void*>(start + length), b + slack - start);
        data_ = reinterpret_cast<void*>(start);
        size_ = bytes;
        mapped_ = length;
#if defined(MADV_HUGEPAGE)
        // Advice only: a system without huge pages keeps small ones.
        if (slack) madvise(data_, length, MADV_HUGEPAGE);
#endif
        return;
    }
#endif
    heap_.reset(new unsigned char[alignedBytes(bytes) + 64]());
    const std::uintptr_t p = reinterpret_cast<std::uintptr_t>(heap_.get());
    data_ = reinterpret_cast<void*>((p + 63) / 64 * 64);
    size_ = bytes;
}

PageBlock::~PageBlock() {
    release();
}

PageBlock::PageBlock(PageBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)),
      heap_(std::move(other.heap_)) {}

PageBlock& PageBlock::operator=(PageBlock&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
        heap_ = std::move(other.heap_);
    }
    return *this;
}

void PageBlock::release() {
#if defined(__linux__) && defined(MAP_ANONYMOUS)
    if (mapped_ != 0) munmap(data_, mapped_);
#endif
    heap_.reset();
    data_ = nullptr;
    size_ = 0;
    mapped_ = 0;
}

}  // namespace scenediff
