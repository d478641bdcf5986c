#include "driver/display.h"

#include <algorithm>
#include <cstdlib>
#include <opencv2/highgui.hpp>

namespace scenediff {
namespace {

bool wasCreated(const Display& d, const std::string& name) {
    return std::find(d.created.begin(), d.created.end(), name) != d.created.end();
}

}  // namespace

void createWindow(Display& d, const std::string& name, int flags) {
    if (d.headless || wasCreated(d, name)) return;
    int cvFlags = cv::WINDOW_AUTOSIZE;
    if (flags == 400) cvFlags = cv::WINDOW_NORMAL | cv::WINDOW_FREERATIO | cv::WINDOW_GUI_NORMAL;
    cv::namedWindow(name, cvFlags);
    d.created.push_back(name);
}

void showWindow(Display& d, const std::string& name, const cv::Mat& img) {
    if (d.headless) return;
    createWindow(d, name, 1);
    cv::imshow(name, img);
}

int waitKey(Display& d, int delayMs) {
    if (d.headless) {
        if (d.scriptedKeys.empty()) return -1;
        const int key = d.scriptedKeys.front();
        d.scriptedKeys.pop_front();
        return key & 0xFF;
    }
    const int key = cv::waitKey(delayMs);
    return key < 0 ? -1 : key & 0xFF;
}

void destroyWindow(Display& d, const std::string& name) {
    if (d.headless || !wasCreated(d, name)) return;
    cv::destroyWindow(name);
    d.created.erase(std::find(d.created.begin(), d.created.end(), name));
}

bool displayAvailable() {
    const char* x = std::getenv("DISPLAY");
    const char* wl = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (wl && *wl);
}

}  // namespace scenediff
