// The host program's engine log: the engine's lines, through its log
// callback, into DIR/tallyra.log with the time and level in front, rotated by
// size (tallyra.log.1 is the newest old file). A command may also watch every
// line the engine logs, whatever the file's level.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "cli.h"

namespace tallyra_cli {

namespace {

struct LogFile {
    std::mutex mu;
    std::string path;  // empty: the engine writes to the sink TLX_LOG chose
    FILE* f = nullptr;
    long size = 0;
    long max_size = kDefaultLogSize;
    int keep = kDefaultLogKeep;
    int level = TLX_LOG_INFO;
    std::function<void(const char*)> watch;
};

// Never destroyed: the library's own exit steps may still log after this
// program's static objects are gone.
LogFile& g_log = *new LogFile;

const char* level_name(int32_t level) {
    switch (level) {
        case TLX_LOG_ERROR:
            return "error";
        case TLX_LOG_WARNING:
            return "warning";
        case TLX_LOG_INFO:
            return "info";
        default:
            return "debug";
    }
}

// Called with g_log.mu held.
void rotate() {
    if (g_log.f) fclose(g_log.f);
    g_log.f = nullptr;
    for (int i = g_log.keep - 1; i >= 1; --i)
        rename((g_log.path + "." + std::to_string(i)).c_str(),
               (g_log.path + "." + std::to_string(i + 1)).c_str());
    if (g_log.keep > 0)
        rename(g_log.path.c_str(), (g_log.path + ".1").c_str());
    else
        remove(g_log.path.c_str());
    g_log.f = fopen(g_log.path.c_str(), "a");
    g_log.size = 0;
}

void on_line(void*, int32_t level, const char* line) {
    std::lock_guard<std::mutex> lock(g_log.mu);
    if (g_log.watch) g_log.watch(line);
    if (g_log.path.empty() || level > g_log.level) return;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm {};
    localtime_r(&tv.tv_sec, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    char head[64];
    int n = snprintf(head, sizeof head, "%s.%03d %s ", stamp, static_cast<int>(tv.tv_usec / 1000),
                     level_name(level));
    long len = n + static_cast<long>(strlen(line)) + 1;
    if (g_log.f && g_log.size > 0 && g_log.size + len > g_log.max_size) rotate();
    if (g_log.f == nullptr) return;
    fprintf(g_log.f, "%s%s\n", head, line);
    fflush(g_log.f);
    g_log.size += len;
}

// The threshold the engine applies: the file's level, or every line while a
// command watches them.
void apply_level() {
    int level;
    {
        std::lock_guard<std::mutex> lock(g_log.mu);
        level = g_log.watch ? TLX_LOG_DEBUG : g_log.level;
    }
    tlx_set_log_level(level);
}

}  // namespace

bool parse_log_level(const std::string& text, int& level) {
    static const char* const kNames[] = {"none", "error", "warning", "info", "debug"};
    for (int i = 0; i < 5; ++i)
        if (text == kNames[i]) {
            level = i;
            return true;
        }
    return false;
}

void use_app_log(const Options& o) {
    {
        std::lock_guard<std::mutex> lock(g_log.mu);
        const char* sel = getenv("TLX_LOG");
        const char* env_level = getenv("TLX_LOG_LEVEL");
        int level = TLX_LOG_INFO;
        if (o.log_level >= 0 || env_level == nullptr || !parse_log_level(env_level, level))
            level = o.log_level >= 0 ? o.log_level : TLX_LOG_INFO;
        g_log.level = level;
        g_log.max_size = o.log_size;
        g_log.keep = o.log_keep;
        if ((sel == nullptr || *sel == '\0') && g_log.path.empty()) {
            g_log.path = o.app_dir + "/tallyra.log";
            g_log.f = fopen(g_log.path.c_str(), "a");
            struct stat sb;
            g_log.size = g_log.f && stat(g_log.path.c_str(), &sb) == 0 ? sb.st_size : 0;
        }
    }
    // Not under g_log.mu: setting the callback waits for lines in progress,
    // which take it.
    tlx_set_log_callback(on_line, nullptr);
    apply_level();
}

const std::string& engine_log_path() {
    static const std::string kNone;
    if (!g_log.path.empty()) return g_log.path;
    const char* sel = getenv("TLX_LOG");
    static std::string chosen;
    if (sel && *sel && strcmp(sel, "syslog") != 0 && strcmp(sel, "stderr") != 0 &&
        strcmp(sel, "none") != 0) {
        chosen = sel;
        return chosen;
    }
    return kNone;
}

void watch_engine_log(std::function<void(const char* line)> fn) {
    {
        std::lock_guard<std::mutex> lock(g_log.mu);
        g_log.watch = std::move(fn);
    }
    apply_level();
}

}  // namespace tallyra_cli
