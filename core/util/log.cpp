// The log channel: one whole line per call, given the level its format has
// in log_levels.inc, to the host's callback and the sink chosen by TLX_LOG,
// plus an optional capture hook that tests use to read every line back.
#include <strings.h>
#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include "core/util/util.h"

namespace tlx {
namespace {

enum class Sink { Syslog, Stderr, None, File };

struct LogState {
    std::mutex mu;
    Sink sink = Sink::Syslog;
    bool sink_chosen = false;  // TLX_LOG was set
    FILE* file = nullptr;
    std::atomic<int> threshold{static_cast<int>(LogLevel::Info)};
    std::function<void(const std::string&)> capture;
    std::atomic<bool> has_capture{false};
    // The host's callback: read under a shared lock by every logging thread,
    // replaced under the exclusive lock once no call is in progress.
    std::shared_mutex callback_mu;
    LogCallback callback = nullptr;
    void* callback_ctx = nullptr;
    std::atomic<bool> has_callback{false};
};

// Set while this thread runs the host's callback: a line the callback causes
// (it called back into the library) is not handed to it again.
thread_local bool t_in_callback = false;

int level_named(const char* name) {
    static const char* const kNames[] = {"none", "error", "warning", "info", "debug"};
    for (int i = 0; i < 5; ++i)
        if (strcasecmp(name, kNames[i]) == 0) return i;
    return -1;
}

// Allocated once and never destroyed: detached threads may still log while
// static destructors run at exit.
LogState& state() {
    static LogState* s = [] {
        auto* st = new LogState;
        const char* sel = getenv("TLX_LOG");
        st->sink_chosen = sel != nullptr && *sel != '\0';
        if (!st->sink_chosen || strcmp(sel, "syslog") == 0) {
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
        const char* level = getenv("TLX_LOG_LEVEL");
        int n = level ? level_named(level) : -1;
        if (n >= 0) st->threshold.store(n);
        return st;
    }();
    return *s;
}

const std::unordered_map<std::string_view, LogLevel>& level_table() {
    static const auto* table = [] {
        auto* t = new std::unordered_map<std::string_view, LogLevel>;
#define TLX_LOG_LINE(level, format) t->emplace(format, LogLevel::level);
#include "core/util/log_levels.inc"
#undef TLX_LOG_LINE
        return t;
    }();
    return *table;
}

int syslog_priority(LogLevel level) {
    switch (level) {
        case LogLevel::Error:
            return LOG_ERR;
        case LogLevel::Warning:
            return LOG_WARNING;
        case LogLevel::Info:
            return LOG_INFO;
        case LogLevel::Debug:
            break;
    }
    return LOG_DEBUG;
}

// Whether the sink receives lines now: the default syslog gives way to a
// host callback.
bool sink_writes(const LogState& st) {
    if (st.sink == Sink::None) return false;
    return st.sink_chosen || !st.has_callback.load(std::memory_order_acquire);
}

}  // namespace

LogLevel log_level_of(const char* fmt) {
    if (fmt == nullptr) return LogLevel::Debug;
    const auto& table = level_table();
    auto it = table.find(std::string_view(fmt));
    return it == table.end() ? LogLevel::Debug : it->second;
}

bool set_log_threshold(int level) {
    if (level < 0 || level > static_cast<int>(LogLevel::Debug)) return false;
    state().threshold.store(level, std::memory_order_release);
    return true;
}

int log_threshold() {
    return state().threshold.load(std::memory_order_acquire);
}

bool set_log_callback(LogCallback fn, void* ctx) {
    if (t_in_callback) return false;
    LogState& st = state();
    std::unique_lock<std::shared_mutex> lock(st.callback_mu);
    st.callback = fn;
    st.callback_ctx = fn ? ctx : nullptr;
    st.has_callback.store(fn != nullptr, std::memory_order_release);
    return true;
}

bool log_active() {
    LogState& st = state();
    if (st.has_capture.load(std::memory_order_acquire)) return true;
    if (st.threshold.load(std::memory_order_acquire) < static_cast<int>(LogLevel::Debug))
        return false;
    return sink_writes(st) || st.has_callback.load(std::memory_order_acquire);
}

void log(const char* fmt, ...) {
    LogState& st = state();
    LogLevel level = log_level_of(fmt);
    bool captured = st.has_capture.load(std::memory_order_acquire);
    bool wanted = static_cast<int>(level) <= st.threshold.load(std::memory_order_acquire);
    bool to_callback = wanted && !t_in_callback && st.has_callback.load(std::memory_order_acquire);
    bool to_sink = wanted && sink_writes(st);
    // Nothing reads the line: skip formatting it (the rule tests log a line
    // per trigger on every event).
    if (!captured && !to_callback && !to_sink) return;
    char buf[kLogMaxLine + 1];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (captured) {
        std::lock_guard<std::mutex> lock(st.mu);
        if (st.capture) st.capture(buf);
    }
    if (to_callback) {
        std::shared_lock<std::shared_mutex> lock(st.callback_mu);
        if (st.callback) {
            t_in_callback = true;
            st.callback(st.callback_ctx, static_cast<int32_t>(level), buf);
            t_in_callback = false;
        }
    }
    if (!to_sink) return;
    switch (st.sink) {
        case Sink::Syslog:
            syslog(syslog_priority(level), "%s", buf);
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
