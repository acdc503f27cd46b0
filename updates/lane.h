// A queue of jobs run in order on one helper thread; shared by the
// installation and the transport, not installed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace kes::updates::detail {

// One helper thread running jobs one after the other in the order given,
// `depth` of them waiting at most: an install lays out its files there while
// the next objects arrive (starting a thread per file cost more than laying
// out a small file), a fetcher digests and writes its bodies there while the
// next bytes arrive. After a failure the jobs still queued are dropped and the
// failure is raised to the next caller.
class Lane {
public:
    explicit Lane(std::size_t depth) : depth_(depth), thread_([this] { run(); }) {}
    Lane(Lane const&) = delete;
    Lane& operator=(Lane const&) = delete;
    ~Lane() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            jobs_.clear();
        }
        changed_.notify_all();
        thread_.join();
    }
    // Waits for every job given and raises the first failure, if any.
    void settle() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return jobs_.empty() && !busy_; });
        raise();
    }
    // Queues a job, first waiting for room; raises an earlier job's failure.
    void post(std::function<void()> job) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return jobs_.size() < depth_ || error_; });
        raise();
        jobs_.push_back(std::move(job));
        changed_.notify_all();
    }

private:
    void raise() {
        if (auto const error = std::exchange(error_, nullptr)) std::rethrow_exception(error);
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            busy_ = true;
            lock.unlock();
            std::exception_ptr error;
            try {
                job();
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            busy_ = false;
            if (error) {
                error_ = error;
                jobs_.clear();
            }
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> jobs_;
    bool busy_ = false;
    std::exception_ptr error_;
    bool stopping_ = false;
    std::size_t const depth_;
    std::thread thread_;
};

} // namespace kes::updates::detail
