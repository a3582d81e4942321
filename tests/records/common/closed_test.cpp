// Every record entry point gives the same answer while the engine is closed:
// TLX_ERR_NOT_OPEN with a "db not open" line, nothing queued, and a picture
// the engine owns deleted while one the caller owns stays.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "core/util/util.h"
#include "support/support.h"
#include "tallyra.h"

namespace {

// Drives the record entry points, narrow and wide, through one table of closures without ever
// opening the engine in this test. Four picture files are put on disk first, and four of the
// narrow calls name one each. The loop checks status and log line call by call, while the queue
// counter and the files are checked once afterwards, so they cover the calls together. The table
// must therefore run after the files are written and before those last checks.
TEST(ClosedEngine, EveryRecordCallAnswersNotOpenAndQueuesNothing) {
    const std::string suspect_pic = tlx_test::path("suspect.jpg");
    const std::string queue_pic = tlx_test::path("queue.jpg");
    const std::string oos_pic = tlx_test::path("oos.jpg");
    const std::string face_pic = tlx_test::path("face.jpg");
    // write_file takes a name relative to the test directory, so the part after the last slash is
    // cut from the full path: ".../queue.jpg" gives "queue.jpg". If the files were not created,
    // the later checks for deleted pictures would pass without proving anything.
    for (const std::string& p : {suspect_pic, queue_pic, oos_pic, face_pic})
        tlx_test::write_file(p.substr(p.rfind('/') + 1), "jpg");
    // The tag doubles as the prefix expected in the log line, so it must match the entry point's
    // name exactly.
    struct Case {
        const char* tag;
        std::function<int32_t()> call;
    };
    const Case cases[] = {
        {"tlx_heatmap_record_updateA",
         [] {
             HeatmapRecordA r{};
             return tlx_heatmap_record_updateA(&r);
         }},
        {"tlx_heatmap_record_updateW",
         [] {
             HeatmapRecordW r{};
             return tlx_heatmap_record_updateW(&r);
         }},
        {"tlx_human_count_record_updateA",
         [] {
             HumanCountRecordA r{};
             return tlx_human_count_record_updateA(&r);
         }},
        {"tlx_human_count_record_updateW",
         [] {
             HumanCountRecordW r{};
             return tlx_human_count_record_updateW(&r);
         }},
        {"tlx_oos_record_updateA",
         [&] {
             OosRecordA r{};
             // Here the record holds only a pointer to the caller's string, and this picture must
             // survive the call.
             r.snapshot = oos_pic.c_str();
             return tlx_oos_record_updateA(&r);
         }},
        {"tlx_oos_record_updateW",
         [] {
             OosRecordW r{};
             return tlx_oos_record_updateW(&r);
         }},
        {"tlx_queue_stat_updateA",
         [&] {
             QueueStatRecordA r{};
             r.snapshot = queue_pic.c_str();
             return tlx_queue_stat_updateA(&r);
         }},
        {"tlx_queue_stat_updateW",
         [] {
             QueueStatRecordW r{};
             return tlx_queue_stat_updateW(&r);
         }},
        {"tlx_suspect_record_updateA",
         [&] {
             SuspectRecordA r{};
             // The path is copied into an array inside the record, and this picture is expected to
             // be gone after the call.
             strcpy(r.snapshot, suspect_pic.c_str());
             return tlx_suspect_record_updateA(&r);
         }},
        {"tlx_suspect_record_updateW",
         [] {
             SuspectRecordW r{};
             return tlx_suspect_record_updateW(&r);
         }},
        {"tlx_sys_log_updateA",
         [] {
             SysLogRecordA r{};
             return tlx_sys_log_updateA(&r);
         }},
        {"tlx_sys_log_updateW",
         [] {
             SysLogRecordW r{};
             return tlx_sys_log_updateW(&r);
         }},
        {"tlx_face_record_updateA",
         [&] {
             FaceRecordA r{};
             strcpy(r.snapshot_path, face_pic.c_str());
             return tlx_face_record_updateA(&r);
         }},
        {"tlx_face_record_updateW",
         [] {
             FaceRecordW r{};
             return tlx_face_record_updateW(&r);
         }},
        {"tlx_people_count_record_updateA",
         [] {
             PeopleCountRecordA r{};
             return tlx_people_count_record_updateA(&r);
         }},
        {"tlx_people_count_record_updateW",
         [] {
             PeopleCountRecordW r{};
             return tlx_people_count_record_updateW(&r);
         }},
        {"tlx_pos_trans_endA",
         [] {
             PosTransEndA r{};
             // The start call also runs while the engine is closed, and its result is passed on
             // unchecked; only the status of the end call counts.
             return tlx_pos_trans_endA(tlx_pos_trans_start(), &r);
         }},
        {"tlx_pos_trans_endW",
         [] {
             PosTransEndW r{};
             return tlx_pos_trans_endW(tlx_pos_trans_start(), &r);
         }},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case keeps a line logged by an earlier call from satisfying
        // this one.
        tlx_test::LogCapture logs;
        EXPECT_EQ(c.call(), TLX_ERR_NOT_OPEN) << c.tag;
        EXPECT_TRUE(logs.contains(std::string(c.tag) + ": db not open")) << c.tag;
    }
    TlxQueueCounters counters{};
    // Stops the test on failure, because the zeroed counters would otherwise let the next check
    // pass unfilled.
    ASSERT_EQ(tlx_queue_counters(&counters), TLX_OK);
    EXPECT_EQ(counters.queued, 0);
    EXPECT_FALSE(tlx::file_exists(suspect_pic)) << "the engine's picture was kept";
    EXPECT_FALSE(tlx::file_exists(face_pic)) << "the engine's picture was kept";
    EXPECT_TRUE(tlx::file_exists(queue_pic)) << "the caller's picture was deleted";
    EXPECT_TRUE(tlx::file_exists(oos_pic)) << "the caller's picture was deleted";
    // A null record is still a bad argument first.
    EXPECT_EQ(tlx_heatmap_record_updateA(nullptr), TLX_ERR_INVALID_ARG);
}

}  // namespace
