// The bounds of every numeric option through the real binary: each value at a bound
// is accepted and runs, each value one step outside it is refused with status 2 and a
// message that names the option and its range, before anything is read.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/run_binary.h"

namespace scenediff::e2e {
namespace {

// One run of the program and what it must end with. The status also selects the check on standard
// output: 0 asks for the line a finished pair prints, and anything else asks for no output at all.
struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string message;  // on standard error ("" for a run that goes through quietly)
};

// One flat 160x120 pair, nothing to find: a run that is let through ends with status
// 0 after its one pair.
void runCases(const std::vector<Case>& cases) {
    // One dataset serves all the cases of a call, so cases can only differ by their options.
    const std::string root = freshDir("data");
    writeDataset(root, 1, flatScene, flatScene);
    for (const Case& c : cases) {
        // The checks in the loop are EXPECTs, so a failing case doesn't stop the ones after it,
        // and the trace tells which case a failure belongs to.
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--headless", "--frames", "1-1"};
        // The case's options go between the fixed ones and the dataset folder: {"--seed", "0"}
        // gives --headless --frames 1-1 --seed 0 and then the folder. The list is built anew on
        // each pass, so no option carries over to the next case.
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(root);
        const RunResult r = runScenediff(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // An empty text would be found in any output, so the search only means something when the
        // case names a message. A message may be a fragment, such as the option's name alone.
        if (!c.message.empty()) {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
        if (c.status == 0) {
            // Status 0 alone wouldn't show that the pair was compared; this line on standard
            // output does.
            EXPECT_NE(r.out.find("Distance between objects 0 and 1 is"), std::string::npos)
                << r.out;
        } else {
            EXPECT_EQ(r.out, "") << "refused before the first pair";
        }
    }
}

TEST(OptionBounds, NumbersAtAndJustOutsideTheirRanges) {
    runCases({
        {"--diff-threshold 0", {"--diff-threshold", "0"}, 0, ""},
        {"--diff-threshold 255", {"--diff-threshold", "255"}, 0, ""},
        {"--diff-threshold -1",
         {"--diff-threshold", "-1"},
         2,
         "--diff-threshold: Value -1 not in range 0 to 255"},
        {"--diff-threshold 256",
         {"--diff-threshold", "256"},
         2,
         "--diff-threshold: Value 256 not in range 0 to 255"},
        {"--diff-threshold 2.5", {"--diff-threshold", "2.5"}, 2, "--diff-threshold"},
        // The smallest and largest fractions, shown in pixels of the 160x120 frame.
        {"--min-area 0", {"--min-area", "0"}, 0, ""},
        {"--min-area 1", {"--min-area", "1"}, 0, ""},
        {"--min-area -0.0001",
         {"--min-area", "-0.0001"},
         2,
         "--min-area: Value -0.0001 not in range 0.000000 to 1.000000"},
        {"--min-area 1.0001",
         {"--min-area", "1.0001"},
         2,
         "--min-area: Value 1.0001 not in range 0.000000 to 1.000000"},
        {"--seed 0", {"--seed", "0"}, 0, ""},
        {"--seed 4294967295", {"--seed", "4294967295"}, 0, ""},
        {"--seed -1", {"--seed", "-1"}, 2, "--seed: Value -1 not in range 0 to 4294967295"},
        {"--seed 4294967296",
         {"--seed", "4294967296"},
         2,
         "--seed: Value 4294967296 not in range 0 to 4294967295"},
        {"--threads 1", {"--threads", "1"}, 0, ""},
        {"--threads 1024", {"--threads", "1024"}, 0, ""},
        {"--threads 0", {"--threads", "0"}, 2, "--threads: Value 0 not in range 1 to 1024"},
        {"--threads 1025",
         {"--threads", "1025"},
         2,
         "--threads: Value 1025 not in range 1 to 1024"},
        // 19200 pixels is the frame itself; one less refuses it, by its header.
        {"--max-pixels 19200", {"--max-pixels", "19200"}, 0, ""},
        {"--max-pixels 19199", {"--max-pixels", "19199"}, 2, "more than the limit of 19199"},
        {"--max-pixels 2^40", {"--max-pixels", "1099511627776"}, 0, ""},
        {"--max-pixels 0",
         {"--max-pixels", "0"},
         2,
         "--max-pixels: Value 0 not in range 1 to 1099511627776"},
        {"--max-pixels 2^40 + 1",
         {"--max-pixels", "1099511627777"},
         2,
         "--max-pixels: Value 1099511627777 not in range 1 to 1099511627776"},
    });
}

// The threshold line of the console shows --min-area's fraction of the frame in
// pixels: its two ends are 0 and the whole 160x120 frame.
TEST(OptionBounds, MinAreaAtItsEndsIsAFractionOfTheFrame) {
    const std::string root = freshDir("data");
    writeDataset(root, 1, flatScene, flatScene);
    // The first element spells out the pair type because bare braces alone would give the loop's
    // list no type to deduce. The newline that ends each expected text pins the end of the number:
    // 0.5 of 19200 must print as exactly 9600.000000.
    for (const auto& [fraction, line] :
         {std::pair<std::string, std::string>{"0", "Region Size threshold is 0.000000\n"},
          {"1", "Region Size threshold is 19200.000000\n"},
          {"0.5", "Region Size threshold is 9600.000000\n"}}) {
        SCOPED_TRACE(fraction);
        const RunResult r =
            runScenediff({"--headless", "--frames", "1-1", "--min-area", fraction, root});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    }
}

// MIN may be 0 but must lie strictly below MAX, and a number is plain digits with at most one
// point. So 1e-1-2 is refused although 1e-1 could be read as 0.1. The last case is a 1 with 40
// zeros, above the largest float of about 3.4e38. Values that begin with a dash must still reach
// this check, since the message quotes them.
TEST(OptionBounds, AspectRangesAndTheirForms) {
    // The text stops after "got " so that each case can add its own argument in quotes, exactly as
    // it was given.
    const std::string wants = "--aspect wants MIN-MAX with 0 <= MIN < MAX, got ";
    runCases({
        {"0-1", {"--aspect", "0-1"}, 0, ""},
        {".5-2", {"--aspect", ".5-2"}, 0, ""},
        {"0.3-3", {"--aspect", "0.3-3"}, 0, ""},
        {"MIN equal to MAX", {"--aspect", "1.5-1.5"}, 2, wants + "'1.5-1.5'"},
        {"MIN above MAX", {"--aspect", "2-1"}, 2, wants + "'2-1'"},
        {"no MAX", {"--aspect", "1-"}, 2, wants + "'1-'"},
        {"no MIN", {"--aspect", "-1"}, 2, wants + "'-1'"},
        {"no dash", {"--aspect", "1.5"}, 2, wants + "'1.5'"},
        {"negative MIN", {"--aspect", "-1-2"}, 2, wants + "'-1-2'"},
        {"exponent", {"--aspect", "1e-1-2"}, 2, wants + "'1e-1-2'"},
        {"a plus sign", {"--aspect", "+0.3-3"}, 2, wants + "'+0.3-3'"},
        {"a leading space", {"--aspect", " 0.3-3"}, 2, wants + "' 0.3-3'"},
        {"hexadecimal", {"--aspect", "0x1-0x2"}, 2, wants + "'0x1-0x2'"},
        {"two points", {"--aspect", "1.2.3-4"}, 2, wants + "'1.2.3-4'"},
        {"infinite MAX", {"--aspect", "0-inf"}, 2, wants + "'0-inf'"},
        {"a MAX beyond float", {"--aspect", "0-1" + std::string(40, '0')}, 2, wants},
    });
}

// Key codes are limited in form as well as in value: 0013 is refused although 13 is in range,
// while frame numbers may have leading zeros. The flat pair has no objects to pause for, so the
// accepted keys are parsed without a pause to answer.
TEST(OptionBounds, KeyCodesAndFrameNumbers) {
    const std::string keys = "--keys wants comma-separated key codes from 0 to 255, got ";
    const std::string frames = "--frames wants FIRST-LAST with FIRST <= LAST, or FIRST-, got ";
    runCases({
        {"keys 0 and 255", {"--keys", "0,255"}, 0, ""},
        {"key 256", {"--keys", "256"}, 2, keys + "'256'"},
        {"key of four digits", {"--keys", "0013"}, 2, keys + "'0013'"},
        {"an empty key", {"--keys", "13,,27"}, 2, keys + "'13,,27'"},
        {"a negative key", {"--keys", "-1"}, 2, keys + "'-1'"},
    });
    // Each range in a run of its own (runCases gives --frames 1-1).
    const std::string root = freshDir("data");
    // Only frame 1 exists. A range that starts elsewhere but is well formed therefore gets past
    // the option check and fails on the absent file, which shows that the number itself was
    // accepted.
    writeDataset(root, 1, flatScene, flatScene);
    struct FramesCase {
        const char* name;
        const char* range;
        // Status 2 stands for a malformed range, a number that is too large and an absent frame
        // alike, so the message is what tells these cases apart.
        int status;
        std::string message;
    } cases[] = {
        {"leading zeros", "001-01", 0, ""},
        {"frame 0 of a folder", "0-1", 2, "screenshot_0.jpg' does not exist"},
        {"the largest frame number", "2147483647-2147483647", 2,
         "screenshot_2147483647.jpg' does not exist"},
        {"one past the largest", "2147483648-", 2,
         "--frames: 2147483648 is out of range (frame numbers go up to 2147483647)"},
        {"leading zeros before the largest", "0002147483647-2147483647", 2,
         "screenshot_2147483647.jpg' does not exist"},
        {"LAST below FIRST", "2-1", 2, frames + "'2-1'"},
        {"a sign", "+1-2", 2, frames + "'+1-2'"},
        {"two dashes", "1-2-3", 2, frames + "'1-2-3'"},
        {"no dash", "1", 2, frames + "'1'"},
    };
    for (const FramesCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The range is passed as the only --frames of the run. 2147483647, the largest 32-bit
        // signed integer, must get as far as looking for its file, and one more must be refused as
        // out of range.
        const RunResult r = runScenediff({"--headless", "--frames", c.range, root});
        EXPECT_EQ(r.status, c.status) << r.err;
        if (!c.message.empty()) {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
    }
}

}  // namespace
}  // namespace scenediff::e2e
