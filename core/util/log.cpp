// The log channel: one whole line per call to the sink chosen by TLX_LOG,
// plus an optional capture hook that tests use to read the lines back.
#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/util/util.h"

namespace tlx {
namespace {

enum class Sink { Syslog, Stderr, None, File };

struct LogState {
    std::mutex mu;
    Sink sink = Sink::Syslog;
    FILE* file = nullptr;
    std::function<void(const std::string&)> capture;
    std::atomic<bool> has_capture{false};
};

// Allocated once and never destroyed: detached threads may still log while
// static destructors run at exit.
LogState& state() {
    static LogState* s = [] {
        auto* st = new LogState;
        const char* sel = getenv("TLX_LOG");
        if (sel == nullptr || *sel == '\0' || strcmp(sel, "syslog") == 0) {
            st->sink = Sink::Syslog;
            openlog("tallyra", LOG_PID, LOG_USER);
        } else if (strcmp(sel, "stderr") == 0) {
            st->sink = Sink::Stderr;
        } else if (strcmp(sel, "none") == 0) {
            st->sink = Sink::None;
        } else {
            st->file = fopen(sel, "a");
            st->sink = st->file ? Sink::File : Sink::Stderr;
        }
        return st;
    }();
    return *s;
}

}  // namespace

bool log_active() {
    LogState& st = state();
    return st.sink != Sink::None || st.has_capture.load(std::memory_order_acquire);
}

void log(const char* fmt, ...) {
    // Nothing reads the line: skip formatting it (the rule tests log a line
    // per trigger on every event).
    if (!log_active()) return;
    LogState& st = state();
    char buf[kLogMaxLine + 1];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (st.has_capture.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(st.mu);
        if (st.capture) st.capture(buf);
    }
    switch (st.sink) {
        case Sink::Syslog:
            syslog(LOG_DEBUG, "%s", buf);
            break;
        case Sink::Stderr:
            fprintf(stderr, "%s\n", buf);
            break;
        case Sink::File: {
            std::lock_guard<std::mutex> lock(st.mu);
            fprintf(st.file, "%s\n", buf);
            fflush(st.file);
            break;
        }
        case Sink::None:
            break;
    }
}

void set_log_capture(std::function<void(const std::string&)> capture) {
    LogState& st = state();
    std::lock_guard<std::mutex> lock(st.mu);
    st.capture = std::move(capture);
    st.has_capture.store(static_cast<bool>(st.capture), std::memory_order_release);
}

}  // namespace tlx
