// Configuration snapshot and loader.
#include "core/config/config.h"

#include <mutex>

#include "core/engine/engine.h"
#include "core/util/util.h"

namespace tlx {

namespace {
std::mutex& snapshot_mu() {
    static auto* m = new std::mutex;
    return *m;
}
std::shared_ptr<const Config>& snapshot() {
    static auto* s = new std::shared_ptr<const Config>(std::make_shared<Config>());
    return *s;
}
}  // namespace

std::shared_ptr<const Config> config() {
    std::lock_guard<std::mutex> lock(snapshot_mu());
    return snapshot();
}

void publish_config(std::shared_ptr<const Config> next) {
    std::lock_guard<std::mutex> lock(snapshot_mu());
    snapshot() = std::move(next);
}

void tlx_load_config_ini() {}

void CheckConfigChangedProc() {
    log("CheckConfigChangedProc: **** Thread %s(%d) Startup ****", "CheckConfigChangedProc",
        thread_id());
    while (!engine().stop_event.wait(1000)) {
    }
}

}  // namespace tlx
