#pragma once
// The program's windows. Two modes: real highgui windows, or headless (no window
// function is ever touched, pauses return at once or with a scripted key).

#include <deque>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace scenediff {

// Where a window goes on the screen, and its size when it is resizable (0: as shown).
struct WindowPlace {
    std::string name;
    cv::Rect rect;
};

struct Display {
    bool headless = true;
    bool play = false;             // pauses wait only a moment, not for a key
    std::deque<int> scriptedKeys;  // headless answers to waits, in order
    std::vector<std::string> created;
    cv::Size screen{1920, 1080};      // the screen the windows are laid out on
    cv::Size layoutFor;               // the image size of the layout below
    std::vector<WindowPlace> places;  // where each window goes when it is created
};

// Window flags of the system: 1 auto-size, 400 a resizable window. A new window
// goes to its place in the layout.
void createWindow(Display& d, const std::string& name, int flags);
// Lays the windows out side by side for images of the given size, so that none
// hides another: "imageA" above "imageB" (both half size) at the left, then
// "Components" and "overlay" (scaled down to fit when needed), "motionAB" below.
// Windows already created move to their new places when the size changes.
void arrangeWindows(Display& d, cv::Size image);
// Shows img in window `name`, creating it auto-sized if needed.
void showWindow(Display& d, const std::string& name, const cv::Mat& img);
// Waits for a key (delayMs <= 0: no time-out) and returns its code masked to 8 bits,
// or -1. Headless: the next scripted key, or -1 at once.
int waitKey(Display& d, int delayMs);
// The wait of a pause: for a key, or when playing only a moment (-1 when no key came,
// or when a stop signal came first).
int pauseKey(Display& d);
// Lets the window system draw (a 10 ms wait; nothing headless). Returns the key
// pressed meanwhile when playing, so that Esc can end the run, else -1.
int drawWindows(Display& d);
// Destroys a window this display created; others are left alone.
void destroyWindow(Display& d, const std::string& name);

// True when a window system is reachable (DISPLAY or WAYLAND_DISPLAY is set).
bool displayAvailable();

}  // namespace scenediff
