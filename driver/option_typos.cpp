/*
 * Finds the first argument that has the form of an option but is not known, and suggests a known
 * one for it. Both steps compare only the part before '=', while the unknown argument is returned
 * whole. A suggestion comes from a prefix match first and from the edit distance otherwise.
 */
#include "driver/option_typos.h"

#include <algorithm>
#include <cctype>

namespace scenediff {
namespace {

std::string nameOf(const std::string& arg) {
    return arg.substr(0, arg.find('='));
}

// Optimal string alignment distance: Levenshtein plus the swap of two neighbours.
std::size_t editDistance(const std::string& a, const std::string& b) {
    // d[i][j] is the distance between the first i characters of a and the first j of b.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Makes "--aling" one step from "--align", where substitutions alone would cost two.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

}  // namespace

std::string firstUnknownOption(const std::vector<std::string>& args,
                               const std::vector<std::string>& known) {
    for (const std::string& arg : args) {
        if (arg == "--") break;
        if (arg.size() < 2 || arg[0] != '-') continue;
        if (std::isdigit(static_cast<unsigned char>(arg[1])) || arg[1] == '.') continue;
        if (std::find(known.begin(), known.end(), nameOf(arg)) == known.end()) return arg;
    }
    return "";
}

std::string nearestOption(const std::string& typed, const std::vector<std::string>& known) {
    const std::string name = nameOf(typed);
    // A short option is one letter: any other letter is as near as the next.
    if (name.size() < 4) return "";
    if (name.size() > 3)
        for (const std::string& k : known)
            if (k.rfind(name, 0) == 0) return k;
    std::string best;
    std::size_t bestDistance = name.size() >= 10 ? 3 : 2;  // "--" and 8 characters
    for (const std::string& k : known) {
        const std::size_t d = editDistance(name, k);
        // The first candidate may lie exactly at the limit; later ones must be strictly nearer, so
        // a tie keeps the option listed earlier.
        if (d <= bestDistance && (best.empty() || d < bestDistance)) {
            best = k;
            bestDistance = d;
        }
    }
    return best;
}

}  // namespace scenediff
