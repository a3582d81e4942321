// The bounded job pool: a fixed ceiling of worker threads and of waiting
// jobs, so a burst of events that each want a slow post can exhaust neither
// threads nor memory, and everything it started can be joined at unload.
#include "core/util/util.h"

namespace tlx {

JobPool::JobPool(int max_threads, int max_pending)
    : max_threads_(max_threads < 1 ? 1 : max_threads),
      max_pending_(max_pending < 0 ? 0 : max_pending) {}

JobPool::~JobPool() {
    stop();
}

bool JobPool::submit(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_ || static_cast<int>(pending_.size()) >= max_pending_) {
        ++refused_;
        return false;
    }
    // A new worker only when every existing one is busy with a job.
    if (idle_ <= static_cast<int>(pending_.size()) &&
        static_cast<int>(workers_.size()) < max_threads_) {
        try {
            workers_.emplace_back([this] { worker(); });
        } catch (const std::system_error&) {
            // The workers already running take the job; with none it is refused.
            if (workers_.empty()) {
                ++refused_;
                return false;
            }
        }
        if (static_cast<int>(workers_.size()) > peak_) peak_ = static_cast<int>(workers_.size());
    }
    pending_.push_back(std::move(job));
    work_cv_.notify_one();
    return true;
}

bool JobPool::post(const char* tag, const char* what, std::function<void()> job) {
    if (submit(std::move(job))) return true;
    if (stopped()) {
        log("%s: job pool stopped, %s not sent", tag, what);
    } else {
        log("%s: job pool full (%d waiting, %d threads), %s not sent", tag, max_pending(),
            threads(), what);
    }
    return false;
}

void JobPool::worker() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        ++idle_;
        work_cv_.wait(lock, [this] { return stop_ || !pending_.empty(); });
        --idle_;
        if (pending_.empty()) return;  // stopping
        std::function<void()> job = std::move(pending_.front());
        pending_.pop_front();
        ++running_;
        lock.unlock();
        job();
        job = nullptr;  // captured state is released outside the lock
        lock.lock();
        --running_;
        if (running_ == 0 && pending_.empty()) idle_cv_.notify_all();
    }
}

size_t JobPool::stop() {
    std::vector<std::thread> workers;
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
        dropped.swap(pending_);
        workers.swap(workers_);
        work_cv_.notify_all();
        idle_cv_.notify_all();
    }
    for (auto& w : workers) {
        if (w.get_id() == std::this_thread::get_id()) {
            w.detach();  // a job stopping its own pool cannot join itself
        } else {
            w.join();
        }
    }
    return dropped.size();
}

bool JobPool::stopped() {
    std::lock_guard<std::mutex> lock(mu_);
    return stop_;
}

bool JobPool::wait_idle(int64_t timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return idle_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms),
                             [this] { return stop_ || (running_ == 0 && pending_.empty()); });
}

int JobPool::threads() {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(workers_.size());
}

int JobPool::pending() {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(pending_.size());
}

int64_t JobPool::refused() {
    std::lock_guard<std::mutex> lock(mu_);
    return refused_;
}

int JobPool::peak_threads() {
    std::lock_guard<std::mutex> lock(mu_);
    return peak_;
}

int JobPool::max_threads() {
    std::lock_guard<std::mutex> lock(mu_);
    return max_threads_;
}

int JobPool::max_pending() {
    std::lock_guard<std::mutex> lock(mu_);
    return max_pending_;
}

void JobPool::set_limits(int max_threads, int max_pending) {
    std::lock_guard<std::mutex> lock(mu_);
    max_threads_ = max_threads < 1 ? 1 : max_threads;
    max_pending_ = max_pending < 0 ? 0 : max_pending;
}

}  // namespace tlx
