#pragma once
// The program's windows. Two modes: real highgui windows, or headless (no window
// function is ever touched, pauses return at once or with a scripted key).

#include <deque>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace scenediff {

struct Display {
    bool headless = true;
    std::deque<int> scriptedKeys;  // headless answers to waits, in order
    std::vector<std::string> created;
};

// Window flags of the system: 1 auto-size, 400 a resizable window.
void createWindow(Display& d, const std::string& name, int flags);
// Shows img in window `name`, creating it auto-sized if needed.
void showWindow(Display& d, const std::string& name, const cv::Mat& img);
// Waits for a key (delayMs <= 0: no time-out) and returns its code masked to 8 bits,
// or -1. Headless: the next scripted key, or -1 at once.
int waitKey(Display& d, int delayMs);
// Destroys a window this display created; others are left alone.
void destroyWindow(Display& d, const std::string& name);

// True when a window system is reachable (DISPLAY or WAYLAND_DISPLAY is set).
bool displayAvailable();

}  // namespace scenediff
