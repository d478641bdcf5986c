// make-photo-pairs: writes a dataset of frame pairs made from one real photograph.

#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

#include "tools/demo_scene.h"
#include "tools/photo_pairs.h"

// Takes the photograph and the output folder as required options and hands the plain values to
// writePhotoSequence, whose returned text, if not empty, is the error. The exit code is 0 after
// success or --help, 2 for bad arguments and 1 for a failed read or write.
int main(int argc, char** argv) {
    std::string photo, out, size = "640x480";
    int frames = 23, noise = 3;
    CLI::App app{
        "Writes DIR/4-25-10/orgB (A: the photograph seen by a slightly moved, noisy camera) "
        "and DIR/4-25-10/runB2 (B: the photograph) from one real photograph.",
        "make-photo-pairs"};
    app.add_option("--photo", photo, "the photograph (any format OpenCV reads)")->required();
    app.add_option("--out", out, "output directory")->required();
    app.add_option("--frames", frames, "number of frame pairs")
        ->default_val(23)
        ->check(CLI::Range(1, 10000));
    // 0 is allowed and leaves A without grain.
    app.add_option("--noise", noise, "noise amplitude of image A in grey levels")
        ->default_val(3)
        ->check(CLI::Range(0, 255));
    app.add_option("--size", size, "image size WxH")->default_val("640x480");
    int width = 0, height = 0;
    try {
        app.parse(argc, argv);
        // The size stays text until here, since no check is attached to its option. Throwing
        // ValidationError inside the try sends a bad text such as 640X480 through the same handler
        // as a parse error.
        if (!scenediff::parseSize(size, width, height))
            throw CLI::ValidationError("--size", "expected WxH, e.g. 640x480, got " + size);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::Error& e) {
        std::cerr << "make-photo-pairs: " << e.what() << "\n" << app.help();
        return 2;
    }
    const std::string error =
        scenediff::writePhotoSequence(photo, out, width, height, frames, noise);
    if (!error.empty()) {
        std::cerr << "make-photo-pairs: " << error << "\n";
        return 1;
    }
    std::cerr << "make-photo-pairs: wrote " << frames << " frame pairs of " << size << " to " << out
              << "\n";
    return 0;
}
