// Database access classes: thin, exception-raising wrappers over SQLite.
#include "core/db/db.h"

#include <sys/stat.h>

#include <cstring>

#include "core/util/util.h"

namespace tlx {

// Wraps SQLite handles in classes that turn failing result codes into CppSQLite3Exception, and
// keeps multi-statement units from being half committed. A CppSQLite3DB compiles statements; a
// statement or the connection itself produces queries that are already stepped to their first row.
// The exception constructor counts serious errors per thread, and DbTransaction compares that
// count with its own starting value to learn whether a statement was lost, even if the caller
// swallowed the error. A statement has to be reset before it is bound again, and a transaction
// belongs on one thread, because the counters are thread-local.
static const char kNotOpen[] = "Database not open";
static const char kNullVM[] = "Null Virtual Machine pointer";
static const char kBadIndex[] = "Invalid field index requested";
static const char kBadName[] = "Invalid field name requested";

// ---- CppSQLite3Exception ---------------------------------------------------

namespace {

// A plain counter: nothing to destroy at thread exit or at unload.
thread_local uint64_t t_hard_failures = 0;
// The counters only grow, so callers compare two readings instead of testing for zero. Copying an
// exception does not touch them, only raising a new one.
thread_local uint64_t t_permanent_failures = 0;
thread_local uint64_t t_errors_logged = 0;

// The mask keeps the primary code of an extended one: SQLITE_IOERR_READ is 266, and 266 & 0xff is
// 10, SQLITE_IOERR. SQLITE_BUSY is not in this list, so a busy error alone does not make
// DbTransaction::open() false.
bool leaves_statement_undone(int code) {
    switch (code & 0xff) {
        case SQLITE_FULL:
        case SQLITE_IOERR:
        case SQLITE_NOMEM:
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return true;
        default:
            return false;
    }
}

}  // namespace

uint64_t db_hard_failures() {
    return t_hard_failures;
}

// This grouping is separate from leaves_statement_undone(): SQLITE_FULL is transient and a hard
// failure, SQLITE_CORRUPT is permanent and a hard failure, SQLITE_BUSY is only transient.
// CPPSQLITE_ERROR (1000) masks to 232, which matches no case, so misuse of the wrappers is kOther.
DbFault db_fault_class(int code) {
    switch (code & 0xff) {
        case SQLITE_FULL:
        case SQLITE_IOERR:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_NOMEM:
        case SQLITE_PROTOCOL:
            return DbFault::kTransient;
        case SQLITE_READONLY:
        case SQLITE_CANTOPEN:
        case SQLITE_PERM:
        case SQLITE_AUTH:
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return DbFault::kPermanent;
        default:
            return DbFault::kOther;
    }
}

uint64_t db_permanent_failures() {
    return t_permanent_failures;
}

uint64_t db_errors_logged() {
    return t_errors_logged;
}

// Counts the error first, then copies the text, so a message from sqlite3_errmsg() stays readable
// after the connection is used again or closed. A null message becomes an empty string.
CppSQLite3Exception::CppSQLite3Exception(int code, const char* message, bool release_message)
    : code_(code) {
    if (leaves_statement_undone(code)) ++t_hard_failures;
    if (db_fault_class(code) == DbFault::kPermanent) ++t_permanent_failures;
    message_ = sqlite3_mprintf("%s[%d]: %s", errorCodeAsString(code), code, message ? message : "");
    // Only messages allocated by SQLite, such as the one from sqlite3_exec(), may be passed with
    // release_message set; they are freed here after the copy above.
    if (release_message && message) sqlite3_free(const_cast<char*>(message));
}

// Leaves the counters alone, so an error that is copied while being thrown is still counted once.
CppSQLite3Exception::CppSQLite3Exception(const CppSQLite3Exception& other)
    : code_(other.code_), message_(nullptr) {
    if (other.message_) message_ = sqlite3_mprintf("%s", other.message_);
}

CppSQLite3Exception::~CppSQLite3Exception() {
    if (message_) sqlite3_free(message_);
}

// Compares the whole code without masking, so an extended code such as 266 gives UNKNOWN_ERROR;
// the number in the exception's message still identifies it.
const char* CppSQLite3Exception::errorCodeAsString(int code) {
    switch (code) {
        case SQLITE_OK:
            return "SQLITE_OK";
        case SQLITE_ERROR:
            return "SQLITE_ERROR";
        case SQLITE_INTERNAL:
            return "SQLITE_INTERNAL";
        case SQLITE_PERM:
            return "SQLITE_PERM";
        case SQLITE_ABORT:
            return "SQLITE_ABORT";
        case SQLITE_BUSY:
            return "SQLITE_BUSY";
        case SQLITE_LOCKED:
            return "SQLITE_LOCKED";
        case SQLITE_NOMEM:
            return "SQLITE_NOMEM";
        case SQLITE_READONLY:
            return "SQLITE_READONLY";
        case SQLITE_INTERRUPT:
            return "SQLITE_INTERRUPT";
        case SQLITE_IOERR:
            return "SQLITE_IOERR";
        case SQLITE_CORRUPT:
            return "SQLITE_CORRUPT";
        case SQLITE_NOTFOUND:
            return "SQLITE_NOTFOUND";
        case SQLITE_FULL:
            return "SQLITE_FULL";
        case SQLITE_CANTOPEN:
            return "SQLITE_CANTOPEN";
        case SQLITE_PROTOCOL:
            return "SQLITE_PROTOCOL";
        case SQLITE_EMPTY:
            return "SQLITE_EMPTY";
        case SQLITE_SCHEMA:
            return "SQLITE_SCHEMA";
        case SQLITE_TOOBIG:
            return "SQLITE_TOOBIG";
        case SQLITE_CONSTRAINT:
            return "SQLITE_CONSTRAINT";
        case SQLITE_MISMATCH:
            return "SQLITE_MISMATCH";
        case SQLITE_MISUSE:
            return "SQLITE_MISUSE";
        case SQLITE_NOLFS:
            return "SQLITE_NOLFS";
        case SQLITE_AUTH:
            return "SQLITE_AUTH";
        case SQLITE_FORMAT:
            return "SQLITE_FORMAT";
        case SQLITE_RANGE:
            return "SQLITE_RANGE";
        case SQLITE_ROW:
            return "SQLITE_ROW";
        case SQLITE_DONE:
            return "SQLITE_DONE";
        case CPPSQLITE_ERROR:
            return "CPPSQLITE_ERROR";
        default:
            return "UNKNOWN_ERROR";
    }
}

void log_db_error(const char* tag, const CppSQLite3Exception& e) {
    ++t_errors_logged;
    log("%s: DB Error: %s, %s", tag, CppSQLite3Exception::errorCodeAsString(e.errorCode()),
        e.errorMessage());
}

// ---- CppSQLite3Query -------------------------------------------------------

CppSQLite3Query::CppSQLite3Query()
    : db_(nullptr), stmt_(nullptr), eof_(true), cols_(0), owns_(false), memo_(nullptr) {}

CppSQLite3Query::CppSQLite3Query(sqlite3* db, sqlite3_stmt* stmt, bool eof, bool owns,
                                 ColumnMemo* memo)
    : db_(db),
      stmt_(stmt),
      eof_(eof),
      cols_(sqlite3_column_count(stmt)),
      owns_(owns),
      memo_(memo) {}

// The source loses its statement pointer, so its destructor cannot finalise the statement a second
// time. Using the source afterwards raises the null-pointer error.
CppSQLite3Query::CppSQLite3Query(CppSQLite3Query&& o) noexcept
    : db_(o.db_), stmt_(o.stmt_), eof_(o.eof_), cols_(o.cols_), owns_(o.owns_), memo_(o.memo_) {
    o.stmt_ = nullptr;
    o.eof_ = true;
}

CppSQLite3Query& CppSQLite3Query::operator=(CppSQLite3Query&& o) {
    if (this != &o) {
        // An error from the old statement is dropped here: finalize() has already cleared the
        // pointer, and the assignment must still take over the new one.
        try {
            finalize();
        } catch (...) {
        }
        db_ = o.db_;
        stmt_ = o.stmt_;
        eof_ = o.eof_;
        cols_ = o.cols_;
        owns_ = o.owns_;
        memo_ = o.memo_;
        o.stmt_ = nullptr;
        o.eof_ = true;
    }
    return *this;
}

CppSQLite3Query::~CppSQLite3Query() {
    // finalize() can raise, and an exception must not leave a destructor.
    try {
        finalize();
    } catch (...) {
    }
}

void CppSQLite3Query::checkVM() {
    if (stmt_ == nullptr) throw CppSQLite3Exception(CPPSQLITE_ERROR, kNullVM, false);
}

// Valid indexes run from 0 to cols_ - 1, so a statement without result columns refuses every
// index.
void CppSQLite3Query::checkIndex(int index) {
    if (index < 0 || index > cols_ - 1)
        throw CppSQLite3Exception(CPPSQLITE_ERROR, kBadIndex, false);
}

// A default-constructed, moved-from or finalised query raises here instead of reporting the end of
// its rows.
bool CppSQLite3Query::eof() {
    checkVM();
    return eof_;
}

// Call it only while eof() is false. SQLite may start a finished statement over when it is stepped
// again, and eof_ would stay true meanwhile.
void CppSQLite3Query::nextRow() {
    checkVM();
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_DONE) {
        eof_ = true;
    } else if (rc == SQLITE_ROW) {
        // still on a row
    } else {
        // A statement the query does not own stays with its owner (which may
        // reuse it): reset it rather than finalising it under the owner.
        rc = owns_ ? sqlite3_finalize(stmt_) : sqlite3_reset(stmt_);
        // Clearing the pointer makes later calls raise and keeps the destructor from finalising
        // the statement again. The code thrown below is the failed step's, which both
        // sqlite3_finalize() and sqlite3_reset() return.
        stmt_ = nullptr;
        throw CppSQLite3Exception(rc, sqlite3_errmsg(db_), false);
    }
}

int CppSQLite3Query::numFields() {
    checkVM();
    return cols_;
}

// Matching is case-sensitive, and the first of several columns with the same name wins. An unknown
// or null name raises.
int CppSQLite3Query::fieldIndex(const char* name) {
    checkVM();
    if (name) {
        if (memo_) {
            for (const auto& [known, i] : *memo_) {
                // Compares addresses, not text, which makes the memo cheap to search. The strcmp()
                // below then confirms the hit, and a mismatch falls through to the full scan.
                if (known != name) continue;
                const char* col = sqlite3_column_name(stmt_, i);
                if (col && strcmp(name, col) == 0) return i;
                break;
            }
        }
        for (int i = 0; i < cols_; ++i) {
            const char* col = sqlite3_column_name(stmt_, i);
            if (col && strcmp(name, col) == 0) {
                // The limit of 64 bounds the list when names arrive at ever new addresses; beyond
                // it lookups still succeed through the scan.
                if (memo_ && memo_->size() < 64) memo_->emplace_back(name, i);
                return i;
            }
        }
    }
    throw CppSQLite3Exception(CPPSQLITE_ERROR, kBadName, false);
}

const char* CppSQLite3Query::fieldName(int index) {
    checkVM();
    checkIndex(index);
    return sqlite3_column_name(stmt_, index);
}

int CppSQLite3Query::fieldDataType(int index) {
    checkVM();
    checkIndex(index);
    return sqlite3_column_type(stmt_, index);
}

// The type is read before the value because SQLite converts NULL to 0, which would look like a
// stored zero, and because the reported type is no longer reliable after a conversion. The other
// typed getters follow the same order.
int CppSQLite3Query::getIntField(int index, int null_value) {
    if (fieldDataType(index) == SQLITE_NULL) return null_value;
    return sqlite3_column_int(stmt_, index);
}
int CppSQLite3Query::getIntField(const char* name, int null_value) {
    return getIntField(fieldIndex(name), null_value);
}

int64_t CppSQLite3Query::getInt64Field(int index, int64_t null_value) {
    if (fieldDataType(index) == SQLITE_NULL) return null_value;
    return sqlite3_column_int64(stmt_, index);
}
int64_t CppSQLite3Query::getInt64Field(const char* name, int64_t null_value) {
    return getInt64Field(fieldIndex(name), null_value);
}

double CppSQLite3Query::getFloatField(int index, double null_value) {
    if (fieldDataType(index) == SQLITE_NULL) return null_value;
    return sqlite3_column_double(stmt_, index);
}
double CppSQLite3Query::getFloatField(const char* name, double null_value) {
    return getFloatField(fieldIndex(name), null_value);
}

// The text belongs to SQLite and lasts only until the query moves to another row, the statement is
// reset or finalised, or the column is converted to another type. Copy it to keep it longer.
const char* CppSQLite3Query::getStringField(int index, const char* null_value) {
    if (fieldDataType(index) == SQLITE_NULL) return null_value;
    return reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
}
const char* CppSQLite3Query::getStringField(const char* name, const char* null_value) {
    return getStringField(fieldIndex(name), null_value);
}

const unsigned char* CppSQLite3Query::getBlobField(int index, int& length) {
    checkVM();
    checkIndex(index);
    // The blob is fetched before its size, so that the length describes the form just returned. A
    // NULL or empty value gives a null pointer and length 0; use fieldIsNull() to tell them apart.
    const unsigned char* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, index));
    length = sqlite3_column_bytes(stmt_, index);
    return p;
}
const unsigned char* CppSQLite3Query::getBlobField(const char* name, int& length) {
    return getBlobField(fieldIndex(name), length);
}

bool CppSQLite3Query::fieldIsNull(int index) {
    return fieldDataType(index) == SQLITE_NULL;
}
bool CppSQLite3Query::fieldIsNull(const char* name) {
    return fieldIsNull(fieldIndex(name));
}

// An owned statement is destroyed; a borrowed one is merely let go, without a reset. A borrowed
// statement left on a row therefore stays active until its owner resets or finalises it. Calling
// this twice is harmless, since the pointer is cleared before anything is raised.
void CppSQLite3Query::finalize() {
    if (owns_ && stmt_) {
        int rc = sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, sqlite3_errmsg(db_), false);
    } else if (!owns_) {
        stmt_ = nullptr;
    }
}

// ---- CppSQLite3Statement ---------------------------------------------------

CppSQLite3Statement::CppSQLite3Statement() : db_(nullptr), stmt_(nullptr) {}
CppSQLite3Statement::CppSQLite3Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

// Queries made by execQuery() point at the memo inside the statement object, so finish with them
// before moving or destroying it.
CppSQLite3Statement::CppSQLite3Statement(CppSQLite3Statement&& o) noexcept
    : db_(o.db_), stmt_(o.stmt_), memo_(std::move(o.memo_)) {
    o.stmt_ = nullptr;
    o.memo_.clear();
}

CppSQLite3Statement& CppSQLite3Statement::operator=(CppSQLite3Statement&& o) {
    if (this != &o) {
        try {
            finalize();
        } catch (...) {
        }
        db_ = o.db_;
        stmt_ = o.stmt_;
        memo_ = std::move(o.memo_);
        o.stmt_ = nullptr;
        o.memo_.clear();
    }
    return *this;
}

CppSQLite3Statement::~CppSQLite3Statement() {
    try {
        finalize();
    } catch (...) {
    }
}

void CppSQLite3Statement::checkDB() {
    if (db_ == nullptr) throw CppSQLite3Exception(CPPSQLITE_ERROR, kNotOpen, false);
}

void CppSQLite3Statement::checkVM() {
    if (stmt_ == nullptr) throw CppSQLite3Exception(CPPSQLITE_ERROR, kNullVM, false);
}

// Meant for statements that return no rows: a step that yields a row goes to the raising path.
// Success resets the statement, so it can be bound and run again, and its bound values survive
// that reset.
int CppSQLite3Statement::execDML() {
    checkDB();
    checkVM();
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_DONE) {
        // For a statement that is not an INSERT, UPDATE or DELETE, SQLite leaves the count of the
        // earlier one in place.
        int changes = sqlite3_changes(db_);
        rc = sqlite3_reset(stmt_);
        if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, sqlite3_errmsg(db_), false);
        return changes;
    }
    // Resetting after a failed step returns that step's error code and makes the statement
    // reusable by its owner.
    rc = sqlite3_reset(stmt_);
    throw CppSQLite3Exception(rc, sqlite3_errmsg(db_), false);
}

// Takes the first step itself, so the query already stands on the first row or at its end; read a
// row first, then call nextRow(). The query borrows the statement, which must outlive it.
CppSQLite3Query CppSQLite3Statement::execQuery() {
    checkDB();
    checkVM();
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_DONE) return CppSQLite3Query(db_, stmt_, true, false, &memo_);
    if (rc == SQLITE_ROW) return CppSQLite3Query(db_, stmt_, false, false, &memo_);
    rc = sqlite3_reset(stmt_);
    throw CppSQLite3Exception(rc, sqlite3_errmsg(db_), false);
}

// Indexes start at 1, and the statement must have been reset since its last step or SQLite refuses
// the binding. SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go at once.
// A null pointer is bound as an empty string; use bindNull() for NULL.
void CppSQLite3Statement::bind(int index, const char* value) {
    checkVM();
    int rc = sqlite3_bind_text(stmt_, index, value ? value : "", -1, SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, "Error binding string param", false);
}

void CppSQLite3Statement::bind(int index, int value) {
    checkVM();
    int rc = sqlite3_bind_int(stmt_, index, value);
    if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, "Error binding int param", false);
}

void CppSQLite3Statement::bind(int index, int64_t value) {
    checkVM();
    int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, "Error binding int param", false);
}

void CppSQLite3Statement::bind(int index, double value) {
    checkVM();
    int rc = sqlite3_bind_double(stmt_, index, value);
    if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, "Error binding double param", false);
}

// A null pointer counts as an empty blob whatever the length says.
void CppSQLite3Statement::bind(int index, const unsigned char* blob, int length) {
    checkVM();
    // A zero-length blob stays a blob (not NULL): "no data" is X''.
    int rc = blob && length > 0 ? sqlite3_bind_blob(stmt_, index, blob, length, SQLITE_TRANSIENT)
                                : sqlite3_bind_zeroblob(stmt_, index, 0);
    if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, "Error binding blob param", false);
}

void CppSQLite3Statement::bindNull(int index) {
    checkVM();
    int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, "Error binding null param", false);
}

// sqlite3_reset() repeats the error of the last step, which is why this can raise. Bound values
// are kept, so a parameter that is not bound again carries its old value into the next run.
void CppSQLite3Statement::reset() {
    if (stmt_) {
        int rc = sqlite3_reset(stmt_);
        if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, sqlite3_errmsg(db_), false);
    }
}

void CppSQLite3Statement::finalize() {
    if (stmt_) {
        int rc = sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, sqlite3_errmsg(db_), false);
    }
}

// ---- CppSQLite3DB ----------------------------------------------------------

CppSQLite3DB::CppSQLite3DB() : db_(nullptr), busy_timeout_ms_(60000) {}

CppSQLite3DB::~CppSQLite3DB() {
    close();
}

void CppSQLite3DB::checkDB() {
    if (db_ == nullptr) throw CppSQLite3Exception(CPPSQLITE_ERROR, kNotOpen, false);
}

void CppSQLite3DB::open(const char* path, const char* vfs, bool read_only, DbCalls calls) {
    // Opening again replaces the connection instead of leaking it.
    close();
    // SQLite would wait for good on a FIFO at the path, and read a device as
    // pages: anything there but a regular file is refused before it opens.
    struct stat st;
    // A null or empty path skips the check because SQLite opens a temporary database for it. A
    // path that stat() cannot find also passes, leaving SQLite to create the file or report the
    // failure.
    if (path != nullptr && *path != '\0' && stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        log("db_open: %s is not a regular file, unreadable", path);
        throw CppSQLite3Exception(SQLITE_CANTOPEN, "not a regular file", false);
    }
    int flags = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (calls == DbCalls::caller_serialized) flags |= SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path ? path : "", &db_, flags, vfs);
    if (rc != SQLITE_OK) {
        // The message is copied into the exception before close(), because sqlite3_errmsg() reads
        // it from the handle that close() releases.
        CppSQLite3Exception e(rc, sqlite3_errmsg(db_), false);
        // A failed open is not an open connection: release SQLite's handle
        // so isOpen() tells the truth and later calls raise "Database not open".
        close();
        throw e;
    }
    // The time-out belongs to the SQLite connection, so each open applies it anew: 60000 ms at
    // first, later whatever setBusyTimeout() last stored.
    setBusyTimeout(busy_timeout_ms_);
}

// Cached statements are finalised before the connection goes, and references from cached() end
// here. sqlite3_close_v2() accepts statements still held elsewhere and frees the connection after
// the last of them is finalised.
void CppSQLite3DB::close() {
    cache_.clear();
    consumer_values_.clear();
    if (db_) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

// Only the first statement in the text is compiled. Text holding nothing but blanks or comments
// compiles to a null statement, which raises when it is bound or run.
CppSQLite3Statement CppSQLite3DB::compileStatement(const char* sql) {
    checkDB();
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, sqlite3_errmsg(db_), false);
    return CppSQLite3Statement(db_, stmt);
}

// Runs each statement in the text in turn and stops at the first error; those before it keep their
// effect unless a transaction surrounds them. The result is the row count of the last INSERT,
// UPDATE or DELETE, not a total.
int CppSQLite3DB::execDML(const char* sql) {
    checkDB();
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, err, true);
    return sqlite3_changes(db_);
}

CppSQLite3Query CppSQLite3DB::execQuery(const char* sql) {
    checkDB();
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, sqlite3_errmsg(db_), false);
    rc = sqlite3_step(stmt);
    // The query owns this statement, unlike one from CppSQLite3Statement::execQuery(), and
    // finalises it; no memo is passed, so names are scanned on each lookup.
    if (rc == SQLITE_DONE) return CppSQLite3Query(db_, stmt, true, true);
    if (rc == SQLITE_ROW) return CppSQLite3Query(db_, stmt, false, true);
    rc = sqlite3_finalize(stmt);
    throw CppSQLite3Exception(rc, sqlite3_errmsg(db_), false);
}

int64_t CppSQLite3DB::lastRowId() {
    checkDB();
    return sqlite3_last_insert_rowid(db_);
}

void CppSQLite3DB::setBusyTimeout(int ms) {
    checkDB();
    busy_timeout_ms_ = ms;
    sqlite3_busy_timeout(db_, ms);
}

void CppSQLite3DB::checkpoint() {
    if (db_) sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

// The lookup uses the address of sql: equal text at two addresses is compiled twice, and a buffer
// refilled with other text would get the old statement back. Asking again for the same text resets
// the statement, so a query still reading from it must be finished first.
CppSQLite3Statement& CppSQLite3DB::cached(const char* sql) {
    checkDB();
    auto it = cache_.find(sql);
    if (it == cache_.end()) {
        // Compiling comes before the insertion, so SQL that fails to compile leaves no entry
        // behind.
        auto st = std::make_unique<CppSQLite3Statement>(compileStatement(sql));
        it = cache_.emplace(sql, std::move(st)).first;
    } else {
        it->second->reset();
    }
    return *it->second;
}

void rollback_if_open(CppSQLite3DB& db, const char* tag) {
    // Autocommit is on exactly when no transaction is open, and a rollback would then be an error.
    if (db.handle() == nullptr || sqlite3_get_autocommit(db.handle())) return;
    try {
        db.execDML("rollback");
    } catch (CppSQLite3Exception& e) {
        // The connection gives the transaction up by itself when a rollback
        // fails; only the log can say so.
        if (tag != nullptr) log_db_error(tag, e);
    }
}

DbTransaction::DbTransaction(CppSQLite3DB& db, const char* begin_sql, Mode mode) : db_(db) {
    // With kOwn the connection must not be inside a transaction already: the begin would fail, and
    // the handler below rolls back whatever is open, the caller's work included.
    joined_ =
        mode == kJoinOpen && db_.handle() != nullptr && sqlite3_get_autocommit(db_.handle()) == 0;
    if (!joined_) {
        try {
            db_.execDML(begin_sql);
        } catch (CppSQLite3Exception&) {
            // A failed begin may still leave a transaction open, and every
            // later begin on the connection would then fail the same way.
            rollback_if_open(db_, nullptr);
            throw;
        }
    }
    // A joined transaction is guarded the same way while this unit runs:
    // once SQLite has rolled the caller's transaction back, the rest of the
    // unit cannot commit alone either.
    active_ = true;
    // Only failures after this point count against the transaction. If the count is 3 here and an
    // insert fails with SQLITE_FULL, it becomes 4 and open() stays false from then on.
    failures_at_begin_ = db_hard_failures();
    // SQLite keeps one commit hook per connection, so this replaces any other, and finish()
    // removes it without restoring the earlier one. The hook holds this object's address, which is
    // why the class cannot be copied.
    sqlite3_commit_hook(db_.handle(), &DbTransaction::on_commit, this);
}

DbTransaction::~DbTransaction() {
    rollback();
}

int DbTransaction::on_commit(void* self) {
    // Non-zero turns the commit into a rollback: only this transaction's
    // own commit may pass while it is alive.
    return static_cast<DbTransaction*>(self)->committing_ ? 0 : 1;
}

// Needs both an open transaction in SQLite and an unchanged failure count: the first catches a
// full rollback, the second a statement that was undone alone.
bool DbTransaction::open() const {
    return (active_ || joined_) && db_.handle() != nullptr &&
           sqlite3_get_autocommit(db_.handle()) == 0 && db_hard_failures() == failures_at_begin_;
}

void DbTransaction::ensure_open() const {
    if (!open())
        throw CppSQLite3Exception(SQLITE_ABORT, "transaction rolled back by the database", false);
}

// Removes the hook before the object goes away, and at most once. Clearing active_ also turns a
// later rollback() or the destructor into a no-op.
void DbTransaction::finish() {
    if (!active_) return;
    active_ = false;
    if (db_.handle() != nullptr) sqlite3_commit_hook(db_.handle(), nullptr, nullptr);
}

void DbTransaction::commit() {
    if (joined_) {
        // The caller's transaction decides; this unit only ends.
        bool alive = open();
        // The hook has to be gone before control returns to the caller, or it would turn the
        // caller's own commit into a rollback.
        finish();
        if (!alive)
            throw CppSQLite3Exception(SQLITE_ABORT, "transaction rolled back by the database",
                                      false);
        return;
    }
    if (!open()) {
        // SQLite may have rolled back only a statement: the rest goes too.
        rollback_if_open(db_, nullptr);
        finish();
        throw CppSQLite3Exception(SQLITE_ABORT, "transaction rolled back by the database", false);
    }
    // Lets on_commit() accept this one commit; without it the hook would turn it into a rollback.
    committing_ = true;
    try {
        db_.execDML("commit");
    } catch (CppSQLite3Exception&) {
        committing_ = false;
        // A commit that fails, for example with SQLITE_BUSY, can leave the transaction open, which
        // would make the next begin on the connection fail.
        rollback_if_open(db_, nullptr);
        finish();
        throw;
    }
    committing_ = false;
    finish();
}

// For a joined transaction nothing is undone: this unit's writes stay in the caller's transaction,
// and the caller decides about them.
void DbTransaction::rollback() {
    if (!active_) return;
    // A joined transaction is the caller's to end.
    if (!joined_) rollback_if_open(db_, nullptr);
    finish();
}

// Has to be called outside a transaction, since it begins its own. If a statement raises, the
// destructor of txn rolls back while the exception passes to the caller; an empty list just begins
// and commits.
void run_in_transaction(CppSQLite3DB& db, const std::vector<const char*>& statements,
                        const char* begin_sql) {
    DbTransaction txn(db, begin_sql);
    for (const char* sql : statements) db.execDML(sql);
    txn.commit();
}

void run_in_transaction(CppSQLite3DB& db, std::initializer_list<const char*> statements,
                        const char* begin_sql) {
    run_in_transaction(db, std::vector<const char*>(statements), begin_sql);
}

// Stops at the first binding that raises, leaving earlier ones in place. With first = 3 and two
// values, parameters 3 and 4 are bound. Text and blob arguments are borrowed pointers that must
// stay valid until this returns; bind() has SQLite copy them.
void bind_args(CppSQLite3Statement& st, const SqlArg* args, size_t n, int first) {
    for (size_t k = 0; k < n; ++k) {
        const SqlArg& a = args[k];
        int index = first + static_cast<int>(k);
        switch (a.kind) {
            case SqlArg::Int:
                // The cast loses nothing, because an Int argument was built from an int and only
                // widened for storage.
                st.bind(index, static_cast<int>(a.i));
                break;
            case SqlArg::Int64:
                st.bind(index, a.i);
                break;
            case SqlArg::Double:
                st.bind(index, a.d);
                break;
            case SqlArg::Text:
                st.bind(index, a.s);
                break;
            case SqlArg::Blob:
                st.bind(index, reinterpret_cast<const unsigned char*>(a.s), a.len);
                break;
            case SqlArg::Null:
                st.bindNull(index);
                break;
        }
    }
}

void bind_args(CppSQLite3Statement& st, std::initializer_list<SqlArg> args, int first) {
    bind_args(st, args.begin(), args.size(), first);
}

}  // namespace tlx
