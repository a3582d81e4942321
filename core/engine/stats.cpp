// tlx_stats and tlx_stats_devices: the engine's own counters, and those of
// the folders above the core gathered through the sources they register.
#include <cstring>
#include <mutex>
#include <vector>

#include "core/engine/engine.h"
#include "tallyra.h"

namespace tlx {

namespace {

// Collects a snapshot of counters for the host: the engine's own are read directly, the rest come
// from callbacks that other code registers. The registry's mutex guards only the registrations;
// callbacks are copied out and run after it is released. Because stored_by_kind is indexed by
// command kind, the public indexes must equal the internal ones, which this assertion checks at
// compile time.
static_assert(DB_CMD_FACE_RECORD == TLX_KIND_FACE && DB_CMD_POS_TRANS_END == TLX_KIND_POS &&
                  DB_CMD_HEATMAP == TLX_KIND_HEATMAP && DB_CMD_OOS == TLX_KIND_OOS &&
                  DB_CMD_QUEUE_STAT == TLX_KIND_QUEUE && DB_CMD_SUSPECT == TLX_KIND_SUSPECT &&
                  DB_CMD_PEOPLE_COUNT == TLX_KIND_PEOPLE_COUNT &&
                  DB_CMD_SYS_LOG == TLX_KIND_SYS_LOG &&
                  DB_CMD_HUMAN_COUNT == TLX_KIND_HUMAN_COUNT &&
                  DB_CMD_HUMAN_COUNT_INFO == TLX_KIND_HUMAN_COUNT_INFO,
              "the public kind indexes are the command kinds");

struct StatsRegistry {
    std::mutex mu;
    std::vector<StatsSource> sources;
    DeviceStatsSource devices;
};

// Allocated once and never deleted, so the registry is usable during static initialization and
// stays valid while the process exits.
StatsRegistry& stats_registry() {
    static auto* r = new StatsRegistry;
    return *r;
}

void fill_engine_stats(TlxStats& out) {
    EngineState& e = engine();
    bool open = engine_is_open();
    out.engine_open = open ? 1 : 0;
    out.queued = e.cmds_queued.load();
    out.stored = e.cmds_stored.load();
    out.refused = e.cmds_refused.load();
    out.discarded = e.cmds_discarded.load();
    out.failed = e.cmds_failed.load();
    // With 10 queued, 6 stored, 1 failed and 1 discarded, 2 are waiting. The counters are loaded
    // one after another while the writer may be running, so a command queued and stored between
    // the loads can push the result below zero, hence the clamp.
    int64_t waiting = out.queued - out.stored - out.failed - out.discarded;
    out.queue_depth = waiting < 0 ? 0 : waiting;
    out.queue_depth_max = e.queue_depth_max.load();
    static_assert(DB_CMD_KIND_COUNT <= TLX_STATS_KINDS, "every kind has a slot");
    for (int k = 0; k < DB_CMD_KIND_COUNT; ++k) out.stored_by_kind[k] = e.stored_by_kind[k].load();
    out.batches_committed = e.batches_committed.load();
    out.batches_failed = e.batches_failed.load();
    out.commit_time_ns = e.commit_time_ns.load();
    // The writer may stamp its progress after the clock was read here, which would give a small
    // negative idle time; that becomes 0, leaving -1 to mean only that the engine is not open.
    int64_t idle = tick_ms() - e.writer_progress_ms.load();
    out.writer_idle_ms = open ? (idle < 0 ? 0 : idle) : -1;
}

}  // namespace

// Sources add up and run in registration order; registering the same one twice runs it twice.
void register_stats_source(StatsSource source) {
    StatsRegistry& r = stats_registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.sources.push_back(std::move(source));
}

// Unlike the list above, there is one slot: a later registration replaces the earlier one.
void register_device_stats_source(DeviceStatsSource source) {
    StatsRegistry& r = stats_registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.devices = std::move(source);
}

}  // namespace tlx

using namespace tlx;

extern "C" {

TLX_API int32_t tlx_stats(TlxStats* out) {
    if (out == nullptr) return TLX_ERR_INVALID_ARG;
    memset(out, 0, sizeof *out);
    // Values no source sets read as unknown rather than as an empty disk or
    // an empty store.
    out->disk_free_mb = -1;
    out->pictures_disk_free_mb = -1;
    out->sync_backlog = -1;
    // Runs before the sources, so they receive a record with the engine's fields already filled
    // in.
    fill_engine_stats(*out);
    std::vector<StatsSource> sources;
    {
        // Copied, so no source runs under the registry's lock.
        StatsRegistry& r = stats_registry();
        std::lock_guard<std::mutex> lock(r.mu);
        // The mutex is not recursive, so a source that registered another while it was held would
        // deadlock.
        sources = r.sources;
    }
    for (const StatsSource& source : sources) {
        try {
            source(*out);
        } catch (...) {
            // A source that fails leaves its fields as they are.
        }
    }
    return TLX_OK;
}

TLX_API int32_t tlx_stats_devices(TlxDeviceStats* out, int32_t capacity, int32_t* count) {
    // A null buffer is accepted with capacity 0, but count is required.
    if (count == nullptr || capacity < 0 || (out == nullptr && capacity > 0))
        return TLX_ERR_INVALID_ARG;
    *count = 0;
    DeviceStatsSource source;
    {
        StatsRegistry& r = stats_registry();
        std::lock_guard<std::mutex> lock(r.mu);
        source = r.devices;
    }
    if (!source) return TLX_OK;
    // An exception must not cross the C boundary; a throwing source is reported as zero devices,
    // whatever it had already written to the buffer.
    try {
        return source(out, capacity, count);
    } catch (...) {
        *count = 0;
        return TLX_OK;
    }
}

}  // extern "C"
