// tallyra run --metrics: the page a Prometheus server scrapes and the health
// check, against real processes: tallyra itself (a standalone engine, or a
// master and its slave), promtool's checker and a Prometheus server, each
// on loopback and stopped by the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/util/util.h"
#include "notify/notify.h"
#include "support/child.h"
#include "support/support.h"
#include "sync/sync.h"

namespace {

constexpr const char* kPromtool = "/usr/bin/promtool";
constexpr const char* kPrometheus = "/usr/bin/prometheus";

class Tallyra : public tlx_test::Child {
  public:
    explicit Tallyra(const std::vector<std::string>& args) : tlx_test::Child(TALLYRA_BIN, args) {}
    // The port of the metrics page once the program has printed it, else 0.
    int metrics_port() const {
        const std::string mark = "run: metrics on http://127.0.0.1:";
        std::string text = out();
        size_t at = text.find(mark);
        return at == std::string::npos ? 0 : atoi(text.c_str() + at + mark.size());
    }
};

struct Reply {
    int code = 0;
    std::string body;
};

Reply get(const std::string& url) {
    tlx::HttpRequest req;
    req.kind = tlx::HTTP_GET_QUERY;
    req.url = url;
    req.timeout_ms = 5000;
    tlx::HttpResponse rsp;
    tlx::curl_do_request(req, rsp);
    return Reply{rsp.http_code, rsp.body};
}

// A loopback port free a moment ago, for a server that takes no port 0.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// The value of one sample line of a page ("name{labels} value"), -1 if none.
double sample(const std::string& page, const std::string& series) {
    size_t at = 0;
    while ((at = page.find(series + " ", at)) != std::string::npos) {
        if (at == 0 || page[at - 1] == '\n') return atof(page.c_str() + at + series.size() + 1);
        at += series.size();
    }
    return -1;
}

std::string queue_events(int n) {
    std::string events;
    for (int i = 0; i < n; ++i)
        events +=
            "{\"kind\":\"queue\",\"time\":\"2024-05-17 10:00:" + std::string(i < 10 ? "0" : "") +
            std::to_string(i) +
            "\",\"cam\":0,\"length\":2,\"max_length\":5,\"max_checkout_sec\":180}\n";
    return events;
}

// promtool's verdict on a page: its exit status and what it said.
int promtool_check(const std::string& page, std::string& said) {
    tlx_test::write_file("page.prom", page);
    tlx_test::Child c("/bin/sh", {"-c", std::string("exec ") + kPromtool + " check metrics < " +
                                            tlx_test::path("page.prom")});
    int rc = c.stop(0, 30000);
    said = c.out() + c.err();
    return rc;
}

// A standalone engine fed 30 queue samples: the page counts them under their
// kind, the health check answers 200, other paths 404, and the page passes
// promtool's checks.
TEST(Metrics, ThePageCountsWhatWasStoredAndPassesPromtool) {
    tlx_test::write_file("events.jsonl", queue_events(30));
    Tallyra t({"run", "--app-dir", tlx_test::path("app"), "--replay",
               tlx_test::path("events.jsonl"), "--rate", "1000", "--status-every", "1", "--metrics",
               "127.0.0.1:0"});
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(tlx_test::wait_until([&] { return t.says("run: idle, queued 30,"); }, 15000))
        << t.out() << t.err();
    int port = t.metrics_port();
    ASSERT_GT(port, 0) << t.out();
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    Reply page;
    ASSERT_TRUE(tlx_test::wait_until(
        [&] {
            page = get(base + "/metrics");
            return sample(page.body, "tallyra_records_stored_total{kind=\"queue\"}") == 30;
        },
        10000))
        << page.code << "\n"
        << page.body;
    EXPECT_EQ(page.code, 200);
    struct Series {
        const char* name;
        double value;
    } expected[] = {{"tallyra_engine_open", 1},
                    {"tallyra_records_queued_total", 30},
                    {"tallyra_records_stored_total{kind=\"face\"}", 0},
                    {"tallyra_records_refused_total", 0},
                    {"tallyra_queue_depth", 0},
                    {"tallyra_sync_backlog_objects", -1},
                    {"tallyra_sync_server_clients", 0},
                    {"tallyra_rule_matches_total{family=\"queue\"}", 0}};
    for (const Series& s : expected) EXPECT_EQ(sample(page.body, s.name), s.value) << s.name;
    EXPECT_GE(sample(page.body, "tallyra_batch_commit_seconds_count"), 1);
    EXPECT_GT(sample(page.body, "tallyra_batch_commit_seconds_sum"), 0);
    EXPECT_NE(page.body.find("# TYPE tallyra_batch_commit_seconds summary"), std::string::npos);

    Reply health = get(base + "/healthz");
    EXPECT_EQ(health.code, 200);
    EXPECT_EQ(health.body, "ok\n");
    EXPECT_EQ(get(base + "/other").code, 404);

    EXPECT_EQ(t.stop(SIGTERM), 0);
    if (access(kPromtool, X_OK) != 0) GTEST_SKIP() << kPromtool << " is not installed";
    std::string said;
    EXPECT_EQ(promtool_check(page.body, said), 0) << said << page.body;
}

// Another program holding the database's write lock keeps the writer from
// committing: with records waiting the health check turns to 503 once the
// writer has made no progress for its interval, and back to 200 once the
// lock is gone and the records are committed.
TEST(Metrics, HealthCheckFailsWhileTheWriterCannotCommit) {
    tlx_test::write_file("events.jsonl", queue_events(60));
    Tallyra t({"run", "--app-dir", tlx_test::path("app"), "--replay",
               tlx_test::path("events.jsonl"), "--rate", "2", "--metrics", "127.0.0.1:0"});
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(tlx_test::wait_until([&] { return t.metrics_port() > 0; }, 10000)) << t.err();
    std::string health = "http://127.0.0.1:" + std::to_string(t.metrics_port()) + "/healthz";
    EXPECT_EQ(get(health).code, 200);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(tlx_test::path("app/DB/retail.db").c_str(), &other), SQLITE_OK);
    sqlite3_busy_timeout(other, 10000);
    ASSERT_EQ(sqlite3_exec(other, "begin immediate", nullptr, nullptr, nullptr), SQLITE_OK);
    Reply r;
    EXPECT_TRUE(tlx_test::wait_until(
        [&] {
            r = get(health);
            return r.code == 503;
        },
        30000));
    EXPECT_EQ(r.body.rfind("writer behind for ", 0), 0u) << r.body;
    sqlite3_exec(other, "rollback", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_TRUE(tlx_test::wait_until([&] { return get(health).code == 200; }, 30000));
    EXPECT_EQ(t.stop(SIGTERM), 0);
    EXPECT_TRUE(t.says(", discarded 0,")) << t.out();
}

// A master and its slave, each a tallyra run with a page: the slave shows
// its link and an empty backlog once delivered, the master the logged-in
// slave and the objects received under its device_id; both pages pass
// promtool's checks.
TEST(Metrics, MasterAndSlavePagesShowTheSyncState) {
    if (access(kPromtool, X_OK) != 0) GTEST_SKIP() << kPromtool << " is not installed";
    int sync_port = free_port();
    ASSERT_GT(sync_port, 0);
    std::string user = tlx::encipher_config_value("slave");
    std::string password = tlx::encipher_config_value("pw");
    tlx_test::write_file("master/retail.ini",
                         "[GENERAL]\ndevice_id=master-1\ncam_count=1\n\n[MASTER-CONN]\ntype=2\n"
                         "port=" +
                             std::to_string(sync_port) + "\nusername=" + user +
                             "\npassword=" + password + "\n");
    tlx_test::write_file("slave/retail.ini",
                         "[GENERAL]\ndevice_id=slave-1\ndevice_name=Slave shop\ncam_count=1\n\n"
                         "[CAM01]\ncam_name=Door\n\n[MASTER-CONN]\ntype=1\naddr=127.0.0.1\nport=" +
                             std::to_string(sync_port) + "\nusername=" + user +
                             "\npassword=" + password + "\n");
    tlx_test::write_file("slave-events.jsonl", queue_events(20));
    Tallyra master({"run", "--app-dir", tlx_test::path("master"), "--metrics", "127.0.0.1:0"});
    ASSERT_TRUE(master.started());
    ASSERT_TRUE(tlx_test::wait_until([&] { return master.metrics_port() > 0; }, 10000))
        << master.out() << master.err();
    Tallyra slave({"run", "--app-dir", tlx_test::path("slave"), "--replay",
                   tlx_test::path("slave-events.jsonl"), "--rate", "1000", "--metrics",
                   "127.0.0.1:0"});
    ASSERT_TRUE(slave.started());
    ASSERT_TRUE(tlx_test::wait_until([&] { return slave.metrics_port() > 0; }, 10000))
        << slave.out() << slave.err();
    std::string master_url = "http://127.0.0.1:" + std::to_string(master.metrics_port());
    std::string slave_url = "http://127.0.0.1:" + std::to_string(slave.metrics_port());

    // Delivered: all 20 stored on the master, nothing left in the slave's store.
    Reply m, s;
    ASSERT_TRUE(tlx_test::wait_until(
        [&] {
            m = get(master_url + "/metrics");
            s = get(slave_url + "/metrics");
            return sample(m.body, "tallyra_records_stored_total{kind=\"queue\"}") == 20 &&
                   sample(s.body, "tallyra_sync_backlog_objects") == 0;
        },
        30000))
        << m.body << s.body << slave.err();
    EXPECT_EQ(sample(s.body, "tallyra_sync_client_state"), 2);
    EXPECT_EQ(sample(s.body, "tallyra_sync_client_link"), 2);
    EXPECT_EQ(sample(s.body, "tallyra_sync_client_last_error"), 0);
    EXPECT_EQ(sample(m.body, "tallyra_sync_server_clients"), 1);
    // The samples, the device and its camera announced.
    EXPECT_GE(sample(m.body, "tallyra_sync_objects_received_total{device_id=\"slave-1\"}"), 22);
    for (const Reply& page : {m, s}) {
        std::string said;
        EXPECT_EQ(promtool_check(page.body, said), 0) << said << page.body;
    }
    EXPECT_EQ(slave.stop(SIGTERM), 0);
    EXPECT_EQ(master.stop(SIGTERM), 0);
}

// A real Prometheus server scrapes the page every second; its query API
// gives back the number of records the engine stored.
TEST(Metrics, PrometheusScrapesTheStoredRecords) {
    if (access(kPrometheus, X_OK) != 0) GTEST_SKIP() << kPrometheus << " is not installed";
    tlx_test::write_file("events.jsonl", queue_events(40));
    Tallyra t({"run", "--app-dir", tlx_test::path("app"), "--replay",
               tlx_test::path("events.jsonl"), "--rate", "1000", "--status-every", "1", "--metrics",
               "127.0.0.1:0"});
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(tlx_test::wait_until([&] { return t.says("run: idle, queued 40,"); }, 15000))
        << t.out() << t.err();
    int port = t.metrics_port();
    ASSERT_GT(port, 0) << t.out();
    Reply page = get("http://127.0.0.1:" + std::to_string(port) + "/metrics");
    double stored = sample(page.body, "tallyra_records_stored_total{kind=\"queue\"}");
    ASSERT_EQ(stored, 40) << page.body;

    int web_port = free_port();
    ASSERT_GT(web_port, 0);
    tlx_test::write_file("prometheus.yml",
                         "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                         "scrape_configs:\n  - job_name: tallyra\n    static_configs:\n"
                         "      - targets: ['127.0.0.1:" +
                             std::to_string(port) + "']\n");
    tlx_test::Child prometheus(kPrometheus,
                               {"--config.file=" + tlx_test::path("prometheus.yml"),
                                "--storage.tsdb.path=" + tlx_test::path("prometheus-data"),
                                "--web.listen-address=127.0.0.1:" + std::to_string(web_port)});
    ASSERT_TRUE(prometheus.started());
    std::string query = "http://127.0.0.1:" + std::to_string(web_port) +
                        "/api/v1/query?query=sum(tallyra_records_stored_total)";
    Json::Value answer;
    auto value = [&]() -> std::string {
        Reply r = get(query);
        if (r.code != 200 || !tlx::sync_json_parse(r.body, &answer)) return "";
        const Json::Value& result = answer["data"]["result"];
        if (!result.isArray() || result.empty()) return "";
        return result[0]["value"][1].asString();
    };
    std::string seen;
    EXPECT_TRUE(tlx_test::wait_until(
        [&] {
            seen = value();
            return !seen.empty();
        },
        60000))
        << prometheus.err();
    EXPECT_EQ(seen, "40") << answer.toStyledString();
    EXPECT_EQ(prometheus.stop(SIGTERM, 20000), 0) << prometheus.err();
    EXPECT_EQ(t.stop(SIGTERM), 0);
}

// An address another socket holds cannot be served: the run ends with 1
// before feeding anything.
TEST(Metrics, AnAddressInUseEndsTheRun) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    Tallyra t({"run", "--app-dir", tlx_test::path("app"), "--metrics",
               "127.0.0.1:" + std::to_string(ntohs(a.sin_port))});
    EXPECT_EQ(t.stop(0), 1) << t.out();
    EXPECT_NE(t.err().find("tallyra run: cannot serve metrics on 127.0.0.1:"), std::string::npos)
        << t.err();
    close(fd);
}

}  // namespace
