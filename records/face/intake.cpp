// Face record intake: the three exported entry points (convert the caller's
// record to UTF-8, apply the unknown-face policy, queue a recycled command),
// and the executor that filters each record on the writer thread, writes the
// face log, offers it to the plug-ins and hands it to the visit handlers.
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/plugins/plugins.h"
#include "core/provisioning/provisioning.h"
#include "core/util/util.h"
#include "records/common/common.h"
#include "records/face/face.h"
#include "records/face/identity.h"
#include "records/summary/face_summary.h"
#include "records/summary/summary.h"

namespace tlx {

// ---- Command objects ---------------------------------------------------------

void FaceRecordCommand::reset() {
    device_id.clear();
    skipped = false;
    origin_hash.reset();
    attempts = 0;
    store_failed = false;
    repeat_verdict = -1;
    face_id = 0;
    face_uuid.clear();
    face_debug_msg.clear();
    confidence = 0;
    time_for_recognition = 0;
    face_features.clear();
    age = group = gender = cam_idx = 0;
    place = 0;
    time = TlxTime{};
    snapshot_path.clear();
    invalid_type = 0;
    exdata1.clear();
    exdata2.clear();
    identity_fetched = false;
}

namespace {

// Idle commands, shared by the threads that take them for new records and those that give them
// back; mu guards items. The list has no upper limit, so it stays as long as the largest number of
// commands that were idle at once.
struct FreeList {
    std::mutex mu;
    std::vector<FaceRecordCommand*> items;
};

FreeList& free_list() {
    // Allocated once and not destroyed, so threads still releasing commands while the process
    // exits find a live list.
    static FreeList* list = new FreeList;
    return *list;
}

}  // namespace

// Hands out a cleared command that the caller owns until it is queued or released. The last one
// returned is reused first, and a new one is allocated, outside the lock, only when the list is
// empty.
FaceRecordCommand* acquire_face_command() {
    FreeList& fl = free_list();
    {
        std::lock_guard<std::mutex> lock(fl.mu);
        if (!fl.items.empty()) {
            FaceRecordCommand* cmd = fl.items.back();
            fl.items.pop_back();
            return cmd;
        }
    }
    return new FaceRecordCommand;
}

// Accepts null. The snapshot file is not touched here: a logged record's row still refers to it,
// so a path that refuses a record has to discard the file before calling this.
void release_face_command(CommandObject* obj) {
    auto* cmd = static_cast<FaceRecordCommand*>(obj);
    if (cmd == nullptr) return;
    // Cleared before the lock is taken, which keeps the critical section short and means that
    // whatever sits in the list is ready for use.
    cmd->reset();
    FreeList& fl = free_list();
    std::lock_guard<std::mutex> lock(fl.mu);
    fl.items.push_back(cmd);
}

FaceConsumers& face_consumers() {
    static FaceConsumers* c = new FaceConsumers;
    return *c;
}

bool face_welcome_box_qualifies(const FaceRecordCommand& cmd) {
    return (cmd.place == TLX_FACE_PLACE_IN || cmd.place == TLX_FACE_PLACE_OUT) &&
           cmd.invalid_type == 0 && !cmd.skipped;
}

// Groups inside the table have their own setting and auto-enrolled faces share one. Any other
// group, the unknown group included if it lies outside the table, gets 0, which the executor
// treats as no exclusion.
int counting_exclude_mode(const Config& cfg, int group) {
    if (group >= 0 && group < kGroupSlots) return cfg.groups[group].counting_exclude;
    if (group == FACE_GROUP_AUTO_ENROLL || group == -1) return cfg.auto_enroll_counting_exclude;
    return 0;
}

// Seconds during which a repeated face is suppressed on a camera. An index outside the table gets
// the built-in default of a fresh Config, not the configured value of camera 0.
int mask_time_sec_of(const Config& cfg, int cam_idx) {
    return cam_idx >= 0 && cam_idx < kMaskCameras ? cfg.mask_time_sec[cam_idx]
                                                  : Config().mask_time_sec[0];
}

namespace {

// Whether age and gender are estimated on a camera; cameras past the table
// keep the key's default (on).
bool age_gender_enabled(const Config& cfg, int cam_idx) {
    return cam_idx < 0 || cam_idx >= kMaskCameras || cfg.age_gender_enable[cam_idx];
}

void drop_picture(FaceRecordCommand& cmd) {
    // The file has to go first, since clearing the path loses the only reference the command has
    // to it.
    discard_snapshot(cmd.snapshot_path);
    cmd.snapshot_path.clear();
    cmd.face_features.clear();
}

// ---- Intake (caller's thread) ------------------------------------------------

// Feature vectors are a few KiB; anything beyond this is a bad size.
constexpr int32_t kMaxFeatureBytes = 1 << 20;
// exdata texts come without a length; read at most this many units.
constexpr size_t kMaxExdataUnits = 4096;

// A null pointer or a size that is zero, negative or above the limit leaves the features empty,
// and the record is still accepted. This relies on the command having been reset, because nothing
// is cleared here.
void copy_features(FaceRecordCommand& cmd, const void* data, int32_t size) {
    if (data != nullptr && size > 0 && size <= kMaxFeatureBytes)
        cmd.face_features.assign(static_cast<const char*>(data), static_cast<size_t>(size));
}

// Runs before queuing, so the writer thread, the log and the plug-ins see only the final uuid,
// group and picture. The configuration is held as one snapshot, so a reload halfway through cannot
// mix old and new settings.
void apply_unknown_face_policy(const char* tag, FaceRecordCommand& cmd) {
    std::shared_ptr<const Config> cfg = config();
    bool central = engine().central_server.load();
    // Outside a central server, a record that carries another device's id passes through
    // unchanged.
    if (!central && cmd.device_id != cfg->device_id) return;
    if (cmd.group == FACE_GROUP_UNKNOWN) {
        // Each unknown sighting gets a uuid of its own, so two sightings of the same stranger are
        // not joined by uuid.
        cmd.face_uuid = new_uuid(engine().unknown_uuid_kind.load());
        log("%s: [TLX_FACE] Unknown Face. assign new face_uuid(%s)", tag, cmd.face_uuid.c_str());
        if (cfg->save_unknown == 0) drop_picture(cmd);
    } else if (cmd.group == FACE_GROUP_AUTO_ENROLL) {
        // With saving of unknown faces off, an auto-enroll face is turned into an unknown one: new
        // uuid, unknown group, no picture. With saving on, it keeps the uuid and picture it came
        // with.
        if (cfg->save_unknown == 0) {
            cmd.face_uuid = new_uuid(engine().unknown_uuid_kind.load());
            cmd.group = FACE_GROUP_UNKNOWN;
            drop_picture(cmd);
        }
    } else if (cfg->display_face == 0) {
        // For the remaining groups only the picture and features are dropped; uuid and group stay,
        // so the visit is still tracked.
        drop_picture(cmd);
    }
    // Fixed values replace whatever the caller estimated. A central server leaves them alone, as
    // the camera settings read here are its own and not those of the sending device.
    if (!central && !age_gender_enabled(*cfg, cmd.cam_idx)) {
        cmd.age = 200;
        cmd.gender = 0;
    }
}

// The narrow and wide records name their numeric fields alike, so one template serves both. Texts
// and features are copied separately because they need conversion or a size check.
template <typename Record>
void copy_scalars(FaceRecordCommand& cmd, const Record* r) {
    cmd.face_id = r->face_id;
    cmd.confidence = r->confidence;
    cmd.time_for_recognition = r->time_for_recognition;
    cmd.age = r->age;
    cmd.group = r->group;
    cmd.gender = r->gender;
    cmd.cam_idx = r->cam_idx;
    cmd.place = r->place;
    cmd.time = r->time;
    cmd.invalid_type = r->invalid_type;
}

// Applies the policy and queues; a full queue drops the record and its snapshot.
int32_t queue_face(const char* tag, FaceRecordCommand* cmd) {
    // Takes over the command whatever the outcome. After a successful insert it belongs to the
    // writer thread, which may already have executed and recycled it, so it must not be read again
    // here.
    apply_unknown_face_policy(tag, *cmd);
    if (tlx_cmd_queue_insert(DbCommand{cmd, DB_CMD_FACE_RECORD}) != 0) {
        // The path is read before the release, which clears it.
        discard_snapshot(cmd->snapshot_path);
        release_face_command(cmd);
        return 9;
    }
    return TLX_OK;
}

// The narrow record in the ANSI code page (ansi) or UTF-8.
int32_t face_record_update_narrow(const char* tag, const FaceRecordA* r, bool ansi) {
    engine().face_log_counter.fetch_add(1, std::memory_order_relaxed);
    if (ansi && config()->disable_face_log != 0) {
        if (r != nullptr) discard_snapshot(field_utf8(r->snapshot_path));
        return TLX_OK;
    }
    if (r == nullptr) {
        log("%s: face_record is null", tag);
        return TLX_ERR_INVALID_ARG;
    }
    if (!engine_is_open()) {
        // The snapshot became the engine's with the call: a record that is
        // not stored leaves no picture behind.
        log("%s: db not open", tag);
        discard_snapshot(field_utf8(r->snapshot_path));
        return TLX_ERR_NOT_OPEN;
    }
    FaceRecordCommand* cmd = acquire_face_command();
    cmd->device_id = field_utf8(r->device_id);
    cmd->face_uuid = field_utf8(r->face_uuid);
    cmd->face_debug_msg = bounded(r->face_debug_msg, sizeof r->face_debug_msg);
    std::string snapshot = bounded(r->snapshot_path, sizeof r->snapshot_path);
    std::string ex1 = bounded(r->exdata1, kMaxExdataUnits);
    std::string ex2 = bounded(r->exdata2, kMaxExdataUnits);
    cmd->snapshot_path = ansi ? ansi_to_utf8(snapshot) : snapshot;
    cmd->exdata1 = ansi ? ansi_to_utf8(ex1) : ex1;
    cmd->exdata2 = ansi ? ansi_to_utf8(ex2) : ex2;
    copy_scalars(*cmd, r);
    copy_features(*cmd, r->face_features, r->face_features_size);
    if (ansi) {
        if (cmd->face_features.size() >= 4) {
            float first;
            memcpy(&first, cmd->face_features.data(), sizeof first);
            log("%s: [TLX_FACE] feature value1: %f", tag, static_cast<double>(first));
        }
    } else {
        log("%s: [TLX_FACE] face_features(%p) face_features_size(%d)", tag, r->face_features,
            r->face_features_size);
    }
    // A refused record is dropped with its snapshot; the queue has logged it.
    queue_face(tag, cmd);
    return TLX_OK;
}

// ---- Executor (writer thread) ------------------------------------------------

const char* place_name(int32_t place) {
    switch (place) {
        case TLX_FACE_PLACE_IN:
            return "IN";
        case TLX_FACE_PLACE_OUT:
            return "OUT";
        case TLX_FACE_PLACE_COUNTER:
            return "COUNTER";
        case TLX_FACE_PLACE_SIGNAGE:
            return "SIGNAGE";
        default:
            return "UNKNOWN";
    }
}

// Tells whether the record's time falls in the opening hours of its weekday, the end being
// exclusive. The weekday indexes the table directly, so the caller must have checked that it lies
// in 0 to 6.
bool in_business_hours(const Config& cfg, const struct tm& tm) {
    int w = tm.tm_wday;
    // Yesterday's index without going negative: Sunday 0 gives 6, Monday 1 gives 0.
    int p = (w + 6) % 7;
    // HHMM in 64 bits: hour and minute are the caller's and may be any int.
    int64_t t = int64_t{tm.tm_hour} * 100 + tm.tm_min;
    const BusinessHours& today = cfg.hours[w];
    // A day without enabled hours accepts every time.
    if (!today.enable) return true;
    if (today.start <= t && t < today.end) return true;
    // The previous day's opening hours running past midnight.
    const BusinessHours& prev = cfg.hours[p];
    // Ends past midnight are written above 2400. If Monday runs from 1000 to 2600, a record on
    // Tuesday at 01:30 has t = 130, which is below 2600 - 2400 = 200, so it is accepted even when
    // Tuesday opens at 1000.
    return prev.enable && prev.end > 2400 && 0 <= t && t < prev.end - 2400;
}

// Last accepted time of each face uuid of groups above 100, guarded by the
// face cache lock. Entries that no configured window can reach any more are
// dropped now and then, so fresh unknown uuids do not pile up.
struct RepeatMap {
    std::unordered_map<std::string, int64_t> last_ms;
    size_t prune_at = 1024;
};

RepeatMap& repeat_map() {
    static RepeatMap* m = new RepeatMap;
    return *m;
}

// The caller must hold the face cache lock exclusively, since entries are erased.
void prune_repeat_map(RepeatMap& m, const Config& cfg, int64_t now) {
    int64_t longest = Config().mask_time_sec[0];  // cameras past the table
    for (int i = 0; i < kMaskCameras; ++i)
        if (cfg.mask_time_sec[i] > longest) longest = cfg.mask_time_sec[i];
    // Suppression needs (now - stored) / 1000 <= window.
    int64_t reach = (longest + 1) * 1000;
    for (auto it = m.last_ms.begin(); it != m.last_ms.end();) {
        if (now - it->second >= reach)
            it = m.last_ms.erase(it);
        else
            ++it;
    }
    // The next prune waits until the map has doubled, so the cost of a full scan is spread over
    // many inserts: 3000 survivors set the mark at 6000, while 200 survivors leave it at 1024.
    m.prune_at = m.last_ms.size() * 2 > 1024 ? m.last_ms.size() * 2 : 1024;
}

// Decides whether a sighting repeats an accepted one, and records the time when it does not. The
// tick counter is used instead of the record's own time, so the caller's clock does not affect the
// window.
bool repeat_suppressed(const FaceWork& w) {
    const FaceRecordCommand& c = *w.cmd;
    RepeatMap& m = repeat_map();
    int64_t now = tick_ms();
    ExclusiveHold hold(face_cache_lock());
    auto it = m.last_ms.find(c.face_uuid);
    if (it == m.last_ms.end()) {
        // Pruning happens only when a new uuid is about to be added, the one moment the map can
        // grow.
        if (m.last_ms.size() >= m.prune_at) prune_repeat_map(m, *w.cfg, now);
        m.last_ms.emplace(c.face_uuid, now);
        return false;
    }
    // A suppressed sighting does not renew the stored time, so a face standing before the camera
    // is accepted again once the window has run out. With a window of 10, a sighting 10.9 s after
    // the accepted one is suppressed and one at 11 s passes. Records of other devices are never
    // suppressed, but they do update the time.
    if (w.local && (now - it->second) / 1000 <= mask_time_sec_of(*w.cfg, c.cam_idx)) return true;
    it->second = now;
    return false;
}

// Builds the public narrow record from the command, with UTF-8 texts, and passes it on with the
// face's identity. Group and place come from the work item, so plug-ins see an auto-enroll
// entrance as a plain entrance of the auto-enroll group.
void offer_to_plugins(const FaceWork& w, bool with_pictures) {
    if (!plugins_any_loaded()) return;
    const FaceRecordCommand& c = *w.cmd;
    FaceRecordA r;
    // Zeroed first, so the unused tail of each fixed text field reaches the plug-ins as zeros
    // rather than stack contents.
    memset(&r, 0, sizeof r);
    put_field(r.device_id, sizeof r.device_id, c.device_id);
    r.face_id = c.face_id;
    put_field(r.face_uuid, sizeof r.face_uuid, c.face_uuid);
    put_field(r.face_debug_msg, sizeof r.face_debug_msg, c.face_debug_msg);
    // These pointers, like the feature pointer below, borrow from the command and are valid only
    // until it is reset.
    r.exdata1 = c.exdata1.c_str();
    r.exdata2 = c.exdata2.c_str();
    r.confidence = c.confidence;
    r.time_for_recognition = c.time_for_recognition;
    r.face_features = c.face_features.empty() ? nullptr : c.face_features.data();
    r.face_features_size = static_cast<int32_t>(c.face_features.size());
    r.invalid_type = c.invalid_type;
    r.age = c.age;
    r.group = static_cast<uint16_t>(w.group);
    r.gender = c.gender;
    r.cam_idx = c.cam_idx;
    r.place = w.place;
    r.time = c.time;
    put_field(r.snapshot_path, sizeof r.snapshot_path, c.snapshot_path);
    FaceExtraData identity = tlx_query_face_extra_data8(c.face_uuid);
    const void* extra = &identity;
    // Returning here spares invalid sightings the reading of picture files.
    if (!with_pictures) {
        plugins_face_only(&r, extra);
        return;
    }
    std::string snapshot = c.snapshot_path.empty() ? std::string() : read_picture(c.snapshot_path);
    std::string enroll;
    const FaceConsumers& fc = face_consumers();
    // An enrolment picture is asked for only when the group number is below the unknown group and
    // a provider is registered; otherwise the plug-ins get an empty string.
    if (w.group < FACE_GROUP_UNKNOWN && fc.enroll_picture) enroll = fc.enroll_picture(c.face_uuid);
    plugins_face(&r, extra, snapshot, enroll);
}

int face_execute(CppSQLite3DB& db, CommandObject* obj) {
    return _tlx_face_record_update(&db, static_cast<FaceRecordCommand*>(obj));
}

bool face_prefetch_wanted(const CommandObject* obj) {
    // The identity is fetched ahead only for the rule test, so without that consumer the lookup is
    // skipped.
    const FaceConsumers& fc = face_consumers();
    return fc.rule_test && fc.identity_wanted &&
           fc.identity_wanted(*static_cast<const FaceRecordCommand*>(obj));
}

// Under the database lock, in the batch's read transaction after the commit.
void face_prefetch(CommandObject* obj) {
    auto& c = *static_cast<FaceRecordCommand*>(obj);
    // Result first, flag second: the flag vouches for the identity stored beside it.
    c.identity = tlx_query_face_extra_data8(c.face_uuid);
    c.identity_fetched = true;
}

void face_follow_up(CommandObject* obj) {
    const auto& c = *static_cast<const FaceRecordCommand*>(obj);
    const FaceConsumers& fc = face_consumers();
    if (fc.rule_test) fc.rule_test(c);
    if (fc.welcome_box && face_welcome_box_qualifies(c)) fc.welcome_box(c);
    if (fc.signage) fc.signage(c);
}

// In the batch's transaction: the object for a master commits with the row.
void face_stage(CommandObject* obj) {
    const FaceConsumers& fc = face_consumers();
    if (fc.sync_object) fc.sync_object(*static_cast<const FaceRecordCommand*>(obj));
}

// Commands discarded at close still hand their snapshot back.
void face_drain_release(CommandObject* obj) {
    // The discard has to come before the release, which clears the path and may hand the command
    // to another thread.
    discard_snapshot(static_cast<FaceRecordCommand*>(obj)->snapshot_path);
    release_face_command(obj);
}

const bool g_registered = [] {
    CommandKindOps& ops = engine().kinds[DB_CMD_FACE_RECORD];
    ops.execute = face_execute;
    ops.prefetch_wanted = face_prefetch_wanted;
    ops.prefetch = face_prefetch;
    ops.follow_up = face_follow_up;
    ops.stage = face_stage;
    ops.release = release_face_command;
    ops.drain_release = face_drain_release;
    return true;
}();

}  // namespace

// Writes one row, into the recognition log or, for a nonzero invalid type, into the invalid log.
// It returns 7 only without an open database. A database error is logged and still gives 0, so a
// caller that must know whether the recognition row exists reads written, which stays false for
// invalid records.
int tlx_face_log_update(CppSQLite3DB* db, const FaceWork& rec, int flags, bool* written) {
    if (written != nullptr) *written = false;
    if (db == nullptr || !db->isOpen()) {
        log("tlx_face_log_update: database not opened");
        return 7;
    }
    const FaceRecordCommand& c = *rec.cmd;
    log("tlx_face_log_update: time of face log: %s", rec.local_time.c_str());
    // The executor's one conversion: a second would read the zone again.
    log("tlx_face_log_update: is_dst(%d) utc_timestamp(%d)", rec.utc_isdst,
        static_cast<int32_t>(rec.utc));
    try {
        SqlArg features =
            SqlArg::blob(c.face_features.data(), static_cast<int>(c.face_features.size()));
        int32_t utc = static_cast<int32_t>(rec.utc);
        if (c.invalid_type == 0) {
            // The statement is kept prepared by the connection and only bound anew; the argument
            // order must match the column list exactly.
            CppSQLite3Statement& st = db->cached(
                "insert into FACE_RECOGNITION_LOG(DEVICE_ID, CAM_IDX, FACE_ID, GENDER, AGE, "
                "UTC_TIMESTAMP, LOCAL_TIME, SNAPSHOT_PATH, FACE_UUID, CONFIDENCE, "
                "TIME_FOR_RECOGNITION, FACE_FEATURES, FACE_DEBUG_MSG, FLAGS) values(?, ?, ?, ?, ?, "
                "?, ?, ?, ?, ?, ?, ?, ?, ?)");
            bind_args(
                st, {c.device_id, static_cast<int>(c.cam_idx), c.face_id,
                     static_cast<int>(c.gender), static_cast<int>(c.age), utc, rec.local_time,
                     c.snapshot_path, c.face_uuid, static_cast<int>(c.confidence),
                     static_cast<int>(c.time_for_recognition), features, c.face_debug_msg, flags});
            st.execDML();
            // Set as soon as the insert has succeeded, so an exception from the follow-up work
            // below does not deny a row that exists.
            if (written != nullptr) *written = true;
            // The row id is read straight after the insert, because any later insert on this
            // connection would change it.
            face_log_row_added(*db, db->lastRowId(), utc, c.face_uuid);
        } else {
            CppSQLite3Statement& st = db->cached(
                "insert into FACE_RECOGNITION_INVALID_LOG(DEVICE_ID, CAM_IDX, FACE_ID, GENDER, "
                "AGE, "
                "UTC_TIMESTAMP, LOCAL_TIME, SNAPSHOT_PATH, FACE_UUID, CONFIDENCE, "
                "TIME_FOR_RECOGNITION, FACE_FEATURES, FACE_DEBUG_MSG, INVALID_TYPE, EXDATA1, "
                "EXDATA2) values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
            bind_args(st, {c.device_id, static_cast<int>(c.cam_idx), c.face_id,
                           static_cast<int>(c.gender), static_cast<int>(c.age), utc, rec.local_time,
                           c.snapshot_path, c.face_uuid, static_cast<int>(c.confidence),
                           static_cast<int>(c.time_for_recognition), features, c.face_debug_msg,
                           static_cast<int>(c.invalid_type), c.exdata1, c.exdata2});
            st.execDML();
        }
        // Reached only when the insert did not throw, so a failed write does not announce a
        // change.
        bump_change_counter(*db);
    } catch (CppSQLite3Exception& e) {
        log_db_error("tlx_face_log_update", e);
    }
    return 0;
}

int _tlx_face_record_update(CppSQLite3DB* db, FaceRecordCommand* cmd) {
    if (cmd == nullptr) {
        log("_tlx_face_record_update: face_record is null");
        return 2;
    }
    std::shared_ptr<const Config> cfg = config();
    FaceWork w;
    w.cmd = cmd;
    w.cfg = cfg.get();
    w.local = cmd->device_id == cfg->device_id;
    w.place = cmd->place;
    w.group = cmd->group;
    w.tm = to_tm(cmd->time);
    w.local_time = format_time(w.tm);
    // One local-time conversion per record: the face log's DST line reads it too.
    struct tm copy = w.tm;
    w.utc = mktime(&copy);
    w.utc_isdst = copy.tm_isdst;

    if (cmd->invalid_type != 0) {
        if (tlx_face_log_update(db, w, 0) != 0) {
            discard_snapshot(cmd->snapshot_path);
            return 8;
        }
        offer_to_plugins(w, false);
        return 0;
    }
    if (w.place == TLX_FACE_PLACE_IN_AUTO_ENROLL) {
        w.place = TLX_FACE_PLACE_IN;
        w.group = FACE_GROUP_AUTO_ENROLL;
    }
    log("_tlx_face_record_update: [TLX_FACE] Place(%s) FaceId(%d)(%s) Sex(%d) Age(%d) "
        "Time(%02d:%02d:%02d) Group(%d) Conf(%d)",
        place_name(w.place), cmd->face_id, cmd->face_uuid.c_str(), cmd->gender, cmd->age,
        w.tm.tm_hour, w.tm.tm_min, w.tm.tm_sec, w.group, cmd->confidence);
    if (w.tm.tm_wday < 0 || w.tm.tm_wday > 6) {
        log("_tlx_face_record_update: Invalid weekday(%d)", w.tm.tm_wday);
        discard_snapshot(cmd->snapshot_path);
        return 8;
    }
    if (!in_business_hours(*cfg, w.tm)) {
        log("_tlx_face_record_update: Not in bussiness time");
        discard_snapshot(cmd->snapshot_path);
        return 8;
    }
    // The test also marks the face as seen now, so a batch tried again after
    // a transient fault must reuse its first answer: asked again, it would
    // take the record for a repeat of itself.
    if (w.group > 100 && cmd->repeat_verdict < 0) cmd->repeat_verdict = repeat_suppressed(w);
    if (w.group > 100 && cmd->repeat_verdict == 1) {
        discard_snapshot(cmd->snapshot_path);
        return 8;
    }
    FaceVisit last = tlx_query_last_face_log8(db, *cfg, cmd->device_id, cmd->face_uuid);
    int flags = 0;
    switch (counting_exclude_mode(*cfg, w.group)) {
        case 1:
            flags = 1;
            break;
        case 2:
            flags = last.in_ts != 0 && last.in_time.tm_year == w.tm.tm_year &&
                            last.in_time.tm_mon == w.tm.tm_mon &&
                            last.in_time.tm_mday == w.tm.tm_mday
                        ? 1
                        : 0;
            break;
        default:
            break;
    }
    if (tlx_face_log_update(db, w, flags, &w.log_row_written) != 0) {
        discard_snapshot(cmd->snapshot_path);
        return 8;
    }
    offer_to_plugins(w, true);
    switch (w.place) {
        case TLX_FACE_PLACE_IN:
            return tlx_face_record_update_in(db, w, flags == 0, last);
        case TLX_FACE_PLACE_OUT:
            return tlx_face_record_update_out(db, w, last);
        case TLX_FACE_PLACE_COUNTER: {
            int rc = tlx_face_record_update_counter(db, w, last);
            if (w.group != FACE_GROUP_UNKNOWN)
                tlx_update_face_data(db, cmd->device_id, cmd->face_id, cmd->face_uuid, cmd->age,
                                     cmd->gender, cmd->snapshot_path, 0, w.group);
            return rc;
        }
        default:
            return 0;
    }
}

// Entry for commands built inside the program. It takes ownership of a non-null command even when
// it fails, so the caller must not release it, and unlike the exported calls it passes on the 9 of
// a full queue.
int32_t face_submit(FaceRecordCommand* cmd) {
    if (cmd == nullptr) return TLX_ERR_INVALID_ARG;
    return queue_face("face_submit", cmd);
}

}  // namespace tlx

using namespace tlx;

extern "C" {

TLX_API int32_t tlx_face_record_updateA(const FaceRecordA* face_record) {
    return face_record_update_narrow("tlx_face_record_updateA", face_record, true);
}

TLX_API int32_t tlx_face_record_updateU8(const FaceRecordA* face_record) {
    return face_record_update_narrow("tlx_face_record_updateU8", face_record, false);
}

TLX_API int32_t tlx_face_record_updateW(const FaceRecordW* face_record) {
    const char* tag = "tlx_face_record_updateW";
    engine().face_log_counter.fetch_add(1, std::memory_order_relaxed);
    if (config()->disable_face_log != 0) {
        if (face_record != nullptr) discard_snapshot(field_utf8(face_record->snapshot_path));
        return TLX_OK;
    }
    if (face_record == nullptr) {
        log("%s: face_record is null", tag);
        return TLX_ERR_INVALID_ARG;
    }
    if (!engine_is_open()) {
        log("%s: db not open", tag);
        discard_snapshot(field_utf8(face_record->snapshot_path));
        return TLX_ERR_NOT_OPEN;
    }
    const FaceRecordW* r = face_record;
    FaceRecordCommand* cmd = acquire_face_command();
    cmd->device_id = field_utf8(r->device_id);
    cmd->face_uuid = field_utf8(r->face_uuid);
    cmd->face_debug_msg = field_utf8(r->face_debug_msg);
    cmd->snapshot_path = field_utf8(r->snapshot_path);
    cmd->exdata1 = utf16_to_utf8(bounded(r->exdata1, kMaxExdataUnits));
    cmd->exdata2 = utf16_to_utf8(bounded(r->exdata2, kMaxExdataUnits));
    copy_scalars(*cmd, r);
    copy_features(*cmd, r->face_features, r->face_features_size);
    log("%s: [TLX_FACE] face_features(%p) face_features_size(%d)", tag, r->face_features,
        r->face_features_size);
    // A refused record is dropped with its snapshot; the queue has logged it.
    queue_face(tag, cmd);
    return TLX_OK;
}

}  // extern "C"
