// Threads, events and the readers-writer lock. Waits use the monotonic clock
// so a change of the wall clock never stretches or cuts them.
#include <sys/syscall.h>
#include <unistd.h>

#include "core/util/util.h"

namespace tlx {

HalvekThread::~HalvekThread() {
    // A still-running thread is left to finish on its own rather than
    // terminating the process.
    std::lock_guard<std::mutex> lock(mu_);
    if (thread_.joinable()) thread_.detach();
}

void HalvekThread::start(std::function<void()> body) {
    std::lock_guard<std::mutex> lock(mu_);
    if (thread_.joinable())
        throw std::runtime_error("Can't not run HalvekThread that already running");
    try {
        thread_ = std::thread(std::move(body));
    } catch (const std::system_error&) {
        throw std::runtime_error("Create Thread Failed");
    }
    id_ = std::hash<std::thread::id>()(thread_.get_id());
}

std::thread::native_handle_type HalvekThread::native_handle() {
    std::lock_guard<std::mutex> lock(mu_);
    return thread_.joinable() ? thread_.native_handle() : std::thread::native_handle_type{};
}

void HalvekThread::join() {
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!thread_.joinable()) return;
        t = std::move(thread_);
    }
    if (t.get_id() != std::this_thread::get_id()) {
        t.join();
    } else {
        t.detach();
    }
}

bool HalvekThread::running() {
    std::lock_guard<std::mutex> lock(mu_);
    return thread_.joinable();
}

uint64_t HalvekThread::id() {
    std::lock_guard<std::mutex> lock(mu_);
    return id_;
}

void start_detached(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error&) {
        throw std::runtime_error("Create Thread Failed");
    }
}

int thread_id() {
    return static_cast<int>(syscall(SYS_gettid));
}

Event::Event(bool manual_reset, bool initially_signalled)
    : manual_(manual_reset), signalled_(initially_signalled) {}

void Event::set() {
    std::lock_guard<std::mutex> lock(mu_);
    signalled_ = true;
    if (manual_) {
        cv_.notify_all();
    } else {
        cv_.notify_one();
    }
}

void Event::reset() {
    std::lock_guard<std::mutex> lock(mu_);
    signalled_ = false;
}

bool Event::wait(int64_t ms) {
    std::unique_lock<std::mutex> lock(mu_);
    // A huge time-out (callers' "forever") would overflow the clock's
    // nanosecond deadline and end the wait at once; from a year on a wait
    // has no time limit.
    constexpr int64_t kUnbounded = int64_t{365} * 24 * 3600 * 1000;
    bool ok = true;
    if (ms >= kUnbounded) {
        cv_.wait(lock, [this] { return signalled_; });
    } else {
        ok = cv_.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 0 : ms),
                          [this] { return signalled_; });
    }
    if (ok && !manual_) signalled_ = false;
    return ok;
}

bool Event::is_set() {
    std::lock_guard<std::mutex> lock(mu_);
    return signalled_;
}

void RwLock::reader_enter() {
    std::lock_guard<std::mutex> lock(mu_);
    ++readers_;
}

void RwLock::reader_leave() {
    std::lock_guard<std::mutex> lock(mu_);
    --readers_;
}

void RwLock::writer_enter() {
    mu_.lock();
    while (readers_ != 0) {
        mu_.unlock();
        std::this_thread::yield();
        mu_.lock();
    }
}

void RwLock::writer_leave() {
    mu_.unlock();
}

int64_t tick_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void sleep_ms(int64_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace tlx
