// Configuration loading from the three ini files, the services it starts by
// mode, the retail.ini check with its backup, the change monitor, and
// readers of the snapshot while loads run.
#include "core/config/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/config/ini.h"
#include "core/crypto/crypto.h"
#include "core/engine/engine.h"
#include "support/support.h"
#include "tallyra.h"

using tlx_test::LogCapture;
using tlx_test::path;
using tlx_test::write_file;

namespace {

// Records the service and device calls a load makes, in order.
struct HookRecorder {
    // Tests compare this list as a whole or search it, so each call is pushed as one string, and
    // the order of the entries is the order in which the load called the hooks.
    std::vector<std::string> calls;
    // Member initialisers run before the constructor body, so this copy holds the hooks as they
    // were before any of them is replaced.
    tlx::EngineHooks saved = tlx::engine().hooks;
    // The lambdas capture this, so they push into this very object. It has to stay alive for as
    // long as its hooks are installed, which the destructor ensures by putting the saved ones
    // back.
    HookRecorder() {
        tlx::EngineHooks& h = tlx::engine().hooks;
        h.start_signage = [this](const tlx::Config&) { calls.push_back("start_signage"); };
        h.start_welcome_box = [this](const tlx::Config&) { calls.push_back("start_welcome_box"); };
        h.start_sync_client = [this](const tlx::Config&) { calls.push_back("start_sync_client"); };
        h.start_sync_server = [this](const tlx::Config&) { calls.push_back("start_sync_server"); };
        h.stop_sync_client = [this] { calls.push_back("stop_sync_client"); };
        h.stop_sync_server = [this] { calls.push_back("stop_sync_server"); };
        h.write_device_info = [this](const std::string& id, const std::string& name,
                                     const std::string& desc) {
            calls.push_back("device " + id + "/" + name + "/" + desc);
        };
        // The index counts from zero while the ini sections count from one: [CAM20] named C20 on
        // device d1 is recorded as "camera d1/19/C20".
        h.write_camera_info = [this](const std::string& id, int32_t idx, const std::string& name) {
            calls.push_back("camera " + id + "/" + std::to_string(idx) + "/" + name);
        };
    }
    ~HookRecorder() { tlx::engine().hooks = saved; }
};

// Sets both the access and the modification time, to whole seconds. A failed ASSERT in a helper
// returns from the helper alone, so the calling test goes on after it.
void set_mtime(const std::string& file, time_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

}  // namespace

TEST(ConfigLoad, PeopleCountersGetSavedHidsAndVirtualSources) {
    // Three counters are announced but two described. Both have hid 0, which makes the load pick
    // an id and write it to the file; the name is stored as base64, and the source list has a zero
    // in the middle.
    write_file("retail.ini",
               "[PEOPLE_COUNTER]\ncount = 3\n"
               "[PEOPLE_COUNTER-01]\ntype = 1\nhid = 0\n"
               "[PEOPLE_COUNTER-02]\ntype = 99\nhid = 0\nname = " +
                   tlx::base64_encode(std::string("Front doors")) +
                   "\nmac = 00:11:22\nvirtual_source = 12,0,34\n");
    LogCapture log;
    tlx::tlx_load_config_ini();

    // Reading the file back through a separate IniFile proves that the ids reached the disk and
    // not just the snapshot in memory.
    tlx::IniFile saved;
    ASSERT_TRUE(saved.load(path("retail.ini")));
    int32_t hid1 = saved.get_int("PEOPLE_COUNTER-01", "hid", 0);
    int32_t hid2 = saved.get_int("PEOPLE_COUNTER-02", "hid", 0);
    // A picked id lies in 1 to 99999. Zero is outside the range because it marks a counter that
    // has no id yet.
    for (int32_t hid : {hid1, hid2}) {
        EXPECT_GE(hid, 1);
        EXPECT_LT(hid, 100000);
    }
    // A counter the file does not describe gets no invented section.
    EXPECT_FALSE(saved.has_section("PEOPLE_COUNTER-03"));

    auto cfg = tlx::config();
    // Of the three counters, just the one of type 99 becomes a virtual counter; the counter of
    // type 1 gets its id but no entry here.
    ASSERT_EQ(cfg->virtual_counters.size(), 1u);
    const tlx::VirtualCounter& vc = cfg->virtual_counters[0];
    EXPECT_EQ(vc.hid, hid2);
    EXPECT_EQ(vc.name, "Front doors");
    EXPECT_EQ(vc.mac, "00:11:22");
    // The zero ends the source list: from "12,0,34" the 12 is kept and the 34 behind the zero is
    // not.
    EXPECT_EQ(vc.sources, std::vector<int32_t>{12});
    EXPECT_TRUE(log.contains("tlx_load_config_ini: People Counter Count: 3"));
    EXPECT_TRUE(
        log.contains("tlx_load_config_ini: Virtual Counter(Front doors) mac(00:11:22) hid(" +
                     std::to_string(hid2) + ")"));
    EXPECT_EQ(log.count("tlx_load_config_ini: \t source_hid(12)"), 1u);

    // Once the ids are non-zero a further load has nothing to assign, so the file must stay the
    // same byte for byte and the counter must keep its id. Picking again would cut the counter off
    // from the id it was known by.
    std::string before = tlx::read_whole_file(path("retail.ini"));
    tlx::tlx_load_config_ini();
    EXPECT_EQ(tlx::read_whole_file(path("retail.ini")), before);
    EXPECT_EQ(tlx::config()->virtual_counters.at(0).hid, hid2);
}

TEST(ConfigLoad, PeopleCounterSectionNamesMatchWhateverTheirCase) {
    // The sections are written in lower case and looked up in upper case below, both by the load
    // and by the test's own reader.
    write_file("retail.ini",
               "[people_counter]\ncount = 1\n[people_counter-01]\ntype = 99\nhid = 0\n"
               "virtual_source = 7\n");
    tlx::tlx_load_config_ini();
    tlx::IniFile saved;
    ASSERT_TRUE(saved.load(path("retail.ini")));
    int32_t hid = saved.get_int("PEOPLE_COUNTER-01", "hid", 0);
    EXPECT_GE(hid, 1);
    auto cfg = tlx::config();
    ASSERT_EQ(cfg->virtual_counters.size(), 1u);
    EXPECT_EQ(cfg->virtual_counters[0].hid, hid);
    EXPECT_EQ(cfg->virtual_counters[0].sources, std::vector<int32_t>{7});
}

TEST(IniInteger, TextReadsAsA32BitReaderDoes) {
    // The fallback passed for each row is -1, so an expected -1 means the text was refused. No row
    // holds the text "-1", which would look the same as a refusal.
    const struct {
        const char* text;
        int32_t expected;
    } cases[] = {
        {"42", 42},
        {"-7", -7},
        {"0x1F", 31},
        {"0X10", 16},
        {"", -1},
        {"0x", -1},
        {"-", -1},
        {"12ab", -1},
        {"0xZZ", -1},
        {"abc", -1},
        {"0xFFFFFFFF", INT32_MAX},
        {"99999999999", INT32_MAX},
        {"-99999999999", INT32_MIN},
    };
    // Refusal and overflow differ: "12ab" has trailing characters and gives the fallback, while
    // 0xFFFFFFFF (4294967295) is readable but too large, so it is clamped to 2147483647 instead of
    // wrapping round to -1.
    for (const auto& c : cases)
        EXPECT_EQ(tlx::IniFile::parse_int(c.text, -1), c.expected) << "text: " << c.text;
    // Sixty-four digits give the fallback, although the eleven digits of 99999999999 are clamped:
    // overlong text is refused rather than treated as a large number.
    EXPECT_EQ(tlx::IniFile::parse_int(std::string(64, '1').c_str(), -1), -1);
    EXPECT_EQ(tlx::IniFile::parse_int(nullptr, -1), -1);
}

TEST(ConfigLoad, VirtualCounterLimitsIgnoreTheRestWithALogLine) {
    // Two counters more than the table of 256 can take, so that the log line for each ignored
    // counter can be told apart.
    std::string ini = "[PEOPLE_COUNTER]\ncount = 258\n";
    std::string many;
    // Builds "1,2,...,300", without a comma before the first number. No entry is zero, since a
    // zero would end the list before its limit is reached.
    for (int s = 1; s <= 300; ++s) many += (s > 1 ? "," : "") + std::to_string(s);
    for (int n = 1; n <= 258; ++n) {
        char sec[64];
        // %02d pads to at least two digits, giving PEOPLE_COUNTER-01 but also PEOPLE_COUNTER-100,
        // the form the load looks for.
        snprintf(sec, sizeof sec, "[PEOPLE_COUNTER-%02d]\n", n);
        ini += sec;
        // Ids that are already set keep the load from picking random ones, so counter n can be
        // recognised by 1000 + n: the last one kept is 1256, and 1257 and 1258 are left out.
        ini += "type = 99\nhid = " + std::to_string(1000 + n) + "\n";
        if (n == 1) ini += "virtual_source = " + many + "\n";
    }
    write_file("retail.ini", ini);
    LogCapture log;
    tlx::tlx_load_config_ini();

    auto cfg = tlx::config();
    ASSERT_EQ(cfg->virtual_counters.size(), 256u);
    EXPECT_EQ(cfg->virtual_counters[255].hid, 1256);
    EXPECT_EQ(cfg->virtual_counters[0].sources.size(), 256u);
    // The sources count up from 1, so a last value of 256 shows that the first 256 were kept in
    // their order and 257 to 300 dropped.
    EXPECT_EQ(cfg->virtual_counters[0].sources.back(), 256);
    EXPECT_TRUE(
        log.contains_prefix("tlx_load_config_ini: virtual counter hid(1001) has more than"));
    EXPECT_TRUE(
        log.contains_prefix("tlx_load_config_ini: virtual counter table full (256), "
                            "counter hid(1257) ignored"));
    EXPECT_TRUE(
        log.contains_prefix("tlx_load_config_ini: virtual counter table full (256), "
                            "counter hid(1258) ignored"));
}

TEST(ConfigLoad, TallyraDataBusinessHoursAndCurrentDefaults) {
    // Covers a hexadecimal value, hours that run past midnight, and an end time with a stray
    // letter. CAM-02 lands at index 1, but WEEKDAY-3 at index 3: cameras are numbered from one and
    // weekdays by their own number.
    write_file("TallyraData.ini",
               "[CAM-02]\nmask_time_sec = 0x10\n[FILTER]\nmax_stay_time_hour = 12\n"
               "[DEBUG]\ndisable_face_log = 1\n"
               "[WEEKDAY-3]\nenable = 1\nstart_time = 2200\nend_time = 200\n"
               "[WEEKDAY-4]\nstart_time = 900\nend_time = 1800x\n");
    LogCapture log;
    tlx::tlx_load_config_ini();
    auto cfg = tlx::config();
    EXPECT_EQ(cfg->mask_time_sec[0], 30);
    EXPECT_EQ(cfg->mask_time_sec[1], 16);
    EXPECT_EQ(cfg->max_stay_time_hour, 12);
    EXPECT_EQ(cfg->disable_face_log, 1);
    EXPECT_EQ(cfg->hours[3].enable, 1);
    EXPECT_EQ(cfg->hours[3].start, 2200);
    // An end before the start means the next day, so 2400 is added: 2200 to 200 becomes 2200 to
    // 2600, and the end stays the larger number.
    EXPECT_EQ(cfg->hours[3].end, 2600);
    EXPECT_EQ(cfg->hours[4].start, 900);
    EXPECT_EQ(cfg->hours[4].end, 2400);  // trailing garbage gives the default
    EXPECT_EQ(cfg->hours[0].end, 2400);
    EXPECT_TRUE(log.contains("tlx_load_config_ini: config filter.max_stay_time_hour = 12 hour"));

    // Keys removed from the file keep their values; disable_face_log does not.
    write_file("TallyraData.ini", "[DEBUG]\n");
    tlx::tlx_load_config_ini();
    // The pointer taken earlier still shows the previous load's snapshot, so it has to be fetched
    // again after each load.
    cfg = tlx::config();
    EXPECT_EQ(cfg->mask_time_sec[1], 16);
    EXPECT_EQ(cfg->max_stay_time_hour, 12);
    EXPECT_EQ(cfg->disable_face_log, 0);
    EXPECT_EQ(cfg->hours[3].start, 2200);
    // The kept end is already the raised one. Being later than 2200 it must not be raised again,
    // which would give 5000.
    EXPECT_EQ(cfg->hours[3].end, 2600);

    // A missing file reads none of its keys.
    tlx::delete_file(path("TallyraData.ini"));
    // Emptied so that the message looked for below can only come from the load without the file.
    log.clear();
    tlx::tlx_load_config_ini();
    EXPECT_TRUE(log.contains("tlx_load_config_ini: load " + path("TallyraData.ini") +
                             " fail, use default value"));
    EXPECT_EQ(tlx::config()->hours[3].end, 2600);
}

TEST(ConfigLoad, RetailSectionsKeepCurrentOrResetToPlainDefaults) {
    HookRecorder hooks;
    // Sets keys of both kinds, so that the second file can remove them and show which keep their
    // current value and which go back to a fixed default.
    write_file("retail.ini",
               "[GENERAL]\ndevice_id = dev-1\ndevice_name = Shop\ndisplay_face = 0\n"
               "save_unknown = 1\nlive_pic_path = /pics\n"
               "[CAM01]\ncam_name = Door\nreg_fd_enable = 0\n[CAM03]\ncam_name = Till\n"
               "[GROUP-4]\ncounting_exclude = 2\n[GROUP-65535]\ncounting_exclude = 1\n"
               "[SIGNAGE-02]\nenable = 1\nport = 9000\naddr = 10.0.0.2\n"
               "[WELCOMEBOX-01]\nenable = 1\nport = 8080\naddr = box\ncam_idx = 3\n"
               "style_type = 4\nauth_code = Zq81secret\n"
               "[WELCOME-05]\npic_duration = 9\n");
    LogCapture log;
    tlx::tlx_load_config_ini();
    auto cfg = tlx::config();
    EXPECT_EQ(cfg->device_id, "dev-1");
    EXPECT_EQ(cfg->display_face, 0);
    EXPECT_EQ(cfg->save_unknown, 1);
    EXPECT_EQ(cfg->live_pic_path, "/pics");
    EXPECT_TRUE(cfg->cameras[0].configured);
    EXPECT_FALSE(cfg->cameras[1].configured);
    EXPECT_EQ(cfg->cameras[2].name, "Till");
    // reg_fd_enable = 0 in CAM01 switches estimation off for camera 0; a camera whose section
    // lacks the key, or that has no section, has it on.
    EXPECT_FALSE(cfg->age_gender_enable[0]);
    EXPECT_TRUE(cfg->age_gender_enable[1]);
    EXPECT_EQ(cfg->groups[4].counting_exclude, 2);
    // Group 65535 is not an entry of the group table here: its value goes to the auto-enrol
    // setting, and the log names it auto_enroll instead of by number.
    EXPECT_EQ(cfg->auto_enroll_counting_exclude, 1);
    EXPECT_EQ(cfg->signage[1].port, 9000);
    EXPECT_EQ(cfg->signage[1].index, 1);
    EXPECT_EQ(cfg->welcome_boxes[0].style_type, 4);
    EXPECT_EQ(cfg->welcome_boxes[0].cam_idx, 3);
    EXPECT_EQ(cfg->welcome_boxes[1].cam_idx, 1);
    EXPECT_EQ(cfg->pic_duration[4], 9);
    EXPECT_EQ(cfg->pic_duration[0], 5);
    EXPECT_TRUE(log.contains("tlx_load_config_ini: set device id as (dev-1)"));
    EXPECT_TRUE(log.contains("tlx_load_config_ini: Group(4) counting_exclude(2)"));
    EXPECT_TRUE(log.contains("tlx_load_config_ini: Group(auto_enroll) counting_exclude(1)"));
    // One camera off and fifteen on: the load logs one line for each of sixteen cameras, whether
    // or not the file has a section for it.
    EXPECT_EQ(log.count("tlx_load_config_ini: age_gender_enable: 0"), 1u);
    EXPECT_EQ(log.count("tlx_load_config_ini: age_gender_enable: 1"), 15u);
    // The welcome box's auth code is loaded but must not show up in the log, so every captured
    // line is searched for it.
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find("Zq81secret"), std::string::npos) << line;

    // Second file: signage port, welcome-box style, CAM01 and the device id removed.
    write_file("retail.ini",
               "[GENERAL]\ndevice_id =\n[CAM03]\ncam_name = Till\n"
               "[SIGNAGE-02]\nenable = 1\naddr = 10.0.0.2\n"
               "[WELCOMEBOX-01]\nenable = 1\nport = 8080\naddr = box\n");
    tlx::tlx_load_config_ini();
    cfg = tlx::config();
    // A device_id that is present but empty does not clear the id; the one from the first file
    // stays.
    EXPECT_EQ(cfg->device_id, "dev-1");
    EXPECT_EQ(cfg->signage[1].port, 9000);
    // Within one section the keys differ: style_type goes back to 1 and auth_code to empty, while
    // cam_idx keeps the 3 of the first file.
    EXPECT_EQ(cfg->welcome_boxes[0].style_type, 1);
    EXPECT_EQ(cfg->welcome_boxes[0].cam_idx, 3);
    EXPECT_EQ(cfg->welcome_boxes[0].auth_code, "");
    EXPECT_EQ(cfg->display_face, 0);    // current default
    EXPECT_EQ(cfg->live_pic_path, "");  // plain default
    // The configured flag follows the file just read, but the name stays, so a camera whose
    // section is gone still has its last name.
    EXPECT_FALSE(cfg->cameras[0].configured);
    EXPECT_EQ(cfg->cameras[0].name, "Door");
    EXPECT_EQ(cfg->groups[4].counting_exclude, 0);
}

TEST(ConfigLoad, DeviceAndCameraChangesAreWrittenOnce) {
    HookRecorder hooks;
    std::string cams;
    // Twenty cameras are more than the sixteen the sync list holds, which separates the two paths:
    // device storage gets all twenty, the sync list is cut.
    for (int i = 1; i <= 20; ++i) {
        char sec[64];
        snprintf(sec, sizeof sec, "[CAM%02d]\ncam_name = C%d\n", i, i);
        cams += sec;
    }
    write_file("retail.ini",
               "[GENERAL]\ndevice_id = d1\ndevice_name = Shop\ndevice_desc = Main\n" + cams);
    LogCapture log;
    tlx::tlx_load_config_ini();
    size_t cameras_written = 0;
    // rfind with position 0 can match at the start alone, so this is a test for a prefix.
    for (const std::string& c : hooks.calls)
        if (c.rfind("camera ", 0) == 0) ++cameras_written;
    EXPECT_EQ(cameras_written, 20u);
    EXPECT_NE(std::find(hooks.calls.begin(), hooks.calls.end(), "device d1/Shop/Main"),
              hooks.calls.end());
    EXPECT_NE(std::find(hooks.calls.begin(), hooks.calls.end(), "camera d1/19/C20"),
              hooks.calls.end());
    EXPECT_TRUE(log.contains("tlx_load_config_ini: update device name"));

    // The sync configuration carries the first sixteen cameras.
    auto cfg = tlx::config();
    ASSERT_EQ(cfg->sync_cameras.size(), 16u);
    EXPECT_EQ(cfg->sync_cameras[15].cam_idx, 15);
    EXPECT_EQ(cfg->sync_cameras[15].name, "C16");
    EXPECT_EQ(cfg->sync_cameras[0].device_id, "d1");
    // The log counts cameras from zero, so camera(16) is CAM17 and camera(19) is CAM20, the first
    // and the last one left out.
    EXPECT_TRUE(
        log.contains("tlx_load_config_ini: sync camera list full (16), camera(16) not "
                     "reported"));
    EXPECT_TRUE(
        log.contains("tlx_load_config_ini: sync camera list full (16), camera(19) not "
                     "reported"));

    // The same file again: nothing differs from what was written before, so no camera or device
    // call may follow. The calls that start and stop services are allowed, hence the search by
    // prefix instead of a demand for an empty list.
    hooks.calls.clear();
    tlx::tlx_load_config_ini();
    for (const std::string& c : hooks.calls) EXPECT_NE(c.rfind("camera ", 0), 0u) << c;
    for (const std::string& c : hooks.calls) EXPECT_NE(c.rfind("device ", 0), 0u) << c;

    std::string renamed = cams;
    // The newline in the search text keeps C2 from being sought as a mere prefix of C20. The 13
    // characters replaced are "cam_name = C2" without that newline, so the next section still
    // starts on its own line.
    renamed.replace(renamed.find("cam_name = C2\n"), 13, "cam_name = Renamed");
    write_file("retail.ini",
               "[GENERAL]\ndevice_id = d1\ndevice_name = Shop\ndevice_desc = Main\n" + renamed);
    hooks.calls.clear();
    tlx::tlx_load_config_ini();
    std::vector<std::string> written;
    for (const std::string& c : hooks.calls)
        if (c.rfind("camera ", 0) == 0 || c.rfind("device ", 0) == 0) written.push_back(c);
    EXPECT_EQ(written, std::vector<std::string>{"camera d1/1/Renamed"});
}

TEST(ConfigLoad, ModeSelectsSyncServicesAndHandlesMasterReload) {
    struct Case {
        int type;
        bool marker;
        const char* mode_line;
        std::vector<std::string> mode_calls;
    };
    // Types 2 and 3 both run as master. With the marker file, type 3 also stops the sync server
    // before starting it again; type 1 runs as slave, and 7, which matches none of these, as
    // standalone.
    const std::vector<Case> cases = {
        {3,
         true,
         "tlx_load_config_ini: Run as Master mode",
         {"stop_sync_client", "stop_sync_server", "start_sync_server"}},
        {2,
         false,
         "tlx_load_config_ini: Run as Master mode",
         {"stop_sync_client", "start_sync_server"}},
        {1,
         true,
         "tlx_load_config_ini: Run as Slave mode",
         {"stop_sync_server", "start_sync_client"}},
        {7,
         true,
         "tlx_load_config_ini: Run as Standalone mode",
         {"stop_sync_client", "stop_sync_server"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // A new recorder for each case starts with an empty list, and its destructor restores the
        // hooks before the next case replaces them.
        HookRecorder hooks;
        write_file("retail.ini", "[MASTER-CONN]\ntype = " + std::to_string(c.type) + "\n");
        // The marker is an empty file: its presence is the signal, not its content.
        if (c.marker) write_file("master_reload.ini", "");
        write_file("welcomebox_status", "{}");
        LogCapture log;
        tlx::tlx_load_config_ini();

        std::vector<std::string> expected = {"start_signage", "start_welcome_box"};
        expected.insert(expected.end(), c.mode_calls.begin(), c.mode_calls.end());
        // The whole list is compared, so an extra call or a changed order fails as well: signage
        // and welcome box come first, and a stop comes before the start that follows it.
        EXPECT_EQ(hooks.calls, expected);
        EXPECT_TRUE(log.contains(c.mode_line));
        EXPECT_FALSE(tlx::file_exists(path("master_reload.ini")));
        EXPECT_FALSE(tlx::file_exists(path("welcomebox_status")));
        // The marker is removed in every mode, but its detection is logged for type 3 alone, so a
        // missing file afterwards does not mean that a reload took place.
        EXPECT_EQ(log.contains("tlx_load_config_ini: master_reload.ini detected!!!"),
                  c.type == 3 && c.marker);
    }
}

TEST(ConfigLoad, ProtectedCredentialsAreDecipheredOnce) {
    // "operator" as the other components write it with the built-in key
    // (upper-case hex is accepted too).
    write_file("retail.ini",
               "[MASTER-CONN]\ntype = 1\naddr = 10.1.1.1\nport = 5555\n"
               "username = E8CBC5D4BE257BE2BFB2D7F12DCB60EE\npassword = " +
                   tlx::encipher_config_value("Pw-73-longer-than-16") + "\n");
    LogCapture log;
    tlx::tlx_load_config_ini();
    auto cfg = tlx::config();
    EXPECT_EQ(cfg->master.type, 1);
    EXPECT_EQ(cfg->master.addr, "10.1.1.1");
    EXPECT_EQ(cfg->master.port, 5555);
    EXPECT_EQ(cfg->master.username, "operator");
    EXPECT_EQ(cfg->master.password, "Pw-73-longer-than-16");
    // Searching for the beginning of the password also catches a line that prints just a part of
    // it.
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find("Pw-73"), std::string::npos) << line;

    // Removed keys keep the plain values rather than deciphering them again;
    // an empty value clears.
    write_file("retail.ini", "[MASTER-CONN]\npassword =\n");
    tlx::tlx_load_config_ini();
    cfg = tlx::config();
    // The type and the user name are absent from the second file and stay, while the password is
    // present but empty and is cleared. For these keys absent and empty are different things.
    EXPECT_EQ(cfg->master.type, 1);
    EXPECT_EQ(cfg->master.username, "operator");
    EXPECT_EQ(cfg->master.password, "");
}

TEST(ConfigLoad, MissingRetailIniStillRestartsServicesAndAutoEnrolFromFfc) {
    HookRecorder hooks;
    // With no retail.ini at all, the auto-enrol settings still have to arrive, since they come
    // from a file of their own.
    write_file("ffc.ini", "[auto_enroll]\nstore = 1\ngroup = 6\nlife = 3600\n");
    LogCapture log;
    tlx::tlx_load_config_ini();
    EXPECT_TRUE(log.contains("tlx_load_config_ini: load " + path("retail.ini") +
                             " fail, use default value"));
    EXPECT_TRUE(log.contains("tlx_load_config_ini: Run as Standalone mode"));
    EXPECT_EQ(hooks.calls.front(), "start_signage");
    EXPECT_TRUE(log.contains("tlx_load_config_ini: read ffc.ini success"));
    EXPECT_TRUE(log.contains("tlx_load_config_ini: Store(1) group_id(6)"));
    auto cfg = tlx::config();
    // The group number is used as the index without an offset, so group 6 is entry 6.
    EXPECT_TRUE(cfg->groups[6].auto_enrolled);
    EXPECT_EQ(cfg->groups[6].life, 3600);
    EXPECT_TRUE(cfg->age_gender_enable[0]);  // estimation stays on without a retail.ini

    // The flag is never cleared by a later load.
    write_file("ffc.ini", "[auto_enroll]\nstore = 0\ngroup = 6\n");
    tlx::tlx_load_config_ini();
    EXPECT_TRUE(tlx::config()->groups[6].auto_enrolled);
}

// FIFOs in place of every file the open reads from the application
// directory: each is refused as unreadable and the open completes.
TEST(ConfigLoad, FifosInPlaceOfTheFilesReadAtOpenNeitherBlockNorLoad) {
    const std::vector<std::string> fifos = {"TallyraData.ini", "retail.ini", "ffc.ini",
                                            "Apache/conf/httpd.conf"};
    for (const std::string& f : fifos) tlx_test::make_fifo(f);
    tlx::reset_httpd_port_for_tests();
    LogCapture log;
    // Starts at -1 so that an open which never stored its result cannot pass for a success.
    int32_t rc = -1;
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here. The
    // open therefore runs under a time limit, so that a block shows up as a failed test and not as
    // a hung suite.
    ASSERT_TRUE(tlx_test::finishes_within([&] { rc = tlx_open_dbU8(path("DB/retail.db").c_str()); },
                                          10000, fifos));
    EXPECT_EQ(rc, 0);
    for (const std::string& f : fifos)
        EXPECT_TRUE(log.contains("read_file: " + path(f) + " is not a regular file, unreadable"))
            << f;
    EXPECT_TRUE(log.contains("tlx_load_config_ini: load " + path("retail.ini") +
                             " fail, use default value"));
    EXPECT_EQ(tlx::config()->httpd_port, 0);
    tlx_close_db();
}

TEST(CheckIni, QuarantinesBadFileAndRestoresBackup) {
    const std::string good = "[GENERAL]\ncam_count = 4\nkeep_day = 30\n";
    // The same as the good text but without keep_day, and that is enough for the check to call the
    // content not OK.
    const std::string bad = "[GENERAL]\ncam_count = 4\n";
    LogCapture log;

    // The check returns 0 in each case tried here, also when it sets a file aside, so the outcome
    // has to be read from the log and from the files left behind.
    EXPECT_EQ(tlx_check_ini(), 0);
    EXPECT_TRUE(log.contains("tlx_check_ini: " + path("retail.ini") + " not exist. skip"));

    // No backup yet: the bad file is set aside and nothing replaces it.
    write_file("retail.ini", bad);
    EXPECT_EQ(tlx_check_ini(), 0);
    EXPECT_TRUE(log.contains("tlx_check_ini: retail.ini content not OK"));
    EXPECT_TRUE(log.contains("tlx_check_ini: backup ini not exist"));
    EXPECT_FALSE(tlx::file_exists(path("retail.ini")));
    EXPECT_EQ(tlx::read_whole_file(path("retail.ini.badfile")), bad);

    write_file("retail.ini", good);
    EXPECT_EQ(tlx_check_ini(), 0);
    EXPECT_TRUE(log.contains("tlx_check_ini: retail.ini OK."));
    // A file that passes is copied to the backup, which is what the next bad file is replaced
    // from.
    EXPECT_EQ(tlx::read_whole_file(path("retail.ini.bak")), good);

    // Emptied so that the messages expected below belong to the run that has a backup.
    log.clear();
    write_file("retail.ini", bad);
    EXPECT_EQ(tlx_check_ini(), 0);
    EXPECT_TRUE(log.contains("tlx_check_ini: Backup ini " + path("retail.ini.bak") + "  exist"));
    EXPECT_TRUE(log.contains("tlx_check_ini: move retail.ini to retail.ini.badfile"));
    EXPECT_TRUE(log.contains("tlx_check_ini: restore from backup ini success"));
    EXPECT_EQ(tlx::read_whole_file(path("retail.ini")), good);
    EXPECT_EQ(tlx::read_whole_file(path("retail.ini.badfile")), bad);
}

TEST(ConfigMonitor, ChangedRetailIniRereadsOnlyDisplayKeys) {
    write_file("retail.ini",
               "[GENERAL]\ndevice_name = Before\nsave_unknown = 0\ndisplay_face = 1\n");
    LogCapture log;
    // Set before the open starts the monitor, so that its first report carries a number the test
    // can recognise.
    tlx::engine().face_log_counter = 7;
    ASSERT_EQ(tlx_open_dbU8(path("retail.db").c_str()), 0);
    // The first successful look at the file counts as a change.
    ASSERT_TRUE(tlx_test::wait_until([&] {
        return log.contains(
            "CheckConfigChangedProc: save_unknown(0) display_face(1) "
            "live_pic_path()");
    }));
    EXPECT_TRUE(log.contains("CheckConfigChangedProc: face log fps(7)"));

    struct stat st;
    // The file's time is read before the rewrite and then moved ten seconds on, because two writes
    // within the same second could leave a whole-second time unchanged.
    ASSERT_EQ(stat(path("retail.ini").c_str(), &st), 0);
    write_file("retail.ini",
               "[GENERAL]\ndevice_name = After\nsave_unknown = 1\ndisplay_face = 0\n"
               "live_pic_path = /live\n");
    set_mtime(path("retail.ini"), st.st_mtime + 10);
    ASSERT_TRUE(tlx_test::wait_until([&] {
        return log.contains(
            "CheckConfigChangedProc: save_unknown(1) display_face(0) "
            "live_pic_path(/live)");
    }));
    // One detection for the first look at the file and one for the rewrite; a monitor that
    // reloaded on every pass would log more.
    EXPECT_EQ(log.count("CheckConfigChangedProc: detect config changed, reload it"), 2u);
    auto cfg = tlx::config();
    EXPECT_EQ(cfg->save_unknown, 1);
    EXPECT_EQ(cfg->display_face, 0);
    EXPECT_EQ(cfg->live_pic_path, "/live");
    // The monitor takes over the display keys alone, so the new device name in the file has no
    // effect until a full load runs.
    EXPECT_EQ(cfg->device_name, "Before");
    EXPECT_EQ(tlx_close_db(), 0);
}

TEST(ConfigConcurrency, ReadersSeeWholeSnapshotsWhileLoadsRun) {
    // Two names that differ in length and in every character: a mixture of both, or a string cut
    // short, equals neither and is counted as torn.
    const std::string a(300, 'a');
    const std::string b(500, 'b');
    write_file("retail.ini", "[GENERAL]\ndevice_name = " + a + "\nlive_pic_path = /y\n");
    tlx::tlx_load_config_ini();
    // The monitor publishes too while the loads run.
    ASSERT_EQ(tlx_open_dbU8(path("retail.db").c_str()), 0);

    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            // The references below point into this snapshot, so cfg has to be held for as long as
            // they are used. Both values then come from one snapshot, even if a load publishes a
            // new one meanwhile.
            auto cfg = tlx::config();
            const std::string& name = cfg->device_name;
            if (name != a && name != b) ++torn;
            // The monitor may catch the file half-written and read no path.
            const std::string& pics = cfg->live_pic_path;
            if (pics != "/x" && pics != "/y" && !pics.empty()) ++torn;
        }
    });
    // The file starts out with name a, and the first pass, being even, writes b, so each of the
    // forty loads changes both values.
    for (int i = 0; i < 40; ++i) {
        const bool even = i % 2 == 0;
        write_file("retail.ini", "[GENERAL]\ndevice_name = " + (even ? b : a) +
                                     "\nlive_pic_path = " + (even ? "/x" : "/y") + "\n");
        tlx::tlx_load_config_ini();
    }
    // The reader loops until this is set, so joining it first would wait forever.
    done = true;
    reader.join();
    EXPECT_EQ(tlx_close_db(), 0);
    EXPECT_EQ(torn.load(), 0);
}
