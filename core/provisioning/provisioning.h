// Database provisioning: the built-in templates, the one routine that opens
// and upgrades every main-database connection, the companion mobile.db and
// the one-shot database switch request.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/db/db.h"

namespace tlx {

// Resource bytes (112 = main template, 113 = sync store template, type
// "BIN"); empty, with a log line, when there is no such resource.
std::string LoadFileInResource(int id, const char* type);

// Writes the main template at the path, creating its folders.
void tlx_restore_org_db(const std::string& path);

// Puts a database file made of bytes at the path: a log and index of an
// earlier database there are deleted, the folders are created and the bytes
// written with write_file_atomically, so a crash at any moment leaves the
// path without a file or with the whole database, never a short one. false,
// with "<tag>: Can not create file(<path>)" logged, when the write fails.
// Every database the engine provisions from bytes (the main template,
// mobile.db, a sync store template) goes through here.
bool install_database_template(const std::string& path, const std::string& bytes, const char* tag);
// Deletes a database file with its write-ahead log and shared-memory
// index: they move or go together.
void delete_database_files(const std::string& path);
// True when the path holds no database to open: no file, or a zero-length
// one (what a crash during a non-atomic create leaves), which is provisioned
// like a missing file.
bool database_file_missing(const std::string& path);
// The file image of a fresh database made by running the statements on an
// empty one in memory; raises CppSQLite3Exception on failure.
std::string database_image(const std::vector<const char*>& schema);

// Opens the path (through the named VFS, or the default one), sets the
// journal PRAGMAs and upgrades the schema; null
// (with a log line) when the open or the PRAGMAs fail. calls as for
// CppSQLite3DB::open.
std::unique_ptr<CppSQLite3DB> db_open(const std::string& path, const char* vfs = nullptr,
                                      DbCalls calls = DbCalls::sqlite_serialized);
int db_upgrade_db(CppSQLite3DB& db);
// Run by db_open after the upgrade chain: puts dim_alarm_type into the
// primary keys of the three suspect summary tables, once (a no-op when it
// is there already). The schema version is not changed.
void widen_suspect_summary_keys(CppSQLite3DB& db);
// Run by db_open after that: adds FACE_RECOGNITION_LOG_HOURS (the face log
// rows per UTC hour, UTC_TIMESTAMP / 3600, numbers from 0 on),
// FACE_RECOGNITION_LOG_GROUP_HOURS (the same per face group, '10000' for
// faces without a group), FACE_RECOGNITION_LOG_FACE_GROUPS (the faces
// counted under another group than '10000'), FACE_RECOGNITION_LOG_NAMED and
// FACE_RECOGNITION_LOG_FACE_DAYS (the faces with a name, and their rows per
// UTC day and hour of the day) and FACE_RECOGNITION_LOG_COUNTED (the last
// face log ROWID the counts hold, and the per-face counts), counted once from the rows
// there are, with the triggers that keep them through deletes and changes.
// A no-op when all of them are there, but for counting rows added since; the
// schema version is not changed.
// face_log_hours_ready tells whether they are; drop_face_log_hours removes
// them (both raise CppSQLite3Exception).
void add_face_log_hours(CppSQLite3DB& db);
bool face_log_hours_ready(CppSQLite3DB& db);
void drop_face_log_hours(CppSQLite3DB& db);
// The last face log ROWID the counts hold (rows after it are to be counted
// by the reader), the last one the per-face counts hold (at most that), and
// the face log's last ROWID (0 when empty). All raise CppSQLite3Exception.
int64_t face_log_last_counted(CppSQLite3DB& db);
int64_t face_log_face_last_counted(CppSQLite3DB& db);
int64_t face_log_last_row(CppSQLite3DB& db);
// Adds the face log rows after the last counted ones to the counts (and to
// the per-face counts), in the caller's transaction; false (the counts dropped, with a log line)
// when the face log's ROWIDs no longer fit them. Raises CppSQLite3Exception.
bool fold_face_log_rows(CppSQLite3DB& db);
// Moves a face's counted rows to the group its FACE_DATA rows give, when it
// is not the one listed, whole or not at all; returns the group it is listed
// with now ('10000': not listed). Raises CppSQLite3Exception.
std::string regroup_face(CppSQLite3DB& db, const std::string& uuid);
// What the writer adds to the face log counts: the face log rows it
// inserts, gathered per face over batches and written to the counts every
// kFlushRows rows, each face's under the group it is listed with then, in
// the batch's transaction. Kept by the writer thread, with the
// faces' listed groups, for as long as the database changes only through
// its own committed batches; after any other change (another connection's
// commit, the library's own calls outside the writer, a batch that did not
// commit) both are dropped, and the rows gathered are read back from the
// face log when written.
class FaceLogCounts {
  public:
    void begin(CppSQLite3DB& db);
    void row_added(CppSQLite3DB& db, int64_t rowid, int64_t utc, const std::string& uuid);
    void group_written(CppSQLite3DB& db, const std::string& uuid, const std::string& group);
    bool flush_due() const;
    // Writes the rows gathered, whole or not at all; raises on a failure,
    // the rows then kept.
    void flush(CppSQLite3DB& db);
    void end(CppSQLite3DB& db, bool committed);
    // A flush failed: the batch's rows and the groups known are dropped.
    void fail();
    // Rows gathered before they are written, and the rows after the last
    // the per-face counts hold once they are written too (with the rows
    // gathered then): the per-face counts cost an upsert per named face and
    // day, so a larger set shares more of them and dirties each page of
    // those counts once for more rows. The event list reads back the rows
    // not yet written, on the ROWID order: at most kFlushRows from the
    // writer for the hour and group counts, fewer than kFaceFlushRows +
    // kFlushRows for a name.
    static constexpr int64_t kFlushRows = 8192;
    static constexpr int64_t kFaceFlushRows = 16384;

  private:
    // A face and the group it is listed with ('10000': not listed).
    using Listed = std::pair<const std::string, std::string>;
    // The face's entry; unlisted_ for a face not listed once every listed
    // face is known.
    Listed& listed(CppSQLite3DB& db, const std::string& uuid);
    Listed& add(CppSQLite3DB& db, const std::string& uuid, std::string group);
    // Clears listed_ when full, the rows gathered written first.
    void make_room(CppSQLite3DB& db);
    // Reads every listed face into listed_ once the lookups would have
    // cost more, when they fit.
    void list_all(CppSQLite3DB& db);
    // The named face's uuid as held in named_, or null when the face has no
    // name; the named faces are read whole first (named_all_ false when
    // they do not fit).
    const std::string* named(CppSQLite3DB& db, const std::string& uuid);
    // The rows gathered, from the run right after ROWID counted; the named
    // faces' rows gathered, up to ROWID last.
    void write_rows(CppSQLite3DB& db, int64_t counted);
    void write_face_rows(CppSQLite3DB& db, int64_t last);
    void clear_face_rows();
    void clear_rows();
    void drop();
    static constexpr size_t kListedFaces = 65536;
    static constexpr int64_t kLookupsBeforeListingAll = 4096;
    bool ready_ = false;
    bool active_ = false;
    bool contiguous_ = true;
    bool failed_ = false;
    // listed_ holds every listed face, so a face not in it is not listed.
    bool complete_ = false;
    int64_t lookups_ = 0;
    uint32_t data_version_ = 0;
    int64_t first_row_ = 0;
    int64_t pending_rows_ = 0;
    // The faces' listed groups known; the rows gathered, each as its face
    // (its entry there, which stays put while rows name it) and UTC hour,
    // summed when written: no allocation per row.
    std::unordered_map<std::string, std::string> listed_;
    Listed* last_ = nullptr;  // the entry found last, in listed_
    Listed unlisted_{"", "10000"};
    std::vector<std::pair<const Listed*, int64_t>> face_hours_;
    // The rows gathered under unlisted_: their places in face_hours_ and
    // their faces' uuid hashes; the face of the last of them.
    std::vector<std::pair<size_t, size_t>> unlisted_rows_;
    std::string last_unlisted_;
    // The faces counted per face too (those with a name), read once after
    // every drop, and the rows gathered of them, as face and UTC hour, over
    // the run of ROWIDs from face_first_row_ (face_rows_ in all, of any
    // face), kept over flushes until the per-face counts are written.
    std::unordered_set<std::string> named_;
    bool named_read_ = false;
    bool named_all_ = false;
    std::vector<std::pair<const std::string*, int64_t>> face_periods_;
    int64_t face_first_row_ = 0;
    int64_t face_rows_ = 0;
    bool face_contiguous_ = true;
};

// The writer's batch: while it lives, the face log rows and FACE_DATA
// writes of the thread are gathered into counts; flush writes them when due
// (a failure is logged and drops them: the rows are then read back by
// whoever counts).
class FaceLogCountsScope {
  public:
    FaceLogCountsScope(CppSQLite3DB& db, FaceLogCounts& counts);
    ~FaceLogCountsScope();
    FaceLogCountsScope(const FaceLogCountsScope&) = delete;
    FaceLogCountsScope& operator=(const FaceLogCountsScope&) = delete;
    void flush();
    void committed() { committed_ = true; }

  private:
    CppSQLite3DB& db_;
    FaceLogCounts& counts_;
    bool committed_ = false;
};

// Called after a face log row was inserted at rowid (UTC_TIMESTAMP utc), and
// after FACE_DATA rows of a face were written with group (as stored), which
// regroups the face's counted rows when needed (at once outside a writer
// batch). Both raise CppSQLite3Exception.
void face_log_row_added(CppSQLite3DB& db, int64_t rowid, int64_t utc, const std::string& uuid);
void face_group_written(CppSQLite3DB& db, const std::string& uuid, const std::string& group);
// Run by db_open after those: adds SYNC_RECEIVED, where the master remembers
// for a week which objects of its slaves it has stored (device, content key,
// UTC seconds), once (a no-op when it is there). The schema version is not
// changed.
void add_sync_received_table(CppSQLite3DB& db);
// Run by db_open after that: adds SYNC_OUTBOX, the objects for a master that
// the writer stores in a batch's own transaction (so a committed record
// always has its object) until the sync client moves them to its store.
// OBJ_IDX is the number the object takes there, 0 until the client gives it.
void add_sync_outbox_table(CppSQLite3DB& db);

// Creates mobile.db at the path, whole or not at all; errors are ignored.
void create_mobile_db(const std::string& path);
// mobile.db beside the database file (a bare name gives "mobile.db").
std::string mobile_db_path(const std::string& db_path);

// The folder of the database path, or DB in the application directory for
// a bare file name. Every reader of retail.db's neighbours uses it.
std::string data_dir(const std::string& db_path);

// Acts on db_switch.ini in the application directory. While the engine
// holds a connection the request stays for the next open.
void handle_db_switch(const std::string& db_path, bool engine_has_connection);

}  // namespace tlx
