#pragma once
// A second thread kept for a whole run, and the two sides of a pair (image A and
// image B) run on it and on the caller at the same time.

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace scenediff {

// A job handed to the thread runs there while the caller goes on. One thread for
// every pair, not one per pair, since a new thread that enters OpenCV's parallel
// loops costs the thread pool's set-up each time. The thread starts with the first
// job and is joined by the destructor.
class SideThread {
  public:
    SideThread() = default;
    ~SideThread();
    SideThread(const SideThread&) = delete;
    SideThread& operator=(const SideThread&) = delete;

    // Starts job on the thread; the caller must wait() before the next start.
    void start(std::function<void()> job);
    // Returns when the job is done, with what it threw (null when nothing).
    std::exception_ptr wait();

  private:
    void serve();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> job_;
    bool busy_ = false, quit_ = false;
    std::exception_ptr failure_;
    std::thread thread_;
};

// Runs sideA on `side` while sideB runs here, or, without a side thread, sideA then
// sideB; returns when both are done and throws what either threw (A's first). The
// two sides must share nothing they write; then what they compute is the same either
// way, however OpenCV shares its threads out between their parallel loops.
template <typename SideA, typename SideB>
void bothSides(SideThread* side, const SideA& sideA, const SideB& sideB) {
    if (!side) {
        sideA();
        sideB();
        return;
    }
    side->start(sideA);
    std::exception_ptr failureB;
    try {
        sideB();
    } catch (...) {
        failureB = std::current_exception();
    }
    if (const std::exception_ptr failureA = side->wait()) std::rethrow_exception(failureA);
    if (failureB) std::rethrow_exception(failureB);
}

}  // namespace scenediff
