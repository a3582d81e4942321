// The pool notification and export jobs run on, and its stop when the
// library is unloaded: no job thread may outlive the code it runs.
#include "core/engine/engine.h"
#include "notify/notify.h"
#include "tallyra.h"

namespace tlx {
namespace {

std::atomic<bool> g_stopping{false};
// The pool once made: the stop at exit or unload reads it and never makes
// one, since making it there would initialise libcurl after the TLS
// library's own exit-time clean-up.
std::atomic<JobPool*> g_pool{nullptr};

// A pool not made yet has no jobs and has refused none.
[[maybe_unused]] const bool kStatsRegistered = [] {
    register_stats_source([](TlxStats& out) {
        JobPool* pool = g_pool.load();
        if (pool == nullptr) return;
        out.notify_jobs_waiting = pool->pending();
        out.notify_jobs_refused = pool->refused();
    });
    return true;
}();

}  // namespace

NotifySettings& notify_settings() {
    static NotifySettings* settings = new NotifySettings;
    return *settings;
}

JobPool& notify_pool() {
    // Never destroyed: a job may still be submitted while static objects
    // are torn down at exit; it is then refused because the pool is stopped.
    static JobPool* pool = [] {
        // Exit-time destructors run in the reverse order of registration, so
        // the workers are joined before the clean-up libcurl's initialisation
        // registered (it frees what a post in flight still uses). A static
        // object's destructor is registered for this library (__cxa_atexit
        // with its handle), so it also runs when the library is unloaded;
        // atexit() would not do under a sanitizer, which registers the
        // handler for the process and calls it after dlclose.
        http_global_init();
        static StopAtExit stop(stop_notify_jobs);
        auto* p = new JobPool(kNotifyMaxThreads, kNotifyMaxPending);
        g_pool.store(p);
        return p;
    }();
    return *pool;
}

const std::atomic<bool>& notify_stopping() {
    return g_stopping;
}

bool notify_post_job(const char* tag, const char* what, std::function<void()> job) {
    return notify_pool().post(tag, what, std::move(job));
}

void stop_notify_jobs() {
    g_stopping.store(true);
    // A pool that was never made has nothing to stop.
    JobPool* pool = g_pool.load();
    if (pool == nullptr) return;
    size_t dropped = pool->stop();
    if (dropped > 0) log("stop_notify_jobs: %zu waiting jobs not sent", dropped);
}

namespace {
// Runs when the library is unloaded (dlclose) or the process exits.
__attribute__((destructor)) void stop_notify_jobs_at_unload() {
    stop_notify_jobs();
}
}  // namespace

}  // namespace tlx
