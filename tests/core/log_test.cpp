// The log channel seen by a host: the level table against the formats the
// sources log, the callback and threshold, the callback's re-entrancy rules,
// a healthy open's lines, and the application directory a host sets.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "core/util/util.h"
#include "support/support.h"
#include "tallyra.h"

namespace {

using tlx::LogLevel;

struct TableEntry {
    LogLevel level;
    const char* format;
};

// Each TLX_LOG_LINE entry of the .inc file becomes one initializer here, so a new entry is covered
// by the tests below without an edit. The level is pasted behind LogLevel::, so an entry must give
// the bare enumerator name.
const TableEntry kTable[] = {
#define TLX_LOG_LINE(level, format) {LogLevel::level, format},
#include "core/util/log_levels.inc"
#undef TLX_LOG_LINE
};

// Undoes the escapes a C string literal may hold in a log format.
std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as it is; the check also
        // keeps s[++i] inside the string.
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        // Only t, n and r are translated. After other backslashes the next character stands for
        // itself, which suits \" and \\.
        out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    }
    return out;
}

// The format of every log call in a source text: "log(" not preceded by a
// name character, then one or more adjacent string literals.
void formats_in(const std::string& text, const std::string& file,
                std::map<std::string, std::string>& out) {
    // The step of 4 is the length of "log(" and sits in the loop header, so the continue
    // statements below also move on to the next match.
    for (size_t at = text.find("log("); at != std::string::npos; at = text.find("log(", at + 4)) {
        if (at > 0) {
            char before = text[at - 1];
            // Skips longer names ending in log, such as dialog(, and member calls written x.log(
            // or p->log(.
            if (isalnum(static_cast<unsigned char>(before)) || before == '_' || before == '.' ||
                before == '>')
                continue;
            // A qualified call counts only when the five characters before the match are "tlx::",
            // so std::log( is left out. Testing at < 5 first keeps at - 5 from wrapping below
            // zero.
            if (before == ':' && (at < 5 || text.compare(at - 5, 5, "tlx::") != 0)) continue;
        }
        size_t i = at + 4;
        std::string format;
        bool literal = false;
        // Joins adjacent literals as the compiler does: "a %d " followed by "b" gives "a %d b".
        // The loop ends at the first character that is neither space nor a quote, normally the
        // comma or the closing parenthesis.
        for (;;) {
            while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
            if (i >= text.size() || text[i] != '"') break;
            size_t j = i + 1;
            while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
            format += text.substr(i + 1, j - i - 1);
            literal = true;
            i = j + 1;
        }
        // A match without a literal, such as a declaration of log, adds nothing. emplace keeps the
        // first file seen for a format, so logging one format from several places is allowed.
        if (literal) out.emplace(unescape(format), file);
    }
}

// Checks both directions: a format found in the sources must be in the table, and a table entry
// must be found in the sources. The scan works on plain text, so a call written inside a comment
// counts too.
TEST(LogLevels, EveryLoggedFormatIsListedOnceAndEveryEntryIsLogged) {
    std::map<std::string, LogLevel> table;
    for (const TableEntry& e : kTable)
        EXPECT_TRUE(table.emplace(e.format, e.level).second) << "listed twice: " << e.format;
    std::map<std::string, std::string> logged;
    namespace fs = std::filesystem;
    // Only these folders are searched, so a new source folder with log calls has to be added here.
    for (const char* dir : {"core", "records", "enroll", "rules", "notify", "sync", "devices"}) {
        for (const auto& entry : fs::recursive_directory_iterator(fs::path(TLX_SOURCE_DIR) / dir)) {
            std::string ext = entry.path().extension().string();
            if (ext != ".cpp" && ext != ".h") continue;
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            formats_in(text.str(), entry.path().string(), logged);
        }
    }
    // Stops with one clear message when the scan finds next to nothing; otherwise the last loop
    // would report nearly the whole table as never logged.
    ASSERT_GT(logged.size(), 100u) << "the source scan found too little";
    for (const auto& [format, file] : logged)
        EXPECT_TRUE(table.count(format))
            << "not in core/util/log_levels.inc: \"" << format << "\" (" << file << ")";
    for (const auto& [format, level] : table)
        EXPECT_TRUE(logged.count(format)) << "listed but never logged: \"" << format << "\"";
}

TEST(LogLevels, LinesThatReportAFailureOrAnAbsentOptionalPart) {
    struct Case {
        const char* format;
        LogLevel level;
    };
    // The lookup takes the format itself, with its % fields unexpanded, not the finished line. The
    // last row is a made-up format and pins what an unknown format gets: Debug.
    const Case cases[] = {
        {"tlx_cmd_queue_insert: Over db cmd queue size(%d).", LogLevel::Error},
        {"%s: DB Error: %s, %s", LogLevel::Error},
        {"db_open: open database error. id: %d, msg: %s", LogLevel::Error},
        {"tlx_restore_org_db: Restore database fail", LogLevel::Error},
        {"tlx_open_dbA: path is null", LogLevel::Warning},
        {"_tlx_face_record_update: Invalid weekday(%d)", LogLevel::Warning},
        {"tlx_check_ini: retail.ini content not OK", LogLevel::Warning},
        {"%s: db not open", LogLevel::Warning},
        // Optional parts a healthy installation may lack.
        {"tlx_load_plugin: load %s fail", LogLevel::Info},
        {"tlx_load_plugin: Load plugin(%s) fail", LogLevel::Info},
        {"get_httpd_port: Can not open %s", LogLevel::Info},
        {"tlx_load_config_ini: load %s fail, use default value", LogLevel::Info},
        {"tlx_close_db: Start...", LogLevel::Info},
        {"_tlx_face_record_update: [TLX_FACE] Place(%s) FaceId(%d)(%s) Sex(%d) Age(%d) "
         "Time(%02d:%02d:%02d) Group(%d) Conf(%d)",
         LogLevel::Debug},
        {"a format nobody logs: %d", LogLevel::Debug},
    };
    for (const Case& c : cases)
        EXPECT_EQ(static_cast<int>(tlx::log_level_of(c.format)), static_cast<int>(c.level))
            << c.format;
    // Every database error line is an error, wherever it is written.
    for (const TableEntry& e : kTable) {
        std::string f = e.format;
        if (f.find("DB Error") != std::string::npos ||
            f.find("database error") != std::string::npos) {
            EXPECT_EQ(static_cast<int>(e.level), static_cast<int>(LogLevel::Error)) << f;
        }
    }
}

// Receiver for the log callback, passed as its ctx. Lines may arrive on several threads, so the
// list is guarded by mu, while the counters are atomics that a test can read without the lock.
struct Collected {
    std::mutex mu;
    std::vector<std::pair<int32_t, std::string>> lines;
    std::atomic<int> calls{0};
    std::atomic<int32_t> nested_status{99};
    bool call_back_in = false;

    static void callback(void* ctx, int32_t level, const char* line) {
        auto* self = static_cast<Collected*>(ctx);
        self->calls++;
        {
            // The lock ends before the nested calls below. If one of them did hand a line back,
            // this callback would run again on the same thread and block on mu.
            std::lock_guard<std::mutex> lock(self->mu);
            self->lines.emplace_back(level, line);
        }
        if (self->call_back_in) {
            // Both break the rules; neither may recurse or deadlock.
            self->nested_status = tlx_set_log_callback(nullptr, nullptr);
            tlx_set_recycle(5);
        }
    }
    // Moves the lines out and leaves the list empty, so each call returns just what arrived since
    // the one before.
    std::vector<std::pair<int32_t, std::string>> take() {
        std::lock_guard<std::mutex> lock(mu);
        return std::move(lines);
    }
};

// Each row triggers one warning and one info line and compares the exact list, order included. At
// TLX_LOG_WARNING only the first arrives, at TLX_LOG_INFO both. There is no wait before take(), so
// a line must be delivered before the call that logs it returns.
TEST(LogCallback, GetsEachLineWithItsLevelUpToTheThreshold) {
    Collected got;
    ASSERT_EQ(tlx_set_log_callback(&Collected::callback, &got), TLX_OK);
    struct Case {
        int32_t threshold;
        bool warning_seen, info_seen;
    };
    const Case cases[] = {
        {TLX_LOG_WARNING, true, false}, {TLX_LOG_INFO, true, true},   {TLX_LOG_DEBUG, true, true},
        {TLX_LOG_ERROR, false, false},  {TLX_LOG_NONE, false, false},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(tlx_set_log_level(c.threshold), TLX_OK);
        tlx_open_dbA(nullptr);  // "tlx_open_dbA: path is null", a warning
        tlx_set_recycle(3);     // "tlx_set_recycle: set recycle keepday(3)", info
        auto lines = got.take();
        std::vector<std::pair<int32_t, std::string>> want;
        if (c.warning_seen) want.emplace_back(TLX_LOG_WARNING, "tlx_open_dbA: path is null");
        if (c.info_seen) want.emplace_back(TLX_LOG_INFO, "tlx_set_recycle: set recycle keepday(3)");
        EXPECT_EQ(lines, want) << "threshold " << c.threshold;
    }
    EXPECT_EQ(tlx_set_log_level(-1), TLX_ERR_INVALID_ARG);
    EXPECT_EQ(tlx_set_log_level(5), TLX_ERR_INVALID_ARG);
    ASSERT_EQ(tlx_set_log_callback(nullptr, nullptr), TLX_OK);
    // The loop ended at TLX_LOG_NONE, which would hide the warning whether or not the callback was
    // still set. Raising the level makes the empty list prove the removal.
    tlx_set_log_level(TLX_LOG_DEBUG);
    tlx_open_dbA(nullptr);
    EXPECT_TRUE(got.take().empty()) << "a removed callback was called";
    // The level outlives this test, and AHealthyOpenWritesNoFailureLine relies on Info being in
    // force when it runs in the same process.
    tlx_set_log_level(TLX_LOG_INFO);
}

// The line for 4 enters the callback, which tries to remove itself and is refused, then calls
// tlx_set_recycle(5), whose line is dropped. Only the line for 4 may be in the list.
TEST(LogCallback, CallingTheLibraryFromInsideNeitherRecursesNorChangesIt) {
    Collected got;
    got.call_back_in = true;
    ASSERT_EQ(tlx_set_log_callback(&Collected::callback, &got), TLX_OK);
    tlx_set_recycle(4);
    EXPECT_EQ(got.nested_status.load(), TLX_ERR_IN_CALLBACK);
    // The line tlx_set_recycle(5) logs from inside is not handed back.
    EXPECT_EQ(got.take(), (std::vector<std::pair<int32_t, std::string>>{
                              {TLX_LOG_INFO, "tlx_set_recycle: set recycle keepday(4)"}}));
    // With nesting off, one more line must arrive. That shows both that the refused removal
    // changed nothing and that delivery resumes once the callback has returned.
    got.call_back_in = false;
    tlx_set_recycle(6);
    EXPECT_EQ(got.take().size(), 1u) << "the callback stayed set";
    tlx_set_log_callback(nullptr, nullptr);
}

// Removing the callback has to wait for a call that is still running and let no new one start.
// Three threads log without pause while the callback is set and removed 50 times, so a late call
// would change the count or touch freed memory.
TEST(LogCallback, NoCallAfterItIsReplacedWhileOtherThreadsLog) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 3; ++t)
        loggers.emplace_back([&] {
            while (!stop) tlx_set_recycle(1);
        });
    for (int round = 0; round < 50; ++round) {
        auto* got = new Collected;
        ASSERT_EQ(tlx_set_log_callback(&Collected::callback, got), TLX_OK);
        // Waits for a first line so that the removal falls among running calls and not before the
        // threads have got going.
        tlx_test::wait_until([&] { return got->calls > 0; }, 5000);
        ASSERT_EQ(tlx_set_log_callback(nullptr, nullptr), TLX_OK);
        // The count is read after the removal returned; the short sleep gives a late call time to
        // show up before the second reading.
        int calls = got->calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(got->calls.load(), calls) << "called after it was removed";
        delete got;  // freeing ctx at once is safe
    }
    stop = true;
    for (auto& t : loggers) t.join();
}

TEST(LogCallback, AHealthyOpenWritesNoFailureLine) {
    tlx_test::write_file("retail.ini",
                         "[GENERAL]\ndevice_id=4d8f0f4e-6d0e-4a53-9c61-5a5f3f0c1a01\n"
                         "device_name=Shop\nkeep_day=30\ncam_count=2\n\n[CAM01]\ncam_name=In\n\n"
                         "[CAM02]\ncam_name=Out\n");
    Collected got;
    ASSERT_EQ(tlx_set_log_callback(&Collected::callback, &got), TLX_OK);
    std::filesystem::create_directories(tlx_test::path("DB"));
    ASSERT_EQ(tlx_open_dbU8(tlx_test::path("DB/retail.db").c_str()), TLX_OK);
    EXPECT_EQ(tlx_wait_stored(5000), TLX_OK);
    // Closing comes before the callback is removed, so the lines written during close are checked
    // as well.
    EXPECT_EQ(tlx_close_db(), TLX_OK);
    tlx_set_log_callback(nullptr, nullptr);
    auto lines = got.take();
    EXPECT_FALSE(lines.empty());
    for (const auto& [level, line] : lines) {
        // A larger number means more detail, so this bound excludes errors and warnings and the
        // next one excludes debug lines. Together they allow Info alone.
        EXPECT_GE(level, TLX_LOG_INFO) << line;
        EXPECT_LE(level, TLX_LOG_INFO) << "a debug line at the default level: " << line;
    }
}

// The rows depend on their order. The four refused paths come first and must not fix the
// directory; the first accepted one does. Naming the same directory again is fine, while a
// different one, though it exists, comes too late.
TEST(AppDir, SetBeforeFirstUseThenFixed) {
    namespace fs = std::filesystem;
    fs::create_directories(tlx_test::path("host/app"));
    tlx_test::write_file("host/a-file", "x");
    std::string app = tlx_test::path("host/app");
    struct Case {
        const char* path;
        int32_t status;
    };
    // The trailing slashes must be dropped: the final check expects app_dir() to equal the path
    // without them.
    const std::string with_slash = app + "//";
    const std::string file = tlx_test::path("host/a-file");
    const std::string missing = tlx_test::path("host/missing");
    const std::string other = tlx_test::path("host");
    const Case cases[] = {
        {nullptr, TLX_ERR_INVALID_ARG},         {"", TLX_ERR_INVALID_ARG},
        {missing.c_str(), TLX_ERR_INVALID_ARG}, {file.c_str(), TLX_ERR_INVALID_ARG},
        {with_slash.c_str(), TLX_OK},           {app.c_str(), TLX_OK},
        {other.c_str(), TLX_ERR_TOO_LATE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tlx_set_app_dir(c.path), c.status) << (c.path ? c.path : "(null)");
    // Set once, it wins over TLX_APP_DIR, which the test harness points elsewhere.
    EXPECT_EQ(tlx::app_dir(), app);
}

}  // namespace
