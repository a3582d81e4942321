// A plain host of the library (no test framework, public header only) that
// opens the engine on the application directory it is given in TLX_APP_DIR,
// optionally sets up rules and sends one system event, closes and returns
// from main. The test that runs it checks the exit status: whatever the
// library registered for exit or unload must run cleanly after the TLS
// library's own exit-time clean-up.
//
//   exit_host_linked linked          the library linked in
//   exit_host_linked linked-rules    the same, with rules.ini set up and an event sent
//   exit_host_dl dlopen LIB          loaded with dlopen and unloaded with dlclose
//   exit_host_dl dlopen-rules LIB
//
// With rules, the host waits (bounded) for the file "host-go" in the
// application directory before closing: the test writes it once its peers
// have seen the notification and the box exchange.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "tallyra.h"

namespace {

struct Api {
    int32_t (*open_db)(const char*);
    int32_t (*close_db)();
    int32_t (*setup)(const char*, CondActionCallback, void*);
    int32_t (*sys_log)(const SysLogRecordA*);
};

template <typename F>
bool sym(void* lib, const char* name, F& out) {
    out = reinterpret_cast<F>(dlsym(lib, name));
    if (out == nullptr) fprintf(stderr, "missing %s\n", name);
    return out != nullptr;
}

int run(const Api& api, const std::string& dir, bool rules) {
    if (rules && api.setup((dir + "/rules.ini").c_str(), nullptr, nullptr) != 0) return 3;
    if (api.open_db((dir + "/DB/retail.db").c_str()) != 0) return 4;
    if (rules) {
        SysLogRecordA ev;
        memset(&ev, 0, sizeof ev);
        strcpy(ev.device_id, "dev-exit");
        time_t now = time(nullptr);
        struct tm lt;
        localtime_r(&now, &lt);
        memcpy(&ev.time, &lt, sizeof ev.time);
        ev.category = 100;
        ev.event_id = 104;
        if (api.sys_log(&ev) != 0) return 5;
        std::string go = dir + "/host-go";
        for (int i = 0; i < 1000 && access(go.c_str(), F_OK) != 0; ++i) usleep(10000);
    }
    if (api.close_db() != 0) return 6;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const char* dir = getenv("TLX_APP_DIR");
    if (dir == nullptr) return 2;
    std::string mode = argv[1];
    bool rules = mode.find("-rules") != std::string::npos;
#ifdef TLX_EXIT_HOST_LINKED
    if (mode.rfind("linked", 0) == 0) {
        Api api{tlx_open_dbU8, tlx_close_db, tlx_cond_setup, tlx_sys_log_updateA};
        return run(api, dir, rules);
    }
    return 2;
#else
    if (mode.rfind("dlopen", 0) != 0) return 2;
    if (argc != 3) return 2;
    void* lib = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 2;
    }
    Api api{};
    if (!sym(lib, "tlx_open_dbU8", api.open_db) || !sym(lib, "tlx_close_db", api.close_db) ||
        !sym(lib, "tlx_cond_setup", api.setup) || !sym(lib, "tlx_sys_log_updateA", api.sys_log))
        return 2;
    int rc = run(api, dir, rules);
    if (dlclose(lib) != 0) return 7;
    return rc;
#endif
}
