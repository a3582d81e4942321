// Welcome boxes with the engine open: the configuration loader starts the
// clients from retail.ini, the writer's face records become cards for the
// boxes of their camera, and the card's content comes from the camera's
// WELCOME section and the face's identity.
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "../records/face/face_fixture.h"
#include "core/config/config.h"
#include "core/crypto/crypto.h"
#include "core/db/db.h"
#include "core/engine/engine.h"
#include "core/util/util.h"
#include "devices/devices.h"
#include "records/face/face.h"
#include "records/summary/summary.h"
#include "support/records.h"
#include "support/support.h"
#include "support/ws_server.h"
#include "welcome_fixture.h"

using tlx_test::LogCapture;
using tlx_test::WsTestServer;
using welcome_test::parsed;

namespace {

using Reply = WsTestServer::Reply;

// The tests enrol kVip and kGuest when they need them. kNobody is never enrolled, so its cards
// have to come out as those of an unknown face.
const char* kVip = "3f1c2a5e-0000-4000-8000-0000000000a1";
const char* kGuest = "3f1c2a5e-0000-4000-8000-0000000000a2";
const char* kNobody = "3f1c2a5e-0000-4000-8000-0000000000a3";

// The section number n is padded to two digits but the access code is not: n = 1 gives
// [WELCOMEBOX-01] with auth_code=code-1. cam counts from 0, while the camera's own section counts
// from 1, so cam 3 takes its cards from WELCOME-04.
std::string box_section(int n, int port, int cam, const std::string& extra = "") {
    return "[WELCOMEBOX-" + std::string(n < 10 ? "0" : "") + std::to_string(n) +
           "]\nenable=1\naddr=127.0.0.1\nport=" + std::to_string(port) +
           "\ncam_idx=" + std::to_string(cam) + "\nauth_code=code-" + std::to_string(n) + "\n" +
           extra;
}

// Camera 3 (section WELCOME-04) greets VIPs (group 1) and unknown faces.
const char* kCamera3 =
    "[WELCOME-04]\npic_duration=7\ncard_unknown=10000\ncard_unknown_text=Hello\n"
    "card_vip=1\ncard_vip_text=Welcome back\nline1=6\nline2=2\npicture=1\n"
    "[WELCOME-05]\ncard_guest=2\ncard_guest_text=Hi\n";

// Each test writes retail.ini first and calls open() after it, since opening the engine is what
// starts the clients from that file. enrol() needs open() too: it writes through side_, a second
// connection to the engine's database, and nothing here creates the tables.
class WelcomeEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        tlx::WelcomeTimings t = welcome_test::quick();
        // Raises the 500 ms of quick() to 2 s. Tests that change another timing start from
        // welcome_timings() and not from quick(), which keeps this value.
        t.answer_ms = 2000;
        tlx::set_welcome_timings(t);
    }

    // The test body's box servers are already destroyed when this runs, so clients may still be
    // trying to reach a closed port until the engine is closed.
    void TearDown() override {
        side_.close();
        tlx_close_db();
    }

    // The WELCOME-04 and WELCOME-05 sections of kCamera3 are added whatever boxes holds; an empty
    // boxes gives cards without any client. Writing the file does not tell a running engine about
    // changed boxes: that takes tlx_load_config_ini() or another open().
    void write_ini(const std::string& boxes, const std::string& name = "Front") {
        tlx_test::write_file("retail.ini", "[GENERAL]\ndevice_id=dev-local\ndevice_name=" + name +
                                               "\n" + boxes + kCamera3);
    }

    // May be called again in one test, with the engine closed or still open; side_ is opened the
    // first time only and stays open across tlx_close_db(). A failed ASSERT leaves just this
    // helper, and the test body goes on.
    void open() {
        ASSERT_EQ(tlx_open_dbU8(face_test::db_path().c_str()), 0);
        if (!side_open_) {
            side_.open(face_test::db_path().c_str());
            // The engine writes to the same database file, so a statement here waits up to 10 s
            // for its lock instead of failing at once as busy.
            side_.setBusyTimeout(10000);
            side_open_ = true;
        }
    }

    // The args fill the question marks of sql in their order.
    void exec(const char* sql, std::initializer_list<tlx::SqlArg> args) {
        tlx::CppSQLite3Statement st = side_.compileStatement(sql);
        tlx::bind_args(st, args);
        st.execDML();
    }

    // The IDs are built from the name, so "Ada" gets ID-Ada and ID2-Ada, the texts that the card
    // lines are checked against. The stored age is always 30; tests pass other ages with the
    // sighting to show which of the two a card uses.
    void enrol(const std::string& uuid, int group, const std::string& group_name,
               const std::string& name) {
        exec(
            "insert into FACE_DATA(DEVICE_ID, FACE_ID, FACE_UUID, AGE, GENDER, UPDATE_TIME, "
            "FACE_GROUP) values(?, 1, ?, 30, 2, '2024-01-01 00:00:00', ?)",
            {tlx::SHARED_FACE_DEVICE_ID, uuid, std::to_string(group)});
        exec("insert or replace into FACE_GROUP(FACE_GROUP_ID, FACE_GROUP_NAME) values(?, ?)",
             {std::to_string(group), group_name});
        exec(
            "insert into FACE_EXTRA_DATA(FACE_UUID, ID, ID2, NAME, META_DATA) "
            "values(?, ?, ?, ?, '{}')",
            {uuid, "ID-" + name, "ID2-" + name, name});
    }

    // One IN sighting of a face at a camera, as the host would record it.
    void see(const std::string& uuid, int group, int cam, int age, int gender, int sec = 0) {
        // A result of 0 says only that the record was accepted. The card follows later from the
        // writer, so callers wait for show_card at the box.
        FaceRecordA r = face_test::face(uuid, group, TLX_FACE_PLACE_IN, cam, age, gender,
                                        face_test::today_at(12, 0, sec));
        ASSERT_EQ(tlx_face_record_updateU8(&r), 0);
    }

    tlx::CppSQLite3DB side_;
    bool side_open_ = false;
};

TEST_F(WelcomeEngine, TwoBoxesOfOneCameraBothGreetAndABoxOfAnotherDoesNot) {
    WsTestServer a, b, c;
    write_ini(box_section(1, a.port(), 3) + box_section(2, b.port(), 3) +
              box_section(3, c.port(), 4));
    open();
    enrol(kVip, 1, "VIP", "Ada");
    // The clock is the last set-up step after login and background. A greeting sent before the
    // connection stands could be dropped when it starts, so no face is shown until each box has
    // got this far.
    for (WsTestServer* s : {&a, &b, &c}) ASSERT_TRUE(s->wait_commands("update_time", 1));

    see(kVip, 1, 3, 28, 2);
    ASSERT_TRUE(a.wait_commands("show_card", 1));
    ASSERT_TRUE(b.wait_commands("show_card", 1));
    // The box of camera 4 greets only its own camera's faces.
    enrol(kGuest, 2, "Guest", "Bob");
    see(kGuest, 2, 4, 40, 1);
    ASSERT_TRUE(c.wait_commands("show_card", 1));
    face_test::flush();
    // Leaves time for a card that should not come. Without the pause the counts below could pass
    // before a wrong second card arrived.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(a.commands("show_card").size(), 1u);
    EXPECT_EQ(c.commands("show_card").size(), 1u);
    EXPECT_EQ(parsed(c.commands("show_card")[0].text)["card_detail"]["name"].asString(), "Bob");

    std::string card = a.commands("show_card")[0].text;
    EXPECT_EQ(card.find('\n'), std::string::npos);  // compact
    // A prefix test: rfind from position 0 can match only at the start. The 7 is pic_duration of
    // WELCOME-04.
    EXPECT_EQ(card.rfind("{\"card\":{\"duration\":7,\"img\":\"\",\"timestamp\":", 0), 0u) << card;
    Json::Value v = parsed(card);
    const Json::Value& d = v["card_detail"];
    EXPECT_EQ(v["command"].asString(), "show_card");
    EXPECT_EQ(d["timestamp"], v["card"]["timestamp"]);
    EXPECT_EQ(d["duration"].asInt(), 7);
    EXPECT_EQ(d["name"].asString(), "Ada");
    // The group name goes out with a space on each side.
    EXPECT_EQ(d["group"].asString(), " VIP ");
    EXPECT_EQ(d["bg_color_type"].asInt(), 1);
    EXPECT_EQ(d["welcome_text"].asString(), "Welcome back");
    // line1=6 asks for gender and age together. The 28 is the age of the sighting, not the 30 that
    // enrol() stored.
    EXPECT_EQ(d["text1"].asString(), "Female(28)");
    EXPECT_EQ(d["text2"].asString(), "ID-Ada");
    EXPECT_EQ(d["face_img"].asString(), "");  // no enrolment picture
    Json::Value other = parsed(b.commands("show_card")[0].text)["card_detail"];
    EXPECT_EQ(other["name"].asString(), "Ada");
    EXPECT_EQ(other["text1"].asString(), "Female(28)");
}

TEST_F(WelcomeEngine, CardOfEachFace) {
    // No box is configured: the cards are asked for directly through welcomebox_get_detail(),
    // which gives bg_color_type -1 where the camera has no card for the face.
    write_ini("");
    open();
    enrol(kVip, 1, "VIP", "Ada");
    enrol(kGuest, 5, "Staff", "Eve");  // group 5 has no card at camera 3
    tlx_test::write_file("snap.jpg", "SNAPSHOT");
    std::string plain = "PICTURE-BYTES";
    std::string enciphered;
    tlx::encipher_picture(tlx::picture_key(), plain, enciphered);
    tlx_test::write_file("snap.jpg.enc", enciphered);

    // An unknown face: named Unknown, its snapshot as picture, deciphered
    // only when its name says so.
    tlx::WelcomeCardDetail u =
        tlx::welcomebox_get_detail(kNobody, 35, 1, tlx_test::path("snap.jpg"), 3);
    EXPECT_EQ(u.bg_color_type, 4);
    EXPECT_EQ(u.name, "Unknown");
    EXPECT_EQ(u.welcome_text, "Hello");
    EXPECT_EQ(u.face_img, tlx::base64_encode(std::string("SNAPSHOT")));
    EXPECT_EQ(u.text1, "Male(35)");
    u = tlx::welcomebox_get_detail(kNobody, 35, 1, tlx_test::path("snap.jpg.enc"), 3);
    EXPECT_EQ(u.face_img, tlx::base64_encode(plain));

    // A group that matches no card key: no card.
    EXPECT_EQ(tlx::welcomebox_get_detail(kGuest, 30, 1, "", 3).bg_color_type, -1);
    // Camera 4 greets group 2 only.
    EXPECT_EQ(tlx::welcomebox_get_detail(kVip, 30, 1, "", 4).bg_color_type, -1);

    // Picture 1: the enrolment picture; 2: personal.jpg, else the enrolment one.
    tlx_test::write_file(std::string("DB/enroll_pic/") + kVip + "/enroll.jpg", "ENROLLED");
    EXPECT_EQ(tlx::welcomebox_get_detail(kVip, 30, 1, "", 3).face_img,
              tlx::base64_encode(std::string("ENROLLED")));
    write_ini("", "Front");
    // Adds a section for camera index 5. No reload follows, because the card's settings are read
    // from the file at each call. personal.jpg does not exist yet, so picture=2 first falls back
    // to enroll.jpg.
    tlx_test::write_file("retail.ini", tlx::read_whole_file(tlx_test::path("retail.ini")) +
                                           "[WELCOME-06]\ncard_vip=1\npicture=2\nline1=4\n"
                                           "line2=7\n");
    EXPECT_EQ(tlx::welcomebox_get_detail(kVip, 30, 1, "", 5).face_img,
              tlx::base64_encode(std::string("ENROLLED")));
    tlx_test::write_file(std::string("DB/enroll_pic/") + kVip + "/personal.jpg", "PERSONAL");
    tlx::WelcomeCardDetail p = tlx::welcomebox_get_detail(kVip, 30, 3, "", 5);
    EXPECT_EQ(p.face_img, tlx::base64_encode(std::string("PERSONAL")));
    EXPECT_EQ(p.text1, "Female");  // gender 3 reads as Female
    EXPECT_EQ(p.text2, "");        // line 7 is outside the table
    EXPECT_EQ(p.bg_color_type, 1);

    // Every line entry.
    struct Line {
        // entry is the value of line1: 1 name, 2 and 3 the two IDs, 4 gender, 5 age, 6 gender with
        // age. 0 and values outside the table, such as -1, give an empty text.
        int entry;
        int gender;
        const char* text;
    } lines[] = {{0, 1, ""},        {1, 1, "Ada"},        {2, 1, "ID-Ada"},
                 {3, 1, "ID2-Ada"}, {4, 0, "Unknown"},    {4, 1, "Male"},
                 {5, 1, "44"},      {6, 2, "Female(44)"}, {-1, 1, ""}};
    for (const Line& l : lines) {
        SCOPED_TRACE(l.entry);
        tlx_test::write_file("retail.ini",
                             "[WELCOME-01]\ncard_vip=1\nline1=" + std::to_string(l.entry) + "\n");
        EXPECT_EQ(tlx::welcomebox_get_detail(kVip, 44, l.gender, "", 0).text1, l.text);
    }
    // Without retail.ini there is no card.
    tlx::delete_file(tlx_test::path("retail.ini"));
    EXPECT_EQ(tlx::welcomebox_get_detail(kVip, 44, 1, "", 0).bg_color_type, -1);
}

TEST_F(WelcomeEngine, NameChangeKeepsTheConnectionAndReachesTheNextLogin) {
    std::atomic<bool> drop{false};  // outlives the box that reads it
    WsTestServer box;
    box.set_responder([&](int, const std::string& text) {
        if (drop && parsed(text)["command"] == "update_time") return Reply{Reply::close};
        return Reply();
    });
    tlx::WelcomeTimings t = tlx::welcome_timings();
    // The box can drop the link only when it answers a clock update. With the 60 s of quick() the
    // next one would come too late for this test.
    t.clock_ms = 200;
    tlx::set_welcome_timings(t);
    write_ini(box_section(1, box.port(), 0));
    open();
    ASSERT_TRUE(box.wait_commands("login", 1));
    LogCapture logs;
    write_ini(box_section(1, box.port(), 0), "Back");
    tlx::tlx_load_config_ini();
    EXPECT_TRUE(logs.contains("welcomebox_start: welcomebox conf not changed"));
    // Long enough for a client restarted by the reload to connect again, so a count of 1 shows
    // that the connection was kept.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(box.connections(), 1);
    drop = true;  // the box ends the connection; the client logs in again
    ASSERT_TRUE(box.wait_commands("login", 2));
    EXPECT_EQ(parsed(box.commands("login")[0].text)["client_name"].asString(), "Front");
    EXPECT_EQ(parsed(box.commands("login")[1].text)["client_name"].asString(), "Back");
}

TEST_F(WelcomeEngine, CloseAndReopenWithTheSameConfigurationGreetsAgain) {
    WsTestServer box;
    write_ini(box_section(1, box.port(), 3));
    open();
    ASSERT_TRUE(box.wait_commands("update_time", 1));
    tlx_close_db();
    ASSERT_EQ(box.connections(), 1);
    open();
    // The configuration is the same as before the close, yet the clients must start again. The
    // second update_time matters as well as the second connection: only then is the set-up done
    // and a greeting kept.
    ASSERT_TRUE(box.wait_for([&](const std::vector<WsTestServer::Frame>&) {
        return box.connections() == 2 && box.commands("update_time").size() == 2;
    }));
    see(kNobody, 10000, 3, 30, 1);
    ASSERT_TRUE(box.wait_commands("show_card", 1));
    EXPECT_EQ(parsed(box.commands("show_card")[0].text)["card_detail"]["name"].asString(),
              "Unknown");
}

// Each open makes a new viewing password; a connected box gets the
// background again with it.
TEST_F(WelcomeEngine, NewViewingPasswordIsSentToConnectedBoxes) {
    WsTestServer box;
    write_ini(box_section(1, box.port(), 0));
    open();
    ASSERT_TRUE(box.wait_commands("update_bg", 1));
    std::string first =
        parsed(box.commands("update_bg")[0].text)["bg_info"]["live"]["password"].asString();
    EXPECT_EQ(first, tlx::viewing_password());
    EXPECT_EQ(first.size(), 8u);
    open();  // already open: the account set-up runs again
    ASSERT_TRUE(box.wait_commands("update_bg", 2));
    std::vector<WsTestServer::Frame> bgs = box.commands("update_bg");
    // Still connection 1: the new password came over the open link and not through a new login.
    EXPECT_EQ(bgs[1].conn, 1);
    std::string second = parsed(bgs[1].text)["bg_info"]["live"]["password"].asString();
    EXPECT_EQ(second, tlx::viewing_password());
    EXPECT_NE(second, first);
    EXPECT_EQ(box.connections(), 1);
}

// 1,000 recognised faces in a burst on one camera while the box is busy
// with the first card: the writer stores them all without waiting for the
// box, and the box then gets the 15 newest.
TEST_F(WelcomeEngine, FaceBurstReachesTheBoxAsTheFifteenNewestCards) {
    std::atomic<bool> release{false};  // outlives the box that reads it
    WsTestServer box;
    box.set_responder(welcome_test::hold_cards(release));
    tlx::WelcomeTimings t = tlx::welcome_timings();
    // Longer than the 30 s for which hold_cards() can keep an answer back. If the client gave up
    // sooner it would reconnect and drop the queued greetings.
    t.answer_ms = 60000;
    tlx::set_welcome_timings(t);
    // line1=5 puts the age on the card, so the age serves as a serial number: 1 for the held card,
    // then 2 to 1001 for the burst.
    tlx_test::write_file("retail.ini", "[GENERAL]\ndevice_id=dev-local\n" +
                                           box_section(1, box.port(), 3) +
                                           "[WELCOME-04]\ncard_unknown=10000\nline1=5\n");
    open();
    ASSERT_TRUE(box.wait_commands("update_time", 1));
    see(kNobody, 10000, 3, 1, 1);
    ASSERT_TRUE(box.wait_commands("show_card", 1));
    for (int i = 0; i < 1000; ++i) {
        // Waits for the writer before sightings 0, 400 and 800, so no more than 400 are added
        // between two waits.
        if (i % 400 == 0) {
            ASSERT_TRUE(tlx_test::writer_took_queue());
        }
        see(kNobody, 10000, 3, 2 + i, 1, i % 60);
    }
    face_test::flush();
    EXPECT_GE(face_test::count("select count(*) from FACE_RECOGNITION_LOG where CAM_IDX = 3"),
              1001);
    EXPECT_EQ(box.commands("show_card").size(), 1u);  // the box still holds the first
    release = true;
    // The held card plus the 15 that the queue keeps.
    ASSERT_TRUE(box.wait_commands("show_card", 16));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<WsTestServer::Frame> cards = box.commands("show_card");
    ASSERT_EQ(cards.size(), 16u);
    // Card 0 is the held one with age 1. Card 1 must show 1001 - 15 + 1 = 987 and card 15 shows
    // 1001; ages 2 to 986 were pushed out of the queue.
    for (int i = 1; i < 16; ++i)
        EXPECT_EQ(parsed(cards[i].text)["card_detail"]["text1"].asString(),
                  std::to_string(1001 - 15 + i));
}

}  // namespace
