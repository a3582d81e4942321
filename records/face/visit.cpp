// Visits: one FACE_RECOGNITION_DETAIL row per stay of a face, opened at an
// entrance (IN), given a shopping time at the first checkout passage
// (COUNTER) and closed at an exit (OUT); the traffic figures go to the face
// summaries as each step happens.
#include <cstdio>

#include "core/util/util.h"
#include "records/face/face.h"
#include "records/summary/face_summary.h"
#include "records/summary/summary.h"

namespace tlx {

namespace {

// Reads a column of a cached query before the statement is reset.
std::string text_of(CppSQLite3Query& q, const char* name) {
    return q.getStringField(name, "");
}

// The record's first lookup when it found the same visit and ran to its end.
const FaceVisit* same_visit(const VisitHint* hint, int64_t entry_id) {
    const FaceVisit* b = hint != nullptr ? hint->before : nullptr;
    return b != nullptr && b->looked_up && b->entry_id == entry_id ? b : nullptr;
}

// The newest face log timestamp of uuid at a visit time. A hint answers
// without a query where it can: the record's own log row is the newest one
// at its time, and a time of the same visit that the first lookup derived
// is unchanged (one it rejected comes back as 0, which is rejected again).
int32_t visit_timestamp(CppSQLite3DB* db, const std::string& uuid, const std::string& text,
                        int64_t entry_id, const VisitHint* hint) {
    const FaceWork* r = hint != nullptr ? hint->record : nullptr;
    if (r != nullptr && r->log_row_written && text == r->local_time && r->cmd->face_uuid == uuid)
        return static_cast<int32_t>(r->utc);
    if (const FaceVisit* b = same_visit(hint, entry_id)) {
        if (text == b->in_text) return b->in_ts;
        if (text == b->out_text) return b->out_ts;
        if (text == b->counter_text) return b->counter_ts;
    }
    return tlx_query_face_log_timestamp(db, uuid, text);
}

// The stored timestamp of a visit time, when the face log has one that is a
// real instant (later than the zone offset).
void derive_time(CppSQLite3DB* db, const std::string& uuid, const std::string& text,
                 int64_t entry_id, const VisitHint* hint, long offset, int32_t& ts,
                 struct tm& out) {
    if (text.empty()) return;
    int32_t found = visit_timestamp(db, uuid, text, entry_id, hint);
    if (found != 0 && found > offset) {
        ts = found;
        time_t t = found;
        localtime_r(&t, &out);
    }
}

// Whether the store may close between the in day and the following days
// covered by the longest stay: each day's end must meet the next day's start.
bool closes_between(const Config& cfg, int w) {
    int n = (cfg.max_stay_time_hour + 23) / 24;
    for (int i = 0; i < n; ++i) {
        int d = (w + i) % 7;
        int d1 = (w + i + 1) % 7;
        int e = cfg.hours[d].enable ? cfg.hours[d].end : 2400;
        int s = cfg.hours[d1].enable ? cfg.hours[d1].start : 0;
        if (e >= 2400) e -= 2400;
        if (e != s) return true;
    }
    return false;
}

// Epoch seconds of the in date at HHMM (an HHMM past 2400 lands on the next day).
time_t at_hhmm(const struct tm& day, int hhmm) {
    struct tm t = day;
    t.tm_hour = hhmm / 100;
    t.tm_min = hhmm % 100;
    t.tm_sec = 0;
    t.tm_isdst = -1;
    return mktime(&t);
}

}  // namespace

int32_t tlx_query_face_log_timestamp(CppSQLite3DB* db, const std::string& face_uuid,
                                     const std::string& local_time) {
    if (db == nullptr || !db->isOpen() || local_time.empty()) return 0;
    try {
        CppSQLite3Statement& st = db->cached(
            "select UTC_TIMESTAMP from FACE_RECOGNITION_LOG where FACE_UUID = ? and LOCAL_TIME = ? "
            "order by ROWID desc limit 1");
        bind_args(st, {face_uuid, local_time});
        CppSQLite3Query q = st.execQuery();
        int32_t ts = q.eof() ? 0 : q.getIntField(0, 0);
        st.reset();
        return ts;
    } catch (CppSQLite3Exception& e) {
        log_db_error("tlx_query_face_log_timestamp", e);
        return 0;
    }
}

FaceVisit tlx_query_last_face_log8(CppSQLite3DB* db, const Config& cfg,
                                   const std::string& device_id, const std::string& face_uuid,
                                   const VisitHint* hint) {
    FaceVisit v;
    if (db == nullptr || !db->isOpen()) return v;
    try {
        std::string& in_text = v.in_text;
        std::string& out_text = v.out_text;
        std::string& counter_text = v.counter_text;
        {
            CppSQLite3Statement& st = db->cached(
                "select *, strftime('%s', LAST_UPDATE_TIME) as UPDATE_TIMESTAMP from "
                "FACE_RECOGNITION_DETAIL  where FACE_UUID = ? order by ENTRY_ID desc limit 1");
            bind_args(st, {face_uuid});
            CppSQLite3Query q = st.execQuery();
            if (q.eof()) {
                st.reset();
                v.looked_up = true;
                return v;
            }
            // UPDATE_TIMESTAMP reads the local time text as if it were UTC;
            // the comparison takes both numbers as they are.
            int64_t updated = q.getInt64Field("UPDATE_TIMESTAMP", 0);
            if (static_cast<int64_t>(time(nullptr)) - updated >=
                static_cast<int64_t>(cfg.max_stay_time_hour) * 3600) {
                st.reset();
                v.looked_up = true;
                return v;
            }
            v.entry_id = q.getInt64Field("ENTRY_ID", 0);
            v.face_id = q.getIntField("FACE_ID", 0);
            v.age = q.getIntField("AGE", 0);
            v.gender = q.getIntField("GENDER", 0);
            v.stay_time = q.getIntField("STAY_TIME", 0);
            v.face_uuid = text_of(q, "FACE_UUID");
            v.snapshot_path = text_of(q, "SNAPSHOT_PATH");
            in_text = text_of(q, "IN_TIME");
            out_text = text_of(q, "OUT_TIME");
            counter_text = text_of(q, "COUNTER_TIME");
            st.reset();
        }
        v.device_id = device_id;
        long offset = local_offset();
        derive_time(db, face_uuid, in_text, v.entry_id, hint, offset, v.in_ts, v.in_time);
        derive_time(db, face_uuid, out_text, v.entry_id, hint, offset, v.out_ts, v.out_time);
        if (v.out_ts != 0) log("tlx_query_last_face_log8: OUT_TIMESTAMP(%d)", v.out_ts);
        derive_time(db, face_uuid, counter_text, v.entry_id, hint, offset, v.counter_ts,
                    v.counter_time);

        if (const FaceVisit* before = same_visit(hint, v.entry_id)) {
            // The record wrote no sale.
            v.amount_cents = before->amount_cents;
        } else {
            CppSQLite3Statement& st = db->cached(
                "select AMOUNT from POS_TRANSACTION where ENTRY_ID = ? AND FACE_UUID = ? order by "
                "TRANS_ID limit 1");
            bind_args(st, {v.entry_id, face_uuid});
            CppSQLite3Query q = st.execQuery();
            if (!q.eof()) {
                // Rounded to the nearest cent: 0.29 * 100 is 28.999... in binary.
                double cents = q.getFloatField(0, 0.0) * 100.0;
                v.amount_cents = static_cast<int32_t>(cents < 0 ? cents - 0.5 : cents + 0.5);
            }
            st.reset();
        }
        v.looked_up = true;
    } catch (CppSQLite3Exception& e) {
        log_db_error("tlx_query_last_face_log8", e);
    }
    return v;
}

int tlx_face_record_update_in(CppSQLite3DB* db, const FaceWork& rec, bool counted,
                              const FaceVisit& last) {
    if (db == nullptr || !db->isOpen()) return 7;
    const FaceRecordCommand& c = *rec.cmd;
    const Config& cfg = *rec.cfg;
    if (rec.group != FACE_GROUP_UNKNOWN && last.in_ts != 0) {
        int64_t t = rec.utc;
        if (t <= last.in_ts) {
            log("tlx_face_record_update_in: [TLX_FACE] in time(%s) smaller than in db(%s)",
                rec.local_time.c_str(), format_time(last.in_time).c_str());
            return 8;
        }
        if (rec.local && t - last.in_ts <= mask_time_sec_of(cfg, c.cam_idx)) {
            log("tlx_face_record_update_in: [TLX_FACE] in mask duration");
            return 8;
        }
    }
    try {
        if (counted)
            tlx_update_summary_face(db, c.device_id, c.cam_idx, c.age, c.gender, 0, rec.tm, 0, 0, 1,
                                    0);
        CppSQLite3Statement& st = db->cached(
            "insert into FACE_RECOGNITION_DETAIL(DEVICE_ID, FACE_ID, GENDER, AGE, IN_TIME, "
            "LAST_UPDATE_TIME, SNAPSHOT_PATH, FACE_UUID) values(?, ?, ?, ?, ?, ?, ?, ?)");
        bind_args(st, {SHARED_FACE_DEVICE_ID, c.face_id, static_cast<int>(c.gender),
                       static_cast<int>(c.age), rec.local_time, rec.local_time, c.snapshot_path,
                       c.face_uuid});
        st.execDML();
        if (rec.group != FACE_GROUP_UNKNOWN) {
            bool temporary =
                rec.group >= 0 && rec.group < kGroupSlots && cfg.groups[rec.group].auto_enrolled;
            if (temporary) {
                log("tlx_face_record_update_in: uuid(%s) is temp register. Skip update summary",
                    c.face_uuid.c_str());
            } else {
                tlx_update_summary_face_data(db, cfg, c.device_id, c.face_id, c.face_uuid, rec.tm,
                                             1, -1.0f, 0, 0);
            }
            tlx_update_face_data(db, c.device_id, c.face_id, c.face_uuid, c.age, c.gender,
                                 c.snapshot_path, 1, rec.group);
        }
    } catch (CppSQLite3Exception& e) {
        log_db_error("tlx_face_record_update_in", e);
        return 8;
    }
    return 0;
}

int tlx_face_record_update_out(CppSQLite3DB* db, const FaceWork& rec, const FaceVisit& last) {
    if (db == nullptr || !db->isOpen()) return 7;
    const FaceRecordCommand& c = *rec.cmd;
    const Config& cfg = *rec.cfg;
    if (last.entry_id == 0 || last.in_ts == 0) return 0;
    if (last.out_time.tm_year != 0) {
        log("tlx_face_record_update_out: face_log.out_time.tm_year != 0, already out.");
        return 0;
    }
    int64_t t = rec.utc;
    int64_t max_stay = static_cast<int64_t>(cfg.max_stay_time_hour) * 3600;
    if (t > last.in_ts && t - last.in_ts >= max_stay) {
        log("tlx_face_record_update_out: [TLX_FACE] stay time over %d HR. Skip",
            cfg.max_stay_time_hour);
        return 0;
    }
    if (t < last.in_ts) {
        log("tlx_face_record_update_out: [TLX_FACE] stay time smaller than in time");
        return 0;
    }
    int w = last.in_time.tm_wday;
    if (w >= 0 && w <= 6 && cfg.hours[w].enable) {
        time_t open = at_hhmm(last.in_time, cfg.hours[w].start);
        time_t close = at_hhmm(last.in_time, cfg.hours[w].end);
        bool plausible = open <= t && t < close;
        if (!plausible && closes_between(cfg, w)) {
            log("tlx_face_record_update_out: Out time over bussiness time");
            return 0;
        }
    }
    try {
        CppSQLite3Statement& up = db->cached(
            "update FACE_RECOGNITION_DETAIL set OUT_TIME=?, LAST_UPDATE_TIME=?, STAY_TIME = "
            "strftime('%s', ?) - strftime('%s', IN_TIME), SNAPSHOT_PATH=? where ENTRY_ID = ? AND "
            "FACE_UUID = ?");
        bind_args(up, {rec.local_time, rec.local_time, rec.local_time, c.snapshot_path,
                       last.entry_id, last.face_uuid});
        up.execDML();

        // The closed visit as the lookup now sees it: the stay just computed,
        // its out time, and the staleness taken from the out time.
        VisitHint hint{&last, &rec};
        FaceVisit after = tlx_query_last_face_log8(db, cfg, c.device_id, c.face_uuid, &hint);
        if (after.complete() && counting_exclude_mode(cfg, rec.group) == 0) {
            int32_t minutes = after.stay_time / 60;
            tlx_update_summary_face(db, c.device_id, c.cam_idx, after.age, after.gender, minutes,
                                    rec.tm, 0, 1, 0, 0);
            if (rec.group != FACE_GROUP_UNKNOWN)
                tlx_update_summary_face_data(db, cfg, c.device_id, c.face_id, c.face_uuid, rec.tm,
                                             0, -1.0f, minutes, 0);
        }
    } catch (CppSQLite3Exception& e) {
        log_db_error("tlx_face_record_update_out", e);
    }
    return 0;
}

int tlx_face_record_update_counter(CppSQLite3DB* db, const FaceWork& rec, const FaceVisit& last) {
    if (db == nullptr || !db->isOpen()) {
        log("tlx_face_record_update_counter: database not open");
        return 7;
    }
    const FaceRecordCommand& c = *rec.cmd;
    const Config& cfg = *rec.cfg;
    if (last.device_id.empty()) {
        log("tlx_face_record_update_counter: FaceId(%d) not exist", c.face_id);
        // The visit opened here starts at this record's time, so it has no
        // counter passage and the shopping time would be zero: nothing more
        // to record for it.
        tlx_face_record_update_in(db, rec, false, last);
        return 0;
    }
    if (last.out_ts != 0) {
        log("tlx_face_record_update_counter: Face(%s) already leave store. Skip",
            c.face_uuid.c_str());
        return 0;
    }
    try {
        if (!c.snapshot_path.empty()) {
            CppSQLite3Statement& st = db->cached(
                "update FACE_RECOGNITION_DETAIL set LAST_UPDATE_TIME = ?, SNAPSHOT_PATH = ? where "
                "ENTRY_ID = ?");
            bind_args(st, {rec.local_time, c.snapshot_path, last.entry_id});
            st.execDML();
        } else {
            CppSQLite3Statement& st = db->cached(
                "update FACE_RECOGNITION_DETAIL set LAST_UPDATE_TIME = ? where ENTRY_ID = ?");
            bind_args(st, {rec.local_time, last.entry_id});
            st.execDML();
        }
        if (last.counter_ts != 0) return 0;
        int64_t t = rec.utc;
        if (last.in_ts == 0 || t <= last.in_ts) return 0;
        int32_t shopping = static_cast<int32_t>(t - last.in_ts);
        CppSQLite3Statement& st = db->cached(
            "update FACE_RECOGNITION_DETAIL set COUNTER_TIME = ?, SHOPPING_TIME = ? where "
            "ENTRY_ID = ?");
        bind_args(st, {rec.local_time, shopping, last.entry_id});
        st.execDML();
        if (rec.group != FACE_GROUP_UNKNOWN)
            tlx_update_summary_face_data(db, cfg, c.device_id, c.face_id, c.face_uuid, rec.tm, 0,
                                         -1.0f, 0, shopping / 60);
        if (counting_exclude_mode(cfg, rec.group) == 0)
            tlx_update_summary_face(db, c.device_id, c.cam_idx, last.age, last.gender, 0, rec.tm, 0,
                                    0, 0, shopping / 60);
    } catch (CppSQLite3Exception& e) {
        log_db_error("tlx_face_record_update_counter", e);
    }
    return 0;
}

}  // namespace tlx
