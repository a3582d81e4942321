// A real PostgreSQL server for tests: a fresh cluster in a temporary folder,
// listening on a loopback port, run as an unprivileged user when the test
// runs as root. Clients log in with a password over TCP.
#pragma once

#include <string>
#include <vector>

namespace tlx_test {

class PgServer {
  public:
    // Finds the server's programs (the PostgreSQL 15 package's folder first,
    // then PATH), makes the cluster and starts it.
    PgServer();
    ~PgServer();  // stops the server at once and removes its folder
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    // Non-empty when the programs are missing: the test skips with it.
    const std::string& missing() const { return missing_; }
    // Non-empty when a step failed, with the server's log.
    const std::string& error() const { return error_; }
    bool running() const { return running_; }
    int port() const { return port_; }

    static constexpr const char* kUser = "tallyra";
    static constexpr const char* kPassword = "pg-test-secret";
    // postgresql://tallyra[:password]@127.0.0.1:port/postgres
    std::string url(bool with_password = true) const;

    // Ends every server process at once, as a crash would (no checkpoint,
    // recovery at the next start).
    bool crash();
    bool start();

  private:
    bool run(const std::vector<std::string>& args, const std::string& name);
    std::string bin_;
    std::string dir_;
    std::string missing_;
    std::string error_;
    int port_ = 0;
    bool as_nobody_ = false;
    bool running_ = false;
};

// Every row of sql on the server of url, columns joined with '|'; one row
// "error: ..." when the query fails.
std::vector<std::string> pg_rows(const std::string& url, const std::string& sql);
std::string pg_one(const std::string& url, const std::string& sql);

}  // namespace tlx_test

namespace tlx_test {

// Compares every table of schema on the server with the engine table of the
// same name (case aside) in the database file, row for row: each column the
// engine has, rendered alike on both sides (numbers to four places, local
// times as text, UTC times as epoch seconds), and the engine's rowid where
// the server keeps one. Empty when all match; otherwise one line per table
// that differs; the export's own tables (tallyra_export_*) are left out. tables
// receives the names compared and their row counts.
std::string export_diff(const std::string& db_path, const std::string& url,
                        const std::string& schema, std::vector<std::string>* tables = nullptr);

}  // namespace tlx_test
