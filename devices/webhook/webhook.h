// The signage webhook table: one URL per camera, loaded from the cameras'
// orvo_signage values in retail.ini by tlx_webhook_orvosignage_update. The
// engine only keeps the table; nothing delivers to the URLs (see
// docs/devices.md).
#pragma once

#include <string>

namespace tlx {

constexpr int MAX_WEBHOOK_COUNT = 64;
// Longest URL kept, in bytes of UTF-8; longer values are cut.
constexpr size_t kWebhookUrlMax = 255;

// Entry cam_idx of the table: empty when it was never set or cam_idx is
// outside 0 .. MAX_WEBHOOK_COUNT - 1. Safe on any thread.
std::string orvosignage_webhook(int cam_idx);

// A URL as the log shows it: the password of a user:password@ part is
// replaced by "***", the rest kept.
std::string webhook_url_for_log(const std::string& url);

}  // namespace tlx
