// Database access classes over SQLite's C interface. SQLite result codes
// become CppSQLite3Exception, so callers write straight-line code in one try
// block and log every database error in one catch:
//
//     try { ... } catch (CppSQLite3Exception& e) { log_db_error("tag", e); }
#pragma once

#include <sqlite3.h>

#include <cstdint>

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

// Logs "<tag>: DB Error: <code name>, <message>".
void log_db_error(const char* tag, const CppSQLite3Exception& e);

class CppSQLite3Query {
  public:
    CppSQLite3Query();
    CppSQLite3Query(sqlite3* db, sqlite3_stmt* stmt, bool eof, bool owns_statement);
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

  private:
    void checkDB();
    void checkVM();
    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

class CppSQLite3DB {
  public:
    CppSQLite3DB();
    CppSQLite3DB(const CppSQLite3DB&) = delete;
    CppSQLite3DB& operator=(const CppSQLite3DB&) = delete;
    virtual ~CppSQLite3DB();

    void open(const char* path);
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

  private:
    void checkDB();
    sqlite3* db_;
    int busy_timeout_ms_;
};

}  // namespace tlx
