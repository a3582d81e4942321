// libFuzzer harness for the rules: tlx_cond_setup on a rules file that is
// either the input's raw text or built from it section by section (known
// event and action types with fuzzed values, boxes, IO and serial modules),
// then arbitrary events through every rule test, tlx_cond_test and
// tlx_cond_test_io. Matches go to a runner that reads the whole match and
// hands the record to a host callback that reads every byte. Built and run
// like api_fuzz.cpp.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "records/oos/oos.h"
#include "records/queue/queue.h"
#include "records/suspect/suspect.h"
#include "records/syslog/syslog.h"
#include "rules/rules.h"
#include "scratch.h"
#include "tallyra.h"

namespace {

std::string g_dir;
// Volatile, so the sums that feed it, and the reads behind them, cannot be optimised away.
volatile uint32_t g_sink = 0;

const int32_t kEventTypes[] = {0, 1, 2, 3, 4, 5, 6, 10, 11, 300, 400, 500, 700, 1000, 1001, 7};
const int32_t kSystemEvents[] = {104, 201, 202, 301, 302, 501, 502, 203, 0};

// The directory goes last because the open database lies inside it.
void teardown() {
    tlx_close_db();
    tlx::join_schedule_jobs();
    fuzz_scratch::remove_dir(g_dir);
}

// Walks the record as raw bytes, padding included, so a bad pointer or a short record shows up as
// a bad read under a sanitizer. It serves both as the host callback and as a direct check on
// returned records.
void read_action(const CondAction* a, void*) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(a);
    uint32_t sum = 0;
    for (size_t i = 0; i < sizeof *a; ++i) sum += p[i];
    g_sink = g_sink + sum;
}

// The runner installed when mode has bit 2. It reads the string sizes and whichever of the face,
// human and wiegand records are present, since each pointer may be null, then passes the action on
// to the host callback and returns it unchanged.
CondAction touch(const tlx::MatchedAction& m) {
    uint32_t sum =
        static_cast<uint32_t>(m.hash_id.size() + m.mail.size() + m.wiegand_dev_id.size() +
                              m.wiegand_addr.size() + m.wiegand_mac.size());
    if (m.face) sum += static_cast<uint32_t>(m.face->face_uuid.size() + m.face->identity.group_id);
    if (m.human) sum += static_cast<uint32_t>(m.human->dev_id.size() + m.human->in_count);
    if (m.wiegand) sum += static_cast<uint32_t>(m.wiegand->dev_id.size());
    g_sink = g_sink + sum;
    tlx::call_host_callback(m.action);
    return m.action;
}

// Runs once per process. The DB directory and retail.ini must exist before the database is opened,
// and teardown is registered only after that open succeeds.
void setup() {
    g_dir = fuzz_scratch::make_dir("rules");
    mkdir((g_dir + "/DB").c_str(), 0700);
    setenv("TLX_APP_DIR", g_dir.c_str(), 1);
    setenv("TLX_LOG", "none", 1);
    if (chdir(g_dir.c_str()) != 0) abort();
    const std::string retail = "[GENERAL]\ndevice_id=dev-local\ncam_count=4\nkeep_day=30\n";
    fuzz_scratch::write_file(g_dir + "/retail.ini", retail.data(), retail.size());
    std::string db = g_dir + "/DB/retail.db";
    if (tlx_open_dbU8(db.c_str()) != 0) abort();
    atexit(teardown);
}

// Mixes full-range numbers, small numbers, box names and raw text. The raw form may hold a
// newline, so one value can end its line early and add keys or sections of its own. The box names
// share the range of the dev_id values in built_rules(), so they can match.
std::string value_text(FuzzedDataProvider& p) {
    switch (p.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            return std::to_string(p.ConsumeIntegral<int32_t>());
        case 1:
            return std::to_string(p.ConsumeIntegralInRange<int32_t>(-2, 1200));
        case 2:
            return "box-" + std::to_string(p.ConsumeIntegralInRange<int>(0, 3));
        default:
            return p.ConsumeRandomLengthString(64);
    }
}

// A rules file of sections with known names and fuzzed values.
std::string built_rules(FuzzedDataProvider& p) {
    std::string t;
    int boxes = p.ConsumeIntegralInRange<int>(0, 4);
    // The count is drawn apart from the number of sections written, so it may be negative, too
    // small or too large: count=5 can stand above two boxes.
    t += "[WIEGANDBOX]\ncount=" + std::to_string(p.ConsumeIntegralInRange<int>(-1, 5)) + "\n";
    for (int i = 1; i <= boxes; ++i) {
        char name[32];
        snprintf(name, sizeof name, "[WIEGANDBOX-%02d]\n", i);
        t += name;
        t += "enable=" + std::to_string(p.ConsumeIntegralInRange<int>(0, 2)) + "\n";
        // Four possible names for up to four boxes, so two boxes can share an id.
        t += "dev_id=box-" + std::to_string(p.ConsumeIntegralInRange<int>(0, 3)) + "\n";
        t += "addr=" + p.ConsumeRandomLengthString(200) +
             "\nmac=" + p.ConsumeRandomLengthString(30) + "\n";
    }
    int triggers = p.ConsumeIntegralInRange<int>(0, 12);
    t += "[TRIGGER]\ncount=" + std::to_string(p.ConsumeIntegralInRange<int>(-1, 14)) + "\n";
    for (int i = 0; i < triggers; ++i) {
        t += "[TRIGGER-" + std::to_string(i) +
             "]\nenable=" + std::to_string(p.ConsumeIntegralInRange<int>(0, 3)) + "\n";
        t += "stop_trigger=" + std::to_string(p.ConsumeIntegralInRange<int>(0, 1)) + "\n";
        t += "cam_idx=" + (p.ConsumeBool() ? std::string("65535") : value_text(p)) + "\n";
        // Left out about half the time, to cover rules without the key.
        if (p.ConsumeBool()) t += "cam_mask=" + value_text(p) + "\n";
        t += "event_type=" +
             (p.ConsumeBool() ? std::to_string(p.PickValueInArray(kEventTypes)) : value_text(p)) +
             "\n";
        t += "value1=" + value_text(p) + "\nvalue2=" + value_text(p) + "\nvalue3=" + value_text(p) +
             "\n";
        // The same id as device_id in the retail.ini that setup() writes.
        if (p.ConsumeBool()) t += "dev_id=dev-local\n";
        // The sections below are ACTION-0 to ACTION-7, so -3 to -1 and 8 point at no action.
        t += "action_idx=" + std::to_string(p.ConsumeIntegralInRange<int>(-3, 8)) + "\n";
    }
    for (int i = 0; i < 8; ++i) {
        t += "[ACTION-" + std::to_string(i) +
             "]\naction_type=" + std::to_string(p.ConsumeIntegralInRange<int>(-1, 11)) + "\n";
        t += "value1=" + value_text(p) + "\nvalue2=" + value_text(p) + "\nvalue3=" + value_text(p) +
             "\n";
    }
    for (int i = 0; i < 3; ++i) {
        char name[64];
        // At most 49 characters with these ranges, so the text fits in name. SERIAL_PORT comes
        // last, which puts the comport line below in that section and not in IOMODULE.
        snprintf(name, sizeof name, "[IOMODULE-%02d]\nenable=%d\n[SERIAL_PORT-%02d]\nenable=%d\n",
                 i, p.ConsumeIntegralInRange<int>(0, 2), i, p.ConsumeIntegralInRange<int>(0, 2));
        t += name;
        t += "comport=" + value_text(p) + "\n";
    }
    return t;
}

// Sends up to 16 events through the rules that tlx_cond_setup has loaded. An exhausted provider
// returns the lowest value of a range, so without the remaining_bytes() test the leftover turns
// would all repeat case 0.
void run_events(FuzzedDataProvider& p) {
    for (int n = 0; n < 16 && p.remaining_bytes() > 0; ++n) {
        switch (p.ConsumeIntegralInRange<int>(0, 9)) {
            case 0: {
                std::string uuid =
                    p.ConsumeBool()
                        ? std::string("face-") + std::to_string(p.ConsumeIntegral<uint8_t>())
                        : p.ConsumeRandomLengthString(48);
                // One draw in eight passes a null uuid in place of the string.
                bool null_uuid = p.ConsumeIntegralInRange<int>(0, 7) == 0;
                tlx::tlx_cond_test_internal(
                    null_uuid ? nullptr : uuid.c_str(), p.ConsumeIntegral<uint16_t>(),
                    p.ConsumeIntegral<uint16_t>(), p.ConsumeIntegral<uint16_t>(),
                    p.ConsumeIntegral<uint8_t>(), p.ConsumeRandomLengthString(64));
                break;
            }
            case 1: {
                tlx::OosCommand c;
                c.cam_idx = p.ConsumeIntegral<int32_t>();
                c.region_idx = p.ConsumeIntegral<int32_t>();
                c.is_begin = p.ConsumeIntegral<int32_t>();
                tlx::tlx_cond_test_internal(c);
                break;
            }
            case 2: {
                tlx::QueueStatCommand c;
                c.cam_idx = p.ConsumeIntegral<int32_t>();
                c.queue_idx = p.ConsumeIntegral<int32_t>();
                c.queue_length = p.ConsumeIntegral<int32_t>();
                c.max_queue_length = p.ConsumeIntegral<int32_t>();
                c.checkout_sec = p.ConsumeIntegral<int32_t>();
                c.max_checkout_sec = p.ConsumeIntegral<int32_t>();
                tlx::tlx_cond_test_internal(c);
                break;
            }
            case 3: {
                tlx::SuspectCommand c;
                c.cam_idx = p.ConsumeIntegral<int32_t>();
                tlx::tlx_cond_test_internal(c);
                break;
            }
            case 4: {
                tlx::SysLogCommand c;
                c.category = p.ConsumeIntegral<int32_t>();
                // Half of the draws come from the table, as a random 32-bit id would almost never
                // hit one of its entries.
                c.event_id = p.ConsumeBool() ? p.PickValueInArray(kSystemEvents)
                                             : p.ConsumeIntegral<int32_t>();
                tlx::tlx_cond_test_internal(c);
                break;
            }
            case 5: {
                int32_t io = p.ConsumeIntegral<int32_t>();
                // The same range as the small numbers in value_text(), so a pin can equal a value
                // in a rule.
                int32_t pin = p.ConsumeIntegralInRange<int32_t>(-2, 1200);
                int32_t trig = p.ConsumeIntegral<int32_t>();
                CondAction a = tlx_cond_test_io(io, pin, trig, p.ConsumeIntegral<int32_t>());
                read_action(&a, nullptr);
                break;
            }
            case 6: {
                // A box-0 to box-3 result can name a box from built_rules(); the other forms
                // mostly test unknown names.
                std::string box = value_text(p);
                tlx::tlx_cond_test_wiegandbox_resp_internal(box, p.ConsumeIntegral<int32_t>(),
                                                            p.ConsumeIntegral<int32_t>());
                break;
            }
            case 7:
                // About 3,169 years either side of 1970. That covers negative and far-off times,
                // while a full 64-bit value could overflow the int year in struct tm.
                tlx::tlx_cond_test_time(static_cast<time_t>(
                    p.ConsumeIntegralInRange<int64_t>(-100000000000LL, 100000000000LL)));
                break;
            case 8:
                tlx::tlx_cond_test_hunman(static_cast<time_t>(
                    p.ConsumeIntegralInRange<int64_t>(-100000000000LL, 100000000000LL)));
                break;
            default: {
                CondAction a = tlx_cond_test();
                read_action(&a, nullptr);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    // The provider takes integers from the end of the input and strings from the front. So mode is
    // the last byte, and raw rules text starts at the first, which matters when writing seed
    // files.
    FuzzedDataProvider p(data, size);
    uint8_t mode = p.ConsumeIntegral<uint8_t>();
    std::string text;
    // Bit 1 picks raw text over built sections, bit 2 installs touch, and bit 4 passes a host
    // callback. Mode 6, for example, gives built rules with both the runner and the callback.
    if (mode & 1) {
        // Takes at most 8192 bytes and stops early at a backslash followed by any other character,
        // which leaves the rest of the input for the events.
        text = p.ConsumeRandomLengthString(8192);
    } else {
        text = built_rules(p);
    }
    std::string path = g_dir + "/rules.ini";
    fuzz_scratch::write_file(path, text.data(), text.size());
    if (mode & 2) {
        tlx::set_action_runner(touch);
    } else {
        // Replaces the runner that an earlier input may have installed, so that the result depends
        // on this input's mode alone.
        tlx::set_action_runner({});
    }
    tlx_cond_setup(path.c_str(), (mode & 4) ? read_action : nullptr, nullptr);
    run_events(p);
    // Waits for jobs that the events started, so none is still running when the next input
    // rewrites rules.ini and swaps the runner.
    tlx::join_schedule_jobs();
    return 0;
}
