// The runtime layer: threads, events, the readers-writer lock, time text,
// log lines, the web server port reader, folders, identifiers, random
// numbers, text conversions and socket helpers.
#include "core/util/util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "core/config/ini.h"
#include "support/support.h"

using tlx_test::LogCapture;

// ---- Threads, events, locks ------------------------------------------------

TEST(HalvekThread, SecondStartWithoutJoinRaises) {
    tlx::HalvekThread t;
    // The arguments are manual reset and initial state, so this event starts clear and holds the
    // thread body until set() is called.
    tlx::Event release(true, false);
    EXPECT_FALSE(t.running());
    EXPECT_EQ(t.id(), 0u);
    // The body borrows release by reference, and release is destroyed before t, so the join has to
    // come before the end of the scope.
    t.start([&] { release.wait(10000); });
    EXPECT_TRUE(t.running());
    try {
        t.start([] {});
        // Records the failure without leaving the test, so the thread is still released and joined
        // below.
        ADD_FAILURE() << "second start did not raise";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Can't not run HalvekThread that already running");
    }
    // Must come before join(), which would otherwise sit out the body's 10 second wait.
    release.set();
    t.join();
    EXPECT_FALSE(t.running());
    t.join();  // nothing to join: returns at once

    // After a join the object can run a thread again.
    std::atomic<bool> ran{false};
    t.start([&] { ran = true; });
    t.join();
    EXPECT_TRUE(ran);
}

TEST(Event, ManualAndAutoReset) {
    tlx::Event manual(true, true);
    EXPECT_TRUE(manual.wait(0));
    EXPECT_TRUE(manual.wait(0));  // stays signalled
    manual.reset();
    EXPECT_FALSE(manual.wait(20));
    EXPECT_FALSE(manual.is_set());

    tlx::Event automatic(false, false);
    EXPECT_FALSE(automatic.wait(0));
    automatic.set();
    EXPECT_TRUE(automatic.wait(0));
    EXPECT_FALSE(automatic.wait(20));  // the successful wait cleared it
    EXPECT_FALSE(automatic.wait(-5));  // negative time-out: a poll
}

TEST(Event, SetFromAnotherThreadWakesWaiters) {
    // A manual event releases every waiter; an effectively infinite time-out
    // still waits instead of overflowing into an immediate time-out.
    tlx::Event go(true, false);
    // Counts only waits that returned true, so a total of 3 means that no waiter timed out.
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (go.wait(INT64_MAX)) ++woken;
        });
    // Gives the waiters time to block first. The count holds either way, because a manual event
    // stays set for a thread that arrives late.
    tlx::sleep_ms(20);
    go.set();
    for (auto& w : waiters) w.join();
    EXPECT_EQ(woken.load(), 3);

    // An auto-reset event releases one waiter per set.
    tlx::Event one(false, false);
    std::atomic<int> got{0};
    std::thread a([&] { got += one.wait(5000) ? 1 : 0; });
    std::thread b([&] { got += one.wait(5000) ? 1 : 0; });
    one.set();
    // The second set() has to wait until the first was consumed. The event holds a flag and not a
    // count, so two sets in a row could merge into one and leave the other thread to time out.
    ASSERT_TRUE(tlx_test::wait_until([&] { return got.load() >= 1; }));
    one.set();
    a.join();
    b.join();
    EXPECT_EQ(got.load(), 2);
    EXPECT_FALSE(one.is_set());
}

// Each side announces itself in an atomic counter while it holds the lock and looks at the other
// side's counter. Any overlap that the lock must prevent is added to violations.
TEST(RwLock, WriterExcludesReadersAndWriters) {
    tlx::RwLock lock;
    std::atomic<int> readers_inside{0};
    std::atomic<int> writers_inside{0};
    std::atomic<int> violations{0};
    int shared = 0;  // written only under the writer lock
    std::vector<std::thread> threads;
    for (int r = 0; r < 4; ++r)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                lock.reader_enter();
                ++readers_inside;
                // Readers check for writers only, since several readers may be inside together.
                if (writers_inside.load() != 0) ++violations;
                --readers_inside;
                lock.reader_leave();
            }
        });
    for (int w = 0; w < 2; ++w)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                lock.writer_enter();
                // Increments first and then compares: 1 means this is the only writer inside. A
                // higher value or any reader present is a violation.
                if (++writers_inside != 1 || readers_inside.load() != 0) ++violations;
                ++shared;
                // The counter goes down before the lock is left. In the other order the next
                // thread could enter, still see this writer and count a false violation.
                --writers_inside;
                lock.writer_leave();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(violations.load(), 0);
    // 2 writers x 200 rounds = 400. The plain int would lose increments if two writers ever ran
    // together.
    EXPECT_EQ(shared, 400);
}

TEST(StartDetached, RunsTheBody) {
    // A detached thread can't be joined, so the event is how the test learns that the body ran.
    tlx::Event done(true, false);
    tlx::start_detached([&] { done.set(); });
    EXPECT_TRUE(done.wait(5000));
}

// ---- Time text ------------------------------------------------------------

TEST(TimeText, ParseNormalisesAndRejects) {
    // Hour 25 is not refused but carried over: 25:00 on the 6th becomes 01:00 on the 7th.
    struct tm t = tlx::parse_time("2021-12-06 25:00:00");
    EXPECT_EQ(tlx::format_time(t), "2021-12-07 01:00:00");
    EXPECT_EQ(t.tm_wday, 2);  // normalised by the local time conversion: a Tuesday

    // Numbers from a peer that do not fit a field (the year once 1900 is
    // taken off) are refused like a text that is not a time.
    for (const char* bad :
         {"not a time", "", "2021-12-06 10:00", "2021/12/06 10:00:00", "-2147483648-01-01 00:00:00",
          "2021-01-01 99999999999:00:00", "-9223372036854775808-1-1 0:0:0"}) {
        struct tm z = tlx::parse_time(bad);
        struct tm zero;
        // Cleared with memset so that padding bytes are zero too, because the comparison below
        // covers the whole struct.
        memset(&zero, 0, sizeof zero);
        // A refused text gives an all-zero struct. Its tm_mday of 0 is no calendar day, so it
        // can't be mistaken for a parsed date.
        EXPECT_EQ(memcmp(&z, &zero, sizeof zero), 0) << bad;
    }
}

TEST(TimeText, FormatPadsFields) {
    struct tm t;
    memset(&t, 0, sizeof t);
    // tm_year counts from 1900 and tm_mon from 0, so 99 and 0 print as 1999 and 01.
    t.tm_year = 99;
    t.tm_mon = 0;
    t.tm_mday = 2;
    t.tm_hour = 3;
    t.tm_min = 4;
    t.tm_sec = 5;
    EXPECT_EQ(tlx::format_time(t), "1999-01-02 03:04:05");
}

// Caller times reach the formatter as supplied: fields at the ends of int
// keep their full value instead of wrapping.
TEST(TimeText, FormatKeepsExtremeFieldsWhole) {
    // The printed year is tm_year + 1900 and the month tm_mon + 1, and both sums can leave the
    // range of int: INT_MAX + 1900 = 2147485547 and INT_MAX + 1 = 2147483648. A double dash in the
    // text is the separator followed by a minus sign.
    struct Case {
        int year, mon, mday, hour, min, sec;
        const char* text;
    } cases[] = {
        {INT_MAX, INT_MAX, 1, 0, 0, 0, "2147485547-2147483648-01 00:00:00"},
        {INT_MIN, INT_MIN, INT_MIN, INT_MAX, -1, 60,
         "-2147481748--2147483647--2147483648 2147483647:-1:60"},
    };
    for (const Case& c : cases) {
        struct tm t;
        memset(&t, 0, sizeof t);
        t.tm_year = c.year;
        t.tm_mon = c.mon;
        t.tm_mday = c.mday;
        t.tm_hour = c.hour;
        t.tm_min = c.min;
        t.tm_sec = c.sec;
        // Unlike parse_time, format_time carries nothing over: minute -1 and second 60 are printed
        // as they stand.
        EXPECT_EQ(tlx::format_time(t), c.text);
    }
}

TEST(TimeText, LocalOffsetIncludesSummerTime) {
    // A zone on summer time all year round: UTC-4 rather than its standard UTC-5.
    setenv("TZ", "EST5EDT,0/0,J365/25", 1);
    // Makes the C library take up the changed TZ. Without it the local time functions may go on
    // using the earlier zone.
    tzset();
    // The offset is in seconds and negative west of UTC: -4 * 3600 = -14400.
    EXPECT_EQ(tlx::local_offset(), -4 * 3600);
    setenv("TZ", "UTC0", 1);
    tzset();
    EXPECT_EQ(tlx::local_offset(), 0);
}

// ---- Logging ---------------------------------------------------------------

TEST(Log, LongLinesAreCut) {
    LogCapture logs;
    std::string big(3000, 'x');
    tlx::log("%s", big.c_str());
    tlx::log("tag: %d", 7);
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 2u);
    // A line keeps its first 2047 characters. The other 953 are dropped and don't spill into a
    // second line, as the count of 2 above shows.
    EXPECT_EQ(lines[0], std::string(2047, 'x'));
    EXPECT_EQ(lines[1], "tag: 7");
}

// ---- Local web server port --------------------------------------------------

TEST(HttpdPort, ReadsFirstListenLine) {
    const std::string conf = "Apache/conf/httpd.conf";
    // In the first row the commented and the indented Listen lines don't count, and of the two
    // that do the earlier wins, giving 8080. A result of 0 stands for no usable port.
    struct {
        const char* text;
        int port;
    } cases[] = {
        {"# Listen 1\n  Listen 2\nServerName x\nListen 8080\nListen 9090\n", 8080},
        {"Listen 0.0.0.0:8080\nListen 9090\n", 0},  // the address reads as 0
        {"Listen\nListen 8443 https\n", 8443},      // a Listen line without a number is skipped
        {"ServerRoot /srv\n", 0},
    };
    for (const auto& c : cases) {
        // A port that was found is kept between calls, so without this reset the later rows would
        // still get 8080 from the first.
        tlx::reset_httpd_port_for_tests();
        tlx_test::write_file(conf, c.text);
        // Created anew for each row, so a log line from an earlier row can't satisfy the check.
        LogCapture logs;
        EXPECT_EQ(tlx::get_httpd_port(), c.port) << c.text;
        EXPECT_TRUE(logs.contains("get_httpd_port: Apache port = " + std::to_string(c.port)));
    }
}

TEST(HttpdPort, KeptOnceFoundOtherwiseReadAgain) {
    const std::string conf = "Apache/conf/httpd.conf";
    tlx::reset_httpd_port_for_tests();
    {
        LogCapture logs;
        EXPECT_EQ(tlx::get_httpd_port(), 0);  // no file yet
        EXPECT_TRUE(logs.contains("get_httpd_port: Can not open " + tlx_test::path(conf)));
    }
    tlx_test::write_file(conf, "ServerName x\n");
    // The file can now be read but names no port. This 0 isn't kept either, which lets the next
    // call pick up 8081.
    EXPECT_EQ(tlx::get_httpd_port(), 0);
    tlx_test::write_file(conf, "Listen 8081\n");
    EXPECT_EQ(tlx::get_httpd_port(), 8081);
    tlx_test::write_file(conf, "Listen 9999\n");
    // Starts an empty capture just before the last call: an answer from the kept value logs
    // nothing.
    LogCapture logs;
    EXPECT_EQ(tlx::get_httpd_port(), 8081);  // kept, not read again
    EXPECT_TRUE(logs.lines().empty());
}

// ---- Files and folders -----------------------------------------------------

TEST(Folders, MakeFolders) {
    std::string nested = tlx_test::path("a/b/c");
    // None of the three levels under "a" has been made by this test yet, so one call has to create
    // the parents as well.
    EXPECT_EQ(tlx::make_folders(nested), 0);
    EXPECT_TRUE(tlx::folder_exists(nested));
    EXPECT_EQ(tlx::make_folders(nested), 0);  // existing folder
    tlx_test::write_file("a/file", "x");
    EXPECT_EQ(tlx::make_folders(tlx_test::path("a/file")), 0);  // existing file
    EXPECT_TRUE(tlx::file_exists(tlx_test::path("a/file")));
    EXPECT_FALSE(tlx::file_exists(nested));
    // A regular file stands where a parent folder is needed, so the path can't be created.
    EXPECT_EQ(tlx::make_folders(tlx_test::path("a/file/sub")), -1);
    EXPECT_EQ(tlx::make_folders(""), -1);
}

TEST(Files, WholeFileAndPaths) {
    std::string p = tlx_test::path("bin.dat");
    std::string bytes(5000, '\0');
    // The first byte is zero, so code that treats the content as a C string would lose everything.
    // The pattern repeats every 251 bytes and doesn't line up with power-of-two blocks, so a
    // misplaced block shows up.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
    ASSERT_TRUE(tlx::write_whole_file(p, bytes));
    EXPECT_EQ(tlx::read_whole_file(p), bytes);
    EXPECT_EQ(tlx::read_whole_file(tlx_test::path("missing")), "");
    // The separator is added only when the left part doesn't already end with one.
    EXPECT_EQ(tlx::path_join("a/", "b"), "a/b");
    EXPECT_EQ(tlx::path_join("a", "b"), "a/b");
    EXPECT_EQ(tlx::dir_part("/x/y/z.db"), "/x/y");
    EXPECT_EQ(tlx::dir_part("z.db"), "");
}

TEST(Files, OnlyRegularFilesAreReadAndNothingElseBlocks) {
    // Opening a FIFO for reading normally blocks until a writer opens it, which is why the reads
    // below run under a time limit.
    tlx_test::make_fifo("kinds/fifo");
    ASSERT_EQ(tlx::make_folders(tlx_test::path("kinds/folder")), 0);
    tlx_test::write_file("kinds/plain", "[A]\nk=1\n");
    // A missing file and a refused one both yield nothing, but only the refused one is logged.
    struct Case {
        const char* name;
        bool readable;
        bool logged;  // refused as unreadable
    } cases[] = {
        {"kinds/plain", true, false},    {"kinds/fifo", false, true}, {"kinds/folder", false, true},
        {"kinds/missing", false, false}, {"/dev/null", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = c.name[0] == '/' ? c.name : tlx_test::path(c.name);
        LogCapture logs;
        // Preset to a visible value, so that an empty result must have come from the call.
        std::string bytes = "left over";
        tlx::IniFile ini;
        bool loaded = false;
        // Asserted rather than expected: if the body hasn't finished, the results it writes by
        // reference must not be examined.
        ASSERT_TRUE(tlx_test::finishes_within(
            [&] {
                bytes = tlx::read_whole_file(p);
                loaded = ini.load(p);
            },
            5000, {"kinds/fifo"}));
        EXPECT_EQ(loaded, c.readable);
        EXPECT_EQ(bytes, c.readable ? "[A]\nk=1\n" : "");
        // Either of the two calls can satisfy this check, while the rows with logged false require
        // that neither wrote the line.
        EXPECT_EQ(logs.contains("read_file: " + p + " is not a regular file, unreadable"),
                  c.logged);
    }
}

TEST(HttpdPort, AFifoIsRefusedWithoutBlocking) {
    tlx::reset_httpd_port_for_tests();
    tlx_test::make_fifo("Apache/conf/httpd.conf");
    // A value the call isn't expected to give, so the 0 checked below shows that it returned and
    // stored its answer.
    int port = -1;
    LogCapture logs;
    ASSERT_TRUE(tlx_test::finishes_within([&] { port = tlx::get_httpd_port(); }, 5000,
                                          {"Apache/conf/httpd.conf"}));
    EXPECT_EQ(port, 0);
    EXPECT_TRUE(
        logs.contains("get_httpd_port: Can not open " + tlx_test::path("Apache/conf/httpd.conf")));
}

// ---- Identifiers and random numbers ---------------------------------------

TEST(Identifiers, NewUuidIsLowerCaseText) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string u = tlx::new_uuid();
        // 32 hex digits and 4 dashes. Asserted because the loop and the check of fixed positions
        // rely on this length.
        ASSERT_EQ(u.size(), 36u);
        EXPECT_TRUE(tlx::is_uuid_text(u)) << u;
        for (size_t k = 0; k < u.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                EXPECT_EQ(u[k], '-') << u;
            } else {
                // The range is spelled out because isxdigit would also accept upper case.
                EXPECT_TRUE(isdigit(u[k]) || (u[k] >= 'a' && u[k] <= 'f')) << u;
            }
        }
        seen.insert(u);
    }
    // The set drops duplicates, so 50 entries mean that all 50 identifiers differ.
    EXPECT_EQ(seen.size(), 50u);
    // Text that ends like a uuid but begins with path components is refused.
    EXPECT_FALSE(tlx::is_uuid_text("../../etc/passwd-0000-0000-0000000000"));
}

// Time-ordered uuids carry the creation time in milliseconds in their first
// twelve hex digits, version 7 and the RFC variant, and sort by creation.
TEST(Identifiers, TimeOrderedUuidsSortByCreation) {
    auto now_ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    std::vector<std::string> made;
    std::set<std::string> seen;
    // Taken before the first uuid, and its counterpart after the last, so the embedded time must
    // lie between the two.
    long long before = now_ms();
    for (int i = 0; i < 200; ++i) {
        // Several in one millisecond, then a step past it.
        if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::string u = tlx::new_uuid(tlx::UuidKind::time_ordered);
        ASSERT_TRUE(tlx::is_uuid_text(u)) << u;
        // Index 14 opens the third group and holds the version digit.
        EXPECT_EQ(u[14], '7') << u;
        // Index 19 opens the fourth group. Its top two bits are binary 10, which leaves 8, 9, a or
        // b as the digit.
        EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
        made.push_back(u);
        seen.insert(u);
    }
    long long after = now_ms();
    EXPECT_EQ(seen.size(), made.size());
    for (size_t i = 1; i < made.size(); ++i) {
        // Only the time part is ordered: uuids of one millisecond differ in
        // their random bits.
        EXPECT_LE(made[i - 1].substr(0, 13), made[i].substr(0, 13));
        // Indices 49, 99, 149 and 199 were made after the 2 ms pause, so their time part is larger
        // and the whole text must sort strictly later.
        if (i % 50 == 49) {
            EXPECT_LT(made[i - 1], made[i]);
        }
    }
    // Skips the dash at index 8 and joins 8 + 4 digits into the 48-bit millisecond time.
    std::string hex = made.front().substr(0, 8) + made.front().substr(9, 4);
    long long stamp = std::stoll(hex, nullptr, 16);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    // Without an argument the kind is the random one, version 4.
    EXPECT_EQ(tlx::new_uuid()[14], '4');
}

TEST(Random, StaysWithinBounds) {
    std::set<int> seen;
    for (int i = 0; i < 2000; ++i) {
        // The upper bound comes first and the lower second; the result lies in 5 to 9.
        int v = tlx::random_between(10, 5);
        EXPECT_GE(v, 5);
        EXPECT_LT(v, 10);  // lower + (r mod 5) never reaches the upper bound
        seen.insert(v);
    }
    // All five values must turn up. With 2000 evenly spread draws, the chance of missing one is
    // negligible.
    EXPECT_EQ(seen.size(), 5u);
    EXPECT_EQ(tlx::random_between(7, 7), 7);  // no division by zero
    for (int i = 0; i < 100; ++i) {
        // INT_MAX - INT_MIN is 4294967295, which overflows int. Any int is a valid result, so the
        // call only has to complete.
        int w = tlx::random_between(INT_MAX, INT_MIN);  // span wider than int
        (void)w;
        int r = tlx::random_between(5, 10);  // reversed bounds stay inside them
        EXPECT_GE(r, 5);
        EXPECT_LE(r, 10);
    }
}

// ---- Text conversions ------------------------------------------------------

TEST(Text, Utf16AndUtf8) {
    const std::u16string u16 = u"A\u00e9\u65e5\U0001F600";
    const std::string u8 = "A\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80";
    EXPECT_EQ(tlx::utf16_to_utf8(u16), u8);
    EXPECT_EQ(tlx::utf8_to_utf16(u8), u16);
    // A, é and 日 take one unit each and the emoji two: 3 + 2 = 5.
    ASSERT_EQ(tlx::utf8_to_utf16(u8).size(), 5u);  // the emoji is a surrogate pair

    // Lone surrogates and malformed UTF-8 become U+FFFD, never garbage units.
    EXPECT_EQ(tlx::utf16_to_utf8(std::u16string(1, u'\xD83D') + u"x"), "\xEF\xBF\xBDx");
    EXPECT_EQ(tlx::utf16_to_utf8(std::u16string(1, u'\xDE00')), "\xEF\xBF\xBD");
    // In these rows each offending byte becomes one U+FFFD, so the three-byte encoded surrogate
    // gives three, and valid neighbours survive. The last literal is split because \x80b would be
    // read as one longer hex escape.
    struct {
        const char* bytes;
        std::u16string text;
    } bad[] = {
        {"\xC3", u"\uFFFD"},                                // truncated
        {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong '/'
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
        {"\xF5\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"a\x80"
         "b",
         u"a\uFFFDb"},
    };
    for (const auto& c : bad) EXPECT_EQ(tlx::utf8_to_utf16(c.bytes), c.text) << c.bytes;
    // A null pointer gives empty text. The cast picks the char16_t overload.
    EXPECT_EQ(tlx::u16_from(static_cast<const char16_t*>(nullptr)), u"");
}

TEST(Text, DefaultAnsiCodePageIsUtf8) {
    EXPECT_EQ(tlx::ansi_to_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
    EXPECT_EQ(tlx::utf8_to_ansi("caf\xC3\xA9"), "caf\xC3\xA9");
}

TEST(Text, AnsiCp1252) {
    // Selects the code page for the conversions below, so it has to come before them.
    setenv("TLX_ANSI_CODEPAGE", "CP1252", 1);
    EXPECT_EQ(tlx::ansi_to_utf8("\xE9"), "\xC3\xA9");
    // Byte 0x80 is the euro sign in CP1252 but a control character in Latin-1, so this row tells
    // the two apart.
    EXPECT_EQ(tlx::ansi_to_utf8("\x80 5"), "\xE2\x82\xAC 5");
    EXPECT_EQ(tlx::ansi_to_utf16("\xE9"), u"\u00e9");
    EXPECT_EQ(tlx::utf8_to_ansi("\xC3\xA9\xE2\x82\xAC"), "\xE9\x80");
    // Characters outside the code page become one '?' each.
    EXPECT_EQ(tlx::utf8_to_ansi("a\xE6\x97\xA5"
                                "b\xF0\x9F\x98\x80"
                                "c"),
              "a?b?c");
    EXPECT_EQ(tlx::utf16_to_ansi(u"\u65e5\u00e9"), "?\xE9");
}

TEST(Text, BoundedFieldsAndCuts) {
    // The length argument alone has to stop the read, since no zero byte follows the four
    // characters.
    const char field[4] = {'a', 'b', 'c', 'd'};  // no terminator
    EXPECT_EQ(tlx::bounded(field, 4), "abcd");
    // A zero byte inside the length ends the text early, so "cd" is left out.
    EXPECT_EQ(tlx::bounded("ab\0cd", 5), "ab");
    EXPECT_EQ(tlx::bounded(static_cast<const char*>(nullptr), 5), "");
    const uint16_t wide[3] = {'x', 'y', 'z'};
    EXPECT_EQ(tlx::bounded(wide, 2), u"xy");
    // The é occupies bytes 1 and 2. A limit of 2 would split it, so it is dropped whole; a limit
    // of 3 keeps it.
    EXPECT_EQ(tlx::utf8_cut("a\xC3\xA9", 2), "a");
    EXPECT_EQ(tlx::utf8_cut("a\xC3\xA9", 3), "a\xC3\xA9");
    EXPECT_EQ(tlx::utf8_cut("\xF0\x9F\x98\x80z", 3), "");
}

// ---- Sockets ---------------------------------------------------------------

namespace {

// Owns both ends of a connected stream pair and closes them on leaving the scope, also when an
// ASSERT ends the test early.
struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~SocketPair() {
        tlx::close_socket(fd[0]);
        tlx::close_socket(fd[1]);
    }
    void close_peer() {
        tlx::close_socket(fd[1]);
        // Forgets the closed descriptor. The system may reuse its number, and the destructor would
        // then close somebody else's descriptor.
        fd[1] = -1;
    }
};

// A TCP listener on 127.0.0.1 with a kernel-chosen port.
int listen_loopback(int* port, bool listening = true) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa;
    // Also leaves sin_port at 0, which asks the kernel to choose a free port in bind.
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // Without listen the port stays reserved but accepts no connection, which the refusal case
    // below needs.
    if (listening) {
        EXPECT_EQ(listen(fd, 4), 0);
    }
    socklen_t len = sizeof sa;
    // Reads back the address after bind, the point at which the chosen port is known.
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    *port = ntohs(sa.sin_port);
    // The caller owns the descriptor and has to close it.
    return fd;
}

}  // namespace

TEST(Sockets, SendAllAndReceiveExactly) {
    SocketPair sp;
    // Larger than the socket buffers, so the sender has to wait for the reader.
    std::string data(1 << 21, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
    ssize_t sent = 0;
    // Sending needs its own thread: in this one, send_all would wait for room in the buffers while
    // nobody was reading.
    std::thread writer([&] { sent = tlx::send_all(sp.fd[1], data.data(), data.size()); });
    std::string got(data.size(), '\0');
    EXPECT_EQ(tlx::recv_exact(sp.fd[0], &got[0], got.size()), static_cast<ssize_t>(data.size()));
    // The join comes before sent is read, because sent is a plain variable written by the other
    // thread.
    writer.join();
    EXPECT_EQ(sent, static_cast<ssize_t>(data.size()));
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print 2 MiB of binary data.
    EXPECT_TRUE(got == data);
    EXPECT_EQ(tlx::send_all(sp.fd[1], "", 0), 0);
}

TEST(Sockets, PeerCloseAndErrors) {
    {
        SocketPair sp;
        ASSERT_EQ(tlx::send_all(sp.fd[1], "hello", 5), 5);
        // The five bytes already sent stay readable after the close, and then the reader meets the
        // end of the stream.
        sp.close_peer();
        char buf[16];
        EXPECT_EQ(tlx::recv_exact(sp.fd[0], buf, sizeof buf), 5);  // partial count
        EXPECT_EQ(memcmp(buf, "hello", 5), 0);
        // Sending to a closed peer fails without raising SIGPIPE.
        EXPECT_EQ(tlx::send_all(sp.fd[0], "x", 1), -1);
    }
    {
        SocketPair sp;
        ASSERT_TRUE(tlx::set_recv_timeout(sp.fd[0], 30));
        char buf[4];
        // Nothing arrived before the 30 ms ran out, so the result is negative, unlike the partial
        // count after a peer close.
        EXPECT_LT(tlx::recv_exact(sp.fd[0], buf, sizeof buf), 0);  // time-out stays negative
        ASSERT_TRUE(tlx::set_nonblocking(sp.fd[0], true));
        // Asks the kernel for the flag instead of relying on the return value of set_nonblocking.
        EXPECT_NE(fcntl(sp.fd[0], F_GETFL) & O_NONBLOCK, 0);
        ASSERT_TRUE(tlx::set_nonblocking(sp.fd[0], false));
        EXPECT_EQ(fcntl(sp.fd[0], F_GETFL) & O_NONBLOCK, 0);
    }
}

TEST(Sockets, ResolveAndConnect) {
    char text[16] = "unchanged";
    // The address is returned in network byte order, hence htonl on the expected side.
    EXPECT_EQ(tlx::resolve_host("127.0.0.1", text, sizeof text), htonl(INADDR_LOOPBACK));
    EXPECT_STREQ(text, "127.0.0.1");
    // Room for three characters and the terminator. Only the text is shortened; the returned
    // address stays complete.
    char small[4];
    EXPECT_EQ(tlx::resolve_host("127.0.0.1", small, sizeof small), htonl(INADDR_LOOPBACK));
    EXPECT_STREQ(small, "127");  // bounded by the buffer
    EXPECT_EQ(tlx::resolve_host(nullptr, text, sizeof text), 0u);

    int port = 0;
    int listener = listen_loopback(&port);
    // Can run before accept on the same thread, because the kernel completes the connection in the
    // listener's backlog.
    int client = tlx::tcp_connect("127.0.0.1", port, 2000);
    ASSERT_GE(client, 0);
    int server = accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    EXPECT_EQ(fcntl(client, F_GETFL) & O_NONBLOCK, 0);  // blocking again once connected
    ASSERT_EQ(tlx::send_all(client, "ping", 4), 4);
    char buf[4];
    EXPECT_EQ(tlx::recv_exact(server, buf, 4), 4);
    EXPECT_EQ(memcmp(buf, "ping", 4), 0);
    tlx::close_socket(client);
    tlx::close_socket(server);
    tlx::close_socket(listener);

    // A port that is bound but not listening refuses at once.
    int closed_port = 0;
    // Kept open during the attempt so that no other process can start listening on this port.
    int bound = listen_loopback(&closed_port, false);
    EXPECT_EQ(tlx::tcp_connect("127.0.0.1", closed_port, 5000), -1);
    tlx::close_socket(bound);
    EXPECT_EQ(tlx::tcp_connect("127.0.0.1", 0, 100), -1);
    // Must be refused and not cut to 16 bits, where 70000 - 65536 would become port 4464.
    EXPECT_EQ(tlx::tcp_connect("127.0.0.1", 70000, 100), -1);
}
