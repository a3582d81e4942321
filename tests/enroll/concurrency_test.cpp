// The enrolment API and the event list on a caller's connection while the
// engine's writer is busy committing face records: every call completes
// without a lock error and sees the writer's rows.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "core/util/util.h"
#include "enroll_fixture.h"
#include "records/face/face_fixture.h"

using tlx_test::LogCapture;

namespace {

class EnrollWhileWriting : public enroll_test::EnrollDb {
  protected:
    EnrollWhileWriting() { with_engine_ = true; }
};

bool has_db_error(LogCapture& log) {
    for (const std::string& line : log.lines()) {
        if (line.rfind("tlx2_", 0) == 0 && (line.find("DB Error") != std::string::npos ||
                                            line.find("error msg") != std::string::npos))
            return true;
    }
    return false;
}

}  // namespace

TEST_F(EnrollWhileWriting, ApiRunsBesideTheWriterWithoutLockErrors) {
    tlx::publish_config(std::make_shared<tlx::Config>(face_test::base_config()));
    LogCapture log;
    // The producer keeps the writer busy until the API rounds are over.
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        for (int i = 0; i < 20000 && !stop; ++i) {
            FaceRecordA r = face_test::face("stream-" + std::to_string(i % 50), i % 2 ? 3 : 10000,
                                            TLX_FACE_PLACE_IN, 0, 30, 1, face_test::from_now(-60));
            tlx_face_record_updateU8(&r);
            if (i % 20 == 0) tlx::sleep_ms(1);
        }
    });
    struct Join {
        std::atomic<bool>& stop;
        std::thread& t;
        ~Join() {
            stop = true;
            if (t.joinable()) t.join();
        }
    } join{stop, producer};

    // At least 30 rounds, and on until the writer's rows show (bounded).
    int rounds = 0;
    int last_events = 0;
    for (; (rounds < 30 || last_events == 0) && rounds < 3000; ++rounds) {
        const std::string uuid = "enrolled-" + std::to_string(rounds);
        enroll(uuid, 3, "Name " + std::to_string(rounds));
        FaceExtraInfo x;
        memset(&x, 0, sizeof x);
        strncpy(x.name, "X", sizeof x.name - 1);
        ASSERT_EQ(tlx2_face_extra_data_set(db_, uuid.c_str(), &x), 0);
        FaceEnrollImage img;
        memset(&img, 0, sizeof img);
        strncpy(img.face_uuid, uuid.c_str(), sizeof img.face_uuid - 1);
        unsigned char pic[64] = {1, 2, 3};
        img.content = pic;
        img.content_size = sizeof pic;
        ASSERT_EQ(tlx2_face_enroll_img_update(db_, &img), 0);

        FaceEnrollDataList* faces = nullptr;
        ASSERT_EQ(tlx2_face_enroll_data_list(db_, nullptr, &faces), 0);
        tlx2_face_enroll_data_list_free(faces);
        FaceEventFilter f;
        memset(&f, 0, sizeof f);
        f.time_start = 1;
        f.limit = 5;
        FaceEventList* events = nullptr;
        ASSERT_EQ(tlx2_face_event_list(db_, &f, &events), 0);
        EXPECT_GE(events->total_count, last_events);
        last_events = events->total_count;
        tlx2_face_event_list_free(events);
        FaceGroupRecord g;
        memset(&g, 0, sizeof g);
        g.group_id = 10 + rounds % 240;  // managed, and used by no face
        ASSERT_EQ(tlx2_face_group_update(db_, &g, 1), 0);
        ASSERT_EQ(tlx2_face_group_delete(db_, static_cast<uint32_t>(g.group_id)), 0);
    }
    EXPECT_GT(last_events, 0);  // the writer committed while the rounds ran
    stop = true;
    producer.join();

    EXPECT_FALSE(has_db_error(log));
    EXPECT_EQ(count("select count(*) from FACE_ENROLL_PIC"), rounds);
    EXPECT_EQ(count("select count(*) from FACE_EXTRA_DATA where FACE_UUID like 'enrolled-%'"),
              rounds);
}
