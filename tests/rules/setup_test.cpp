// Reading the rules file: trigger keys and their defaults, camera masks,
// schedule values, every action type's checks, Wiegand boxes, the section
// numbering and counts, and files that cannot be used.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/config/ini.h"
#include "core/crypto/crypto.h"
#include "core/util/util.h"
#include "rules/execute.h"
#include "rules/rules.h"
#include "rules_fixture.h"
#include "support/support.h"
#include "tallyra.h"

using tlx::CondTrigger;
using tlx_test::LogCapture;
using tlx_test::setup_rules;

namespace {

// One enabled trigger section with the given extra lines.
std::string trigger(int n, const std::string& lines) {
    // The fixed newline after lines ends the last key, so sections can be joined by plain
    // concatenation; lines itself may hold several keys split by newlines.
    return "[TRIGGER-" + std::to_string(n) + "]\nenable=1\n" + lines + "\n";
}

// Trigger sections are numbered from 0, so n has to be at least the highest index plus one: with
// count(4), TRIGGER-3 is read and TRIGGER-4 is left out.
std::string count(int n) {
    return "[TRIGGER]\ncount=" + std::to_string(n) + "\n";
}

// The one trigger a file of one section yields, or none.
std::vector<CondTrigger> read_one(const std::string& lines) {
    // ACTION-0 is there so that a trigger with action_idx=0 binds to an existing section that does
    // nothing. EXPECT is used because the ASSERT macros return without a value and so cannot stand
    // in a function that returns one.
    EXPECT_EQ(setup_rules(count(1) + trigger(0, lines) + "[ACTION-0]\naction_type=0\n"), 0);
    return tlx::rule_triggers();
}

// The action record that ACTION-0 of the given text yields.
CondAction action_of(const std::string& text, std::string* beside = nullptr,
                     tlx::WiegandBoxInfo* box = nullptr) {
    // The text goes through a real file, since load takes a path. It has a name of its own, so
    // rules.ini and the rules in force are not touched.
    tlx::IniFile ini;
    tlx_test::write_file("action.ini", text);
    EXPECT_TRUE(ini.load(tlx_test::path("action.ini")));
    // The table is keyed by device id and holds one enabled box, one disabled box and one whose
    // texts are longer than the fields of the action record.
    tlx::WiegandBoxTable boxes;
    boxes["box-1"] = tlx::WiegandBoxInfo{1, 1, "box-1", "10.0.0.9", "123456"};
    boxes["box-off"] = tlx::WiegandBoxInfo{2, 0, "box-off", "10.0.0.8", "1"};
    boxes["box-long-device-id-0123456789"] = tlx::WiegandBoxInfo{
        3, 1, "box-long-device-id-0123456789", std::string(200, 'a'), "12345678901234567890"};
    // The index is fixed at 0, so text must define [ACTION-0]. The two optional outputs go through
    // as they are, null when a test has no interest in them.
    return tlx::get_action_obj(ini, 0, boxes, beside, box);
}

// The expected record is cleared with memset rather than an initializer, because memcmp also looks
// at padding and at the union's unused bytes, which an initializer need not clear.
bool all_zero(const CondAction& a) {
    CondAction zero;
    memset(&zero, 0, sizeof zero);
    return memcmp(&a, &zero, sizeof a) == 0;
}

// Only the pointer is handed on, with no length, so the field must be terminated. The result can
// be compared with a u"" literal.
std::u16string message(const tlx_wchar* field) {
    return tlx::u16_from(field);
}

// A cam_mask of 6 wins over cam_idx, even over 65535, while -5 counts as not given. Without a
// mask, 65535 sets all 32 bits and another index sets one bit: 3 gives 1 << 3 = 8, and 35 gives
// the same because 35 % 32 = 3. An index of -1 drops the whole trigger.
TEST(RulesSetup, CameraMaskDerivation) {
    struct Case {
        std::string lines;
        bool kept;
        uint32_t mask;
    } cases[] = {
        {"cam_idx=65535", true, 0xFFFFFFFFu},
        {"cam_idx=3", true, 8u},
        {"cam_idx=3\ncam_mask=6", true, 6u},
        {"cam_idx=65535\ncam_mask=6", true, 6u},
        {"cam_idx=35", true, 8u},  // modulo 32
        {"cam_idx=3\ncam_mask=-5", true, 8u},
        {"cam_idx=0\ncam_mask=0x10", true, 0x10u},
        {"cam_idx=-1", false, 0},
        {"", false, 0},  // cam_idx defaults to -1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        // Each case sets up a complete file, so nothing of the previous case's rules remains. The
        // newline in front of action_idx ends the last key of the case.
        std::vector<CondTrigger> t = read_one(c.lines + "\naction_idx=0");
        // This must be an ASSERT: with an empty list, t[0] below would read past the end. A
        // failure leaves the whole test, so the remaining cases do not run.
        ASSERT_EQ(t.size(), c.kept ? 1u : 0u);
        if (c.kept) {
            EXPECT_EQ(t[0].cam_mask, c.mask);
        }
    }
}

// value1 packs a frequency and a value: 13 splits into 10 and 3, 115 into 100 and 15, and 99 into
// 10 and 9, as the frequency is 10 and the value is the remainder by ten. A plain 5 fits no
// frequency and is refused. value2 is hour * 100 + minute, so 730 is 7:30.
TEST(RulesSetup, ScheduleValues) {
    struct Case {
        std::string values;
        bool kept;
        int freq, val, hour, minute, attachment;
    } cases[] = {
        {"value1=5\nvalue2=730\nvalue3=1", false, 0, 0, 0, 0, 0},
        {"value1=13\nvalue2=730\nvalue3=1", true, 10, 3, 7, 30, 1},
        {"value1=115\nvalue2=730\nvalue3=2", true, 100, 15, 7, 30, 2},
        {"value1=0\nvalue2=2359\nvalue3=0", true, 0, 0, 23, 59, 0},
        {"value1=99\nvalue2=0\nvalue3=0", true, 10, 9, 0, 0, 0},
        {"value1=-3\nvalue2=730\nvalue3=0", false, 0, 0, 0, 0, 0},
        {"value1=0\nvalue2=730", false, 0, 0, 0, 0, 0},  // value3 defaults to -1
        {"value2=730\nvalue3=0", false, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.values);
        // Event type 11 is what makes the reader take value1 to value3 as a schedule; with the
        // camera and action valid, a dropped trigger can only be due to the values.
        std::vector<CondTrigger> t =
            read_one("cam_idx=0\nevent_type=11\naction_idx=0\n" + c.values);
        ASSERT_EQ(t.size(), c.kept ? 1u : 0u);
        // A refused trigger leaves no element whose fields could be compared.
        if (!c.kept) continue;
        EXPECT_EQ(t[0].schedule_freq, c.freq);
        EXPECT_EQ(t[0].schedule_val, c.val);
        EXPECT_EQ(t[0].schedule_hour, c.hour);
        EXPECT_EQ(t[0].schedule_minute, c.minute);
        EXPECT_EQ(t[0].schedule_attachment, c.attachment);
    }
}

// The sections name an event type but leave out the keys that belong to it, so what the fields
// hold afterwards is the reader's defaults.
TEST(RulesSetup, EventTypeKeysTakeTheirTableDefaults) {
    std::string text = count(9) + trigger(0, "cam_idx=0\nevent_type=400\naction_idx=0") +
                       trigger(1, "cam_idx=0\nevent_type=300\naction_idx=0") +
                       trigger(2, "cam_idx=0\nevent_type=4\naction_idx=0") +
                       trigger(3, "cam_idx=0\nevent_type=700\naction_idx=0") +
                       trigger(4, "cam_idx=0\nevent_type=2\naction_idx=0") +
                       trigger(5, "cam_idx=0\nevent_type=1002\naction_idx=0") +
                       trigger(6, "cam_idx=0\nevent_type=-1\naction_idx=0") +
                       trigger(7, "cam_idx=0\nevent_type=999\nstop_trigger=7\naction_idx=0") +
                       trigger(8, "cam_idx=0\naction_idx=-2");
    // The capture has to exist before the set-up, which is when the lines checked at the end are
    // written.
    LogCapture logs;
    ASSERT_EQ(setup_rules(text), 0);
    std::vector<CondTrigger> t = tlx::rule_triggers();
    // Sections 5, 6 and 8 are dropped and the list closes up, so positions and section numbers
    // part after the fifth entry: t[4] is still TRIGGER-4, but t[5] is TRIGGER-7.
    ASSERT_EQ(t.size(), 6u);
    EXPECT_EQ(t[0].queue_type, 0);  // any alarm type
    EXPECT_EQ(t[0].queue_idx, 255);
    EXPECT_EQ(t[1].oos_cond, 2);
    EXPECT_EQ(t[1].oos_region, 255);
    EXPECT_EQ(t[2].age_min, -1);
    EXPECT_EQ(t[2].age_max, -1);
    EXPECT_EQ(t[2].gender, 255);
    EXPECT_EQ(t[3].human_type, 0);
    EXPECT_EQ(t[3].threshold, 999);
    EXPECT_EQ(t[3].human_cond, 0);
    EXPECT_EQ(t[4].group_id, -2);
    EXPECT_EQ(t[5].event_type, 999);  // accepted, matched by no test
    // stop_trigger=7 reads as true, so the key is not limited to 1; a section without the key gets
    // false.
    EXPECT_TRUE(t[5].stop);
    EXPECT_FALSE(t[0].stop);
    EXPECT_TRUE(logs.contains("tlx_cond_setup: trigger (TRIGGER-5) ev_type(1002) invalid"));
    EXPECT_TRUE(logs.contains("tlx_cond_setup: trigger (TRIGGER-6) ev_type(-1) invalid"));
    EXPECT_TRUE(logs.contains("tlx_cond_setup: trigger (TRIGGER-8) has invalid action_idx(-2)"));
    // The logged count is the one configured in the file, 9, not the 6 triggers that were kept.
    EXPECT_TRUE(logs.contains("tlx_cond_setup: trigger count(9)"));
}

// Type 0 in a case means the action is refused, and then the entire record must be zero, with no
// half-filled parameters left for a caller to act on.
TEST(RulesSetup, ActionRecordsByType) {
    // A valid text, so the cases that use it are refused for their value1 and not for the message.
    const std::string hello = tlx::base64_encode(std::string("hello"));
    // The parameters are not always value1 to value3 in order. For type 2 the port section's
    // comport goes into p2 and value2 moves to p3, so value2=3 with comport=7 gives 1, 7, 3. For
    // type 5 a value2 of 7 becomes 1. Module section numbers are padded to two digits: 2 looks up
    // IOMODULE-02, 123 looks up IOMODULE-123. A module with enable=2 is not enabled.
    struct Case {
        std::string lines;
        int32_t type, p1, p2, p3;
        std::string log;  // a line the reader writes, when not empty
    } cases[] = {
        {"action_type=1\nvalue1=2\nvalue2=4\nvalue3=9\n[IOMODULE-02]\nenable=1", 1, 2, 4, 9,
         "get_action_obj: Action (ACTION-0), IO Module(IOMODULE-02) out pin(4)"},
        {"action_type=1\nvalue1=2\nvalue2=4\n[IOMODULE-02]\nenable=2", 0, 0, 0, 0,
         "get_action_obj: Action (ACTION-0), IO Module(IOMODULE-02) not enable, skip"},
        {"action_type=1\nvalue2=4", 0, 0, 0, 0, "get_action_obj: Action (ACTION-0) value1 invalid"},
        {"action_type=1\nvalue1=1", 0, 0, 0, 0, "get_action_obj: Action (ACTION-0) value2 invalid"},
        {"action_type=1\nvalue1=123\nvalue2=1\n[IOMODULE-123]\nenable=1", 1, 123, 1, 0, ""},
        {"action_type=2\nvalue1=1\nvalue2=3\n[SERIAL_PORT-01]\nenable=1\ncomport=7", 2, 1, 7, 3,
         ""},
        {"action_type=2\nvalue1=1\nvalue2=3\n[SERIAL_PORT-01]\nenable=1\ncomport=0", 0, 0, 0, 0,
         "get_action_obj: Serial Module(SERIAL_PORT-01) comport(0) invalid"},
        {"action_type=2\nvalue1=1\nvalue2=3\n[SERIAL_PORT-01]\ncomport=3", 0, 0, 0, 0,
         "get_action_obj: Action (ACTION-0), Serial Module(SERIAL_PORT-01) not enable, skip"},
        {"action_type=2\nvalue1=1\nvalue2=4", 0, 0, 0, 0,
         "get_action_obj: Action (ACTION-0) value2 invalid"},
        {"action_type=5\nvalue1=65535\nvalue2=7", 5, 65535, 1, 0, ""},
        {"action_type=5\nvalue1=31\nvalue2=0", 5, 31, 0, 0, ""},
        {"action_type=5\nvalue1=32\nvalue2=1", 0, 0, 0, 0, ""},
        {"action_type=5\nvalue1=3", 0, 0, 0, 0, ""},
        {"action_type=6\nvalue1=3\nvalue2=5000", 6, 3, 5000, 0, ""},
        {"action_type=6\nvalue1=3\nvalue2=0", 0, 0, 0, 0, ""},
        {"action_type=8\nvalue1=255\nvalue2=1\nvalue3=-4", 8, 255, 1, -4,
         "get_action_obj: Action (ACTION-0), cam_idx(255) out_pin(1)"},
        {"action_type=8\nvalue2=1", 0, 0, 0, 0, "get_action_obj: Action (ACTION-0) value1 invalid"},
        {"action_type=11", 0, 0, 0, 0,
         "get_action_obj: Action (ACTION-0) has invalid action type(11)"},
        {"action_type=-1", 0, 0, 0, 0,
         "get_action_obj: Action (ACTION-0) has invalid action type(-1)"},
        {"action_type=0", 0, 0, 0, 0, "get_action_obj: Action (ACTION-0) action none"},
        {"action_type=3\nvalue1=2\nvalue2=", 0, 0, 0, 0,
         "get_action_obj: Action (ACTION-0) value2 empty"},
        {"action_type=3\nvalue1=-1\nvalue2=" + hello, 0, 0, 0, 0,
         "get_action_obj: Action (ACTION-0) value1 invalid"},
        {"action_type=7\nvalue2=" + hello, 0, 0, 0, 0,
         "get_action_obj: Action (ACTION-0) value1 invalid"},
        {"action_type=7\nvalue1=h\nvalue2=!!!", 0, 0, 0, 0,
         "get_action_obj: Action (ACTION-0) value2 empty"},
        {"action_type=4\nvalue1=box-off", 0, 0, 0, 0, ""},
        {"action_type=4\nvalue1=box-unknown", 0, 0, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        // A fresh capture for each case, so a line logged by an earlier case cannot satisfy this
        // one.
        LogCapture logs;
        // The case's lines may open a further section, such as the I/O module the action refers
        // to; it lands in the same file.
        CondAction a = action_of("[ACTION-0]\n" + c.lines + "\n");
        EXPECT_EQ(a.action_type, c.type);
        if (c.type == 0) {
            EXPECT_TRUE(all_zero(a));
        } else {
            // param is one view of a union. Reading it is meaningful here because the accepted
            // cases are all of types that carry plain numbers; the text types are checked in the
            // next test.
            EXPECT_EQ(a.u.param.p1, c.p1);
            EXPECT_EQ(a.u.param.p2, c.p2);
            EXPECT_EQ(a.u.param.p3, c.p3);
        }
        if (!c.log.empty()) {
            EXPECT_TRUE(logs.contains(c.log));
        }
    }
}

TEST(RulesSetup, MessageTextsWiegandBoxesAndMail) {
    // Decoding stops at the first '=' or character outside the alphabet.
    std::string enc = tlx::base64_encode(std::string("hello")) + "Zm9v";
    // "hello" has five bytes, so its encoding ends in one '='. The four characters appended after
    // it must not reach the message.
    CondAction line = action_of("[ACTION-0]\naction_type=10\nvalue1=4\nvalue2=" + enc + "\n");
    EXPECT_EQ(line.action_type, 10);
    EXPECT_EQ(line.u.chat.idx, 4);
    EXPECT_EQ(message(line.u.chat.msg), u"hello");

    // At most 255 units, terminated, never half a surrogate pair.
    std::string long_text(300, 'x');
    // 300 units are cut to 255.
    CondAction cut = action_of(
        "[ACTION-0]\naction_type=3\nvalue1=0\nvalue2=" + tlx::base64_encode(long_text) + "\n");
    EXPECT_EQ(message(cut.u.chat.msg).size(), 255u);
    std::string emoji;
    // Each of these four-byte sequences is one character that takes two UTF-16 units, so 130 of
    // them make 260. A cut at 255 would split the 128th pair, so the limit drops to 127 pairs, or
    // 254 units.
    for (int i = 0; i < 130; ++i) emoji += "\xF0\x9F\x98\x80";
    CondAction pairs = action_of(
        "[ACTION-0]\naction_type=3\nvalue1=0\nvalue2=" + tlx::base64_encode(emoji) + "\n");
    EXPECT_EQ(message(pairs.u.chat.msg).size(), 254u);

    std::string hash;
    // For type 7 the text of value1 comes back as written through the separate string, while the
    // message from value2 goes into the record.
    CondAction app = action_of("[ACTION-0]\naction_type=7\nvalue1=hash-1\nvalue2=" +
                                   tlx::base64_encode(std::string("hi")) + "\n",
                               &hash);
    EXPECT_EQ(app.action_type, 7);
    EXPECT_EQ(hash, "hash-1");
    EXPECT_EQ(message(app.u.app.msg), u"hi");

    std::string mail;
    // Type 9 uses the same separate string, but here value1 is base64 and is decoded first.
    CondAction m = action_of(
        "[ACTION-0]\naction_type=9\nvalue1=" + tlx::base64_encode(std::string("a@b.c")) + "\n",
        &mail);
    EXPECT_EQ(m.action_type, 9);
    EXPECT_EQ(mail, "a@b.c");

    tlx::WiegandBoxInfo box;
    // The record's fields have fixed sizes, so the long texts are cut to 15, 127 and 15
    // characters. The box handed back beside it keeps its strings whole, and is the place to take
    // an id or address from when it may be longer.
    CondAction w = action_of("[ACTION-0]\naction_type=4\nvalue1=box-long-device-id-0123456789\n",
                             nullptr, &box);
    EXPECT_EQ(w.action_type, 4);
    EXPECT_STREQ(w.u.wiegand.dev_id, "box-long-device");  // 15 characters
    EXPECT_EQ(strlen(w.u.wiegand.addr), 127u);
    EXPECT_STREQ(w.u.wiegand.mac, "123456789012345");
    EXPECT_EQ(box.dev_id, "box-long-device-id-0123456789");  // in full beside the record
    EXPECT_EQ(box.addr.size(), 200u);
}

TEST(RulesSetup, TriggersKeepTheirTextsAndBoxes) {
    // Box sections are numbered from 01, unlike triggers, so a count of 3 covers 01 to 03. box-b
    // comes first disabled and then enabled; the action that names it can only bind if the second
    // section replaced the first.
    std::string text =
        "[WIEGANDBOX]\ncount=3\n"
        "[WIEGANDBOX-01]\nidx=1\nenable=1\ndev_id=box-a\naddr=10.0.0.1\nmac=11\n"
        "[WIEGANDBOX-02]\nidx=2\nenable=0\ndev_id=box-b\naddr=10.0.0.2\nmac=22\n"
        "[WIEGANDBOX-03]\nidx=3\nenable=1\ndev_id=box-b\naddr=10.0.0.3\nmac=33\n"
        "[WIEGANDBOX-04]\nidx=4\nenable=1\ndev_id=box-c\naddr=10.0.0.4\nmac=44\n" +
        count(3) + trigger(0, "cam_idx=0\nevent_type=6\naction_idx=7") +
        trigger(1, "cam_idx=0\nevent_type=6\naction_idx=2") +
        trigger(2, "cam_idx=0\nevent_type=6\naction_idx=9") +
        "[ACTION-7]\naction_type=7\nvalue1=hash-7\nvalue2=\n"
        "[ACTION-2]\naction_type=4\nvalue1=box-b\n"
        "[ACTION-9]\naction_type=9\nvalue1=" +
        tlx::base64_encode(std::string("mail text")) + "\n";
    ASSERT_EQ(setup_rules(text), 0);
    std::vector<tlx::WiegandBoxInfo> boxes = tlx::wiegand_boxes();
    ASSERT_EQ(boxes.size(), 2u);  // the fourth is past the count; box-b twice
    EXPECT_EQ(boxes[1].dev_id, "box-b");
    EXPECT_EQ(boxes[1].addr, "10.0.0.3");  // the later section wins
    std::vector<CondTrigger> t = tlx::rule_triggers();
    // The list follows the trigger numbers, not the order of the action sections: t[0] is bound to
    // ACTION-7, t[1] to ACTION-2 and t[2] to ACTION-9.
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].hash_id, "hash-7");
    // The app record also carries the index of its action and the event type of the trigger it is
    // bound to, which the action section itself does not contain.
    EXPECT_EQ(t[0].action.u.app.action_idx, 7);
    EXPECT_EQ(t[0].action.u.app.event_type, 6);
    EXPECT_EQ(t[1].action.action_type, 4);
    EXPECT_STREQ(t[1].action.u.wiegand.addr, "10.0.0.3");
    EXPECT_EQ(t[1].box.dev_id, "box-b");
    EXPECT_EQ(t[2].mail, "mail text");
}

TEST(RulesSetup, SectionNumberingAndCounts) {
    LogCapture logs;
    // Only sections that exist and lie inside the count; TRIGGER-01 is not
    // TRIGGER-1; a missing action section binds action type 0.
    std::string text = count(4) + trigger(0, "cam_idx=1\nevent_type=6\naction_idx=42") +
                       "[TRIGGER-1]\nenable=0\ncam_idx=1\naction_idx=0\n" +
                       trigger(3, "cam_idx=1\nevent_type=6\naction_idx=0") +
                       trigger(4, "cam_idx=1\nevent_type=6\naction_idx=0") +
                       "[trigger-2]\nenable=1\ncam_idx=2\nevent_type=6\naction_idx=0\n"
                       "[TRIGGER-02]\nenable=1\ncam_idx=9\naction_idx=0\n"
                       "[ACTION-0]\naction_type=5\nvalue1=1\nvalue2=1\n";
    ASSERT_EQ(setup_rules(text), 0);
    std::vector<CondTrigger> t = tlx::rule_triggers();
    // TRIGGER-0 stays although ACTION-42 does not exist, TRIGGER-1 is disabled, and TRIGGER-4 lies
    // outside the count. The lower-case [trigger-2] is found, so section names match regardless of
    // case.
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].index, 0);
    EXPECT_EQ(t[0].action.action_type, 0);
    EXPECT_EQ(t[1].index, 2);
    // Camera 2 comes from [trigger-2]; a 9 here would mean that TRIGGER-02 had been taken for the
    // same section.
    EXPECT_EQ(t[1].cam_idx, 2);
    EXPECT_EQ(t[2].index, 3);
    EXPECT_EQ(t[2].action.action_type, 5);
    // This counts the rules kept, not the 4 configured in the file.
    EXPECT_EQ(tlx::rule_trigger_count(), 3);
    EXPECT_TRUE(logs.contains("tlx_cond_setup: trigger (TRIGGER-1) not enable, skip"));
    EXPECT_TRUE(logs.contains("tlx_cond_setup: Add trigger (TRIGGER-3)"));
    EXPECT_FALSE(logs.contains("tlx_cond_setup: Add trigger (TRIGGER-4)"));

    // A huge count neither invents rules nor takes long.
    auto start = std::chrono::steady_clock::now();
    // The one section has index 1000000 under a count of 2147483647. It must be found without
    // trying each number in turn, and the same holds for the box count, which has no sections at
    // all.
    ASSERT_EQ(setup_rules("[TRIGGER]\ncount=2147483647\n[WIEGANDBOX]\ncount=2147483647\n" +
                          trigger(1000000, "cam_idx=1\nevent_type=6\naction_idx=0")),
              0);
    // The bound is wide enough for a slow machine yet far below what a lookup for every possible
    // number would take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_EQ(tlx::rule_trigger_count(), 1);
    EXPECT_EQ(tlx::rule_triggers()[0].index, 1000000);

    // Count 0: the list is empty and the tests return at once.
    logs.clear();
    // The section is valid and enabled, so it is the count of 0 alone that keeps it out.
    ASSERT_EQ(setup_rules(count(0) + trigger(0, "cam_idx=1\nevent_type=10\naction_idx=0")), 0);
    EXPECT_EQ(tlx::rule_trigger_count(), 0);
    CondAction r = tlx_cond_test_io(0, 1, 1, 0);
    EXPECT_TRUE(all_zero(r));
    EXPECT_TRUE(logs.contains("tlx_cond_test_io_internal: trigger count = 0, skip"));
}

TEST(RulesSetup, BadFilesKeepOrClearTheRulesAsTheyShould) {
    // This rule is the probe for the whole test: an I/O event on camera 0, pin 3 yields action
    // type 5 while it is in force, and type 0 once it has been replaced.
    const std::string good = count(1) +
                             trigger(0, "cam_idx=0\nevent_type=10\nvalue2=3\naction_idx=0") +
                             "[ACTION-0]\naction_type=5\nvalue1=1\nvalue2=1\n";
    ASSERT_EQ(setup_rules(good), 0);
    LogCapture logs;
    // A file that does not exist, and a null path: 2, the rules stay.
    std::string missing = tlx_test::path("no-such-rules.ini");
    EXPECT_EQ(tlx_cond_setup(missing.c_str(), nullptr, nullptr), 2);
    EXPECT_TRUE(logs.contains("tlx_cond_setup: load ini(" + missing + ") fail"));
    EXPECT_EQ(tlx_cond_setup(nullptr, nullptr, nullptr), 2);
    EXPECT_EQ(tlx_cond_setup(tlx_test::app_dir().c_str(), nullptr, nullptr), 2);  // a folder
    // Three failed set-ups in a row have left the first rules working.
    EXPECT_EQ(tlx_cond_test_io(0, 3, 1, 0).action_type, 5);

    // Files that load replace the rules with whatever they hold.
    std::string junk;
    // The bytes follow a formula, so each run sees the same junk. As 131 is odd, every 256 steps
    // run through all byte values once, zero bytes and line ends included.
    for (int i = 0; i < 4096; ++i) junk += static_cast<char>((i * 131 + 7) % 256);
    std::string long_line =
        "[TRIGGER]\ncount=1\n[TRIGGER-0]\nenable=1\ncam_idx=0\nevent_type=10\n"
        "value2=" +
        std::string(1 << 20, '9') + "\naction_idx=" + std::string(5000, '1') + "\n";
    // The order matters: the checks after the loop look at the rules left by the last file.
    const std::string files[] = {
        "",
        junk,
        long_line,
        "[TRIGGER]\ncount=-5\n" + trigger(0, "cam_idx=0\nevent_type=10\naction_idx=0"),
        "[TRIGGER]\ncount=0x7fffffff\n" +
            trigger(0,
                    "cam_idx=99999999999999\nevent_type=10\nvalue2=-2147483649\n"
                    "action_idx=2147483647"),
    };
    for (const std::string& f : files) {
        // The good rules are put back before each file, so the probe can tell rules that were kept
        // from rules that were replaced.
        ASSERT_EQ(setup_rules(good), 0);
        int32_t rc = setup_rules(f);
        // Either status is accepted for such a file. What must hold is that the status and the
        // rules agree: 0 means replaced, so the probe finds nothing, and 2 means the old rule
        // still answers.
        EXPECT_TRUE(rc == 0 || rc == 2) << rc;
        EXPECT_EQ(tlx_cond_test_io(0, 3, 1, 0).action_type, rc == 0 ? 0 : 5);
    }
    // Absurd values are clamped like a 32-bit reader's and kept.
    std::vector<CondTrigger> t = tlx::rule_triggers();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].cam_idx, 2147483647);
    // The value2 of -2147483649 is one below the 32-bit minimum and stops at it. The minimum is
    // written as a subtraction because 2147483648 does not fit an int.
    EXPECT_EQ(t[0].io_pin, -2147483647 - 1);
    EXPECT_EQ(t[0].action.action_type, 0);  // ACTION-2147483647 does not exist
}

TEST(RulesSetup, AFifoRulesFileIsRefusedWithoutBlockingLaterSetUps) {
    const std::string good = count(1) +
                             trigger(0, "cam_idx=0\nevent_type=10\nvalue2=3\naction_idx=0") +
                             "[ACTION-0]\naction_type=5\nvalue1=1\nvalue2=1\n";
    ASSERT_EQ(setup_rules(good), 0);
    // Opening a FIFO for reading normally waits until a writer opens it, so a reader that simply
    // opened the path would hang here.
    tlx_test::make_fifo("fifo-rules.ini");
    std::string fifo = tlx_test::path("fifo-rules.ini");
    LogCapture logs;
    int32_t rc = -1;
    // The call runs under a time limit, so a set-up that blocks fails the test instead of hanging
    // it. rc starts at -1, which shows whether the call really returned a status.
    ASSERT_TRUE(tlx_test::finishes_within(
        [&] { rc = tlx_cond_setup(fifo.c_str(), nullptr, nullptr); }, 5000, {"fifo-rules.ini"}));
    EXPECT_EQ(rc, 2);
    EXPECT_TRUE(logs.contains("read_file: " + fifo + " is not a regular file, unreadable"));
    EXPECT_TRUE(logs.contains("tlx_cond_setup: load ini(" + fifo + ") fail"));
    EXPECT_EQ(tlx_cond_test_io(0, 3, 1, 0).action_type, 5);  // the rules in force stay
    // The next set-up is not held behind it.
    rc = -1;
    // An empty file is enough here: it loads with status 0 and leaves no rules, which the count
    // below confirms. A lock still held by the refused set-up would show up as a timeout.
    ASSERT_TRUE(tlx_test::finishes_within([&] { rc = setup_rules(""); }, 5000, {}));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(tlx::rule_trigger_count(), 0);
}

// The monitor's first pass checks the boxes of the set-up that started it,
// however long reading the file takes: a large file keeps the set-up busy
// long after a monitor started ahead of the swap would have run its pass.
TEST(RulesSetup, MonitorsFirstBoxCheckSeesTheFirstSetUpsBoxes) {
    // Guards seen, which the hook fills on the monitor's thread while the test polls it.
    std::mutex mu;
    std::vector<size_t> seen;  // the box count at each check
    // The hooks are shared state reached through a reference, so the previous one is kept and put
    // back at the end for the tests that follow.
    std::function<void()> saved = tlx::wiegand_hooks().check_alive;
    tlx::wiegand_hooks().check_alive = [&] {
        // The box count is read before mu is taken, so no library call is made while the test's
        // own lock is held.
        size_t n = tlx::wiegand_boxes().size();
        std::lock_guard<std::mutex> lock(mu);
        seen.push_back(n);
    };
    std::string text =
        "[WIEGANDBOX]\ncount=1\n[WIEGANDBOX-01]\nidx=1\nenable=1\ndev_id=box-1\n"
        "addr=127.0.0.1\nmac=1\n[PADDING]\n";
    for (int i = 0; i < 200000; ++i) text += "key" + std::to_string(i) + "=value\n";
    tlx_test::write_file("rules.ini", text);
    // Called directly and not through setup_rules, which would first clear the monitor's
    // schedule_test and human_test.
    ASSERT_EQ(tlx_cond_setup(tlx_test::rules_path().c_str(), nullptr, nullptr), 0);
    ASSERT_TRUE(tlx_test::wait_until(
        [&] {
            std::lock_guard<std::mutex> lock(mu);
            return !seen.empty();
        },
        5000));
    // The monitor is stopped before the hook is swapped back: the hook refers to the local mu and
    // seen, and must not be running while it is replaced or be called after they are gone.
    tlx::FR_ON_DURATION_OFF_MANAGER::instance().stop();
    tlx::wiegand_hooks().check_alive = saved;
    std::lock_guard<std::mutex> lock(mu);
    // Only the first pass counts, as later ones would find the box anyway. A 0 here would mean the
    // monitor had checked before the new boxes were in place.
    EXPECT_EQ(seen.front(), 1u);
}

}  // namespace
