#include "driver/display.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "driver/media.h"
#include "driver/stop_signals.h"

namespace scenediff {
namespace {

bool wasCreated(const Display& d, const std::string& name) {
    return std::find(d.created.begin(), d.created.end(), name) != d.created.end();
}

// Room left for a window system's title bar and border between windows.
constexpr int Gap = 32;

// A name without a layout entry is left where it is; a width of 0 means move only.
void place(const Display& d, const std::string& name) {
    for (const WindowPlace& p : d.places) {
        if (p.name != name) continue;
        media().moveWindow(name, p.rect.x, p.rect.y);
        if (p.rect.width > 0) media().resizeWindow(name, p.rect.width, p.rect.height);
    }
}

// size scaled down, keeping its proportions, to fit within room (never up).
cv::Size fitWithin(cv::Size size, cv::Size room) {
    if (size.width <= 0 || size.height <= 0) return size;
    // The factor 1.0 prevents enlarging. The minimum of 1 below keeps the result positive even
    // when the room is zero or negative.
    const double f = std::min({1.0, static_cast<double>(room.width) / size.width,
                               static_cast<double>(room.height) / size.height});
    return cv::Size(std::max(1, static_cast<int>(size.width * f)),
                    std::max(1, static_cast<int>(size.height * f)));
}

}  // namespace

void createWindow(Display& d, const std::string& name, int flags) {
    // Repeated calls for an existing window do nothing, so the flags of the first call stay in
    // force.
    if (d.headless || wasCreated(d, name)) return;
    // Without the Qt toolbar and status bar, which would make a window far wider
    // than its image and push it over its neighbours.
    media().namedWindow(name, flags == 400);
    d.created.push_back(name);
    place(d, name);
}

void arrangeWindows(Display& d, cv::Size image) {
    // Called for every pair, so an unchanged size must not move the windows again.
    if (image == d.layoutFor) return;
    d.layoutFor = image;
    const cv::Size half(image.width / 2, image.height / 2);
    const int x1 = half.width + Gap / 2;
    // Components and overlay share the rest of the width.
    const cv::Size room((d.screen.width - x1 - Gap / 2) / 2, d.screen.height - Gap);
    // For a 640x480 image on a 1920x1080 screen, x1 is 336 and the room 784x1048, so the size
    // stays 640x480 and overlay starts at x = 992.
    const cv::Size big = fitWithin(image, room);
    d.places = {
        {"imageA", cv::Rect(0, 0, 0, 0)},
        {"imageB", cv::Rect(0, half.height + Gap, 0, 0)},
        {"Components", cv::Rect(x1, 0, big.width, big.height)},
        {"overlay", cv::Rect(x1 + big.width + Gap / 2, 0, big.width, big.height)},
        {"motionAB", cv::Rect(0, 2 * (half.height + Gap), 0, 0)},
    };
    if (d.headless) return;
    for (const std::string& name : d.created) place(d, name);
}

void showWindow(Display& d, const std::string& name, const cv::Mat& img) {
    if (d.headless) return;
    createWindow(d, name, 1);
    media().showImage(name, img);
}

int waitKey(Display& d, int delayMs) {
    if (d.headless) {
        if (d.scriptedKeys.empty()) return -1;
        const int key = d.scriptedKeys.front();
        d.scriptedKeys.pop_front();
        return key & 0xFF;
    }
    // The sign is tested before masking, since -1 & 0xFF would read as key 255.
    const int key = media().waitKey(delayMs);
    return key < 0 ? -1 : key & 0xFF;
}

bool isQuitKey(int key) {
    return key == KeyEscape || key == KeyQuit;
}

namespace {

// A wait for a key without a time-out, in slices, so that a stop signal ends it (-1)
// instead of waiting for a key.
int keyOrStop(Display& d) {
    for (;;) {
        const int key = waitKey(d, 100);
        if (key >= 0 || stopSignal() != 0) return key;
    }
}

// r: the run plays from now on, and no pause waits for a key.
void runFreely(Display& d) {
    d.play = true;
    d.freeRunning = true;
}

// A wait for the next key after space paused a run: Esc and q end it, r plays on,
// any other key resumes.
int heldByPause(Display& d) {
    std::fflush(stdout);
    std::fprintf(stderr, "scenediff: paused (a key resumes, r plays on, Esc or q ends the run)\n");
    const int key = d.headless ? waitKey(d, 0) : keyOrStop(d);
    if (isQuitKey(key)) return KeyEscape;
    if (key == KeyRun) runFreely(d);
    return -1;
}

// What a key pressed while the run goes on by itself does.
int answer(Display& d, int key) {
    if (isQuitKey(key)) return KeyEscape;
    if (key == KeyRun) runFreely(d);
    if (key == KeyPause) return heldByPause(d);
    return -1;
}

}  // namespace

int pauseKey(Display& d) {
    if (d.headless && d.freeRunning) return -1;
    if (d.play && !d.headless) return answer(d, waitKey(d, 1));
    const int key = d.headless ? waitKey(d, 0) : keyOrStop(d);
    if (isQuitKey(key)) return KeyEscape;
    if (key == KeyRun) runFreely(d);
    return key;
}

int drawWindows(Display& d) {
    if (d.headless) return -1;
    return answer(d, waitKey(d, 10));
}

int paceWindows(Display& d) {
    using Clock = std::chrono::steady_clock;
    if (d.headless) return -1;
    int status = -1;
    if (d.play && d.fps > 0) {
        const auto due = d.lastPair + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(1.0 / d.fps));
        // One wait per key, until the pair's time is up.
        for (auto now = Clock::now(); status < 0 && now < due; now = Clock::now()) {
            const int ms = std::max<int>(
                1, static_cast<int>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count()));
            const int key = waitKey(d, ms);
            if (key < 0) break;
            status = answer(d, key);
        }
    }
    d.lastPair = Clock::now();
    return status;
}

void destroyWindow(Display& d, const std::string& name) {
    if (d.headless || !wasCreated(d, name)) return;
    media().destroyWindow(name);
    d.created.erase(std::find(d.created.begin(), d.created.end(), name));
}

bool displayAvailable() {
    const char* x = std::getenv("DISPLAY");
    const char* wl = std::getenv("WAYLAND_DISPLAY");
    // A variable that is set but empty counts as unset.
    return (x && *x) || (wl && *wl);
}

}  // namespace scenediff
