// The rule tests: which triggers each event family matches, stop triggers,
// the schedule's once-a-minute firing and the human-count hysteresis on a
// given clock, the writer running the tests for its own records, the IO
// export's result, the default runner's line, and the host callback's
// refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/engine/engine.h"
#include "core/util/util.h"
#include "records/oos/oos.h"
#include "records/queue/queue.h"
#include "records/suspect/suspect.h"
#include "records/syslog/syslog.h"
#include "rules/rules.h"
#include "rules_fixture.h"
#include "support/records.h"
#include "support/support.h"
#include "tallyra.h"

using tlx::RuleFamily;
using tlx_test::LogCapture;
using tlx_test::MatchRecorder;
using tlx_test::setup_rules;

namespace {

// Feeds rule files and events to the rule tests and checks which triggers fire. Each test builds
// its rule file from trigger and action sections, loads it, and reads the outcome from a
// MatchRecorder, the returned action or the captured log. Where a test calls a rule family
// directly, the matches are there on return, or once the schedule jobs are joined. Where the
// writer runs the rules after storing a record, the test waits for the matches and closes the
// engine before the final count. The schedule and human-count tests supply the clock value
// themselves.
const char* kDev = "dev-local";

// Builds one numbered trigger section, enabled and tied to an action, which is 0 unless given.
// Tests number their sections from 0 up to one less than the count they pass to rules(); the event
// type, cameras and values come from lines.
std::string trigger(int n, const std::string& lines, int action = 0) {
    return "[TRIGGER-" + std::to_string(n) + "]\nenable=1\naction_idx=" + std::to_string(action) +
           "\n" + lines + "\n";
}

// Puts the count before the trigger sections and adds two actions after them that tests can tell
// apart by type: action 0 has type 8 with values 1 and 2, action 1 has type 5 with values 3 and 1.
std::string rules(int count, const std::string& sections) {
    return "[TRIGGER]\ncount=" + std::to_string(count) + "\n" + sections +
           "[ACTION-0]\naction_type=8\nvalue1=1\nvalue2=2\n"
           "[ACTION-1]\naction_type=5\nvalue1=3\nvalue2=1\n";
}

class RulesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The settings file has to exist before the open, which takes the device id from it;
        // records under kDev then count as the engine's own.
        tlx_test::write_file("retail.ini", std::string("[GENERAL]\ndevice_id=") + kDev +
                                               "\ncam_count=4\nkeep_day=30\nsave_unknown=1\n");
        db_ = tlx_test::path("DB/retail.db");
        ASSERT_EQ(tlx_open_dbU8(db_.c_str()), 0);
    }
    void TearDown() override {
        tlx_close_db();
        // Schedule jobs run on threads of their own; joining them keeps one from running on into
        // the next test.
        tlx::join_schedule_jobs();
    }

    // An enrolled face with a name in a group.
    void enroll(const std::string& uuid, int group, const std::string& name) {
        void* db2 = tlx2_open_db(db_.c_str());
        ASSERT_NE(db2, nullptr);
        FaceEnrollData d;
        memset(&d, 0, sizeof d);
        strncpy(d.face_uuid, uuid.c_str(), sizeof d.face_uuid - 1);
        d.group = static_cast<uint16_t>(group);
        strncpy(d.name, name.c_str(), sizeof d.name - 1);
        ASSERT_EQ(tlx2_face_enroll_data_update(db2, &d), 0);
        tlx2_close_db(db2);
        // The row was written over a separate connection, so the engine's face cache is refreshed
        // for this uuid before a rule looks it up.
        tlx_refresh_face_cache(uuid.c_str());
    }

    std::string db_;
};

// Runs one face event through the rules on the calling thread and returns the triggers in the
// order they matched. The recorder is cleared first, so each result belongs to one event.
std::vector<int32_t> face(MatchRecorder& rec, const char* uuid, int cam, int age, int gender,
                          int invalid) {
    rec.clear();
    tlx::tlx_cond_test_internal(uuid, static_cast<uint16_t>(cam), static_cast<uint16_t>(age),
                                static_cast<uint16_t>(gender), static_cast<uint8_t>(invalid), "");
    return rec.triggers();
}

using Ids = std::vector<int32_t>;

TEST_F(RulesTest, FaceTriggers) {
    enroll("face-named", 5, "Ann");
    // Triggers 0 to 5 watch camera 0: unknown face, uuid, group, having a name, and age. Trigger 2
    // asks for an empty uuid and trigger 9 has an event type that oos records test, so neither may
    // fire here.
    ASSERT_EQ(
        setup_rules(rules(10, trigger(0, "cam_idx=0\nevent_type=0") +  // unknown
                                  trigger(1, "cam_idx=0\nevent_type=1\nvalue1=face-named") +
                                  trigger(2, "cam_idx=0\nevent_type=1\nvalue1=") +  // never
                                  trigger(3, "cam_idx=0\nevent_type=2\nvalue1=5") +
                                  trigger(4, "cam_idx=0\nevent_type=3") +
                                  trigger(5, "cam_idx=0\nevent_type=4\nvalue1=20\nvalue2=30") +
                                  trigger(6,
                                          "cam_idx=1\nevent_type=4\nvalue1=20\nvalue2=30\n"
                                          "value3=2") +
                                  trigger(7, "cam_idx=2\nevent_type=5") +
                                  trigger(8, "cam_idx=65535\nevent_type=6") +
                                  trigger(9, "cam_idx=3\nevent_type=300"))),
        0);
    MatchRecorder rec;
    // Age limits are inclusive: 20 and 30 match trigger 5, 19 and 31 do not. A camera is matched
    // by one bit of 32, its index modulo 32, so 32 acts as camera 0, and 65535 becomes bit 31,
    // which only the all-camera trigger has set.
    struct Case {
        const char* uuid;
        int cam, age, gender, invalid;
        Ids fired;
    } cases[] = {
        {"face-unseen", 0, 40, 1, 0, {0, 8}},  // not enrolled: group 10000
        {"face-named", 0, 40, 1, 0, {1, 3, 4, 8}},
        {"face-named", 0, 19, 1, 0, {1, 3, 4, 8}},
        {"face-named", 0, 20, 1, 0, {1, 3, 4, 5, 8}},
        {"face-named", 0, 30, 1, 0, {1, 3, 4, 5, 8}},
        {"face-named", 0, 31, 1, 0, {1, 3, 4, 8}},
        {"face-named", 1, 25, 1, 0, {8}},  // trigger 6 wants gender 2
        {"face-named", 1, 25, 2, 0, {6, 8}},
        {"face-named", 2, 25, 1, 1, {7}},               // failed liveness: type 5 only
        {"face-named", 0, 25, 1, 2, {}},                // other rejections fire nothing
        {"face-named", 2, 25, 1, 7, {}},                // and so do invalid types past 2
        {"face-named", 65535, 25, 1, 0, {8}},           // bit 31 of the all-camera mask
        {"face-named", 32, 25, 1, 0, {1, 3, 4, 5, 8}},  // camera 32 is bit 0
        {nullptr, 0, 25, 1, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.uuid ? c.uuid : "(null)") + " cam " + std::to_string(c.cam) +
                     " age " + std::to_string(c.age) + " invalid " + std::to_string(c.invalid));
        EXPECT_EQ(face(rec, c.uuid, c.cam, c.age, c.gender, c.invalid), c.fired);
    }
    for (const tlx_test::Match& m : rec.matches()) EXPECT_EQ(m.family, RuleFamily::face);
}

TEST_F(RulesTest, StopTriggerEndsTheWalkAndTheResultIsTheLastMatch) {
    // All three triggers match pin 4, and their actions 1, 0, 1 show in the result which one ran
    // last: type 8 can only come from trigger 1, while type 5 would come from trigger 0 or 2.
    ASSERT_EQ(setup_rules(rules(3, trigger(0, "cam_idx=0\nevent_type=10\nvalue2=4", 1) +
                                       trigger(1,
                                               "cam_idx=0\nevent_type=10\nvalue2=4\n"
                                               "stop_trigger=1") +
                                       trigger(2, "cam_idx=0\nevent_type=10\nvalue2=4", 1))),
              0);
    LogCapture logs;
    CondAction r = tlx_cond_test_io(9, 4, 1, 0);
    EXPECT_EQ(r.action_type, 8);  // trigger 1, the last to run
    EXPECT_TRUE(logs.contains("tlx_cond_run_io: trigger(0) action(1) action_type(5) matched"));
    EXPECT_TRUE(logs.contains("tlx_cond_run_io: trigger(1) action(0) action_type(8) matched"));
    EXPECT_FALSE(logs.contains_prefix("tlx_cond_run_io: trigger(2)"));
    EXPECT_TRUE(logs.contains("tlx_cond_test_io_internal: trigger(1) is stop trigger"));
    // Not a trigger edge, or another pin: nothing.
    CondAction none = tlx_cond_test_io(9, 4, 0, 0);
    EXPECT_EQ(none.action_type, 0);
    EXPECT_EQ(tlx_cond_test_io(9, 5, 1, 0).action_type, 0);
    EXPECT_EQ(tlx_cond_test().action_type, 0);
}

TEST_F(RulesTest, AlarmFamilies) {
    // Triggers of five event types are loaded together, so each call also shows that the other
    // families keep out. Trigger 8, a face trigger on camera 1, never fires here.
    ASSERT_EQ(
        setup_rules(rules(9, trigger(0, "cam_idx=65535\nevent_type=300") +
                                 trigger(1, "cam_idx=1\nevent_type=300\nvalue1=1\nvalue2=4") +
                                 trigger(2, "cam_idx=1\nevent_type=400\nvalue1=1") +
                                 trigger(3, "cam_idx=1\nevent_type=400\nvalue1=2\nvalue2=0") +
                                 trigger(4, "cam_idx=65535\nevent_type=400\nvalue1=7") +
                                 trigger(5, "cam_idx=2\nevent_type=500") +
                                 trigger(6, "cam_idx=65535\nevent_type=500") +
                                 trigger(7, "cam_idx=1\nevent_type=1000\nvalue1=box-a\nvalue2=6") +
                                 trigger(8, "cam_idx=1\nevent_type=6"))),
        0);
    MatchRecorder rec;
    auto oos = [&](int cam, int region, int begin) {
        rec.clear();
        tlx::OosCommand c;
        c.cam_idx = cam;
        c.region_idx = region;
        c.is_begin = begin;
        tlx::tlx_cond_test_internal(c);
        return rec.triggers();
    };
    // Trigger 0 takes events from all cameras, beginnings and ends alike. Trigger 1 matches only a
    // beginning in region 4 on camera 1, and each later call changes one of these.
    EXPECT_EQ(oos(1, 4, 1), (Ids{0, 1}));
    EXPECT_EQ(oos(1, 4, 0), (Ids{0}));
    EXPECT_EQ(oos(1, 5, 1), (Ids{0}));
    EXPECT_EQ(oos(2, 4, 1), (Ids{0}));
    auto queue = [&](int cam, int idx, int length, int max_length, int checkout, int max_checkout) {
        rec.clear();
        tlx::QueueStatCommand c;
        c.cam_idx = cam;
        c.queue_idx = idx;
        c.queue_length = length;
        c.max_queue_length = max_length;
        c.checkout_sec = checkout;
        c.max_checkout_sec = max_checkout;
        tlx::tlx_cond_test_internal(c);
        return rec.triggers();
    };
    // Reaching a limit is enough: length 5 of 5 fires trigger 2, and checkout time 60 of 60 fires
    // trigger 3. Trigger 4 fires on all four calls, including the last, where camera 2 keeps the
    // other two out although both limits are passed.
    EXPECT_EQ(queue(1, 0, 5, 5, 0, 60), (Ids{2, 4}));
    EXPECT_EQ(queue(1, 0, 4, 5, 60, 60), (Ids{3, 4}));
    EXPECT_EQ(queue(1, 3, 4, 5, 60, 60), (Ids{4}));  // trigger 3 wants queue 0
    EXPECT_EQ(queue(2, 0, 9, 5, 90, 60), (Ids{4}));
    auto suspect = [&](int cam) {
        rec.clear();
        tlx::SuspectCommand c;
        c.cam_idx = cam;
        c.alarm_type = 77;
        tlx::tlx_cond_test_internal(c);
        return rec.triggers();
    };
    EXPECT_EQ(suspect(2), (Ids{5, 6}));
    EXPECT_EQ(suspect(3), (Ids{6}));
    auto wiegand = [&](const std::string& box, int code) {
        rec.clear();
        tlx::tlx_cond_test_wiegandbox_resp_internal(box, 3, code);
        return rec.triggers();
    };
    // Box name and code both have to match: box-a with code 21 fires nothing, nor does box-b with
    // code 6.
    EXPECT_EQ(wiegand("box-a", 21), (Ids{}));
    EXPECT_EQ(wiegand("box-b", 6), (Ids{}));
    EXPECT_EQ(wiegand("box-a", 6), (Ids{7}));
    std::vector<tlx_test::Match> m = rec.matches();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].family, RuleFamily::wiegand_response);
    // tlx_stats counts every match above under its family.
    TlxStats s;
    ASSERT_EQ(tlx_stats(&s), TLX_OK);
    // The oos calls matched 2 + 1 + 1 + 1 = 5 times, the queue calls 2 + 2 + 1 + 1 = 6 and the
    // suspect calls 2 + 1 = 3. Clearing the recorder between calls does not touch these counters.
    EXPECT_EQ(s.rule_matches[TLX_RULES_OOS], 5);
    EXPECT_EQ(s.rule_matches[TLX_RULES_QUEUE], 6);
    EXPECT_EQ(s.rule_matches[TLX_RULES_SUSPECT], 3);
    EXPECT_EQ(s.rule_matches[TLX_RULES_WIEGAND_RESPONSE], 1);
    EXPECT_EQ(s.rule_matches[TLX_RULES_FACE] + s.rule_matches[TLX_RULES_IO], 0);
}

TEST_F(RulesTest, SystemEventIds) {
    ASSERT_EQ(setup_rules(rules(2, trigger(0, "cam_idx=0\nevent_type=1001\nvalue1=0") +
                                       trigger(1, "cam_idx=0\nevent_type=1001\nvalue1=501"))),
              0);
    MatchRecorder rec;
    // Value1=0 matches seven different event ids, value1=501 only its own. Ids outside that set,
    // such as 203, fire nothing, not even the trigger with value1=0.
    struct Case {
        int id;
        Ids fired;
    } cases[] = {{104, {0}},    {201, {0}}, {202, {0}}, {301, {0}}, {302, {0}},
                 {501, {0, 1}}, {502, {0}}, {203, {}},  {0, {}},    {-1, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        rec.clear();
        tlx::SysLogCommand e;
        // Integer division drops the last two digits: 104 gives category 100, 501 gives 500, and
        // -1 gives 0.
        e.category = c.id / 100 * 100;
        e.event_id = c.id;
        tlx::tlx_cond_test_internal(e);
        EXPECT_EQ(rec.triggers(), c.fired);
    }
}

TEST_F(RulesTest, ScheduleFiresOncePerMinute) {
    // All three are set for 7:30, written 730. Value1 picks the day: 0 is daily, 13 fires on the
    // Wednesday and 110 on the 10th of the month.
    ASSERT_EQ(setup_rules(rules(3, trigger(0,
                                           "cam_idx=0\nevent_type=11\nvalue1=0\nvalue2=730\n"
                                           "value3=4") +
                                       trigger(1,
                                               "cam_idx=0\nevent_type=11\nvalue1=13\n"
                                               "value2=730\nvalue3=0") +
                                       trigger(2,
                                               "cam_idx=0\nevent_type=11\nvalue1=110\n"
                                               "value2=730\nvalue3=0"))),
              0);
    MatchRecorder rec;
    // Tuesday 10 March 2026, local time.
    auto at = [](int mday, int hour, int min, int sec) {
        struct tm t {};
        t.tm_year = 126;
        t.tm_mon = 2;
        t.tm_mday = mday;
        t.tm_hour = hour;
        t.tm_min = min;
        t.tm_sec = sec;
        // With -1, mktime works out daylight saving for the date itself, so the hour stays the
        // local hour asked for.
        t.tm_isdst = -1;
        return mktime(&t);
    };
    // Each job runs on a thread of its own, so they end in any order.
    auto fired = [&](time_t now) {
        rec.clear();
        tlx::tlx_cond_test_time(now);
        tlx::join_schedule_jobs();
        Ids ids = rec.triggers();
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    EXPECT_EQ(fired(at(10, 7, 29, 59)), (Ids{}));
    EXPECT_EQ(fired(at(10, 7, 30, 0)), (Ids{0, 2}));  // daily, and the 10th of the month
    // Nine more probes in the minute that has just fired, at seconds 1, 8 and on to 57, must stay
    // silent.
    for (int sec = 1; sec < 60; sec += 7) EXPECT_EQ(fired(at(10, 7, 30, sec)), (Ids{}));
    EXPECT_EQ(fired(at(10, 7, 31, 0)), (Ids{}));
    // Second 30 fires as well: a trigger is not tied to second 0, so a check that comes late
    // within the minute still finds it.
    EXPECT_EQ(fired(at(11, 7, 30, 30)), (Ids{0, 1}));  // Wednesday
    // Within the same minute again after a clock step back: still masked.
    EXPECT_EQ(fired(at(11, 7, 30, 10)), (Ids{0, 1}));
    for (const tlx_test::Match& m : rec.matches()) EXPECT_EQ(m.family, RuleFamily::schedule_job);
}

TEST_F(RulesTest, HumanCountHysteresis) {
    // Trigger 0 watches the stay, in minus out, and alarms above 10. Trigger 1 watches the count
    // in and alarms below 3. Both look at camera 1 of the engine's own device.
    ASSERT_EQ(setup_rules(rules(2, trigger(0, std::string("cam_idx=1\nevent_type=700\nvalue1=2\n"
                                                          "value2=10\nvalue3=1\ndev_id=") +
                                                  kDev) +
                                       trigger(1, std::string("cam_idx=1\nevent_type=700\n"
                                                              "value1=0\nvalue2=3\nvalue3=0\n"
                                                              "dev_id=") +
                                                      kDev))),
              0);
    MatchRecorder rec;
    time_t now = time(nullptr);
    // The records carry the local date and hour of the clock value given to the rule test, so
    // their counts belong to the day it looks at.
    struct tm local {};
    localtime_r(&now, &local);
    TlxTime when = tlx_test::caller_time(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                         local.tm_hour, 0, 0, local.tm_wday, -1);
    int marker = 0;
    auto count = [&](int in, int out) {
        HumanCountRecordA r;
        memset(&r, 0, sizeof r);
        strncpy(r.device_id, kDev, sizeof r.device_id - 1);
        r.cam_idx = 1;
        r.in = in;
        r.out = out;
        r.time = when;
        ASSERT_EQ(tlx_human_count_record_updateA(&r), 0);
        // A marker on another camera shows the batch is in.
        HumanCountRecordA m = r;
        // Camera 9 is watched by neither trigger, so the marker cannot move a total under test.
        // The day row keeps the earlier markers, so the sum to wait for rises by one with each
        // call.
        m.cam_idx = 9;
        m.in = 1;
        m.out = 0;
        ++marker;
        tlx_test::flush_with_marker([&] { return tlx_human_count_record_updateA(&m); }, db_,
                                    "select count(*) from summary_human_counter_day where "
                                    "cam_idx = 9 and sum_in >= " +
                                        std::to_string(marker));
    };
    LogCapture logs;
    // Runs one round of the rule test. The result lists the triggers that went into alarm in this
    // round, not all that are in alarm.
    auto step = [&] {
        rec.clear();
        tlx::tlx_cond_test_hunman(now);
        return rec.triggers();
    };
    // Trigger 1 (in below 3) alarms at once and stays alarmed.
    EXPECT_EQ(step(), (Ids{1}));
    count(10, 0);
    EXPECT_EQ(step(), (Ids{}));  // stay 10: not above 10; trigger 1 goes idle
    EXPECT_TRUE(logs.contains("tlx_cond_test_hunman: Idle val(10) >= threshold(3)"));
    count(1, 0);
    EXPECT_EQ(step(), (Ids{0}));  // 11
    EXPECT_TRUE(logs.contains("tlx_cond_test_hunman: Alarmed. val(11) > threshold(10)"));
    count(1, 0);
    EXPECT_EQ(step(), (Ids{}));  // 12: still alarmed
    // With 12 in and 2 out the stay is 10. That ends the alarm, since a value equal to the
    // threshold already counts as idle, and it arms the trigger for the next rise.
    count(0, 2);
    EXPECT_EQ(step(), (Ids{}));  // 10: idle
    EXPECT_TRUE(logs.contains("tlx_cond_test_hunman: Idle val(10) <= threshold(10)"));
    count(1, 0);
    EXPECT_EQ(step(), (Ids{0}));  // 11 again
    std::vector<tlx_test::Match> m = rec.matches();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].family, RuleFamily::human_count);

    // With the database closed the totals cannot be read: the trigger is
    // skipped and keeps its state, so it does not alarm again on reopening.
    tlx_close_db();
    EXPECT_EQ(step(), (Ids{}));
    ASSERT_EQ(tlx_open_dbU8(db_.c_str()), 0);
    // The stay is still 11 and the alarm was kept through the close. Had the failed read reset the
    // state, trigger 0 would fire here.
    EXPECT_EQ(step(), (Ids{}));
}

TEST_F(RulesTest, WriterTestsItsOwnRecordsOnly) {
    ASSERT_EQ(setup_rules(rules(4, trigger(0, "cam_idx=65535\nevent_type=6") +
                                       trigger(1, "cam_idx=65535\nevent_type=300") +
                                       trigger(2, "cam_idx=65535\nevent_type=400\nvalue1=0") +
                                       trigger(3, "cam_idx=65535\nevent_type=500"))),
              0);
    MatchRecorder rec;
    // Every trigger takes all cameras, so the device id alone decides: of the eight records sent,
    // only the four under the engine's own id may match.
    for (const char* dev : {kDev, "dev-other"}) {
        TlxTime t = tlx_test::caller_time(2026, 3, 10, 12, 0, 0, 2, -1);
        FaceRecordA f;
        memset(&f, 0, sizeof f);
        strncpy(f.device_id, dev, sizeof f.device_id - 1);
        strncpy(f.face_uuid, "face-w", sizeof f.face_uuid - 1);
        f.group = 65535;
        f.age = 30;
        f.cam_idx = 2;
        f.time = t;
        ASSERT_EQ(tlx_face_record_updateU8(&f), 0);
        OosRecordA o;
        memset(&o, 0, sizeof o);
        strncpy(o.device_id, dev, sizeof o.device_id - 1);
        o.cam_idx = 2;
        o.is_begin = 1;
        o.time = t;
        ASSERT_EQ(tlx_oos_record_updateA(&o), 0);
        QueueStatRecordA q;
        memset(&q, 0, sizeof q);
        strncpy(q.device_id, dev, sizeof q.device_id - 1);
        q.cam_idx = 2;
        q.time = t;
        ASSERT_EQ(tlx_queue_stat_updateA(&q), 0);
        SuspectRecordA s;
        memset(&s, 0, sizeof s);
        strncpy(s.device_id, dev, sizeof s.device_id - 1);
        s.cam_idx = 2;
        s.time = t;
        ASSERT_EQ(tlx_suspect_record_updateA(&s), 0);
    }
    // This wait ends at the fourth match, too early to see a wrong fifth one. Draining the queue
    // and closing let the writer finish the other device's records before the matches are counted.
    ASSERT_TRUE(tlx_test::wait_until([&] { return rec.matches().size() >= 4; }));
    ASSERT_TRUE(tlx_test::writer_took_queue());
    tlx_close_db();  // the writer has run every follow-up
    std::vector<tlx_test::Match> m = rec.matches();
    ASSERT_EQ(m.size(), 4u);
    // The matches come in the order in which the records were sent: face, oos, queue, suspect.
    EXPECT_EQ(m[0].family, RuleFamily::face);
    EXPECT_EQ(m[1].family, RuleFamily::oos);
    EXPECT_EQ(m[2].family, RuleFamily::queue);
    EXPECT_EQ(m[3].family, RuleFamily::suspect);
    for (const tlx_test::Match& x : m) EXPECT_EQ(x.cam_idx, 2);
}

// After the commit the writer looks each face up once, for the rule test:
// an enrolled face matches on its group and name, a face seen for the first
// time (unknown, given a new uuid) on neither.
TEST_F(RulesTest, WriterTestsFacesOnTheirLookedUpIdentity) {
    enroll("face-ann", 3, "Ann");
    // Trigger 0 asks for group 3 and trigger 1 for a face with a name, so face-ann fires both and
    // the unknown face neither.
    ASSERT_EQ(setup_rules(rules(2, trigger(0, "cam_idx=65535\nevent_type=2\nvalue1=3") +
                                       trigger(1, "cam_idx=65535\nevent_type=3"))),
              0);
    MatchRecorder rec;
    LogCapture logs;
    for (const char* uuid : {"face-ann", "", "face-ann"}) {
        FaceRecordA f;
        memset(&f, 0, sizeof f);
        strncpy(f.device_id, kDev, sizeof f.device_id - 1);
        strncpy(f.face_uuid, uuid, sizeof f.face_uuid - 1);
        f.group = static_cast<uint16_t>(strcmp(uuid, "face-ann") == 0 ? 3 : 10000);
        f.place = TLX_FACE_PLACE_IN;
        f.age = 30;
        f.cam_idx = 1;
        f.time = tlx_test::caller_time(2026, 3, 10, 12, 0, 0, 2, -1);
        ASSERT_EQ(tlx_face_record_updateU8(&f), 0);
    }
    // The log line belongs to the unknown face and the four matches to the two sightings of
    // face-ann; both must be in before the engine is closed.
    ASSERT_TRUE(tlx_test::wait_until([&] {
        return logs.count("tlx_cond_test_internal: trigger(1) face name empty not register") >= 1 &&
               rec.matches().size() >= 4;
    }));
    ASSERT_TRUE(tlx_test::writer_took_queue());
    tlx_close_db();
    EXPECT_EQ(rec.triggers(), (std::vector<int32_t>{0, 1, 0, 1}));
    // Read from the database once each; the second sighting comes from the cache.
    EXPECT_EQ(logs.count("tlx_query_face_extra_data8: face_uuid(face-ann)"), 1u);
    // The unknown face has been given a uuid of its own.
    size_t reads = 0;
    for (const std::string& line : logs.lines())
        if (line.rfind("tlx_query_face_extra_data8: face_uuid(", 0) == 0) ++reads;
    // One read is for face-ann, the other for the uuid given to the unknown face.
    EXPECT_EQ(reads, 2u);
    EXPECT_TRUE(logs.contains("tlx_cond_test_internal: group_id(10000) name() id() id2()"));
    EXPECT_EQ(logs.count("tlx_cond_test_internal: group_id(3) name(Ann) id() id2()"), 2u);
}

// Holds the actions a callback was given and the answers to the calls it made from inside. A
// status of 99 means not yet set. There is no lock, so callbacks from different threads have to be
// kept apart in time.
struct CallbackLog {
    std::vector<CondAction> seen;
    int32_t setup_status = 99;
    int32_t close_status = 99;
    bool try_reentry = false;
};

// The ctx is the CallbackLog passed at setup, and the action is stored as a copy. With try_reentry
// set, the callback itself calls setup and close; each run overwrites the statuses of the one
// before.
void record_action(const CondAction* a, void* ctx) {
    auto* log = static_cast<CallbackLog*>(ctx);
    log->seen.push_back(*a);
    if (log->try_reentry) {
        log->setup_status = tlx_cond_setup(tlx_test::rules_path().c_str(), nullptr, nullptr);
        log->close_status = tlx_close_db();
    }
}

TEST_F(RulesTest, CallbackRefusesSetupAndCloseFromInside) {
    CallbackLog cb;
    cb.try_reentry = true;
    // There is one trigger for each way into the callback: trigger 0 reaches it on the writer
    // thread through a face record, trigger 1 on the calling thread through an IO event.
    ASSERT_EQ(setup_rules(rules(2, trigger(0, "cam_idx=65535\nevent_type=6") +
                                       trigger(1, "cam_idx=0\nevent_type=10\nvalue2=1")),
                          record_action, &cb),
              0);
    MatchRecorder forward(true);
    LogCapture logs;
    // On the writer thread.
    FaceRecordA f;
    memset(&f, 0, sizeof f);
    strncpy(f.device_id, kDev, sizeof f.device_id - 1);
    strncpy(f.face_uuid, "face-cb", sizeof f.face_uuid - 1);
    f.group = 65535;
    f.time = tlx_test::caller_time(2026, 3, 10, 12, 0, 0, 2, -1);
    ASSERT_EQ(tlx_face_record_updateU8(&f), 0);
    ASSERT_TRUE(tlx_test::wait_until([&] { return forward.matches().size() == 1; }));
    ASSERT_TRUE(tlx_test::writer_took_queue());
    // On the host's thread, inside tlx_cond_test_io.
    CondAction io = tlx_cond_test_io(0, 1, 1, 0);
    EXPECT_EQ(io.action_type, 8);
    // The IO callback ran last, on this thread, so these are the answers it got.
    EXPECT_EQ(cb.setup_status, -1);
    EXPECT_EQ(cb.close_status, TLX_ERR_IN_CALLBACK);
    EXPECT_TRUE(logs.contains("tlx_cond_setup: called from inside the action callback, refused"));
    EXPECT_TRUE(logs.contains("tlx_close_db: called from inside the action callback, refused"));
    // The engine is still open, the rules still in force.
    EXPECT_EQ(tlx::rule_trigger_count(), 2);
    HeatmapRecordA h;
    memset(&h, 0, sizeof h);
    strncpy(h.device_id, kDev, sizeof h.device_id - 1);
    h.time = tlx_test::caller_time(2026, 3, 10, 12, 0, 0, 2, -1);
    // An accepted record shows that the refused close left the engine open; a closed one would
    // refuse it.
    EXPECT_EQ(tlx_heatmap_record_updateA(&h), 0);
    EXPECT_TRUE(tlx::engine_is_open());
    // The writer's callback ran once (face, copy of the action with camera 1, pin 2).
    ASSERT_TRUE(tlx_test::wait_until([&] { return forward.matches().size() == 2; }));
    tlx_close_db();
    ASSERT_EQ(cb.seen.size(), 2u);
    EXPECT_EQ(cb.seen[0].action_type, 8);
    EXPECT_EQ(cb.seen[0].u.param.p1, 1);
    EXPECT_EQ(cb.seen[0].u.param.p2, 2);
    // Outside a callback both work again.
    EXPECT_EQ(tlx_cond_setup(tlx_test::rules_path().c_str(), nullptr, nullptr), 0);
    EXPECT_FALSE(tlx::host_callback_registered());
    EXPECT_FALSE(tlx::call_host_callback(io));
}

TEST_F(RulesTest, RulesSurviveClose) {
    ASSERT_EQ(setup_rules(rules(1, trigger(0, "cam_idx=0\nevent_type=10\nvalue1=7\nvalue2=1"))), 0);
    tlx_close_db();
    LogCapture logs;
    // The trigger has value1=7 and the event comes from device 3, yet it matches, because the
    // device number is not compared. The engine is closed here, so IO rules work without an open
    // database.
    CondAction r = tlx_cond_test_io(3, 1, 1, 0);  // any device's pin 1
    EXPECT_EQ(r.action_type, 8);
    EXPECT_EQ(r.u.param.p1, 1);
    EXPECT_EQ(r.u.param.p2, 2);
    EXPECT_TRUE(logs.contains("tlx_cond_test_io_internal: io_idx(3) pin_idx(1) is_trigger(1)"));
    EXPECT_TRUE(logs.contains("tlx_cond_run_io: trigger(0) action(0) action_type(8) matched"));
    ASSERT_EQ(tlx_open_dbU8(db_.c_str()), 0);
    // Opening the database again keeps the loaded trigger without another setup.
    EXPECT_EQ(tlx::rule_trigger_count(), 1);
}

}  // namespace
