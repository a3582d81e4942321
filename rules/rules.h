// The rules engine: the rule set read from the host's rules ini file by
// tlx_cond_setup, and the rule tests that walk it for each event family and
// hand every match to the action runner (rules/actions.h). The writer runs the
// face, out-of-stock, queue, suspect and system-event tests after each commit
// for the engine's own records; the schedule and human-count tests take the
// current time as an argument so a periodic caller (and a test) drives them.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/config/ini.h"
#include "rules/actions.h"
#include "tallyra.h"

namespace tlx {

// Event types of TRIGGER-n (the event_type key); 0 to 1001 are accepted, the
// others listed here are the ones a test matches.
enum CondEventType : int32_t {
    COND_EV_FACE_UNKNOWN = 0,
    COND_EV_FACE_UUID = 1,
    COND_EV_FACE_GROUP = 2,
    COND_EV_FACE_REGISTERED = 3,
    COND_EV_FACE_AGE = 4,
    COND_EV_FACE_UNLIVENESS = 5,
    COND_EV_FACE_ANY = 6,
    COND_EV_IO = 10,
    COND_EV_SCHEDULE = 11,
    COND_EV_OOS = 300,
    COND_EV_QUEUE = 400,
    COND_EV_SUSPECT = 500,
    COND_EV_HUMAN_COUNT = 700,
    COND_EV_WIEGAND_RESPONSE = 1000,
    COND_EV_SYSTEM = 1001,
};

constexpr int32_t kAllCameras = 65535;

struct WiegandBoxInfo {
    int32_t idx = 0;
    int32_t enable = 0;
    std::string dev_id;
    std::string addr;  // host name or IPv4 address
    std::string mac;   // the box's MAC as decimal digits
};

// One accepted TRIGGER-n section and its bound action.
struct CondTrigger {
    int32_t index = -1;
    std::string dev_id = "00000000-0000-0000-0000-000000000000";
    int32_t cam_idx = -1;
    uint32_t cam_mask = 0;
    int32_t event_type = 1002;
    bool stop = false;
    std::string face_uuid;
    int32_t group_id = -2;
    int32_t oos_cond = 2;
    int32_t oos_region = 255;
    int32_t queue_type = 1;
    int32_t queue_idx = 255;
    int32_t io_device = -1;
    int32_t io_pin = -1;
    int32_t age_min = -1;
    int32_t age_max = -1;
    int32_t gender = 255;
    std::string wiegandbox_id;
    int32_t ack_nack = -1;
    int32_t system_event = -1;
    int32_t schedule_freq = 0;
    int32_t schedule_val = 0;
    int32_t schedule_hour = 0;
    int32_t schedule_minute = 0;
    int32_t schedule_attachment = 0;
    int64_t schedule_last_run = 0;  // seconds since 1970
    int32_t alarmed = 0;
    int32_t human_type = 0;
    int32_t threshold = 999;
    int32_t human_cond = 0;
    int32_t action_idx = -2;
    CondAction action{};
    // Beside the record: the texts of types 7 and 9, the box of type 4.
    std::string hash_id;
    std::string mail;
    WiegandBoxInfo box;
};

// The Wiegand box table: device id to box; a later section replaces an
// earlier one with the same id.
using WiegandBoxTable = std::map<std::string, WiegandBoxInfo>;

// The ACTION-n section as a record; all zero when it is missing or invalid.
// boxes is the Wiegand box table of the same file. text, when given,
// receives the hash id of a type 7 action or the mail text of a type 9 one;
// box the box a type 4 action names, in full.
// why, when given, receives the reason an action came out empty.
CondAction get_action_obj(const IniFile& ini, int32_t n, const WiegandBoxTable& boxes,
                          std::string* text = nullptr, WiegandBoxInfo* box = nullptr,
                          std::string* why = nullptr);

// The reading steps set-up and the rules check share. existing_sections:
// numbers first..first+count-1 of the sections named fmt (prefix is the
// part before the number) that the file holds, ascending; walking the file's
// own sections keeps a huge count cheap and never invents sections.
std::set<int32_t> existing_sections(const IniFile& ini, const char* prefix, const char* fmt,
                                    int32_t first, int32_t count);
WiegandBoxTable read_wiegand_boxes(const IniFile& ini);
// Reads one TRIGGER-n section into t; false (with its log line, and the
// reason in why) when the section is skipped. action_why receives the reason
// a bound action came out empty.
bool read_trigger(const IniFile& ini, int32_t n, const WiegandBoxTable& boxes, CondTrigger& t,
                  std::string* why = nullptr, std::string* action_why = nullptr);

// Copies of the rule set, under the rules lock.
std::vector<CondTrigger> rule_triggers();
int32_t rule_trigger_count();
std::vector<WiegandBoxInfo> wiegand_boxes();

// The rule tests; each returns the record of the last matching trigger as
// the runner returned it, or all zero. face_uuid may be null. The face test
// looks the face's identity up unless the caller already did (identity).
CondAction tlx_cond_test_internal(const char* face_uuid, uint16_t cam_idx, uint16_t age,
                                  uint16_t gender, uint8_t invalid_type,
                                  const std::string& snapshot_path,
                                  const FaceExtraData* identity = nullptr);
CondAction tlx_cond_test_internal(const OosCommand& rec);
CondAction tlx_cond_test_internal(const QueueStatCommand& rec);
CondAction tlx_cond_test_internal(const SuspectCommand& rec);
CondAction tlx_cond_test_internal(const SysLogCommand& rec);
CondAction tlx_cond_test_io_internal(int32_t io_idx, int32_t pin_idx, int32_t is_trigger,
                                     int32_t reserved);
CondAction tlx_cond_test_wiegandbox_resp_internal(const std::string& dev_id, int32_t cam_idx,
                                                  int32_t ack_nack);

// Schedule rules at wall-clock time now (seconds since 1970, read as local
// time): a trigger fires once in its target minute; each match starts a job
// thread that hands the action to the runner as RuleFamily::schedule_job
// outside the rules lock. Meant to be called every second.
CondAction tlx_cond_test_time(time_t now);
// Human-count rules against today's totals (the day of now, local time):
// a trigger alarms when its value crosses the threshold and rests until the
// value is back on the other side. Meant to be called every five seconds.
CondAction tlx_cond_test_hunman(time_t now);
// Waits for every schedule job thread started so far.
void join_schedule_jobs();

}  // namespace tlx
