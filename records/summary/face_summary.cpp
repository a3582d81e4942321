// The face summaries on the roll-up convention (zero-row form), and the
// FACE_DATA identity row, which is created first and refreshed after.
#include "records/summary/face_summary.h"

#include <cstdio>
#include <vector>

#include "core/provisioning/provisioning.h"
#include "core/util/util.h"
#include "records/summary/summary.h"

namespace tlx {

namespace {

// Turns one face event into counter increments and adds them to rows bucketed by hour, day and
// month, to a per-face day row, and to the identity row. The three bucketed paths take their
// values from face_increments and their key from face_summary, then hand both to summary_add,
// which updates the row or, when none matched, inserts it with zero counters and updates again.
// Placeholders are bound by position, increments first and key after, so the SQL, the increment
// list and the key vectors must change together. tlx_update_face_data works the other way round:
// it inserts first and updates when the insert is ignored.
#define TLX_FACE_SUMMARY_SET                                                                  \
    " set sum_stay_min = sum_stay_min + ?, sum_face = sum_face + ?, sum_amount = sum_amount " \
    "+ ?, sum_transaction_count = sum_transaction_count + ?, sum_visitor = sum_visitor + ?, " \
    "sum_shopping_time_min = sum_shopping_time_min + ?, sum_shopping_count = "                \
    "sum_shopping_count + ?"

// The insert names no columns, so its seven key values must stand in the table's column order.
// That is also the order of the where clause, because summary_add binds the same key vector to
// both statements. The seven zeros start the counters of the set list; a column added to
// summary_hour needs a value here too, or SQLite rejects the insert.
const SummaryTable kHourTable = {
    "tlx_update_summary_hour_face",
    "update summary_hour" TLX_FACE_SUMMARY_SET
    " where DEVICE_ID = ? and CAM_IDX = ? AND date_time = ? and dim_hour = ? and dim_weekday = "
    "? and dim_age = ? and dim_gender = ?",
    "insert into summary_hour values(?, ?, ?, ?, ?, ?, ?, 0, 0, 0, 0, 0, 0, 0)", RowForm::ZeroRow};

// Six key values here, since there is no hour: events of one date, camera, age band and gender add
// up in the same row.
const SummaryTable kDayTable = {
    "tlx_update_summary_day_face",
    "update summary_day" TLX_FACE_SUMMARY_SET
    " where device_id = ? and cam_idx = ? and date_time = ? and dim_weekday = ? and dim_age = ? "
    "and dim_gender = ?",
    "insert into summary_day values(?, ?, ?, ?, ?, ?, 0, 0, 0, 0, 0, 0, 0)", RowForm::ZeroRow};

// Year, month and quarter replace the date and weekday, which again makes seven key values before
// the seven zeros.
const SummaryTable kMonthTable = {
    "tlx_update_summary_month_face",
    "update summary_month" TLX_FACE_SUMMARY_SET
    " where device_id = ? and cam_idx = ? and dim_year=? and dim_month=? and dim_quarter = ? and "
    "dim_age = ? and dim_gender = ?",
    "insert into summary_month values(?, ?, ?, ?, ?, ?, ?, 0, 0, 0, 0, 0, 0, 0)", RowForm::ZeroRow};

#undef TLX_FACE_SUMMARY_SET

// Here the insert takes eight values in an order of its own, so the update key cannot serve for
// both. The counters are left to their column defaults, which must not be NULL: NULL + 1 stays
// NULL in SQL, and the second update would add nothing.
const SummaryTable kFaceDataTable = {
    "tlx_update_summary_face_data",
    "update summary_face_data set sum_entry_count = sum_entry_count + ?, sum_consume_count = "
    "sum_consume_count + ?, sum_consume_amount = sum_consume_amount + ?, sum_stay_time_min = "
    "sum_stay_time_min + ?, sum_shopping_time_min = sum_shopping_time_min + ?, "
    "sum_shopping_count = sum_shopping_count + ? where face_uuid = ? and date_time = ? and "
    "dim_year = ? and dim_month = ? and dim_week = ?",
    "insert into summary_face_data(device_id, face_id, date_time, dim_year, dim_quarter, "
    "dim_month, dim_week, face_uuid) values(?, ?, ?, ?, ?, ?, ?, ?)",
    RowForm::ZeroRow};

enum class Grain { Hour, Day, Month };

// The seven increments in the order of the set list.
std::vector<SqlArg> face_increments(int32_t stay_min, float amount, int32_t face_count,
                                    int32_t visitor_count, int32_t shopping_min) {
    // An amount or shopping time of zero or less adds nothing and is not counted as a transaction
    // or a shopping visit, so -1.0 can stand for no purchase. Stay, face and visitor counts pass
    // through unchanged, negative ones included. Example: stay 12, amount 30.5, one face, no
    // visitor and 5 shopping minutes give 12, 1, 30.5, 1, 0, 5, 1.
    return {SqlArg(stay_min),
            SqlArg(face_count),
            SqlArg(amount > 0 ? static_cast<double>(amount) : 0.0),
            SqlArg(amount > 0 ? 1 : 0),
            SqlArg(visitor_count),
            SqlArg(shopping_min > 0 ? shopping_min : 0),
            SqlArg(shopping_min > 0 ? 1 : 0)};
}

int face_summary(CppSQLite3DB* db, Grain grain, const std::string& device_id, int cam_idx, int age,
                 int gender, const TimeDims& d, const std::vector<SqlArg>& inc) {
    // Integer division cuts the age to its ten-year band: 37 / 10 * 10 is 30, and 40 stays 40. It
    // truncates toward zero, so -5 falls into band 0 with the children under ten.
    int dim_age = age / 10 * 10;
    switch (grain) {
        case Grain::Hour: {
            std::vector<SqlArg> key{device_id, cam_idx, d.date, d.hour, d.weekday, dim_age, gender};
            return summary_add(db, kHourTable, inc, key);
        }
        case Grain::Day: {
            // The weekday comes from the supplied tm_wday, not from the date, so two events of one
            // date with different weekdays do not match the same row.
            std::vector<SqlArg> key{device_id, cam_idx, d.date, d.weekday, dim_age, gender};
            return summary_add(db, kDayTable, inc, key);
        }
        case Grain::Month:
        default: {
            // The whole primary key, so the update is one index lookup; the
            // quarter follows from the month, so the rows are the same.
            std::vector<SqlArg> key{device_id, cam_idx, d.year, d.month,
                                    d.quarter, dim_age, gender};
            return summary_add(db, kMonthTable, inc, key);
        }
    }
}

}  // namespace

// The single-grain functions work out the time dimensions and increments themselves and return
// summary_add's code: 7 without an open connection, otherwise 0, even after a logged database
// error.
int tlx_update_summary_hour_face(CppSQLite3DB* db, const std::string& device_id, int cam_idx,
                                 int age, int gender, int32_t stay_min, const struct tm& t,
                                 float amount, int32_t face_count, int32_t visitor_count,
                                 int32_t shopping_min) {
    return face_summary(db, Grain::Hour, device_id, cam_idx, age, gender, time_dims(t),
                        face_increments(stay_min, amount, face_count, visitor_count, shopping_min));
}

int tlx_update_summary_day_face(CppSQLite3DB* db, const std::string& device_id, int cam_idx,
                                int age, int gender, int32_t stay_min, const struct tm& t,
                                float amount, int32_t face_count, int32_t visitor_count,
                                int32_t shopping_min) {
    return face_summary(db, Grain::Day, device_id, cam_idx, age, gender, time_dims(t),
                        face_increments(stay_min, amount, face_count, visitor_count, shopping_min));
}

int tlx_update_summary_month_face(CppSQLite3DB* db, const std::string& device_id, int cam_idx,
                                  int age, int gender, int32_t stay_min, const struct tm& t,
                                  float amount, int32_t face_count, int32_t visitor_count,
                                  int32_t shopping_min) {
    return face_summary(db, Grain::Month, device_id, cam_idx, age, gender, time_dims(t),
                        face_increments(stay_min, amount, face_count, visitor_count, shopping_min));
}

// Dimensions and increments are computed once, so the three rows are fed identical values.
void tlx_update_summary_face(CppSQLite3DB* db, const std::string& device_id, int cam_idx, int age,
                             int gender, int32_t stay_min, const struct tm& t, float amount,
                             int32_t face_count, int32_t visitor_count, int32_t shopping_min) {
    TimeDims d = time_dims(t);
    std::vector<SqlArg> inc =
        face_increments(stay_min, amount, face_count, visitor_count, shopping_min);
    // Return codes are dropped. summary_add catches database errors for each row, so a failed hour
    // update does not keep the day and month rows from being written.
    for (Grain g : {Grain::Hour, Grain::Day, Grain::Month})
        face_summary(db, g, device_id, cam_idx, age, gender, d, inc);
}

int tlx_update_summary_face_data(CppSQLite3DB* db, const Config& cfg, const std::string&,
                                 int32_t face_id, const std::string& face_uuid, const struct tm& t,
                                 int32_t entry_count, float amount, int32_t stay_min,
                                 int32_t shopping_min) {
    // Checked before the connection is looked at, so a slave gets 0 even with a null db.
    if (cfg.master.type == 1) return 0;
    TimeDims d = time_dims(t);
    // The order follows this table's set list, where the purchase count comes before the amount,
    // the reverse of face_increments. Example: one entry, amount 30.5, stay 12 and no shopping
    // give 1, 1, 30.5, 12, 0, 0.
    std::vector<SqlArg> inc{SqlArg(entry_count >= 1 ? entry_count : 0),
                            SqlArg(amount > 0 ? 1 : 0),
                            SqlArg(amount > 0 ? static_cast<double>(amount) : 0.0),
                            SqlArg(stay_min >= 1 ? stay_min : 0),
                            SqlArg(shopping_min >= 1 ? shopping_min : 0),
                            SqlArg(shopping_min > 0 ? 1 : 0)};
    std::vector<SqlArg> key{face_uuid, d.date, d.year, d.month, d.week};
    // face_id is stored when the row is created but is not part of the key, so a later call with
    // another id for the same face and day still adds to this row.
    std::vector<SqlArg> row{
        SHARED_FACE_DEVICE_ID, face_id, d.date, d.year, d.quarter, d.month, d.week, face_uuid};
    return summary_add(db, kFaceDataTable, inc, key, row);
}

int tlx_update_face_data(CppSQLite3DB* db, const std::string&, int32_t face_id,
                         const std::string& face_uuid, int age, int gender,
                         const std::string& snapshot_path, int32_t entry_increment, int group) {
    if (db == nullptr || !db->isOpen()) {
        log("tlx_update_face_data: database not open");
        return 7;
    }
    // One clock reading feeds both the local-time text and the epoch seconds, so the two columns
    // describe the same instant.
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    std::string text = format_time(local);
    char group_text[16];
    snprintf(group_text, sizeof group_text, "%d", group);
    try {
        CppSQLite3Statement& ins = db->cached(
            "insert or ignore into FACE_DATA(DEVICE_ID, FACE_ID, AGE, GENDER, UPDATE_TIME, "
            "LAST_SNAPSHOT_PATH, FACE_UUID, FACE_GROUP, ENTRY_COUNT, UPDATE_TIMESTAMP) "
            "values(?,?,?,?,?,?,?,?,1,?)");
        bind_args(ins, {SHARED_FACE_DEVICE_ID, face_id, age, gender, text, snapshot_path, face_uuid,
                        group_text, static_cast<int64_t>(now)});
        // A changed row means the face is new and its count is already 1, whatever entry_increment
        // says. Zero means a constraint made SQLite ignore the insert, and the update below takes
        // over: an increment of 1 then raises the count from 1 to 2, while 0 just refreshes the
        // other columns.
        if (ins.execDML() > 0) {
            // Reported after the row is written; an exception from either statement skips the
            // call.
            face_group_written(*db, face_uuid, group_text);
            return 0;
        }
        CppSQLite3Statement& up = db->cached(
            "update FACE_DATA set FACE_ID = ?, ENTRY_COUNT = ENTRY_COUNT + ?, AGE = ?, GENDER = ?, "
            "UPDATE_TIME = ?, UPDATE_TIMESTAMP = ?,LAST_SNAPSHOT_PATH = ?, FACE_GROUP = ? where "
            "FACE_UUID = ?");
        bind_args(up, {face_id, entry_increment, age, gender, text, static_cast<int64_t>(now),
                       snapshot_path, group_text, face_uuid});
        up.execDML();
        face_group_written(*db, face_uuid, group_text);
    } catch (CppSQLite3Exception& e) {
        log_db_error("tlx_update_face_data", e);
    }
    return 0;
}

}  // namespace tlx
