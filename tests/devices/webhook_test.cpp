// The signage webhook table: loading from retail.ini with its 64-entry
// bound, entries that are only ever replaced, a file that cannot be read,
// concurrent calls, and URLs as the log shows them.
#include "devices/webhook/webhook.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"
#include "tallyra.h"

using tlx::orvosignage_webhook;
using tlx_test::LogCapture;
using tlx_test::write_file;

namespace {

// retail.ini with cam_count and one orvo_signage value per listed camera
// (1-based); an empty URL writes the key with no value.
void write_cameras(int cam_count, const std::vector<std::pair<int, std::string>>& urls) {
    std::string ini = "[GENERAL]\ncam_count = " + std::to_string(cam_count) + "\n";
    for (const auto& u : urls) {
        char section[16];
        snprintf(section, sizeof section, "[CAM%02d]\n", u.first);
        ini += section + std::string("orvo_signage = ") + u.second + "\n";
    }
    // Renamed into place, so a concurrent load reads one whole version.
    write_file("retail.ini.tmp", ini);
    ASSERT_EQ(
        rename(tlx_test::path("retail.ini.tmp").c_str(), tlx_test::path("retail.ini").c_str()), 0);
}

std::string url_of(int cam) {
    return "http://10.0.0.9:8080/hook/" + std::to_string(cam);
}

}  // namespace

TEST(SignageWebhook, SeventyCamerasLoadTheFirstSixtyFour) {
    std::vector<std::pair<int, std::string>> urls;
    for (int cam = 1; cam <= 70; ++cam) urls.emplace_back(cam, url_of(cam));
    write_cameras(70, urls);
    LogCapture logs;
    EXPECT_EQ(tlx_webhook_orvosignage_update(), 0);
    EXPECT_TRUE(
        logs.contains("tlx_webhook_orvosignage_update: cam_count(70) over MAX_WEBHOOK_COUNT(64)"));
    for (int n = 0; n < 64; ++n) EXPECT_EQ(orvosignage_webhook(n), url_of(n + 1)) << n;
    EXPECT_TRUE(logs.contains("tlx_webhook_orvosignage_update: set orvosignage webhook[63]: " +
                              url_of(64)));
    EXPECT_FALSE(
        logs.contains_prefix("tlx_webhook_orvosignage_update: set orvosignage webhook[64]"));
    EXPECT_EQ(orvosignage_webhook(64), "");
    EXPECT_EQ(orvosignage_webhook(-1), "");
}

TEST(SignageWebhook, EntriesAreReplacedNeverCleared) {
    write_cameras(4, {{1, url_of(1)}, {3, url_of(3)}, {4, url_of(4)}});
    ASSERT_EQ(tlx_webhook_orvosignage_update(), 0);
    EXPECT_EQ(orvosignage_webhook(0), url_of(1));
    EXPECT_EQ(orvosignage_webhook(1), "");
    EXPECT_EQ(orvosignage_webhook(2), url_of(3));

    // CAM03 changes, CAM01 loses its value, CAM04 falls outside cam_count,
    // CAM02 gains one that is longer than the table keeps.
    std::string long_url = "http://signage.example/" + std::string(300, 'a');
    write_cameras(3, {{1, ""}, {2, long_url}, {3, "http://10.0.0.3/new"}, {4, "http://gone"}});
    LogCapture logs;
    ASSERT_EQ(tlx_webhook_orvosignage_update(), 0);
    EXPECT_EQ(orvosignage_webhook(2), "http://10.0.0.3/new");
    EXPECT_EQ(orvosignage_webhook(0), url_of(1));
    EXPECT_EQ(orvosignage_webhook(3), url_of(4));
    EXPECT_EQ(orvosignage_webhook(1), long_url.substr(0, tlx::kWebhookUrlMax));
    EXPECT_TRUE(logs.contains(
        "tlx_webhook_orvosignage_update: set orvosignage webhook[2]: http://10.0.0.3/new"));
    EXPECT_FALSE(
        logs.contains_prefix("tlx_webhook_orvosignage_update: set orvosignage webhook[0]"));
    EXPECT_EQ(logs.count("tlx_webhook_orvosignage_update: Load retail ini fail"), 0u);
}

TEST(SignageWebhook, UnreadableFileLoadsNothing) {
    write_cameras(2, {{1, url_of(1)}});
    ASSERT_EQ(tlx_webhook_orvosignage_update(), 0);

    // Missing, then a folder in its place: neither loads.
    ASSERT_EQ(remove(tlx_test::path("retail.ini").c_str()), 0);
    LogCapture logs;
    EXPECT_EQ(tlx_webhook_orvosignage_update(), 0);
    ASSERT_EQ(mkdir(tlx_test::path("retail.ini").c_str(), 0755), 0);
    EXPECT_EQ(tlx_webhook_orvosignage_update(), 0);
    EXPECT_EQ(logs.count("tlx_webhook_orvosignage_update: Load retail ini fail"), 2u);
    EXPECT_FALSE(logs.contains_prefix("tlx_webhook_orvosignage_update: set"));
    EXPECT_EQ(orvosignage_webhook(0), url_of(1));
    EXPECT_EQ(orvosignage_webhook(1), "");
}

// Callers of the export race each other and readers of the table while the
// file alternates between two complete versions: every entry read is one of
// the two URLs, whole, and after the last call the table holds the last file.
TEST(SignageWebhook, ConcurrentCallsKeepEveryEntryWhole) {
    const int kCams = 64;
    auto version = [&](char v) {
        std::vector<std::pair<int, std::string>> urls;
        for (int cam = 1; cam <= kCams; ++cam) urls.emplace_back(cam, url_of(cam) + v);
        return urls;
    };
    write_cameras(kCams, version('a'));
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 40; ++k) tlx_webhook_orvosignage_update();
        });
    }
    threads.emplace_back([&] {
        while (!stop) {
            for (int n = 0; n < kCams; ++n) {
                std::string u = orvosignage_webhook(n);
                if (!u.empty() && u != url_of(n + 1) + "a" && u != url_of(n + 1) + "b") ++torn;
            }
        }
    });
    for (int k = 0; k < 20; ++k) write_cameras(kCams, version(k % 2 ? 'a' : 'b'));
    for (size_t i = 0; i < 4; ++i) threads[i].join();
    stop = true;
    threads.back().join();
    EXPECT_EQ(torn.load(), 0);

    write_cameras(kCams, version('b'));
    ASSERT_EQ(tlx_webhook_orvosignage_update(), 0);
    for (int n = 0; n < kCams; ++n) EXPECT_EQ(orvosignage_webhook(n), url_of(n + 1) + "b");
}

TEST(SignageWebhook, LogHidesThePasswordOfAUrl) {
    struct Case {
        const char* url;
        const char* logged;
    } cases[] = {
        {"http://10.0.0.1/hook", "http://10.0.0.1/hook"},
        {"https://user:secret@host:8443/p?q=a@b", "https://user:***@host:8443/p?q=a@b"},
        {"https://user@host/p", "https://user@host/p"},
        {"user:pw@host", "user:***@host"},
        {"http://host:80/a@b:c", "http://host:80/a@b:c"},
        {"http://a:b@c@host/", "http://a:***@host/"},
    };
    for (const Case& c : cases) EXPECT_EQ(tlx::webhook_url_for_log(c.url), c.logged) << c.url;

    write_cameras(1, {{1, "https://user:secret@host/p"}});
    LogCapture logs;
    ASSERT_EQ(tlx_webhook_orvosignage_update(), 0);
    EXPECT_TRUE(logs.contains(
        "tlx_webhook_orvosignage_update: set orvosignage webhook[0]: https://user:***@host/p"));
    EXPECT_EQ(orvosignage_webhook(0), "https://user:secret@host/p");
}
