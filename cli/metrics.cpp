// tallyra run --metrics: the engine's statistics (tlx_stats) in the
// Prometheus text format at /metrics, and /healthz, served by
// prometheus-cpp's pull exposer. The page is built at each scrape from one
// tlx_stats call, so it costs the engine nothing between scrapes.
#include <CivetServer.h>
#include <civetweb.h>
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"

namespace tallyra_cli {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Label values of the record kinds and rule families, by their index.
const char* const kKindNames[] = {
    "face",    "pos",          "heatmap", "oos",         "queue",
    "suspect", "people_count", "sys_log", "human_count", "human_count_info"};
// The position in this array is the index into rule_matches, so a new family goes where the engine
// counts it, not at a convenient place. The loop in collect() takes its length from here.
const char* const kFamilyNames[] = {
    "face",         "oos",         "queue", "suspect", "human_count", "io", "wiegand_response",
    "system_event", "schedule_job"};

// One page of families, each added with its samples.
class Page {
  public:
    // The reference points into the vector, and the next family() or add() may move the elements.
    // Add the samples of a family before starting another one, as collect() does for stored, disk
    // and matches.
    MetricFamily& family(const char* name, const char* help, MetricType type) {
        families_.push_back(MetricFamily{name, help, type, {}});
        return families_.back();
    }
    void add(const char* name, const char* help, MetricType type, double value,
             std::vector<ClientMetric::Label> labels = {}) {
        sample(family(name, help, type), type, value, std::move(labels));
    }
    // Must get the same type as the family: the text serializer picks the value field by the
    // family's type, so a gauge value in a counter family would be printed as 0. Types other than
    // Counter land in the gauge field, which is why the commit summary in collect() is filled by
    // hand.
    static void sample(MetricFamily& f, MetricType type, double value,
                       std::vector<ClientMetric::Label> labels = {}) {
        ClientMetric m;
        m.label = std::move(labels);
        if (type == MetricType::Counter) {
            m.counter.value = value;
        } else {
            m.gauge.value = value;
        }
        f.metric.push_back(std::move(m));
    }
    std::vector<MetricFamily> take() { return std::move(families_); }

  private:
    std::vector<MetricFamily> families_;
};

constexpr MetricType kCounter = MetricType::Counter;
constexpr MetricType kGauge = MetricType::Gauge;

// Keeps a negative "unknown" as exactly -1 instead of scaling it. The cast comes before the
// multiplication, so a large disk cannot overflow the integer: 5 MB gives 5242880.
double mb_to_bytes(int64_t mb) {
    return mb < 0 ? -1.0 : static_cast<double>(mb) * 1024.0 * 1024.0;
}

// Builds one whole page. The structure starts zeroed, so a field tlx_stats leaves alone is
// exported as 0. Apart from the device samples, the values come from that single call and belong
// to the same moment.
std::vector<MetricFamily> collect() {
    TlxStats s{};
    tlx_stats(&s);
    Page p;
    p.add("tallyra_engine_open", "1 while the engine is open", kGauge, s.engine_open);
    p.add("tallyra_records_queued_total", "records accepted into the command queue", kCounter,
          static_cast<double>(s.queued));
    MetricFamily& stored =
        p.family("tallyra_records_stored_total", "records committed by the writer", kCounter);
    // One sample per kind under a single family, told apart by the label; kinds with nothing
    // stored still appear, with 0.
    for (size_t k = 0; k < sizeof kKindNames / sizeof kKindNames[0]; ++k)
        Page::sample(stored, kCounter, static_cast<double>(s.stored_by_kind[k]),
                     {{"kind", kKindNames[k]}});
    p.add("tallyra_records_refused_total", "records refused by the full queue (lost)", kCounter,
          static_cast<double>(s.refused));
    p.add("tallyra_records_discarded_total",
          "records queued but never committed (left at close, or given up after retries)", kCounter,
          static_cast<double>(s.discarded));
    p.add("tallyra_records_failed_total",
          "records the writer could not store (own statements failed, or the file refused writes)",
          kCounter, static_cast<double>(s.failed));
    p.add("tallyra_queue_depth", "records waiting for the writer", kGauge,
          static_cast<double>(s.queue_depth));
    p.add("tallyra_queue_depth_max", "the largest queue depth since the engine opened", kGauge,
          static_cast<double>(s.queue_depth_max));
    p.add("tallyra_batches_failed_total", "writer batches that were never committed", kCounter,
          static_cast<double>(s.batches_failed));
    MetricFamily& commit =
        p.family("tallyra_batch_commit_seconds",
                 "time of each committed batch, from begin to commit", MetricType::Summary);
    // A summary without quantiles, just count and sum, from which a reader derives the mean: 4
    // batches in 2000000000 ns give count 4 and sum 2.0, so 0.5 s a batch.
    ClientMetric c;
    c.summary.sample_count = static_cast<uint64_t>(s.batches_committed);
    c.summary.sample_sum = static_cast<double>(s.commit_time_ns) / 1e9;
    commit.metric.push_back(c);
    // The -1 has to skip the division, or a closed engine would show as -0.001. An open one with
    // 2500 ms shows 2.5.
    p.add("tallyra_writer_idle_seconds",
          "time since the writer last committed or found the queue empty (-1 closed)", kGauge,
          s.writer_idle_ms < 0 ? -1.0 : static_cast<double>(s.writer_idle_ms) / 1000.0);
    p.add("tallyra_retention_passes_total", "retention passes that ran", kCounter,
          static_cast<double>(s.retention_passes));
    p.add("tallyra_retention_rows_removed_total", "rows the retention passes deleted", kCounter,
          static_cast<double>(s.retention_rows_removed));
    MetricFamily& disk =
        p.family("tallyra_disk_free_bytes", "free space of a watched disk (-1 unknown)", kGauge);
    // The app disk is listed even when unknown, as -1; the pictures disk is left out entirely
    // while its figure is negative.
    Page::sample(disk, kGauge, mb_to_bytes(s.disk_free_mb), {{"folder", "app"}});
    if (s.pictures_disk_free_mb >= 0)
        Page::sample(disk, kGauge, mb_to_bytes(s.pictures_disk_free_mb), {{"folder", "pictures"}});
    p.add("tallyra_disk_low_space", "1 while a watched disk is below the retention's floor", kGauge,
          s.low_space);
    p.add("tallyra_sync_client_state",
          "sync client state: 0 stopped, 1 starting, 2 running, 3 stopping", kGauge,
          s.sync_client_state);
    p.add("tallyra_sync_client_link", "link to the master: 0 none, 1 connecting, 2 logged in",
          kGauge, s.sync_client_link);
    p.add("tallyra_sync_client_last_error", "error of the last login (0 none)", kGauge,
          s.sync_client_last_error);
    p.add("tallyra_sync_backlog_objects",
          "objects waiting for delivery to the master (-1 no store)", kGauge,
          static_cast<double>(s.sync_backlog));
    p.add("tallyra_sync_server_clients", "slaves logged in to this master", kGauge,
          static_cast<double>(s.sync_server_clients));
    // Room for devices that arrive between the two calls; later ones wait
    // for the next scrape.
    std::vector<TlxDeviceStats> devices(static_cast<size_t>(s.sync_devices) + 16);
    // The family is added just when there is a device to list, so the page carries no header
    // without samples. With 3 devices known to tlx_stats the array has 19 places; the loop stops
    // at the smaller of n and that size, so a larger n cannot read past the end.
    int32_t n = 0;
    if (tlx_stats_devices(devices.data(), static_cast<int32_t>(devices.size()), &n) == TLX_OK &&
        n > 0) {
        MetricFamily& received = p.family("tallyra_sync_objects_received_total",
                                          "objects received from each slave device", kCounter);
        for (int32_t i = 0; i < n && i < static_cast<int32_t>(devices.size()); ++i)
            Page::sample(received, kCounter, static_cast<double>(devices[i].objects_received),
                         {{"device_id", devices[i].device_id}});
    }
    p.add("tallyra_notify_jobs_waiting", "notification and export jobs waiting", kGauge,
          static_cast<double>(s.notify_jobs_waiting));
    p.add("tallyra_notify_jobs_refused_total", "notification and export jobs refused", kCounter,
          static_cast<double>(s.notify_jobs_refused));
    p.add("tallyra_wiegand_jobs_waiting", "Wiegand box exchanges waiting", kGauge,
          static_cast<double>(s.wiegand_jobs_waiting));
    p.add("tallyra_wiegand_jobs_refused_total", "Wiegand box exchanges refused", kCounter,
          static_cast<double>(s.wiegand_jobs_refused));
    MetricFamily& matches = p.family("tallyra_rule_matches_total",
                                     "rule matches by the test that found them", kCounter);
    for (size_t f = 0; f < sizeof kFamilyNames / sizeof kFamilyNames[0]; ++f)
        Page::sample(matches, kCounter, static_cast<double>(s.rule_matches[f]),
                     {{"family", kFamilyNames[f]}});
    return p.take();
}

// Holds no state of its own. The exposer calls Collect() on its server threads, and since each
// call fills its own Page, two scrapes at once share nothing here.
class StatsCollectable : public prometheus::Collectable {
  public:
    std::vector<MetricFamily> Collect() const override { return collect(); }
};

// /healthz, answered before the exposer looks for a handler: 200 while the
// engine is open and its writer has committed (or had nothing to commit)
// within kHealthyWriterIdleMs, 503 otherwise. Every other path goes on to
// the exposer.
int answer_health(struct mg_connection* conn) {
    const struct mg_request_info* ri = mg_get_request_info(conn);
    // Returning 0 tells civetweb to carry on with its normal handling, which is how /metrics
    // reaches the exposer. The match is exact, so "/healthz/" is passed on too.
    if (ri == nullptr || ri->local_uri == nullptr || std::string(ri->local_uri) != "/healthz")
        return 0;
    TlxStats s{};
    tlx_stats(&s);
    std::string body;
    int code = 503;
    // Closed is decided by engine_open and not by the idle time, which has -1 for that case.
    if (!s.engine_open) {
        body = "engine closed\n";
    } else if (s.writer_idle_ms > kHealthyWriterIdleMs) {
        body = "writer behind for " + std::to_string(s.writer_idle_ms) + " ms\n";
    } else {
        code = 200;
        body = "ok\n";
    }
    // The hook has to write the complete response itself, status line and headers included.
    // Content-Length must equal the bytes written next, 3 for "ok\n".
    mg_printf(conn,
              "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: %zu\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n",
              code, code == 200 ? "OK" : "Service Unavailable", body.size());
    mg_write(conn, body.data(), body.size());
    // A nonzero result marks the request as answered, so civetweb does not look for a handler; it
    // also takes the number as the status for its access log.
    return code;
}

// Keeps together what must live as long as the listener. The exposer holds just a weak pointer to
// a collectable, so without the shared pointer here the engine's families would vanish from the
// page. Members are destroyed in reverse order, so callbacks outlives the exposer that was given
// its address.
struct Server {
    CivetCallbacks callbacks;
    std::unique_ptr<prometheus::Exposer> exposer;
    std::shared_ptr<StatsCollectable> stats = std::make_shared<StatsCollectable>();
};

// Created on first use and empty until start_metrics succeeds. Later assignments have no lock, so
// starting and stopping must not overlap.
std::unique_ptr<Server>& server() {
    static std::unique_ptr<Server> s;
    return s;
}

}  // namespace

// Returns the port being listened on, or 0 after printing the reason. The server stays in a local
// pointer until it is known to listen, so an early return tears it down and leaves server() as it
// was.
int start_metrics(const std::string& address) {
    auto s = std::make_unique<Server>();
    s->callbacks.begin_request = answer_health;
    try {
        // The constructor binds the address and throws when it cannot, for instance when the port
        // is taken. The 2 is the number of server threads.
        s->exposer = std::make_unique<prometheus::Exposer>(address, 2, &s->callbacks);
    } catch (const std::exception& e) {
        fprintf(stderr, "tallyra run: cannot serve metrics on %s: %s\n", address.c_str(), e.what());
        return 0;
    }
    // No path is given, so the exposer uses its default, /metrics.
    s->exposer->RegisterCollectable(s->stats);
    // Asked from the server and not parsed from the address, so port 0 in the address yields the
    // port the system chose.
    std::vector<int> ports = s->exposer->GetListeningPorts();
    if (ports.empty()) {
        fprintf(stderr, "tallyra run: cannot serve metrics on %s\n", address.c_str());
        return 0;
    }
    server() = std::move(s);
    return ports[0];
}

// Destroying the exposer stops the web server and waits for its threads, so no scrape or health
// check is still inside tlx_stats afterwards. Does nothing when no server was started.
void stop_metrics() {
    server().reset();
}

}  // namespace tallyra_cli
