// The retention thread: one pass per wait, under the database lock, that
// measures the watched disks, picks the cut-off (the age limit, or now when a
// disk runs low), runs the registered recycle operations of the record kinds,
// expires temporary registrations of auto-enrolled groups and deletes the
// oldest face log, visit and unknown-face rows in slices, pictures first.
#include "core/retention/retention.h"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "core/config/config.h"
#include "core/db/db.h"
#include "core/engine/engine.h"
#include "core/util/util.h"
#include "tallyra.h"

namespace tlx {

namespace {

// Passes that ran (not skipped) and the rows they deleted, for tlx_stats.
std::atomic<int64_t> g_passes{0};
std::atomic<int64_t> g_rows_removed{0};

constexpr int64_t kSecondsPerDay = 86400;
constexpr int32_t kUnknownFaceGroup = 10000;

// Cached statements are keyed by the address of their text.
const char kSelectOldFaceLog[] =
    "select *, ROWID as RID from FACE_RECOGNITION_LOG where UTC_TIMESTAMP < ? order by "
    "UTC_TIMESTAMP asc limit 200;";
const char kDeleteFaceLogRow[] = "delete from FACE_RECOGNITION_LOG where ROWID = ?";
const char kDeleteOldVisits[] =
    "delete from FACE_RECOGNITION_DETAIL where ENTRY_ID in (select ENTRY_ID from "
    "FACE_RECOGNITION_DETAIL where LAST_UPDATE_TIME < ? limit 200)";
const char kDeleteOldFaces[] =
    "delete from FACE_DATA where FACE_UUID in (select FACE_UUID from FACE_DATA where "
    "UPDATE_TIME < ? AND FACE_GROUP = ? limit 200)";

struct SettingsStore {
    std::mutex mu;
    RetentionSettings settings;
};

SettingsStore& settings_store() {
    static SettingsStore* s = new SettingsStore;
    return *s;
}

// Log lines carry megabytes as a 32-bit integer.
int mb_for_log(int64_t mb) {
    return static_cast<int>(std::min<int64_t>(mb, INT_MAX));
}

std::string local_text(int64_t when) {
    time_t t = static_cast<time_t>(when);
    struct tm lt;
    if (localtime_r(&t, &lt) == nullptr) memset(&lt, 0, sizeof lt);
    return format_time(lt);
}

// The age limit in seconds before now. Any day count is accepted from the
// host: a negative one means no limit, and the product is taken in 64 bits,
// so the cut-off never passes the current time. A limit reaching back before
// the epoch keeps everything.
int64_t cut_off(int64_t now, int32_t keep_days) {
    int64_t keep = keep_days < 0 ? 0 : static_cast<int64_t>(keep_days);
    int64_t cutoff = now - keep * kSecondsPerDay;
    return cutoff < 0 ? 0 : cutoff;
}

// Faces of auto-enrolled groups not seen within the group's registration
// life are temporary registrations that have run out.
int64_t expire_temporary_registrations(CppSQLite3DB& db, const Config& cfg, int64_t now) {
    int64_t removed = 0;
    for (int32_t g = 0; g < kGroupSlots; ++g) {
        const GroupSetting& group = cfg.groups[g];
        if (!group.auto_enrolled) continue;
        log("tlx_recycle_thread_proc: recycle temp register face in group_idx(%d)", g);
        // A negative life would reach into the future and remove every face.
        int64_t life = group.life < 0 ? 0 : group.life;
        std::string expired = local_text(now - life);
        CppSQLite3Statement& st = db.cached(kDeleteOldFaces);
        bind_args(st, {expired, g});
        removed += st.execDML();
    }
    return removed;
}

// The oldest face log rows before the cut-off, at most one slice. Their
// pictures are deleted here, one at a time and outside any transaction, so a
// row never outlives the deletion of its picture by more than one pass.
std::vector<int64_t> take_old_face_log(CppSQLite3DB& db, int64_t cutoff) {
    std::vector<int64_t> rows;
    CppSQLite3Statement& sel = db.cached(kSelectOldFaceLog);
    bind_args(sel, {cutoff});
    for (CppSQLite3Query q = sel.execQuery(); !q.eof(); q.nextRow()) {
        std::string snapshot = q.getStringField("SNAPSHOT_PATH", "");
        // A picture that cannot be deleted stays behind; its row goes anyway.
        if (!snapshot.empty()) delete_file(snapshot);
        rows.push_back(q.getInt64Field("RID", 0));
    }
    return rows;
}

// Deletes the taken face log rows and, with them, a slice of old visits and
// unknown faces, in one transaction; a failed statement rolls it back. The
// rows deleted, not counting what the face log's triggers change.
int64_t delete_face_rows(CppSQLite3DB& db, const std::vector<int64_t>& rows,
                         const std::string& cutoff_text) {
    DbTransaction txn(db);
    int64_t removed = 0;
    for (int64_t rid : rows) {
        CppSQLite3Statement& del = db.cached(kDeleteFaceLogRow);
        bind_args(del, {rid});
        removed += del.execDML();
    }
    CppSQLite3Statement& visits = db.cached(kDeleteOldVisits);
    bind_args(visits, {cutoff_text});
    removed += visits.execDML();
    CppSQLite3Statement& faces = db.cached(kDeleteOldFaces);
    bind_args(faces, {cutoff_text, kUnknownFaceGroup});
    removed += faces.execDML();
    txn.commit();
    return removed;
}

// One pass. wait holds the length of the next wait and keeps its previous
// value when a database error ends the pass before the face log was read.
RetentionPass run_pass(const RetentionSettings& s, int64_t& wait) {
    RetentionPass pass;
    EngineState& e = engine();
    std::lock_guard<std::recursive_mutex> lock(e.db_lock);
    auto finish = [&](RetentionOutcome outcome) {
        pass.outcome = outcome;
        pass.next_wait_ms = wait;
        if (s.on_pass) s.on_pass(pass);
        return pass;
    };

    std::shared_ptr<const Config> cfg = config();
    int64_t live_mb = cfg->live_pic_path.empty() ? -1 : free_space_mb(cfg->live_pic_path);
    int64_t app_mb = free_space_mb(app_dir());
    log("tlx_recycle_thread_proc: storage [%s] left size: %d MB", app_dir().c_str(),
        mb_for_log(app_mb));
    log("tlx_recycle_thread_proc: storage [%s] left size: %d MB", cfg->live_pic_path.c_str(),
        mb_for_log(live_mb));
    if (app_mb < 0) {
        log("tlx_recycle_thread_proc: skip recycle because error on getting file system stat");
        wait = s.idle_wait_ms;
        return finish(RetentionOutcome::kSkippedDiskQuery);
    }
    // No second folder, or one that cannot be measured, never counts as low.
    if (live_mb < 0) live_mb = kLowSpaceMb;
    if (!e.connection || !e.connection->isOpen()) {
        log("tlx_recycle_thread_proc: skip recycle because database not open");
        wait = s.idle_wait_ms;
        return finish(RetentionOutcome::kSkippedClosed);
    }
    int32_t days = e.retention_days;
    log("tlx_recycle_thread_proc: g_db_recycle_day(%d)", days);
    bool low = app_mb < kLowSpaceMb || live_mb < kLowSpaceMb;
    if (days <= 0 && !low) {
        log("tlx_recycle_thread_proc: skip recycle because keepday is zero and disk large "
            "enough");
        wait = s.idle_wait_ms;
        return finish(RetentionOutcome::kSkippedIdle);
    }

    int64_t now = static_cast<int64_t>(time(nullptr));
    pass.cutoff = cut_off(now, low ? 0 : days);
    std::string cutoff_text = local_text(pass.cutoff);
    CppSQLite3DB& db = *e.connection;
    // The kinds' operations delete on the engine connection, whose lock this
    // pass holds, from tables without triggers: the change count's growth is
    // what they deleted. The face tables' triggers keep counts up to date, so
    // their rows are counted statement by statement.
    const sqlite3_int64 changes_before = sqlite3_total_changes64(db.handle());
    run_recycle_operations(pass.cutoff);
    int64_t removed = static_cast<int64_t>(sqlite3_total_changes64(db.handle()) - changes_before);
    auto count_pass = [&] {
        ++g_passes;
        g_rows_removed += removed;
    };
    try {
        removed += expire_temporary_registrations(db, *cfg, now);
        std::vector<int64_t> rows = take_old_face_log(db, pass.cutoff);
        pass.face_log_rows = static_cast<int>(rows.size());
        if (rows.empty()) {
            wait = s.idle_wait_ms;
        } else {
            wait = low ? s.low_space_wait_ms : s.backlog_wait_ms;
            removed += delete_face_rows(db, rows, cutoff_text);
        }
    } catch (...) {
        // Database errors end the pass without a log line; whatever it began
        // has been rolled back, so the shared connection is left outside a
        // transaction for the writer.
        count_pass();
        return finish(RetentionOutcome::kFailed);
    }
    count_pass();
    return finish(RetentionOutcome::kDone);
}

// The free space as the next pass will see it, and the pass counters.
void fill_retention_stats(TlxStats& out) {
    std::shared_ptr<const Config> cfg = config();
    int64_t app_mb = free_space_mb(app_dir());
    int64_t live_mb = cfg->live_pic_path.empty() ? -1 : free_space_mb(cfg->live_pic_path);
    out.disk_free_mb = app_mb;
    out.pictures_disk_free_mb = live_mb;
    out.low_space =
        (app_mb >= 0 && app_mb < kLowSpaceMb) || (live_mb >= 0 && live_mb < kLowSpaceMb);
    out.retention_passes = g_passes.load();
    out.retention_rows_removed = g_rows_removed.load();
}

const bool kRegistered = [] {
    engine().hooks.retention_thread = tlx_recycle_thread_proc;
    register_stats_source(fill_retention_stats);
    return true;
}();

}  // namespace

void set_retention_settings(const RetentionSettings& settings) {
    SettingsStore& s = settings_store();
    std::lock_guard<std::mutex> lock(s.mu);
    s.settings = settings;
}

RetentionSettings retention_settings() {
    SettingsStore& s = settings_store();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.settings;
}

void tlx_recycle_thread_proc() {
    log("tlx_recycle_thread_proc: **** Thread %s(%d) Startup ****", "tlx_recycle_thread_proc",
        thread_id());
    log("tlx_recycle_thread_proc: Start...");
    int64_t wait = retention_settings().idle_wait_ms;
    while (!engine().stop_event.wait(wait)) {
        run_pass(retention_settings(), wait);
    }
}

}  // namespace tlx
