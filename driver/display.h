#pragma once
// The program's windows. Two modes: real highgui windows, or headless (no window
// function is ever touched, pauses return at once or with a scripted key). In both
// modes every shown image can also be written to a folder.

#include <deque>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace scenediff {

struct Display {
    bool headless = true;
    std::string saveDir;           // "": shown images are not saved
    int frame = 0;                 // frame number of the saved file names
    std::deque<int> scriptedKeys;  // headless answers to waits, in order
    std::vector<std::string> created;
    bool saveFailed = false;  // a save went wrong (reported once)
};

// Window flags of the system: 1 auto-size, 400 a resizable window.
void createWindow(Display& d, const std::string& name, int flags);
// Shows img in window `name` (creating it auto-sized if needed) and, with a save
// folder, writes it as <dir>/<name>-<frame, 3 digits><suffix>.png.
void showImage(Display& d, const std::string& name, const cv::Mat& img,
               const std::string& suffix = "");
// Shows img in window `name` without saving it: for an image that a later one
// replaces in the same window and frame, whose file would only be overwritten.
void showWindow(Display& d, const std::string& name, const cv::Mat& img);
// Writes img as showImage does, without a window (images no window shows).
void saveImage(Display& d, const std::string& name, const cv::Mat& img,
               const std::string& suffix = "");
// Waits for a key (delayMs <= 0: no time-out) and returns its code masked to 8 bits,
// or -1. Headless: the next scripted key, or -1 at once.
int waitKey(Display& d, int delayMs);
// Destroys a window this display created; others are left alone.
void destroyWindow(Display& d, const std::string& name);

// True when a window system is reachable (DISPLAY or WAYLAND_DISPLAY is set).
bool displayAvailable();

}  // namespace scenediff
