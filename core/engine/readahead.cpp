// Read-ahead for the writer: a few threads, each with a read-only connection
// of its own, run the look-ups of commands still waiting in the queue. The
// pages those look-ups touch (the index leaves an insert will land on, the
// rows a visit look-up reads) are then in the operating system's cache when
// the writer gets to the command, instead of costing it a disk read each.
// On a database much larger than memory the writer otherwise spends most of
// its time waiting for such reads, one at a time; here several are in flight
// at once, while the writer works on earlier commands.
//
// A probe is a hint and nothing else: it never writes, its errors are
// ignored, and when the probes pile up the oldest ones (whose commands the
// writer has most likely run already) are dropped.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "core/engine/engine.h"
#include "core/util/util.h"

namespace tlx {

namespace {

struct ReadAhead {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<ReadAheadProbe> probes;
    bool running = false;
    std::vector<std::unique_ptr<HalvekThread>> threads;
};

ReadAhead& read_ahead_state() {
    static auto* r = new ReadAhead;
    return *r;
}

void run(const std::string& path) {
    ReadAhead& r = read_ahead_state();
    CppSQLite3DB db;
    try {
        db.open(path.c_str());
        db.execDML("PRAGMA query_only=1");
    } catch (CppSQLite3Exception& e) {
        log_db_error("tlx_read_ahead", e);
        return;
    }
    for (;;) {
        ReadAheadProbe probe;
        {
            std::unique_lock<std::mutex> lock(r.lock);
            r.wake.wait(lock, [&] { return !r.running || !r.probes.empty(); });
            if (!r.running) return;
            probe = std::move(r.probes.front());
            r.probes.pop_front();
        }
        try {
            probe(db);
        } catch (CppSQLite3Exception&) {
            // The writer runs the same look-up and reports what goes wrong.
        } catch (std::exception&) {
        }
    }
}

}  // namespace

void start_read_ahead(const std::string& path) {
    ReadAhead& r = read_ahead_state();
    stop_read_ahead();
    {
        std::lock_guard<std::mutex> lock(r.lock);
        r.running = true;
    }
    std::vector<std::unique_ptr<HalvekThread>> started;
    try {
        for (int i = 0; i < kReadAheadThreads; ++i) {
            auto t = std::make_unique<HalvekThread>();
            t->start([p = path] { run(p); });
            started.push_back(std::move(t));
        }
    } catch (const std::exception& ex) {
        // Fewer threads only means less read-ahead; none means none.
        log("tlx_read_ahead: start thread fail(%s)", ex.what());
    }
    std::lock_guard<std::mutex> lock(r.lock);
    r.threads = std::move(started);
}

void stop_read_ahead() {
    ReadAhead& r = read_ahead_state();
    std::vector<std::unique_ptr<HalvekThread>> threads;
    std::deque<ReadAheadProbe> dropped;
    {
        std::lock_guard<std::mutex> lock(r.lock);
        r.running = false;
        threads.swap(r.threads);
        dropped.swap(r.probes);
    }
    r.wake.notify_all();
    for (auto& t : threads) t->join();
}

void read_ahead(ReadAheadProbe probe) {
    ReadAhead& r = read_ahead_state();
    {
        std::lock_guard<std::mutex> lock(r.lock);
        if (!r.running || r.threads.empty()) return;
        if (r.probes.size() >= kReadAheadBacklog) r.probes.pop_front();
        r.probes.push_back(std::move(probe));
    }
    r.wake.notify_one();
}

}  // namespace tlx
