// tallyra replay: feeds a JSON Lines file of store events (docs/events.md) to
// the engine through its exported record functions, one small handler per
// event kind.
//
// Pacing: the engine drops records when its command queue is full, so the
// replay sends chunks of at most kChunk records and waits (tlx_wait_stored)
// until each chunk is committed before the next.
//
// Counting: records the full queue refused come from the engine's queue
// counters; filtered faces are read back from the engine log (TLX_LOG, a file
// in the application directory unless the caller chose another sink) and
// from the face log tables.
//
// Every replayed file is noted by its content digest in replayed.txt in the
// application directory, so replaying the same file into the same database
// again is warned about: its events would count twice.
#include <errno.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"

namespace tallyra_cli {

namespace {

// Limits how many accepted, queued events go out between two waits in cmd_replay. Malformed lines
// and cancelled sales do not fill a chunk. A file of 450 good events is waited for after event
// 200, after event 400 and at its last line.
const int kChunk = 200;
// Time limit of one wait, in milliseconds. Running out does not end the replay: cmd_replay
// remembers that it stalled and goes on with the next chunk.
const int kWaitMs = 60000;

// What a handler reports back.
struct Outcome {
    int32_t status = 0;  // the record function's status
    std::string error;   // non-empty: the line is malformed
    bool queued = true;  // false: handled without reaching the writer
};

// One event line: its members, its parsed time and the device it speaks for.
struct Line {
    // Borrowed, like out below. A Line holds references, so it must not outlive the parsed value
    // and the Outcome it was built from; it is meant for the length of one handler call.
    const Json::Value& v;
    TlxTime time;
    std::string device_id;
    // Being a reference, it can be written through from the const readers below. That is how a
    // handler takes a const Line and still reports back.
    Outcome& out;

    bool has(const char* name) const { return v.isMember(name); }

    // Sets the scheme the other readers follow: an absent member gives the fallback, a wrong one
    // gives the fallback and records an error. A handler can therefore read all its members first
    // and ask ok() once before it calls the engine. Both ends of the range are allowed: with 0 to
    // 255, 255 passes and 256 is an error.
    int64_t integer(const char* name, int64_t fallback, int64_t lo, int64_t hi) const {
        if (!v.isMember(name)) return fallback;
        const Json::Value& m = v[name];
        // isIntegral has to be asked first, because asInt64 throws on a value such as a string.
        // JsonCpp takes 5.0 as integral, but not 5.5.
        if (!m.isIntegral() || m.asInt64() < lo || m.asInt64() > hi) {
            // The first error of a line is kept, so the message names the first bad member in
            // reading order and later ones do not replace it.
            if (out.error.empty())
                out.error = std::string("\"") + name + "\" must be a whole number from " +
                            std::to_string(lo) + " to " + std::to_string(hi);
            return fallback;
        }
        return m.asInt64();
    }
    int32_t i32(const char* name, int32_t fallback = 0) const {
        // The range check has already bounded the value, so the narrowing cast cannot change it.
        // The same holds for u16 below.
        return static_cast<int32_t>(integer(name, fallback, INT32_MIN, INT32_MAX));
    }
    uint16_t u16(const char* name, uint16_t fallback = 0) const {
        return static_cast<uint16_t>(integer(name, fallback, 0, 65535));
    }
    // Reports absence itself and leaves the rest to i32, so a member that is present but wrong
    // gets the range message instead. The result is 0 in both cases and must not be sent without
    // asking ok().
    int32_t required_i32(const char* name) const {
        if (!v.isMember(name) && out.error.empty())
            out.error = std::string("\"") + name + "\" is missing";
        return i32(name);
    }
    // The fallback must not be null, since it is turned into a std::string on return.
    std::string text(const char* name, const char* fallback = "") const {
        if (!v.isMember(name)) return fallback;
        if (!v[name].isString()) {
            if (out.error.empty()) out.error = std::string("\"") + name + "\" must be a string";
            return fallback;
        }
        return v[name].asString();
    }
    // Takes JSON true and false alone. A 1 or a "true" in quotes is an error and is not converted.
    bool flag(const char* name, bool fallback) const {
        if (!v.isMember(name)) return fallback;
        if (!v[name].isBool()) {
            if (out.error.empty())
                out.error = std::string("\"") + name + "\" must be true or false";
            return fallback;
        }
        return v[name].asBool();
    }
    bool ok() const { return out.error.empty(); }
};

// Shows the order the other single-record handlers keep as well: zero the record, fill it, check
// ok(), then call the engine. Nothing is sent once a reader has recorded an error.
void face(const Line& l) {
    FaceRecordA r;
    // Zeroing first gives every field the event leaves out a defined value instead of whatever was
    // on the stack.
    memset(&r, 0, sizeof r);
    copy_field(r.device_id, sizeof r.device_id, l.device_id);
    r.face_id = l.i32("face_id");
    // Kept in an int because the uuid check needs it before it goes into the record. The default
    // group, 10000, is the one that may come without a uuid: an event with neither member passes,
    // while "group": 3 without a uuid is malformed.
    int group = static_cast<int>(l.integer("group", 10000, 0, 65535));
    std::string uuid = l.text("uuid");
    if (uuid.empty() && group != 10000 && l.ok()) l.out.error = "\"uuid\" is missing";
    copy_field(r.face_uuid, sizeof r.face_uuid, uuid);
    copy_field(r.face_debug_msg, sizeof r.face_debug_msg, l.text("debug"));
    // The record gets bare pointers into these two strings, so they must live until the record
    // function returns; pointing into a temporary would leave them dangling. An absent member
    // becomes null, while an empty one stays an empty string.
    std::string ex1 = l.text("exdata1"), ex2 = l.text("exdata2");
    r.exdata1 = l.has("exdata1") ? ex1.c_str() : nullptr;
    r.exdata2 = l.has("exdata2") ? ex2.c_str() : nullptr;
    r.confidence = static_cast<uint8_t>(l.integer("confidence", 0, 0, 255));
    r.time_for_recognition = l.u16("time_for_recognition");
    r.invalid_type = static_cast<uint8_t>(l.integer("invalid_type", 0, 0, 255));
    r.age = l.u16("age");
    r.group = static_cast<uint16_t>(group);
    r.gender = static_cast<uint16_t>(l.integer("gender", 0, 0, 2));
    r.cam_idx = l.u16("cam");
    static const std::map<std::string, int32_t> kPlaces = {
        {"IN", 0}, {"OUT", 1}, {"COUNTER", 2}, {"SIGNAGE", 3}, {"IN_AUTO_ENROLL", 100}};
    // A place may be a name or a number: "OUT" and 1 both store 1. Whatever is not a string goes
    // to the numeric reader, which also reports a missing place.
    if (l.has("place") && l.v["place"].isString()) {
        auto it = kPlaces.find(l.v["place"].asString());
        if (it == kPlaces.end()) {
            if (l.ok())
                l.out.error = "\"place\" must be IN, OUT, COUNTER, SIGNAGE or IN_AUTO_ENROLL";
        } else {
            r.place = it->second;
        }
    } else {
        r.place = l.required_i32("place");
    }
    r.time = l.time;
    copy_field(r.snapshot_path, sizeof r.snapshot_path, l.text("snapshot"));
    if (l.ok()) l.out.status = tlx_face_record_updateU8(&r);
}

// One sale: start, every item, then end (or cancel). The whole line is
// checked before the transaction starts, so a bad item leaves nothing open.
void pos(const Line& l) {
    std::vector<PosTransDetailA> items;
    if (l.has("items") && !l.v["items"].isArray()) l.out.error = "\"items\" must be an array";
    // A sale without "items" walks an empty array, so it may consist of its total alone. The
    // conditional yields a temporary, which the range-based for keeps alive until the loop ends.
    for (const Json::Value& it : l.has("items") ? l.v["items"] : Json::Value(Json::arrayValue)) {
        // Also stops the loop when "items" is not an array. An object would otherwise be walked as
        // if its member values were items.
        if (!l.ok()) break;
        if (!it.isObject()) {
            l.out.error = "every item must be an object";
            break;
        }
        // Wraps the item in a Line of its own to reuse the readers. It shares the sale's Outcome,
        // so one bad item makes the whole sale malformed.
        Line item{it, l.time, l.device_id, l.out};
        PosTransDetailA d;
        memset(&d, 0, sizeof d);
        copy_field(d.item, sizeof d.item, item.text("item"));
        d.quantity = item.i32("quantity", 1);
        d.unit_price = item.required_i32("unit_price");
        // The sale's time is the default. An item's own "time", when present, is parsed over it.
        d.time = l.time;
        if (it.isMember("time") &&
            (!it["time"].isString() || !parse_local_time(it["time"].asString(), d.time)) && l.ok())
            l.out.error = "an item's \"time\" must be a local time";
        items.push_back(d);
    }
    PosTransEndA end;
    memset(&end, 0, sizeof end);
    copy_field(end.device_id, sizeof end.device_id, l.device_id);
    end.cam_idx = l.u16("cam");
    end.face_id = l.i32("face_id");
    copy_field(end.face_uuid, sizeof end.face_uuid, l.text("uuid"));
    end.total = l.required_i32("total");
    end.time = l.time;
    bool cancel = l.flag("cancel", false);
    if (!l.ok()) return;
    TlxPosTrans* trans = tlx_pos_trans_start();
    if (trans == nullptr) {
        // There is no transaction to end or cancel. The failure travels as a status and out.error
        // stays empty, so the line is not taken for a malformed one.
        l.out.status = -1;
        return;
    }
    for (const PosTransDetailA& d : items) tlx_pos_trans_detail_addA(trans, &d);
    if (cancel) l.out.queued = false;  // a cancelled sale never reaches the writer
    // A started transaction is finished by one of these two calls, never both. The end record is
    // filled for a cancelled sale too but not used, so such a line still needs its "total".
    l.out.status = cancel ? tlx_pos_trans_cancel(trans) : tlx_pos_trans_endA(trans, &end);
}

// An absent cam or stay_sec is taken as 0, but region and stops must be stated, even when the
// figure is 0.
void heatmap(const Line& l) {
    HeatmapRecordA r;
    memset(&r, 0, sizeof r);
    copy_field(r.device_id, sizeof r.device_id, l.device_id);
    r.cam_idx = l.i32("cam");
    r.region_idx = l.required_i32("region");
    r.time = l.time;
    r.stops = l.required_i32("stops");
    r.stay_sec = l.i32("stay_sec");
    if (l.ok()) l.out.status = tlx_heatmap_record_updateA(&r);
}

// Here region may be left out and is then 0, unlike in heatmap. Both directions are required, so a
// count of arrivals alone still needs "out": 0.
void human_count(const Line& l) {
    HumanCountRecordA r;
    memset(&r, 0, sizeof r);
    copy_field(r.device_id, sizeof r.device_id, l.device_id);
    r.cam_idx = l.i32("cam");
    r.region_idx = l.i32("region");
    r.in = l.required_i32("in");
    r.out = l.required_i32("out");
    r.time = l.time;
    if (l.ok()) l.out.status = tlx_human_count_record_updateA(&r);
}

void oos(const Line& l) {
    OosRecordA r;
    memset(&r, 0, sizeof r);
    copy_field(r.device_id, sizeof r.device_id, l.device_id);
    r.cam_idx = l.i32("cam");
    r.region_idx = l.required_i32("region");
    // flag() has no required form, so absence is checked by hand. Without this line a missing
    // "begin" would pass as false and be sent with is_begin 0.
    if (!l.has("begin") && l.ok()) l.out.error = "\"begin\" is missing";
    r.is_begin = l.flag("begin", false) ? 1 : 0;
    // Needs a name because the record points into it until the call below returns. An absent and
    // an empty snapshot both become null, unlike exdata1 and exdata2 in face.
    std::string snapshot = l.text("snapshot");
    r.snapshot = snapshot.empty() ? nullptr : snapshot.c_str();
    r.time = l.time;
    if (l.ok()) l.out.status = tlx_oos_record_updateA(&r);
}

// The length and both max_ members are required, while the other numbers fall back to 0. As in
// oos, the snapshot string has to outlive the call.
void queue(const Line& l) {
    QueueStatRecordA r;
    memset(&r, 0, sizeof r);
    copy_field(r.device_id, sizeof r.device_id, l.device_id);
    r.cam_idx = l.i32("cam");
    r.queue_idx = l.i32("queue");
    r.checkout_sec = l.i32("checkout_sec");
    r.queue_length = l.required_i32("length");
    r.waiting_sec = l.i32("waiting_sec");
    r.max_checkout_sec = l.required_i32("max_checkout_sec");
    r.max_queue_length = l.required_i32("max_length");
    r.time = l.time;
    std::string snapshot = l.text("snapshot");
    r.snapshot = snapshot.empty() ? nullptr : snapshot.c_str();
    if (l.ok()) l.out.status = tlx_queue_stat_updateA(&r);
}

void suspect(const Line& l) {
    SuspectRecordA r;
    memset(&r, 0, sizeof r);
    copy_field(r.device_id, sizeof r.device_id, l.device_id);
    r.cam_idx = l.i32("cam");
    r.alarm_type = l.required_i32("alarm_type");
    r.time = l.time;
    // Copied into a field of the record itself, so no string has to be kept alive here, in
    // contrast to oos and queue.
    copy_field(r.snapshot, sizeof r.snapshot, l.text("snapshot"));
    if (l.ok()) l.out.status = tlx_suspect_record_updateA(&r);
}

void sys_log(const Line& l) {
    SysLogRecordA r;
    memset(&r, 0, sizeof r);
    copy_field(r.device_id, sizeof r.device_id, l.device_id);
    r.time = l.time;
    r.category = l.required_i32("category");
    r.event_id = l.required_i32("event_id");
    // The category decides which part of detail is filled and which members are read at all. A
    // "pin" on a camera event, for example, is ignored without a message.
    switch (r.category) {
        case TLX_SYS_LOG_CAMERA:
            r.detail.camera.idx = l.i32("idx");
            copy_field(r.detail.camera.ip, sizeof r.detail.camera.ip, l.text("ip"));
            break;
        case TLX_SYS_LOG_IO_MODULE:
            r.detail.io_module.idx = l.i32("idx");
            copy_field(r.detail.io_module.ip, sizeof r.detail.io_module.ip, l.text("ip"));
            r.detail.io_module.pin = l.i32("pin");
            break;
        case TLX_SYS_LOG_AUTH:
            r.detail.auth.login_from = l.i32("login_from");
            copy_field(r.detail.auth.ip, sizeof r.detail.auth.ip, l.text("ip"));
            copy_field(r.detail.auth.username, sizeof r.detail.auth.username, l.text("username"));
            break;
        case TLX_SYS_LOG_TEXTS:
            copy_field(r.detail.texts.text1, sizeof r.detail.texts.text1, l.text("text1"));
            copy_field(r.detail.texts.text2, sizeof r.detail.texts.text2, l.text("text2"));
            break;
        // An unlisted category is not malformed. The record goes out with its detail still zero,
        // and the engine's status says what became of it.
        default:
            break;
    }
    if (l.ok()) l.out.status = tlx_sys_log_updateA(&r);
}

void people_count(const Line& l) {
    PeopleCountRecordA r;
    memset(&r, 0, sizeof r);
    copy_field(r.device_id, sizeof r.device_id, l.device_id);
    r.cam_idx = l.i32("cam");
    std::string id = l.text("counter_id");
    // An empty id is refused like a missing one. If the member had the wrong type, ok() is already
    // false and the message from text() stays.
    if (id.empty() && l.ok()) l.out.error = "\"counter_id\" is missing";
    copy_field(r.counter_device_id, sizeof r.counter_device_id, id);
    copy_field(r.counter_device_name, sizeof r.counter_device_name, l.text("counter_name"));
    r.hid = l.i32("hid");
    r.count_in = l.required_i32("in");
    r.count_out = l.required_i32("out");
    r.time = l.time;
    if (l.ok()) l.out.status = tlx_people_count_record_updateA(&r);
}

// Ties the "kind" text of an event to its handler. A new kind needs a function of this signature
// and a row in kKinds. cmd_replay compares the names "face" and "pos" itself, so renaming those
// rows would upset its counts.
struct Kind {
    const char* name;
    void (*handler)(const Line&);
};

const Kind kKinds[] = {
    {"face", face},
    {"pos", pos},
    {"people_count", people_count},
    {"heatmap", heatmap},
    {"human_count", human_count},
    {"oos", oos},
    {"queue", queue},
    {"suspect", suspect},
    {"sys_log", sys_log},
};

// Compares exactly, case included, so "Face" is unknown. The result points into the static table,
// stays valid for the whole run and is not to be freed.
const Kind* find_kind(const std::string& name) {
    for (const Kind& k : kKinds)
        if (name == k.name) return &k;
    return nullptr;
}

// Checks one event object and hands it to its record function. The kind
// handled, or null; problem says why a line is malformed.
const Kind* feed(const Json::Value& v, const std::string& device, Outcome& out,
                 std::string& problem) {
    // Stays set when a later check fails, so callers must look at problem as well as at the
    // result. A face event without a time returns the face row together with a problem.
    const Kind* kind = nullptr;
    TlxTime t{};
    if (!v.isMember("kind") || !v["kind"].isString()) {
        problem = "no \"kind\" member";
    } else if (!(kind = find_kind(v["kind"].asString()))) {
        problem = "unknown kind \"" + v["kind"].asString() + "\"";
    } else if (!v.isMember("time") || !v["time"].isString() ||
               !parse_local_time(v["time"].asString(), t)) {
        problem = "\"time\" must be a local time \"YYYY-MM-DD HH:MM:SS\"";
    } else if (v.isMember("device_id") && !v["device_id"].isString()) {
        problem = "\"device_id\" must be a string";
    } else {
        // A device_id in the event wins over the default passed in, so one file can carry events
        // of several devices.
        Line line{v, t, v.isMember("device_id") ? v["device_id"].asString() : device, out};
        kind->handler(line);
        if (!out.error.empty()) problem = out.error;
    }
    return kind;
}

// Waits until everything queued so far is committed; false when the engine
// did not get there in time.
bool settle() {
    return tlx_wait_stored(kWaitMs) == TLX_OK;
}

// FNV-1a of the file's bytes: the same events give the same digest whatever
// the file is called.
std::string digest_of(const std::vector<std::string>& lines) {
    uint64_t h = 1469598103934665603ULL;
    for (const std::string& l : lines) {
        for (unsigned char ch : l) h = (h ^ ch) * 1099511628211ULL;
        // getline took the line ends away, so one is put back per line. Without it the lines "ab",
        // "c" and "a", "bc" would give the same digest. A missing newline at the end of the file
        // makes no difference.
        h = (h ^ '\n') * 1099511628211ULL;
    }
    // Sixteen hex digits and the terminator need 17 bytes. Leading zeros are kept, so every digest
    // has the same width.
    char buf[20];
    snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

// The note of an earlier replay of the same content into db, or empty; then
// notes this one.
std::string earlier_replay(const Options& o, const std::string& digest, const std::string& file) {
    std::string notes = o.app_dir + "/replayed.txt";
    std::string found;
    // On a first replay there is no such file. The stream then fails, the loop does not run and
    // found stays empty.
    std::ifstream in(notes);
    for (std::string line; std::getline(in, line);) {
        // digest TAB database TAB time TAB file
        std::vector<std::string> f;
        size_t from = 0;
        for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
            f.push_back(line.substr(from, tab - from));
        f.push_back(line.substr(from));
        // A later match overwrites an earlier one, so the latest replay is the one reported. A
        // line that does not have four fields is passed over.
        if (f.size() == 4 && f[0] == digest && f[1] == o.db) found = f[2] + " (" + f[3] + ")";
    }
    in.close();
    // Opened after the search is finished, so the note added here cannot be found as an earlier
    // replay.
    std::ofstream out(notes, std::ios::app);
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    char when[32];
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    out << digest << '\t' << o.db << '\t' << when << '\t' << file << '\n';
    return found;
}

// Adds the rows of both face logs over a read-only connection of its own. cmd_replay uses the
// difference between two calls, so rows that were there before cancel out. A database that cannot
// be opened gives 0.
int64_t face_rows(const std::string& path) {
    sqlite3* db = nullptr;
    int64_t n = 0;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        n = query_int(db, "select count(*) from FACE_RECOGNITION_LOG", 0) +
            query_int(db, "select count(*) from FACE_RECOGNITION_INVALID_LOG", 0);
    }
    // Also reached after a failed open: SQLite usually hands out a handle even then, and closing a
    // null one does nothing.
    sqlite3_close(db);
    return n;
}

// Gives 0 for a file that does not exist yet, which makes scan_log read a newly created log from
// its start.
long file_size(const std::string& path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0 ? static_cast<long>(sb.st_size) : 0;
}

struct LogCounts {
    int64_t visit_rejected = 0;
};

LogCounts scan_log(const std::string& path, long from) {
    LogCounts c;
    std::ifstream in(path);
    if (!in) return c;
    in.seekg(from);
    std::string line;
    while (std::getline(in, line)) {
        // The time message is matched in two pieces because values stand between them. These texts
        // must follow the engine's log wording; if that changes, the lines are no longer counted.
        if (line.find("tlx_face_record_update_in: [TLX_FACE] in mask duration") !=
                std::string::npos ||
            (line.find("tlx_face_record_update_in: [TLX_FACE] in time(") != std::string::npos &&
             line.find("smaller than in db") != std::string::npos))
            ++c.visit_rejected;
    }
    return c;
}

// Redraws one bar in place on a terminal. Elsewhere it prints a plain line now and then, so
// redirected output is not filled with carriage returns.
class Progress {
  public:
    explicit Progress(size_t total) : total_(total), tty_(isatty(STDOUT_FILENO) == 1) {}
    // done lines so far, of which stored reached the database, skipped were
    // refused (by the engine or its full queue) and malformed were not events.
    void update(size_t done, int64_t stored, int64_t skipped, int64_t malformed) {
        if (total_ == 0) return;
        if (tty_) {
            int pct = static_cast<int>(done * 100 / total_);
            // Draws again when the whole percentage has moved. The last call always draws, because
            // the final counts and the newline must come out.
            if (pct == shown_ && done != total_) return;
            shown_ = pct;
            // Scales 100 percent to 30 marks, rounding down: 50 percent gives 15.
            int bar = pct * 30 / 100;
            printf("\r[%s%s] %3d%% %zu/%zu  stored %lld  skipped %lld  malformed %lld",
                   std::string(bar, '#').c_str(), std::string(30 - bar, '.').c_str(), pct, done,
                   total_, static_cast<long long>(stored), static_cast<long long>(skipped),
                   static_cast<long long>(malformed));
            if (done == total_) printf("\n");
            fflush(stdout);
        } else if (done == total_ || done / 5000 != last_ / 5000) {
            // Reached at the end, or when done enters another band of 5,000: the step from 4,999
            // to 5,000 prints, the one to 5,001 does not.
            printf("replayed %zu of %zu lines: stored %lld, skipped %lld, malformed %lld\n", done,
                   total_, static_cast<long long>(stored), static_cast<long long>(skipped),
                   static_cast<long long>(malformed));
        }
        last_ = done;
    }
    // Messages about single lines interrupt the bar on a line of their own.
    void before_message() {
        if (tty_ && shown_ >= 0) {
            printf("\n");
            fflush(stdout);
            // Forgets the drawn percentage, so the next update draws the bar again even if the
            // figure has not moved.
            shown_ = -1;
        }
    }

  private:
    size_t total_;
    bool tty_;
    int shown_ = -1;
    size_t last_ = 0;
};

}  // namespace

// Feeds one event without pacing or waiting, so a caller that sends many must see to that itself.
// Returns the engine's status, or -1 with problem set for a malformed event. A sale whose
// transaction did not start also gives -1, but with problem empty.
int32_t feed_event(const Json::Value& v, const std::string& device, std::string& problem) {
    Outcome out;
    problem.clear();
    if (!v.isObject()) {
        problem = "not a JSON object";
        return -1;
    }
    const Kind* kind = feed(v, device, out, problem);
    return kind != nullptr && problem.empty() ? out.status : -1;
}

// Parses the whole file, prepares the directory, takes starting marks, feeds the events in chunks,
// closes the engine and then counts by difference. Returns 2 for wrong usage, 1 when the run could
// not start or any event was malformed, refused, dropped, failed or discarded, and 0 otherwise.
// Filtered faces alone leave it at 0.
int cmd_replay(const Options& o) {
    if (o.args.size() != 1) {
        fprintf(stderr, "tallyra replay: needs exactly one FILE (see tallyra replay --help)\n");
        return 2;
    }
    const std::string& file = o.args[0];
    struct stat sb;
    if (stat(file.c_str(), &sb) != 0 || S_ISDIR(sb.st_mode)) {
        fprintf(stderr, "tallyra replay: cannot read %s: %s\n", file.c_str(),
                S_ISDIR(sb.st_mode) ? "it is a directory" : strerror(errno));
        return 1;
    }
    std::ifstream in(file);
    if (!in) {
        fprintf(stderr, "tallyra replay: cannot read %s: %s\n", file.c_str(), strerror(errno));
        return 1;
    }
    std::vector<std::string> lines;
    for (std::string s; std::getline(in, s);) lines.push_back(s);

    // Parse everything first: the camera count sizes a new retail.ini.
    Json::CharReaderBuilder builder;
    // Strict mode turns down comments, repeated keys and anything after the first value, so a line
    // has to be exactly one JSON value.
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // Runs parallel to lines, as errors does. A blank line leaves both entries empty: the feeding
    // loop passes over it without a message, yet it is part of the printed line total.
    std::vector<Json::Value> values(lines.size());
    std::vector<std::string> errors(lines.size());
    int max_cam = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& s = lines[i];
        if (s.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::string err;
        if (!reader->parse(s.data(), s.data() + s.size(), &values[i], &err)) {
            // JsonCpp spreads a message over several lines, and the first is enough here. Without
            // a newline find gives npos, and substr keeps the whole text.
            size_t nl = err.find('\n');
            errors[i] = "not a JSON object: " + err.substr(0, nl);
            while (!errors[i].empty() && (errors[i].back() == ' ' || errors[i].back() == '\n'))
                errors[i].pop_back();
            values[i] = Json::Value();
        } else if (!values[i].isObject()) {
            errors[i] = "not a JSON object";
        } else if (values[i].isMember("cam") && values[i]["cam"].isIntegral()) {
            int cam = values[i]["cam"].asInt();
            // Indexes start at 0, so a highest camera of 3 asks for 4 cameras below. An index of
            // 16 or more does not raise the size, though its event is still fed.
            if (cam > max_cam && cam < 16) max_cam = cam;
        }
    }

    if (!prepare_app_dir(o, max_cam + 1)) return 1;
    const std::string& log_path = engine_log_path();
    // The log may hold lines of earlier runs. Taking its size before the engine opens limits the
    // later scan to what this run appends.
    long log_from = log_path.empty() ? 0 : file_size(log_path);
    std::string earlier = earlier_replay(o, digest_of(lines), file);
    if (!earlier.empty())
        fprintf(stderr,
                "tallyra replay: warning: the same events were replayed into %s on %s; "
                "they now count twice\n",
                o.db.c_str(), earlier.c_str());
    if (!open_engine(o)) return 1;
    std::string device = local_device_id(o);
    // The face logs and the engine's counters may already hold something. Both marks have to be
    // taken before the first event is fed, or the differences at the end would miss records.
    int64_t faces_before = face_rows(o.db);
    const TlxQueueCounters before = queue_counters();

    int64_t malformed = 0, refused = 0, sent = 0, faces_sent = 0, pos_sent = 0;
    int64_t stored = 0, dropped = 0;
    bool stalled = false;
    Progress progress(lines.size());
    int in_chunk = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const Json::Value& v = values[i];
        // Begins with the parse error, if there was one, so parse errors and those from feed share
        // the reporting below.
        std::string problem = errors[i];
        if (problem.empty() && v.isObject()) {
            Outcome out;
            const Kind* kind = feed(v, device, out, problem);
            if (kind != nullptr && problem.empty()) {
                if (out.status != TLX_OK) {
                    progress.before_message();
                    fprintf(stderr, "%s:%zu: the engine refused the %s event (%s)\n", file.c_str(),
                            i + 1, kind->name, status_text(out.status).c_str());
                    ++refused;
                } else {
                    ++sent;
                    // A cancelled sale counts as sent but takes no place in the queue. It is left
                    // out of pos_sent too, which counts the sales expected to add a face log row.
                    if (out.queued) ++in_chunk;
                    if (strcmp(kind->name, "face") == 0) ++faces_sent;
                    if (strcmp(kind->name, "pos") == 0 && out.queued) ++pos_sent;
                }
            }
        }
        if (!problem.empty()) {
            progress.before_message();
            fprintf(stderr, "%s:%zu: %s; line skipped\n", file.c_str(), i + 1, problem.c_str());
            ++malformed;
        }
        // The last line forces a wait whatever it holds, so a part-filled chunk is settled and
        // counted even when the file ends in blank or malformed lines.
        if (in_chunk >= kChunk || i + 1 == lines.size()) {
            if (!settle()) stalled = true;
            in_chunk = 0;
            TlxQueueCounters now = queue_counters();
            dropped = now.refused - before.refused;
            // Running figure for the progress display, brought up to date after each wait. With
            // 200 sent, 3 refused by the full queue and 1 failed, it is 196.
            stored = sent - dropped - (now.failed - before.failed);
        }
        progress.update(i + 1, stored, refused + dropped, malformed);
    }
    // Once more for records the writer itself queued while applying the last
    // chunk (virtual people counters).
    if (!settle()) stalled = true;
    tlx_close_db();
    // After the close: a batch the writer was still retrying then counts as
    // discarded.
    const TlxQueueCounters after = queue_counters();
    dropped = after.refused - before.refused;
    const int64_t failed = after.failed - before.failed;
    const int64_t discarded = after.discarded - before.discarded;

    int64_t filtered = 0;
    bool counted = !log_path.empty();
    if (counted) {
        LogCounts lc = scan_log(log_path, log_from);
        // Faces missing from the face log were filtered before it (weekday,
        // business hours, repeat window); a refused visit start keeps its row
        // and is known from its log line. Each sale adds a face log row too.
        int64_t missing = faces_sent + pos_sent - (face_rows(o.db) - faces_before);
        // Records lost on the way have no row either, so they are taken off first. With 100 faces,
        // 10 sales and 104 new rows, 6 are missing; if 2 were dropped, 4 were filtered.
        missing -= dropped + failed + discarded;
        // The losses taken off above cover every kind of event, not just faces, so the difference
        // can fall below zero and then counts as none.
        filtered = (missing > 0 ? missing : 0) + lc.visit_rejected;
    }
    int64_t accepted = sent - filtered - dropped - failed - discarded;
    printf("replayed %s into %s\n", file.c_str(), o.db.c_str());
    printf("  lines                 %zu\n", lines.size());
    printf("  stored                %lld\n", static_cast<long long>(accepted < 0 ? 0 : accepted));
    if (counted)
        printf("  rejected by a filter  %lld\n", static_cast<long long>(filtered));
    else
        printf("  rejected by a filter  not counted (TLX_LOG is not a file)\n");
    printf("  dropped (queue full)  %lld\n", static_cast<long long>(dropped));
    printf("  failed to store       %lld\n", static_cast<long long>(failed));
    printf("  discarded             %lld\n", static_cast<long long>(discarded));
    printf("  refused by the engine %lld\n", static_cast<long long>(refused));
    printf("  malformed or unknown  %lld\n", static_cast<long long>(malformed));
    if (stalled)
        printf("  note: the engine did not store a chunk within %d ms; the replay went on\n",
               kWaitMs);
    int rc = malformed > 0 || refused > 0 || dropped > 0 || failed > 0 || discarded > 0 ? 1 : 0;
    // On failure the program names the log on stderr.
    if (!log_path.empty() && rc == 0) printf("  engine log: %s\n", log_path.c_str());
    return rc;
}

}  // namespace tallyra_cli
