// A burst of face events that each match a notification rule, through the
// open engine: the writer commits every record while the web server
// stalls, the job pool stays under its cap, and every notification that
// could not be queued is logged.
#include <gtest/gtest.h>

#include <string>

#include "../records/face/face_fixture.h"
#include "core/crypto/crypto.h"
#include "notify/notify.h"
#include "support/http_server.h"
#include "support/records.h"
#include "support/support.h"

using tlx_test::HttpTestServer;
using tlx_test::LogCapture;

namespace {

TEST(NotifyBurst, StalledServerCostsTheWriterNothing) {
    HttpTestServer server;
    server.set_mode(HttpTestServer::Mode::stall);
    tlx_test::write_file("Apache/conf/httpd.conf",
                         "Listen " + std::to_string(server.port()) + "\n");
    tlx::reset_httpd_port_for_tests();
    tlx::notify_settings().timeout_ms = 30000;
    tlx::notify_pool().set_limits(4, 100);
    tlx_test::write_file("rules.ini",
                         "[TRIGGER]\ncount=1\n"
                         "[TRIGGER-0]\nenable=1\ncam_idx=65535\nevent_type=6\naction_idx=0\n"
                         "[ACTION-0]\naction_type=3\nvalue1=1\nvalue2=" +
                             tlx::base64_encode(std::string("face seen")) + "\n");
    ASSERT_EQ(tlx_cond_setup(tlx_test::path("rules.ini").c_str(), nullptr, nullptr), 0);
    face_test::open_engine(face_test::base_config());

    LogCapture logs;
    const int kFaces = 1000;
    for (int i = 0; i < kFaces; ++i) {
        if (i % 200 == 0) {
            ASSERT_TRUE(tlx_test::writer_took_queue());
        }
        FaceRecordA r = face_test::face("burst-" + std::to_string(i), 4, TLX_FACE_PLACE_IN, 1, 30,
                                        1, face_test::today_at(12, 0, i % 60));
        ASSERT_EQ(tlx_face_record_updateA(&r), 0);
    }
    // Every record is committed although no post has been answered.
    EXPECT_TRUE(tlx_test::wait_until(
        [&] {
            return face_test::count(
                       "select count(*) from FACE_RECOGNITION_LOG where FACE_UUID "
                       "like 'burst-%'") == kFaces;
        },
        20000));
    // The rule tests run after each commit: wait until every event is
    // accounted for, four posts hanging, a hundred waiting, the rest refused
    // with a line each.
    const std::string full =
        "tlx_cond_msg_app_notify: job pool full (100 waiting, 4 threads), chat notification not "
        "sent";
    EXPECT_TRUE(tlx_test::wait_until(
        [&] {
            return logs.count(full) + static_cast<size_t>(tlx::notify_pool().pending()) + 4 ==
                   static_cast<size_t>(kFaces);
        },
        20000))
        << logs.count(full) << " refused, " << tlx::notify_pool().pending() << " waiting";
    EXPECT_EQ(tlx::notify_pool().pending(), 100);
    EXPECT_LE(tlx::notify_pool().peak_threads(), 4);
    EXPECT_TRUE(server.wait_requests(4));
    EXPECT_EQ(server.request_count(), 4u);
    // What was queued is dropped, with a line, when the jobs stop.
    tlx::stop_notify_jobs();
    EXPECT_TRUE(logs.contains("stop_notify_jobs: 100 waiting jobs not sent"));
    EXPECT_EQ(tlx_close_db(), 0);
}

}  // namespace
