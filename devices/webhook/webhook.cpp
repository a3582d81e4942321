// The signage webhook table and its export. The table lives for the life of
// the module; entries are only ever set or replaced, never cleared, so a
// camera whose value disappears keeps the URL it had. One lock serialises
// whole calls of the export: each call reads the file and applies it as one
// step, so the last call's file is what the table holds.
#include "devices/webhook/webhook.h"

#include <stdio.h>

#include <mutex>

#include "core/config/ini.h"
#include "core/util/util.h"
#include "tallyra.h"

namespace tlx {

namespace {

struct WebhookTable {
    std::mutex mu;
    std::string urls[MAX_WEBHOOK_COUNT];
};

// Never destroyed: a host thread may still call the export during exit.
WebhookTable& table() {
    static auto* t = new WebhookTable;
    return *t;
}

}  // namespace

std::string orvosignage_webhook(int cam_idx) {
    if (cam_idx < 0 || cam_idx >= MAX_WEBHOOK_COUNT) return std::string();
    WebhookTable& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    return t.urls[cam_idx];
}

std::string webhook_url_for_log(const std::string& url) {
    size_t scheme = url.find("://");
    size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    // The user part ends at the last '@' of the authority.
    size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start) return url;
    size_t colon = url.find(':', start);
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}

}  // namespace tlx

using namespace tlx;

extern "C" {

TLX_API int32_t tlx_webhook_orvosignage_update(void) {
    WebhookTable& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    IniFile ini;
    // A file that does not load leaves every key missing below, so nothing
    // is set and the table stays as it was.
    if (!ini.load(path_join(app_dir(), "retail.ini"))) {
        log("tlx_webhook_orvosignage_update: Load retail ini fail");
    }
    int32_t cam_count = ini.get_int("GENERAL", "cam_count", 0);
    if (cam_count >= MAX_WEBHOOK_COUNT) {
        log("tlx_webhook_orvosignage_update: cam_count(%d) over MAX_WEBHOOK_COUNT(%d)", cam_count,
            MAX_WEBHOOK_COUNT);
        cam_count = MAX_WEBHOOK_COUNT;
    }
    for (int32_t n = 0; n < cam_count; ++n) {
        char section[16];
        snprintf(section, sizeof section, "CAM%02d", n + 1);
        std::string url = ini.get(section, "orvo_signage", "");
        if (url.empty()) continue;
        t.urls[n] = utf8_cut(ansi_to_utf8(url), kWebhookUrlMax);
        log("tlx_webhook_orvosignage_update: set orvosignage webhook[%d]: %s", n,
            webhook_url_for_log(t.urls[n]).c_str());
    }
    return 0;
}

}  // extern "C"
