// Sync object formats: one builder per object type, run for the engine's own
// committed records while the sync client runs, and the master's mapping of
// a received object back to the record it stands for.
#include <json/json.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <sstream>

#include "core/config/config.h"
#include "core/crypto/crypto.h"
#include "core/engine/engine.h"
#include "core/util/util.h"
#include "records/device/device.h"
#include "records/face/face.h"
#include "records/heatmap/heatmap.h"
#include "records/human_counter/human_counter.h"
#include "records/oos/oos.h"
#include "records/people/people.h"
#include "records/queue/queue.h"
#include "records/summary/summary.h"
#include "records/suspect/suspect.h"
#include "records/syslog/syslog.h"
#include "sync/sync.h"
#include "tallyra.h"

namespace tlx {

namespace {

// One object text is spliced between these two strings by sync_insert_record_text and sent as a
// one-element records array. frame_size adds up the same two strings, so changing either here
// keeps the size checks right.
constexpr const char* kInsertRecordHead = "{\"cmd\":\"insert_record\",\"param\":{\"records\":[";
constexpr const char* kInsertRecordTail = "]}}";
// Nesting of the deepest sync command (command, param, records, object,
// detail) with room to spare; deeper peer texts are refused unread.
constexpr int kPeerJsonDepth = 16;

// ---- Building ----------------------------------------------------------------

bool client_running() {
    // Both conditions must hold, so an object is dropped when the sync thread is stopped and also
    // when the configuration has another master type. StartSyncObj sets the running state before
    // its thread exists so that this test already passes for the thread's first announcements.
    return sync_client_state() == SYNC_CLIENT_RUNNING && config()->master.type == 1;
}

// The objects of one batch's stage steps, gathered on the writer thread and
// stored in the outbox in the batch's transaction; staged tells the
// follow-up pass of the committed batch to wake the client.
struct StagedObjects {
    bool gathering = false;
    bool staged = false;
    std::vector<PendingSyncObj> objs;
};
thread_local StagedObjects t_stage;

void store_object(int obj_type, std::string text) {
    if (t_stage.gathering) {
        t_stage.objs.push_back(PendingSyncObj{obj_type, std::move(text)});
        return;
    }
    QueueSyncObj(obj_type, text);
}

// Writes the members shared by the camera-related objects. sys_log_text does not use it because a
// log entry has no cam_idx of its own at the top level. The localtime text is what Members::time
// parses on the receiving side.
void common(Json::Value& o, int obj_type, const std::string& device_id, int cam_idx,
            const struct tm& t) {
    o["obj_type"] = obj_type;
    o["device_id"] = device_id;
    o["cam_idx"] = cam_idx;
    o["localtime"] = format_time(t);
}

// The file name after the last '/', empty when there is none.
std::string picture_name(const std::string& path) {
    // "a/b.jpg" gives "b.jpg", while "b.jpg" without a slash and "a/" both give an empty name.
    size_t pos = path.rfind('/');
    return pos == std::string::npos ? std::string() : path.substr(pos + 1);
}

// Four characters for each started group of three bytes, padding included: 4 bytes give (4 + 2) /
// 3 * 4 = 8, and 0 bytes give 0.
size_t base64_size(size_t n) {
    return (n + 2) / 3 * 4;
}

// The length sync_insert_record_text would produce, found without building the string. The wrapper
// adds 43 + 3 characters, so an object of 1000 bytes makes a frame of 1046.
size_t frame_size(size_t object_size) {
    return strlen(kInsertRecordHead) + object_size + strlen(kInsertRecordTail);
}

// Base64 of a regular file's bytes; empty when there is none, it cannot be
// read, or it alone would make the object's frame pass the master's limit.
std::string picture_base64(const std::string& path) {
    // Directories and devices are turned away along with missing files, so the read below meets a
    // regular file with a meaningful size.
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
    // What the other members can take, at most a few KiB.
    constexpr size_t kOtherMembers = 64 * 1024;
    // Judged from the file size before anything is read, so an oversized picture is never loaded
    // or encoded. A file of 3000000 bytes counts as 4000000 characters, plus 65536 for the other
    // members and 46 for the wrapper, 4065582 in all. Reaching the limit exactly already counts as
    // too large.
    if (frame_size(base64_size(static_cast<size_t>(st.st_size)) + kOtherMembers) >=
        kSyncFrameLimit) {
        log("build_sync_object: picture(%s) of %lld bytes would pass the frame limit, sent "
            "without it",
            path.c_str(), static_cast<long long>(st.st_size));
        return "";
    }
    return base64_encode(read_whole_file(path));
}

// Serialises an object that carries a picture; when the whole frame would
// still reach the master's limit the picture is left out.
std::string picture_object_text(Json::Value& o, const std::string& path) {
    // The name is set apart from the content and stays in the object even when the picture is left
    // out, so the receiver can get a name with an empty snapshot_64.
    o["snapshot_name"] = picture_name(path);
    o["snapshot_64"] = picture_base64(path);
    std::string text = sync_json_text(o);
    // The earlier check worked from an estimate; this one measures the real text. It catches a
    // file that grew after its size was taken and other members longer than the allowance.
    if (frame_size(text.size()) >= kSyncFrameLimit) {
        log("build_sync_object: object of %zu bytes would pass the frame limit, picture(%s) "
            "left out",
            text.size(), path.c_str());
        o["snapshot_64"] = "";
        // The first text still contains the picture, so the object has to be serialised again
        // after the member is emptied.
        text = sync_json_text(o);
    }
    return text;
}

// Some keys differ from the field names: group goes out as face_group_id, place as location and
// time_for_recognition as recognition_time_msec. map_face reads the same keys, so a rename must be
// made on both sides.
std::string face_text(const FaceRecordCommand& c) {
    Json::Value o(Json::objectValue);
    common(o, SYNC_OBJ_FACE, c.device_id, c.cam_idx, to_tm(c.time));
    o["face_uuid"] = c.face_uuid;
    o["age"] = c.age;
    o["gender"] = c.gender;
    o["face_group_id"] = c.group;
    o["location"] = c.place;
    o["confidence"] = c.confidence;
    o["recognition_time_msec"] = c.time_for_recognition;
    return picture_object_text(o, c.snapshot_path);
}

// Builds its own head instead of calling common, since the camera index belongs in the camera
// detail. A camera entry with index 3 carries 3 there, while io_module and auth hold zeros and
// empty strings; a category matching none of the three leaves all details blank.
std::string sys_log_text(const SysLogCommand& c) {
    Json::Value o(Json::objectValue);
    o["obj_type"] = SYNC_OBJ_SYS_LOG;
    o["device_id"] = c.device_id;
    o["localtime"] = format_time(c.time);
    o["category"] = c.category;
    o["event_id"] = c.event_id;
    // Every detail object is present; only the category's own carries values.
    bool camera = c.category == TLX_SYS_LOG_CAMERA;
    bool io = c.category == TLX_SYS_LOG_IO_MODULE;
    bool auth = c.category == TLX_SYS_LOG_AUTH;
    // Bound by reference, so the assignments that follow fill the object inside o and not a copy.
    Json::Value& cam = o["camera"] = Json::Value(Json::objectValue);
    cam["idx"] = camera ? c.camera_idx : 0;
    cam["ip"] = camera ? c.camera_ip : "";
    Json::Value& iom = o["io_module"] = Json::Value(Json::objectValue);
    iom["idx"] = io ? c.io_idx : 0;
    iom["pin"] = io ? c.io_pin : 0;
    iom["ip"] = io ? c.io_ip : "";
    Json::Value& au = o["auth"] = Json::Value(Json::objectValue);
    au["ip"] = auth ? c.auth_ip : "";
    au["username"] = auth ? c.auth_username : "";
    au["login_from"] = auth ? c.auth_login_from : 0;
    return sync_json_text(o);
}

// people_device_id and people_device_name describe the counter and are kept apart from device_id,
// which common writes.
std::string people_text(const PeopleCountCommand& c) {
    Json::Value o(Json::objectValue);
    common(o, SYNC_OBJ_PEOPLE_COUNT, c.device_id, c.cam_idx, to_tm(c.time));
    o["people_device_id"] = c.counter_device_id;
    o["people_device_name"] = c.counter_device_name;
    o["in"] = c.count_in;
    o["out"] = c.count_out;
    return sync_json_text(o);
}

// Like a face object, this one carries a picture and so goes through the frame limit checks; the
// alarm members must be set before that call because it serialises the object.
std::string suspect_text(const SuspectCommand& c) {
    Json::Value o(Json::objectValue);
    common(o, SYNC_OBJ_SUSPECT, c.device_id, c.cam_idx, c.time);
    o["alarm_type"] = c.alarm_type;
    return picture_object_text(o, c.snapshot);
}

std::string queue_text(const QueueStatCommand& c) {
    Json::Value o(Json::objectValue);
    common(o, SYNC_OBJ_QUEUE_STAT, c.device_id, c.cam_idx, c.time);
    o["queue_idx"] = c.queue_idx;
    o["queue_length"] = c.queue_length;
    o["checkout_sec"] = c.checkout_sec;
    o["waiting_sec"] = c.waiting_sec;
    o["max_queue_length"] = c.max_queue_length;
    o["max_checkout_sec"] = c.max_checkout_sec;
    return sync_json_text(o);
}

std::string oos_text(const OosCommand& c) {
    Json::Value o(Json::objectValue);
    common(o, SYNC_OBJ_OOS, c.device_id, c.cam_idx, to_tm(c.time));
    o["region_idx"] = c.region_idx;
    o["is_begin"] = c.is_begin;
    return sync_json_text(o);
}

std::string heatmap_text(const HeatmapCommand& c) {
    Json::Value o(Json::objectValue);
    common(o, SYNC_OBJ_HEATMAP, c.device_id, c.cam_idx, to_tm(c.time));
    o["region_idx"] = c.region_idx;
    // Sent as an unsigned 32-bit number: -1 goes out as 4294967295, and the i32 read in
    // map_heatmap turns it back into -1. stay_sec is treated the same way.
    o["stops"] = static_cast<Json::UInt>(static_cast<uint32_t>(c.stops));
    o["stay_sec"] = static_cast<Json::UInt>(static_cast<uint32_t>(c.stay_sec));
    return sync_json_text(o);
}

std::string human_count_text(const HumanCountCommand& c) {
    Json::Value o(Json::objectValue);
    common(o, SYNC_OBJ_HUMAN_COUNT, c.device_id, c.cam_idx, to_tm(c.time));
    o["region_idx"] = c.region_idx;
    o["in"] = c.in;
    o["out"] = c.out;
    return sync_json_text(o);
}

// A builder for the follow-up slot of a kind: nothing while the client is
// not running.
template <typename Command>
std::function<void(const Command&)> builder(int obj_type, std::string (*text)(const Command&)) {
    // The running test comes before text(c), so a stopped client costs no serialising and no
    // reading of picture files. Records committed in that time are not queued later by this
    // function.
    return [obj_type, text](const Command& c) {
        if (!client_running()) return;
        store_object(obj_type, text(c));
    };
}

void register_builders() {
    FaceConsumers& faces = face_consumers();
    // Invalid faces and records the executor discarded (weekday, business
    // hours, repeat window) are not forwarded: the master would count them.
    faces.sync_object = [](const FaceRecordCommand& c) {
        if (c.invalid_type != 0 || c.skipped || !client_running()) return;
        store_object(SYNC_OBJ_FACE, face_text(c));
    };
    sys_log_follow_ups().sync_object = builder<SysLogCommand>(SYNC_OBJ_SYS_LOG, sys_log_text);
    people_count_follow_ups().sync_object =
        builder<PeopleCountCommand>(SYNC_OBJ_PEOPLE_COUNT, people_text);
    suspect_follow_ups().sync_object = builder<SuspectCommand>(SYNC_OBJ_SUSPECT, suspect_text);
    queue_stat_follow_ups().sync_object =
        builder<QueueStatCommand>(SYNC_OBJ_QUEUE_STAT, queue_text);
    oos_follow_ups().sync_object = builder<OosCommand>(SYNC_OBJ_OOS, oos_text);
    heatmap_follow_ups().sync_object = builder<HeatmapCommand>(SYNC_OBJ_HEATMAP, heatmap_text);
    human_count_follow_ups().sync_object =
        builder<HumanCountCommand>(SYNC_OBJ_HUMAN_COUNT, human_count_text);

    DeviceSyncHooks& dev = device_sync_hooks();
    dev.device = [](const DeviceRecord& d) { BuildDeviceInfoSyncObj(d, nullptr); };
    dev.camera = [](const CameraRecord& c) { BuildCameraInfoSyncObj(c, nullptr); };

    EngineHooks& hooks = engine().hooks;
    hooks.stage_begin = [] {
        t_stage.gathering = true;
        t_stage.staged = false;
        t_stage.objs.clear();
    };
    hooks.stage_end = [](CppSQLite3DB& db) {
        t_stage.gathering = false;
        std::vector<PendingSyncObj> objs;
        objs.swap(t_stage.objs);
        stage_outbox_objects(db, objs);
        t_stage.staged = !objs.empty();
    };
    hooks.follow_ups_end = [] {
        if (!t_stage.staged) return;
        t_stage.staged = false;
        sync_new_object_event().set();
    };
}

// The initialiser runs the registration during static initialisation, before main in the usual
// case. The hook tables are reached through functions, and those must be usable that early.
[[maybe_unused]] const bool registered = (register_builders(), true);

// Stores a device or camera object at once and gives its text and hash; an
// empty text and hash 0 while the client is not running.
std::string announce(int obj_type, Json::Value& o, int32_t* hash_out) {
    // Set before the running test so that a caller never keeps a stale hash when nothing was
    // built.
    if (hash_out != nullptr) *hash_out = 0;
    if (!client_running()) return "";
    o["obj_type"] = obj_type;
    std::string text = sync_json_text(o);
    // Calls the store directly and not store_object, because the caller needs the hash now and a
    // gathered object has none yet. A device or camera object is therefore stored outside the
    // transaction of a pass in progress.
    int32_t hash = QueueSyncObj(obj_type, text);
    if (hash_out != nullptr) *hash_out = hash;
    return text;
}

// ---- Reading ------------------------------------------------------------------

// Reads the members of one received object. Missing (or null) members give
// 0 or ""; a member of the wrong JSON type marks the object bad.
class Members {
  public:
    // Keeps a reference to obj and the why pointer, so both must outlive the reader. A wrong type
    // does not stop the reading: the getter returns 0 or "" and clears ok(), which lets a mapper
    // read all its members and leaves one check to the caller.
    Members(const Json::Value& obj, std::string* why) : obj_(obj), why_(why) {}

    bool ok() const { return ok_; }

    int64_t integer(const char* key) { return integer_of(obj_, key); }
    // Accepts the signed and the unsigned 32-bit form of a value; see narrow for what happens
    // beyond 32 bits.
    int32_t i32(const char* key) { return narrow<int32_t, uint32_t>(integer(key)); }
    // Keeps the low 16 bits without marking the object bad: 65541 becomes 5 and -1 becomes 65535.
    // u8 does the same with 8 bits.
    uint16_t u16(const char* key) { return static_cast<uint16_t>(integer(key)); }
    uint8_t u8(const char* key) { return static_cast<uint8_t>(integer(key)); }
    std::string text(const char* key) { return text_of(obj_, key); }

    // A nested object; an empty one when missing.
    const Json::Value& object(const char* key) {
        // A missing detail yields the shared empty object, so the reads that follow give zeros and
        // empty strings and the mappers need no test of their own.
        const Json::Value* v = member(obj_, key);
        if (v == nullptr) return empty_object();
        if (!v->isObject()) return bad(key), empty_object();
        return *v;
    }
    int32_t i32_in(const Json::Value& o, const char* key) {
        return narrow<int32_t, uint32_t>(integer_of(o, key));
    }
    std::string text_in(const Json::Value& o, const char* key) { return text_of(o, key); }

    // The localtime member, parsed with the six-field pattern.
    struct tm time() {
        return parse_time(text("localtime"));
    }

  private:
    static const Json::Value& empty_object() {
        // Allocated once and never destroyed, so references handed out stay valid even while the
        // program shuts down.
        static const Json::Value* e = new Json::Value(Json::objectValue);
        return *e;
    }
    static const Json::Value* member(const Json::Value& o, const char* key) {
        // find does not add a missing key, unlike operator[], and works on const values. It
        // requires an object, which is why sync_object_to_record and object() test isObject before
        // any member is read.
        const Json::Value* v = o.find(key, key + strlen(key));
        return v == nullptr || v->isNull() ? nullptr : v;
    }
    template <typename Signed, typename Unsigned>
    static Signed narrow(int64_t v) {
        // Keeps the low bits by going through the unsigned type: for 32 bits, 4294967295 becomes
        // -1 and 4294967301 becomes 5. Values out of range are cut, not refused.
        return static_cast<Signed>(static_cast<Unsigned>(static_cast<uint64_t>(v)));
    }
    void bad(const char* key) {
        // ok_ is tested before it is cleared, so the reason names the first bad member and later
        // ones do not overwrite it.
        if (ok_ && why_ != nullptr) *why_ = std::string("member ") + key + " has the wrong type";
        ok_ = false;
    }
    int64_t integer_of(const Json::Value& o, const char* key) {
        const Json::Value* v = member(o, key);
        if (v == nullptr) return 0;
        // JsonCpp also counts a real number with an integral value as an integer, so 5.0 reads as
        // 5 while 5.5, "5" and true mark the object bad.
        if (v->isInt64()) return v->asInt64();
        // Reached for values above the signed 64-bit range, which wrap: 18446744073709551615
        // becomes -1.
        if (v->isUInt64()) return static_cast<int64_t>(v->asUInt64());
        bad(key);
        return 0;
    }
    std::string text_of(const Json::Value& o, const char* key) {
        const Json::Value* v = member(o, key);
        if (v == nullptr) return "";
        // Tested first because asString would quietly convert numbers and booleans to text; here
        // they mark the object bad.
        if (!v->isString()) return bad(key), "";
        return v->asString();
    }

    const Json::Value& obj_;
    std::string* why_;
    bool ok_ = true;
};

// Creates the command for a mapper and hands its ownership to out. The returned pointer is for
// filling it in and is valid only while out holds that command, so out must not be reset in
// between.
template <typename Command>
Command* make(SyncRecord* out, DbCommandKind kind, const std::string& device_id) {
    auto cmd = std::make_unique<Command>();
    cmd->device_id = device_id;
    Command* raw = cmd.get();
    out->command = std::move(cmd);
    out->kind = kind;
    return raw;
}

// Fills the command even when a member has the wrong type; sync_object_to_record throws the result
// away afterwards. The mappers below rely on the same check.
void map_face(Members& m, SyncRecord* out) {
    auto* c = make<FaceRecordCommand>(out, DB_CMD_FACE_RECORD, m.text("device_id"));
    c->face_uuid = m.text("face_uuid");
    c->age = m.u16("age");
    c->gender = m.u16("gender");
    c->group = m.u16("face_group_id");
    c->cam_idx = m.u16("cam_idx");
    c->place = m.i32("location");
    c->confidence = m.u8("confidence");
    c->time_for_recognition = m.u16("recognition_time_msec");
    // This command stores the time as from_tm gives it; the log, suspect and queue commands keep
    // the broken-down time. The builders mirror this by calling to_tm for the first kind.
    c->time = from_tm(m.time());
    // The picture stays beside the command, still in base64: nothing is decoded or written to disk
    // here, and the command's snapshot_path is not set.
    out->snapshot_name = m.text("snapshot_name");
    out->snapshot_64 = m.text("snapshot_64");
}

// All three details are read whatever the category, so values in a detail that does not belong to
// the category are kept as received.
void map_sys_log(Members& m, SyncRecord* out) {
    auto* c = make<SysLogCommand>(out, DB_CMD_SYS_LOG, m.text("device_id"));
    c->time = m.time();
    c->category = m.i32("category");
    c->event_id = m.i32("event_id");
    const Json::Value& cam = m.object("camera");
    c->camera_idx = m.i32_in(cam, "idx");
    c->camera_ip = m.text_in(cam, "ip");
    const Json::Value& io = m.object("io_module");
    c->io_idx = m.i32_in(io, "idx");
    c->io_ip = m.text_in(io, "ip");
    c->io_pin = m.i32_in(io, "pin");
    const Json::Value& auth = m.object("auth");
    c->auth_login_from = m.i32_in(auth, "login_from");
    c->auth_ip = m.text_in(auth, "ip");
    c->auth_username = m.text_in(auth, "username");
}

void map_people(Members& m, SyncRecord* out) {
    // device_id is stored by make; the counter's own identity comes from the people_device_ keys
    // below.
    auto* c = make<PeopleCountCommand>(out, DB_CMD_PEOPLE_COUNT, m.text("device_id"));
    c->cam_idx = m.i32("cam_idx");
    c->time = from_tm(m.time());
    c->counter_device_id = m.text("people_device_id");
    c->counter_device_name = m.text("people_device_name");
    c->count_in = m.i32("in");
    c->count_out = m.i32("out");
}

void map_suspect(Members& m, SyncRecord* out) {
    auto* c = make<SuspectCommand>(out, DB_CMD_SUSPECT, m.text("device_id"));
    c->cam_idx = m.i32("cam_idx");
    c->time = m.time();
    c->alarm_type = m.i32("alarm_type");
    // As for faces, the name and the base64 text go into the record and not into the command's
    // snapshot field.
    out->snapshot_name = m.text("snapshot_name");
    out->snapshot_64 = m.text("snapshot_64");
}

void map_queue(Members& m, SyncRecord* out) {
    auto* c = make<QueueStatCommand>(out, DB_CMD_QUEUE_STAT, m.text("device_id"));
    c->cam_idx = m.i32("cam_idx");
    c->time = m.time();
    c->queue_idx = m.i32("queue_idx");
    c->queue_length = m.i32("queue_length");
    c->checkout_sec = m.i32("checkout_sec");
    c->waiting_sec = m.i32("waiting_sec");
    c->max_queue_length = m.i32("max_queue_length");
    c->max_checkout_sec = m.i32("max_checkout_sec");
}

void map_oos(Members& m, SyncRecord* out) {
    auto* c = make<OosCommand>(out, DB_CMD_OOS, m.text("device_id"));
    c->cam_idx = m.i32("cam_idx");
    c->time = from_tm(m.time());
    c->region_idx = m.i32("region_idx");
    c->is_begin = m.i32("is_begin");
}

void map_heatmap(Members& m, SyncRecord* out) {
    auto* c = make<HeatmapCommand>(out, DB_CMD_HEATMAP, m.text("device_id"));
    c->cam_idx = m.i32("cam_idx");
    c->time = from_tm(m.time());
    c->region_idx = m.i32("region_idx");
    // The sender writes an unsigned number here and below; i32 restores the bit pattern of a
    // negative count.
    c->stops = m.i32("stops");
    c->stay_sec = m.i32("stay_sec");
}

void map_human_count(Members& m, SyncRecord* out) {
    auto* c = make<HumanCountCommand>(out, DB_CMD_HUMAN_COUNT, m.text("device_id"));
    c->cam_idx = m.i32("cam_idx");
    c->time = from_tm(m.time());
    c->region_idx = m.i32("region_idx");
    c->in = m.i32("in");
    c->out = m.i32("out");
}

// Reached through the default case of the switch in sync_object_to_record. It carries a region's
// name and no time or counts.
void map_region_info(Members& m, SyncRecord* out) {
    auto* c = make<HumanRegionInfoCommand>(out, DB_CMD_HUMAN_COUNT_INFO, m.text("device_id"));
    c->cam_idx = m.i32("cam_idx");
    c->region_idx = m.i32("region_idx");
    c->region_name = m.text("region_name");
}

}  // namespace

// The compact form matters for the frame limit, since the picture check measures this text and the
// client sends it unchanged inside the wrapper.
std::string sync_json_text(const Json::Value& value) {
    return json_write(value, JsonForm::compact);
}

// Returns false with out set to null on any parse failure, so a half-read value is never visible.
// out must not be null; why may be.
bool sync_json_parse(const std::string& text, Json::Value* out, std::string* why) {
    // Built on the first call under the language's guarantee for static locals, then shared by all
    // threads and never freed. Each call makes its own reader from it.
    static const Json::CharReaderBuilder* builder = [] {
        auto* b = new Json::CharReaderBuilder;
        // Must come before the two settings below because it writes them too. Strict mode requires
        // an object or array at the root and refuses comments and trailing text; the duplicate key
        // rule is then relaxed, so the last of two equal keys wins.
        Json::CharReaderBuilder::strictMode(&b->settings_);
        (*b)["stackLimit"] = kPeerJsonDepth;
        (*b)["rejectDupKeys"] = false;
        return b;
    }();
    std::string errors;
    // JsonCpp throws when the nesting passes stackLimit instead of returning false, so both ways
    // of failing have to end in the same place.
    try {
        std::unique_ptr<Json::CharReader> reader(builder->newCharReader());
        // Passing both ends of the text, not a C string, keeps a zero byte from cutting it short.
        if (reader->parse(text.data(), text.data() + text.size(), out, &errors)) return true;
    } catch (const std::exception& ex) {
        errors = ex.what();
    }
    if (why != nullptr) *why = errors;
    *out = Json::Value();
    return false;
}

// The text is inserted as it is, without a check. A malformed object would spoil the whole
// command, so send_object parses it before calling this.
std::string sync_insert_record_text(const std::string& object_text) {
    return kInsertRecordHead + object_text + kInsertRecordTail;
}

// Stores the object as well as returning its text, so calling it is not a mere conversion.
// announce adds obj_type and returns an empty text while the client is not running, which
// run_passes takes as nothing to send.
std::string BuildDeviceInfoSyncObj(const DeviceRecord& dev, int32_t* hash_out) {
    Json::Value o(Json::objectValue);
    o["device_id"] = dev.device_id;
    o["device_name"] = dev.device_name;
    o["device_desc"] = dev.description;
    return announce(SYNC_OBJ_DEVICE_INFO, o, hash_out);
}

// Same contract as the device builder: one stored object per camera, identified by device_id and
// cam_idx.
std::string BuildCameraInfoSyncObj(const CameraRecord& cam, int32_t* hash_out) {
    Json::Value o(Json::objectValue);
    o["device_id"] = cam.device_id;
    o["cam_idx"] = cam.cam_idx;
    o["cam_name"] = cam.cam_name;
    return announce(SYNC_OBJ_CAMERA_INFO, o, hash_out);
}

// Tells three outcomes apart: a filled record, a type that is not handled (ignored), and an object
// that cannot be read (refused). out is reset first, so nothing from an earlier object remains.
int sync_object_to_record(const Json::Value& obj, SyncRecord* out, std::string* why) {
    if (out == nullptr) return SYNC_MAP_REFUSED;
    *out = SyncRecord();
    if (!obj.isObject()) {
        if (why != nullptr) *why = "not a JSON object";
        return SYNC_MAP_REFUSED;
    }
    Members m(obj, why);
    int64_t type = m.integer("obj_type");
    // An obj_type of the wrong JSON type, such as the string "5", is refused here; without this
    // test it would go on as type 0.
    if (!m.ok()) return SYNC_MAP_REFUSED;
    // Type 2 is set aside with the values outside the range. The switch below sends whatever it
    // does not name to map_region_info, so a type added within this range needs its own case or it
    // would be read as a region name.
    if (type < SYNC_OBJ_FACE || type > SYNC_OBJ_HUMAN_REGION_INFO || type == 2) {
        // A number that does not fit an int is reported as 0, since a plain cast could make it
        // look like a real type: 4294967297 would turn into 1.
        out->obj_type = type < INT32_MIN || type > INT32_MAX ? 0 : static_cast<int>(type);
        return SYNC_MAP_IGNORED;
    }
    out->obj_type = static_cast<int>(type);
    switch (out->obj_type) {
        case SYNC_OBJ_FACE:
            map_face(m, out);
            break;
        // Device and camera objects fill their own parts of the record and create no command, so a
        // user of the record has to look at obj_type before using command.
        case SYNC_OBJ_DEVICE_INFO:
            out->device.device_id = m.text("device_id");
            out->device.device_name = m.text("device_name");
            out->device.description = m.text("device_desc");
            break;
        case SYNC_OBJ_CAMERA_INFO:
            out->camera.device_id = m.text("device_id");
            out->camera.cam_idx = m.i32("cam_idx");
            out->camera.cam_name = m.text("cam_name");
            break;
        case SYNC_OBJ_SYS_LOG:
            map_sys_log(m, out);
            break;
        case SYNC_OBJ_PEOPLE_COUNT:
            map_people(m, out);
            break;
        case SYNC_OBJ_SUSPECT:
            map_suspect(m, out);
            break;
        case SYNC_OBJ_QUEUE_STAT:
            map_queue(m, out);
            break;
        case SYNC_OBJ_OOS:
            map_oos(m, out);
            break;
        case SYNC_OBJ_HEATMAP:
            map_heatmap(m, out);
            break;
        case SYNC_OBJ_HUMAN_COUNT:
            map_human_count(m, out);
            break;
        default:
            map_region_info(m, out);
            break;
    }
    // The single check for all members read by the case above.
    if (!m.ok()) {
        // The type is saved across the reset, which drops the partly filled command and any
        // picture text, so the caller can still tell which kind of object was refused.
        int t = out->obj_type;
        *out = SyncRecord();
        out->obj_type = t;
        return SYNC_MAP_REFUSED;
    }
    return SYNC_MAP_RECORD;
}

int sync_object_to_record(const std::string& text, SyncRecord* out, std::string* why) {
    Json::Value obj;
    if (!sync_json_parse(text, &obj, why)) {
        // Text that does not parse leaves an empty record and the parser's message in why. A null
        // out is tolerated here and refused by the other overload.
        if (out != nullptr) *out = SyncRecord();
        return SYNC_MAP_REFUSED;
    }
    return sync_object_to_record(obj, out, why);
}

}  // namespace tlx
