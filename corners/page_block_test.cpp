#include "corners/page_block.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace scenediff {
namespace {

constexpr std::size_t Huge = std::size_t{2} << 20;

// Every byte of a block starts at 0 and can be written and read back, to the last one:
// a block whose mapping was trimmed too far, or started past its slack, fails here
// (or faults).
TEST(PageBlock, BlocksOfEverySizeAreZeroedWritableAndAligned) {
    struct Case {
        const char* name;
        std::size_t bytes;
    } cases[] = {{"one byte", 1},
                 {"one small page less one byte", 4095},
                 {"a few small pages", 3 * 4096 + 5},
                 {"exactly one huge page", Huge},
                 {"a huge page and a small page and a byte", Huge + 4097},
                 {"several huge pages", 3 * Huge - 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PageBlock block(c.bytes);
        ASSERT_NE(block.data(), nullptr);
        EXPECT_EQ(block.size(), c.bytes);
        const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block.data());
        EXPECT_EQ(start % 64, 0u);
        if (block.mapped() && c.bytes >= Huge) {
            EXPECT_EQ(start % Huge, 0u);
        }
        auto* p = static_cast<unsigned char*>(block.data());
        std::size_t nonZero = 0;
        for (std::size_t i = 0; i < c.bytes; ++i) nonZero += p[i] != 0;
        EXPECT_EQ(nonZero, 0u);
        for (std::size_t i = 0; i < c.bytes; ++i) p[i] = static_cast<unsigned char>(i * 7 + 1);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < c.bytes; ++i)
            wrong += p[i] != static_cast<unsigned char>(i * 7 + 1);
        EXPECT_EQ(wrong, 0u);
    }
}

TEST(PageBlock, EmptyBlocksAndMovesKeepOneOwner) {
    PageBlock empty(0);
    EXPECT_EQ(empty.data(), nullptr);
    EXPECT_EQ(empty.size(), 0u);

    PageBlock a(Huge + 100);
    void* const data = a.data();
    static_cast<unsigned char*>(data)[Huge + 99] = 42;
    PageBlock b(std::move(a));
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(b.data(), data);
    EXPECT_EQ(static_cast<unsigned char*>(b.data())[Huge + 99], 42);
    // Assignment releases the old block and takes the other's.
    PageBlock c(10);
    c = std::move(b);
    EXPECT_EQ(c.data(), data);
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(c.size(), Huge + 100);
}

}  // namespace
}  // namespace scenediff
