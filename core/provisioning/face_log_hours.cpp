// The face log's query aids: an index on (UTC_TIMESTAMP, FACE_UUID) and a
// table of face log rows per UTC hour kept by triggers, so the event list
// counts and pages through years of rows without walking them. Made at
// open, once; the schema version stays as it is.
#include <vector>

#include "core/provisioning/provisioning.h"
#include "core/util/util.h"

namespace tlx {

namespace {

// Only numbers at or after the epoch are counted: any other value compares
// outside every time range the event list asks for, or before hour 0.
#define TLX_HOUR_OF(row) "cast(" row ".UTC_TIMESTAMP / 3600 as integer)"
#define TLX_COUNTED(row)                                            \
    "typeof(" row ".UTC_TIMESTAMP) in ('integer', 'real') and " row \
    ".UTC_TIMESTAMP >= "                                            \
    "0"
#define TLX_ADD(row)                                                          \
    "insert into FACE_RECOGNITION_LOG_HOURS(HOUR, ROWS) values(" TLX_HOUR_OF( \
        row) ", 1) on conflict(HOUR) do update set ROWS = ROWS + 1;"
#define TLX_REMOVE(row) \
    "update FACE_RECOGNITION_LOG_HOURS set ROWS = ROWS - 1 where HOUR = " TLX_HOUR_OF(row) ";"

const std::vector<const char*>& face_log_hour_objects() {
    static const auto* statements = new std::vector<const char*>{
        "CREATE INDEX IF NOT EXISTS [IX5_FACE_RECOGNITION_LOG] ON "
        "[FACE_RECOGNITION_LOG]([UTC_TIMESTAMP], [FACE_UUID])",
        "CREATE TABLE [FACE_RECOGNITION_LOG_HOURS]([HOUR] INTEGER PRIMARY KEY, [ROWS] INTEGER "
        "NOT NULL DEFAULT 0)",
        "insert into FACE_RECOGNITION_LOG_HOURS(HOUR, ROWS) select " TLX_HOUR_OF(
            "FACE_RECOGNITION_LOG") ", count(*) from FACE_RECOGNITION_LOG where " TLX_COUNTED(
            "FACE_RECOGNITION_LOG") " group by 1",
        "CREATE TRIGGER [TR1_FACE_RECOGNITION_LOG_HOURS] AFTER INSERT ON FACE_RECOGNITION_LOG "
        "WHEN " TLX_COUNTED("new") " BEGIN " TLX_ADD("new") " END",
        "CREATE TRIGGER [TR2_FACE_RECOGNITION_LOG_HOURS] AFTER DELETE ON FACE_RECOGNITION_LOG "
        "WHEN " TLX_COUNTED("old") " BEGIN " TLX_REMOVE("old") " END",
        "CREATE TRIGGER [TR3_FACE_RECOGNITION_LOG_HOURS] AFTER UPDATE OF UTC_TIMESTAMP ON "
        "FACE_RECOGNITION_LOG WHEN " TLX_COUNTED("old") " BEGIN " TLX_REMOVE("old") " END",
        "CREATE TRIGGER [TR4_FACE_RECOGNITION_LOG_HOURS] AFTER UPDATE OF UTC_TIMESTAMP ON "
        "FACE_RECOGNITION_LOG WHEN " TLX_COUNTED("new") " BEGIN " TLX_ADD("new") " END",
    };
    return *statements;
}

#undef TLX_REMOVE
#undef TLX_ADD
#undef TLX_COUNTED
#undef TLX_HOUR_OF

// Dropped before a rebuild, so a table left without one of its triggers
// (by hand, or by a rebuilt face log) is counted afresh.
const char* const kDropHourObjects[] = {
    "DROP TRIGGER IF EXISTS [TR1_FACE_RECOGNITION_LOG_HOURS]",
    "DROP TRIGGER IF EXISTS [TR2_FACE_RECOGNITION_LOG_HOURS]",
    "DROP TRIGGER IF EXISTS [TR3_FACE_RECOGNITION_LOG_HOURS]",
    "DROP TRIGGER IF EXISTS [TR4_FACE_RECOGNITION_LOG_HOURS]",
    "DROP TABLE IF EXISTS [FACE_RECOGNITION_LOG_HOURS]",
};

}  // namespace

bool face_log_hours_ready(CppSQLite3DB& db) {
    CppSQLite3Query q = db.execQuery(
        "select count(*) from sqlite_master where name in ('IX1_FACE_RECOGNITION_LOG', "
        "'IX5_FACE_RECOGNITION_LOG', 'FACE_RECOGNITION_LOG_HOURS', "
        "'TR1_FACE_RECOGNITION_LOG_HOURS', 'TR2_FACE_RECOGNITION_LOG_HOURS', "
        "'TR3_FACE_RECOGNITION_LOG_HOURS', 'TR4_FACE_RECOGNITION_LOG_HOURS')");
    return !q.eof() && q.getIntField(0) == 7;
}

void add_face_log_hours(CppSQLite3DB& db) {
    try {
        if (face_log_hours_ready(db)) return;
        {
            CppSQLite3Query q = db.execQuery(
                "select count(*) from sqlite_master where name = 'FACE_RECOGNITION_LOG'");
            if (q.eof() || q.getIntField(0) == 0) return;
        }
        log("add_face_log_hours: index and hour counts of FACE_RECOGNITION_LOG");
        db.execDML("begin immediate transaction");
        try {
            for (const char* sql : kDropHourObjects) db.execDML(sql);
            for (const char* sql : face_log_hour_objects()) db.execDML(sql);
            db.execDML("commit");
        } catch (CppSQLite3Exception&) {
            rollback_if_open(db, nullptr);
            throw;
        }
    } catch (CppSQLite3Exception& e) {
        // The face log stays as it was; the event list walks it and the next
        // open tries again.
        log_db_error("add_face_log_hours", e);
    }
}

}  // namespace tlx
