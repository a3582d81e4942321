// Unloading the library with rules threads running: a host loads the
// engine with dlopen, sets up rules (the monitor thread starts), lets a
// notification hang on a web server that never answers, closes the
// database and unloads the library. Every thread the library started must
// be gone when dlclose returns, and the process must go on unharmed.
// A plain program (no test framework): it loads the shared library itself.
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tallyra.h"

namespace {

int failures = 0;
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

int thread_count() {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

bool wait_for(int want, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        if (thread_count() == want) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return thread_count() == want;
}

void write(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

template <typename F>
F sym(void* lib, const char* name) {
    void* p = dlsym(lib, name);
    if (!p) {
        fprintf(stderr, "missing %s\n", name);
        exit(2);
    }
    return reinterpret_cast<F>(p);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    setenv("TZ", "Europe/Berlin", 1);
    setenv("TLX_LOG", "none", 0);
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tlx-unload-XXXXXX";
    std::string dir = mkdtemp(tmpl.data()) ? tmpl : "";
    if (dir.empty()) return 2;
    setenv("TLX_APP_DIR", dir.c_str(), 1);

    // A web server that accepts connections (the kernel does, from the
    // backlog) and never answers.
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd, 16) != 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 2;
    mkdir((dir + "/Apache").c_str(), 0700);
    mkdir((dir + "/Apache/conf").c_str(), 0700);
    write(dir + "/Apache/conf/httpd.conf", "Listen " + std::to_string(ntohs(addr.sin_port)) + "\n");
    write(dir + "/retail.ini", "[GENERAL]\ndevice_id=dev-unload\n");
    // Every listed system event sends a chat notification ("aGk=" is "hi").
    write(dir + "/rules.ini",
          "[TRIGGER]\ncount=1\n[TRIGGER-0]\nenable=1\ncam_idx=0\nevent_type=1001\nvalue1=0\n"
          "action_idx=0\n[ACTION-0]\naction_type=3\nvalue1=1\nvalue2=aGk=\n");

    // A sanitizer starts a thread of its own with the first thread the
    // process makes: let that happen before counting.
    std::thread([] {}).join();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int before = thread_count();
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 2;
    }
    auto setup = sym<int32_t (*)(const char*, CondActionCallback, void*)>(lib, "tlx_cond_setup");
    auto open_db = sym<int32_t (*)(const char*)>(lib, "tlx_open_dbU8");
    auto close_db = sym<int32_t (*)()>(lib, "tlx_close_db");
    auto sys_log = sym<int32_t (*)(const SysLogRecordA*)>(lib, "tlx_sys_log_updateA");

    CHECK(setup((dir + "/rules.ini").c_str(), nullptr, nullptr) == 0);
    CHECK(thread_count() > before);  // the monitor thread
    CHECK(open_db((dir + "/DB/retail.db").c_str()) == 0);
    SysLogRecordA ev;
    memset(&ev, 0, sizeof ev);
    strcpy(ev.device_id, "dev-unload");
    time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    memcpy(&ev.time, &lt, sizeof ev.time);
    ev.category = 100;
    ev.event_id = 104;
    CHECK(sys_log(&ev) == 0);
    // The notification reaches the server and hangs there.
    bool connected = false;
    for (int i = 0; i < 500 && !connected; ++i) {
        sockaddr_in peer{};
        socklen_t pl = sizeof peer;
        struct timeval tv = {0, 20000};
        setsockopt(lfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        int c = accept(lfd, reinterpret_cast<sockaddr*>(&peer), &pl);
        if (c >= 0) connected = true;  // kept open, never answered
    }
    CHECK(connected);
    CHECK(close_db() == 0);

    auto t0 = std::chrono::steady_clock::now();
    CHECK(dlclose(lib) == 0);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    CHECK(ms < 10000);  // the hanging post is abandoned, not waited out (30 s)
    CHECK(wait_for(before, 2000));
    CHECK(dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD) == nullptr);  // really unloaded
    // The process goes on: nothing of the library runs any more.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    CHECK(thread_count() == before);
    fprintf(stderr, "threads before %d, after %d, dlclose took %lld ms\n", before, thread_count(),
            static_cast<long long>(ms));
    close(lfd);
    return failures == 0 ? 0 : 1;
}
