// The face log's query aids: an index on (UTC_TIMESTAMP, FACE_UUID), a table
// of face log rows per UTC hour and one of face log rows per face group and
// UTC hour, kept by triggers, so the event list counts and pages through
// years of rows without walking them. Made at open, once; the schema version
// stays as it is.
//
// A face's group, as the group counts know it, is its FACE_DATA row's
// FACE_GROUP (the least of them should the face have several rows), with a
// face without a row or with no group under '10000'. The faces whose group is
// not '10000' are listed in FACE_RECOGNITION_LOG_FACE_GROUPS with the group
// their rows are counted under; the face log's triggers read it, and the
// triggers of FACE_DATA move a face's rows from the group listed to the group
// its rows now give whenever the two differ, whatever the change was (an
// insert replacing a row included).
#include <iterator>
#include <string>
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
// The group a face's rows are counted under, and the group its FACE_DATA
// rows give.
#define TLX_LISTED_GROUP(uuid)                                                                  \
    "coalesce((select FACE_GROUP from FACE_RECOGNITION_LOG_FACE_GROUPS where FACE_UUID = " uuid \
    "), '10000')"
#define TLX_DATA_GROUP(uuid)                                                                     \
    "coalesce((select min(coalesce(FACE_GROUP, '10000')) from FACE_DATA where FACE_UUID = " uuid \
    "), '10000')"
#define TLX_ADD_ROW(row, delta)                                                      \
    "insert into FACE_RECOGNITION_LOG_HOURS(HOUR, ROWS) values(" TLX_HOUR_OF(        \
        row) ", " delta                                                              \
             ") on conflict(HOUR) do update set ROWS = ROWS + excluded.ROWS; "       \
             "insert into FACE_RECOGNITION_LOG_GROUP_HOURS(FACE_GROUP, HOUR, ROWS) " \
             "values(" TLX_LISTED_GROUP(row ".FACE_UUID") ", " TLX_HOUR_OF(          \
                 row) ", " delta                                                     \
                      ") on conflict(FACE_GROUP, HOUR) do update set ROWS = ROWS + excluded.ROWS;"
// Moves the rows of one face from the group listed to the group of its
// FACE_DATA rows, then lists the new group; nothing when they agree.
#define TLX_MOVE_ROWS(uuid, group, sign) \
    "insert into FACE_RECOGNITION_LOG_GROUP_HOURS(FACE_GROUP, HOUR, ROWS) select " group    \
    ", " TLX_HOUR_OF("L") ", " sign "count(*) from FACE_RECOGNITION_LOG L where "           \
    "L.FACE_UUID = " uuid " and " TLX_COUNTED("L") " and " TLX_LISTED_GROUP(                \
        uuid) " is not " TLX_DATA_GROUP(uuid) " group by 2 on conflict(FACE_GROUP, HOUR) do " \
              "update set ROWS = ROWS + excluded.ROWS;"
#define TLX_REGROUP(uuid)                                                                        \
    TLX_MOVE_ROWS(uuid, TLX_LISTED_GROUP(uuid), "-")                                             \
    " " TLX_MOVE_ROWS(                                                                           \
        uuid, TLX_DATA_GROUP(uuid),                                                              \
        "") " delete from FACE_RECOGNITION_LOG_FACE_GROUPS where FACE_UUID = " uuid              \
            "; insert into FACE_RECOGNITION_LOG_FACE_GROUPS(FACE_UUID, FACE_GROUP) select " uuid \
            ", " TLX_DATA_GROUP(uuid) " where " TLX_DATA_GROUP(uuid) " is not '10000';"

const std::vector<const char*>& face_log_hour_objects() {
    static const auto* statements = new std::vector<const char*>{
        "CREATE INDEX IF NOT EXISTS [IX5_FACE_RECOGNITION_LOG] ON "
        "[FACE_RECOGNITION_LOG]([UTC_TIMESTAMP], [FACE_UUID])",
        "CREATE TABLE [FACE_RECOGNITION_LOG_HOURS]([HOUR] INTEGER PRIMARY KEY, [ROWS] INTEGER "
        "NOT NULL DEFAULT 0)",
        // The group columns compare as FACE_DATA's own does.
        "CREATE TABLE [FACE_RECOGNITION_LOG_FACE_GROUPS]([FACE_UUID] NVARCHAR(40) PRIMARY KEY, "
        "[FACE_GROUP] VARCHAR(40) NOT NULL) WITHOUT ROWID",
        "CREATE TABLE [FACE_RECOGNITION_LOG_GROUP_HOURS]([FACE_GROUP] VARCHAR(40) NOT NULL, "
        "[HOUR] INTEGER NOT NULL, [ROWS] INTEGER NOT NULL DEFAULT 0, PRIMARY KEY([FACE_GROUP], "
        "[HOUR])) WITHOUT ROWID",
        "insert into FACE_RECOGNITION_LOG_HOURS(HOUR, ROWS) select " TLX_HOUR_OF(
            "FACE_RECOGNITION_LOG") ", count(*) from FACE_RECOGNITION_LOG where " TLX_COUNTED(
            "FACE_RECOGNITION_LOG") " group by 1",
        "insert into FACE_RECOGNITION_LOG_FACE_GROUPS(FACE_UUID, FACE_GROUP) select FACE_UUID, "
        "min(coalesce(FACE_GROUP, '10000')) as G from FACE_DATA group by FACE_UUID having G is "
        "not '10000'",
        "insert into FACE_RECOGNITION_LOG_GROUP_HOURS(FACE_GROUP, HOUR, ROWS) select "
        "coalesce(K.FACE_GROUP, '10000'), " TLX_HOUR_OF(
            "L") ", count(*) from FACE_RECOGNITION_LOG L left join "
                 "FACE_RECOGNITION_LOG_FACE_GROUPS K on K.FACE_UUID = L.FACE_UUID where " TLX_COUNTED(
                     "L") " group by 1, 2",
        "CREATE TRIGGER [TR1_FACE_RECOGNITION_LOG_HOURS] AFTER INSERT ON FACE_RECOGNITION_LOG "
        "WHEN " TLX_COUNTED("new") " BEGIN " TLX_ADD_ROW("new", "1") " END",
        "CREATE TRIGGER [TR2_FACE_RECOGNITION_LOG_HOURS] AFTER DELETE ON FACE_RECOGNITION_LOG "
        "WHEN " TLX_COUNTED("old") " BEGIN " TLX_ADD_ROW("old", "-1") " END",
        "CREATE TRIGGER [TR3_FACE_RECOGNITION_LOG_HOURS] AFTER UPDATE OF UTC_TIMESTAMP, FACE_UUID "
        "ON FACE_RECOGNITION_LOG WHEN " TLX_COUNTED("old") " BEGIN " TLX_ADD_ROW("old",
                                                                                 "-1") " END",
        "CREATE TRIGGER [TR4_FACE_RECOGNITION_LOG_HOURS] AFTER UPDATE OF UTC_TIMESTAMP, FACE_UUID "
        "ON FACE_RECOGNITION_LOG WHEN " TLX_COUNTED("new") " BEGIN " TLX_ADD_ROW("new",
                                                                                 "1") " END",
        "CREATE TRIGGER [TR5_FACE_RECOGNITION_LOG_HOURS] AFTER INSERT ON FACE_DATA BEGIN "
        TLX_REGROUP("new.FACE_UUID") " END",
        "CREATE TRIGGER [TR6_FACE_RECOGNITION_LOG_HOURS] AFTER DELETE ON FACE_DATA BEGIN "
        TLX_REGROUP("old.FACE_UUID") " END",
        // A face's every record rewrites its group, mostly with the same
        // value: only a real change regroups.
        "CREATE TRIGGER [TR7_FACE_RECOGNITION_LOG_HOURS] AFTER UPDATE OF FACE_GROUP, FACE_UUID, "
        "DEVICE_ID ON FACE_DATA WHEN old.FACE_GROUP IS NOT new.FACE_GROUP OR old.FACE_UUID IS NOT "
        "new.FACE_UUID OR old.DEVICE_ID IS NOT new.DEVICE_ID BEGIN " TLX_REGROUP(
            "old.FACE_UUID") " " TLX_REGROUP("new.FACE_UUID") " END",
    };
    return *statements;
}

#undef TLX_REGROUP
#undef TLX_MOVE_ROWS
#undef TLX_ADD_ROW
#undef TLX_DATA_GROUP
#undef TLX_LISTED_GROUP
#undef TLX_COUNTED
#undef TLX_HOUR_OF

// Every object but the index; dropped before a rebuild, so tables left
// without one of their triggers (by hand, or by a rebuilt face log) are
// counted afresh.
const char* const kHourObjects[] = {
    "TR1_FACE_RECOGNITION_LOG_HOURS",   "TR2_FACE_RECOGNITION_LOG_HOURS",
    "TR3_FACE_RECOGNITION_LOG_HOURS",   "TR4_FACE_RECOGNITION_LOG_HOURS",
    "TR5_FACE_RECOGNITION_LOG_HOURS",   "TR6_FACE_RECOGNITION_LOG_HOURS",
    "TR7_FACE_RECOGNITION_LOG_HOURS",   "FACE_RECOGNITION_LOG_HOURS",
    "FACE_RECOGNITION_LOG_FACE_GROUPS", "FACE_RECOGNITION_LOG_GROUP_HOURS",
};

void drop_hour_objects(CppSQLite3DB& db) {
    for (const char* name : kHourObjects) {
        std::string kind = std::string(name).compare(0, 2, "TR") == 0 ? "TRIGGER" : "TABLE";
        db.execDML(("DROP " + kind + " IF EXISTS [" + name + "]").c_str());
    }
}

}  // namespace

bool face_log_hours_ready(CppSQLite3DB& db) {
    static const std::string sql = [] {
        std::string s =
            "select count(*) from sqlite_master where name in ('IX1_FACE_RECOGNITION_LOG', "
            "'IX5_FACE_RECOGNITION_LOG'";
        for (const char* name : kHourObjects) s += std::string(", '") + name + "'";
        return s + ")";
    }();
    CppSQLite3Query q = db.execQuery(sql.c_str());
    return !q.eof() && q.getIntField(0) == 2 + static_cast<int>(std::size(kHourObjects));
}

void add_face_log_hours(CppSQLite3DB& db) {
    try {
        if (face_log_hours_ready(db)) return;
        {
            CppSQLite3Query q = db.execQuery(
                "select count(*) from sqlite_master where name in ('FACE_RECOGNITION_LOG', "
                "'FACE_DATA')");
            if (q.eof() || q.getIntField(0) != 2) return;
        }
        log("add_face_log_hours: index and hour counts of FACE_RECOGNITION_LOG");
        db.execDML("begin immediate transaction");
        try {
            drop_hour_objects(db);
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

void drop_face_log_hours(CppSQLite3DB& db) {
    drop_hour_objects(db);
    db.execDML("DROP INDEX IF EXISTS [IX5_FACE_RECOGNITION_LOG]");
}

}  // namespace tlx
