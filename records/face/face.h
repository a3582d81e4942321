// Face records: the queued face command and its free list, the executor that
// filters each record and writes the face log, and the visit handlers that
// turn IN, COUNTER and OUT sightings into visits and traffic figures.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "core/config/config.h"
#include "core/db/db.h"
#include "core/engine/engine.h"
#include "tallyra.h"

namespace tlx {

constexpr int FACE_GROUP_UNKNOWN = TLX_FACE_GROUP_UNKNOWN;
constexpr int FACE_GROUP_AUTO_ENROLL = TLX_FACE_GROUP_AUTO_ENROLL;

// The queued face record (kind DB_CMD_FACE_RECORD). Every text is UTF-8;
// device_id lives in the base.
struct FaceRecordCommand : CommandObject {
    int32_t face_id = 0;
    std::string face_uuid;
    std::string face_debug_msg;
    uint8_t confidence = 0;
    uint16_t time_for_recognition = 0;
    std::string face_features;  // opaque bytes
    uint16_t age = 0;
    uint16_t group = 0;
    uint16_t gender = 0;
    uint16_t cam_idx = 0;
    int32_t place = 0;
    TlxTime time{};
    std::string snapshot_path;
    uint8_t invalid_type = 0;
    std::string exdata1;
    std::string exdata2;
    // The repeat-suppression answer of the executor's first attempt: -1 not
    // asked yet, 0 no, 1 a repeat.
    int8_t repeat_verdict = -1;
    // The face's identity, looked up after the commit for the follow-ups
    // when one of them asked for it (FaceConsumers::identity_wanted).
    bool identity_fetched = false;
    FaceExtraData identity{};

    // Empties every field, keeping the string buffers for the next record.
    void reset();
};

// Applies the unknown-face policy and appends the record as kind 0: 0, or 9
// when the queue is full (the snapshot is then deleted and the command
// released). Takes the command in every case. Used by the intake and by a
// master for the faces of its slaves.
int32_t face_submit(FaceRecordCommand* cmd);

// Recycled command objects: a process-wide free list with its own lock.
FaceRecordCommand* acquire_face_command();
void release_face_command(CommandObject* cmd);

// The executor's working view of a command. Place 100 becomes an IN of group
// 65535 here only, so the steps after the commit still see the record as
// queued. The time text and epoch seconds are computed once per record.
struct FaceWork {
    const FaceRecordCommand* cmd = nullptr;
    const Config* cfg = nullptr;  // the snapshot read once for this record
    bool local = false;           // device_id is the engine's own
    int32_t place = 0;
    int32_t group = 0;
    struct tm tm {};
    std::string local_time;        // "%04d-%02d-%02d %02d:%02d:%02d"
    time_t utc = 0;                // local-time conversion honouring tm_isdst as given
    int utc_isdst = 0;             // tm_isdst as that conversion settled it
    bool log_row_written = false;  // the face log insert of this record succeeded
};

// Runs the executor on one command; 0, 2 (null), 8 (rejected by a filter) or
// the status of the visit handler.
int _tlx_face_record_update(CppSQLite3DB* db, FaceRecordCommand* cmd);

// Writes one face log row (the invalid log for invalid faces) and bumps the
// change counter; 0 (also after a logged database error) or 7. written, when
// given, tells whether the row was inserted.
int tlx_face_log_update(CppSQLite3DB* db, const FaceWork& rec, int flags, bool* written = nullptr);

// Counting-exclusion mode of a group: groups 0-31 and 65535 (or -1) carry one.
int counting_exclude_mode(const Config& cfg, int group);
// The per-camera settings; cameras past the tables use the defaults.
int mask_time_sec_of(const Config& cfg, int cam_idx);

// The newest visit of a face as the lookup sees it.
struct FaceVisit {
    int64_t entry_id = 0;   // 0: no usable visit
    std::string device_id;  // empty: no usable visit
    int32_t face_id = 0;
    std::string face_uuid;
    int32_t age = 0;
    int32_t gender = 0;
    struct tm in_time {};
    struct tm out_time {};
    struct tm counter_time {};
    int32_t stay_time = 0;
    int32_t amount_cents = 0;
    int32_t in_ts = 0;
    int32_t out_ts = 0;
    int32_t counter_ts = 0;
    std::string snapshot_path;

    // The visit times as stored, and whether every query of the lookup ran.
    std::string in_text, out_text, counter_text;
    bool looked_up = false;

    bool complete() const {
        return entry_id != 0 && age != 0 && stay_time != 0 && in_time.tm_year != 0;
    }
};

// What a record being executed already knows when it runs the lookup a
// second time: its first lookup, and the face log row it wrote itself. Inside
// the writer's transaction nothing but the record's own statements runs in
// between, so what they tell is what the queries would return again.
struct VisitHint {
    const FaceVisit* before = nullptr;
    const FaceWork* record = nullptr;
};

// hint, when given, answers the visit-time and amount queries it can answer.
FaceVisit tlx_query_last_face_log8(CppSQLite3DB* db, const Config& cfg,
                                   const std::string& device_id, const std::string& face_uuid,
                                   const VisitHint* hint = nullptr);
int32_t tlx_query_face_log_timestamp(CppSQLite3DB* db, const std::string& face_uuid,
                                     const std::string& local_time);

// Visit handlers, called by the executor after the face log row is written.
// `last` is the executor's lookup for this record: nothing touches the visit
// rows between that lookup and the handler.
int tlx_face_record_update_in(CppSQLite3DB* db, const FaceWork& rec, bool counted,
                              const FaceVisit& last);
int tlx_face_record_update_out(CppSQLite3DB* db, const FaceWork& rec, const FaceVisit& last);
int tlx_face_record_update_counter(CppSQLite3DB* db, const FaceWork& rec, const FaceVisit& last);

// Consumers above the records floor plug in here once at start-up, before
// the engine opens. After each committed batch the writer calls them for the
// engine's own face records, in this order.
struct FaceConsumers {
    std::function<void(const FaceRecordCommand&)> rule_test;
    // Whether rule_test will need the face's identity: it is then looked up
    // with the rest of the batch before the follow-ups run.
    std::function<bool(const FaceRecordCommand&)> identity_wanted;
    // Only for IN and OUT of valid faces that the executor accepted.
    std::function<void(const FaceRecordCommand&)> welcome_box;
    // Not after the commit: inside the batch's transaction, before it.
    std::function<void(const FaceRecordCommand&)> sync_object;
    std::function<void(const FaceRecordCommand&)> signage;
    // The plain enrolment picture of a face, for the plug-ins.
    std::function<std::string(const std::string& face_uuid)> enroll_picture;
};
FaceConsumers& face_consumers();

// Whether a record qualifies for a welcome-box event after the commit.
bool face_welcome_box_qualifies(const FaceRecordCommand& cmd);

}  // namespace tlx
