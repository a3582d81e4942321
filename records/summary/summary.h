// The summary roll-up convention every record kind follows: time dimensions
// of the event, and the one upsert that adds increments to a counter row,
// creating the row first in the zero-row or the value-row form.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "core/db/db.h"
#include "tallyra.h"

namespace tlx {

// The constant device id of the face-level tables: visits and identities
// belong to the face, not to the installation that saw it.
constexpr const char* SHARED_FACE_DEVICE_ID = "00000000-5150-2468-0000-000000000000";

// The caller's nine fields copied into a zeroed struct tm (never cast).
struct tm to_tm(const TlxTime& t);
// The other way: a broken-down time handed back to the caller field by field.
TlxTime from_tm(const struct tm& t);

struct TimeDims {
    std::string date;  // "%04d-%02d-%02d"
    int hour;
    int weekday;  // tm_wday as supplied
    // 64 bits: the caller's fields may hold any int.
    int64_t year;
    int64_t month;    // 1-12
    int64_t quarter;  // (tm_mon + 3) / 3
    int week;         // "%W": Monday first, 0-53
};
TimeDims time_dims(const struct tm& t);

enum class RowForm {
    ZeroRow,   // insert the key with zero counters, then run the update again
    ValueRow,  // insert the key with the increments as the first values
};

// One summary table: the update adds the increments (bound first) to the row
// selected by the key (bound after them); the insert creates the row from
// insert_args (the key, or the key and the increments, as its SQL lists them).
struct SummaryTable {
    const char* tag;  // operation name for log lines
    const char* update_sql;
    const char* insert_sql;
    RowForm form;
};

// Runs the convention on a connection: null -> "<tag>: database not open" and
// 7; a database error is logged as "<tag>: DB Error: ..." and gives 0, so a
// failed summary never aborts the batch.
int summary_add(CppSQLite3DB* db, const SummaryTable& table, const std::vector<SqlArg>& increments,
                const std::vector<SqlArg>& key, const std::vector<SqlArg>& insert_args);
// The same where the insert lists just the key (ZeroRow) or the key followed
// by the increments (ValueRow).
int summary_add(CppSQLite3DB* db, const SummaryTable& table, const std::vector<SqlArg>& increments,
                const std::vector<SqlArg>& key);

}  // namespace tlx
