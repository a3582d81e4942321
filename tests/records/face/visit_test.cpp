// Visit edge cases and the summary time dimensions: exits that do not close
// a visit, a counter passage without a visit, a zero-length stay, quarter
// and week boundaries, age bands, and the slave's per-face summary.
#include <gtest/gtest.h>

#include "face_fixture.h"
#include "support/support.h"

using namespace face_test;

namespace {

void send(const std::string& uuid, int place, int cam, const TlxTime& t, int group = 12,
          int age = 30) {
    FaceRecordA r = face(uuid, group, place, cam, age, 1, t);
    ASSERT_EQ(tlx_face_record_updateU8(&r), 0);
}

std::string visit(const std::string& uuid) {
    return one(
        "select ifnull(OUT_TIME,'-')||'|'||ifnull(STAY_TIME,'-')||'|'||"
        "ifnull(COUNTER_TIME,'-')||'|'||ifnull(SHOPPING_TIME,'-') from "
        "FACE_RECOGNITION_DETAIL where FACE_UUID = '" +
        uuid + "' order by ENTRY_ID desc limit 1");
}

}  // namespace

TEST(FaceVisits, ExitsThatDoNotCloseAndCounterWithoutVisit) {
    tlx::Config cfg = base_config();
    cfg.max_stay_time_hour = 2;
    open_engine(cfg);
    tlx_test::LogCapture logs;
    // Longest stay: the counter passage keeps the visit fresh, the exit
    // comes 140 minutes after the entrance.
    send("long-stay", TLX_FACE_PLACE_IN, 0, from_now(-150 * 60));
    send("long-stay", TLX_FACE_PLACE_COUNTER, 2, from_now(-60 * 60));
    send("long-stay", TLX_FACE_PLACE_OUT, 1, from_now(-10 * 60));
    // An exit stamped before the entrance.
    send("early-out", TLX_FACE_PLACE_IN, 0, from_now(-10 * 60));
    send("early-out", TLX_FACE_PLACE_OUT, 1, from_now(-20 * 60));
    // In and out in the same second: a visit of length 0 is not complete.
    TlxTime same = from_now(-30 * 60);
    send("zero-stay", TLX_FACE_PLACE_IN, 3, same, 13);
    send("zero-stay", TLX_FACE_PLACE_OUT, 4, same, 13);
    // A counter passage of a face that never entered.
    TlxTime ctr = from_now(-5 * 60);
    send("counter-only", TLX_FACE_PLACE_COUNTER, 5, ctr, 14);
    flush(from_now(0));

    EXPECT_TRUE(logs.contains("tlx_face_record_update_out: [TLX_FACE] stay time over 2 HR. Skip"));
    EXPECT_EQ(visit("long-stay").substr(0, 4), "-|-|");
    EXPECT_TRUE(
        logs.contains("tlx_face_record_update_out: [TLX_FACE] stay time smaller than in time"));
    EXPECT_EQ(visit("early-out"), "-|-|-|-");
    EXPECT_EQ(visit("zero-stay"), time_text(same) + "|0|-|-");
    EXPECT_EQ(visit("counter-only"), "-|-|-|-");
    EXPECT_EQ(one("select IN_TIME from FACE_RECOGNITION_DETAIL where FACE_UUID = 'counter-only'"),
              time_text(ctr));
    EXPECT_TRUE(logs.contains("tlx_face_record_update_counter: FaceId(1) not exist"));
    // No face or stay minutes anywhere: no visit was completed. Visitors: the
    // three entrances, not the counter-only face.
    EXPECT_EQ(one("select sum(sum_face)||'|'||sum(sum_stay_min)||'|'||sum(sum_visitor) from "
                  "summary_day"),
              "0|0|3");
    EXPECT_EQ(count("select count(*) from summary_hour where cam_idx in (4, 5)"), 0);
    // Seen first at the counter: the identity row starts at one entry.
    EXPECT_EQ(one("select ENTRY_COUNT from FACE_DATA where FACE_UUID = 'counter-only'"), "1");
    EXPECT_EQ(tlx_close_db(), 0);
}

TEST(FaceVisits, ClosedVisitIsCountedAsTheLookupSeesItAfterTheExit) {
    open_engine(base_config());
    tlx_test::LogCapture logs;
    TlxTime out = from_now(-10 * 60);
    send("closed", TLX_FACE_PLACE_IN, 0, from_now(-40 * 60));
    send("closed", TLX_FACE_PLACE_OUT, 1, out);
    flush(from_now(0));

    EXPECT_EQ(visit("closed"), time_text(out) + "|1800|-|-");
    // The lookup after the update derives the out time from the exit's log row.
    std::string out_ts =
        one("select UTC_TIMESTAMP from FACE_RECOGNITION_LOG where FACE_UUID = 'closed' and "
            "LOCAL_TIME = '" +
            time_text(out) + "'");
    EXPECT_TRUE(logs.contains("tlx_query_last_face_log8: OUT_TIMESTAMP(" + out_ts + ")"));
    EXPECT_EQ(one("select sum(sum_face)||'|'||sum(sum_stay_min) from summary_day"), "1|30");
    EXPECT_EQ(one("select sum(sum_stay_time_min) from summary_face_data"), "30");
    EXPECT_EQ(tlx_close_db(), 0);
}

TEST(FaceVisits, EntrancesAndExitsTheVisitRulesRefuse) {
    // Long enough that yesterday's entrance is not stale whatever the hour.
    tlx::Config open_all_day = base_config();
    open_all_day.max_stay_time_hour = 48;
    tlx::Config hours = open_all_day;
    for (tlx::BusinessHours& h : hours.hours) h = {1, 900, 2100};
    open_engine(hours);
    tlx_test::LogCapture logs;
    time_t yesterday = time(nullptr) - 86400;
    struct tm y;
    localtime_r(&yesterday, &y);
    TlxTime evening = at(y.tm_year + 1900, y.tm_mon + 1, y.tm_mday, 20, 0, 0);
    // Entered before yesterday's closing, seen at an exit after today's
    // opening: the store closed in between.
    send("overnight", TLX_FACE_PLACE_IN, 0, evening);
    send("overnight", TLX_FACE_PLACE_OUT, 1, today_at(10, 0, 0));
    flush();
    EXPECT_TRUE(logs.contains("tlx_face_record_update_out: Out time over bussiness time"));
    EXPECT_EQ(visit("overnight"), "-|-|-|-");

    // Without business hours the same exit closes the visit; later exits and
    // counter passages of the closed visit change nothing.
    tlx::publish_config(std::make_shared<tlx::Config>(open_all_day));
    TlxTime out = today_at(10, 5, 0);
    send("overnight", TLX_FACE_PLACE_OUT, 1, out);
    send("overnight", TLX_FACE_PLACE_OUT, 1, today_at(10, 10, 0));
    send("overnight", TLX_FACE_PLACE_COUNTER, 2, today_at(10, 15, 0));
    // Entrances: 10 s after the last one is inside the mask window on this
    // device, not on another; one stamped before the last entrance is refused.
    TlxTime first = from_now(-600);
    send("entering", TLX_FACE_PLACE_IN, 0, first);
    TlxTime second = from_now(-590);
    send("entering", TLX_FACE_PLACE_IN, 0, second);
    FaceRecordA remote = face("entering", 12, TLX_FACE_PLACE_IN, 0, 30, 1, second, "dev-remote");
    ASSERT_EQ(tlx_face_record_updateU8(&remote), 0);
    TlxTime earlier = from_now(-700);
    send("entering", TLX_FACE_PLACE_IN, 0, earlier);
    flush(from_now(0));

    EXPECT_EQ(visit("overnight"), time_text(out) + "|50700|-|-");
    EXPECT_TRUE(
        logs.contains("tlx_face_record_update_out: face_log.out_time.tm_year != 0, already out."));
    EXPECT_TRUE(
        logs.contains("tlx_face_record_update_counter: Face(overnight) already leave store. Skip"));
    EXPECT_TRUE(logs.contains("tlx_face_record_update_in: [TLX_FACE] in mask duration"));
    EXPECT_TRUE(logs.contains("tlx_face_record_update_in: [TLX_FACE] in time(" +
                              time_text(earlier) + ") smaller than in db(" + time_text(second) +
                              ")"));
    EXPECT_EQ(count("select count(*) from FACE_RECOGNITION_DETAIL where FACE_UUID = 'entering'"),
              2);
    EXPECT_EQ(count("select count(*) from FACE_RECOGNITION_LOG where FACE_UUID = 'entering'"), 4);
    EXPECT_EQ(tlx_close_db(), 0);
}

TEST(FaceSummaries, QuarterWeekAndAgeBands) {
    open_engine(base_config());
    // Sunday 31 March and Monday 1 April 2024: quarter 1 / 2, week 13 / 14.
    send("q-face", TLX_FACE_PLACE_IN, 0, at(2024, 3, 31, 10, 0, 0));
    send("q-face", TLX_FACE_PLACE_IN, 0, at(2024, 4, 1, 10, 0, 0));
    // Ages 31 and 39 share a band; 200 (not estimated) has its own.
    send("age-31", TLX_FACE_PLACE_IN, 1, at(2024, 4, 1, 11, 5, 0), 12, 31);
    send("age-39", TLX_FACE_PLACE_IN, 1, at(2024, 4, 1, 11, 40, 0), 12, 39);
    send("age-200", TLX_FACE_PLACE_IN, 1, at(2024, 4, 1, 11, 50, 0), 12, 200);
    flush();
    EXPECT_EQ(tlx_test::query_column(db_path(),
                                     "select dim_year||'-'||dim_month||'-q'||dim_quarter||'|'||"
                                     "sum_visitor from summary_month where cam_idx = 0 order by "
                                     "dim_month"),
              (std::vector<std::string>{"2024-3-q1|1", "2024-4-q2|1"}));
    EXPECT_EQ(tlx_test::query_column(db_path(),
                                     "select date_time||'|'||dim_weekday from summary_day where "
                                     "cam_idx = 0 order by date_time"),
              (std::vector<std::string>{"2024-03-31|0", "2024-04-01|1"}));
    EXPECT_EQ(tlx_test::query_column(db_path(),
                                     "select date_time||'|q'||dim_quarter||'|w'||dim_week||'|'||"
                                     "sum_entry_count from summary_face_data where face_uuid = "
                                     "'q-face' order by date_time"),
              (std::vector<std::string>{"2024-03-31|q1|w13|1", "2024-04-01|q2|w14|1"}));
    EXPECT_EQ(tlx_test::query_column(db_path(),
                                     "select dim_hour||'|'||dim_age||'|'||sum_visitor from "
                                     "summary_hour where cam_idx = 1 order by dim_age"),
              (std::vector<std::string>{"11|30|2", "11|200|1"}));
    EXPECT_EQ(tlx_close_db(), 0);
}

TEST(FaceSummaries, SlaveWritesNoPerFaceDay) {
    tlx::Config cfg = base_config();
    cfg.master.type = 1;
    open_engine(cfg);
    send("slave-face", TLX_FACE_PLACE_IN, 0, today_at(10, 0, 0));
    flush();
    EXPECT_EQ(count("select count(*) from summary_face_data"), 0);
    EXPECT_EQ(one("select sum_visitor from summary_day"), "1");
    EXPECT_EQ(one("select ENTRY_COUNT from FACE_DATA where FACE_UUID = 'slave-face'"), "1");
    EXPECT_EQ(tlx_close_db(), 0);
}
