// Shared test fixtures: a temporary application directory per test, log
// capture, ini writers and small helpers for reading the database back.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tlx_test {

// Every test process gets a fresh application directory, set as
// TLX_APP_DIR before the engine reads it.
const std::string& app_dir();

// Collects log lines while alive.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines();
    bool contains(const std::string& text);  // a line equal to text
    bool contains_prefix(const std::string& prefix);
    size_t count(const std::string& text);
    // Lines that contain part anywhere.
    size_t count_containing(const std::string& part);
    void clear();

  private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

// Writes a file under the application directory (folders created).
void write_file(const std::string& relative, const std::string& content);
std::string path(const std::string& relative);

// Runs SQL on a fresh connection to a database file; returns the first
// column of every row as text.
std::vector<std::string> query_column(const std::string& db_path, const std::string& sql);
// Every row of sql on an open connection, its columns as text joined with
// '|' (NULL as "NULL"), in the order the statement gives; a statement that
// cannot be prepared gives one row "error: <message>".
std::vector<std::string> sqlite_rows(sqlite3* db, const std::string& sql);
std::string query_one(const std::string& db_path, const std::string& sql);

// Sets an environment variable for the engine to read; nullptr unsets it.
void set_env(const char* name, const char* value);

// Polls cond every 10 ms up to timeout_ms; true when it held.
bool wait_until(const std::function<bool()>& cond, int timeout_ms = 30000);

// Makes a FIFO under the application directory (folders created).
void make_fifo(const std::string& relative);

// Runs body on a thread of its own; true when it ends within timeout_ms.
// Otherwise the FIFOs given (application-relative) are opened for writing
// and closed until body ends, so a reader blocked on one sees its end and
// the test goes on; the result is then false.
bool finishes_within(const std::function<void()>& body, int timeout_ms,
                     const std::vector<std::string>& fifos);

}  // namespace tlx_test
