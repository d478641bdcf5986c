// make-demo-scene: writes the demo dataset (both screenshot runs and truth.json).

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <string>

#include "tools/demo_scene.h"
#include "tools/scene_cli.h"

// Options are parsed straight into the struct that writeDemoDataset takes. The exit code is 0
// after success or --help, 2 for bad arguments and 1 when writing fails.
int main(int argc, char** argv) {
    scenediff::DemoOptions options;
    std::string size = "640x480";
    std::string positional;
    CLI::App app{
        "Writes a demo dataset: DIR/4-25-10/orgB (real camera), DIR/4-25-10/runB2 "
        "(simulated) and DIR/truth.json.",
        "make-demo-scene"};
    app.add_option("--out", options.out, "output directory (default demo)");
    app.add_option("dir", positional, "output directory, instead of --out");
    app.add_option("--frames", options.frames, "number of frame pairs")
        ->default_val(23)
        ->check(CLI::Range(1, 100000));
    app.add_option("--size", size, "image size WxH")->default_val("640x480");
    app.add_option("--seed", options.seed, "seed of the scene and the noise")->default_val(1);
    try {
        app.parse(argc, argv);
        // Both helpers stand inside the try, so a CLI::Error from them ends like a parse error,
        // with the help text and code 2.
        scenediff::takeOutputDir(app, positional, options.out);
        scenediff::takeSceneSize(size, options.width, options.height);
    } catch (const CLI::CallForHelp&) {
        // CLI::CallForHelp derives from CLI::Error, so this handler has to come first; after the
        // general one, --help would be reported as a mistake.
        std::cout << app.help();
        return 0;
    } catch (const CLI::Error& e) {
        std::cerr << "make-demo-scene: " << e.what() << "\n" << app.help();
        return 2;
    }
    const std::string error = scenediff::writeDemoDataset(options);
    if (!error.empty()) {
        std::cerr << "make-demo-scene: " << error << "\n";
        return 1;
    }
    std::cerr << "make-demo-scene: wrote " << options.frames << " frame pairs of " << options.width
              << "x" << options.height << " to " << options.out << "\n";
    return 0;
}
