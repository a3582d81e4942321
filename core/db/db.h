// Database access classes over SQLite's C interface. SQLite result codes
// become CppSQLite3Exception, so callers write straight-line code in one try
// block and log every database error in one catch:
//
//     try { ... } catch (CppSQLite3Exception& e) { log_db_error("tag", e); }
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace tlx {

constexpr int CPPSQLITE_ERROR = 1000;

class CppSQLite3Exception {
  public:
    CppSQLite3Exception(int code, const char* message, bool release_message);
    CppSQLite3Exception(const CppSQLite3Exception& other);
    CppSQLite3Exception& operator=(const CppSQLite3Exception&) = delete;
    virtual ~CppSQLite3Exception();
    int errorCode() const { return code_; }
    const char* errorMessage() const { return message_ ? message_ : ""; }
    static const char* errorCodeAsString(int code);

  private:
    int code_;
    char* message_;
};

// Errors raised on this thread that can leave a statement undone while its
// transaction goes on (SQLITE_FULL, SQLITE_IOERR, SQLITE_NOMEM,
// SQLITE_CORRUPT, SQLITE_NOTADB): a statement with triggers or of several
// rows is rolled back alone, so whatever caught the error would otherwise
// commit the rest of its record without it. DbTransaction counts them.
uint64_t db_hard_failures();

// How a database error bears on the unit of work it ended. Transient: the
// same unit may succeed later unchanged (a full disk, an I/O error, a lock
// held past the busy time-out, memory). Permanent: nothing written to this
// file can succeed until an operator acts (a read-only or unopenable file,
// no permission, an authoriser's refusal, a corrupt file). Other: the one
// statement was wrong (a constraint, a bad value); the rest of the unit is
// unaffected.
enum class DbFault { kOther, kTransient, kPermanent };
DbFault db_fault_class(int code);
// Errors of the permanent class raised on this thread, and database errors
// logged on this thread through log_db_error: a caller compares the counts
// around a step to learn whether the step failed, even when the step caught
// and logged its own error.
uint64_t db_permanent_failures();
uint64_t db_errors_logged();

// Logs "<tag>: DB Error: <code name>, <message>".
void log_db_error(const char* tag, const CppSQLite3Exception& e);

// Column numbers a statement's queries looked up by name, keyed by the
// address of the name the caller passed (hot-path names are literals). A hit
// is confirmed against the column's own name, so a reused address can never
// give another column.
using ColumnMemo = std::vector<std::pair<const char*, int>>;

class CppSQLite3Query {
  public:
    CppSQLite3Query();
    CppSQLite3Query(sqlite3* db, sqlite3_stmt* stmt, bool eof, bool owns_statement,
                    ColumnMemo* memo = nullptr);
    CppSQLite3Query(CppSQLite3Query&& other) noexcept;
    CppSQLite3Query& operator=(CppSQLite3Query&& other);
    CppSQLite3Query(const CppSQLite3Query&) = delete;
    CppSQLite3Query& operator=(const CppSQLite3Query&) = delete;
    virtual ~CppSQLite3Query();

    bool eof();
    void nextRow();
    int numFields();
    int fieldIndex(const char* name);
    const char* fieldName(int index);
    int fieldDataType(int index);
    int getIntField(int index, int null_value = 0);
    int getIntField(const char* name, int null_value = 0);
    int64_t getInt64Field(int index, int64_t null_value = 0);
    int64_t getInt64Field(const char* name, int64_t null_value = 0);
    double getFloatField(int index, double null_value = 0.0);
    double getFloatField(const char* name, double null_value = 0.0);
    const char* getStringField(int index, const char* null_value = "");
    const char* getStringField(const char* name, const char* null_value = "");
    const unsigned char* getBlobField(int index, int& length);
    const unsigned char* getBlobField(const char* name, int& length);
    bool fieldIsNull(int index);
    bool fieldIsNull(const char* name);
    void finalize();

  private:
    void checkVM();
    void checkIndex(int index);
    sqlite3* db_;
    sqlite3_stmt* stmt_;
    bool eof_;
    int cols_;
    bool owns_;
    ColumnMemo* memo_;  // the statement's, for by-name reads; may be null
};

class CppSQLite3Statement {
  public:
    CppSQLite3Statement();
    CppSQLite3Statement(sqlite3* db, sqlite3_stmt* stmt);
    CppSQLite3Statement(CppSQLite3Statement&& other) noexcept;
    CppSQLite3Statement& operator=(CppSQLite3Statement&& other);
    CppSQLite3Statement(const CppSQLite3Statement&) = delete;
    CppSQLite3Statement& operator=(const CppSQLite3Statement&) = delete;
    virtual ~CppSQLite3Statement();

    int execDML();
    CppSQLite3Query execQuery();
    void bind(int index, const char* value);
    void bind(int index, int value);
    void bind(int index, int64_t value);
    void bind(int index, double value);
    void bind(int index, const unsigned char* blob, int length);
    void bindNull(int index);
    void reset();
    void finalize();
    // The compiled statement, for status counters (sqlite3_stmt_status) and
    // stepping a statement that returns rows it changed.
    sqlite3_stmt* handle() { return stmt_; }

  private:
    void checkDB();
    void checkVM();
    sqlite3* db_;
    sqlite3_stmt* stmt_;
    ColumnMemo memo_;
};

// Who serialises the calls on a connection: SQLite's own mutex, taken on
// every call (the default), or the caller, whose own lock is held around
// every use of the connection, its statements and its handle, so SQLite
// takes none (SQLITE_OPEN_NOMUTEX).
enum class DbCalls { sqlite_serialized, caller_serialized };

class CppSQLite3DB {
  public:
    CppSQLite3DB();
    CppSQLite3DB(const CppSQLite3DB&) = delete;
    CppSQLite3DB& operator=(const CppSQLite3DB&) = delete;
    virtual ~CppSQLite3DB();

    // vfs names a registered SQLite VFS; nullptr is the default one. A
    // read-only open never creates or writes the file.
    void open(const char* path, const char* vfs = nullptr, bool read_only = false,
              DbCalls calls = DbCalls::sqlite_serialized);
    void close();
    bool isOpen() const { return db_ != nullptr; }
    CppSQLite3Statement compileStatement(const char* sql);
    int execDML(const char* sql);
    CppSQLite3Query execQuery(const char* sql);
    int64_t lastRowId();
    void setBusyTimeout(int ms);
    // WAL checkpoint in TRUNCATE mode over all attached databases; never raises.
    void checkpoint();
    sqlite3* handle() { return db_; }
    // A statement compiled once per connection and kept until close; it is
    // reset before it is handed out, so a caller binds every parameter and
    // executes it as if freshly compiled. For SQL literals of the hot paths
    // (the text must outlive the connection).
    CppSQLite3Statement& cached(const char* sql);
    // A value per connection for a consumer above the core (what it learnt
    // of this database, say), keyed by an address of the consumer's own;
    // zero until set, and dropped whenever the connection opens or closes.
    int64_t& consumer_value(const void* key) { return consumer_values_[key]; }

  private:
    void checkDB();
    sqlite3* db_;
    int busy_timeout_ms_;
    // Keyed by the address of the SQL text: hot-path texts are literals.
    std::unordered_map<const char*, std::unique_ptr<CppSQLite3Statement>> cache_;
    std::unordered_map<const void*, int64_t> consumer_values_;
};

// One bound value. Statements bind their parameters in order from a list:
//     bind_args(st, {device_id, cam_idx, date_text});
struct SqlArg {
    enum Kind { Int, Int64, Double, Text, Blob, Null } kind;
    int64_t i = 0;
    double d = 0;
    const char* s = nullptr;
    int len = 0;
    SqlArg(int v) : kind(Int), i(v) {}
    SqlArg(int64_t v) : kind(Int64), i(v) {}
    SqlArg(double v) : kind(Double), d(v) {}
    SqlArg(const char* v) : kind(Text), s(v) {}
    SqlArg(const std::string& v) : kind(Text), s(v.c_str()) {}
    static SqlArg blob(const void* data, int length) {
        SqlArg a(static_cast<const char*>(data));
        a.kind = Blob;
        a.len = length;
        return a;
    }
    static SqlArg null() {
        SqlArg a(0);
        a.kind = Null;
        return a;
    }
};

// Ends a transaction left open on the connection (after a failed statement
// or commit); a failing rollback is logged under tag when one is given.
// Never raises.
void rollback_if_open(CppSQLite3DB& db, const char* tag);

// One transaction of several statements on a connection. When a statement
// fails with SQLITE_FULL, SQLITE_IOERR, SQLITE_BUSY or SQLITE_NOMEM, SQLite
// may roll the whole transaction back by itself; every statement after that
// would commit on its own, outside any transaction. While a DbTransaction is
// alive it installs a commit hook on the connection that turns any commit
// but its own into a rollback, so once the transaction is lost a later write
// fails (SQLITE_CONSTRAINT) instead of being committed alone. Code that
// catches a statement's error and goes on asks open() before its next step
// and stops once it is false. open() is also false once a statement on this
// thread failed with one of the errors db_hard_failures() counts, even when
// SQLite rolled back only that statement: the unit is then incomplete, and
// commit() rolls it back and raises.
//
//     DbTransaction txn(db, "begin immediate transaction");  // raises if begin fails
//     for (Step& s : steps) {
//         run(db, s);                  // may catch and log its own errors
//         if (!txn.open()) break;      // rolled back by SQLite: stop here
//     }
//     txn.commit();                    // raises if lost or the commit fails
//
// With kJoinOpen, a connection that is already inside a transaction (the
// caller's own) is joined instead: nothing is begun, committed or rolled
// back, open() still tells whether that transaction lives, and the commit
// hook guards the unit the same way until commit() or the destructor.
//
// The destructor rolls back a transaction that is still open; nothing but
// the constructor and commit() raises. One per connection at a time (the
// connection's commit hook is its own while it lives), used under the lock
// that serialises the connection's users.
class DbTransaction {
  public:
    enum Mode { kOwn, kJoinOpen };
    explicit DbTransaction(CppSQLite3DB& db, const char* begin_sql = "begin transaction",
                           Mode mode = kOwn);
    DbTransaction(const DbTransaction&) = delete;
    DbTransaction& operator=(const DbTransaction&) = delete;
    ~DbTransaction();
    // True while the transaction is still open on the connection.
    bool open() const;
    // Raises CppSQLite3Exception(SQLITE_ABORT) when SQLite has rolled the
    // transaction back.
    void ensure_open() const;
    // Commits; raises when the transaction was lost or the commit fails, in
    // which case whatever is left open has been rolled back.
    void commit();
    // Ends the transaction without committing; never raises.
    void rollback();

  private:
    static int on_commit(void* self);
    void finish();
    CppSQLite3DB& db_;
    bool joined_ = false;
    bool active_ = false;
    bool committing_ = false;
    uint64_t failures_at_begin_ = 0;
};

// Runs the statements in order in one transaction (begin_sql opens it);
// raises on the first failure after rolling the transaction back.
void run_in_transaction(CppSQLite3DB& db, std::initializer_list<const char*> statements,
                        const char* begin_sql = "begin transaction");
void run_in_transaction(CppSQLite3DB& db, const std::vector<const char*>& statements,
                        const char* begin_sql = "begin transaction");

// Binds the values at parameter indexes first, first + 1, ...
void bind_args(CppSQLite3Statement& st, std::initializer_list<SqlArg> args, int first = 1);
void bind_args(CppSQLite3Statement& st, const SqlArg* args, size_t n, int first = 1);

// Fills vfs as a layer over root (kept in pAppData): a version 2 VFS named
// name whose files are file_bytes of the layer's own followed by root's,
// and whose every method but xOpen goes straight to root. The caller sets
// xOpen and registers it. Used by the log-buffering VFS and the tests'
// fault layer.
void init_layered_vfs(sqlite3_vfs& vfs, sqlite3_vfs* root, const char* name, int file_bytes);

// The name of a VFS over SQLite's default one that gathers a connection's
// write-ahead-log frame writes into few large writes per commit
// (wal_buffer.cpp); registered at first call. nullptr when it cannot be
// registered, which opens with the default VFS.
const char* wal_buffer_vfs();

}  // namespace tlx
