// make-real-scene: writes a real-footage dataset (both screenshot runs and truth.json)
// from the sample photographs and videos of Debian's opencv-doc package.

#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

#include "tools/real_scene.h"
#include "tools/scene_cli.h"

// Turns the command line into a RealSceneOptions and hands it to writeRealDataset. CLI11 first
// fills plain strings; size, strength, looks and placement become typed values afterwards, inside
// the same try, so a bad value found there ends like a parse error. The generator runs only once
// these checks have passed. The exit code is 0 for success, help or the list, 1 when writing fails
// and 2 for a bad command line.
int main(int argc, char** argv) {
    scenediff::RealSceneOptions options;
    std::string size = "640x480";
    std::string positional;
    bool list = false;
    std::string looks = "none";
    std::string strength = "mild";
    std::string placement = "camera";
    std::string names;
    // Built before the options are declared because the --sequence help text embeds it; the
    // unknown-sequence error reuses it.
    for (const scenediff::RealSource& s : scenediff::realSources())
        names += std::string(names.empty() ? "" : ", ") + s.name + " (" + s.file + ")";
    CLI::App app{
        "Writes a real-footage dataset: DIR/4-25-10/orgB (real camera: camera offset, sensor, "
        "pasted objects), DIR/4-25-10/runB2 (the scene as simulated) and DIR/truth.json.",
        "make-real-scene"};
    // Without a default_val, an absent --out leaves options.out at its member initialiser, so the
    // default named in the help text has to be kept in step by hand. The options below that call
    // default_val write their value into the bound variable as well.
    app.add_option("--out", options.out, "output directory (default real)");
    app.add_option("dir", positional, "output directory, instead of --out");
    app.add_option("--sequence", options.sequence, "source of the sequence: " + names)
        ->default_val("aero1");
    app.add_option("--data", options.dataDir, "folder of the sample data")
        ->default_val(scenediff::defaultRealDataDir());
    app.add_option("--frames", options.frames, "number of frame pairs")
        ->default_val(12)
        ->check(CLI::Range(1, 100000));
    app.add_option("--size", size, "image size WxH")->default_val("640x480");
    app.add_option("--seed", options.seed, "seed of the camera path and the noise")->default_val(1);
    // Holds the single looks only. The word gap is not in lookNames, so the error text further
    // down appends it.
    std::string lookList;
    for (const std::string& l : scenediff::lookNames())
        lookList += (lookList.empty() ? "" : ", ") + l;
    app.add_option("--look", looks,
                   "appearance gap, comma-separated looks: render looks on B (smooth, quantise, "
                   "flat, toon, lowres, tone), camera looks on A (vignette, wb, exposure, "
                   "shadow, noise, blur, jpeg), or gap (the combined gap); none by default")
        ->default_val("none");
    app.add_option("--strength", strength, "strength of the looks: mild, strong or harsh")
        ->default_val("mild");
    app.add_option("--objects", placement,
                   "which view holds the pasted objects: camera (A only), render (B only), "
                   "both (both, changed) or mixed (one of each)")
        ->default_val("camera");
    app.add_option("--camera-speed", options.cameraSpeed,
                   "pace of the camera offset's path: 1 (default) crosses one unit of it in 12 "
                   "frames, 0.25 a slow drift, 0 a fixed offset")
        ->default_val(1.0)
        ->check(CLI::Range(0.0, 100.0));
    app.add_flag("--list", list, "print the sequence names and end");
    try {
        app.parse(argc, argv);
        // Answered before the checks below, so --list works even beside an unknown sequence name
        // or look.
        if (list) {
            for (const scenediff::RealSource& s : scenediff::realSources())
                std::cout << s.name << "\n";
            return 0;
        }
        scenediff::takeOutputDir(app, positional, options.out);
        if (!scenediff::findRealSource(options.sequence))
            throw CLI::ValidationError(
                "--sequence", "unknown sequence " + options.sequence + "; known: " + names);
        scenediff::takeSceneSize(size, options.width, options.height);
        // Must come before parseLooks, which needs the strength: gap expands to more looks at
        // harsh than at mild or strong.
        if (!scenediff::parseLookStrength(strength, options.strength))
            throw CLI::ValidationError("--strength",
                                       "expected mild, strong or harsh, got " + strength);
        std::string lookError;
        if (!scenediff::parseLooks(looks, options.strength, options.looks, lookError))
            throw CLI::ValidationError("--look", lookError + "; known: " + lookList + ", gap");
        if (!scenediff::parseObjectPlacement(placement, options.placement))
            throw CLI::ValidationError("--objects",
                                       "expected camera, render, both or mixed, got " + placement);
    } catch (const CLI::CallForHelp&) {
        // CallForHelp derives from CLI::Error, so its handler has to stand first or --help would
        // end with code 2.
        std::cout << app.help();
        return 0;
    } catch (const CLI::Error& e) {
        std::cerr << "make-real-scene: " << e.what() << "\n" << app.help();
        return 2;
    }
    const std::string error = scenediff::writeRealDataset(options);
    if (!error.empty()) {
        std::cerr << "make-real-scene: " << error << "\n";
        return 1;
    }
    // The summary goes to stderr like the errors, which leaves stdout to the help text and the
    // --list names.
    std::cerr << "make-real-scene: wrote " << options.frames << " frame pairs of "
              << options.sequence << " at " << options.width << "x" << options.height << " to "
              << options.out << "\n";
    return 0;
}
