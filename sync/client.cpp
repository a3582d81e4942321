// The slave's sync client thread and its controls.
#include "sync/client.h"

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>

#include "core/config/config.h"
#include "core/engine/engine.h"
#include "sync/transport.h"
#include "tallyra.h"

namespace tlx {

namespace {

struct ClientState {
    // The thread, the configuration in use, the store calls and timings.
    std::mutex client_mu;
    std::unique_ptr<HalvekThread> thread;
    SyncConf conf;
    bool has_conf = false;
    SyncStoreOps ops;
    SyncTimings timings;

    // What the next start uses; empty store calls mean the store's own.
    std::mutex pending_mu;
    SyncStoreOps pending_ops;
    SyncTimings pending_timings;

    Event stop{true, false};

    // The live connection, so a stop can shut it down under a blocked receive.
    std::mutex conn_mu;
    int conn_fd = -1;

    std::mutex status_mu;
    int last_error = 0;
    // The status file's state and error, for tlx_stats without the lock.
    std::atomic<int> link{0};
    std::atomic<int> shown_error{0};

    std::mutex counters_mu;
    SyncClientCounters counters;
};

ClientState& cs() {
    static auto* s = new ClientState;
    return *s;
}

// The state is the store's (the builders read it there); this sets it from
// whatever it holds.
void set_state(int value) {
    int held = sync_client_state();
    while (sync_client_state_cas(held, value) != value) held = sync_client_state();
}

Event& new_object_signal(const SyncStoreOps& ops) {
    return ops.new_object ? *ops.new_object : sync_new_object_event();
}

// The sync object store and the device and camera announcements.
SyncStoreOps store_ops() {
    SyncStoreOps o;
    o.open = InitSyncObjDB;
    o.close = CloseSyncObjDB;
    o.get = GetSyncObj;
    o.del = DelSyncObj;
    o.recycle = RecycleSyncObj;
    o.ack = AckSyncObj;
    o.flush = FlushSyncAcks;
    o.device_object = [](const SyncConf& c) {
        SyncObjEntry e;
        e.content = BuildDeviceInfoSyncObj(DeviceRecord{c.device_id, c.device_name, c.device_desc},
                                           &e.hash);
        return e;
    };
    o.camera_object = [](const SyncCameraEntry& cam) {
        SyncObjEntry e;
        e.content =
            BuildCameraInfoSyncObj(CameraRecord{cam.device_id, cam.cam_idx, cam.cam_name}, &e.hash);
        return e;
    };
    o.new_object = &sync_new_object_event();
    o.retry = [] {
        int kept = sync_store_retry();
        int moved = sync_outbox_move();
        return kept != SYNC_OK ? kept : moved;
    };
    return o;
}

template <typename F>
void bump(F f) {
    ClientState& c = cs();
    std::lock_guard<std::mutex> lock(c.counters_mu);
    f(c.counters);
}

int64_t prune_age_s(const SyncConf& conf, const SyncTimings& t) {
    return conf.backlog_days > 0 ? static_cast<int64_t>(conf.backlog_days) * 86400 : t.prune_age_s;
}

// The store's upkeep, connected or not: the hourly prune (the connected
// passes run it with the clock re-sync), the writes of objects kept after
// a failed write and the grouped delete of acknowledged objects. The store
// prunes by size itself as objects arrive.
struct Upkeep {
    int64_t next_prune = 0;
    // Acknowledged objects marked in the store and not deleted yet, as the
    // store last reported them; when the oldest mark was made; whether the
    // last delete failed and when to try it again.
    int marked = 0;
    int64_t oldest_mark_ms = 0;
    bool flush_failing = false;
    int64_t flush_retry_ms = 0;
};

// Deletes the marked objects once their group is due (force: whenever any
// are marked); a failed delete is tried again after ack_flush_ms. False
// while marks stay after a failure.
bool flush_acks(const SyncStoreOps& ops, const SyncTimings& t, Upkeep& u, bool force) {
    if (u.marked <= 0 || !ops.flush) return true;
    int64_t now = tick_ms();
    if (u.flush_failing) {
        if (now < u.flush_retry_ms) return false;
    } else if (!force && u.marked < t.ack_group && now - u.oldest_mark_ms < t.ack_flush_ms) {
        return true;
    }
    if (ops.flush() == 0) {
        u.marked = 0;
        u.flush_failing = false;
        return true;
    }
    u.flush_failing = true;
    u.flush_retry_ms = now + t.ack_flush_ms;
    return false;
}

void prune(const SyncStoreOps& ops, const SyncConf& conf, const SyncTimings& t, Upkeep& u) {
    // The store deletes acknowledged objects before it prunes.
    flush_acks(ops, t, u, true);
    ops.recycle(static_cast<int64_t>(time(nullptr)) - prune_age_s(conf, t));
}

void upkeep(const SyncStoreOps& ops, const SyncConf& conf, const SyncTimings& t, Upkeep& u,
            bool hourly) {
    if (ops.retry) ops.retry();
    flush_acks(ops, t, u, false);
    int64_t now = tick_ms();
    if (hourly && now >= u.next_prune) {
        prune(ops, conf, t, u);
        u.next_prune = now + t.resync_ms;
    }
}

// Rewrites the status file whole (a new file renamed over the old one, so a
// reader never sees half of it). last_error -1 keeps the previous one.
// phase names the step of the connection cycle for people reading the file.
void write_status(int state, int last_error, const char* phase) {
    ClientState& c = cs();
    std::lock_guard<std::mutex> lock(c.status_mu);
    if (last_error != -1) c.last_error = last_error;
    c.link = state;
    c.shown_error = c.last_error;
    char text[160];
    snprintf(text, sizeof text,
             "{\"type\": 1, \"state\": %d, \"last_error\": %d, \"phase\": \"%s\"}", state,
             c.last_error, phase);
    std::string path = sync_status_path();
    std::string tmp = path + ".tmp";
    if (!write_whole_file(tmp, text) || !move_path(tmp, path)) {
        log("write_status: can not write %s", path.c_str());
    }
}

bool same_conf(const SyncConf& a, const SyncConf& b) {
    return a.addr == b.addr && a.port == b.port && a.username == b.username &&
           a.password == b.password && a.device_id == b.device_id &&
           a.device_name == b.device_name && a.backlog_objects == b.backlog_objects &&
           a.backlog_days == b.backlog_days;
}

// The connection of one cycle. Registered in the client state so a stop can
// shut it down; closed when the cycle drops it.
class Connection {
  public:
    ~Connection() { drop(); }
    // False when the stop signal came first (the socket is then closed).
    bool adopt(int fd) {
        ClientState& c = cs();
        std::lock_guard<std::mutex> lock(c.conn_mu);
        if (c.stop.is_set()) {
            close_socket(fd);
            return false;
        }
        fd_ = fd;
        c.conn_fd = fd;
        return true;
    }
    void drop() {
        if (fd_ < 0) return;
        ClientState& c = cs();
        {
            std::lock_guard<std::mutex> lock(c.conn_mu);
            c.conn_fd = -1;
        }
        close_socket(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

// Takes the master's clock; false when the exchange or the reply fails.
bool masterSyncTime(int fd, const SyncTimings& t) {
    int error = -1;
    std::string reply;
    if (!frame_exchange(fd, get_time_command(), t.reply_ms, error, reply) || error != 0) {
        return false;
    }
    log("masterSyncTime: (slave rep) %s", reply.c_str());
    int64_t master = 0;
    if (!parse_time_reply(reply, master)) return false;
    log("masterSyncTime: (slave)master time: %lld", static_cast<long long>(master));
    if (master <= kSyncClockFloor) {
        log("masterSyncTime: (slave)master time < 2020-01-01");
    } else if (master >= kSyncClockCeiling) {
        log("masterSyncTime: (slave)master time >= 2100-01-01, clock left alone");
    } else {
        set_system_clock(master);
    }
    return true;
}

enum class Sent { acknowledged, refused, dropped, lost };

// The text sent for a stored object: a record carries its number in the
// store and its insertion time (obj_idx, obj_timestamp), which tell this
// delivery from an equal record's, so the master stores two equal records
// twice and a resend of the same one once. Masters that do not know the
// members ignore them. Announcements go as they are.
std::string wire_text(const SyncObjEntry& obj, Json::Value& value) {
    const Json::Value& type = static_cast<const Json::Value&>(value)["obj_type"];
    if (obj.idx <= 0 || (type.isInt() && sync_obj_is_announcement(type.asInt())))
        return obj.content;
    value["obj_idx"] = static_cast<Json::Int64>(obj.idx);
    value["obj_timestamp"] = static_cast<Json::Int64>(obj.stored_at);
    return sync_json_text(value);
}

// A run of refused objects: the first refusal is logged, the run's length
// when it ends (an acknowledgement or the end of the connection).
struct RefusalRun {
    int count = 0;
    int error = 0;
    int64_t total = 0;  // refusals on this connection
    void refused(int32_t hash, int err) {
        bump([](SyncClientCounters& k) { ++k.refused; });
        ++total;
        if (count++ == 0) {
            log("runSyncObj: master refused sync object(%d), error(%d); backing off", hash, err);
        }
        error = err;
    }
    void end() {
        if (count > 1) {
            log("runSyncObj: master refused %d objects in a row, last error(%d)", count, error);
        }
        if (count > 0) bump([](SyncClientCounters& k) { ++k.refusal_runs; });
        count = 0;
    }
};

// One object: the insert_record exchange, and on acknowledgement its mark
// for the grouped delete (or its deletion at once). A failed exchange loses
// the connection: replies carry no id, so a reply arriving late would be
// read as the next object's acknowledgement.
Sent send_object(int fd, const SyncObjEntry& obj, const SyncStoreOps& ops, const SyncTimings& t,
                 RefusalRun& run, Upkeep& up) {
    Json::Value value;
    if (!sync_json_parse(obj.content, &value) || !value.isObject()) {
        // It would make the master drop the connection every time it is sent
        // and so hold back every object behind it.
        log("runSyncObj: sync object(%d) is not a JSON object, dropped", obj.hash);
        ops.del(obj.hash);
        return Sent::dropped;
    }
    int error = -1;
    std::string reply;
    if (!frame_exchange(fd, sync_insert_record_text(wire_text(obj, value)), t.reply_ms, error,
                        reply)) {
        log("runSyncObj: insert_record exchange failed, reconnecting");
        return Sent::lost;
    }
    if (error != 0) {
        run.refused(obj.hash, error);
        return Sent::refused;
    }
    run.end();
    bump([](SyncClientCounters& k) { ++k.acknowledged; });
    if (ops.ack && ops.flush && obj.idx > 0) {
        int marked = ops.ack(obj.idx);
        if (marked >= 0) {
            // Fewer marks than before: the store deleted them meanwhile.
            if (up.marked == 0 || marked < up.marked) up.oldest_mark_ms = tick_ms();
            up.marked = marked;
            flush_acks(ops, t, up, false);
            return Sent::acknowledged;
        }
    }
    int rc = ops.del(obj.hash);
    if (rc != 0) log("runSyncObj: can not delete sync object(%d), rc(%d)", obj.hash, rc);
    return Sent::acknowledged;
}

// Sends one object; after a refusal waits, doubling with every refusal in a
// row up to the cap, so a master that cannot store is not flooded. False
// when the connection is lost or the stop signal came.
bool deliver(int fd, const SyncObjEntry& obj, const SyncStoreOps& ops, const SyncTimings& t,
             RefusalRun& run, Upkeep& up) {
    Sent r = send_object(fd, obj, ops, t, run, up);
    if (r == Sent::lost) return false;
    if (r != Sent::refused) return true;
    int shift = std::min(run.count - 1, 20);
    int64_t pause =
        std::min<int64_t>(static_cast<int64_t>(t.backoff_ms) << shift, t.backoff_cap_ms);
    return !cs().stop.wait(static_cast<int>(pause));
}

// Step 8: the passes over one logged-in connection. Returns when the stop
// signal is set or the connection is lost.
void run_passes(int fd, const SyncConf& conf, const SyncStoreOps& ops, const SyncTimings& t,
                Upkeep& up) {
    ClientState& c = cs();
    RefusalRun run;
    // However the passes end, the acknowledged objects' delete is tried.
    struct EndRun {
        RefusalRun& r;
        const SyncStoreOps& ops;
        const SyncTimings& t;
        Upkeep& up;
        ~EndRun() {
            r.end();
            flush_acks(ops, t, up, true);
        }
    } end_run{run, ops, t, up};
    Event& fresh = new_object_signal(ops);
    std::vector<SyncObjEntry> announce;
    if (ops.device_object) {
        SyncObjEntry d = ops.device_object(conf);
        if (!d.content.empty()) announce.push_back(d);
    }
    for (const SyncCameraEntry& cam : conf.cameras) {
        if (!ops.camera_object) break;
        SyncObjEntry e = ops.camera_object(cam);
        if (!e.content.empty()) announce.push_back(e);
    }
    int64_t next_sync = 0;  // monotonic: a clock change never moves the schedule
    for (;;) {
        if (c.stop.is_set()) return;
        if (tick_ms() >= next_sync) {
            prune(ops, conf, t, up);
            up.next_prune = tick_ms() + t.resync_ms;
            if (!masterSyncTime(fd, t)) {
                log("runSyncObj: sync time from master server fail");
                return;
            }
            next_sync = tick_ms() + t.resync_ms;
        }
        for (const SyncObjEntry& e : announce) {
            if (c.stop.is_set()) return;
            if (!deliver(fd, e, ops, t, run, up)) return;
        }
        announce.clear();
        int64_t refused_before = run.total;
        // Cleared before the fetch, so an object stored after it sets the
        // signal again and ends the wait below.
        fresh.reset();
        std::vector<SyncObjEntry> objs;
        // While their delete fails, at most ack_hold acknowledged objects
        // are held: nothing more is sent until one commits.
        bool held = up.marked >= t.ack_hold && !flush_acks(ops, t, up, true);
        if (!held) {
            int rc = ops.get(t.batch, objs);
            if (rc != 0) log("runSyncObj: fetch from sync db failed, rc(%d)", rc);
        }
        for (const SyncObjEntry& o : objs) {
            if (c.stop.is_set()) return;
            if (!deliver(fd, o, ops, t, run, up)) return;
        }
        upkeep(ops, conf, t, up, false);
        // Objects refused in this pass are tried again after their back-off
        // pause, not after the idle wait.
        if (static_cast<int>(objs.size()) < t.batch && run.total == refused_before) {
            // Nothing more to send now: the group is deleted at once.
            flush_acks(ops, t, up, true);
            int64_t end = tick_ms() + t.idle_ms;
            while (!c.stop.is_set() && !fresh.is_set()) {
                int64_t left = end - tick_ms();
                if (left <= 0) break;
                fresh.wait(left < t.slice_ms ? left : t.slice_ms);
                upkeep(ops, conf, t, up, false);
                if (held && up.marked < t.ack_hold) break;
            }
        }
        if (c.stop.is_set()) return;
        if (!frame_keepalive(fd, t.ping_ms)) {
            log("runSyncObj: master did not answer the ping, reconnecting");
            return;
        }
    }
}

}  // namespace

SyncClientCounters sync_client_counters() {
    ClientState& c = cs();
    std::lock_guard<std::mutex> lock(c.counters_mu);
    return c.counters;
}

std::string sync_status_path() {
    return path_join(app_dir(), "sync_db_status");
}

void set_sync_store(SyncStoreOps ops) {
    ClientState& c = cs();
    std::lock_guard<std::mutex> lock(c.pending_mu);
    c.pending_ops = std::move(ops);
}

void set_sync_timings(const SyncTimings& t) {
    ClientState& c = cs();
    std::lock_guard<std::mutex> lock(c.pending_mu);
    c.pending_timings = t;
}

void runSyncObj() {
    ClientState& c = cs();
    SyncConf conf;
    SyncStoreOps ops;
    SyncTimings t;
    {
        std::lock_guard<std::mutex> lock(c.client_mu);
        conf = c.conf;
        ops = c.ops;
        t = c.timings;
    }
    Connection conn;
    Upkeep up;
    bool wait_first = false;
    while (!c.stop.is_set()) {
        if (wait_first) {
            // Disconnected: the store keeps its bound and its kept objects
            // are written while the master is away.
            int64_t end = tick_ms() + t.retry_ms;
            bool stopped = false;
            for (;;) {
                upkeep(ops, conf, t, up, true);
                int64_t left = end - tick_ms();
                if (left <= 0) break;
                if (c.stop.wait(static_cast<int>(std::min<int64_t>(left, t.slice_ms)))) {
                    stopped = true;
                    break;
                }
            }
            if (stopped) break;
        }
        wait_first = true;
        log("runSyncObj: Begin connect to Master Server(%s:%d)...", conf.addr.c_str(), conf.port);
        conn.drop();
        write_status(1, -1, "connecting");
        int fd = frame_connect(conf.addr, conf.port, t.connect_ms);
        if (fd < 0) {
            log("runSyncObj: Connect to Master Server Fail");
            write_status(1, -1, "unreachable");
            continue;
        }
        if (!conn.adopt(fd)) break;
        log("runSyncObj: Connect to Master Server succss");
        write_status(1, -1, "logging in");
        int error = -1;
        std::string reply;
        bool answered =
            frame_exchange(fd, login_command(conf.username, conf.password, time(nullptr)),
                           t.reply_ms, error, reply);
        if (!answered || error != 0) {
            log("runSyncObj: login to master server fail");
            write_status(1, 100, answered ? "refused" : "no login answer");
            continue;
        }
        // The clock is taken only from the master this connection logged in to.
        if (!masterSyncTime(fd, t)) {
            log("runSyncObj: sync time from master server fail");
            write_status(1, 100, "no clock");
            continue;
        }
        write_status(2, 0, "connected");
        run_passes(fd, conf, ops, t, up);
        wait_first = false;  // a cycle lost while sending reconnects at once
    }
    conn.drop();
}

int StartSyncObj(const SyncConf& conf) {
    ClientState& c = cs();
    log("StartSyncObj: Start...");
    {
        std::lock_guard<std::mutex> lock(c.client_mu);
        if (c.has_conf && same_conf(conf, c.conf)) {
            log("StartSyncObj: conf not changed");
            return 0;
        }
    }
    if (StopSyncObj() != 0) return -1;
    int s = sync_client_state_cas(SYNC_CLIENT_STOPPED, SYNC_CLIENT_STARTING);
    if (s != SYNC_CLIENT_STARTING) {
        log("StartSyncObj: Can not start Sync Task in current state(%d)", s);
        return -1;
    }
    SyncStoreOps ops;
    SyncTimings t;
    {
        std::lock_guard<std::mutex> lock(c.pending_mu);
        ops = c.pending_ops.open ? c.pending_ops : store_ops();
        t = c.pending_timings;
    }
    if (!ops.open || !ops.close || !ops.get || !ops.del || !ops.recycle) {
        log("StartSyncObj: no sync object store available");
        return -1;
    }
    int rc = ops.open(path_join(app_dir(), "sync.db"));
    if (rc < 0) return -1;
    set_sync_store_bound(conf.backlog_objects, static_cast<int64_t>(conf.backlog_days) * 86400);
    {
        std::lock_guard<std::mutex> lock(c.client_mu);
        c.conf = conf;
        if (c.conf.cameras.size() > static_cast<size_t>(kSyncConfCameras)) {
            c.conf.cameras.resize(kSyncConfCameras);
        }
        c.has_conf = true;
        c.ops = ops;
        c.timings = t;
        c.stop.reset();
        new_object_signal(ops).reset();
        // Running before the thread exists, so its first announcements are
        // already built in the running state.
        sync_client_state_cas(SYNC_CLIENT_STARTING, SYNC_CLIENT_RUNNING);
        c.thread.reset(new HalvekThread);
        try {
            c.thread->start(runSyncObj);
        } catch (const std::exception& e) {
            log("StartSyncObj: can not start the sync thread: %s", e.what());
            c.thread.reset();
            sync_client_state_cas(SYNC_CLIENT_RUNNING, SYNC_CLIENT_STARTING);
            return -1;
        }
    }
    log("StartSyncObj: End..");
    return 0;
}

int StopSyncObj() {
    ClientState& c = cs();
    log("StopSyncObj: Start...");
    int r = sync_client_state_cas(SYNC_CLIENT_RUNNING, SYNC_CLIENT_STOPPING);
    if (r == SYNC_CLIENT_STOPPED) return 0;
    int again = sync_client_state_cas(SYNC_CLIENT_RUNNING, SYNC_CLIENT_STOPPING);
    if (again != r) {
        log("StopSyncObj: Can not stop Sync Task in current state(%d)", again);
        return -1;
    }
    std::unique_ptr<HalvekThread> thread;
    SyncStoreOps ops;
    {
        std::lock_guard<std::mutex> lock(c.client_mu);
        ops = c.ops;
        c.stop.set();
        new_object_signal(ops).set();
        thread = std::move(c.thread);
    }
    {
        // A receive blocked on the connection ends at once.
        std::lock_guard<std::mutex> lock(c.conn_mu);
        shutdown_socket(c.conn_fd);
    }
    if (thread) {
        log("StopSyncObj: Waiting sync main thread exit...");
        thread->join();
        thread.reset();
        log("StopSyncObj: Sync main thread exited");
    }
    {
        std::lock_guard<std::mutex> lock(c.client_mu);
        if (ops.close) ops.close();
        c.conf = SyncConf();
        c.has_conf = false;
    }
    set_state(SYNC_CLIENT_STOPPED);
    log("StopSyncObj: End...");
    write_status(0, 0, "stopped");
    return 0;
}

namespace {

SyncConf conf_from(const Config& cfg) {
    SyncConf s;
    s.addr = cfg.master.addr;
    s.port = cfg.master.port;
    s.username = cfg.master.username;
    s.password = cfg.master.password;
    s.device_id = cfg.sync_device_id;
    s.device_name = ansi_to_utf8(cfg.device_name);
    s.device_desc = cfg.device_desc;
    s.backlog_objects = cfg.master.backlog_objects;
    s.backlog_days = cfg.master.backlog_days;
    for (const SyncCamera& cam : cfg.sync_cameras) {
        s.cameras.push_back(SyncCameraEntry{cam.device_id, cam.cam_idx, cam.name});
    }
    return s;
}

void fill_client_stats(TlxStats& out) {
    ClientState& c = cs();
    out.sync_client_state = sync_client_state();
    out.sync_client_link = c.link.load();
    out.sync_client_last_error = c.shown_error.load();
    out.sync_backlog = sync_store_backlog();
}

void register_sync_client_hooks() {
    register_stats_source(fill_client_stats);
    EngineHooks& hooks = engine().hooks;
    hooks.start_sync_client = [](const Config& cfg) { StartSyncObj(conf_from(cfg)); };
    hooks.stop_sync_client = [] { StopSyncObj(); };
}

[[maybe_unused]] const bool registered = (register_sync_client_hooks(), true);

}  // namespace

}  // namespace tlx
