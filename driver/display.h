#pragma once
// The program's windows. Two modes: real highgui windows, or headless (no window
// function is ever touched, pauses return at once or with a scripted key).

#include <chrono>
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

// The keys every window answers at every pair, as in OpenCV's samples.
constexpr int KeyEscape = 27;  // ends the run (status 1)
constexpr int KeyQuit = 'q';   // the same
constexpr int KeyPause = ' ';  // pauses a run that goes on by itself; again, resumes it
constexpr int KeyRun = 'r';    // goes on without waiting at pauses from then on ("free running")

struct Display {
    bool headless = true;
    bool play = false;             // pauses wait only a moment, not for a key
    bool freeRunning = false;      // r was pressed: no pause waits or takes a key any more
    double fps = 0.0;              // when playing, pairs per second at most (0: as fast as
                                   // possible; below 0: the source's rate, set by the run)
    std::deque<int> scriptedKeys;  // headless answers to waits, in order
    std::vector<std::string> created;
    cv::Size screen{1920, 1080};                       // the screen the windows are laid out on
    cv::Size layoutFor;                                // the image size of the layout below
    std::vector<WindowPlace> places;                   // where each window goes when it is created
    std::chrono::steady_clock::time_point lastPair{};  // when the last pair was shown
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
// True for the keys that end a run: Esc and q.
bool isQuitKey(int key);
// The wait of a pause: for a key, or when playing only a moment. Returns KeyEscape
// when the run is to end (Esc or q); r switches to playing (no pause waits from
// then on); space while playing waits for a key as an unplayed pause does; -1 when
// a stop signal came first.
int pauseKey(Display& d);
// Lets the window system draw (a 10 ms wait; nothing headless) and answers the keys
// pressed meanwhile: space waits until the next key (r then plays on), r plays on.
// Returns KeyEscape when the run is to end (Esc or q), else -1.
int drawWindows(Display& d);
// The end of a pair that did not pause: when playing at a rate (fps > 0), waits until
// 1/fps seconds have passed since the last pair ended, answering keys as drawWindows
// does. Returns KeyEscape when the run is to end, else -1.
int paceWindows(Display& d);
// Destroys a window this display created; others are left alone.
void destroyWindow(Display& d, const std::string& name);

// True when a window system is reachable (DISPLAY or WAYLAND_DISPLAY is set).
bool displayAvailable();

}  // namespace scenediff
