// Plug-in loading and dispatch. The loader reads the PLUGIN name lines of
// TallyraData.ini, opens each named shared object from the plugin folder of
// the application directory and keeps the ones whose plugin_init accepts.
// Dispatch walks the list in load order under the shared side of a
// readers-writer lock; loading and unloading change the list under its
// exclusive side, so close never unloads a library a host thread (the
// synchronous people count entry point) is still calling.
#include "core/plugins/plugins.h"

#include <dlfcn.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/config/ini.h"
#include "core/engine/engine.h"
#include "core/util/util.h"
#include "tallyra.h"

namespace tlx {

namespace {

// One opened library with the entry points found in it; a null pointer means the library does not
// export that function, so each call site tests it first. There is no destructor: copies share the
// handle, and only the explicit dlclose calls in the loader and unloader give it up.
struct Plugin {
    void* handle = nullptr;
    tlx_plugin_init_fn init = nullptr;
    tlx_plugin_insert_fn insert = nullptr;
    tlx_plugin_insert2_fn insert2 = nullptr;
    tlx_plugin_insert_people_fn insert_people = nullptr;
    tlx_plugin_insert_prodt_attention_fn insert_prodt_attention = nullptr;
    tlx_plugin_insert_human_counter_fn insert_human_counter = nullptr;
    tlx_plugin_camera_status_fn camera_status = nullptr;
    tlx_plugin_exit_fn exit = nullptr;
};

// Lock order is loader first, then lock. The any flag changes only under the exclusive side and
// tells whether entries holds something.
struct PluginList {
    // Serialises loaders and unloaders (open, tlx2_open_db and close may run
    // on different host threads); held while libraries are opened, initialised,
    // finished and closed, outside the list lock.
    std::mutex loader;
    RwLock lock;  // shared: dispatch; exclusive: changing entries
    std::vector<Plugin> entries;
    std::atomic<bool> any{false};
};

// Allocated once and never freed, so a thread still dispatching while the process exits does not
// meet a destroyed list.
PluginList& plugins() {
    static auto* p = new PluginList;
    return *p;
}

std::mutex& observer_mu() {
    static auto* m = new std::mutex;
    return *m;
}

CameraStatusObserver& camera_status_observer() {
    static auto* o = new CameraStatusObserver;
    return *o;
}

// Only plain file names reach dlopen: anything that could leave the plugin
// folder is refused.
bool plain_file_name(const std::string& name) {
    // The ".." test matches anywhere in the name, so "a..b.so" is refused as well as "../b.so",
    // while "b.so" passes.
    return name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
           name.find("..") == std::string::npos;
}

template <typename Fn>
Fn entry(void* handle, const char* name) {
    // The cast checks nothing: Fn has to match the signature the library really exports. A missing
    // symbol gives null.
    return reinterpret_cast<Fn>(dlsym(handle, name));
}

// Runs call for each entry while holding the shared side, so several threads may be inside the
// same plug-in at once. A callback must not load or unload plug-ins, since the exclusive side
// would wait for its own hold.
template <typename Call>
void each_plugin(Call call) {
    PluginList& p = plugins();
    // Only a shortcut past the lock when nothing is loaded. A thread that reads true just before
    // an unload finds the list empty under the lock and calls nothing.
    if (!p.any.load(std::memory_order_acquire)) return;
    SharedHold hold(p.lock);
    for (const Plugin& plugin : p.entries) call(plugin);
}

// Clamps instead of wrapping: 3,000,000,000 bytes are reported as 2,147,483,647, never as a
// negative length.
int32_t picture_len(const std::string& bytes) {
    return bytes.size() > static_cast<size_t>(INT32_MAX) ? INT32_MAX
                                                         : static_cast<int32_t>(bytes.size());
}

// An empty picture becomes null with length 0. The pointer belongs to the caller's string, so it
// holds only while that string lives unchanged.
const uint8_t* picture_data(const std::string& bytes) {
    return bytes.empty() ? nullptr : reinterpret_cast<const uint8_t*>(bytes.data());
}

}  // namespace

void tlx_load_plugin() {
    PluginList& p = plugins();
    std::lock_guard<std::mutex> loading(p.loader);
    {
        SharedHold hold(p.lock);
        // A second load while plug-ins are present does nothing. The loader mutex stays held, so
        // the list is still empty when the new entries are stored below.
        if (!p.entries.empty()) return;
    }
    std::string ini_path = path_join(app_dir(), "TallyraData.ini");
    IniFile ini;
    if (!ini.load(ini_path)) {
        log("tlx_load_plugin: load %s fail", ini_path.c_str());
        return;
    }
    std::string folder = path_join(app_dir(), "plugin");
    // Gathered aside, so dispatch is not held up by slow opens and inits and never sees a
    // half-filled list.
    std::vector<Plugin> loaded;
    for (const std::string& name : ini.get_all("PLUGIN", "name")) {
        if (!plain_file_name(name)) {
            log("tlx_load_plugin: refuse plugin name(%s)", name.c_str());
            continue;
        }
        std::string path = path_join(folder, name);
        // RTLD_NOW makes an unresolved function fail here, not in the middle of a later dispatch.
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            log("tlx_load_plugin: Load plugin(%s) fail", path.c_str());
            continue;
        }
        Plugin plugin;
        plugin.handle = handle;
        plugin.init = entry<tlx_plugin_init_fn>(handle, "plugin_init");
        plugin.insert = entry<tlx_plugin_insert_fn>(handle, "plugin_insert");
        plugin.insert2 = entry<tlx_plugin_insert2_fn>(handle, "plugin_insert2");
        plugin.insert_people = entry<tlx_plugin_insert_people_fn>(handle, "plugin_insert_people");
        plugin.insert_prodt_attention =
            entry<tlx_plugin_insert_prodt_attention_fn>(handle, "plugin_insert_prodt_attention");
        plugin.insert_human_counter =
            entry<tlx_plugin_insert_human_counter_fn>(handle, "plugin_insert_human_counter");
        plugin.camera_status = entry<tlx_plugin_camera_status_fn>(handle, "plugin_camera_status");
        plugin.exit = entry<tlx_plugin_exit_fn>(handle, "plugin_exit");
        // A library without plugin_init is accepted; a non-zero result refuses it, and it is
        // closed without a call to plugin_exit.
        if (plugin.init != nullptr && plugin.init() != 0) {
            log("tlx_load_plugin: plugin(%s) init fail", path.c_str());
            dlclose(handle);
            continue;
        }
        loaded.push_back(plugin);
    }
    // The list stays empty, so a later call reads the ini file again.
    if (loaded.empty()) return;
    ExclusiveHold hold(p.lock);
    p.entries = std::move(loaded);
    p.any.store(true, std::memory_order_release);
}

void tlx_unload_plugin() {
    PluginList& p = plugins();
    std::lock_guard<std::mutex> loading(p.loader);
    std::vector<Plugin> leaving;
    {
        // Waits for dispatches in progress; later ones find the list empty.
        ExclusiveHold hold(p.lock);
        // Swapping the entries out lets the exclusive hold end before the exit functions run.
        leaving.swap(p.entries);
        p.any.store(false, std::memory_order_release);
    }
    for (const Plugin& plugin : leaving) {
        // Must come before dlclose, which may unmap the code that exit points to.
        if (plugin.exit != nullptr) plugin.exit();
        dlclose(plugin.handle);
    }
}

// Waits for an observer call in progress. The observer must not call this itself, as the mutex is
// not recursive.
void set_camera_status_observer(CameraStatusObserver observer) {
    std::lock_guard<std::mutex> lock(observer_mu());
    camera_status_observer() = std::move(observer);
}

void plugins_face(const void* face_record_a, const void* face_extra_data,
                  const std::string& snapshot, const std::string& enroll_picture) {
    FaceRecordA record;
    FaceExtraData extra;
    // The caller's pointer needs no particular alignment but must cover the whole record. Plug-ins
    // then get their own copies by value.
    memcpy(&record, face_record_a, sizeof record);
    memcpy(&extra, face_extra_data, sizeof extra);
    each_plugin([&](const Plugin& plugin) {
        if (plugin.insert != nullptr) plugin.insert(record, extra);
        // A plug-in exporting both functions gets the face twice, first without pictures and then
        // with them.
        if (plugin.insert2 != nullptr)
            plugin.insert2(record, extra, picture_data(snapshot), picture_len(snapshot),
                           picture_data(enroll_picture), picture_len(enroll_picture));
    });
}

void plugins_face_only(const void* face_record_a, const void* face_extra_data) {
    FaceRecordA record;
    FaceExtraData extra;
    memcpy(&record, face_record_a, sizeof record);
    memcpy(&extra, face_extra_data, sizeof extra);
    each_plugin([&](const Plugin& plugin) {
        if (plugin.insert != nullptr) plugin.insert(record, extra);
    });
}

// The answer can be out of date by the time it is used; each_plugin checks again.
bool plugins_any_loaded() {
    return plugins().any.load(std::memory_order_acquire);
}

void plugins_people(const void* people_record_a) {
    PeopleCountRecordA record;
    memcpy(&record, people_record_a, sizeof record);
    each_plugin([&](const Plugin& plugin) {
        if (plugin.insert_people != nullptr) plugin.insert_people(record);
    });
}

void plugins_heatmap(const void* heatmap_record_a) {
    HeatmapRecordA record;
    memcpy(&record, heatmap_record_a, sizeof record);
    each_plugin([&](const Plugin& plugin) {
        if (plugin.insert_prodt_attention != nullptr) plugin.insert_prodt_attention(record);
    });
}

void plugins_human_counter(const void* human_count_record_a) {
    HumanCountRecordA record;
    memcpy(&record, human_count_record_a, sizeof record);
    each_plugin([&](const Plugin& plugin) {
        if (plugin.insert_human_counter != nullptr) plugin.insert_human_counter(record);
    });
}

void plugins_camera_status(int32_t status, int32_t cam_idx, const char* addr) {
    {
        std::lock_guard<std::mutex> lock(observer_mu());
        if (camera_status_observer()) camera_status_observer()(status, cam_idx, addr);
    }
    each_plugin([&](const Plugin& plugin) {
        if (plugin.camera_status != nullptr) plugin.camera_status(status, cam_idx, addr);
    });
}

namespace {

// The initialiser runs during static initialisation and registers the loader and unloader, so the
// engine reaches them through its hooks. The bool exists only to make that happen.
const bool kRegistered = [] {
    engine().hooks.load_plugins = tlx_load_plugin;
    engine().hooks.unload_plugins = tlx_unload_plugin;
    return true;
}();

}  // namespace

}  // namespace tlx
