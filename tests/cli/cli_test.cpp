// Tests of the tallyra host program, run as a separate process: a generated
// day replayed and reported gives the totals the generator expected, bad
// input and bad places fail with a message, the help and exit codes hold,
// and the HTML page is well-formed with one unit per chart and a table under
// each.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/db/db.h"
#include "core/provisioning/provisioning.h"
#include "core/util/util.h"
#include "support/child.h"
#include "support/support.h"
#include "tallyra.h"

// Drives the built command line program as a child process and judges it by exit status, output
// text, and the files and rows it leaves behind. The longer tests follow one path: generate writes
// JSON lines and expected totals, replay stores the lines in an application directory, and report
// or query reads them back. Only files under the test path and environment variables carry state
// from one run to the next, so a store has to be filled by init or replay before anything reads
// it. Small text helpers cut values out of the report, the replay summary and the page, and checks
// on event kinds the engine lacks are left out or skipped.
extern char** environ;

namespace {

using tlx_test::Outcome;
using tlx_test::read_all;

// Runs the built program with args; the engine log goes to the default file
// of each command (the test process itself keeps a quiet log).
Outcome tallyra(const std::vector<std::string>& args) {
    return tlx_test::run_to_end(TALLYRA_BIN, args, "run", nullptr, {"TLX_LOG="});
}

// The local date of a time, "YYYY-MM-DD", by default today's.
std::string day_text(time_t t = time(nullptr)) {
    // The date follows the time zone of the test process, because localtime_r converts into local
    // time. Events stamped with it therefore fall on the local day, not the UTC one.
    struct tm tm {};
    localtime_r(&t, &tm);
    // A four-digit year gives ten characters and a terminator, which fit in the 16 bytes.
    char day[16];
    strftime(day, sizeof day, "%Y-%m-%d", &tm);
    return day;
}

// The kinds a replay reported it could not feed to this engine.
std::set<std::string> unavailable_kinds(const std::string& replay_out) {
    // Works on summary text of the form "skipped: 12 face events": the first space after the tag's
    // number starts the name and " events" ends it, giving "face". A kind named twice is kept
    // once, and text without the tag gives an empty set.
    std::set<std::string> kinds;
    const std::string tag = "skipped: ";
    for (size_t at = replay_out.find(tag); at != std::string::npos;
         at = replay_out.find(tag, at + 1)) {
        size_t name = replay_out.find(' ', at + tag.size());
        // When no space was found, name is npos and this search returns npos as well, so the test
        // below drops the incomplete entry.
        size_t end = replay_out.find(" events", name);
        if (name != std::string::npos && end != std::string::npos)
            kinds.insert(replay_out.substr(name + 1, end - name - 1));
    }
    return kinds;
}

// The value after a label in the "Day totals" block of the report.
std::string day_total(const std::string& report, const std::string& label) {
    // Returns an empty string when the block or the label is absent, so a comparison with an
    // expected number fails with a readable message.
    size_t day = report.find("Day totals\n");
    if (day == std::string::npos) return "";
    // The search stops at the hourly part, where the same labels could appear again. Without a
    // "Per hour" heading end is npos, and substr clips the huge length to the end of the report.
    size_t end = report.find("Per hour", day);
    std::istringstream block(report.substr(day, end - day));
    for (std::string line; std::getline(block, line);) {
        // The label has to start after a two-space indent and be followed by a space. Asking for
        // "sales" therefore does not pick up a line whose label merely begins with those letters.
        if (line.compare(0, 2 + label.size(), "  " + label) == 0 &&
            line.size() > 2 + label.size() && line[2 + label.size()] == ' ') {
            // What follows the label is padding and then the value, so "  visitors    80" leaves "
            // 80" and the next step strips it to "80". Values keep their inner spaces, as in "3 /
            // 4".
            std::string v = line.substr(2 + label.size());
            return v.substr(v.find_first_not_of(' '));
        }
    }
    return "";
}

// A small XML well-formedness check: balanced, properly nested elements,
// quoted attributes, known entities, one root.
bool well_formed(const std::string& s, std::string& why, std::map<std::string, int>& counts) {
    // One pass over the text with a stack of open element names. On failure the comma expressions
    // set why and return false, and counts holds only the elements met so far. counts is added to,
    // not cleared, so callers pass an empty map.
    std::vector<std::string> stack;
    size_t i = 0;
    int roots = 0;
    // Takes the position of an ampersand and tells whether a complete entity starts there.
    // std::string::compare clips at the end of the text, so a truncated entity compares unequal
    // instead of reading past the end.
    auto entity_ok = [&](size_t at) {
        static const char* kEntities[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"};
        for (const char* e : kEntities)
            if (s.compare(at, strlen(e), e) == 0) return true;
        // A numeric character reference: &#digits;
        size_t d = at + 2;
        while (d < s.size() && isdigit(static_cast<unsigned char>(s[d]))) ++d;
        // For "&#39;" d stops on the semicolon, two digits past its start, and the reference is
        // accepted. "&#;" has no digit and is refused, and so is a hexadecimal "&#x27;", where d
        // does not move at all.
        return s.compare(at, 2, "&#") == 0 && d > at + 2 && d < s.size() && s[d] == ';';
    };
    while (i < s.size()) {
        if (s[i] == '&') {
            if (!entity_ok(i)) return why = "bad entity at " + std::to_string(i), false;
            // One step is enough: the rest of the entity contains neither "&" nor "<" and passes
            // as plain text.
            ++i;
            continue;
        }
        if (s[i] != '<') {
            ++i;
            continue;
        }
        // Comments must be tested before declarations, since "<!--" also begins with "<!". Taken
        // as a declaration, a comment would end at the first ">" inside it.
        if (s.compare(i, 4, "<!--") == 0) {
            size_t e = s.find("-->", i);
            if (e == std::string::npos) return why = "open comment", false;
            i = e + 3;
        } else if (s.compare(i, 2, "<?") == 0 || s.compare(i, 2, "<!") == 0) {
            size_t e = s.find('>', i);
            if (e == std::string::npos) return why = "open declaration", false;
            i = e + 1;
        } else if (s.compare(i, 2, "</") == 0) {
            size_t e = s.find('>', i);
            if (e == std::string::npos) return why = "open end tag", false;
            // For "</td>" e is i + 4, which leaves the two letters "td". The name is not trimmed,
            // so an end tag with a space before ">" does not match its start tag.
            std::string name = s.substr(i + 2, e - i - 2);
            // Only the innermost open element may close. In "<b><i></b>" the top of the stack is
            // "i", so the end tag of "b" is reported.
            if (stack.empty() || stack.back() != name)
                return why = "</" + name + "> closes " + (stack.empty() ? "nothing" : stack.back()),
                       false;
            stack.pop_back();
            i = e + 1;
        } else {
            size_t j = i + 1;
            while (j < s.size() && (isalnum(static_cast<unsigned char>(s[j])) || s[j] == '-' ||
                                    s[j] == ':' || s[j] == '_'))
                ++j;
            std::string name = s.substr(i + 1, j - i - 1);
            if (name.empty()) return why = "bare < at " + std::to_string(i), false;
            // Attributes: name="value" pairs up to > or />.
            for (;;) {
                while (j < s.size() && isspace(static_cast<unsigned char>(s[j]))) ++j;
                if (j >= s.size()) return why = "open tag " + name, false;
                // The attribute loop leaves j on ">" or on the "/" of "/>". The choice between
                // pushing the name and skipping an empty element depends on that position.
                if (s[j] == '>' || s.compare(j, 2, "/>") == 0) break;
                size_t eq = s.find('=', j);
                if (eq == std::string::npos || eq + 1 >= s.size() ||
                    (s[eq + 1] != '"' && s[eq + 1] != '\''))
                    return why = "unquoted attribute in " + name, false;
                // The closing quote must be the same character as the opening one, so an
                // apostrophe may stand inside a double-quoted value. The "=" found before it was
                // checked to have a quote right behind it.
                size_t close = s.find(s[eq + 1], eq + 2);
                if (close == std::string::npos) return why = "open attribute in " + name, false;
                if (s.substr(eq + 2, close - eq - 2).find('<') != std::string::npos)
                    return why = "< in attribute of " + name, false;
                j = close + 1;
            }
            // Elements are counted at their start tag, so "<br/>" and "<p></p>" each add one.
            ++counts[name];
            // An element that starts while nothing is open is a root. This has to be decided
            // before the push below, after which the stack is no longer empty.
            if (stack.empty()) ++roots;
            // Only an element ending in ">" waits for an end tag. An HTML void element such as
            // "<meta>" would stay on the stack and fail the check, so the page has to write it in
            // the XML form with "/>".
            if (s[j] == '>') {
                stack.push_back(name);
                i = j + 1;
            } else {
                i = j + 2;
            }
        }
    }
    if (!stack.empty()) return why = "unclosed <" + stack.back() + ">", false;
    // This catches both text without any element and two elements side by side, which the stack
    // alone would accept.
    if (roots != 1) return why = std::to_string(roots) + " root elements", false;
    return true;
}

// Without --out and --expect the events go to standard output and the expected totals to standard
// error. Both streams must repeat byte for byte for one seed, while another seed has to change the
// events.
TEST(Cli, GenerateIsDeterministic) {
    Outcome a = tallyra({"generate", "--seed", "42", "--date", "2024-03-15", "--traffic", "60"});
    Outcome b = tallyra({"generate", "--seed", "42", "--date", "2024-03-15", "--traffic", "60"});
    Outcome c = tallyra({"generate", "--seed", "43", "--date", "2024-03-15", "--traffic", "60"});
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.err, b.err);
    EXPECT_NE(a.out, c.out);
    // Every line is an object with a kind and a local time of that date.
    std::istringstream lines(a.out);
    Json::CharReaderBuilder builder;
    size_t n = 0;
    for (std::string line; std::getline(lines, line); ++n) {
        Json::Value v;
        std::string err;
        std::istringstream one(line);
        ASSERT_TRUE(Json::parseFromStream(builder, one, &v, &err)) << line;
        ASSERT_TRUE(v["kind"].isString()) << line;
        // Eleven characters take in the space after the date, so a bare date without a time of day
        // fails here.
        ASSERT_EQ(v["time"].asString().substr(0, 11), "2024-03-15 ") << line;
    }
    Json::Value expect;
    std::istringstream ex(a.err);
    std::string err;
    ASSERT_TRUE(Json::parseFromStream(builder, ex, &expect, &err)) << a.err;
    // The generator's own event count is compared with the number of lines read above, which ties
    // the totals to the stream they describe.
    EXPECT_EQ(expect["events"].asUInt64(), n);
    EXPECT_EQ(expect["visitors"].asInt(), 60);
}

// The whole path: generate a small day of today (visits older than the
// engine's stay limit would be stale), replay it into a fresh application
// directory, and read the report and the page.
TEST(Cli, ReplayedDayReportsTheExpectedTotals) {
    std::string app = tlx_test::path("store");
    std::string day = tlx_test::path("day.jsonl"), expect_file = tlx_test::path("expect.json");
    std::string html = tlx_test::path("report.html");
    Outcome gen = tallyra({"generate", "--seed", "5", "--traffic", "80", "--cameras", "5", "--out",
                           day, "--expect", expect_file});
    ASSERT_EQ(gen.status, 0) << gen.err;
    Outcome rep = tallyra({"replay", day, "--app-dir", app});
    ASSERT_EQ(rep.status, 0) << rep.out << rep.err;
    // The label, its padding and the zero are matched as one text, so a change in the column
    // layout of the summary also fails here. All four counters must be zero before the totals can
    // be expected to agree.
    EXPECT_NE(rep.out.find("dropped (queue full)  0"), std::string::npos) << rep.out;
    EXPECT_NE(rep.out.find("malformed or unknown  0"), std::string::npos) << rep.out;
    EXPECT_NE(rep.out.find("failed to store       0"), std::string::npos) << rep.out;
    EXPECT_NE(rep.out.find("discarded             0"), std::string::npos) << rep.out;
    // What the replay skipped decides which totals are compared and which chart groups the page
    // must have. Each group name is added beside the check of its own numbers.
    std::set<std::string> missing = unavailable_kinds(rep.out);
    Outcome report = tallyra({"report", "--app-dir", app, "--html", html});
    ASSERT_EQ(report.status, 0) << report.err;

    Json::Value x;
    Json::CharReaderBuilder builder;
    std::ifstream ex(expect_file);
    std::string err;
    ASSERT_TRUE(Json::parseFromStream(builder, ex, &x, &err));
    auto num = [](const Json::Value& v) { return std::to_string(v.asInt64()); };
    std::string text = report.out;
    std::set<std::string> groups;  // the chart titles the page must hold
    if (!missing.count("face")) {
        EXPECT_EQ(day_total(text, "visitors"), num(x["visitors"])) << text;
        EXPECT_EQ(day_total(text, "completed visits"), num(x["completed_visits"])) << text;
        // Only the sum of minutes inside the parentheses is compared. The average printed before
        // it is left open, because the expectation file is asked for the sum alone.
        EXPECT_NE(day_total(text, "average stay").find("(" + num(x["stay_min"]) + " min in all)"),
                  std::string::npos)
            << text;
        groups.insert("Visitors and completed visits");
        groups.insert("Average stay and shopping time");
    }
    if (!missing.count("pos") && !missing.count("face")) {
        char sales[64];
        // The text is built the way the report prints it: a total of 1234.5 with 17 transactions
        // becomes "1234.50 in 17 transactions".
        snprintf(sales, sizeof sales, "%.2f in %lld transactions", x["sales_total"].asDouble(),
                 static_cast<long long>(x["transactions"].asInt64()));
        EXPECT_EQ(day_total(text, "sales"), sales) << text;
        groups.insert("Sales");
    }
    if (!missing.count("people_count")) {
        EXPECT_EQ(day_total(text, "people in / out"),
                  num(x["people_in"]) + " / " + num(x["people_out"]))
            << text;
        groups.insert("People counting");
    }
    // Human counter, heat map and out-of-stock events are required of every engine, so their
    // absence fails the test, whereas the other kinds may be missing.
    ASSERT_FALSE(missing.count("human_count"));
    EXPECT_EQ(day_total(text, "human counter in / out"),
              num(x["human_in"]) + " / " + num(x["human_out"]));
    groups.insert("Human counter");
    ASSERT_FALSE(missing.count("heatmap"));
    EXPECT_EQ(day_total(text, "heat map stops"), num(x["heatmap_stops"]));
    groups.insert("Heat map stops by region");
    ASSERT_FALSE(missing.count("oos"));
    char oos[64];
    // The expectation is in seconds and the report in minutes with one decimal: 3 alarms of 90
    // seconds together give "3, 1.5 min in all".
    snprintf(oos, sizeof oos, "%lld, %.1f min in all",
             static_cast<long long>(x["oos_alarms"].asInt64()),
             x["oos_alarm_sec"].asDouble() / 60.0);
    EXPECT_EQ(day_total(text, "out-of-stock alarms"), oos);
    groups.insert("Out-of-stock alarms");
    if (!missing.count("queue")) {
        EXPECT_NE(day_total(text, "queue").find(num(x["queue_samples"]) + " samples"),
                  std::string::npos)
            << text;
        EXPECT_NE(day_total(text, "queue")
                      .find(num(x["queue_length_alarms"]) + " length alarms, " +
                            num(x["queue_checkout_alarms"]) + " checkout-time alarms"),
                  std::string::npos)
            << text;
        groups.insert("Queue alarms");
    }
    if (!missing.count("suspect")) {
        EXPECT_EQ(day_total(text, "suspect alarms"), num(x["suspect_alarms"]));
        groups.insert("Suspect alarms");
    }

    std::string page = read_all(html);
    std::string why;
    std::map<std::string, int> counts;
    ASSERT_TRUE(well_formed(page, why, counts)) << why;
    // Every chart is a figure with its table; the month table comes last.
    EXPECT_GE(counts["svg"], static_cast<int>(groups.size()));
    EXPECT_EQ(counts["figure"], counts["svg"]);
    EXPECT_EQ(counts["table"], counts["svg"] + 1);
    // The extra section belongs to the month figures, which are not in the set of groups.
    EXPECT_EQ(counts["section"], static_cast<int>(groups.size()) + 1);
    for (const std::string& g : groups)
        EXPECT_NE(page.find("<h2>" + g + "</h2>"), std::string::npos) << g;
    // The page has to stand on its own: no script and no reference to another file or site.
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("href="), std::string::npos);
    EXPECT_NE(report.out.find("HTML page: " + html), std::string::npos);
}

TEST(Cli, BadLinesAreReportedWithTheirNumbersAndSkipped) {
    std::string app = tlx_test::path("store");
    std::string file = tlx_test::path("bad.jsonl");
    // The first line is good and the last is blank; the five between are bad in different ways:
    // cut off JSON, an unknown kind, hour 25, a missing region, and valid JSON that is an array.
    // The temporary stream closes at the end of the statement, so the child finds the complete
    // file.
    std::ofstream(file) << "{\"kind\":\"heatmap\",\"time\":\"2024-05-02 10:15:00\",\"cam\":3,"
                           "\"region\":1,\"stops\":7,\"stay_sec\":70}\n"
                           "{\"kind\":\"heatmap\",\"time\":\n"
                           "{\"kind\":\"teleport\",\"time\":\"2024-05-02 10:15:00\"}\n"
                           "{\"kind\":\"heatmap\",\"time\":\"2024-05-02 25:15:00\",\"region\":1,"
                           "\"stops\":1}\n"
                           "{\"kind\":\"heatmap\",\"time\":\"2024-05-02 10:16:00\",\"stops\":1}\n"
                           "[1,2]\n"
                           "\n";
    Outcome r = tallyra({"replay", file, "--app-dir", app});
    EXPECT_NE(r.status, 0);
    // A status of 128 or more is taken as death by a signal, so a crash cannot pass as an ordinary
    // refusal.
    EXPECT_LT(r.status, 128) << "crashed";
    EXPECT_NE(r.err.find(file + ":2: not a JSON object"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(file + ":3: unknown kind \"teleport\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(file + ":4: \"time\" must be"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(file + ":5: \"region\" is missing"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(file + ":6: not a JSON object"), std::string::npos) << r.err;
    // Neither the good first line nor the blank seventh may be complained about. The blank one is
    // also absent from the count of five below.
    EXPECT_EQ(r.err.find(":1:"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(":7:"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("malformed or unknown  5"), std::string::npos) << r.out;
    // The good line still reached the engine.
    EXPECT_EQ(tlx_test::query_one(app + "/DB/retail.db",
                                  "select sum(sum_stops) from summary_heatmap_day"),
              "7");
}

TEST(Cli, FailuresGiveAMessageAndANonZeroStatus) {
    // A plain file stands where a parent directory is needed. Creating anything beneath it fails
    // for every user, including root, which removing permissions would not achieve.
    std::string blocker = tlx_test::path("plain-file");
    std::ofstream(blocker) << "not a directory\n";
    std::string day = tlx_test::path("one.jsonl");
    std::ofstream(day) << "{\"kind\":\"oos\",\"time\":\"2024-05-02 10:15:00\",\"region\":0,"
                          "\"begin\":true}\n";
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // Each case breaks one thing, and the message is only the part of the text that tells the
    // cause. Paths and surrounding wording may change without touching the table.
    const Case cases[] = {
        {{"replay", tlx_test::path("no-such.jsonl"), "--app-dir", tlx_test::path("a")},
         "cannot read"},
        {{"replay", tlx_test::path("")}, "is a directory"},
        {{"replay", day, "--app-dir", blocker + "/app"}, "cannot create the application directory"},
        {{"init", "--app-dir", blocker + "/app"}, "cannot create the application directory"},
        {{"report", "--db", tlx_test::path("none/retail.db")}, "no database at"},
        {{"report", "--html", blocker + "/page.html", "--db", blocker}, "cannot read"},
        {{"replay"}, "needs exactly one FILE"},
        {{"generate", "--traffic", "many"}, "--traffic needs a number"},
        {{"generate", "--date", "2024-02-30"}, "--date needs a date"},
        {{"generate", "--out", blocker + "/day.jsonl"}, "cannot write"},
        {{"frobnicate"}, "unknown command frobnicate"},
        {{"report", "--colour"}, "unknown option --colour"},
        {{"query", "nothing"}, "usage: tallyra query"},
        {{"check-ini", "--app-dir", tlx_test::path("empty")}, "no retail.ini"},
    };
    for (const Case& c : cases) {
        Outcome r = tallyra(c.args);
        std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_NE(r.status, 0) << what;
        EXPECT_LT(r.status, 128) << what << " crashed";
        // Both streams are searched, since this table asks only that the reason is given, not
        // where. Tests further down fix the stream for certain messages.
        EXPECT_NE((r.err + r.out).find(c.message), std::string::npos)
            << what << ": " << r.err << r.out;
    }
}

// A database the host may read but not write: every record fails, the
// replay says so and exits 1 instead of reporting them stored. Root writes
// any file, so this needs another user (the writer's own handling of a
// read-only file is tested through the fault layer as well).
TEST(Cli, ReplayIntoAReadOnlyDatabaseCountsEveryRecordFailed) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes read-only files";
    std::string app = tlx_test::path("ro-store");
    std::string day = tlx_test::path("ro-day.jsonl");
    ASSERT_EQ(tallyra({"generate", "--seed", "3", "--traffic", "10", "--out", day}).status, 0);
    // The database must exist before its mode can be changed, so init runs first and replay then
    // meets a file it can open but not write.
    ASSERT_EQ(tallyra({"init", "--app-dir", app}).status, 0);
    ASSERT_EQ(chmod((app + "/DB/retail.db").c_str(), 0444), 0);
    Outcome rep = tallyra({"replay", day, "--app-dir", app});
    EXPECT_EQ(rep.status, 1) << rep.out << rep.err;
    // The newline closes the number, so the whole count has to be zero. The next check uses the
    // same form to make sure the failures were counted.
    EXPECT_NE(rep.out.find("  stored                0\n"), std::string::npos) << rep.out;
    EXPECT_EQ(rep.out.find("failed to store       0\n"), std::string::npos) << rep.out;
}

// A mistyped application directory is not a new, empty store: the reading
// commands name the missing database and create nothing.
TEST(Cli, ReadingCommandsOnADirectoryWithoutADatabaseFail) {
    const std::string typo = tlx_test::path("shpo");
    const std::vector<std::vector<std::string>> cases = {
        {"query", "stay-list"},
        {"query", "last-visit", "3f0c2a10-1111-4222-8333-444455556666"},
        {"query", "face", "3f0c2a10-1111-4222-8333-444455556666"},
        {"report"},
    };
    // Each argument list is taken by value because the directory option is appended to it, and the
    // table itself is const.
    for (std::vector<std::string> args : cases) {
        args.insert(args.end(), {"--app-dir", typo});
        Outcome r = tallyra(args);
        EXPECT_EQ(r.status, 1) << args[0] << " " << r.out << r.err;
        EXPECT_NE(r.err.find("no database at " + typo + "/DB/retail.db"), std::string::npos)
            << r.err;
        // An empty store would answer with zero people, which looks like a valid result. The
        // absence of that line shows that the command stopped before answering.
        EXPECT_EQ(r.out.find("people in the store now"), std::string::npos) << r.out;
        // stat has to fail here: reading must not leave the mistyped directory behind, or the next
        // command would find it and the mistake would go unnoticed.
        struct stat sb;
        EXPECT_NE(stat(typo.c_str(), &sb), 0) << args[0] << " created " << typo;
    }
}

TEST(Cli, HelpNamesEveryCommand) {
    Outcome r = tallyra({"--help"});
    EXPECT_EQ(r.status, 0);
    // Only the names are looked for here. The layout of the command table is checked by the later
    // help test.
    for (const char* c : {"init", "generate", "replay", "report", "query", "check-ini"})
        EXPECT_NE(r.out.find(c), std::string::npos) << c;
    Outcome g = tallyra({"generate", "--help"});
    EXPECT_EQ(g.status, 0);
    // The general option must also show up in the help of a single command.
    EXPECT_NE(g.out.find("--app-dir DIR"), std::string::npos);
}

TEST(Cli, CheckIniKeepsAGoodFileAndMovesABadOne) {
    std::string app = tlx_test::path("store");
    Outcome init = tallyra({"init", "--app-dir", app});
    ASSERT_EQ(init.status, 0) << init.err;
    Outcome good = tallyra({"check-ini", "--app-dir", app});
    EXPECT_EQ(good.status, 0) << good.out << good.err;
    struct stat sb;
    // After a check of a good file, a backup copy must stand beside it.
    EXPECT_EQ(stat((app + "/retail.ini.bak").c_str(), &sb), 0);
    // Opening for output truncates, so the file written by init is replaced by these two lines and
    // not extended.
    std::ofstream(app + "/retail.ini") << "[GENERAL]\ndevice_id=x\n";  // no cam_count, keep_day
    Outcome bad = tallyra({"check-ini", "--app-dir", app});
    EXPECT_EQ(bad.status, 1) << bad.out << bad.err;
    EXPECT_NE(bad.out.find("moved to"), std::string::npos) << bad.out;
    EXPECT_EQ(stat((app + "/retail.ini.badfile").c_str(), &sb), 0);
    // A usable file has to be back under the original name. cam_count was not in the text written
    // above, so finding it shows that the content was replaced.
    EXPECT_NE(read_all(app + "/retail.ini").find("cam_count"), std::string::npos);
}

// Queries answer through the engine when it has them; a face or visit that
// is not there exits with 1 in every query, with a message naming it.
// A summary_hour table read in rowid ranges by several readers gives the
// report it gives read whole, rows of one hour apart from each other and
// fractional sales included.
TEST(Cli, HoursReadInRangesReportAsReadWhole) {
    std::string db_path = tlx_test::path("ranges/retail.db");
    tlx::tlx_restore_org_db(db_path);
    try {
        // The connection and the statements live inside this block. At its end they are destroyed
        // in reverse order, statements before connection, and this process has let go of the
        // database before the child opens it.
        std::unique_ptr<tlx::CppSQLite3DB> db = tlx::db_open(db_path);
        ASSERT_TRUE(db);
        // One transaction around all inserts spares a commit for every row.
        db->execDML("begin");
        tlx::CppSQLite3Statement hour = db->compileStatement(
            "insert into summary_hour(device_id, cam_idx, date_time, dim_hour, dim_weekday, "
            "dim_age, dim_gender, sum_stay_min, sum_face, sum_visitor, sum_amount, "
            "sum_transaction_count, sum_shopping_time_min, sum_shopping_count) "
            "values('dev', ?, ?, ?, 1, ?, 1, ?, ?, ?, ?, ?, ?, ?)");
        // The second pass offers the first day again; "or ignore" turns a clash with the existing
        // row into a no-op instead of an exception.
        tlx::CppSQLite3Statement day = db->compileStatement(
            "insert or ignore into summary_day(device_id, cam_idx, date_time, dim_weekday, "
            "dim_age, dim_gender, sum_face, sum_visitor) values('dev', 0, ?, 1, 0, 1, 1, 1)");
        // n runs on through both passes to 192: three days and then one, each with 12 hours of 4
        // cameras. The differing remainders below vary the columns independently of each other.
        int n = 0;
        // Three days of hours, then late rows of the first day's hours.
        for (int pass = 0; pass < 2; ++pass) {
            for (int d = 0; d < (pass == 0 ? 3 : 1); ++d) {
                std::string date = "2026-03-0" + std::to_string(d + 1) + " 00:00:00";
                tlx::bind_args(day, {date});
                day.execDML();
                day.reset();
                for (int h = 8; h < 20; ++h) {
                    for (int cam = 0; cam < 4; ++cam) {
                        ++n;
                        // The age column separates the passes: cameras give 0 or 1 in the first
                        // and 10 or 11 in the second. Amounts end on half a cent, 0.745 for n = 2
                        // for instance, where a sum put together differently can round to another
                        // printed value.
                        tlx::bind_args(hour,
                                       {cam, date, h, pass * 10 + cam % 2, n % 7, n % 3, n % 5,
                                        (n % 13) * 0.37 + 0.005, n % 2, n % 11, n % 4});
                        hour.execDML();
                        // SQLite needs a finished statement reset before new values can be bound,
                        // so this belongs after each execution.
                        hour.reset();
                    }
                }
            }
        }
        db->execDML("commit");
    } catch (tlx::CppSQLite3Exception& e) {
        FAIL() << e.errorMessage();
    }
    // A value inherited from the caller's environment would also split the first run, and the
    // comparison would then have no whole reading to stand on.
    unsetenv("TLX_REPORT_ROWS_PER_READER");
    Outcome whole = tallyra({"report", "--db", db_path});
    ASSERT_EQ(whole.status, 0) << whole.err;
    // Makes sure the last day is in the report, so that two equally empty texts cannot count as
    // agreement.
    ASSERT_NE(whole.out.find("== 2026-03-03"), std::string::npos) << whole.out;
    // An hour has 4 rows per pass, and 7 is not a multiple of 4, so ranges of this size have to
    // cut through the rows of an hour. The variable is cleared after the run to keep later tests
    // unaffected.
    setenv("TLX_REPORT_ROWS_PER_READER", "7", 1);
    Outcome ranges = tallyra({"report", "--db", db_path});
    unsetenv("TLX_REPORT_ROWS_PER_READER");
    ASSERT_EQ(ranges.status, 0) << ranges.err;
    // The whole printed text is compared, which covers order, rounding and totals at once.
    EXPECT_EQ(ranges.out, whole.out);
}

TEST(Cli, QueriesAnswer) {
    std::string app = tlx_test::path("store");
    // Queries refuse a directory without a database, so an empty store is made first. That
    // separates "nobody found" from "no store".
    ASSERT_EQ(tallyra({"init", "--app-dir", app}).status, 0);
    Outcome stay = tallyra({"query", "stay-list", "--app-dir", app});
    EXPECT_EQ(stay.status, 0) << stay.err;
    EXPECT_NE(stay.out.find("people in the store now: 0"), std::string::npos) << stay.out;
    // The identifier has the proper form but belongs to nobody in the new store, so the failure
    // concerns the data and not the syntax.
    const char kNobody[] = "00000000-0000-4000-8000-00000000abcd";
    for (const char* what : {"face", "last-visit"}) {
        Outcome r = tallyra({"query", what, kNobody, "--app-dir", app});
        EXPECT_EQ(r.status, 1) << what << ": " << r.out << r.err;
        EXPECT_NE(r.err.find(std::string("tallyra query ") + what + ": no "), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(kNobody), std::string::npos) << r.err;
    }
}

}  // namespace

namespace {

// A second entry of a known face inside the repeat window is counted as
// filtered, not accepted; the visit still completes once.
TEST(Cli, FilteredFacesAreCounted) {
    std::string app = tlx_test::path("store");
    std::string file = tlx_test::path("faces.jsonl");
    std::string day = day_text();
    // The tail of all three lines: the same person each time, with the line break included. Only
    // time, camera and direction differ in front of it.
    std::string face =
        ",\"uuid\":\"11111111-2222-4333-8444-555555555555\",\"face_id\":7,"
        "\"group\":3,\"age\":40,\"gender\":1}\n";
    // The person enters at 10:00:00, enters again ten seconds later and leaves at 10:20:00. The
    // second entry is the one rejected, which leaves two stored records, one visitor and one
    // completed visit.
    std::ofstream(file) << "{\"kind\":\"face\",\"time\":\"" << day
                        << " 10:00:00\",\"cam\":0,\"place\":\"IN\"" << face
                        << "{\"kind\":\"face\",\"time\":\"" << day
                        << " 10:00:10\",\"cam\":0,\"place\":\"IN\"" << face
                        << "{\"kind\":\"face\",\"time\":\"" << day
                        << " 10:20:00\",\"cam\":1,\"place\":\"OUT\"" << face;
    Outcome r = tallyra({"replay", file, "--app-dir", app});
    // This must come before the checks of status and counts, which hold only for an engine that
    // accepts face records.
    if (unavailable_kinds(r.out).count("face")) GTEST_SKIP() << "no face records in this engine";
    // A record turned away by a filter is not an error, so the replay still succeeds.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("stored                2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("rejected by a filter  1"), std::string::npos) << r.out;
    Outcome report = tallyra({"report", "--app-dir", app});
    EXPECT_EQ(day_total(report.out, "visitors"), "1") << report.out;
    EXPECT_EQ(day_total(report.out, "completed visits"), "1") << report.out;
}

}  // namespace

namespace {

// Global options stand before or after the command, as --NAME VALUE or
// --NAME=VALUE.
TEST(Cli, GlobalOptionsInAnyPositionAndForm) {
    // The last form gives both a database and an application directory, and the explicit database
    // path has to win over the default one inside the directory.
    const std::vector<std::vector<std::string>> forms = {
        {"--app-dir", tlx_test::path("a1"), "init"},
        {"--app-dir=" + tlx_test::path("a2"), "init"},
        {"init", "--app-dir=" + tlx_test::path("a3")},
        {"--db=" + tlx_test::path("a4/x.db"), "init", "--app-dir", tlx_test::path("a4")},
    };
    for (size_t i = 0; i < forms.size(); ++i) {
        Outcome r = tallyra(forms[i]);
        EXPECT_EQ(r.status, 0) << i << ": " << r.err;
        // Directories are numbered from 1 and the index from 0, so i = 0 expects the default
        // database under a1. Index 3 is the form with its own database path.
        std::string db = i == 3 ? tlx_test::path("a4/x.db")
                                : tlx_test::path("a" + std::to_string(i + 1)) + "/DB/retail.db";
        EXPECT_NE(r.out.find("database: " + db), std::string::npos) << i << ": " << r.out;
    }
}

// The help tables: every command with a one-line description at the top;
// every option of a command's synopsis described in its help; the exit
// codes stated and kept: 0 ok, 1 failed, 2 usage.
TEST(Cli, HelpDescribesEveryOptionAndTheExitCodes) {
    Outcome top = tallyra({"--help"});
    ASSERT_EQ(top.status, 0);
    EXPECT_NE(top.out.find("exit status: 0 success, 1 failure"), std::string::npos);
    const char* commands[] = {"init", "generate", "replay", "report", "query", "check-ini"};
    for (const char* c : commands) {
        // "  NAME  description" on one line.
        size_t at = top.out.find(std::string("\n  ") + c + " ");
        ASSERT_NE(at, std::string::npos) << c;
        // at stands on the line break before the entry, so adding 3 skips it and the two spaces of
        // indent. The length runs to the next line break.
        std::string line = top.out.substr(at + 3, top.out.find('\n', at + 1) - at - 3);
        // More than ten characters must follow the name, so a name with little more than padding
        // behind it fails.
        EXPECT_GT(line.size(), strlen(c) + 10) << line;
        Outcome h = tallyra({c, "--help"});
        EXPECT_EQ(h.status, 0) << c;
        std::string usage = h.out.substr(0, h.out.find('\n'));
        // Every --option of the synopsis has a line "  --option [VALUE]  description".
        for (size_t at = usage.find("--"); at != std::string::npos; at = usage.find("--", at + 2)) {
            // A space or a closing bracket ends the option name: "[--seed N]" gives "--seed". If
            // neither follows, the length is huge and substr takes the rest of the line.
            std::string opt = usage.substr(at, usage.find_first_of(" ]", at) - at);
            // The space after the name keeps an option from being satisfied by a longer one that
            // starts alike.
            size_t line_at = h.out.find("\n  " + opt + " ");
            ASSERT_NE(line_at, std::string::npos) << c << " " << opt << h.out;
            std::string rest = h.out.substr(line_at + 3 + opt.size(), 80);
            rest = rest.substr(0, rest.find('\n'));
            // Skips padding and a placeholder in capitals or digits; what is left must begin the
            // description with a small letter. In " DIR  directory" the first such character is
            // the "d" of the last word, while a line with only a placeholder gives npos and fails.
            size_t text = rest.find_first_not_of(" ABCDEFGHIJKLMNOPQRSTUVWXYZ-0123456789:");
            EXPECT_TRUE(text != std::string::npos &&
                        islower(static_cast<unsigned char>(rest[text])))
                << c << " " << opt << ": " << rest;
        }
        EXPECT_NE(h.out.find("exit status:"), std::string::npos) << c;
    }
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // Status 2 means that the arguments themselves are wrong, and 1 that a properly written
    // command could not do its work. A query for "nobody" is therefore 1, though the name
    // resembles no identifier, while a query with an unknown subject is 2.
    const Case cases[] = {
        {{"--version"}, 0},
        {{}, 2},
        {{"frobnicate"}, 2},
        {{"report", "--colour"}, 2},
        {{"--html", "x.html", "init"}, 2},  // an option of another command
        {{"generate", "--seed"}, 2},
        {{"query", "nothing"}, 2},
        {{"replay"}, 2},
        {{"report", "--db", tlx_test::path("none/retail.db")}, 1},
        {{"query", "face", "nobody", "--app-dir", tlx_test::path("q")}, 1},
        {{"query", "last-visit", "nobody", "--app-dir", tlx_test::path("q")}, 1},
    };
    for (const Case& c : cases) {
        Outcome r = tallyra(c.args);
        // The case without arguments has no first element, so the label is chosen before args[0]
        // is touched.
        EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "" : c.args[0]) << ": " << r.err;
    }
    Outcome v = tallyra({"--version"});
    EXPECT_NE(v.out.find(std::string("tallyra ") + TLX_VERSION_TEXT + " (library "),
              std::string::npos)
        << v.out;
}

// A failure names the command, gives each path once, and says where the
// engine log is.
TEST(Cli, FailureMessagesNameTheCommandAndTheLog) {
    std::string blocker = tlx_test::path("plain-file");
    std::ofstream(blocker) << "not a directory\n";
    // Here the application directory itself is a plain file, not a parent of it, and the message
    // has to say so.
    Outcome r = tallyra({"init", "--app-dir", blocker});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("tallyra init: cannot create the application directory " + blocker +
                         ": it is not a directory"),
              std::string::npos)
        << r.err;
    // One line of unknown kind is enough to make the replay fail, though the store can be created.
    // The message about the log is therefore seen with an engine that did open.
    std::string bad = tlx_test::path("bad.jsonl");
    std::ofstream(bad) << "{\"kind\":\"teleport\",\"time\":\"2024-05-02 10:15:00\"}\n";
    std::string app = tlx_test::path("store");
    Outcome rep = tallyra({"replay", bad, "--app-dir", app});
    EXPECT_EQ(rep.status, 1);
    EXPECT_NE(rep.err.find("tallyra replay: engine log: " + app + "/tallyra.log"),
              std::string::npos)
        << rep.err;
    struct stat sb;
    EXPECT_EQ(stat((app + "/tallyra.log").c_str(), &sb), 0);
    // Every command that opens the engine logs there by default.
    ASSERT_EQ(tallyra({"init", "--app-dir", tlx_test::path("q2")}).status, 0);
    // init has already written a log. Deleting it first means that the file found after the query
    // can only come from the query.
    ASSERT_EQ(unlink((tlx_test::path("q2") + "/tallyra.log").c_str()), 0);
    Outcome q = tallyra({"query", "stay-list", "--app-dir", tlx_test::path("q2")});
    EXPECT_EQ(q.status, 0);
    EXPECT_EQ(stat((tlx_test::path("q2") + "/tallyra.log").c_str(), &sb), 0);
}

// Progress counts stored, skipped and malformed lines apart; the same events
// replayed again into the same database are warned about.
TEST(Cli, ReplayCountsProgressAndWarnsOfASecondReplay) {
    std::string app = tlx_test::path("store");
    std::string file = tlx_test::path("day.jsonl");
    std::ofstream(file) << "{\"kind\":\"heatmap\",\"time\":\"2024-05-02 10:15:00\",\"cam\":3,"
                           "\"region\":1,\"stops\":7}\n"
                           "{\"kind\":\"heatmap\",\"time\":\"2024-05-02 10:16:00\",\"cam\":3,"
                           "\"region\":1,\"stops\":2}\n"
                           "not json\n";
    // All three lines count as replayed, and the parts add up to them: 2 stored, 0 skipped, 1
    // malformed.
    Outcome first = tallyra({"replay", file, "--app-dir", app});
    EXPECT_NE(first.out.find("replayed 3 of 3 lines: stored 2, skipped 0, malformed 1"),
              std::string::npos)
        << first.out;
    // Nothing was replayed before, so the warning must not appear on the first run.
    EXPECT_EQ(first.err.find("replayed into"), std::string::npos) << first.err;
    // The copy has another name but the same content, so the repeat has to be recognised by the
    // events. The warning must name the first file.
    std::string copy = tlx_test::path("same-day.jsonl");
    std::ofstream(copy) << read_all(file);
    Outcome second = tallyra({"replay", copy, "--app-dir", app});
    EXPECT_NE(
        second.err.find("warning: the same events were replayed into " + app + "/DB/retail.db on "),
        std::string::npos)
        << second.err;
    EXPECT_NE(second.err.find(file), std::string::npos) << second.err;
    // Each run adds 7 + 2 = 9 stops, and 18 after two runs shows that the warning does not hold
    // the second one back.
    EXPECT_EQ(tlx_test::query_one(app + "/DB/retail.db",
                                  "select sum(sum_stops) from summary_heatmap_day"),
              "18");
}

// query face names the gender and the group instead of giving codes.
TEST(Cli, QueryFaceGivesReadableValues) {
    std::string app = tlx_test::path("store");
    std::string file = tlx_test::path("faces.jsonl");
    // The gender code 2 goes in and the word "female" must come out below, while the group and the
    // age are expected as the numbers given here.
    std::ofstream(file) << "{\"kind\":\"face\",\"time\":\"" << day_text()
                        << " 10:00:00\",\"cam\":0,"
                        << "\"place\":\"IN\",\"uuid\":\"11111111-2222-4333-8444-555555555555\","
                        << "\"face_id\":7,\"group\":3,\"age\":40,\"gender\":2}\n";
    Outcome rep = tallyra({"replay", file, "--app-dir", app});
    if (unavailable_kinds(rep.out).count("face")) GTEST_SKIP() << "no face records in this engine";
    ASSERT_EQ(rep.status, 0) << rep.out << rep.err;
    Outcome q =
        tallyra({"query", "face", "11111111-2222-4333-8444-555555555555", "--app-dir", app});
    EXPECT_EQ(q.status, 0) << q.err;
    EXPECT_NE(q.out.find("gender:     female"), std::string::npos) << q.out;
    EXPECT_NE(q.out.find("group:      3"), std::string::npos) << q.out;
    EXPECT_NE(q.out.find("age:        40"), std::string::npos) << q.out;
}

}  // namespace

namespace {

// The texts between each open and the close after it.
std::vector<std::string> between(const std::string& text, const std::string& open,
                                 const std::string& close) {
    // From "<td>4</td><td>9</td>" with the two tags as delimiters this gives "4" and "9". Texts
    // are returned in document order, and no match gives an empty list.
    std::vector<std::string> out;
    for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
        size_t from = at + open.size(), to = text.find(close, from);
        // With no close after this open there can be none after a later one either, so the search
        // ends.
        if (to == std::string::npos) break;
        out.push_back(text.substr(from, to - from));
    }
    return out;
}

// The text content of every element of an SVG class.
std::vector<std::string> class_texts(const std::string& svg, const std::string& cls) {
    // Each piece starts behind the class attribute, for example ' x="3">40', and the first ">"
    // separates the remaining attributes from the text "40". The quotes are part of the search, so
    // the attribute must consist of that class alone. Text is cut at the first end tag, so this
    // suits elements without children.
    std::vector<std::string> out;
    for (const std::string& rest : between(svg, "class=\"" + cls + "\"", "</")) {
        size_t gt = rest.find('>');
        if (gt != std::string::npos) out.push_back(rest.substr(gt + 1));
    }
    return out;
}

size_t occurrences(const std::string& text, const std::string& what) {
    // The search moves on by one character at a time, so overlapping matches count separately.
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

bool digits_only(const std::string& s) {
    // A sign, a decimal point or a space makes the answer false, and so does an empty text: "12"
    // passes, "2.5" does not.
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// The page checked by parsing its SVG: one unit per chart on a titled y
// axis, whole-number ticks for counts, the currency on the sales axis, a
// table of the drawn numbers under each chart, the store and the time of
// generation in the header, hourly charts of the chosen day (the last by
// default) beside the daily ones, and the month's figures.
TEST(Cli, ReportPageChartsAndTables) {
    std::string app = tlx_test::path("store");
    // Taken once, so both dates derive from the same moment even if midnight passes while the test
    // runs.
    time_t now = time(nullptr);
    std::string days[2];
    for (int i = 0; i < 2; ++i) {
        // i = 0 goes back 86400 seconds to yesterday and i = 1 is today. Both go into the same
        // store in that order, with different seeds, so the page has two days to set side by side.
        days[i] = day_text(now - (1 - i) * 86400);
        std::string file = tlx_test::path("day" + std::to_string(i) + ".jsonl");
        Outcome gen = tallyra({"generate", "--seed", std::to_string(7 + i), "--traffic", "40",
                               "--date", days[i], "--out", file, "--expect", file + ".x"});
        ASSERT_EQ(gen.status, 0) << gen.err;
        Outcome rep = tallyra({"replay", file, "--app-dir", app});
        ASSERT_EQ(rep.status, 0) << rep.out << rep.err;
    }
    std::string html = tlx_test::path("page.html");
    Outcome r = tallyra({"report", "--app-dir", app, "--html", html, "--currency", "CHF"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string page = read_all(html);
    std::string why;
    std::map<std::string, int> counts;
    ASSERT_TRUE(well_formed(page, why, counts)) << why;

    EXPECT_NE(page.find("<h1>Tallyra demo store report</h1>"), std::string::npos);
    std::vector<std::string> generated = between(page, "Generated ", " (local time)");
    ASSERT_EQ(generated.size(), 1u);
    EXPECT_EQ(generated[0].size(), 19u) << generated[0];  // YYYY-MM-DD HH:MM:SS
    // Year and hour are read at offsets 0 and 11 of the 19 characters, which checks the layout
    // without depending on the clock.
    EXPECT_TRUE(digits_only(generated[0].substr(0, 4) + generated[0].substr(11, 2)));

    std::vector<std::string> figures = between(page, "<figure>", "</figure>");
    // The checks below sit in a loop over the figures, and an empty list would pass them all.
    ASSERT_GT(figures.size(), 8u);
    std::set<std::string> units;
    for (const std::string& fig : figures) {
        // at() throws when a figure has no caption, which fails the test instead of reading a
        // missing element.
        std::string caption = between(fig, "<figcaption>", "</figcaption>").at(0);
        std::vector<std::string> y = class_texts(fig, "y-title");
        ASSERT_EQ(y.size(), 1u) << caption;
        // "what (unit)": one unit per axis.
        size_t paren = y[0].find(" (");
        // In "sales (CHF)" paren is 5, the last character is the closing parenthesis, and no
        // second opening one follows from position 7 on. A title naming two units in parentheses
        // would be refused.
        EXPECT_TRUE(paren != std::string::npos && paren > 0 && y[0].back() == ')' &&
                    y[0].find('(', paren + 2) == std::string::npos)
            << y[0];
        units.insert(y[0]);
        EXPECT_EQ(class_texts(fig, "x-title").size(), 1u) << caption;
        std::vector<std::string> ticks = class_texts(fig, "tick");
        // Two labels are the least that give a scale. Their numbers must rise strictly in document
        // order, so a label repeated through rounding is caught too.
        ASSERT_GE(ticks.size(), 2u) << caption;
        for (size_t i = 1; i < ticks.size(); ++i)
            EXPECT_LT(std::stod(ticks[i - 1]), std::stod(ticks[i])) << caption;
        if (y[0].find("(count)") != std::string::npos) {
            for (const std::string& t : ticks) EXPECT_TRUE(digits_only(t)) << caption << ": " << t;
        }
        // The table holds every bar's number: one row per x position, one
        // column per series.
        size_t legend = occurrences(fig, "class=\"legend\"");
        size_t bars = occurrences(fig, "\"><title>");
        std::vector<std::string> body = between(fig, "<tbody>", "</tbody>");
        ASSERT_EQ(body.size(), 1u) << caption;
        EXPECT_EQ(occurrences(body[0], "<tr>") * legend, bars) << caption;
        std::vector<std::string> tips;
        // The value of a tip follows its last colon and space, so searching from the end lets the
        // label contain a colon, as a time of day does.
        for (const std::string& t : between(fig, "\"><title>", "</title>"))
            tips.push_back(t.substr(t.rfind(": ") + 2));
        std::vector<std::string> cells = between(fig, "<td>", "</td>");
        // Sets are compared because bars and cells may come in different order. The number of
        // entries was settled by the product above, so here only the values matter.
        EXPECT_EQ(std::set<std::string>(tips.begin(), tips.end()),
                  std::set<std::string>(cells.begin(), cells.end()))
            << caption;
    }
    // These titles show that the expected quantities were drawn at all, and the first also that
    // the currency option reached the axis.
    EXPECT_TRUE(units.count("sales (CHF)"));
    EXPECT_TRUE(units.count("transactions (count)"));
    EXPECT_TRUE(units.count("alarms (count)"));
    EXPECT_TRUE(units.count("alarm time (min)"));
    // Hourly charts of the last day, and the days side by side.
    EXPECT_NE(page.find("Visitors and completed visits, per hour of " + days[1]),
              std::string::npos);
    // Without --day only the latest day gets hourly charts, so the earlier one may not be titled
    // this way.
    EXPECT_EQ(page.find("per hour of " + days[0]), std::string::npos);
    EXPECT_NE(page.find("Visitors and completed visits, per day"), std::string::npos);
    EXPECT_NE(page.find("<h2>Month figures</h2>"), std::string::npos);
    // The first seven characters of the date are year and month, expected as the heading of a row
    // in the month table.
    EXPECT_NE(page.find(">" + days[1].substr(0, 7) + "</th>"), std::string::npos);

    // The page is written to the same path again, so it has to be read anew. No currency is given
    // this time, which brings the configured one back.
    Outcome earlier = tallyra({"report", "--app-dir", app, "--html", html, "--day", days[0]});
    ASSERT_EQ(earlier.status, 0) << earlier.err;
    page = read_all(html);
    EXPECT_NE(page.find("per hour of " + days[0]), std::string::npos);
    EXPECT_NE(page.find("sales (EUR)"), std::string::npos) << "the currency of retail.ini";
    // A valid date without figures is a failure with its own message, and not a page of empty
    // charts.
    Outcome none = tallyra({"report", "--app-dir", app, "--html", html, "--day", "2001-01-01"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("no hourly figures of 2001-01-01"), std::string::npos) << none.err;
}

}  // namespace
