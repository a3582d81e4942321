// Setting up shops and a head office with the host program alone, as an
// operator would: init with a role and credentials, config set, check-ini
// and check-rules naming planted mistakes by line, a master and a slave made
// with init delivering, and a rules file whose notification reaches a local
// web server through run --rules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/config/ini.h"
#include "core/crypto/crypto.h"
#include "core/util/util.h"
#include "support/child.h"
#include "support/fake_master.h"
#include "support/http_server.h"
#include "support/support.h"
#include "tallyra.h"

extern char** environ;

namespace {

using tlx_test::read_all;

using tlx_test::Outcome;

// Runs the program to its end; stdin_text, when given, is its standard input.
Outcome tallyra(const std::vector<std::string>& args, const std::string* stdin_text = nullptr) {
    // Without a text the program still reads an empty standard input.
    static const std::string kNothing;
    return tlx_test::run_to_end(TALLYRA_BIN, args, "call", stdin_text ? stdin_text : &kNothing);
}

class Child : public tlx_test::Child {
  public:
    Child(const std::vector<std::string>& args, const std::string& name)
        : tlx_test::Child(TALLYRA_BIN, args, name) {}
};

// A value of retail.ini as the engine's reader sees it.
std::string ini_value(const std::string& dir, const char* section, const char* key) {
    tlx::IniFile ini;
    if (!ini.load(dir + "/retail.ini")) return "<no file>";
    return ini.get(section, key, "<missing>");
}

// Text against a shape: 'h' a lower-case hex digit, 'd' a decimal digit, '8'
// one of 8, 9, a, b; anything else stands for itself.
bool has_shape(const std::string& text, const std::string& shape) {
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i], s = shape[i];
        bool ok = s == 'h'   ? (isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'))
                  : s == 'd' ? isdigit(static_cast<unsigned char>(c)) != 0
                  : s == '8' ? (c == '8' || c == '9' || c == 'a' || c == 'b')
                             : c == s;
        if (!ok) return false;
    }
    return true;
}

std::string b64(const std::string& s) {
    return tlx::base64_encode(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

std::string face_event(int second, const std::string& uuid, int group = 3) {
    char buf[256];
    snprintf(buf, sizeof buf,
             "{\"kind\":\"face\",\"time\":\"2024-05-17 12:03:%02d\",\"cam\":0,\"place\":\"IN\","
             "\"uuid\":\"%s\",\"face_id\":1002,\"group\":%d,\"age\":41,\"gender\":2,"
             "\"confidence\":88}\n",
             second, uuid.c_str(), group);
    return buf;
}

TEST(Setup, EveryInitDrawsItsOwnDeviceId) {
    std::set<std::string> ids;
    const std::string v4 = "hhhhhhhh-hhhh-4hhh-8hhh-hhhhhhhhhhhh";
    for (const char* d : {"shop-a", "shop-b", "shop-c"}) {
        std::string dir = tlx_test::path(d);
        Outcome r = tallyra({"init", "--app-dir", dir});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string id = ini_value(dir, "GENERAL", "device_id");
        EXPECT_TRUE(has_shape(id, v4)) << id;
        EXPECT_NE(r.out.find("device id: " + id + "\n"), std::string::npos) << r.out;
        ids.insert(id);
        // A second init keeps the directory's identity.
        ASSERT_EQ(tallyra({"init", "--app-dir", dir}).status, 0);
        EXPECT_EQ(ini_value(dir, "GENERAL", "device_id"), id);
    }
    EXPECT_EQ(ids.size(), 3u);
}

// config set writes what the loader reads: protected keys enciphered, from
// the command line, standard input or a file; unknown keys and bad values
// are refused and leave the file as it was.
TEST(Setup, ConfigSetWritesWhatTheEngineReads) {
    std::string dir = tlx_test::path("store");
    ASSERT_EQ(tallyra({"init", "--app-dir", dir}).status, 0);
    std::string secret = "s3cret pass";
    Outcome in =
        tallyra({"config", "set", "--app-dir", dir, "MASTER-CONN", "password", "-"}, &secret);
    ASSERT_EQ(in.status, 0) << in.err;
    tlx_test::write_file("user.txt", "head-office\n");
    Outcome file = tallyra({"config", "set", "--app-dir", dir, "--value-file",
                            tlx_test::path("user.txt"), "MASTER-CONN", "username"});
    ASSERT_EQ(file.status, 0) << file.err;
    ASSERT_EQ(
        tallyra({"config", "set", "--app-dir", dir, "GENERAL", "device_name", "Shop 12"}).status,
        0);
    std::string stored = ini_value(dir, "MASTER-CONN", "password");
    EXPECT_EQ(stored.find("s3cret"), std::string::npos) << stored;
    EXPECT_EQ(tlx::decipher_config_value(stored), secret);
    EXPECT_EQ(tlx::decipher_config_value(ini_value(dir, "MASTER-CONN", "username")), "head-office");
    EXPECT_EQ(ini_value(dir, "GENERAL", "device_name"), "Shop 12");
    // Nothing else of the file was lost.
    EXPECT_EQ(ini_value(dir, "CAM01", "cam_name"), "Entrance");
    EXPECT_FALSE(tlx::file_exists(dir + "/retail.ini.tmp"));

    const std::string before = read_all(dir + "/retail.ini");
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case refused[] = {
        {{"GENERAL", "save_unknow", "1"}, 1},     // a typo of a key
        {{"GENERL", "save_unknown", "1"}, 1},     // of a section
        {{"GENERAL", "save_unknown", "yes"}, 1},  // not a number
        {{"MASTER-CONN", "port", "70000"}, 1},    // out of range
        {{"GENERAL", "save_unknown"}, 2},         // no value
        {{"GENERAL"}, 2},
    };
    for (const Case& c : refused) {
        std::vector<std::string> args = {"config", "set", "--app-dir", dir};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome r = tallyra(args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.out << r.err;
        EXPECT_FALSE(r.err.empty());
    }
    EXPECT_EQ(read_all(dir + "/retail.ini"), before);
}

// Each planted mistake is named with its line; a clean file passes.
TEST(Setup, CheckIniNamesEachMistakeWithItsLine) {
    std::string dir = tlx_test::path("ini-shop");
    ASSERT_EQ(tallyra({"init", "--app-dir", dir}).status, 0);
    Outcome clean = tallyra({"check-ini", "--app-dir", dir});
    EXPECT_EQ(clean.status, 0) << clean.out;
    EXPECT_EQ(clean.out.find("problem"), std::string::npos) << clean.out;

    const std::string file =
        "[GENERAL]\n"                                       // 1
        "device_id=7a11a000-0000-4000-8000-000000000001\n"  // 2
        "cam_count=4\n"                                     // 3
        "keep_day=90\n"                                     // 4
        "save_unknow=1\n"                                   // 5
        "display_face=on\n"                                 // 6
        "[MASTER-CONN]\n"                                   // 7
        "port=99999\n"                                      // 8
        "password=plaintext\n"                              // 9
        "[SIGNAGE-01\n"                                     // 10
        "[WELCOMEBOX-01]\n"                                 // 11
        "this line has no equals sign\n"                    // 12
        "[GRUOP-3]\n"                                       // 13
        "counting_exclude=1\n";                             // 14
    std::ofstream(dir + "/retail.ini") << file;
    Outcome r = tallyra({"check-ini", "--app-dir", dir});
    EXPECT_EQ(r.status, 1);
    struct Expect {
        int line;
        const char* text;
    };
    const Expect expected[] = {
        {2, "device_id is the fixed id older versions of tallyra init wrote"},
        {5, "unknown key save_unknow in [GENERAL]; did you mean save_unknown?"},
        {6, "display_face=on is not a number"},
        {8, "port=99999 is out of range (0 to 65535)"},
        {9, "password is not enciphered"},
        {10, "section [SIGNAGE-01 does not close"},
        {12, "not a key=value line"},
        {13, "unknown section [GRUOP-3]; did you mean [GROUP-3]?"},
    };
    for (const Expect& e : expected)
        EXPECT_NE(r.out.find(dir + "/retail.ini:" + std::to_string(e.line) + ": problem: "),
                  std::string::npos)
            << e.line << "\n"
            << r.out;
    for (const Expect& e : expected) EXPECT_NE(r.out.find(e.text), std::string::npos) << e.text;
    // Only the planted ones: the good lines pass.
    size_t problems = 0;
    for (size_t at = r.out.find(": problem: "); at != std::string::npos;
         at = r.out.find(": problem: ", at + 1))
        ++problems;
    EXPECT_EQ(problems, sizeof expected / sizeof expected[0]) << r.out;

    // TallyraData.ini is checked against its own keys.
    std::ofstream(dir + "/retail.ini") << "[GENERAL]\ncam_count=1\nkeep_day=9\n";
    std::ofstream(dir + "/TallyraData.ini")
        << "[FILTER]\nmax_stay_time_hour=0\n[WEEKDAY-7]\nenable=1\n";
    Outcome data = tallyra({"check-ini", "--app-dir", dir});
    EXPECT_EQ(data.status, 1);
    EXPECT_NE(
        data.out.find("TallyraData.ini:2: problem: [FILTER] max_stay_time_hour=0 is out of range"),
        std::string::npos)
        << data.out;
    EXPECT_NE(data.out.find("TallyraData.ini:3: problem: unknown section [WEEKDAY-7]"),
              std::string::npos)
        << data.out;
}

const char kRulesWithMistakes[] =
    "[TRIGGER]\n"            // 1
    "count=4\n"              // 2
    "[TRIGGER-0]\n"          // 3
    "enable=1\n"             // 4
    "cam_idx=65535\n"        // 5
    "event_type=2\n"         // 6
    "value1=5\n"             // 7
    "action_idx=1\n"         // 8
    "[TRIGGER-1]\n"          // 9
    "enable=1\n"             // 10
    "event_type=6\n"         // 11
    "action_idx=1\n"         // 12
    "[TRIGGER-2]\n"          // 13
    "enable=1\n"             // 14
    "cam_idx=0\n"            // 15
    "event_type=400\n"       // 16
    "action_idx=2\n"         // 17
    "acton_idx=2\n"          // 18
    "[TRIGGER-3]\n"          // 19
    "cam_idx=0\n"            // 20
    "event_type=6\n"         // 21
    "action_idx=1\n"         // 22
    "[TRIGGER-4]\n"          // 23
    "enable=1\n"             // 24
    "[ACTION-1]\n"           // 25
    "action_type=3\n"        // 26
    "value1=0\n"             // 27
    "value2=V2VsY29tZQ==\n"  // 28  "Welcome"
    "[ACTION-2]\n"           // 29
    "action_type=1\n"        // 30
    "value1=1\n"             // 31
    "value2=2\n"             // 32
    "[ACTON-3]\n";           // 33

TEST(Setup, CheckRulesSaysWhatItSetsUpAndNamesWhatItSkips) {
    tlx_test::write_file("rules.ini", kRulesWithMistakes);
    std::string path = tlx_test::path("rules.ini");
    Outcome r = tallyra({"check-rules", path});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    struct Expect {
        int line;
        const char* text;
    };
    const Expect expected[] = {
        {3,
         "[TRIGGER-0] when a face of group 5 at every camera: [ACTION-1] post a LINE message to "
         "the local web application (notification 0): \"Welcome\""},
        {9, "problem: [TRIGGER-1] skipped: cam_idx is missing or negative"},
        {13, "[TRIGGER-2] when a queue alarm of either kind on any queue at camera 0"},
        {29,
         "problem: [TRIGGER-2] is set up but its action [ACTION-2] does nothing: [IOMODULE-01] "
         "enable is not 1"},
        {18, "problem: unknown key acton_idx in [TRIGGER-2]; did you mean action_idx?"},
        {19, "problem: [TRIGGER-3] skipped: enable is not set"},
        {23, "problem: [TRIGGER-4] is never read: [TRIGGER] count is 4"},
        {33, "problem: unknown section [ACTON-3]; did you mean [ACTION-3]?"},
    };
    for (const Expect& e : expected)
        EXPECT_NE(r.out.find(path + ":" + std::to_string(e.line) + ": " + e.text),
                  std::string::npos)
            << e.text << "\n"
            << r.out;
    EXPECT_NE(r.out.find("2 of 4 triggers set up"), std::string::npos) << r.out;

    // A file whose triggers all load passes; a file that is not there fails.
    tlx_test::write_file("good.ini",
                         "[TRIGGER]\ncount=1\n[TRIGGER-0]\nenable=1\ncam_idx=0\nevent_type=6\n"
                         "action_idx=0\n[ACTION-0]\naction_type=8\nvalue1=0\nvalue2=1\n");
    Outcome good = tallyra({"check-rules", tlx_test::path("good.ini")});
    EXPECT_EQ(good.status, 0) << good.out;
    EXPECT_NE(good.out.find("set output pin 1 of camera 0"), std::string::npos) << good.out;
    EXPECT_EQ(tallyra({"check-rules", tlx_test::path("none.ini")}).status, 1);
    EXPECT_EQ(tallyra({"check-rules"}).status, 2);
    // A trigger whose kind cannot carry out its action is named too.
    tlx_test::write_file("pair.ini",
                         "[TRIGGER]\ncount=1\n[TRIGGER-0]\nenable=1\ncam_idx=0\nevent_type=10\n"
                         "value2=3\naction_idx=0\n[ACTION-0]\naction_type=3\nvalue1=0\n"
                         "value2=SGk=\n");
    Outcome pair = tallyra({"check-rules", tlx_test::path("pair.ini")});
    EXPECT_EQ(pair.status, 1);
    EXPECT_NE(pair.out.find(":3: problem: [TRIGGER-0] matches, but its kind of trigger cannot "
                            "carry out action_type 3"),
              std::string::npos)
        << pair.out;
    // A guessed file with no [TRIGGER] count says why nothing is set up.
    tlx_test::write_file("guess.ini", "[RULE-1]\nwhen=face\n");
    Outcome guess = tallyra({"check-rules", tlx_test::path("guess.ini")});
    EXPECT_EQ(guess.status, 1);
    EXPECT_NE(guess.out.find("no trigger is set up: [TRIGGER] count is 0"), std::string::npos)
        << guess.out;
    EXPECT_NE(guess.out.find("unknown section [RULE-1]"), std::string::npos) << guess.out;
}

// The notification of a rules file set up by run --rules reaches the local
// web application; the host actions come out as lines; a changed file is
// set up again while the engine runs.
TEST(Setup, RunWithRulesPostsNotificationsAndReloadsTheFile) {
    tlx_test::HttpTestServer web;
    std::string dir = tlx_test::path("rules-shop");
    ASSERT_EQ(tallyra({"init", "--app-dir", dir}).status, 0);
    tlx_test::write_file("rules-shop/Apache/conf/httpd.conf",
                         "Listen " + std::to_string(web.port()) + "\n");
    const std::string rules = tlx_test::path("rules.ini");
    const std::string notify =
        "[TRIGGER]\ncount=1\n[TRIGGER-0]\nenable=1\ncam_idx=0\nevent_type=6\naction_idx=1\n"
        "[ACTION-1]\naction_type=3\nvalue1=0\nvalue2=" +
        b64("Someone came in") + "\n";
    std::ofstream(rules) << notify;
    std::string events;
    for (int i = 0; i < 40; ++i) events += face_event(i, "face-" + std::to_string(i));
    tlx_test::write_file("faces.jsonl", events);

    Child run({"run", "--app-dir", dir, "--rules", rules, "--replay", tlx_test::path("faces.jsonl"),
               "--rate", "4", "--status-every", "1"},
              "run");
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(web.wait_requests(1, 20000)) << run.out() << read_all(dir + "/tallyra.log");
    tlx_test::RecordedRequest req = web.requests()[0];
    EXPECT_EQ(req.target, "/api/notify/notify.php");
    bool msg = false;
    for (const auto& f : tlx_test::parse_form(req.body))
        msg = msg || (f.first == "msg" && f.second == "Someone came in");
    EXPECT_TRUE(msg) << req.body;
    EXPECT_TRUE(run.says(" run: rules " + rules + ":3: [TRIGGER-0] when any face at camera 0"))
        << run.out();

    // The same trigger now switches a camera output: the host's line.
    std::ofstream(rules) << "[TRIGGER]\ncount=1\n[TRIGGER-0]\nenable=1\ncam_idx=0\nevent_type=6\n"
                            "action_idx=1\n[ACTION-1]\naction_type=8\nvalue1=0\nvalue2=3\n";
    EXPECT_TRUE(
        tlx_test::wait_until([&] { return run.says(" run: rules " + rules + " reloaded"); }, 10000))
        << run.out();
    EXPECT_TRUE(tlx_test::wait_until(
        [&] { return run.says(" run: host action: camera 0 output pin 3 value 0 (face face-"); },
        20000))
        << run.out();
    EXPECT_EQ(run.stop(SIGTERM), 0);
    // Every status line starts with the local time.
    std::istringstream lines(run.out());
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" queued ") != std::string::npos) {
            EXPECT_TRUE(has_shape(line.substr(0, 25), "dddd-dd-dd dd:dd:dd run: ")) << line;
        }
    }
}

// A master and a slave made with init only: the slave's records arrive, the
// status lines and tallyra status say so in words; a slave with the wrong
// password is told it was refused.
TEST(Setup, MasterAndSlaveMadeWithInitDeliver) {
    const int port = tlx_test::free_loopback_port();
    const std::string hq = tlx_test::path("hq"), shop = tlx_test::path("shop"),
                      wrong = tlx_test::path("wrong");
    tlx_test::write_file("account", "shops\nopen sesame\n");
    Outcome m = tallyra({"init", "--app-dir", hq, "--master", std::to_string(port), "--credentials",
                         tlx_test::path("account")});
    ASSERT_EQ(m.status, 0) << m.err;
    std::string answers = "shops\nopen sesame\n";  // asked on standard input
    Outcome s = tallyra(
        {"init", "--app-dir", shop, "--slave-of", "127.0.0.1:" + std::to_string(port)}, &answers);
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_NE(s.out.find("role: slave of 127.0.0.1:" + std::to_string(port)), std::string::npos);
    std::string bad = "shops\nguess\n";
    ASSERT_EQ(
        tallyra({"init", "--app-dir", wrong, "--slave-of", "127.0.0.1:" + std::to_string(port)},
                &bad)
            .status,
        0);
    const std::string slave_id = ini_value(shop, "GENERAL", "device_id");

    std::string events;
    // Unknown faces: the master stores those of any slave (known ones only
    // when it enrolled them itself).
    for (int i = 0; i < 10; ++i) events += face_event(i, "", 10000);
    tlx_test::write_file("day.jsonl", events);
    Child master({"run", "--app-dir", hq, "--status-every", "1"}, "master");
    Child slave({"run", "--app-dir", shop, "--replay", tlx_test::path("day.jsonl"), "--rate", "100",
                 "--status-every", "1"},
                "slave");
    Child refused({"run", "--app-dir", wrong, "--status-every", "1"}, "refused");
    ASSERT_TRUE(master.started() && slave.started() && refused.started());
    EXPECT_TRUE(tlx_test::wait_until(
        [&] { return slave.says("run: idle,") && slave.says("sync: slave, connected, backlog 0"); },
        30000))
        << slave.out() << read_all(shop + "/tallyra.log");
    EXPECT_TRUE(tlx_test::wait_until(
        [&] { return master.says("sync: master, 1 slaves connected ("); }, 20000))
        << master.out();
    EXPECT_TRUE(
        tlx_test::wait_until([&] { return master.says(", delivered " + slave_id + " "); }, 20000))
        << master.out();
    EXPECT_TRUE(tlx_test::wait_until(
        [&] { return refused.says("sync: slave, refused: wrong credentials"); }, 20000))
        << refused.out();
    // The master holds the slave's faces under the slave's device id.
    EXPECT_TRUE(tlx_test::wait_until(
        [&] {
            return tlx_test::query_one(
                       hq + "/DB/retail.db",
                       "select count(*) from FACE_RECOGNITION_LOG where DEVICE_ID = '" + slave_id +
                           "'") != "0";
        },
        20000));
    EXPECT_EQ(slave.stop(SIGTERM), 0);
    EXPECT_EQ(refused.stop(SIGTERM), 0);

    // tallyra status tells the same once, the engines running or not.
    Outcome hs = tallyra({"status", "--app-dir", hq});
    EXPECT_EQ(hs.status, 0) << hs.err;
    EXPECT_NE(hs.out.find(" status: sync: master, "), std::string::npos) << hs.out;
    EXPECT_NE(hs.out.find("delivered in the last 7 days " + slave_id), std::string::npos) << hs.out;
    EXPECT_EQ(master.stop(SIGTERM), 0);
    // The master's report: a chain table with a row per device, and the
    // shop alone gives the shop's own visitor figure.
    Outcome chain = tallyra({"report", "--app-dir", hq});
    EXPECT_EQ(chain.status, 0) << chain.err;
    EXPECT_NE(chain.out.find("Chain: 2 devices"), std::string::npos) << chain.out;
    EXPECT_NE(chain.out.find("\n  " + slave_id + " "), std::string::npos) << chain.out;
    Outcome one = tallyra({"report", "--app-dir", hq, "--device", slave_id});
    Outcome own = tallyra({"report", "--app-dir", shop});
    ASSERT_EQ(one.status, 0) << one.err;
    auto visitors = [](const std::string& report) {
        size_t at = report.find("  visitors ");
        return at == std::string::npos ? std::string()
                                       : report.substr(at, report.find('\n', at) - at);
    };
    EXPECT_FALSE(visitors(own.out).empty()) << own.out;
    EXPECT_EQ(visitors(one.out), visitors(own.out)) << one.out << own.out;
    EXPECT_EQ(one.out.find("Chain:"), std::string::npos);
    Outcome none = tallyra({"report", "--app-dir", hq, "--device", "no-such-shop"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("no device no-such-shop"), std::string::npos) << none.err;
    Outcome ss = tallyra({"status", "--app-dir", shop});
    EXPECT_EQ(ss.status, 0) << ss.err;
    EXPECT_NE(ss.out.find(" status: sync: slave, stopped, backlog 0"), std::string::npos) << ss.out;
}

}  // namespace
