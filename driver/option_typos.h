#pragma once
// Mistyped options on the command line: found before the arguments are parsed, so
// that a typo is named as such (with the nearest option) and never taken for the
// dataset path.

#include <string>
#include <vector>

namespace scenediff {

// The first argument of args that looks like an option ("-x", "--name" or
// "--name=value"; a negative number is a value) and is not one of `known` (names
// with their dashes); "" when there is none. Arguments after "--" are not options.
std::string firstUnknownOption(const std::vector<std::string>& args,
                               const std::vector<std::string>& known);

// The known option nearest to `typed` (its part before any '='): one that begins with
// it, else the one at the smallest edit distance (insertions, deletions, substitutions
// and swaps of two neighbouring characters), if that is at most 2, or 3 for names of 8
// characters and more; "" when none is near, or when typed is a short option.
std::string nearestOption(const std::string& typed, const std::vector<std::string>& known);

}  // namespace scenediff
