// Notification delivery: the HTTP client and the senders against a real
// HTTP/1.1 server on loopback, the event JSON, proxies, time-outs and the
// bounded job pool.
#include "notify/notify.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/crypto/crypto.h"
#include "support/http_server.h"
#include "support/support.h"
#include "tallyra.h"

using tlx_test::HttpTestServer;
using tlx_test::LogCapture;
using tlx_test::parse_json;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Points the senders at the server through Apache/conf/httpd.conf.
void listen_on(int port) {
    // The Listen line is what carries the port to the senders; NoPortStillTriesAndLogsTheFailure
    // writes the same file without one to get a failed post.
    tlx_test::write_file("Apache/conf/httpd.conf",
                         "ServerRoot x\nListen " + std::to_string(port) + "\n");
    // Each test has its own server and port, so a port remembered from an earlier test has to be
    // dropped after the file is rewritten.
    tlx::reset_httpd_port_for_tests();
}

// Keeps order and duplicates, so comparing the result with a list checks the sorting and the
// absence of extra fields at once.
std::vector<std::string> names(const Fields& fields) {
    std::vector<std::string> out;
    for (const auto& f : fields) out.push_back(f.first);
    return out;
}

// Returns the first match. A missing name is recorded as a non-fatal failure and gives an empty
// text, so the caller runs on to its own checks.
std::string value(const Fields& fields, const std::string& name) {
    for (const auto& f : fields)
        if (f.first == name) return f.second;
    ADD_FAILURE() << "no field " << name;
    return "";
}

// A face notification as the face runner fills it, at a fixed time.
tlx::CondNotify face_notify() {
    tlx::CondNotify n;
    n.cam_idx = 3;
    n.face_uuid = "0b7d2c6e-1f7a-4a53-9d3e-3f1c2b9a8e71";
    // The texts mix &, =, %, spaces and multi-byte characters, which would split or garble a form
    // field if they were not escaped and must come back unchanged from the JSON.
    n.face_name = "Zoë & Søren = 🙂";
    n.id = "A&B=C";
    n.id2 = "ß 100%";
    n.group_id = 5;
    n.group_name = "VIP";
    n.snapshot_path = "/snap/a b.jpg";
    n.time_sec = 1700000000;
    // Both time fields describe the same instant, but the broken-down one depends on the time zone
    // of the process, which must be Europe/Berlin for face_event to match.
    time_t t = 1700000000;
    localtime_r(&t, &n.time);
    return n;
}

// The event the face notification above must carry, built by hand.
Json::Value face_event() {
    // Holds the defaults of members that face_notify leaves alone too, such as -1 for threshold
    // and system_event. The queue, oos and wiegand_code members are absent because nothing set
    // them.
    Json::Value ev(Json::objectValue);
    ev["cam_idx"] = 3;
    ev["dev_id"] = "00000000-0000-0000-0000-000000000000";
    ev["face_name"] = "Zoë & Søren = 🙂";
    ev["face_uuid"] = "0b7d2c6e-1f7a-4a53-9d3e-3f1c2b9a8e71";
    ev["group_id"] = 5;
    ev["group_name"] = "VIP";
    ev["human"]["in_count"] = 0;
    ev["human"]["out_count"] = 0;
    ev["human"]["stay_count"] = 0;
    ev["human"]["threshold"] = -1;
    ev["id"] = "A&B=C";
    ev["id2"] = "ß 100%";
    ev["ip"] = "";
    ev["snapshot_path"] = "/snap/a b.jpg";
    ev["system_event"] = -1;
    // 1700000000 is 22:13:20 UTC, and Berlin is one hour ahead in November.
    ev["time_str"] = "2023-11-14 23:13:20";  // Europe/Berlin
    ev["vmac"] = "";
    return ev;
}

// Gives each test a fresh server that the senders already point at. The settings and the job pool
// are process-wide, so what a test changes there outlives the fixture.
class Notify : public ::testing::Test {
  protected:
    void SetUp() override {
        listen_on(server.port());
        // Restores the time-out, because tests below set it to 2000 or 30000 and the setting is
        // shared.
        tlx::notify_settings().timeout_ms = 5000;
    }
    HttpTestServer server;
};

// ---- curl_do_request ------------------------------------------------------

TEST_F(Notify, RequestKindsSendWhatTheyDescribe) {
    // The length is given because the data starts with a zero byte, at which a plain C string
    // would end: 2 + 8 + 1 = 11 bytes.
    const std::string bytes("\x00\x01put body\xff", 11);
    struct Case {
        int kind;
        std::string method, target, content_type, body;
    } cases[] = {
        {tlx::HTTP_GET_QUERY, "GET", "/p?a=1%262&b=%C3%A9%20x", "", ""},
        {tlx::HTTP_POST_FORM, "POST", "/p", "application/x-www-form-urlencoded",
         "a=1%262&b=%C3%A9%20x"},
        {tlx::HTTP_POST_JSON, "POST", "/p", "application/json", "{\"k\":\"é\"}"},
        {tlx::HTTP_PUT_BUFFER, "PUT", "/p", "", bytes},
    };
    for (const auto& c : cases) {
        // A server for each case keeps the request count at one and makes requests()[0] the
        // request of this case.
        HttpTestServer srv;
        srv.set_reply(201, "answer");
        tlx::HttpRequest req;
        // Fields, JSON body and upload buffer are all filled in for every case, so the kind alone
        // decides what is sent; the GET, for one, must leave both body and buffer out.
        req.kind = c.kind;
        req.url = srv.url("/p");
        req.fields = {{"b", "é x"}, {"a", "1&2"}};  // sent sorted by name
        req.headers = {{"X-Tag", "t1"}};
        req.body = "{\"k\":\"é\"}";
        req.upload_data = bytes.data();
        req.upload_size = static_cast<int32_t>(bytes.size());
        tlx::HttpResponse rsp;
        EXPECT_EQ(tlx::curl_do_request(req, rsp), 0) << c.method;
        EXPECT_EQ(rsp.curl_code, 0);
        EXPECT_EQ(rsp.http_code, 201);
        EXPECT_EQ(rsp.body, "answer");
        ASSERT_EQ(srv.request_count(), 1u) << c.method;
        // Header names are looked up in lower case here, whatever the case they were sent in.
        auto r = srv.requests()[0];
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.target, c.target);
        EXPECT_EQ(r.body, c.body) << c.method;
        EXPECT_EQ(r.headers["x-tag"], "t1");
        if (!c.content_type.empty()) {
            EXPECT_EQ(r.headers["content-type"], c.content_type);
        }
    }
}

TEST_F(Notify, FailedTransferReportsItsCode) {
    HttpTestServer gone;
    // The port is taken while the server still runs; stopping it then leaves a port that refuses
    // connections.
    int port = gone.port();
    gone.stop();  // nothing listens there any more
    HttpTestServer hangs;
    hangs.set_mode(HttpTestServer::Mode::hang_up);
    struct {
        std::string url;
        std::vector<int> codes;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(port) + "/x", {7}},  // CURLE_COULDNT_CONNECT
        // CURLE_GOT_NOTHING, or CURLE_RECV_ERROR when the close resets the connection
        {hangs.url("/x"), {52, 56}},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        tlx::HttpRequest req;
        req.kind = tlx::HTTP_POST_FORM;
        req.url = c.url;
        req.fields = {{"a", "b"}};
        tlx::HttpResponse rsp;
        int code = tlx::curl_do_request(req, rsp);
        EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), code), c.codes.end()) << code;
        EXPECT_EQ(rsp.curl_code, code);
        // No status line ever arrives in either case, so the status stays 0 and only the curl code
        // tells what went wrong.
        EXPECT_EQ(rsp.http_code, 0);
        EXPECT_TRUE(rsp.body.empty());
        EXPECT_TRUE(logs.contains("curl_do_request: curl error code: " + std::to_string(code)));
    }
}

TEST_F(Notify, StalledServerCostsOneTimeout) {
    server.set_mode(HttpTestServer::Mode::stall);
    tlx::HttpRequest req;
    req.kind = tlx::HTTP_POST_FORM;
    req.url = server.url("/x");
    req.timeout_ms = 300;
    tlx::HttpResponse rsp;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(tlx::curl_do_request(req, rsp), 28);  // CURLE_OPERATION_TIMEDOUT
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    // The lower bound sits a little under the 300 ms limit to allow for timer rounding, yet still
    // shows that the call really waited.
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, 5000);  // the time-out, not the server's stall limit
    EXPECT_EQ(rsp.http_code, 0);
}

TEST_F(Notify, CancelAbandonsATransferInFlight) {
    server.set_mode(HttpTestServer::Mode::stall);
    // Atomic because this thread sets it while the transfer thread reads it through req.cancel. It
    // must outlive the transfer, which the join below ensures.
    std::atomic<bool> cancel{false};
    tlx::HttpRequest req;
    req.url = server.url("/x");
    req.cancel = &cancel;
    tlx::HttpResponse rsp;
    std::thread t([&] { tlx::curl_do_request(req, rsp); });
    // Cancelling only after the server has the request makes sure that a running transfer is
    // abandoned, not one that never started.
    ASSERT_TRUE(server.wait_requests(1));
    cancel = true;
    t.join();                      // well before the 30 s time-out and the server's 10 s stall
    EXPECT_EQ(rsp.curl_code, 42);  // CURLE_ABORTED_BY_CALLBACK
}

TEST_F(Notify, LoopbackPostsBypassTheProxy) {
    HttpTestServer proxy;
    std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    // Both spellings are set and no_proxy is cleared, so a direct connection can come only from
    // the sender's own choice and not from the environment.
    tlx_test::set_env("http_proxy", proxy_url.c_str());
    tlx_test::set_env("HTTP_PROXY", proxy_url.c_str());
    tlx_test::set_env("no_proxy", nullptr);
    tlx::CondNotify n = face_notify();
    tlx::email_notify(&n);
    // The environment belongs to the whole process, so the proxy is removed before the checks and
    // cannot reach later tests.
    tlx_test::set_env("http_proxy", nullptr);
    tlx_test::set_env("HTTP_PROXY", nullptr);
    EXPECT_EQ(server.request_count(), 1u);
    // Connections are counted rather than requests, so even one opened to the proxy and left
    // unused would show.
    EXPECT_EQ(proxy.connection_count(), 0u);
}

// ---- the senders ----------------------------------------------------------

TEST_F(Notify, EverySenderPostsItsSortedFormWithTheEvent) {
    tlx::CondNotify n = face_notify();
    n.idx = 4;
    n.msg = "Hi & bye = ok? 日本語 🎉";
    n.hash_id = "h#1&2";
    n.action_idx = 7;
    n.trigger_type = 3;
    n.mail = "{\"to\":\"a@b.c\",\"subject\":\"x&y\"}";
    struct Case {
        std::function<void()> send;
        std::vector<std::string> names;
        Fields expected;  // besides "event"
    } cases[] = {
        {[&] { tlx::msg_app_notify(&n, "line"); },
         {"event", "idx", "msg", "target"},
         {{"idx", "4"}, {"msg", n.msg}, {"target", "line"}}},
        {[&] { tlx::msg_app_notify(&n, "telegram"); },
         {"event", "idx", "msg", "target"},
         {{"target", "telegram"}}},
        {[&] { tlx::fcm_notify(&n); },
         {"action_idx", "event", "hash_id", "msg", "target", "trigger_type"},
         {{"action_idx", "7"},
          {"hash_id", "h#1&2"},
          {"msg", n.msg},
          {"target", "app"},
          {"trigger_type", "3"}}},
        {[&] { tlx::email_notify(&n); },
         {"email", "event", "target"},
         {{"email", n.mail}, {"target", "mail"}}},
    };
    // All cases share the fixture's server, whose request list keeps growing: the wait is for the
    // running total, and back() is then the request of this case.
    size_t seen = 0;
    for (const auto& c : cases) {
        c.send();
        ASSERT_TRUE(server.wait_requests(++seen));
        auto r = server.requests().back();
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/api/notify/notify.php");
        EXPECT_EQ(r.headers["content-type"], "application/x-www-form-urlencoded");
        Fields got = tlx_test::parse_form(r.body);
        EXPECT_EQ(names(got), c.names);
        for (const auto& [k, v] : c.expected) EXPECT_EQ(value(got, k), v) << k;
        std::string event = value(got, "event");
        EXPECT_EQ(event.back(), '\n');
        // The event is checked twice: its content against the hand-built object, then its exact
        // text against notify_event_json, which is only meaningful once the content is known to be
        // right.
        EXPECT_EQ(parse_json(event), face_event());
        EXPECT_EQ(event, tlx::notify_event_json(n));
    }
}

TEST_F(Notify, ExportJobPostsModeAndMailText) {
    const std::string mail = "{\"mail\":\"a@b.c\",\"x\":\"&=%\"}";
    for (const char* mode : {"d", "w", "m"}) {
        LogCapture logs;
        server.set_reply(500, "busy");  // a failing status is only logged
        tlx::job_export_human(mail, mode);
        // No wait is needed here, because job_export_human posts on the calling thread and logs
        // the reply before it returns.
        auto r = server.requests().back();
        EXPECT_EQ(r.target, "/jobs/export_human.php");
        // The whole vectors are compared, so email must come before mode and no further field may
        // be sent.
        EXPECT_EQ(tlx_test::parse_form(r.body), (Fields{{"email", mail}, {"mode", mode}}));
        EXPECT_TRUE(logs.contains(std::string("job_export_human: [SCHE]mode(") + mode +
                                  ") mail_json(" + mail + ")"));
        EXPECT_TRUE(logs.contains(
            "job_export_human: [SCHE]EMAIL notify rep: curl_code(0) http_code(500) body(busy)"));
    }
}

TEST_F(Notify, SenderLogLinesAndNoWiegandCode) {
    tlx::CondNotify n = face_notify();
    n.idx = 2;
    n.msg = "m";
    // Raw bytes rather than text, with the length given; the event carries them in base64.
    n.wiegand_code = std::string("\x12\x34\x56\x78", 4);
    LogCapture logs;
    tlx::msg_app_notify(&n, "line");
    tlx::fcm_notify(&n);
    tlx::email_notify(&n);
    // With true as second argument the event is built for the log: the code is replaced by its
    // length, here "(4 bytes)".
    std::string logged_event = tlx::notify_event_json(n, true);
    for (const char* line :
         {"msg_app_notify: idx:2", "msg_app_notify: msg:m",
          "msg_app_notify: LINE notify rep: curl_code(0) http_code(200) body(ok)",
          "fcm_notify: action_idx:-1", "fcm_notify: hash_id:", "fcm_notify: msg:m",
          "fcm_notify: ORVO notify rep: curl_code(0) http_code(200) body(ok)",
          "email_notify: mail:",
          "email_notify: EMAIL notify rep: curl_code(0) http_code(200) body(ok)"})
        EXPECT_TRUE(logs.contains(line)) << line;
    for (const char* tag : {"msg_app_notify", "fcm_notify", "email_notify"})
        EXPECT_TRUE(logs.contains(std::string(tag) + ": event:" + logged_event)) << tag;
    EXPECT_NE(logged_event.find("\"wiegand_code\":\"(4 bytes)\""), std::string::npos);
    const std::string code_b64 = tlx::base64_encode(n.wiegand_code);
    // Every captured line is searched, not just the event lines, so the code cannot slip into the
    // log by another route.
    for (const auto& l : logs.lines()) EXPECT_EQ(l.find(code_b64), std::string::npos) << l;
    // The posted event carries the code itself.
    auto posted = parse_json(value(tlx_test::parse_form(server.requests().back().body), "event"));
    EXPECT_EQ(posted["wiegand_code"].asString(), code_b64);
}

TEST_F(Notify, NoPortStillTriesAndLogsTheFailure) {
    tlx_test::write_file("Apache/conf/httpd.conf", "ServerName x\n");
    tlx::reset_httpd_port_for_tests();
    tlx::CondNotify n = face_notify();
    LogCapture logs;
    tlx::email_notify(&n);
    // Only the prefix is checked, since which curl error comes out is not fixed; the last check
    // then rules out code 0, a success.
    EXPECT_TRUE(logs.contains_prefix("curl_do_request: curl error code: "));
    EXPECT_TRUE(logs.contains_prefix("email_notify: EMAIL notify rep: curl_code("));
    EXPECT_FALSE(logs.contains_prefix("email_notify: EMAIL notify rep: curl_code(0)"));
}

// ---- the event object -----------------------------------------------------

TEST(NotifyEvent, OptionalObjectsAndCounts) {
    tlx::CondNotify queue;
    queue.queue_idx = 2;
    queue.queue_length = 9;
    queue.checkout_time = 120;
    queue.waiting_time = 45;
    tlx::CondNotify oos;
    // Index 0 is a real region, so the oos object must appear for it and cannot depend on the
    // index being non-zero.
    oos.region_idx = 0;
    tlx::CondNotify human;
    human.in_count = 5;
    human.out_count = 8;
    human.threshold = 3;
    tlx::CondNotify human2 = human;
    human2.in_count = 8;
    human2.out_count = 5;
    tlx::CondNotify extreme;  // the difference of int32 ends must not overflow
    extreme.in_count = INT32_MAX;
    extreme.out_count = INT32_MIN;

    Json::Value q = parse_json(tlx::notify_event_json(queue));
    EXPECT_FALSE(q.isMember("oos"));
    EXPECT_EQ(q["queue"], parse_json(R"({"checkout_time":120,"queue_idx":2,"queue_length":9,)"
                                     R"("waiting_time":45})"));
    Json::Value o = parse_json(tlx::notify_event_json(oos));
    EXPECT_FALSE(o.isMember("queue"));
    EXPECT_EQ(o["oos"], parse_json(R"({"region_idx":0})"));
    // stay_count is in_count minus out_count but not below zero: 5 - 8 gives 0 here, and 8 - 5
    // gives 3 below.
    EXPECT_EQ(parse_json(tlx::notify_event_json(human))["human"],
              parse_json(R"({"in_count":5,"out_count":8,"stay_count":0,"threshold":3})"));
    EXPECT_EQ(parse_json(tlx::notify_event_json(human2))["human"]["stay_count"], 3);
    // 2147483647 - (-2147483648) = 4294967295, which needs 64 bits both in the subtraction and
    // when read back.
    EXPECT_EQ(parse_json(tlx::notify_event_json(extreme))["human"]["stay_count"].asInt64(),
              int64_t{INT32_MAX} - INT32_MIN);
    EXPECT_FALSE(parse_json(tlx::notify_event_json(human)).isMember("wiegand_code"));
}

TEST(NotifyEvent, CompactSortedUtf8WithLineFeed) {
    tlx::CondNotify n;
    n.face_name = "é";
    // The fields are set by hand, so no time zone plays a part. tm_year counts from 1900 and
    // tm_mon from 0: 124 and 1 give February 2024.
    n.time = tm{};
    n.time.tm_year = 124;
    n.time.tm_mon = 1;
    n.time.tm_mday = 29;
    n.time.tm_hour = 7;
    n.time.tm_min = 5;
    n.time.tm_sec = 9;
    // Comparing the raw text pins what a parsed comparison would miss: key order, no spaces, é
    // left unescaped, and the closing line feed.
    EXPECT_EQ(tlx::notify_event_json(n),
              "{\"cam_idx\":0,\"dev_id\":\"00000000-0000-0000-0000-000000000000\","
              "\"face_name\":\"é\",\"face_uuid\":\"\",\"group_id\":0,\"group_name\":\"\","
              "\"human\":{\"in_count\":0,\"out_count\":0,\"stay_count\":0,\"threshold\":-1},"
              "\"id\":\"\",\"id2\":\"\",\"ip\":\"\",\"snapshot_path\":\"\",\"system_event\":-1,"
              "\"time_str\":\"2024-02-29 07:05:09\",\"vmac\":\"\"}\n");
}

// ---- the job pool ---------------------------------------------------------

TEST(JobPool, BurstStaysUnderTheCapAndRefusesTheRest) {
    tlx::JobPool pool(4, 10);
    // The jobs hold references to these locals, which are destroyed before the pool, so every job
    // must have ended before the test returns.
    std::atomic<bool> release{false};
    std::atomic<int> ran{0};
    int accepted = 0;
    for (int i = 0; i < 100; ++i) {
        if (pool.submit([&] {
                while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ++ran;
            }))
            ++accepted;
    }
    EXPECT_LE(pool.threads(), 4);
    EXPECT_LE(accepted, 14);  // the running four and the ten waiting
    // Ten places in the queue can be filled even if no worker has taken a job yet, hence ten as
    // the lower bound.
    EXPECT_GE(accepted, 10);
    release = true;
    EXPECT_TRUE(pool.wait_idle(10000));
    EXPECT_EQ(ran.load(), accepted);
    EXPECT_LE(pool.peak_threads(), 4);
    EXPECT_EQ(pool.stop(), 0u);
    EXPECT_FALSE(pool.submit([] {}));
}

TEST(JobPool, StopDropsWaitingJobsAndJoinsRunningOnes) {
    tlx::JobPool pool(1, 5);
    std::atomic<bool> started{false}, finished{false};
    ASSERT_TRUE(pool.submit([&] {
        started = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        finished = true;
    }));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(pool.submit([] { ADD_FAILURE() << "dropped job ran"; }));
    // Without this wait the first job might still be queued when stop is called, and would then be
    // dropped and counted too.
    ASSERT_TRUE(tlx_test::wait_until([&] { return started.load(); }));
    EXPECT_EQ(pool.stop(), 3u);
    EXPECT_TRUE(finished.load());  // joined, not abandoned
    EXPECT_EQ(pool.threads(), 0);
}

TEST_F(Notify, FullPoolLogsWhatWasNotSent) {
    tlx::JobPool& pool = tlx::notify_pool();
    // Two running and three waiting jobs make five the most that can be accepted while the server
    // answers nothing.
    pool.set_limits(2, 3);
    server.set_mode(HttpTestServer::Mode::stall);
    tlx::notify_settings().timeout_ms = 2000;
    LogCapture logs;
    int sent = 0;
    for (int i = 0; i < 20; ++i) {
        // The job captures its own copy of n, because it may run long after this loop pass has
        // ended.
        tlx::CondNotify n = face_notify();
        if (tlx::notify_post_job("tlx_cond_email_notify", "mail", [n] { tlx::email_notify(&n); }))
            ++sent;
    }
    EXPECT_LE(sent, 5);
    EXPECT_EQ(logs.count("tlx_cond_email_notify: job pool full (3 waiting, 2 threads), mail not "
                         "sent"),
              static_cast<size_t>(20 - sent));
    EXPECT_LE(pool.threads(), 2);
    // tlx_stats reports the refusals and the jobs still waiting.
    TlxStats s;
    ASSERT_EQ(tlx_stats(&s), TLX_OK);
    EXPECT_EQ(s.notify_jobs_refused, 20 - sent);
    // At most two accepted jobs can be running, so the rest must still be waiting.
    EXPECT_GE(s.notify_jobs_waiting, sent - 2);
    EXPECT_LE(s.notify_jobs_waiting, 3);
    // Both workers must be stalled before the mode changes. Switching to reply first and releasing
    // afterwards lets the queued jobs be answered instead of stalling in their turn.
    ASSERT_TRUE(server.wait_requests(2));
    server.set_mode(HttpTestServer::Mode::reply);
    server.release_stalls();
    EXPECT_TRUE(pool.wait_idle(20000));
    EXPECT_TRUE(server.wait_requests(static_cast<size_t>(sent)));
    ASSERT_EQ(tlx_stats(&s), TLX_OK);
    EXPECT_EQ(s.notify_jobs_waiting, 0);
}

TEST_F(Notify, StopAbandonsPostsInFlight) {
    server.set_mode(HttpTestServer::Mode::stall);
    tlx::notify_settings().timeout_ms = 30000;
    tlx::notify_pool().set_limits(2, 10);
    for (int i = 0; i < 6; ++i) {
        tlx::CondNotify n = face_notify();
        ASSERT_TRUE(tlx::notify_post_job("t", "mail", [n] { tlx::email_notify(&n); }));
    }
    // Two requests at the server mean both workers are busy, which leaves exactly four of the six
    // jobs waiting for the count below.
    ASSERT_TRUE(server.wait_requests(2));
    LogCapture logs;
    auto t0 = std::chrono::steady_clock::now();
    tlx::stop_notify_jobs();
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_LT(ms, 5000);  // neither the 30 s time-out nor the 10 s stall
    EXPECT_TRUE(logs.contains("stop_notify_jobs: 4 waiting jobs not sent"));
    EXPECT_EQ(tlx::notify_pool().threads(), 0);
    // Code 42 is the one CancelAbandonsATransferInFlight gets, so stopping ends running posts by
    // cancelling them, and the sender still logs the outcome.
    EXPECT_TRUE(logs.contains_prefix("email_notify: EMAIL notify rep: curl_code(42)"));
    // A stopped pool refuses jobs as a full one does, but the log gives a different reason.
    EXPECT_FALSE(tlx::notify_post_job("t", "mail", [] {}));
    EXPECT_TRUE(logs.contains("t: job pool stopped, mail not sent"));
}

}  // namespace
