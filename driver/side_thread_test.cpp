/*
 * Checks bothSides: which exception reaches the caller when either side throws, with and without a
 * worker thread, and that one worker serves repeated calls. caught turns the outcome into a
 * string, empty when nothing was thrown, which the case table compares.
 */
#include "driver/side_thread.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace scenediff {
namespace {

// What each side threw, as the caller sees it.
std::string caught(SideThread* side, bool throwA, bool throwB) {
    try {
        bothSides(
            side, [&] { if (throwA) throw std::runtime_error("A"); },
            [&] { if (throwB) throw std::runtime_error("B"); });
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(SideThread, FailuresComeOutAsInTurnAAndThenB) {
    struct Case {
        const char* name;
        bool throwA, throwB;
        const char* want;
    };
    const Case cases[] = {
        {"neither", false, false, ""},
        {"A alone", true, false, "A"},
        {"B alone", false, true, "B"},
        {"both: A's first", true, true, "A"},
    };
    // Shared by all cases, so a failure kept too long would show: an "A" left over from "A alone"
    // would come out of "B alone".
    SideThread side;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(caught(&side, c.throwA, c.throwB), c.want);
        // Without a side thread, A runs first and B is not reached after A throws.
        EXPECT_EQ(caught(nullptr, c.throwA, c.throwB), c.want);
    }
}

TEST(SideThread, OneThreadRunsEveryJobAndBothSidesAreDoneOnReturn) {
    SideThread side;
    std::vector<std::thread::id> ran;
    for (int k = 0; k < 50; ++k) {
        int a = 0, b = 0;
        bothSides(
            &side,
            [&] {
                // ran needs no lock: only side A writes it, and the caller reads it after
                // bothSides has waited for the job.
                ran.push_back(std::this_thread::get_id());
                a = k + 1;
            },
            [&] { b = k + 1; });
        ASSERT_EQ(a, k + 1);
        ASSERT_EQ(b, k + 1);
    }
    ASSERT_EQ(ran.size(), 50u);
    for (const std::thread::id& id : ran) EXPECT_EQ(id, ran.front());
    EXPECT_NE(ran.front(), std::this_thread::get_id());
}

}  // namespace
}  // namespace scenediff
