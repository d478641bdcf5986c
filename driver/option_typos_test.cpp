/*
 * Runs a table of command lines through firstUnknownOption and passes each unknown option it finds
 * on to nearestOption, as a caller would. Each row gives the expected result of both steps.
 */
#include "driver/option_typos.h"

#include <gtest/gtest.h>

namespace scenediff {
namespace {

// The order matters to prefix matches, where the first one wins. "--tracks" and "--tracker" lie
// close together on purpose of the distance: "--trackers" is two edits from the first and one from
// the second.
const std::vector<std::string> Known = {"--help",    "--real",     "--sim",  "--frames", "--align",
                                        "--aspect",  "--headless", "--play", "--report", "--tracks",
                                        "--tracker", "--seed",     "-h"};

TEST(OptionTypos, TheFirstUnknownOptionAndTheNearestKnownOne) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* unknown;
        const char* nearest;
    };
    const Case cases[] = {
        {"all known", {"--align", "robust", "--seed", "-4", "data"}, "", ""},
        // The typo is found even where its would-be value sits before the dataset.
        {"swapped letters", {"--aling", "robust", "data"}, "--aling", "--align"},
        {"a letter missing", {"--headles", "data"}, "--headles", "--headless"},
        {"a prefix", {"--head"}, "--head", "--headless"},
        {"with a value", {"--fram=1-3"}, "--fram=1-3", "--frames"},
        {"a letter too many", {"--trackers", "optimal"}, "--trackers", "--tracker"},
        {"nothing near", {"--zzz"}, "--zzz", ""},
        {"after --", {"--", "--aling"}, "", ""},
        {"a negative value", {"--frames", "-3"}, "", ""},
        {"an unknown short option", {"-x"}, "-x", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string unknown = firstUnknownOption(c.args, Known);
        EXPECT_EQ(unknown, c.unknown);
        // Without an unknown option there is nothing to look up, so nearest is not checked in
        // those rows.
        if (!unknown.empty()) {
            EXPECT_EQ(nearestOption(unknown, Known), c.nearest);
        }
    }
}

}  // namespace
}  // namespace scenediff
