// Configuration snapshot, the loader of TallyraData.ini, retail.ini and
// ffc.ini, the retail.ini change monitor and the retail.ini check with its
// last-good backup.
#include "core/config/config.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "core/config/ini.h"
#include "core/config/keys.h"
#include "core/crypto/crypto.h"
#include "core/engine/engine.h"
#include "core/recognizer/recognizer.h"
#include "core/util/util.h"
#include "tallyra.h"

namespace tlx {

namespace {

// Builds one configuration record from three ini files, publishes it to other threads and starts
// or stops the services it selects. Readers take a shared pointer through config() and may keep
// it, since a record is not changed once published. The loader and the change monitor copy the
// current record, edit the copy and swap it in; both hold write_mu() throughout and take
// snapshot_mu() only for the swap, so the locks nest in that order. The check of retail.ini stands
// apart: it works on files alone and touches no snapshot.
std::mutex& snapshot_mu() {
    static auto* m = new std::mutex;
    return *m;
}
std::shared_ptr<const Config>& snapshot() {
    // Starts as a record of built-in values, so config() returns a usable pointer even before the
    // first load.
    static auto* s = new std::shared_ptr<const Config>(std::make_shared<Config>());
    return *s;
}

// Held by the loader and the monitor from taking their copy of the snapshot
// until they publish, so one never overwrites the other's change.
std::mutex& write_mu() {
    // Allocated once and not destroyed, so a thread still running while the process exits can lock
    // it.
    static auto* m = new std::mutex;
    return *m;
}

const char kDataIni[] = "TallyraData.ini";
const char kRetailIni[] = "retail.ini";
const char kFfcIni[] = "ffc.ini";
const char kMasterReload[] = "master_reload.ini";
const char kWelcomeBoxStatus[] = "welcomebox_status";
constexpr size_t kDeviceIdMax = 63;  // the record's fixed buffer less its terminator
constexpr int kHidUpper = 100000;    // generated counter ids are 1 to 99999

// Builds a numbered section name; fmt must take exactly one int. "CAM%02d" with 3 gives "CAM03".
// The result is cut at 63 characters.
std::string section_name(const char* fmt, int n) {
    char buf[64];
    snprintf(buf, sizeof buf, fmt, n);
    return buf;
}

// A comma list piece as an integer: leading digits, 0 when there are none.
int32_t piece_to_int(const std::string& piece) {
    errno = 0;
    // "12abc" gives 12 and "abc" gives 0. strtoll stops at the 64-bit limits, and the two checks
    // below narrow the result to 32 bits.
    long long v = strtoll(piece.c_str(), nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Numbers 1 to count of the PEOPLE_COUNTER-%02d sections the file holds, in
// ascending order. Walking the file's sections keeps a huge count cheap and
// never invents sections the file does not have.
std::set<int> people_counter_sections(const IniFile& ini, int32_t count) {
    static const char kPrefix[] = "PEOPLE_COUNTER-";
    // The set provides the ascending order and merges names that lead to the same number.
    std::set<int> out;
    for (const std::string& name : ini.sections()) {
        if (strncasecmp(name.c_str(), kPrefix, sizeof kPrefix - 1) != 0) continue;
        const char* digits = name.c_str() + sizeof kPrefix - 1;
        // strtol would also accept spaces or a sign here, so the first character must be a digit.
        if (*digits < '0' || *digits > '9') continue;
        // The number is only a candidate. The name is rebuilt from it below and compared, so
        // "PEOPLE_COUNTER-07" passes, while "PEOPLE_COUNTER-7" and "PEOPLE_COUNTER-07x" are
        // dropped.
        long n = strtol(digits, nullptr, 10);
        // A count of 0 or less leaves the set empty. The upper bound also makes the casts to int
        // lossless.
        if (n < 1 || n > count) continue;
        // Names match case-insensitively, as every other section lookup does.
        if (strcasecmp(section_name("PEOPLE_COUNTER-%02d", static_cast<int>(n)).c_str(),
                       name.c_str()) != 0)
            continue;
        out.insert(static_cast<int>(n));
    }
    return out;
}

// Step: the virtual counter table and generated counter ids. Returns true
// when a hid was generated and written into the file.
bool read_people_counters(IniFile& ini, Config& cfg) {
    int32_t count = read_key_int(ini, kRetailIni, "PEOPLE_COUNTER", "count", 0);
    log("tlx_load_config_ini: People Counter Count: %d", count);
    cfg.virtual_counters.clear();
    bool changed = false;
    for (int n : people_counter_sections(ini, count)) {
        std::string sec = section_name("PEOPLE_COUNTER-%02d", n);
        int32_t type = read_key_int(ini, kRetailIni, sec, "type", 0);
        int32_t hid = read_key_int(ini, kRetailIni, sec, "hid", 0);
        if (hid == 0) {
            do {
                hid = random_between(kHidUpper, 1);
            } while (hid < 1 || hid >= kHidUpper);
            ini.set_int(sec.c_str(), "hid", hid);
            changed = true;
        }
        if (type != 99) continue;
        if (static_cast<int>(cfg.virtual_counters.size()) >= kVirtualCounters) {
            log("tlx_load_config_ini: virtual counter table full (%d), counter hid(%d) ignored",
                kVirtualCounters, hid);
            continue;
        }
        VirtualCounter vc;
        vc.hid = hid;
        vc.name = base64_decode(read_key_text(ini, kRetailIni, sec, "name", ""));
        vc.mac = read_key_text(ini, kRetailIni, sec, "mac", "");
        log("tlx_load_config_ini: Virtual Counter(%s) mac(%s) hid(%d)", vc.name.c_str(),
            vc.mac.c_str(), vc.hid);
        std::string list = read_key_text(ini, kRetailIni, sec, "virtual_source", "");
        size_t pos = 0;
        for (;;) {
            size_t comma = list.find(',', pos);
            int32_t source = piece_to_int(list.substr(pos, comma - pos));
            if (source == 0) break;
            if (static_cast<int>(vc.sources.size()) >= kVirtualSources) {
                log("tlx_load_config_ini: virtual counter hid(%d) has more than %d sources, "
                    "source_hid(%d) and the rest ignored",
                    vc.hid, kVirtualSources, source);
                break;
            }
            log("tlx_load_config_ini: \t source_hid(%d)", source);
            vc.sources.push_back(source);
            if (comma == std::string::npos) break;
            pos = comma + 1;
        }
        cfg.virtual_counters.push_back(std::move(vc));
    }
    return changed;
}

// A protected value from the file, deciphered; a missing key keeps the
// current (already plain) value instead of deciphering it a second time.
void read_protected(const IniFile& ini, const char* key, std::string& value) {
    if (!ini.has_key("MASTER-CONN", key)) return;
    std::string raw = read_key_text(ini, kRetailIni, "MASTER-CONN", key, "");
    value = raw.empty() ? std::string() : decipher_config_value(raw);
}

// Steps 7 to 11: everything retail.ini provides.
void read_retail(IniFile& ini, const std::string& retail_path, Config& cfg) {
    std::string id = read_key_text(ini, kRetailIni, "GENERAL", "device_id", "");
    if (!id.empty()) {
        cfg.device_id = id.substr(0, kDeviceIdMax);
        log("tlx_load_config_ini: set device id as (%s)", cfg.device_id.c_str());
    }
    cfg.device_name = read_key_text(ini, kRetailIni, "GENERAL", "device_name", cfg.device_name);
    cfg.device_desc =
        ansi_to_utf8(read_key_text(ini, kRetailIni, "GENERAL", "device_desc", cfg.device_desc));
    cfg.display_face = read_key_int(ini, kRetailIni, "GENERAL", "display_face", cfg.display_face);
    cfg.save_unknown = read_key_int(ini, kRetailIni, "GENERAL", "save_unknown", cfg.save_unknown);
    cfg.live_pic_path =
        read_key_text(ini, kRetailIni, "GENERAL", "live_pic_path", cfg.live_pic_path);
    cfg.write_give_up_sec =
        read_key_int(ini, kRetailIni, "GENERAL", "write_give_up_sec", cfg.write_give_up_sec);
    if (cfg.write_give_up_sec < 1) {
        log("tlx_load_config_ini: write_give_up_sec(%d) below 1, using %d", cfg.write_give_up_sec,
            static_cast<int>(kDefaultWriteGiveUpSec));
        cfg.write_give_up_sec = kDefaultWriteGiveUpSec;
    }

    for (int i = 0; i < kCameraSlots; ++i) {
        std::string sec = section_name("CAM%02d", i + 1);
        if (ini.has_section(sec.c_str())) {
            cfg.cameras[i].configured = true;
            cfg.cameras[i].name =
                read_key_text(ini, kRetailIni, sec, "cam_name", cfg.cameras[i].name);
        } else {
            cfg.cameras[i].configured = false;
        }
    }
    for (int i = 0; i < kMaskCameras; ++i) {
        std::string sec = section_name("CAM%02d", i + 1);
        cfg.age_gender_enable[i] =
            read_key_int(ini, kRetailIni, sec, "reg_fd_enable", cfg.age_gender_enable[i]) != 0;
        log("tlx_load_config_ini: age_gender_enable: %d", cfg.age_gender_enable[i] ? 1 : 0);
    }
    for (int g = 0; g < kGroupSlots; ++g) {
        std::string sec = section_name("GROUP-%d", g);
        cfg.groups[g].counting_exclude =
            read_key_int(ini, kRetailIni, sec, "counting_exclude", cfg.groups[g].counting_exclude);
        log("tlx_load_config_ini: Group(%d) counting_exclude(%d)", g,
            cfg.groups[g].counting_exclude);
    }
    cfg.auto_enroll_counting_exclude = read_key_int(
        ini, kRetailIni, "GROUP-65535", "counting_exclude", cfg.auto_enroll_counting_exclude);
    log("tlx_load_config_ini: Group(auto_enroll) counting_exclude(%d)",
        cfg.auto_enroll_counting_exclude);

    for (int i = 0; i < kDisplaySlots; ++i) {
        std::string sec = section_name("SIGNAGE-%02d", i + 1);
        SignageEntry& s = cfg.signage[i];
        s.enable = read_key_int(ini, kRetailIni, sec, "enable", s.enable);
        s.port = read_key_int(ini, kRetailIni, sec, "port", s.port);
        s.addr = read_key_text(ini, kRetailIni, sec, "addr", s.addr);
    }
    for (int i = 0; i < kDisplaySlots; ++i) {
        std::string sec = section_name("WELCOMEBOX-%02d", i + 1);
        WelcomeBoxEntry& w = cfg.welcome_boxes[i];
        w.enable = read_key_int(ini, kRetailIni, sec, "enable", w.enable);
        w.port = read_key_int(ini, kRetailIni, sec, "port", w.port);
        w.addr = read_key_text(ini, kRetailIni, sec, "addr", w.addr);
        w.cam_idx = read_key_int(ini, kRetailIni, sec, "cam_idx", w.cam_idx);
        w.style_type = read_key_int(ini, kRetailIni, sec, "style_type", w.style_type);
        w.auth_code = read_key_text(ini, kRetailIni, sec, "auth_code", w.auth_code);
    }
    for (int i = 0; i < kDisplaySlots; ++i) {
        std::string sec = section_name("WELCOME-%02d", i + 1);
        cfg.pic_duration[i] =
            read_key_int(ini, kRetailIni, sec, "pic_duration", cfg.pic_duration[i]);
    }

    // Save failures are not reported: the ids stay in force for this load
    // and are generated again next time.
    if (read_people_counters(ini, cfg)) ini.save(retail_path);

    MasterConn& m = cfg.master;
    m.type = read_key_int(ini, kRetailIni, "MASTER-CONN", "type", m.type);
    m.addr = read_key_text(ini, kRetailIni, "MASTER-CONN", "addr", m.addr);
    m.port = read_key_int(ini, kRetailIni, "MASTER-CONN", "port", m.port);
    m.backlog_objects =
        std::max(0, read_key_int(ini, kRetailIni, "MASTER-CONN", "backlog_objects", 0));
    m.backlog_days = std::max(0, read_key_int(ini, kRetailIni, "MASTER-CONN", "backlog_days", 0));
    m.listen_backlog =
        std::max(0, read_key_int(ini, kRetailIni, "MASTER-CONN", "listen_backlog", 0));
    read_protected(ini, "username", m.username);
    read_protected(ini, "password", m.password);
}

// Step 14: the cameras the sync client and server report.
void build_sync_config(Config& cfg) {
    cfg.sync_device_id = ansi_to_utf8(cfg.device_id);
    // Rebuilt from nothing on each load, since the copied record still holds the earlier list.
    cfg.sync_cameras.clear();
    for (int i = 0; i < kCameraSlots; ++i) {
        if (!cfg.cameras[i].configured) continue;
        if (static_cast<int>(cfg.sync_cameras.size()) >= kSyncCameras) {
            log("tlx_load_config_ini: sync camera list full (%d), camera(%d) not reported",
                kSyncCameras, i);
            continue;
        }
        // The reported index is the slot number and not the position in this list. If only CAM01
        // and CAM03 exist, the entries carry 0 and 2.
        cfg.sync_cameras.push_back(SyncCamera{cfg.sync_device_id, i, cfg.cameras[i].name});
    }
}

// Switches between slave, master and standalone. The slave and master branches stop the opposite
// role before starting their own, and standalone stops both. Hooks may be unset, so each is tested
// before its call. They receive the record directly because it has not been published yet.
void run_mode(const Config& cfg, EngineHooks& hooks) {
    std::string reload = path_join(app_dir(), kMasterReload);
    switch (cfg.master.type) {
        case 1:
            log("tlx_load_config_ini: Run as Slave mode");
            if (hooks.stop_sync_server) hooks.stop_sync_server();
            if (hooks.start_sync_client) hooks.start_sync_client(cfg);
            // The reload marker matters only to a master, so the other modes remove it; a later
            // switch to master then does not find a stale one.
            delete_file(reload);
            break;
        case 2:
        case 3:
            log("tlx_load_config_ini: Run as Master mode");
            if (hooks.stop_sync_client) hooks.stop_sync_client();
            log("tlx_load_config_ini: master_reload.ini(%s)", reload.c_str());
            // A running server is stopped here only when the marker file exists. The marker is
            // deleted first, so one marker causes one stop; without it the start hook is called
            // directly.
            if (file_exists(reload)) {
                log("tlx_load_config_ini: master_reload.ini detected!!!");
                delete_file(reload);
                if (hooks.stop_sync_server) hooks.stop_sync_server();
            }
            if (hooks.start_sync_server) hooks.start_sync_server(cfg);
            break;
        default:
            log("tlx_load_config_ini: Run as Standalone mode");
            if (hooks.stop_sync_client) hooks.stop_sync_client();
            if (hooks.stop_sync_server) hooks.stop_sync_server();
            delete_file(reload);
            break;
    }
}

}  // namespace

// Copies the pointer under the lock. The caller's copy keeps that record alive after a newer one
// is published, so take it once when several values must belong together.
std::shared_ptr<const Config> config() {
    std::lock_guard<std::mutex> lock(snapshot_mu());
    return snapshot();
}

// Guards only the swap. Code that derives the next record from the current one must hold
// write_mu() from the copy to this call, or it can overwrite another update.
void publish_config(std::shared_ptr<const Config> next) {
    std::lock_guard<std::mutex> lock(snapshot_mu());
    snapshot() = std::move(next);
}

void tlx_load_config_ini(bool apply) {
    std::lock_guard<std::mutex> write_lock(write_mu());
    EngineHooks& hooks = engine().hooks;
    const std::shared_ptr<const Config> before = config();
    auto next = std::make_shared<Config>(*before);
    Config& cfg = *next;
    IniFile ini;

    std::string data_path = path_join(app_dir(), kDataIni);
    log("tlx_load_config_ini: expected ini config path(%s)", data_path.c_str());
    if (ini.load(data_path)) {
        log("tlx_load_config_ini: load %s success", data_path.c_str());
        for (int i = 0; i < kMaskCameras; ++i) {
            std::string sec = section_name("CAM-%02d", i + 1);
            cfg.mask_time_sec[i] =
                read_key_int(ini, kDataIni, sec, "mask_time_sec", cfg.mask_time_sec[i]);
        }
        cfg.max_stay_time_hour =
            read_key_int(ini, kDataIni, "FILTER", "max_stay_time_hour", cfg.max_stay_time_hour);
        cfg.disable_face_log =
            read_key_int(ini, kDataIni, "DEBUG", "disable_face_log", cfg.disable_face_log);
    } else {
        log("tlx_load_config_ini: load %s fail, use default value", data_path.c_str());
        ini.clear();
    }
    for (int d = 0; d < 7; ++d) {
        std::string sec = section_name("WEEKDAY-%d", d);
        BusinessHours& h = cfg.hours[d];
        h.enable = read_key_int(ini, kDataIni, sec, "enable", h.enable);
        h.start = read_key_int(ini, kDataIni, sec, "start_time", h.start);
        h.end = read_key_int(ini, kDataIni, sec, "end_time", h.end);
        // Opening hours that run past midnight.
        if (h.end < h.start) h.end += 2400;
    }
    log("tlx_load_config_ini: config filter.max_stay_time_hour = %d hour", cfg.max_stay_time_hour);
    cfg.httpd_port = get_httpd_port();

    std::string retail_path = path_join(app_dir(), kRetailIni);
    log("tlx_load_config_ini: expected retail ini config path(%s)", retail_path.c_str());
    ini.clear();
    if (ini.load(retail_path)) {
        log("tlx_load_config_ini: load %s success", retail_path.c_str());
        read_retail(ini, retail_path, cfg);
    } else {
        log("tlx_load_config_ini: load %s fail, use default value", retail_path.c_str());
    }

    if (apply && hooks.start_signage) hooks.start_signage(cfg);
    if (apply) delete_file(path_join(app_dir(), kWelcomeBoxStatus));
    if (apply && hooks.start_welcome_box) hooks.start_welcome_box(cfg);
    build_sync_config(cfg);
    if (apply) run_mode(cfg, hooks);

    // The device and camera writes below decide by the mode just read
    // whether they also go to the master, so they must see this load.
    publish_config(std::make_shared<Config>(cfg));
    if (apply && cfg.device_name != before->device_name) {
        log("tlx_load_config_ini: update device name");
        if (hooks.write_device_info)
            hooks.write_device_info(cfg.device_id, cfg.device_name, cfg.device_desc);
    }
    for (int i = 0; i < kCameraSlots && apply; ++i) {
        if (cfg.cameras[i].configured == before->cameras[i].configured &&
            cfg.cameras[i].name == before->cameras[i].name)
            continue;
        log("tlx_load_config_ini: update camera name");
        if (hooks.write_camera_info) hooks.write_camera_info(cfg.device_id, i, cfg.cameras[i].name);
    }

    IniFile ffc;
    if (ffc.load(path_join(app_dir(), kFfcIni))) {
        log("tlx_load_config_ini: read ffc.ini success");
        int32_t store = read_key_int(ffc, kFfcIni, "auto_enroll", "store", 0);
        int32_t group = read_key_int(ffc, kFfcIni, "auto_enroll", "group", 0);
        int32_t life = read_key_int(ffc, kFfcIni, "auto_enroll", "life", 0);
        log("tlx_load_config_ini: Store(%d) group_id(%d)", store, group);
        if (group >= 0 && group < kGroupSlots && store == 1) {
            cfg.groups[group].auto_enrolled = true;
            cfg.groups[group].life = life;
        }
    }

    publish_config(std::move(next));
    ffc_reload_ini();
}

void CheckConfigChangedProc() {
    EngineState& e = engine();
    log("CheckConfigChangedProc: **** Thread %s(%d) Startup ****", "CheckConfigChangedProc",
        thread_id());
    // The initial pause ends early when the engine closes meanwhile.
    if (e.stop_event.wait(1000)) return;
    std::string path = path_join(app_dir(), kRetailIni);
    int64_t remembered = 0;
    bool seen = false;  // the first successful query always counts as a change
    while (!e.stop_event.wait(1000)) {
        log("CheckConfigChangedProc: face log fps(%d)", e.face_log_counter.exchange(0));
        int64_t mtime = 0;
        if (!file_mtime(path, &mtime)) {
            log("CheckConfigChangedProc: stat file(%s) fail.", path.c_str());
            continue;
        }
        if (seen && mtime == remembered) continue;
        log("CheckConfigChangedProc: detect config changed, reload it");
        remembered = mtime;
        seen = true;

        IniFile ini;
        if (!ini.load(path)) {
            log("CheckConfigChangedProc: reload config ini fail");
            continue;
        }
        std::lock_guard<std::mutex> write_lock(write_mu());
        auto next = std::make_shared<Config>(*config());
        // Missing keys take their built-in values here, not the ones in force.
        const Config builtin;
        next->save_unknown =
            read_key_int(ini, kRetailIni, "GENERAL", "save_unknown", builtin.save_unknown);
        next->display_face =
            read_key_int(ini, kRetailIni, "GENERAL", "display_face", builtin.display_face);
        next->live_pic_path =
            read_key_text(ini, kRetailIni, "GENERAL", "live_pic_path", builtin.live_pic_path);
        log("CheckConfigChangedProc: save_unknown(%d) display_face(%d) live_pic_path(%s)",
            next->save_unknown, next->display_face, next->live_pic_path.c_str());
        publish_config(std::move(next));
    }
}

}  // namespace tlx

using namespace tlx;

extern "C" {

// Judges retail.ini by two keys, then either refreshes the backup or puts the backup in its place.
// The return value is 0 on all paths, so the outcome shows only in the log and the files. A
// missing retail.ini ends the check before any restore.
TLX_API int32_t tlx_check_ini(void) {
    std::string ini_path = path_join(app_dir(), kRetailIni);
    std::string bak = ini_path + ".bak";
    std::string bad = ini_path + ".badfile";
    log("tlx_check_ini: Begin check ini file: %s", ini_path.c_str());
    if (!file_exists(ini_path)) {
        log("tlx_check_ini: %s not exist. skip", ini_path.c_str());
        return 0;
    }
    bool has_backup = file_exists(bak);
    log("tlx_check_ini: Backup ini %s %s", bak.c_str(), has_backup ? " exist" : " not exist");

    IniFile ini;
    if (!ini.load(ini_path)) {
        log("tlx_check_ini: load %s fail.", ini_path.c_str());
    } else {
        // Serves as the default, so getting it back means the key is absent. A key that is present
        // but empty still passes.
        static const char kMarker[] = "aaaa";
        if (ini.get("GENERAL", "cam_count", kMarker) != kMarker &&
            ini.get("GENERAL", "keep_day", kMarker) != kMarker) {
            log("tlx_check_ini: retail.ini OK.");
            // The backup is overwritten only after both keys were found, so it does not take over
            // content that failed the check.
            copy_file(ini_path, bak);
            return 0;
        }
        log("tlx_check_ini: retail.ini content not OK");
    }

    log("tlx_check_ini: move retail.ini to retail.ini.badfile");
    // The rejected content is copied aside before the deletion, replacing an earlier .badfile copy
    // if there is one.
    copy_file(ini_path, bad);
    delete_file(ini_path);
    if (file_exists(bak)) {
        // Copies instead of moving, so the backup remains for the next time.
        if (copy_file(bak, ini_path))
            log("tlx_check_ini: restore from backup ini success");
        else
            log("tlx_check_ini: restore from backup ini fail");
    } else {
        log("tlx_check_ini: backup ini not exist");
    }
    return 0;
}

}  // extern "C"
