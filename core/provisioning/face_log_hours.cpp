// The face log's query aids: a table of face log rows per UTC hour and one of
// face log rows per face group and UTC hour, so the event list counts and
// pages through years of rows without walking them. Made at open, once; the
// schema version stays as it is. No index is added: every record would pay
// for its entry, and beside the counts the list reads the rows of a few
// hours at most, on the time index.
//
// The counts hold the face log rows up to a ROWID, FACE_RECOGNITION_LOG_COUNTED's
// LAST_ROWID; rows after it are counted by whoever reads the counts. The
// writer adds the rows of each batch it writes before the batch commits,
// from what it inserted, so inserting a face log row costs no trigger; rows
// another program inserted are read back and added then too. Triggers take
// counted rows out again when they are deleted or change time or face. The
// named faces' counts per face and day hold the rows up to a ROWID of their
// own, FACE_LAST_ROWID, at most LAST_ROWID: the writer writes them less
// often, since each costs an upsert per face and day.
//
// A face's group, as the group counts know it, is its FACE_DATA row's
// FACE_GROUP (the least of them should the face have several rows), with a
// face without a row or with no group under '10000'. The faces whose group is
// not '10000' are listed in FACE_RECOGNITION_LOG_FACE_GROUPS with the group
// their counted rows are under. Whenever the two differ the face's counted
// rows move from the group listed to the group its rows now give: after the
// library's own writes of FACE_DATA (the writer's and the enrolment's), and
// through triggers after a delete or a change of a row's key from anywhere.
// FACE_DATA rows another program inserts or regroups are not followed: a
// trigger there would cost every face record's identity write a statement
// journal, and the update a pass of its own.
#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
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
#define TLX_LAST_COUNTED "(select LAST_ROWID from FACE_RECOGNITION_LOG_COUNTED)"
#define TLX_LAST_ROW "(select coalesce(max(ROWID), 0) from FACE_RECOGNITION_LOG)"
// The group a face's rows are counted under, and the group its FACE_DATA
// rows give.
#define TLX_LISTED_GROUP(uuid)                                                                  \
    "coalesce((select FACE_GROUP from FACE_RECOGNITION_LOG_FACE_GROUPS where FACE_UUID = " uuid \
    "), '10000')"
#define TLX_DATA_GROUP(uuid)                                                                     \
    "coalesce((select min(coalesce(FACE_GROUP, '10000')) from FACE_DATA where FACE_UUID = " uuid \
    "), '10000')"
// Takes one counted row out of the counts (delta -1) or puts it back (1).
#define TLX_COUNT_ROW(row, delta) \
    "insert into FACE_RECOGNITION_LOG_HOURS(HOUR, ROWS) select " TLX_HOUR_OF(                  \
        row) ", " delta " where " TLX_COUNTED(row) " on conflict(HOUR) do update set ROWS = "  \
                                                   "ROWS + excluded.ROWS; "                    \
                                                   "insert into "                              \
                                                   "FACE_RECOGNITION_LOG_GROUP_HOURS(FACE_"    \
                                                   "GROUP, HOUR, ROWS) select " TLX_LISTED_GROUP( \
                                                       row ".FACE_UUID") ", " TLX_HOUR_OF(row) \
        ", " delta " where " TLX_COUNTED(row)                                                  \
        " on conflict(FACE_GROUP, HOUR) do update set ROWS = ROWS + excluded.ROWS;"
// The faces whose rows are counted per face too: those with a name, which
// a name filter can match.
#define TLX_NAMED(uuid) \
    "exists(select 1 from FACE_RECOGNITION_LOG_NAMED where FACE_UUID = " uuid ")"
// The last face log ROWID the per-face counts hold: at most the last
// counted one, since they are written less often.
#define TLX_FACE_COUNTED "(select FACE_LAST_ROWID from FACE_RECOGNITION_LOG_COUNTED)"
// Moves the counted rows of one face from group from to group to, nothing
// when they agree: its rows are read once, on the (FACE_UUID, LOCAL_TIME)
// index and the table, and counted per hour (M); each hour's count is then
// taken from the one group and added to the other (S). Reading the rows is
// nearly all of the cost, one table page a row.
#define TLX_MOVE_ROWS(uuid, from, to) \
    "insert into FACE_RECOGNITION_LOG_GROUP_HOURS(FACE_GROUP, HOUR, ROWS) select S.G, M.HOUR, "  \
    "S.SIGN * M.N from (select " TLX_HOUR_OF("L") " as HOUR, count(*) as N from "                 \
    "FACE_RECOGNITION_LOG L where L.FACE_UUID = " uuid " and L.ROWID <= " TLX_LAST_COUNTED        \
    " and " TLX_COUNTED("L") " and " from " is not " to " group by 1) as M, (select " from        \
    " as G, -1 as SIGN union all select " to ", 1) as S where true on conflict(FACE_GROUP, HOUR) " \
    "do update set ROWS = ROWS + excluded.ROWS"
#define TLX_UNLIST(uuid) "delete from FACE_RECOGNITION_LOG_FACE_GROUPS where FACE_UUID = " uuid
#define TLX_LIST(uuid)                                                                 \
    "insert into FACE_RECOGNITION_LOG_FACE_GROUPS(FACE_UUID, FACE_GROUP) select " uuid \
    ", " TLX_DATA_GROUP(uuid) " where " TLX_DATA_GROUP(uuid) " is not '10000'"
// Moves a face's counted rows to the group its FACE_DATA rows give and
// lists it with that group.
#define TLX_REGROUP(uuid)                                             \
    TLX_MOVE_ROWS(uuid, TLX_LISTED_GROUP(uuid), TLX_DATA_GROUP(uuid)) \
    "; " TLX_UNLIST(uuid) "; " TLX_LIST(uuid) ";"

// The rows after the counted ones, ?1 < ROWID <= ?2, added to the counts.
const char* const kFoldHours =
    "insert into FACE_RECOGNITION_LOG_HOURS(HOUR, ROWS) select " TLX_HOUR_OF(
        "L") ", count(*) from FACE_RECOGNITION_LOG L where L.ROWID > ?1 and L.ROWID <= ?2 "
             "and " TLX_COUNTED("L") " group by 1 on conflict(HOUR) do update set ROWS = ROWS + "
                                     "excluded.ROWS";
const char* const kFoldGroupHours =
    "insert into FACE_RECOGNITION_LOG_GROUP_HOURS(FACE_GROUP, HOUR, ROWS) select "
    "coalesce(K.FACE_GROUP, '10000'), " TLX_HOUR_OF(
        "L") ", count(*) from FACE_RECOGNITION_LOG L left join FACE_RECOGNITION_LOG_FACE_GROUPS K "
             "on K.FACE_UUID = L.FACE_UUID where L.ROWID > ?1 and L.ROWID <= ?2 and " TLX_COUNTED(
                 "L") " group by 1, 2 on conflict(FACE_GROUP, HOUR) do update set ROWS = ROWS + "
                      "excluded.ROWS";
const char* const kAllNamed = "select FACE_UUID from FACE_RECOGNITION_LOG_NAMED";
const char* const kSetLastCounted = "update FACE_RECOGNITION_LOG_COUNTED set LAST_ROWID = ?";
const char* const kSetFaceLastCounted =
    "update FACE_RECOGNITION_LOG_COUNTED set FACE_LAST_ROWID = ?";
const char* const kLastCounted = "select LAST_ROWID from FACE_RECOGNITION_LOG_COUNTED";
const char* const kFaceLastCounted = "select FACE_LAST_ROWID from FACE_RECOGNITION_LOG_COUNTED";
const char* const kLastRow = "select max(ROWID) from FACE_RECOGNITION_LOG";
const char* const kListedGroup =
    "select FACE_GROUP from FACE_RECOGNITION_LOG_FACE_GROUPS where FACE_UUID = ?";
const char* const kAllListed = "select FACE_UUID, FACE_GROUP from FACE_RECOGNITION_LOG_FACE_GROUPS";
const char* const kAddHour =
    "insert into FACE_RECOGNITION_LOG_HOURS(HOUR, ROWS) values(?, ?) on conflict(HOUR) do "
    "update set ROWS = ROWS + excluded.ROWS";
const char* const kAddGroupHour =
    "insert into FACE_RECOGNITION_LOG_GROUP_HOURS(FACE_GROUP, HOUR, ROWS) values(?, ?, ?) on "
    "conflict(FACE_GROUP, HOUR) do update set ROWS = ROWS + excluded.ROWS";
// A face's regrouping, its uuid at ?1: the group it is listed with, the
// group its FACE_DATA rows give and whether it has counted rows; then the
// move of those rows, and its new listing.
const char* const kRegroupState =
    "select " TLX_LISTED_GROUP("?1") ", " TLX_DATA_GROUP(
        "?1") ", exists(select 1 from FACE_RECOGNITION_LOG where FACE_UUID = ?1 and ROWID <= " TLX_LAST_COUNTED
              ")";
// A face known not to be listed, whose identity row was just written with
// the group at ?2 (its uuid at ?1): listed with that group in one statement
// when its FACE_DATA rows give that group and it has no counted rows.
const char* const kListNew =
    "insert into FACE_RECOGNITION_LOG_FACE_GROUPS(FACE_UUID, FACE_GROUP) select ?1, ?2 where ?2 "
    "is not '10000' and " TLX_DATA_GROUP("?1") " = ?2 and not exists(select 1 from "
    "FACE_RECOGNITION_LOG where FACE_UUID = ?1 and ROWID <= " TLX_LAST_COUNTED
    ") on conflict(FACE_UUID) do nothing";
// The move of a face's counted rows (uuid ?1) from group ?2 to group ?3.
const char* const kRegroupMove = TLX_MOVE_ROWS("?1", "?2", "?3");
const char* const kUnlist = TLX_UNLIST("?1");
const char* const kRelist =
    "insert or replace into FACE_RECOGNITION_LOG_FACE_GROUPS(FACE_UUID, FACE_GROUP) values(?, ?)";
// The faces listed under another group than their FACE_DATA rows give, or
// not listed though their rows give one other than '10000'; ?1 at most.
const char* const kFacesAstray =
    "select U from (select FACE_UUID as U, min(coalesce(FACE_GROUP, '10000')) as G from FACE_DATA "
    "group by FACE_UUID) where G is not '10000' and G is not (select FACE_GROUP from "
    "FACE_RECOGNITION_LOG_FACE_GROUPS where FACE_UUID = U) union select K.FACE_UUID from "
    "FACE_RECOGNITION_LOG_FACE_GROUPS K where K.FACE_GROUP is not " TLX_DATA_GROUP(
        "K.FACE_UUID") " limit ?1";
// 1 when the counts hold as many rows as the face log has at counted times
// (every row counted: the last counted ROWID is the last row's), per hour
// and per group and hour alike. Text and blob times sort after every
// number, so the rows outside the counted times are two ranges of the time
// index.
const char* const kCountsAgainstRows =
    "select (select coalesce(sum(ROWS), 0) from FACE_RECOGNITION_LOG_HOURS) = (select count(*) "
    "from FACE_RECOGNITION_LOG) - (select count(*) from FACE_RECOGNITION_LOG where UTC_TIMESTAMP "
    "< 0) - (select count(*) from FACE_RECOGNITION_LOG where UTC_TIMESTAMP >= '') - (select "
    "count(*) from FACE_RECOGNITION_LOG where UTC_TIMESTAMP is null) and (select "
    "coalesce(sum(ROWS), "
    "0) from FACE_RECOGNITION_LOG_HOURS) = (select coalesce(sum(ROWS), 0) from "
    "FACE_RECOGNITION_LOG_GROUP_HOURS)";
// A face with a name whose rows are not counted per face (its name written
// with the triggers turned off).
const char* const kNamedMissing =
    "select 1 from FACE_EXTRA_DATA X where X.NAME <> '' and not exists(select 1 from "
    "FACE_RECOGNITION_LOG_NAMED N where N.FACE_UUID = X.FACE_UUID) limit 1";
// Faces astray at open moved one by one up to this many; more are counted
// afresh with everything else.
constexpr size_t kRegroupAtOpen = 1000;

// The per-face counts: one row per named face and UTC day (DAY, its hour
// / 24) holding the day's rows and its 24 hours' (H0 .. H23, the hour % 24),
// so that a writer's gathered rows cost one upsert per face and day.
std::string hour_list(const char* form) {
    std::string s;
    char part[96];
    for (int h = 0; h < 24; ++h) {
        snprintf(part, sizeof part, form, h, h, h);
        s += part;
    }
    return s;
}

const std::string& face_day_columns() {
    static const auto* s = new std::string("FACE_UUID, DAY, ROWS" + hour_list(", H%d"));
    return *s;
}

// Adds a row's counts to a face and day already there.
const std::string& add_face_day() {
    static const auto* s =
        new std::string(" on conflict(FACE_UUID, DAY) do update set ROWS = ROWS + excluded.ROWS" +
                        hour_list(", H%d = H%d + excluded.H%d"));
    return *s;
}

// Counts the face log rows L matching where per named face and day, added
// to what is there when adding.
std::string count_face_days(const std::string& where, bool adding) {
    return "insert into FACE_RECOGNITION_LOG_FACE_DAYS(" + face_day_columns() +
           ") select F, H / 24, count(*)" + hour_list(", sum(H %% 24 = %d)") +
           " from (select L.FACE_UUID as F, " TLX_HOUR_OF(
               "L") " as H from FACE_RECOGNITION_LOG L where " TLX_COUNTED("L") " and " +
           where + ") where 1 group by 1, 2" + (adding ? add_face_day() : std::string());
}

// Takes one counted row of a named face out of its day (delta -1) or puts
// it back (1); counted as TLX_COUNTED says.
std::string count_face_row(const std::string& row, const char* delta) {
    const std::string time = row + ".UTC_TIMESTAMP";
    return "insert into FACE_RECOGNITION_LOG_FACE_DAYS(" + face_day_columns() + ") select " + row +
           ".FACE_UUID, H / 24, D" + hour_list(", (H %% 24 = %d) * D") + " from (select cast(" +
           time + " / 3600 as integer) as H, " + delta + " as D) where typeof(" + time +
           ") in ('integer', 'real') and " + time +
           " >= 0 and exists(select 1 from FACE_RECOGNITION_LOG_NAMED where FACE_UUID = " + row +
           ".FACE_UUID)" + add_face_day() + ";";
}

// Lists a face given a name and counts its rows the per-face counts hold.
std::string name_face(const char* uuid) {
    return std::string("insert into FACE_RECOGNITION_LOG_NAMED(FACE_UUID) values(") + uuid + "); " +
           count_face_days(
               std::string("L.FACE_UUID = ") + uuid + " and L.ROWID <= " TLX_FACE_COUNTED, true) +
           ";";
}

const std::vector<std::string>& face_log_hour_objects() {
    static const auto* statements = new std::vector<std::string>{
        "CREATE TABLE [FACE_RECOGNITION_LOG_HOURS]([HOUR] INTEGER PRIMARY KEY, [ROWS] INTEGER "
        "NOT NULL DEFAULT 0)",
        // The group columns compare as FACE_DATA's own does.
        "CREATE TABLE [FACE_RECOGNITION_LOG_FACE_GROUPS]([FACE_UUID] NVARCHAR(40) PRIMARY KEY, "
        "[FACE_GROUP] VARCHAR(40) NOT NULL) WITHOUT ROWID",
        "CREATE TABLE [FACE_RECOGNITION_LOG_GROUP_HOURS]([FACE_GROUP] VARCHAR(40) NOT NULL, "
        "[HOUR] INTEGER NOT NULL, [ROWS] INTEGER NOT NULL DEFAULT 0, PRIMARY KEY([FACE_GROUP], "
        "[HOUR])) WITHOUT ROWID",
        "CREATE TABLE [FACE_RECOGNITION_LOG_COUNTED]([ID] INTEGER PRIMARY KEY CHECK (ID = 1), "
        "[LAST_ROWID] INTEGER NOT NULL, [FACE_LAST_ROWID] INTEGER NOT NULL)",
        "insert into FACE_RECOGNITION_LOG_COUNTED(ID, LAST_ROWID, FACE_LAST_ROWID) values(1, " TLX_LAST_ROW
        ", " TLX_LAST_ROW ")",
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
        "CREATE TABLE [FACE_RECOGNITION_LOG_NAMED]([FACE_UUID] NVARCHAR(40) PRIMARY KEY) WITHOUT "
        "ROWID",
        "CREATE TABLE [FACE_RECOGNITION_LOG_FACE_DAYS]([FACE_UUID] NVARCHAR(40) NOT NULL, [DAY] "
        "INTEGER NOT NULL, [ROWS] INTEGER NOT NULL DEFAULT 0" +
            hour_list(", [H%d] INTEGER NOT NULL DEFAULT 0") +
            ", PRIMARY KEY([FACE_UUID], [DAY])) WITHOUT ROWID",
        "insert into FACE_RECOGNITION_LOG_NAMED(FACE_UUID) select distinct FACE_UUID from "
        "FACE_EXTRA_DATA where NAME <> ''",
        count_face_days("L.FACE_UUID in (select FACE_UUID from FACE_RECOGNITION_LOG_NAMED)", false),
        // A row the per-face counts hold, of a named face, deleted or changed
        // leaves its day.
        "CREATE TRIGGER [TR6_FACE_RECOGNITION_LOG_COUNTS] AFTER DELETE ON FACE_RECOGNITION_LOG "
        "WHEN old.ROWID <= " TLX_FACE_COUNTED " BEGIN " +
            count_face_row("old", "-1") + " END",
        "CREATE TRIGGER [TR7_FACE_RECOGNITION_LOG_COUNTS] AFTER UPDATE OF UTC_TIMESTAMP, FACE_UUID "
        "ON FACE_RECOGNITION_LOG WHEN old.ROWID <= " TLX_FACE_COUNTED " BEGIN " +
            count_face_row("old", "-1") + " " + count_face_row("new", "1") + " END",
        // A face given a name, by anyone: the ingest never writes names, so
        // these cost it nothing.
        "CREATE TRIGGER [TR8_FACE_RECOGNITION_LOG_COUNTS] AFTER INSERT ON FACE_EXTRA_DATA WHEN "
        "new.NAME <> '' and not " TLX_NAMED("new.FACE_UUID") " BEGIN " +
            name_face("new.FACE_UUID") + " END",
        "CREATE TRIGGER [TR9_FACE_RECOGNITION_LOG_COUNTS] AFTER UPDATE OF NAME, FACE_UUID ON "
        "FACE_EXTRA_DATA WHEN new.NAME <> '' and not " TLX_NAMED("new.FACE_UUID") " BEGIN " +
            name_face("new.FACE_UUID") + " END",
        // A counted row deleted leaves the counts.
        "CREATE TRIGGER [TR1_FACE_RECOGNITION_LOG_COUNTS] AFTER DELETE ON FACE_RECOGNITION_LOG "
        "WHEN old.ROWID <= " TLX_LAST_COUNTED " BEGIN " TLX_COUNT_ROW("old", "-1") " END",
        // Once the rows up to and after the last counted one are gone, new
        // rows take their ROWIDs: the last counted ROWID comes down to the
        // last row there is.
        "CREATE TRIGGER [TR5_FACE_RECOGNITION_LOG_COUNTS] AFTER DELETE ON FACE_RECOGNITION_LOG "
        "WHEN " TLX_LAST_COUNTED " > " TLX_LAST_ROW " BEGIN update FACE_RECOGNITION_LOG_COUNTED set "
        "LAST_ROWID = " TLX_LAST_ROW ", FACE_LAST_ROWID = min(FACE_LAST_ROWID, " TLX_LAST_ROW "); END",
        "CREATE TRIGGER [TR2_FACE_RECOGNITION_LOG_COUNTS] AFTER UPDATE OF UTC_TIMESTAMP, FACE_UUID "
        "ON FACE_RECOGNITION_LOG WHEN old.ROWID <= " TLX_LAST_COUNTED " BEGIN " TLX_COUNT_ROW(
            "old", "-1") " " TLX_COUNT_ROW("new", "1") " END",
        "CREATE TRIGGER [TR3_FACE_RECOGNITION_LOG_COUNTS] AFTER DELETE ON FACE_DATA WHEN " TLX_LISTED_GROUP(
            "old.FACE_UUID") " is not " TLX_DATA_GROUP("old.FACE_UUID") " BEGIN " TLX_REGROUP("old."
                                                                                              "FACE_"
                                                                                              "UUID") " END",
        "CREATE TRIGGER [TR4_FACE_RECOGNITION_LOG_COUNTS] AFTER UPDATE OF FACE_UUID, DEVICE_ID ON "
        "FACE_DATA WHEN old.FACE_UUID IS NOT new.FACE_UUID OR old.DEVICE_ID IS NOT new.DEVICE_ID "
        "BEGIN " TLX_REGROUP("old.FACE_UUID") " " TLX_REGROUP("new.FACE_UUID") " END",
    };
    return *statements;
}

#undef TLX_FACE_COUNTED
#undef TLX_NAMED
#undef TLX_REGROUP
#undef TLX_LIST
#undef TLX_UNLIST
#undef TLX_MOVE_ROWS
#undef TLX_COUNT_ROW
#undef TLX_DATA_GROUP
#undef TLX_LISTED_GROUP
#undef TLX_LAST_ROW
#undef TLX_LAST_COUNTED
#undef TLX_COUNTED
#undef TLX_HOUR_OF

// Every object; dropped before a rebuild, so tables left without one of
// their triggers (by hand, or by a rebuilt face log) are counted afresh.
const char* const kHourObjects[] = {
    "TR1_FACE_RECOGNITION_LOG_COUNTS",  "TR2_FACE_RECOGNITION_LOG_COUNTS",
    "TR3_FACE_RECOGNITION_LOG_COUNTS",  "TR4_FACE_RECOGNITION_LOG_COUNTS",
    "TR5_FACE_RECOGNITION_LOG_COUNTS",  "TR6_FACE_RECOGNITION_LOG_COUNTS",
    "TR7_FACE_RECOGNITION_LOG_COUNTS",  "TR8_FACE_RECOGNITION_LOG_COUNTS",
    "TR9_FACE_RECOGNITION_LOG_COUNTS",  "FACE_RECOGNITION_LOG_NAMED",
    "FACE_RECOGNITION_LOG_FACE_DAYS",   "FACE_RECOGNITION_LOG_HOURS",
    "FACE_RECOGNITION_LOG_FACE_GROUPS", "FACE_RECOGNITION_LOG_GROUP_HOURS",
    "FACE_RECOGNITION_LOG_COUNTED",
};
// The objects of earlier forms of the counts: their triggers, which counted
// every insert, and their (UTC_TIMESTAMP, FACE_UUID) index, which cost every
// record an index entry. A database with any of them is counted afresh in
// this form, and they are dropped.
const char* const kOlderObjects[] = {
    "TR1_FACE_RECOGNITION_LOG_HOURS",    "TR2_FACE_RECOGNITION_LOG_HOURS",
    "TR3_FACE_RECOGNITION_LOG_HOURS",    "TR4_FACE_RECOGNITION_LOG_HOURS",
    "TR5_FACE_RECOGNITION_LOG_HOURS",    "TR6_FACE_RECOGNITION_LOG_HOURS",
    "TR7_FACE_RECOGNITION_LOG_HOURS",    "IX5_FACE_RECOGNITION_LOG",
    "FACE_RECOGNITION_LOG_FACE_PERIODS",
};

void drop_object(CppSQLite3DB& db, const char* name) {
    const char* kind = strncmp(name, "TR", 2) == 0   ? "TRIGGER"
                       : strncmp(name, "IX", 2) == 0 ? "INDEX"
                                                     : "TABLE";
    db.execDML((std::string("DROP ") + kind + " IF EXISTS [" + name + "]").c_str());
}

std::string name_list(const char* const* names, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += std::string(i == 0 ? "'" : ", '") + names[i] + "'";
    return s;
}

// One value of a cached statement, which is reset after, so it holds no
// read transaction open on the connection.
int64_t one_int64(CppSQLite3Statement& st) {
    int64_t value = 0;
    {
        CppSQLite3Query q = st.execQuery();
        if (!q.eof() && !q.fieldIsNull(0)) value = q.getInt64Field(0, 0);
    }
    st.reset();
    return value;
}

// Adds the rows after the counted ones up to ROWID last, read back from the
// face log, and counts up to last.
void fold_rows(CppSQLite3DB& db, int64_t counted, int64_t last) {
    for (const char* sql : {kFoldHours, kFoldGroupHours}) {
        CppSQLite3Statement& st = db.cached(sql);
        bind_args(st, {counted, last});
        st.execDML();
    }
    CppSQLite3Statement& st = db.cached(kSetLastCounted);
    bind_args(st, {last});
    st.execDML();
}

// The same for the per-face counts, from the last ROWID they hold.
void fold_face_rows(CppSQLite3DB& db, int64_t counted, int64_t last) {
    static const auto* fold = new std::string(
        count_face_days("L.ROWID > ?1 and L.ROWID <= ?2 and L.FACE_UUID in (select FACE_UUID from "
                        "FACE_RECOGNITION_LOG_NAMED)",
                        true));
    {
        CppSQLite3Statement& st = db.cached(fold->c_str());
        bind_args(st, {counted, last});
        st.execDML();
    }
    CppSQLite3Statement& st = db.cached(kSetFaceLastCounted);
    bind_args(st, {last});
    st.execDML();
}

// Runs the steps whole or not at all inside the caller's transaction: a
// failing statement rolls them back to the savepoint, and the error goes on.
template <class Steps>
void in_savepoint(CppSQLite3DB& db, const char* name, Steps steps) {
    db.execDML((std::string("savepoint ") + name).c_str());
    try {
        steps();
        db.execDML((std::string("release ") + name).c_str());
    } catch (CppSQLite3Exception&) {
        try {
            db.execDML((std::string("rollback to ") + name).c_str());
            db.execDML((std::string("release ") + name).c_str());
        } catch (CppSQLite3Exception&) {
            // The transaction itself is gone; its owner sees that.
        }
        throw;
    }
}

// The counts of the batch the writer thread is applying, if any.
thread_local FaceLogCounts* t_active = nullptr;

}  // namespace

bool face_log_hours_ready(CppSQLite3DB& db) {
    static const std::string sql =
        "select sum(name in ('IX1_FACE_RECOGNITION_LOG', " +
        name_list(kHourObjects, std::size(kHourObjects)) + ")), sum(name in (" +
        name_list(kOlderObjects, std::size(kOlderObjects)) + ")) from sqlite_master";
    CppSQLite3Query q = db.execQuery(sql.c_str());
    return !q.eof() && q.getIntField(0, 0) == 1 + static_cast<int>(std::size(kHourObjects)) &&
           q.getIntField(1, 0) == 0;
}

namespace {

// The faces whose counted rows are under another group than their FACE_DATA
// rows give: identity rows another program inserted or regrouped, which no
// trigger follows. At most limit of them.
std::vector<std::string> faces_listed_astray(CppSQLite3DB& db, int64_t limit) {
    CppSQLite3Statement& st = db.cached(kFacesAstray);
    bind_args(st, {limit});
    std::vector<std::string> faces;
    {
        for (CppSQLite3Query q = st.execQuery(); !q.eof(); q.nextRow())
            faces.emplace_back(q.getStringField(0, ""));
    }
    st.reset();
    return faces;
}

// Whether the counts hold every face log row that is counted at all, with
// each face under the group its FACE_DATA rows give: the counts' sums
// against the face log's row count (its smallest index's cells, and the
// few rows outside the counted times on the time index), and the listed
// faces against FACE_DATA. Rows another program wrote past the triggers
// (with triggers turned off, or given ROWIDs the counts already hold) make
// the sums differ; identity rows it wrote make faces astray.
bool counts_fit_rows(CppSQLite3DB& db) {
    {
        CppSQLite3Query q = db.execQuery(kCountsAgainstRows);
        if (q.eof() || q.getIntField(0, 0) != 1) return false;
    }
    if (!faces_listed_astray(db, 1).empty()) return false;
    CppSQLite3Query q = db.execQuery(kNamedMissing);
    return q.eof();
}

// Moves the faces astray to their groups one by one when they are few;
// false when there are more, to be counted afresh.
bool regroup_faces_astray(CppSQLite3DB& db) {
    std::vector<std::string> faces = faces_listed_astray(db, kRegroupAtOpen + 1);
    if (faces.size() > kRegroupAtOpen) return false;
    for (const std::string& uuid : faces) regroup_face(db, uuid);
    return true;
}

}  // namespace

void add_face_log_hours(CppSQLite3DB& db) {
    try {
        if (face_log_hours_ready(db)) {
            // Rows added since without being counted (by another program, or
            // the writer's last ones before a close) are counted now, so the
            // event list has none to read back; what another program wrote
            // past the triggers is mended, or counted afresh below.
            int64_t last = face_log_last_row(db);
            if (last == face_log_last_counted(db) && last == face_log_face_last_counted(db) &&
                counts_fit_rows(db))
                return;
            DbTransaction txn(db, "begin immediate transaction");
            bool exact = fold_face_log_rows(db);
            if (exact) {
                CppSQLite3Query q = db.execQuery(kCountsAgainstRows);
                exact = !q.eof() && q.getIntField(0, 0) == 1;
            }
            exact = exact && regroup_faces_astray(db) && db.execQuery(kNamedMissing).eof();
            txn.commit();
            if (exact) return;
            log("add_face_log_hours: counts differ from the face log, counted afresh");
        }
        {
            CppSQLite3Query q = db.execQuery(
                "select count(*) from sqlite_master where name in ('FACE_RECOGNITION_LOG', "
                "'FACE_DATA', 'FACE_EXTRA_DATA')");
            if (q.eof() || q.getIntField(0) != 3) return;
        }
        log("add_face_log_hours: hour counts of FACE_RECOGNITION_LOG");
        db.execDML("begin immediate transaction");
        try {
            drop_face_log_hours(db);
            for (const std::string& sql : face_log_hour_objects()) db.execDML(sql.c_str());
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
    for (const char* name : kOlderObjects) drop_object(db, name);
    for (const char* name : kHourObjects) drop_object(db, name);
}

int64_t face_log_last_counted(CppSQLite3DB& db) {
    return one_int64(db.cached(kLastCounted));
}

int64_t face_log_face_last_counted(CppSQLite3DB& db) {
    return one_int64(db.cached(kFaceLastCounted));
}

int64_t face_log_last_row(CppSQLite3DB& db) {
    return one_int64(db.cached(kLastRow));
}

bool fold_face_log_rows(CppSQLite3DB& db) {
    int64_t counted = face_log_last_counted(db);
    int64_t face_counted = face_log_face_last_counted(db);
    int64_t last = face_log_last_row(db);
    if (last < counted) {
        // ROWIDs below the last counted one are free again (rows renumbered
        // or removed without the triggers): the counts cannot tell which
        // rows they hold. Dropped, the event list reads the rows themselves
        // until the next open counts them afresh.
        log("add_face_log_hours: face log rows renumbered, hour counts dropped");
        drop_face_log_hours(db);
        return false;
    }
    if (last > counted) fold_rows(db, counted, last);
    if (last > face_counted) fold_face_rows(db, face_counted, last);
    return true;
}

std::string regroup_face(CppSQLite3DB& db, const std::string& uuid) {
    std::string listed, group;
    bool counted = false;
    {
        CppSQLite3Statement& st = db.cached(kRegroupState);
        bind_args(st, {uuid});
        {
            CppSQLite3Query q = st.execQuery();
            listed = q.getStringField(0, "10000");
            group = q.getStringField(1, "10000");
            counted = q.getIntField(2, 0) != 0;
        }
        st.reset();
    }
    if (listed == group) return group;
    auto relist = [&] {
        CppSQLite3Statement& st = db.cached(group == "10000" ? kUnlist : kRelist);
        bind_args(st, {uuid});
        if (group != "10000") bind_args(st, {group}, 2);
        st.execDML();
    };
    // A face without counted rows (one seen for the first time) is only
    // listed anew, in one statement.
    if (!counted) {
        relist();
        return group;
    }
    in_savepoint(db, "face_regroup", [&] {
        CppSQLite3Statement& st = db.cached(kRegroupMove);
        bind_args(st, {uuid, listed, group});
        st.execDML();
        relist();
    });
    return group;
}

namespace {

// regroup_face for a face the writer knows is not listed, its identity row
// just written with group: most such faces are seen for the first time, and
// are listed in one statement.
std::string list_unlisted(CppSQLite3DB& db, const std::string& uuid, const std::string& group) {
    CppSQLite3Statement& st = db.cached(kListNew);
    bind_args(st, {uuid, group});
    return st.execDML() == 1 ? group : regroup_face(db, uuid);
}

// The connection's data version: it changes with every commit to the file,
// this connection's own included.
uint32_t data_version(CppSQLite3DB& db) {
    unsigned int version = 0;
    if (sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK)
        return 0;
    return version;
}

}  // namespace

void FaceLogCounts::begin(CppSQLite3DB& db) {
    active_ = false;
    try {
        // Anything but this writer's own batches may have changed the face
        // log or the faces' groups since: what was gathered and the groups
        // known are dropped, the rows are read back when written.
        if (data_version(db) != data_version_) {
            drop();
            ready_ = face_log_hours_ready(db);
        }
        active_ = ready_;
    } catch (CppSQLite3Exception& e) {
        log_db_error("face_log_counts", e);
        drop();
    }
}

FaceLogCounts::Listed& FaceLogCounts::listed(CppSQLite3DB& db, const std::string& uuid) {
    // A record's face is looked up for its log row and again for its
    // identity row.
    if (last_ != nullptr && last_->first == uuid) return *last_;
    auto it = listed_.find(uuid);
    if (it != listed_.end()) return *(last_ = &*it);
    // Every listed face is known: this one is not listed, and needs no entry
    // of its own (a store meets a new unknown face every few records).
    if (complete_) return unlisted_;
    std::string group = "10000";
    {
        CppSQLite3Statement& st = db.cached(kListedGroup);
        bind_args(st, {uuid});
        {
            CppSQLite3Query q = st.execQuery();
            if (!q.eof()) group = q.getStringField(0, "10000");
        }
        st.reset();
    }
    if (++lookups_ == kLookupsBeforeListingAll) list_all(db);
    return add(db, uuid, std::move(group));
}

void FaceLogCounts::make_room(CppSQLite3DB& db) {
    // Bounded. The rows gathered name their faces' entries, so they are
    // written first.
    if (listed_.size() < kListedFaces) return;
    flush(db);
    listed_.clear();
    last_ = nullptr;
    complete_ = false;
    lookups_ = 0;
}

FaceLogCounts::Listed& FaceLogCounts::add(CppSQLite3DB& db, const std::string& uuid,
                                          std::string group) {
    make_room(db);
    return *(last_ = &*listed_.emplace(uuid, std::move(group)).first);
}

void FaceLogCounts::list_all(CppSQLite3DB& db) {
    // The faces listed now are all the writer will meet listed until the
    // next change by anyone else: its own listings go through regroup_face
    // and into listed_. Read whole when they fit beside the faces known.
    size_t room = kListedFaces - listed_.size();
    std::vector<std::pair<std::string, std::string>> faces;
    CppSQLite3Statement& st = db.cached(kAllListed);
    {
        for (CppSQLite3Query q = st.execQuery(); !q.eof() && faces.size() <= room; q.nextRow())
            faces.emplace_back(q.getStringField(0, ""), q.getStringField(1, "10000"));
    }
    st.reset();
    if (faces.size() > room) return;
    for (auto& [uuid, group] : faces) listed_.emplace(std::move(uuid), std::move(group));
    complete_ = true;
}

void FaceLogCounts::row_added(CppSQLite3DB& db, int64_t rowid, int64_t utc,
                              const std::string& uuid) {
    if (!active_) return;
    // Counted per face: the group is the one the face is listed with when
    // the rows are written, after any regrouping meanwhile. Looked up first:
    // a row the lookup failed for breaks the run below.
    const Listed* face = utc >= 0 ? &listed(db, uuid) : nullptr;
    // Only an unbroken run of ROWIDs is added from here; anything else is
    // read back from the face log when written.
    if (pending_rows_ == 0) {
        first_row_ = rowid;
    } else if (rowid != first_row_ + pending_rows_) {
        contiguous_ = false;
    }
    ++pending_rows_;
    if (face_rows_ == 0) {
        face_first_row_ = rowid;
    } else if (rowid != face_first_row_ + face_rows_) {
        face_contiguous_ = false;
    }
    ++face_rows_;
    if (!contiguous_) face_contiguous_ = false;
    if (!contiguous_ || face == nullptr) return;
    face_hours_.emplace_back(face, utc / 3600);
    if (const std::string* name = named(db, uuid)) {
        if (face_contiguous_) face_periods_.emplace_back(name, utc / 3600);
    } else if (!named_all_) {
        // Whether the face has a name is not known here: the rows are read
        // back when written.
        contiguous_ = false;
        face_contiguous_ = false;
        return;
    }
    if (face != &unlisted_) return;
    unlisted_rows_.emplace_back(face_hours_.size() - 1, std::hash<std::string>{}(uuid));
    last_unlisted_ = uuid;
}

const std::string* FaceLogCounts::named(CppSQLite3DB& db, const std::string& uuid) {
    if (!named_read_) {
        named_read_ = true;
        named_all_ = true;
        CppSQLite3Statement& st = db.cached(kAllNamed);
        {
            for (CppSQLite3Query q = st.execQuery(); !q.eof(); q.nextRow()) {
                if (named_.size() >= kListedFaces) {
                    named_all_ = false;
                    break;
                }
                named_.emplace(q.getStringField(0, ""));
            }
        }
        st.reset();
        if (!named_all_) named_.clear();
    }
    auto it = named_.find(uuid);
    return it == named_.end() ? nullptr : &*it;
}

void FaceLogCounts::group_written(CppSQLite3DB& db, const std::string& uuid,
                                  const std::string& group) {
    if (!active_) return;
    Listed& face = listed(db, uuid);
    if (face.second == group) return;
    if (&face != &unlisted_) {
        face.second = face.second == unlisted_.second ? list_unlisted(db, uuid, group)
                                                      : regroup_face(db, uuid);
        return;
    }
    // A face without an entry, to be listed now. Its rows gathered so far
    // name no entry: the row of this record, when it is the last one, moves
    // to the face's new entry; earlier ones (the face met unlisted before)
    // are written first, under '10000', and the regrouping then moves them
    // with the face's other counted rows (a hash shared with another face
    // only writes them early). Room is made first too, since making it
    // writes the rows gathered.
    size_t hash = std::hash<std::string>{}(uuid);
    bool earlier = false;
    for (const auto& [index, h] : unlisted_rows_)
        if (h == hash && index + 1 != face_hours_.size()) earlier = true;
    if (earlier) flush(db);
    make_room(db);
    if (!active_) return;
    bool last = !unlisted_rows_.empty() && unlisted_rows_.back().first + 1 == face_hours_.size() &&
                last_unlisted_ == uuid;
    std::string now = list_unlisted(db, uuid, group);
    if (now == unlisted_.second) return;
    Listed& entry = add(db, uuid, std::move(now));
    if (last) face_hours_.back().first = &entry;
}

void FaceLogCounts::flush(CppSQLite3DB& db) {
    if (!active_ || pending_rows_ == 0) return;
    // Whole or not at all: on a failure the rows gathered stay as they were,
    // to be written later or read back.
    bool folded = false;
    in_savepoint(db, "face_log_counts", [&] {
        int64_t counted = face_log_last_counted(db);
        if (contiguous_ && first_row_ == counted + 1) {
            write_rows(db, counted);
            // The per-face counts once they are far enough behind: from the
            // rows gathered when they are all the rows since, else read
            // back.
            int64_t last = counted + pending_rows_;
            int64_t face_counted = face_log_face_last_counted(db);
            if (last - face_counted < kFaceFlushRows) return;
            if (face_contiguous_ && face_first_row_ == face_counted + 1 &&
                face_first_row_ + face_rows_ == last + 1) {
                write_face_rows(db, last);
            } else {
                fold_face_rows(db, face_counted, last);
            }
            folded = true;
        } else {
            if (!fold_face_log_rows(db)) {
                ready_ = false;
                active_ = false;
            }
            folded = true;
        }
    });
    clear_rows();
    if (folded) clear_face_rows();
}

void FaceLogCounts::write_rows(CppSQLite3DB& db, int64_t counted) {
    std::map<int64_t, int64_t> hours;
    std::map<std::pair<std::string, int64_t>, int64_t> group_hours;
    for (const auto& [face, hour] : face_hours_) {
        ++hours[hour];
        ++group_hours[{face->second, hour}];
    }
    for (const auto& [hour, rows] : hours) {
        CppSQLite3Statement& st = db.cached(kAddHour);
        bind_args(st, {hour, rows});
        st.execDML();
    }
    for (const auto& [key, rows] : group_hours) {
        CppSQLite3Statement& st = db.cached(kAddGroupHour);
        bind_args(st, {key.first, key.second, rows});
        st.execDML();
    }
    CppSQLite3Statement& st = db.cached(kSetLastCounted);
    bind_args(st, {counted + pending_rows_});
    st.execDML();
}

void FaceLogCounts::write_face_rows(CppSQLite3DB& db, int64_t last) {
    // Per face and day: the day's rows, then its hours'.
    std::map<std::pair<const std::string*, int64_t>, std::array<int64_t, 25>> days;
    for (const auto& [face, hour] : face_periods_) {
        auto& day = days.try_emplace({face, hour / 24}).first->second;
        ++day[0];
        ++day[1 + hour % 24];
    }
    static const auto* sql =
        new std::string("insert into FACE_RECOGNITION_LOG_FACE_DAYS(" + face_day_columns() +
                        ") values(?, ?" + hour_list(", ?") + ", ?)" + add_face_day());
    for (const auto& [key, rows] : days) {
        CppSQLite3Statement& st = db.cached(sql->c_str());
        st.bind(1, key.first->c_str());
        st.bind(2, key.second);
        for (int i = 0; i < 25; ++i) st.bind(3 + i, rows[i]);
        st.execDML();
    }
    CppSQLite3Statement& st = db.cached(kSetFaceLastCounted);
    bind_args(st, {last});
    st.execDML();
}

bool FaceLogCounts::flush_due() const {
    return active_ && (pending_rows_ >= kFlushRows || !contiguous_);
}

void FaceLogCounts::end(CppSQLite3DB& db, bool committed) {
    active_ = false;
    if (!committed || failed_) {
        drop();
        return;
    }
    // The batch's own commit changed the data version; any later change is
    // someone else's.
    data_version_ = data_version(db);
}

void FaceLogCounts::clear_rows() {
    first_row_ = 0;
    pending_rows_ = 0;
    contiguous_ = true;
    face_hours_.clear();
    unlisted_rows_.clear();
}

void FaceLogCounts::clear_face_rows() {
    face_first_row_ = 0;
    face_rows_ = 0;
    face_contiguous_ = true;
    face_periods_.clear();
}

void FaceLogCounts::fail() {
    failed_ = true;
    active_ = false;
}

void FaceLogCounts::drop() {
    clear_rows();
    clear_face_rows();
    failed_ = false;
    listed_.clear();
    last_ = nullptr;
    complete_ = false;
    lookups_ = 0;
    data_version_ = 0;
    ready_ = false;
    named_.clear();
    named_read_ = false;
    named_all_ = false;
}

FaceLogCountsScope::FaceLogCountsScope(CppSQLite3DB& db, FaceLogCounts& counts)
    : db_(db), counts_(counts) {
    counts_.begin(db_);
    t_active = &counts_;
}

FaceLogCountsScope::~FaceLogCountsScope() {
    t_active = nullptr;
    counts_.end(db_, committed_);
}

void FaceLogCountsScope::flush() {
    if (!counts_.flush_due()) return;
    try {
        counts_.flush(db_);
    } catch (CppSQLite3Exception& e) {
        // The rows stay after the counted ones, where whoever counts reads
        // them back.
        log_db_error("face_log_counts", e);
        counts_.fail();
    }
}

void face_log_row_added(CppSQLite3DB& db, int64_t rowid, int64_t utc, const std::string& uuid) {
    if (t_active != nullptr) t_active->row_added(db, rowid, utc, uuid);
}

void face_group_written(CppSQLite3DB& db, const std::string& uuid, const std::string& group) {
    if (t_active != nullptr) {
        t_active->group_written(db, uuid, group);
        return;
    }
    if (face_log_hours_ready(db)) regroup_face(db, uuid);
}

}  // namespace tlx
