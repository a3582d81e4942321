// Action execution: the records the host callback receives, byte for byte;
// what each rule family refuses; notifications and export jobs posted to a
// loopback web server; the switch-off timers and the monitor thread.
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/crypto/crypto.h"
#include "notify/notify.h"
#include "records/oos/oos.h"
#include "records/queue/queue.h"
#include "records/suspect/suspect.h"
#include "records/syslog/syslog.h"
#include "rules/execute.h"
#include "rules/rules.h"
#include "support/http_server.h"
#include "support/support.h"

using tlx::FR_ON_DURATION_OFF_MANAGER;
using tlx::MatchedAction;
using tlx::RuleFamily;
using tlx_test::HttpTestServer;
using tlx_test::LogCapture;
using tlx_test::parse_json;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr const char* kUuid = "0b7d2c6e-1f7a-4a53-9d3e-3f1c2b9a8e71";

// What the host callback received, in order, as raw bytes.
struct Recorder {
    std::mutex mu;
    std::vector<Bytes> records;

    // ctx is the Recorder that was handed to tlx_cond_setup. The whole struct is copied, padding
    // included, because the pointer may not be valid after the call. The lock is needed since the
    // monitor thread delivers switch-off records while a test reads the list.
    static void callback(const CondAction* a, void* ctx) {
        auto* self = static_cast<Recorder*>(ctx);
        const auto* p = reinterpret_cast<const uint8_t*>(a);
        std::lock_guard<std::mutex> lock(self->mu);
        self->records.emplace_back(p, p + sizeof *a);
    }
    // Swapping empties the list under the lock, so the next call returns just the records that
    // arrived in between.
    std::vector<Bytes> take() {
        std::lock_guard<std::mutex> lock(mu);
        std::vector<Bytes> out;
        out.swap(records);
        return out;
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mu);
        return records.size();
    }
};

// A 568-byte record filled at the offsets of the host interface.
struct Expected {
    // Every byte starts at zero, so an offset that a case does not set is still checked: it must
    // be zero in the record. Comparing the vectors also checks that CondAction is 568 bytes long.
    Bytes b = Bytes(568, 0);
    // Writes the value with its lowest byte first. The cast to unsigned comes before the shift so
    // that negative values split cleanly: -4 becomes FC FF FF FF.
    Expected& i32(size_t off, int32_t v) {
        for (int i = 0; i < 4; ++i)
            b[off + i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
        return *this;
    }
    // Adds no terminator and does not check the length; the zero fill ends the text, and the
    // caller keeps off plus the text size within the 568 bytes.
    Expected& text(size_t off, const std::string& s) {
        memcpy(b.data() + off, s.data(), s.size());
        return *this;
    }
};

Bytes bytes_of(const CondAction& a) {
    const auto* p = reinterpret_cast<const uint8_t*>(&a);
    return Bytes(p, p + sizeof a);
}

// The memset clears padding and the whole union, which the byte comparisons depend on. The three
// parameters are written through u.param; helpers for other action types start from zeros here and
// then fill their own union member.
CondAction action(int32_t type, int32_t p1 = 0, int32_t p2 = 0, int32_t p3 = 0) {
    CondAction a;
    memset(&a, 0, sizeof a);
    a.action_type = type;
    a.u.param.p1 = p1;
    a.u.param.p2 = p2;
    a.u.param.p3 = p3;
    return a;
}

// The message is copied without a length check or a terminator, so it must be shorter than the msg
// field. Its end is the zero that action() left there.
CondAction chat(int32_t type, int32_t idx, const std::u16string& msg) {
    CondAction a = action(type);
    a.u.chat.idx = idx;
    memcpy(a.u.chat.msg, msg.data(), msg.size() * 2);
    return a;
}

// Cuts the text to N - 1 units and leaves the rest of the field as it was. The end of the text is
// therefore a zero already in the field, and a short text put over a longer one would keep the old
// tail.
template <size_t N>
void put16(tlx_wchar (&field)[N], const std::u16string& s) {
    memcpy(field, s.data(), std::min(N - 1, s.size()) * 2);
}

// The name holds an umlaut, a character outside the 16-bit range and the form separators & and =,
// so posting it tests both the UTF-8 conversion and the form encoding. The four wiegand bytes are
// 12 34 56 78, which is EjRWeA== in base64.
tlx::FaceRuleEvent face_event() {
    tlx::FaceRuleEvent ev;
    ev.face_uuid = kUuid;
    ev.cam_idx = 4;
    ev.snapshot_path = "/snap/f.jpg";
    ev.identity.valid = 1;
    put16(ev.identity.name, u"Zoë & Co = 🙂");
    put16(ev.identity.id, u"EMP-42");
    put16(ev.identity.id2, u"B&7");
    put16(ev.identity.group_name, u"VIP");
    ev.identity.group_id = 5;
    ev.identity.wiegand_len = 4;
    memcpy(ev.identity.wiegand, "\x12\x34\x56\x78", 4);
    return ev;
}

// Fills in just the family, the action and some indexes. The caller attaches the event by pointer,
// so the event must outlive the run.
MatchedAction match(RuleFamily family, const CondAction& a) {
    MatchedAction m;
    m.family = family;
    m.action = a;
    m.trigger_index = 0;
    m.action_index = 3;
    m.event_type = 6;
    return m;
}

// If a key occurs twice the last value wins. Tests read the map with [], so a missing field shows
// up as an empty text and fails the comparison.
std::map<std::string, std::string> form_of(const tlx_test::RecordedRequest& r) {
    std::map<std::string, std::string> out;
    for (auto& [k, v] : tlx_test::parse_form(r.body)) out[k] = v;
    return out;
}

// A fake monotonic clock for the switch-off timers.
std::atomic<int64_t> g_now{1000000};

class Actions : public ::testing::Test {
  protected:
    // The manager gets its fake clock and short tick before setup(), because loading the rules
    // starts the monitor thread. Time then moves just when a test changes g_now, while a real
    // sleep of a few dozen milliseconds still spans several ticks.
    void SetUp() override {
        FR_ON_DURATION_OFF_MANAGER::Settings s;
        s.now_ms = [] { return g_now.load(); };
        s.tick_ms = 5;
        FR_ON_DURATION_OFF_MANAGER::instance().configure(s);  // no rule tests of their own
        // The test server's port is known only at run time, so it is passed on through this Listen
        // line. The reset comes after the write, so that the port is taken from the new file and
        // not from an earlier test.
        tlx_test::write_file("Apache/conf/httpd.conf",
                             "Listen " + std::to_string(server.port()) + "\n");
        tlx::reset_httpd_port_for_tests();
        tlx::notify_settings().timeout_ms = 5000;
        setup("");
    }
    // Loads a rules file and registers the recorder.
    void setup(const std::string& rules) {
        tlx_test::write_file("rules.ini", rules);
        ASSERT_EQ(tlx_cond_setup(tlx_test::path("rules.ini").c_str(), &Recorder::callback, &rec),
                  0);
    }
    Recorder rec;
    HttpTestServer server;
};

// ---- records the host receives --------------------------------------------

TEST_F(Actions, HostRecordsAreByteExact) {
    tlx::FaceRuleEvent face = face_event();
    tlx::FaceRuleEvent plain = face;
    // With length 0 there is no code to send, so the serial action in mode 3 still reaches the
    // host, but with data length 0 and no data.
    plain.identity.wiegand_len = 0;
    memset(plain.identity.wiegand, 0, sizeof plain.identity.wiegand);
    // The last value, 9, is the camera the event came from. A camera output action for camera 255
    // is expected to come out with 9 in its place, while camera 1 is kept.
    tlx::WiegandRuleEvent resp{"box-1", 2, 9};
    // Offsets used below: 0 holds the face UUID, 40 the action type, 44, 48 and 52 the three
    // parameters, 56 the length of the serial data and 60 the data. Text data counts its line end,
    // so "EMP-42" gives 8 and "B&7" gives 5; the wiegand bytes are sent without one, giving 4.
    struct Case {
        const char* name;
        RuleFamily family;
        CondAction action;
        const tlx::FaceRuleEvent* face;
        Expected expected;
    } cases[] = {
        {"face IO out", RuleFamily::face, action(1, 2, 5, 7), &face,
         Expected().text(0, kUuid).i32(40, 1).i32(44, 2).i32(48, 5).i32(52, 7)},
        {"face serial id", RuleFamily::face, action(2, 1, 3, 1), &face,
         Expected().text(0, kUuid).i32(40, 2).i32(44, 1).i32(48, 3).i32(52, 1).i32(56, 8).text(
             60, "EMP-42\r\n")},
        {"face serial id2", RuleFamily::face, action(2, 1, 3, 2), &face,
         Expected().text(0, kUuid).i32(40, 2).i32(44, 1).i32(48, 3).i32(52, 2).i32(56, 5).text(
             60, "B&7\r\n")},
        {"face serial wiegand", RuleFamily::face, action(2, 1, 3, 3), &face,
         Expected().text(0, kUuid).i32(40, 2).i32(44, 1).i32(48, 3).i32(52, 3).i32(56, 4).text(
             60, "\x12\x34\x56\x78")},
        {"face serial no wiegand", RuleFamily::face, action(2, 1, 3, 3), &plain,
         Expected().text(0, kUuid).i32(40, 2).i32(44, 1).i32(48, 3).i32(52, 3)},
        {"face serial mode 0", RuleFamily::face, action(2, 1, 3, 0), &face,
         Expected().text(0, kUuid).i32(40, 2).i32(44, 1).i32(48, 3)},
        {"face fr on", RuleFamily::face, action(5, 65535, 1), &face,
         Expected().text(0, kUuid).i32(40, 5).i32(44, 65535).i32(48, 1)},
        {"face fr timed off unchanged", RuleFamily::face, action(6, 3, 2500), &face,
         Expected().text(0, kUuid).i32(40, 6).i32(44, 3).i32(48, 2500)},
        {"face camera out", RuleFamily::face, action(8, 2, 1, -4), &face,
         Expected().text(0, kUuid).i32(40, 8).i32(44, 2).i32(48, 1).i32(52, -4)},
        {"io fr on", RuleFamily::io, action(5, 7, 0), nullptr,
         Expected().i32(40, 5).i32(44, 7).i32(48, 0)},
        {"io timed off as on", RuleFamily::io, action(6, 7, 900), nullptr,
         Expected().i32(40, 5).i32(44, 7).i32(48, 1)},
        {"oos IO out", RuleFamily::oos, action(1, 1, 2, 3), nullptr,
         Expected().i32(40, 1).i32(44, 1).i32(48, 2).i32(52, 3)},
        {"human camera out", RuleFamily::human_count, action(8, 4, 1), nullptr,
         Expected().i32(40, 8).i32(44, 4).i32(48, 1)},
        {"queue timed off unchanged", RuleFamily::queue, action(6, 1, 50), nullptr,
         Expected().i32(40, 6).i32(44, 1).i32(48, 50)},
        {"wiegand camera 255 back to source", RuleFamily::wiegand_response, action(8, 255, 6),
         nullptr, Expected().i32(40, 8).i32(44, 9).i32(48, 6)},
        {"wiegand camera kept", RuleFamily::wiegand_response, action(8, 1, 6), nullptr,
         Expected().i32(40, 8).i32(44, 1).i32(48, 6)},
        {"system IO out", RuleFamily::system_event, action(1, 0, 3), nullptr,
         Expected().i32(40, 1).i32(48, 3)},
    };
    for (const auto& c : cases) {
        // Timed off is treated differently by family. For io, type 6 with 7 and 900 becomes type 5
        // with 7 and 1, a plain switch-on, while face and queue pass type 6 on with its duration
        // unchanged.
        MatchedAction m = match(c.family, c.action);
        m.face = c.face;
        m.wiegand = &resp;
        CondAction out = tlx::run_matched_action(m);
        // take() empties the recorder, so exactly one record is expected for this case. The
        // returned record is compared with the same bytes, which ties the result to what the host
        // was given.
        auto got = rec.take();
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0], c.expected.b) << c.name;
        EXPECT_EQ(bytes_of(out), c.expected.b) << c.name << ": the test's result";
    }
}

TEST_F(Actions, SerialTextIsCutToFitWithItsLineEnd) {
    tlx::FaceRuleEvent face = face_event();
    std::u16string longest(255, u'é');  // 510 bytes of UTF-8
    put16(face.identity.id, longest);
    MatchedAction m = match(RuleFamily::face, action(2, 1, 3, 1));
    m.face = &face;
    CondAction out = tlx::run_matched_action(m);
    int32_t len = out.u.param.data_len;
    // The lower bound makes sure that the text really was long; without it, an overly short result
    // would pass the checks that follow.
    ASSERT_GT(len, 400);
    ASSERT_LE(len, static_cast<int32_t>(tlx::kSerialDataSize) - 1);  // a NUL still fits
    std::string data(reinterpret_cast<const char*>(out.u.param.data), len);
    EXPECT_EQ(data.substr(data.size() - 2), "\r\n");
    std::string text = data.substr(0, data.size() - 2);
    // Each é is two bytes in UTF-8, so an odd length would mean that the cut fell inside a
    // character. The next check then shows that what is left is an unchanged beginning of the full
    // text.
    EXPECT_EQ(text.size() % 2, 0u);  // whole characters
    EXPECT_EQ(text, tlx::utf16_to_utf8(longest).substr(0, text.size()));
    EXPECT_EQ(out.u.param.data[len], 0);
}

TEST_F(Actions, WiegandCodeNeverReachesTheLog) {
    tlx::FaceRuleEvent face = face_event();
    LogCapture logs;
    MatchedAction m = match(RuleFamily::face, action(2, 1, 3, 3));
    m.face = &face;
    tlx::run_matched_action(m);
    // The code travels two ways: in the serial record above and inside the event posted with this
    // LINE message. Both are run, so that the log lines of both are searched.
    MatchedAction n = match(RuleFamily::face, chat(TLX_ACTION_LINE, 1, u"hi"));
    n.face = &face;
    tlx::run_matched_action(n);
    ASSERT_TRUE(server.wait_requests(1));
    // The request can reach the server before the pool has finished with it. Waiting until the
    // pool is idle brings the lines it logs afterwards into the capture too.
    tlx::notify_pool().wait_idle(5000);
    EXPECT_TRUE(logs.contains("tlx_cond_run: Match action serial com(3) wiegand data"));
    EXPECT_TRUE(logs.contains("tlx_cond_run: Wiegand Bin: (4 bytes)"));
    const std::string b64 = tlx::base64_encode(std::string("\x12\x34\x56\x78", 4));
    for (const auto& l : logs.lines()) {
        EXPECT_EQ(l.find("12 34 56 78"), std::string::npos) << l;
        EXPECT_EQ(l.find(b64), std::string::npos) << l;
    }
    // The web application gets it.
    EXPECT_EQ(parse_json(form_of(server.requests()[0])["event"])["wiegand_code"].asString(), b64);
}

// ---- what each family refuses ----------------------------------------------

TEST_F(Actions, FamiliesRefuseWhatTheyDoNotSupport) {
    struct Case {
        RuleFamily family;
        int32_t type;
        const char* line;  // nullptr: zeroed without a line
    } cases[] = {
        {RuleFamily::oos, 2, "tlx_cond_run_oos: Match serial port but not support in out of stock"},
        {RuleFamily::suspect, 4,
         "tlx_cond_run_suspect: Match wiegandbox but not support in out of stock"},
        {RuleFamily::queue, 2,
         "tlx_cond_run_queue: Match serial port but not support in queue alarm"},
        {RuleFamily::human_count, 4,
         "tlx_cond_run_human: Match wiegandbox but not support in queue alarm"},
        {RuleFamily::io, 1, "tlx_cond_run_io: Match action iobox_mod(1) outpin(2) but not support"},
        {RuleFamily::io, 2, "tlx_cond_run_io: Match serial port but not support in io trigger"},
        {RuleFamily::io, 3, "tlx_cond_run_io: Match LINE but not support in io trigger"},
        {RuleFamily::io, 10, "tlx_cond_run_io: Match LINE but not support in io trigger"},
        {RuleFamily::io, 4, "tlx_cond_run_io: Match wiegandbox but not support in io trigger"},
        {RuleFamily::io, 7, "tlx_cond_run_io: Match action_type(7)"},
        {RuleFamily::io, 9, "tlx_cond_run_io: Match action_type(9)"},
        {RuleFamily::io, 8, "tlx_cond_run_io: Match action cam_idx(1) outpin(2) but not support"},
        {RuleFamily::wiegand_response, 2,
         "tlx_cond_run_wiegand: Match serial port but not support in wiegand-resp trigger"},
        {RuleFamily::wiegand_response, 3,
         "tlx_cond_run_wiegand: Match LINE but not support in wiegand-resp trigger"},
        {RuleFamily::wiegand_response, 4,
         "tlx_cond_run_wiegand: Match wiegandbox but not support in wiegand-resp trigger"},
        {RuleFamily::wiegand_response, 5,
         "tlx_cond_run_wiegand: Match FR_ON_OFF action but not support in wiegand-resp trigger"},
        {RuleFamily::wiegand_response, 6, nullptr},
        {RuleFamily::wiegand_response, 9, "tlx_cond_run_wiegand: Not Match action_type(9)"},
        {RuleFamily::system_event, 8,
         "tlx_cond_run_system_event: Match action cam out but not support"},
        {RuleFamily::system_event, 2,
         "tlx_cond_run_system_event: Match serial port but not support in sys event trigger"},
        {RuleFamily::system_event, 7,
         "tlx_cond_run_system_event: Match face app but not support in sys event trigger"},
        {RuleFamily::system_event, 4,
         "tlx_cond_run_system_event: Match wiegandbox but not support in sys event trigger"},
        {RuleFamily::system_event, 5,
         "tlx_cond_run_system_event: Match FR_ON_OFF action but not support in sys event trigger"},
        {RuleFamily::system_event, 6, nullptr},
        {RuleFamily::schedule_job, 1,
         "tlx_cond_run_job: Match action iobox_mod(1) outpin(2) but not support"},
        {RuleFamily::schedule_job, 8,
         "tlx_cond_run_job: Match action cam_idx(1) outpin(2) but not support"},
        {RuleFamily::schedule_job, 2,
         "tlx_cond_run_job: Match serial port but not support in io trigger"},
        {RuleFamily::schedule_job, 3, "tlx_cond_run_job: Match LINE but not support in io trigger"},
        {RuleFamily::schedule_job, 4,
         "tlx_cond_run_job: Match wiegandbox but not support in io trigger"},
        {RuleFamily::schedule_job, 7, "tlx_cond_run_job: Match action_type(7)"},
        {RuleFamily::schedule_job, 5, nullptr},
        {RuleFamily::schedule_job, 6, nullptr},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        // The parameters 1 and 2 are the numbers that appear in expected lines such as
        // iobox_mod(1) outpin(2). No event is attached, so a refusal has to be decided from the
        // family and the type alone.
        CondAction out = tlx::run_matched_action(match(c.family, action(c.type, 1, 2)));
        std::string name =
            std::string(tlx::rule_runner_tag(c.family)) + " type " + std::to_string(c.type);
        // Type 0 tells the caller that nothing is left to do. Just the type is cleared; p1 keeps
        // its 1.
        EXPECT_EQ(out.action_type, 0) << name;
        EXPECT_EQ(out.u.param.p1, 1) << name;  // the rest of the record stays
        EXPECT_EQ(rec.size(), 0u) << name;
        if (c.line) {
            EXPECT_TRUE(logs.contains(c.line)) << name;
        } else {
            // The message with lines()[0] is evaluated just when the check fails, and then there
            // is at least one line, so the index does not go past an empty list.
            EXPECT_TRUE(logs.lines().empty()) << name << ": " << logs.lines()[0];
        }
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Actions, WithoutCallbackHostActionsAreLoggedAndKept) {
    tlx_test::write_file("rules.ini", "");
    // This replaces the recorder that SetUp registered. Unlike a refused action, one that lacks a
    // callback keeps its type in the result, so the caller can still see what matched.
    ASSERT_EQ(tlx_cond_setup(tlx_test::path("rules.ini").c_str(), nullptr, nullptr), 0);
    LogCapture logs;
    CondAction out = tlx::run_matched_action(match(RuleFamily::oos, action(1, 1, 2)));
    EXPECT_EQ(out.action_type, 1);
    EXPECT_TRUE(logs.contains("tlx_cond_run_oos: no host callback, action_type(1) not passed on"));
}

// ---- notifications and jobs ------------------------------------------------

TEST_F(Actions, EveryFamilyPostsItsNotification) {
    tlx::FaceRuleEvent face = face_event();
    tlx::OosCommand oos;
    oos.cam_idx = 2;
    oos.region_idx = 6;
    oos.snapshot = "/snap/o.jpg";
    tlx::QueueStatCommand queue;
    queue.cam_idx = 1;
    queue.queue_idx = 3;
    queue.queue_length = 9;
    queue.checkout_sec = 80;
    queue.waiting_sec = 40;
    queue.snapshot = "/snap/q.jpg";
    tlx::SuspectCommand suspect;
    suspect.cam_idx = 7;
    suspect.snapshot = "/snap/s.jpg";
    // The last three numbers are the threshold 10, 15 in and 4 out. The event posted for them also
    // carries a stay_count of 11, which is 15 - 4.
    tlx::HumanRuleEvent human{"dev-9", 3, 2, 1, 10, 15, 4};
    tlx::SysLogCommand sys;
    sys.category = 500;
    sys.event_id = 501;
    sys.text1 = "10.0.0.9";
    sys.text2 = "1234567890";
    tlx::SysLogCommand cam_event;
    cam_event.category = 200;
    cam_event.event_id = 201;
    cam_event.camera_idx = 12;
    cam_event.camera_ip = "10.0.0.12";

    CondAction app = action(TLX_ACTION_APP_NOTIFY);
    app.u.app.action_idx = 4;
    app.u.app.event_type = 300;
    // "Stock & more" is 12 units, so 24 bytes. The terminator is not copied; it comes from the
    // zeros set by action().
    memcpy(app.u.app.msg, u"Stock & more", 24);

    struct Case {
        const char* name;
        MatchedAction m;
        std::map<std::string, std::string> fields;  // besides "event"
        Json::Value event;                          // the members that differ from defaults
    };
    std::vector<Case> cases;
    // Every case gets all the event pointers, so a family that read the wrong event would put
    // foreign members into its JSON and fail the full comparison below.
    auto add = [&](const char* name, RuleFamily f, const CondAction& a,
                   std::map<std::string, std::string> fields, const std::string& event) {
        Case c{name, match(f, a), std::move(fields), parse_json(event)};
        c.m.face = &face;
        c.m.oos = &oos;
        c.m.queue = &queue;
        c.m.suspect = &suspect;
        c.m.human = &human;
        // The first letter of the case name picks the event: a system case whose name starts with
        // c gets the camera event, and the others get sys. Renaming a system case can therefore
        // change what it tests.
        c.m.system_event = f == RuleFamily::system_event && name[0] == 'c' ? &cam_event : &sys;
        c.m.hash_id = "hash&1";
        c.m.mail = "{\"to\":\"a@b\"}";
        cases.push_back(std::move(c));
    };
    add("face line", RuleFamily::face, chat(TLX_ACTION_LINE, 2, u"Hi 日本 & =🙂"),
        {{"idx", "2"}, {"msg", "Hi 日本 & =🙂"}, {"target", "line"}},
        R"({"cam_idx":4,"face_uuid":"0b7d2c6e-1f7a-4a53-9d3e-3f1c2b9a8e71","face_name":"Zoë & Co = 🙂",
            "id":"EMP-42","id2":"B&7","group_id":5,"group_name":"VIP",
            "snapshot_path":"/snap/f.jpg","wiegand_code":"EjRWeA=="})");
    // The trigger_type of 300 comes from the action's own event_type, not from the 6 that match()
    // puts into the matched rule.
    add("oos app", RuleFamily::oos, app,
        {{"action_idx", "4"},
         {"hash_id", "hash&1"},
         {"msg", "Stock & more"},
         {"target", "app"},
         {"trigger_type", "300"}},
        R"({"cam_idx":2,"oos":{"region_idx":6},"snapshot_path":"/snap/o.jpg"})");
    add("queue mail", RuleFamily::queue, action(TLX_ACTION_EMAIL),
        {{"email", "{\"to\":\"a@b\"}"}, {"target", "mail"}},
        R"({"cam_idx":1,"queue":{"checkout_time":80,"queue_idx":3,"queue_length":9,
            "waiting_time":40},"snapshot_path":"/snap/q.jpg"})");
    add("suspect telegram", RuleFamily::suspect, chat(TLX_ACTION_TELEGRAM, 0, u"s"),
        {{"idx", "0"}, {"msg", "s"}, {"target", "telegram"}},
        R"({"cam_idx":7,"snapshot_path":"/snap/s.jpg"})");
    add("human line", RuleFamily::human_count, chat(TLX_ACTION_LINE, 1, u"h"),
        {{"idx", "1"}, {"target", "line"}},
        R"({"cam_idx":3,"dev_id":"dev-9","human":{"in_count":15,"out_count":4,
            "stay_count":11,"threshold":10}})");
    // For a category 500 event, text1 is posted as ip and text2 as vmac. The camera event in the
    // next case takes its ip from camera_ip instead and adds cam_idx.
    add("system line", RuleFamily::system_event, chat(TLX_ACTION_LINE, 1, u"b"),
        {{"target", "line"}}, R"({"system_event":501,"ip":"10.0.0.9","vmac":"1234567890"})");
    add("camera event mail", RuleFamily::system_event, action(TLX_ACTION_EMAIL),
        {{"target", "mail"}}, R"({"system_event":201,"cam_idx":12,"ip":"10.0.0.12"})");

    size_t seen = 0;
    for (auto& c : cases) {
        time_t before = time(nullptr);
        CondAction out = tlx::run_matched_action(c.m);
        EXPECT_EQ(out.action_type, 0) << c.name;  // handled inside the engine
        // The server's count keeps growing over the cases, so the wait is for one more than
        // before. As the cases run one at a time, the newest request is then the one this case
        // caused.
        ASSERT_TRUE(server.wait_requests(++seen)) << c.name;
        auto r = server.requests().back();
        EXPECT_EQ(r.target, "/api/notify/notify.php");
        auto form = form_of(r);
        for (const auto& [k, v] : c.fields) EXPECT_EQ(form[k], v) << c.name << " " << k;
        Json::Value ev = parse_json(form["event"]);
        // The expected event starts from the defaults of an empty CondNotify and takes over the
        // members listed in the case. A nested object such as queue is replaced as a whole, so the
        // case must list all of its members.
        Json::Value expected = parse_json(tlx::notify_event_json(tlx::CondNotify{}));
        for (const auto& key : c.event.getMemberNames()) expected[key] = c.event[key];
        // The time cannot be known in advance, so it is copied from the answer to keep the
        // comparison exact. It is then checked on its own and must be within two seconds of the
        // moment before the run.
        expected["time_str"] = ev["time_str"];
        EXPECT_EQ(ev, expected) << c.name;
        struct tm t = tlx::parse_time(ev["time_str"].asString());
        EXPECT_LE(std::abs(static_cast<long>(mktime(&t) - before)), 2L) << c.name;
    }
    EXPECT_EQ(rec.size(), 0u);  // none reached the host
}

TEST_F(Actions, ScheduleMailPostsTheExportMode) {
    // A weekly schedule at 07:30 on Wednesday, a daily one and a monthly one
    // on the 15th, each bound to an e-mail action.
    std::string mail = tlx::base64_encode(std::string("{\"to\":\"x@y\"}"));
    // value1 selects the kind of schedule: 13 is the weekly one on weekday 3, 0 the daily one and
    // 115 the monthly one on day 15. value2=730 is 07:30. All three share ACTION-0, whose address
    // text is stored in base64 and must arrive decoded.
    setup(
        "[TRIGGER]\ncount=3\n"
        "[TRIGGER-0]\nenable=1\ncam_idx=0\nevent_type=11\nvalue1=13\nvalue2=730\nvalue3=0\n"
        "action_idx=0\n"
        "[TRIGGER-1]\nenable=1\ncam_idx=0\nevent_type=11\nvalue1=0\nvalue2=730\nvalue3=0\n"
        "action_idx=0\n"
        "[TRIGGER-2]\nenable=1\ncam_idx=0\nevent_type=11\nvalue1=115\nvalue2=730\nvalue3=0\n"
        "action_idx=0\n"
        "[ACTION-0]\naction_type=9\nvalue1=" +
        mail + "\n");
    struct tm wed {};  // Wednesday 15 May 2024, 07:30:10
    wed.tm_year = 124;
    wed.tm_mon = 4;
    wed.tm_mday = 15;
    wed.tm_hour = 7;
    wed.tm_min = 30;
    wed.tm_sec = 10;
    // With -1, mktime works out itself whether daylight saving time applies, so the result is
    // 07:30 local time in any zone. It also fills in tm_wday, which the next check uses to confirm
    // that the weekly rule is due.
    wed.tm_isdst = -1;
    time_t t = mktime(&wed);
    ASSERT_EQ(wed.tm_wday, 3);
    LogCapture logs;
    tlx::tlx_cond_test_time(t);
    ASSERT_TRUE(server.wait_requests(3));
    // The three posts may arrive in any order, so their modes are collected in a sorted container.
    // It keeps duplicates, which means a schedule that ran twice in place of another would be
    // noticed.
    std::multiset<std::string> modes;
    for (const auto& r : server.requests()) {
        EXPECT_EQ(r.target, "/jobs/export_human.php");
        auto form = form_of(r);
        EXPECT_EQ(form["email"], "{\"to\":\"x@y\"}");
        modes.insert(form["mode"]);
    }
    EXPECT_EQ(modes, (std::multiset<std::string>{"d", "m", "w"}));
    // The jobs are joined before the log is read, so a line written by a job that is still
    // finishing is not missed.
    tlx::join_schedule_jobs();
    EXPECT_TRUE(logs.contains("tlx_cond_run_job: [SCHE]mail({\"to\":\"x@y\"})"));
}

TEST_F(Actions, StalledServerBlocksNoRuleTest) {
    server.set_mode(HttpTestServer::Mode::stall);
    // The timeout is ten times the limit checked below. If a runner waited for even one stalled
    // reply, the 50 runs could not end within 3000 ms.
    tlx::notify_settings().timeout_ms = 30000;
    tlx::FaceRuleEvent face = face_event();
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) {
        MatchedAction m = match(RuleFamily::face, chat(TLX_ACTION_LINE, 1, u"x"));
        m.face = &face;
        tlx::run_matched_action(m);
    }
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_LT(ms, 3000);  // the runners only queue; the posts wait on the pool
    // Each stalled post holds its thread, so seeing as many requests as the thread limit proves
    // that the pool grew to that limit. The next check shows that the remaining posts did not push
    // it further.
    EXPECT_TRUE(server.wait_requests(static_cast<size_t>(tlx::kNotifyMaxThreads)));
    EXPECT_LE(tlx::notify_pool().threads(), tlx::kNotifyMaxThreads);
    // Releasing the held requests lets the pool threads finish now instead of after the 30 second
    // timeout.
    server.release_stalls();
    server.set_mode(HttpTestServer::Mode::reply);
}

// ---- switch-off timers and the monitor thread -------------------------------

TEST_F(Actions, TimedOffFromAnIoRuleSwitchesOnThenOff) {
    setup(
        "[TRIGGER]\ncount=1\n"
        "[TRIGGER-0]\nenable=1\ncam_idx=0\nevent_type=10\nvalue1=0\nvalue2=2\naction_idx=0\n"
        "[ACTION-0]\naction_type=6\nvalue1=3\nvalue2=5000\n");
    auto& mgr = FR_ON_DURATION_OFF_MANAGER::instance();
    ASSERT_TRUE(mgr.running());  // started by the set-up
    // Switching on and switching off are both type 5 for camera 3 and differ just in the second
    // parameter, 1 for on and 0 for off.
    const Bytes on = Expected().i32(40, 5).i32(44, 3).i32(48, 1).b;
    const Bytes off = Expected().i32(40, 5).i32(44, 3).i32(48, 0).b;
    int64_t t0 = g_now.load();
    CondAction r = tlx_cond_test_io(0, 2, 1, 0);
    EXPECT_EQ(bytes_of(r), on);
    EXPECT_EQ(rec.take(), std::vector<Bytes>{on});
    EXPECT_EQ(mgr.deadline(3), static_cast<uint64_t>(t0 + 5000));
    // A second event with a shorter time keeps the later deadline.
    g_now += 1000;
    // The clock is now at t0 + 1000 and this action lasts 1000 ms, so it would end at t0 + 2000.
    // That is before the pending t0 + 5000, so the stored deadline must not move.
    setup(
        "[TRIGGER]\ncount=1\n"  // a new set-up keeps the pending deadline
        "[TRIGGER-0]\nenable=1\ncam_idx=0\nevent_type=10\nvalue1=0\nvalue2=2\naction_idx=0\n"
        "[ACTION-0]\naction_type=6\nvalue1=3\nvalue2=1000\n");
    tlx_cond_test_io(0, 2, 1, 0);
    EXPECT_EQ(rec.take(), std::vector<Bytes>{on});
    EXPECT_EQ(mgr.deadline(3), static_cast<uint64_t>(t0 + 5000));
    // One millisecond before the deadline. The real sleep gives the monitor thread many chances to
    // fire too early, as the fake clock stands still meanwhile.
    g_now = t0 + 4999;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // many ticks
    EXPECT_EQ(rec.size(), 0u);
    LogCapture logs;
    g_now = t0 + 5000;
    // The monitor thread sends the record at its next tick, so the test has to wait in real time
    // although the fake clock has already reached the deadline.
    ASSERT_TRUE(tlx_test::wait_until([&] { return rec.size() > 0; }, 5000));
    EXPECT_EQ(rec.take(), std::vector<Bytes>{off});
    // Zero means that no switch-off is pending. Firing clears the slot, and that is why the record
    // is not sent again at later ticks.
    EXPECT_EQ(mgr.deadline(3), 0u);
    EXPECT_TRUE(logs.contains(
        "FR_ON_DURATION_OFF_MANAGER::monitor_thread_proc: send fr off action to cam(3)"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(rec.size(), 0u);  // sent once
}

TEST_F(Actions, SwitchOffSlots) {
    auto& mgr = FR_ON_DURATION_OFF_MANAGER::instance();
    // With the monitor thread stopped, nothing but the calls below can fire or clear a slot, so
    // the records and their order are fixed.
    mgr.stop();  // the test fires the slots itself
    LogCapture logs;
    int64_t t0 = g_now.load();
    // 65535 is accepted as a camera number and kept in slot 32, after the slots up to 31. Passing
    // 32 itself is refused, and so is -1.
    mgr.set_camera_off_time(65535, 100);
    mgr.set_camera_off_time(31, 100);
    mgr.set_camera_off_time(32, 100);
    mgr.set_camera_off_time(-1, 100);
    EXPECT_TRUE(
        logs.contains("FR_ON_DURATION_OFF_MANAGER::set_camera_off_time: set cam_idx(32) "
                      "fr off at " +
                      std::to_string(t0 + 100)));
    EXPECT_TRUE(
        logs.contains("FR_ON_DURATION_OFF_MANAGER::set_camera_off_time: cam_idx(32) value over"));
    EXPECT_TRUE(
        logs.contains("FR_ON_DURATION_OFF_MANAGER::set_camera_off_time: cam_idx(-1) value over"));
    // A slot is due once the time given reaches its deadline: at t0 + 99 nothing is sent, at t0 +
    // 100 both slots are.
    mgr.send_due_off_actions(t0 + 99);
    EXPECT_EQ(rec.size(), 0u);
    mgr.send_due_off_actions(t0 + 100);
    auto got = rec.take();
    ASSERT_EQ(got.size(), 2u);
    // The records come in slot order, not in the order they were armed: camera 31 is first
    // although 65535 was set before it. The host gets 65535, while the log line names slot 32.
    EXPECT_EQ(got[0], Expected().i32(40, 5).i32(44, 31).b);
    EXPECT_EQ(got[1], Expected().i32(40, 5).i32(44, 65535).b);
    EXPECT_TRUE(logs.contains(
        "FR_ON_DURATION_OFF_MANAGER::monitor_thread_proc: send fr off action to cam(32)"));
}

TEST_F(Actions, DeadlinesArmedWhileFiringAreNotLost) {
    auto& mgr = FR_ON_DURATION_OFF_MANAGER::instance();
    mgr.stop();
    std::atomic<bool> done{false};
    std::atomic<int64_t> fired_now{0};
    // One thread keeps arming camera 1 for later and later; another fires
    // whatever is due. Every deadline armed after the last firing stays.
    std::thread armer([&] {
        // The clock moves forward by 1 before each arming, so every deadline is later than the one
        // before and replaces it.
        for (int i = 0; i < 20000; ++i) {
            g_now += 1;
            mgr.set_camera_off_time(1, 5);
        }
        done = true;
    });
    std::thread firer([&] {
        while (!done.load()) {
            fired_now = g_now.load();
            mgr.send_due_off_actions(fired_now.load());
        }
    });
    armer.join();
    firer.join();
    uint64_t last = mgr.deadline(1);
    // The last arming sets the final clock value plus 5, and no firing can use a time beyond that
    // final value. The deadline is therefore never due, and a zero here would mean that a firing
    // had wiped out a newer deadline.
    EXPECT_NE(last, 0u);  // the last arming is after the last firing's "now"
    EXPECT_GE(last, static_cast<uint64_t>(g_now.load() + 5 - 1));
}

TEST_F(Actions, MonitorDrivesTheTimedTests) {
    auto& mgr = FR_ON_DURATION_OFF_MANAGER::instance();
    // The thread is stopped before its settings are replaced and started again afterwards, so the
    // counters begin with a fresh first tick.
    mgr.stop();
    std::atomic<int> schedule{0}, human{0}, wiegand{0};
    tlx::wiegand_hooks().check_alive = [&] { ++wiegand; };
    // Starting from the current settings keeps the fake clock and the short tick; just the two
    // test functions are replaced by counters.
    FR_ON_DURATION_OFF_MANAGER::Settings s = mgr.settings();
    s.schedule_test = [&] { ++schedule; };
    s.human_test = [&] { ++human; };
    mgr.configure(s);
    LogCapture logs;
    ASSERT_TRUE(mgr.start());
    // Waits for exact counts, so a function that ran once too often also fails, after the timeout.
    auto counts = [&](int sc, int hu, int wi) {
        return tlx_test::wait_until(
            [&] { return schedule.load() == sc && human.load() == hu && wiegand.load() == wi; },
            5000);
    };
    EXPECT_TRUE(counts(1, 1, 1));  // all three at the first tick
    int64_t t0 = g_now.load();
    // The periods are 1000 for schedule, 5000 for human and 60000 for wiegand. At 4999 schedule
    // was due since 3000 and runs once, so its next run is due at 5999 and not at 5000. At 59999
    // schedule and human each run once, however many periods have passed, and at 60000 just
    // wiegand is due.
    struct {
        int64_t at;
        int schedule, human, wiegand;
    } steps[] = {
        // Each next run is due a period after the run, not after the last due time.
        {999, 1, 1, 1},  {1000, 2, 1, 1},  {2000, 3, 1, 1},  {4999, 4, 1, 1},
        {5000, 4, 2, 1}, {59999, 5, 3, 1}, {60000, 5, 3, 2},
    };
    for (const auto& st : steps) {
        g_now = t0 + st.at;
        EXPECT_TRUE(counts(st.schedule, st.human, st.wiegand)) << st.at;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // several ticks, same time
        // The same counts are checked again after several ticks at an unchanged time, which shows
        // that a function runs once when due and not at every tick.
        EXPECT_TRUE(counts(st.schedule, st.human, st.wiegand)) << st.at;
    }
    EXPECT_TRUE(
        logs.contains("FR_ON_DURATION_OFF_MANAGER::monitor_thread_proc: "
                      "FR_ON_DURATION_OFF_MANAGER thread start"));
    // Two checks were started: one at the first tick and one at t0 + 60000.
    EXPECT_EQ(logs.count("FR_ON_DURATION_OFF_MANAGER::monitor_thread_proc: begin check wiegand "
                         "devices..."),
              2u);
    // The exit line is looked for right after this call, so stop() must not return before the
    // thread has written it.
    mgr.stop();
    EXPECT_FALSE(mgr.running());
    EXPECT_TRUE(
        logs.contains("FR_ON_DURATION_OFF_MANAGER::monitor_thread_proc: "
                      "FR_ON_DURATION_OFF_MANAGER thread exit"));
    // The hook refers to a local counter, so it is removed before the counter goes out of scope.
    // The thread that calls it has been stopped by then.
    tlx::wiegand_hooks().check_alive = nullptr;
}

}  // namespace
