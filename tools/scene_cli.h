#pragma once
// Command-line checks the dataset generators (make-demo-scene, make-real-scene) share:
// the output folder given once, by --out or as the positional dir, and a --size the
// scene can hold. Both throw CLI::ValidationError, which the programs report with
// their help text and exit status 2.

#include <CLI/CLI.hpp>
#include <string>

#include "tools/demo_scene.h"

namespace scenediff {

// Takes the positional dir as the output folder where given; refuses it when --out
// names another folder. `out` is left as it is when no dir was given.
inline void takeOutputDir(const CLI::App& app, const std::string& positional, std::string& out) {
    if (!positional.empty() && app.count("--out") > 0 && positional != out)
        throw CLI::ValidationError("dir", "give the output directory once");
    if (!positional.empty()) out = positional;
}

// Parses --size ("WxH") into width and height and checks the scene can hold it.
inline void takeSceneSize(const std::string& size, int& width, int& height) {
    if (!parseSize(size, width, height))
        throw CLI::ValidationError("--size", "expected WxH, e.g. 640x480, got " + size);
    if (std::string bad = checkSceneSize(width, height); !bad.empty())
        throw CLI::ValidationError("--size", bad);
}

}  // namespace scenediff
