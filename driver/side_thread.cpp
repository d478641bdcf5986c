/*
 * Hands one job at a time to a worker thread, with job_, busy_, failure_ and quit_ guarded by
 * mutex_. start sets busy_ and wakes serve, which runs the job, stores its exception and clears
 * busy_; wait blocks until then, so a second start before wait could replace a job not yet taken.
 */
#include "driver/side_thread.h"

#include <utility>

namespace scenediff {

SideThread::~SideThread() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void SideThread::start(std::function<void()> job) {
    if (!thread_.joinable()) thread_ = std::thread([this] { serve(); });
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job_ = std::move(job);
        failure_ = nullptr;
        busy_ = true;
    }
    changed_.notify_all();
}

std::exception_ptr SideThread::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    return failure_;
}

void SideThread::serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return busy_ || quit_; });
        if (quit_) return;
        std::function<void()> job = std::move(job_);
        // The job runs unlocked, so the caller can enter wait() and sleep there meanwhile.
        lock.unlock();
        std::exception_ptr failure;
        try {
            job();
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        failure_ = failure;
        busy_ = false;
        changed_.notify_all();
    }
}

}  // namespace scenediff
