// Welcome-box clients against a WebSocket server started by the test on
// loopback, without the engine open: the command sequence and the form of
// each command, pings, the answers that fail a command (silence, non-JSON,
// a close, a non-zero error) and the reconnect after them, logos, the event
// queue, the status file, and a box that stops reading.
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "core/crypto/crypto.h"
#include "core/engine/engine.h"
#include "core/util/util.h"
#include "devices/devices.h"
#include "support/support.h"
#include "support/ws_server.h"
#include "welcome_fixture.h"

using tlx_test::LogCapture;
using tlx_test::WsTestServer;
using welcome_test::parsed;
using welcome_test::quick;

namespace {

using Reply = WsTestServer::Reply;

tlx::WelcomeConf one_box(int port, int cam_idx = 0, int style = 1,
                         const std::string& auth = "box-code-4711") {
    tlx::WelcomeConf c;
    c.client_name = "Store A";
    c.boxes[0].enable = true;
    c.boxes[0].addr = "127.0.0.1";
    c.boxes[0].port = static_cast<uint16_t>(port);
    c.boxes[0].cam_idx = cam_idx;
    c.boxes[0].style_type = style;
    c.boxes[0].auth_code = auth;
    return c;
}

class WelcomeBox : public ::testing::Test {
  protected:
    void SetUp() override { tlx::set_welcome_timings(quick()); }
    void TearDown() override { tlx::welcomebox_stop(); }
};

TEST_F(WelcomeBox, LogsInSendsBackgroundClockAndPingsInTheirForms) {
    LogCapture logs;
    tlx::engine().hooks.account_setup("Pw{8}x|~");  // no module: only the password is kept
    tlx::WelcomeTimings t = quick();
    t.clock_ms = 300;
    t.ping_ms = 200;
    tlx::set_welcome_timings(t);
    WsTestServer box;
    tlx::welcomebox_start(one_box(box.port(), 0, 7));
    ASSERT_TRUE(box.wait_commands("update_time", 3));
    ASSERT_TRUE(box.wait_for([](const std::vector<WsTestServer::Frame>& fs) {
        for (const auto& f : fs)
            if (f.ping) return true;
        return false;
    }));

    std::vector<WsTestServer::Frame> frames = box.frames();
    ASSERT_GE(frames.size(), 3u);
    // Login, styled.
    EXPECT_EQ(frames[0].text,
              "{\n   \"auth_code\" : \"box-code-4711\",\n   \"client_name\" : \"Store A\",\n"
              "   \"command\" : \"login\"\n}");
    // Background, compact, with the viewing account and the slot as camera.
    EXPECT_EQ(frames[1].text,
              "{\"bg_info\":{\"date\":{\"font_level\":1,\"format\":1,\"pos\":3},\"layout_style\":7,"
              "\"live\":{\"cam_idx\":0,\"password\":\"Pw{8}x|~\",\"port\":10000,\"username\":"
              "\"_welcomebox_\"},\"logo\":{\"img\":\"\",\"pos\":1},\"time\":{\"font_level\":1,"
              "\"format\":1,\"pos\":4}},\"command\":\"update_bg\"}");
    // Clock, styled, with the real offset from UTC.
    const std::string& clock = frames[2].text;
    EXPECT_NE(clock.find("\n   \"command\" : \"update_time\""), std::string::npos) << clock;
    Json::Value tv = parsed(clock)["time_info"];
    EXPECT_NEAR(static_cast<double>(tv["timestamp"].asInt64()), static_cast<double>(time(nullptr)),
                5.0);
    EXPECT_EQ(tv["time_diff_min"].asInt(), static_cast<int>(tlx::local_offset() / 60));
    EXPECT_EQ(tv.getMemberNames().size(), 2u);
    for (const auto& f : frames) {
        if (f.ping) {
            EXPECT_EQ(f.text, "1");
        }
    }

    // The access code and the viewing password never reach the log.
    int masked = 0;
    for (const std::string& line : logs.lines()) {
        EXPECT_EQ(line.find("box-code-4711"), std::string::npos) << line;
        EXPECT_EQ(line.find("Pw{8}x|~"), std::string::npos) << line;
        if (line.find("welcome_send: ") == 0 && line.find("********") != std::string::npos)
            ++masked;
    }
    EXPECT_GE(masked, 2);  // login and background

    // Status file: styled, 32 entries, slot 0 connected.
    std::string status = tlx::read_whole_file(tlx_test::path("welcomebox_status"));
    EXPECT_NE(status.find('\n'), std::string::npos);
    Json::Value st = parsed(status)["stat"];
    ASSERT_EQ(st.size(), 32u);
    EXPECT_EQ(st[0]["state"].asInt(), 2);
    EXPECT_EQ(st[0]["last_error"].asInt(), 0);
    EXPECT_EQ(st[1]["state"].asInt(), 0);
}

// Each answer that fails a set-up step, and the log line it gives; the
// client closes, waits and connects again.
TEST_F(WelcomeBox, FailedAnswerEndsTheConnectionAndTheClientReconnects) {
    struct Case {
        const char* step;
        Reply reply;
        const char* line;
    } cases[] = {
        {"login", Reply{Reply::none, ""}, "welcome_login: parse login resp fail."},
        {"login", Reply{Reply::text, "not json"}, "welcome_login: parse login resp fail.not json"},
        {"login", Reply{Reply::text, "{\"error\":3}"}, "welcome_login: login fail. errpr=3"},
        {"update_bg", Reply{Reply::close, ""}, "welcome_update_bg: parse update_bg resp fail."},
        {"update_bg", Reply{Reply::none, ""}, "welcome_update_bg: parse update_bg resp fail."},
        {"update_time", Reply{Reply::text, "[1,"},
         "welcome_update_time: parse update time resp fail.[1,"},
        // Nesting past the reader's limit is a parse failure, not a crash.
        {"login", Reply{Reply::text, std::string(5000, '[') + std::string(5000, ']')},
         "welcome_login: parse login resp fail.[[[["},
        {"login", Reply{Reply::text, "{\"error\":18446744073709551615}"},
         "welcome_login: login fail. errpr=-1"},
    };
    int style = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.step) + " / " + c.line);
        LogCapture logs;
        WsTestServer box;
        std::string step = c.step;
        Reply bad = c.reply;
        box.set_responder([step, bad](int conn, const std::string& text) {
            Json::Value v;
            tlx::json_parse(text, &v);
            if (conn == 1 && v["command"].asString() == step) return bad;
            return Reply();
        });
        tlx::welcomebox_start(one_box(box.port(), 0, style++));
        ASSERT_TRUE(box.wait_for([&](const std::vector<WsTestServer::Frame>& fs) {
            for (const auto& f : fs)
                if (f.conn == 2 && parsed(f.text)["command"] == "update_time") return true;
            return false;
        }));
        EXPECT_TRUE(logs.contains_prefix(c.line));
        EXPECT_EQ(box.commands("login").size(), 2u);
    }
}

// A failed clock update in the connection loop reconnects at once.
TEST_F(WelcomeBox, ClockUpdateFailureInTheLoopReconnects) {
    tlx::WelcomeTimings t = quick();
    t.clock_ms = 100;
    tlx::set_welcome_timings(t);
    std::atomic<int> times{0};  // outlives the box that reads it
    WsTestServer box;
    box.set_responder([&](int conn, const std::string& text) {
        if (conn == 1 && parsed(text)["command"] == "update_time" && ++times == 2)
            return Reply{Reply::text, "<html>"};
        return Reply();
    });
    tlx::welcomebox_start(one_box(box.port()));
    ASSERT_TRUE(box.wait_for([&](const std::vector<WsTestServer::Frame>& fs) {
        for (const auto& f : fs)
            if (f.conn == 2 && parsed(f.text)["command"] == "update_time") return true;
        return false;
    }));
    EXPECT_EQ(box.connections(), 2);
}

TEST_F(WelcomeBox, LogoIsThePngOrElseTheJpegOrNothing) {
    WsTestServer box;
    struct Case {
        const char* png;
        const char* jpg;
        const char* sent;
    } cases[] = {
        {"PNGDATA", "JPEGDATA", "PNGDATA"},
        {nullptr, "JPEGDATA", "JPEGDATA"},
        {"", "JPEGDATA", "JPEGDATA"},  // an empty PNG counts as missing
        {nullptr, nullptr, ""},
    };
    int style = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        tlx::delete_file(tlx_test::path("welcomebox/cam01/logo.png"));
        tlx::delete_file(tlx_test::path("welcomebox/cam01/logo.jpg"));
        if (c.png) tlx_test::write_file("welcomebox/cam01/logo.png", c.png);
        if (c.jpg) tlx_test::write_file("welcomebox/cam01/logo.jpg", c.jpg);
        box.clear();
        tlx::welcomebox_start(one_box(box.port(), 0, style++));  // a new style restarts
        ASSERT_TRUE(box.wait_commands("update_bg", 1));
        Json::Value bg = parsed(box.commands("update_bg")[0].text);
        EXPECT_EQ(bg["bg_info"]["logo"]["img"].asString(), tlx::base64_encode(std::string(c.sent)));
    }
}

// Greetings wait in a queue of 15 while the box is busy: the sixteenth
// pushes out the oldest.
TEST_F(WelcomeBox, SixteenthQueuedEventPushesOutTheOldest) {
    tlx_test::write_file("retail.ini", "[WELCOME-01]\ncard_guest=0\nline1=5\n");
    tlx::WelcomeTimings t = quick();
    t.answer_ms = 20000;
    tlx::set_welcome_timings(t);
    std::atomic<bool> release{false};  // outlives the box that reads it
    WsTestServer box;
    box.set_responder(welcome_test::hold_cards(release));
    tlx::welcomebox_start(one_box(box.port()));
    ASSERT_TRUE(box.wait_commands("update_time", 1));
    // The engine is closed, so every face reads as group 0 (the guest card).
    ASSERT_EQ(tlx::welcomebox_send_event("u-0", 100, 1, "", 0, 5, 0), 0);
    ASSERT_TRUE(box.wait_commands("show_card", 1));
    for (int i = 1; i <= 16; ++i)
        ASSERT_EQ(tlx::welcomebox_send_event("u", 100 + i, 1, "", 0, 5, 0), 0);
    release = true;
    ASSERT_TRUE(box.wait_commands("show_card", 16));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<WsTestServer::Frame> cards = box.commands("show_card");
    ASSERT_EQ(cards.size(), 16u);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(parsed(cards[i].text)["card_detail"]["text1"].asString(),
                  std::to_string(i == 0 ? 100 : 101 + i));
}

// Greetings that come while the box is not connected are dropped when the
// next connection starts.
TEST_F(WelcomeBox, EventsWhileDisconnectedAreDroppedAtTheNextConnection) {
    tlx_test::write_file("retail.ini", "[WELCOME-01]\ncard_guest=0\n");
    tlx::WelcomeTimings t = quick();
    t.retry_ms = 1500;
    tlx::set_welcome_timings(t);
    WsTestServer box;
    box.set_responder(
        [](int conn, const std::string&) { return conn == 1 ? Reply{Reply::close} : Reply(); });
    LogCapture logs;
    tlx::welcomebox_start(one_box(box.port()));
    ASSERT_TRUE(tlx_test::wait_until([&] {
        return logs.contains_prefix("welcomebox_run: do login fail. auth code(********)");
    }));
    ASSERT_EQ(tlx::welcomebox_send_event("u", 1, 1, "", 0, 5, 0), 0);
    // The failed set-up closed the connection: the status says so while the
    // client waits to try again.
    EXPECT_TRUE(tlx_test::wait_until(
        [] {
            Json::Value st;
            return tlx::json_parse(tlx::read_whole_file(tlx_test::path("welcomebox_status")),
                                   &st) &&
                   st["stat"][0]["state"].asInt() == 0;
        },
        1000));
    ASSERT_TRUE(box.wait_commands("update_time", 1));
    ASSERT_EQ(tlx::welcomebox_send_event("u", 2, 1, "", 0, 5, 0), 0);
    ASSERT_TRUE(box.wait_commands("show_card", 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(box.commands("show_card").size(), 1u);
}

TEST_F(WelcomeBox, EventsAreRefusedForBadCamerasAndWhileStopped) {
    LogCapture logs;
    EXPECT_EQ(tlx::welcomebox_send_event("u", 1, 1, "", 32, 5, 0), -1);
    EXPECT_TRUE(logs.contains("welcomebox_send_event: Invalid cam_idx(32)"));
    EXPECT_EQ(tlx::welcomebox_send_event("u", 1, 1, "", -1, 5, 0), -1);
    tlx::welcomebox_stop();
    EXPECT_EQ(tlx::welcomebox_send_event("u", 1, 1, "", 3, 5, 0), -1);
    EXPECT_TRUE(logs.contains("welcomebox_send_event: welcomebox action stopped"));
}

// A box that stops reading cannot hold the client: the send gives up after
// its bound and the client reconnects; a stop ends a client that waits for
// an answer at once.
TEST_F(WelcomeBox, BoxThatStopsReadingNeitherHoldsTheClientNorTheStop) {
    tlx_test::write_file("retail.ini", "[WELCOME-01]\ncard_unknown=0\npicture=3\n");
    std::string big(6 << 20, 'x');
    tlx_test::write_file("snap.jpg", big);
    tlx::WelcomeTimings t = quick();
    t.send_ms = 300;
    t.answer_ms = 60000;
    tlx::set_welcome_timings(t);
    WsTestServer box(4096);
    // The first connection stops reading after the clock; the second never
    // answers the login.
    box.set_responder([](int conn, const std::string& text) {
        std::string command = parsed(text)["command"].asString();
        if (conn == 1 && command == "update_time") return Reply{Reply::stall};
        if (conn > 1 && command == "login") return Reply{Reply::none};
        return Reply();
    });
    LogCapture logs;
    tlx::welcomebox_start(one_box(box.port()));
    ASSERT_TRUE(box.wait_commands("update_time", 1));
    ASSERT_EQ(tlx::welcomebox_send_event("u", 1, 1, tlx_test::path("snap.jpg"), 0, 5, 0), 0);
    ASSERT_TRUE(box.wait_commands("login", 2));
    EXPECT_TRUE(logs.contains("welcome_show_card: send show_card command fail"));
    EXPECT_TRUE(logs.contains("welcomebox_run: send show card fail"));
    auto stopped = std::async(std::launch::async, [] { return tlx::welcomebox_stop(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
