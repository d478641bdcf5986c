#pragma once
// The text of a frame range, as --frames takes it.

#include <string>

#include "driver/frame_source.h"

namespace scenediff {

// FIRST-LAST, or FIRST- for every frame from FIRST up to the shorter source, decimal
// digits only, frame numbers up to INT_MAX: into range (marked as given). "" when
// valid, else what is wrong, in the words the command line prints.
std::string parseFrames(const std::string& text, FrameRange& range);

}  // namespace scenediff
