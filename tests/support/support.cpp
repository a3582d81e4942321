// Shared test fixtures.
#include "support/support.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "core/util/util.h"

namespace tlx_test {

// The static is set once, on the first call, and later calls return the same string. mkdtemp
// writes the chosen name into its argument, so the template goes into a writable buffer with its
// own NUL. An unset and an empty TMPDIR both mean /tmp.
const std::string& app_dir() {
    static const std::string* dir = [] {
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tlx-test-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        char* made = mkdtemp(buf.data());
        // The string is never deleted, so code that runs during process exit can still use it.
        auto* d = new std::string(made ? made : "/tmp");
        setenv("TLX_APP_DIR", d->c_str(), 1);
        return d;
    }();
    return *dir;
}

namespace {
// Sets TLX_APP_DIR before any test body runs.
const bool g_app_dir_ready = !app_dir().empty();
}  // namespace

LogCapture::LogCapture() {
    // The callback holds this and can run on the engine's threads while the test reads, so mu_
    // guards lines_.
    tlx::set_log_capture([this](const std::string& line) {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(line);
    });
}

LogCapture::~LogCapture() {
    // Removed in the destructor body, because mu_ and lines_, which the callback uses, are
    // destroyed right after it.
    tlx::set_log_capture(nullptr);
}

std::vector<std::string> LogCapture::lines() {
    std::lock_guard<std::mutex> lock(mu_);
    // A copy, so the caller can walk it without the lock while more lines arrive.
    return lines_;
}

bool LogCapture::contains(const std::string& text) {
    // Takes no lock here: count() locks mu_, and locking a std::mutex twice on one thread would
    // hang.
    return count(text) > 0;
}

bool LogCapture::contains_prefix(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& l : lines_)
        if (l.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

size_t LogCapture::count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_)
        if (l == text) ++n;
    return n;
}

size_t LogCapture::count_containing(const std::string& part) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_)
        if (l.find(part) != std::string::npos) ++n;
    return n;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
}

std::string path(const std::string& relative) {
    return tlx::path_join(app_dir(), relative);
}

void write_file(const std::string& relative, const std::string& content) {
    std::string p = path(relative);
    tlx::make_folders(tlx::dir_part(p));
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
}

std::vector<std::string> query_column(const std::string& db_path, const std::string& sql) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database.
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        // A failed open can still leave a handle that has to be closed; closing a null one does
        // nothing.
        sqlite3_close(db);
        ADD_FAILURE() << "cannot open " << db_path;
        return out;
    }
    // Waits up to 10 s for a lock held by another connection, such as the engine's.
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "bad SQL: " << sql << ": " << sqlite3_errmsg(db);
        sqlite3_close(db);
        return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(st, 0);
        out.emplace_back(t ? reinterpret_cast<const char*>(t) : "<null>");
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

std::vector<std::string> sqlite_rows(sqlite3* db, const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        // The error comes back as a row, so a test comparing rows shows the message. The
        // connection stays open, as it is the caller's.
        out.push_back(std::string("error: ") + sqlite3_errmsg(db));
        return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::string r;
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
            if (c) r += '|';
            const unsigned char* v = sqlite3_column_text(st, c);
            r += v ? reinterpret_cast<const char*>(v) : "NULL";
        }
        out.push_back(r);
    }
    sqlite3_finalize(st);
    return out;
}

std::string query_one(const std::string& db_path, const std::string& sql) {
    auto rows = query_column(db_path, sql);
    return rows.empty() ? std::string("<none>") : rows.front();
}

void set_env(const char* name, const char* value) {
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

bool wait_until(const std::function<bool()>& cond, int timeout_ms) {
    // The steady clock keeps the deadline right when the wall clock is changed.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check catches a condition that came true during the final sleep, and gives a
    // timeout of 0 one try.
    return cond();
}

void make_fifo(const std::string& relative) {
    std::string p = path(relative);
    ASSERT_EQ(tlx::make_folders(tlx::dir_part(p)), 0) << p;
    // mkfifo fails when the name exists, so a leftover goes first.
    unlink(p.c_str());
    ASSERT_EQ(mkfifo(p.c_str(), 0644), 0) << p;
}

bool finishes_within(const std::function<void()>& body, int timeout_ms,
                     const std::vector<std::string>& fifos) {
    std::atomic<bool> done{false};
    std::thread t([&] {
        body();
        done = true;
    });
    bool in_time = wait_until([&] { return done.load(); }, timeout_ms);
    // This loop has no time limit, so fifos must name each FIFO on which body can block. The
    // thread uses done and body by reference and has to be joined before they go.
    while (!done.load()) {
        for (const std::string& f : fifos) {
            // With O_NONBLOCK the open fails at once when nobody reads the FIFO, so this thread
            // never blocks here.
            int fd = open(path(f).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    t.join();
    return in_time;
}

}  // namespace tlx_test
