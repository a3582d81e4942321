// A master and a slave as two processes of `tallyra run` on loopback: the
// slave replays a generated store day (with a few pictures) and the master
// must end up holding the slave's rows, table by table, once each, with the
// pictures in its folders. The fault cases kill the master, cut the link and
// kill the slave while the day is fed.
#include <json/json.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/util/util.h"
#include "records/summary/face_summary.h"
#include "support/child.h"
#include "support/fake_master.h"
#include "support/link_proxy.h"
#include "support/pg_server.h"
#include "support/support.h"
#include "sync/sync.h"

namespace {

using tlx_test::Child;
using tlx_test::read_all;

const char* const kSlave = "slave-e2e-1";
const char* const kMasterId = "master-e2e";

// retail.ini of an installation with four cameras and the people counters of
// a generated day; its MASTER-CONN section makes it a master (type 2) or a
// slave of 127.0.0.1:port (type 1). dir is relative to the test's directory.
void write_ini(const std::string& dir, const std::string& device, int type, int port,
               const std::string& master_extra = "") {
    std::string s =
        "[GENERAL]\ndevice_id=" + device + "\ndevice_name=" + device +
        "\nsave_unknown=1\ncam_count=4\n\n[CAM01]\ncam_name=Entrance\n\n[CAM02]\ncam_name=Exit\n\n"
        "[CAM03]\ncam_name=Checkout\n\n[CAM04]\ncam_name=Floor 1\n\n"
        "[PEOPLE_COUNTER]\ncount=3\n\n[PEOPLE_COUNTER-01]\ntype=1\nhid=101\nname=" +
        tlx::base64_encode("Entrance A") +
        "\n\n[PEOPLE_COUNTER-02]\ntype=1\nhid=102\nname=" + tlx::base64_encode("Entrance B") +
        "\n\n[PEOPLE_COUNTER-03]\ntype=99\nhid=5000\nname=" + tlx::base64_encode("All entrances") +
        "\nvirtual_source=101,102\n\n";
    s += "[MASTER-CONN]\ntype=" + std::to_string(type) +
         "\naddr=127.0.0.1\nport=" + std::to_string(port) +
         "\nusername=" + tlx::encipher_config_value("shop") +
         "\npassword=" + tlx::encipher_config_value("e2e-secret") + "\n" + master_extra;
    tlx_test::write_file(dir + "/retail.ini", s);
}

// A short generated day plus pictures, taken over by the engine: suspect
// alarms (camera 3) and unknown faces (camera 0) in turn.
std::string write_day(int traffic, int pictures) {
    Child gen(TALLYRA_BIN,
              {"generate", "--seed", "25", "--date", "2024-05-17", "--cameras", "4", "--traffic",
               std::to_string(traffic), "--out", tlx_test::path("day.jsonl")},
              "generate");
    EXPECT_EQ(gen.stop(0, 30000), 0) << gen.err();
    std::string day = read_all(tlx_test::path("day.jsonl"));
    for (int i = 0; i < pictures; ++i) {
        std::string pic = tlx_test::path("pics/pic" + std::to_string(i) + ".jpg");
        tlx_test::write_file("pics/pic" + std::to_string(i) + ".jpg",
                             "JPEG" + std::string(200 + i, static_cast<char>('a' + i)));
        char t[32];
        snprintf(t, sizeof t, "2024-05-17 19:%02d:%02d", 10 + i, i);
        if (i % 2 == 0) {
            day += std::string("{\"kind\":\"suspect\",\"time\":\"") + t +
                   "\",\"cam\":3,\"alarm_type\":" + std::to_string(1 + i) + ",\"snapshot\":\"" +
                   pic + "\"}\n";
        } else {
            day += std::string("{\"kind\":\"face\",\"time\":\"") + t +
                   "\",\"cam\":0,\"place\":\"IN\",\"group\":10000,\"age\":3" + std::to_string(i) +
                   ",\"gender\":1,\"snapshot\":\"" + pic + "\"}\n";
        }
    }
    tlx_test::write_file("day.jsonl", day);
    return tlx_test::path("day.jsonl");
}

// Every row of sql, columns joined, sorted.
std::vector<std::string> rows(sqlite3* db, const std::string& sql) {
    std::vector<std::string> out = tlx_test::sqlite_rows(db, sql);
    std::sort(out.begin(), out.end());
    return out;
}

sqlite3* open_ro(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_busy_timeout(db, 5000);
    return db;
}

// The columns compared of a table: all but its integer key and the picture
// paths (which name each installation's own folders).
std::string compared_columns(sqlite3* db, const std::string& table, bool* has_device) {
    std::string cols;
    *has_device = false;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, ("pragma table_info([" + table + "])").c_str(), -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::string name = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
        std::string type = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
        std::string upper = name;
        for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        if (upper == "DEVICE_ID") *has_device = true;
        if (sqlite3_column_int(st, 5) != 0 && type.find("INT") != std::string::npos) continue;
        if (upper.find("SNAPSHOT") != std::string::npos || upper.find("PATH") != std::string::npos)
            continue;
        cols += (cols.empty() ? "[" : ", [") + name + "]";
    }
    sqlite3_finalize(st);
    return cols;
}

struct Comparison {
    std::string diff;                    // empty when every table matched
    std::map<std::string, size_t> rows;  // rows of the slave per table
};

// The slave's rows of its own device against the master's, table by table.
Comparison compare(const std::string& master_db, const std::string& slave_db,
                   const std::string& device) {
    Comparison c;
    sqlite3* s = open_ro(slave_db);
    sqlite3* m = open_ro(master_db);
    std::vector<std::string> tables =
        rows(s,
             "select name from sqlite_master where type = 'table' and name not like "
             "'sqlite_%'");
    for (std::string t : tables) {
        if (t == "DEVICE_INFO") continue;    // the master's row keeps its own update times
        if (t == "SYNC_RECEIVED") continue;  // the master's memory of what it stored
        // Sales are not synchronised, so the visitor summaries (which carry
        // them) differ by design; so do the face tables kept per
        // installation (enrolment, groups, the counts derived from them).
        bool face_log = t == "FACE_RECOGNITION_LOG", visits = t == "FACE_RECOGNITION_DETAIL";
        if ((t.rfind("FACE_", 0) == 0 && !face_log && !visits) || t.rfind("POS_", 0) == 0 ||
            t == "summary_hour" || t == "summary_day" || t == "summary_month")
            continue;
        bool has_device = false;
        std::string cols = compared_columns(s, t, &has_device);
        if (!has_device || cols.empty()) continue;
        // Virtual counters travel as the slave summed them up (a master
        // derives none from a received reading), so they are compared too.
        std::string sql = "select " + cols + " from [" + t + "] where device_id = '" + device + "'";
        if (face_log || visits) {
            // What travels of a face: the columns of its object. An unknown
            // face keeps the slave's uuid; the faces of the slave's own
            // enrolled groups are stored only where the master knows them
            // (it does not here), and the rows a sale adds stay on the slave.
            cols = face_log ? "DEVICE_ID, CAM_IDX, FACE_UUID, GENDER, AGE, UTC_TIMESTAMP, "
                              "LOCAL_TIME, CONFIDENCE, TIME_FOR_RECOGNITION"
                            : "DEVICE_ID, FACE_UUID, GENDER, AGE, IN_TIME, OUT_TIME, STAY_TIME, "
                              "COUNTER_TIME, SHOPPING_TIME";
            sql = "select " + cols + " from [" + t + "] l where device_id = '" + device +
                  "' and FACE_UUID not in (select FACE_UUID from FACE_DATA where "
                  "coalesce(FACE_GROUP, '10000') <> '10000')";
            std::string slave_only = sql;
            if (face_log)
                slave_only +=
                    " and not exists (select 1 from POS_TRANSACTION p where "
                    "p.FACE_UUID = l.FACE_UUID and p.INSERT_TIME = l.LOCAL_TIME)";
            std::vector<std::string> a = rows(s, slave_only),
                                     b = rows(m, "select " + cols + " from [" + t +
                                                     "] where device_id = '" + device + "'");
            c.rows[t] = a.size();
            if (a != b)
                c.diff += t + ": slave " + std::to_string(a.size()) + " rows, master " +
                          std::to_string(b.size()) + "\n";
            continue;
        }
        std::vector<std::string> a = rows(s, sql), b = rows(m, sql);
        c.rows[t] = a.size();
        if (a == b) continue;
        c.diff +=
            t + ": slave " + std::to_string(a.size()) + " rows, master " + std::to_string(b.size());
        std::vector<std::string> only_s, only_m;
        std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only_s));
        std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(only_m));
        if (!only_s.empty()) c.diff += "; only on the slave: " + only_s[0];
        if (!only_m.empty()) c.diff += "; only on the master: " + only_m[0];
        c.diff += "\n";
    }
    sqlite3_close(s);
    sqlite3_close(m);
    return c;
}

std::string integrity(const std::string& db) {
    return tlx_test::query_one(db, "pragma integrity_check");
}

Json::Value status_of(const std::string& dir) {
    Json::Value v;
    tlx::sync_json_parse(read_all(dir + "/sync_db_status"), &v);
    return v;
}

// The lines of an installation's engine log that hold text (shown on failures).
std::string log_lines(const std::string& dir, const std::string& text) {
    std::string all = read_all(dir + "/tallyra.log"), out;
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find('\n', at);
        if (end == std::string::npos) end = all.size();
        std::string line = all.substr(at, end - at);
        if (line.find(text) != std::string::npos) out += line + "\n";
        at = end + 1;
    }
    return out.size() > 6000 ? out.substr(out.size() - 6000) : out;
}

// The last value of a status-line field ("sync pruned N") in a run's output.
int64_t status_field(const std::string& out, const std::string& field) {
    size_t at = out.rfind(field + " ");
    if (at == std::string::npos) return -1;
    return std::atoll(out.c_str() + at + field.size() + 1);
}

class SyncEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        master_dir = tlx_test::path("master");
        slave_dir = tlx_test::path("slave");
        port = tlx_test::free_loopback_port();
        write_ini("master", kMasterId, 2, port);
    }
    std::unique_ptr<Child> start_master() {
        // Each installation's engine log in its own directory.
        setenv("TLX_LOG", (master_dir + "/tallyra.log").c_str(), 1);
        auto c = std::make_unique<Child>(
            TALLYRA_BIN,
            std::vector<std::string>{"run", "--app-dir", master_dir, "--status-every", "1"},
            "master");
        EXPECT_TRUE(c->started());
        return c;
    }
    // The slave feeding file at rate events per second (no file: idle).
    std::unique_ptr<Child> start_slave(const std::string& file, int rate) {
        std::vector<std::string> args = {"run", "--app-dir", slave_dir, "--status-every", "1"};
        if (!slave_db_path.empty()) args.insert(args.end(), {"--db", slave_db_path});
        if (!file.empty()) {
            args.insert(args.end(), {"--replay", file, "--rate", std::to_string(rate)});
        }
        setenv("TLX_LOG", (slave_dir + "/tallyra.log").c_str(), 1);
        auto c = std::make_unique<Child>(TALLYRA_BIN, args, "slave");
        EXPECT_TRUE(c->started());
        return c;
    }
    // Waits until the slave has fed its file and its store no longer grows.
    void wait_fed(Child& slave) {
        ASSERT_TRUE(tlx_test::wait_until([&] { return slave.says("run: idle,"); }, 30000))
            << slave.out();
        int64_t before = -2;
        ASSERT_TRUE(tlx_test::wait_until(
            [&] {
                int64_t now = backlog();
                bool same = now > 0 && now == before;
                before = now;
                tlx::sleep_ms(300);
                return same;
            },
            10000));
    }
    std::string master_db() const { return master_dir + "/DB/retail.db"; }
    std::string slave_db() const {
        return slave_db_path.empty() ? slave_dir + "/DB/retail.db" : slave_db_path;
    }
    std::string slave_sync_db() const { return slave_dir + "/sync.db"; }
    int64_t backlog() const {
        if (!tlx::file_exists(slave_sync_db())) return -1;
        std::string n = tlx_test::query_one(slave_sync_db(), "select count(*) from SYNC_OBJ");
        return n.empty() ? -1 : std::stoll(n);
    }
    // Waits until the slave has fed its day and delivered its store, then
    // until the master's tables equal the slave's.
    Comparison settle(Child& slave, int timeout_ms) {
        EXPECT_TRUE(tlx_test::wait_until([&] { return slave.says("run: idle,"); }, timeout_ms))
            << slave.out();
        EXPECT_TRUE(tlx_test::wait_until([&] { return backlog() == 0; }, timeout_ms))
            << backlog() << "\n"
            << slave.out() << log_lines(slave_dir, "Sync") << log_lines(master_dir, "Sync");
        Comparison c;
        tlx_test::wait_until(
            [&] {
                c = compare(master_db(), slave_db(), kSlave);
                return c.diff.empty();
            },
            10000);
        return c;
    }
    void expect_pictures(int pictures) {
        for (int i = 0; i < pictures; ++i) {
            char sub[64];
            snprintf(sub, sizeof sub, "/DB/Face/%s/Cam%02d/0517/pic%d.jpg", kSlave,
                     i % 2 == 0 ? 3 : 0, i);
            std::string got = read_all(master_dir + sub);
            EXPECT_EQ(got, "JPEG" + std::string(200 + i, static_cast<char>('a' + i))) << sub;
        }
    }
    void expect_sound_stores() {
        EXPECT_EQ(integrity(master_db()), "ok");
        EXPECT_EQ(integrity(slave_db()), "ok");
        EXPECT_EQ(integrity(slave_sync_db()), "ok");
    }

    std::string master_dir, slave_dir;
    std::string slave_db_path;  // empty: DB/retail.db in the slave's directory
    int port = 0;
};

TEST_F(SyncEndToEnd, EveryRecordOfTheDayArrivesOnceWithItsPictures) {
    const int kPictures = 6;
    std::string day = write_day(40, kPictures);
    write_ini("slave", kSlave, 1, port);
    auto master = start_master();
    auto slave = start_slave(day, 400);
    Comparison c = settle(*slave, 30000);
    EXPECT_EQ(c.diff, "");
    size_t total = 0;
    for (const auto& t : c.rows) total += t.second;
    EXPECT_GT(total, 100u);
    std::string seen;
    for (const auto& t : c.rows) seen += t.first + "=" + std::to_string(t.second) + " ";
    for (const char* t :
         {"SUSPECT_LOG", "OOS_ALARM_LOG", "summary_heatmap_hour", "summary_queue_hour",
          "summary_people_counter_hour", "FACE_RECOGNITION_LOG"})
        EXPECT_GT(c.rows[t], 0u) << t << " in " << seen;
    expect_pictures(kPictures);
    // Both status files tell the truth while connected.
    Json::Value st = status_of(slave_dir);
    EXPECT_EQ(st["type"], 1);
    EXPECT_EQ(st["state"], 2);
    EXPECT_EQ(st["last_error"], 0);
    Json::Value ms = status_of(master_dir);
    EXPECT_EQ(ms["type"], 2);
    EXPECT_EQ(ms["client_count"], 1);
    EXPECT_EQ(ms["clients"][0]["addr"], "127.0.0.1");
    EXPECT_EQ(slave->stop(SIGTERM), 0);
    EXPECT_TRUE(
        tlx_test::wait_until([&] { return status_of(master_dir)["client_count"] == 0; }, 5000))
        << read_all(master_dir + "/sync_db_status");
    EXPECT_EQ(status_of(slave_dir)["state"], 0);
    EXPECT_EQ(master->stop(SIGTERM), 0);
    expect_sound_stores();
}

}  // namespace

namespace {

// The day split in two halves, for a slave that is restarted in between.
std::pair<std::string, std::string> split_day(const std::string& day) {
    std::string all = read_all(day);
    size_t lines = static_cast<size_t>(std::count(all.begin(), all.end(), '\n'));
    size_t at = 0;
    for (size_t i = 0; i < lines / 2; ++i) at = all.find('\n', at) + 1;
    tlx_test::write_file("day-a.jsonl", all.substr(0, at));
    tlx_test::write_file("day-b.jsonl", all.substr(at));
    return {tlx_test::path("day-a.jsonl"), tlx_test::path("day-b.jsonl")};
}

TEST_F(SyncEndToEnd, MasterKilledThreeTimesMidDayLosesNothingAndCountsNothingTwice) {
    std::string day = write_day(40, 2);
    write_ini("slave", kSlave, 1, port);
    auto master = start_master();
    auto slave = start_slave(day, 100);  // about five seconds of feeding
    for (int kill = 0; kill < 3; ++kill) {
        tlx::sleep_ms(1200);
        EXPECT_EQ(master->stop(SIGKILL), 128 + SIGKILL);
        master = start_master();
    }
    Comparison c = settle(*slave, 40000);
    EXPECT_EQ(c.diff, "");
    EXPECT_GT(c.rows["SUSPECT_LOG"], 0u);
    expect_pictures(2);
    EXPECT_EQ(slave->stop(SIGTERM), 0);
    EXPECT_EQ(master->stop(SIGTERM), 0);
    expect_sound_stores();
}

TEST_F(SyncEndToEnd, LinkCutAtRandomLosesNothingAndCountsNothingTwice) {
    std::string day = write_day(40, 2);
    tlx_test::LinkProxy proxy(port, 1500, 25);
    write_ini("slave", kSlave, 1, proxy.port());
    auto master = start_master();
    auto slave = start_slave(day, 100);
    Comparison c = settle(*slave, 40000);
    EXPECT_EQ(c.diff, "");
    EXPECT_GE(proxy.cuts(), 2) << proxy.links() << " links";
    expect_pictures(2);
    EXPECT_EQ(slave->stop(SIGTERM), 0);
    EXPECT_EQ(master->stop(SIGTERM), 0);
    expect_sound_stores();
}

// The slave records half a day while its master is down and is killed with
// its objects pending; started again with the other half once the master is
// back, it delivers both halves once.
TEST_F(SyncEndToEnd, SlaveKilledWithObjectsPendingDeliversThemOnceAfterARestart) {
    std::string day = write_day(40, 2);
    auto halves = split_day(day);
    write_ini("slave", kSlave, 1, port);
    {
        auto slave = start_slave(halves.first, 1000);
        // The writer's follow-ups have put the last objects in the store.
        wait_fed(*slave);
        EXPECT_EQ(slave->stop(SIGKILL), 128 + SIGKILL);
    }
    auto master = start_master();
    auto slave = start_slave(halves.second, 1000);
    Comparison c = settle(*slave, 40000);
    EXPECT_EQ(c.diff, "");
    EXPECT_GT(c.rows["SUSPECT_LOG"], 0u);
    EXPECT_EQ(slave->stop(SIGTERM), 0);
    EXPECT_EQ(master->stop(SIGTERM), 0);
    expect_sound_stores();
}

}  // namespace

namespace {

// Equal records are separate records: two counters of the same virtual
// counter reporting the same counts in the same second, and a heat map
// reported twice. Two different heat maps whose texts share their 32-bit
// hash are two records too. Fed while the master is away, every one waits
// in sync.db and reaches the master once.
TEST_F(SyncEndToEnd, EqualRecordsAndRecordsSharingAHashEachArriveOnce) {
    std::string day;
    for (int i = 0; i < 5; ++i) {
        char t[32];
        snprintf(t, sizeof t, "2024-05-17 08:%02d:00", 10 + i);
        for (const char* c : {"\"counter_id\":\"pc-entrance-a\",\"counter_name\":\"Entrance "
                              "A\",\"hid\":101",
                              "\"counter_id\":\"pc-entrance-b\",\"counter_name\":\"Entrance "
                              "B\",\"hid\":102"})
            day += std::string("{\"kind\":\"people_count\",\"time\":\"") + t + "\",\"cam\":0," + c +
                   ",\"in\":7,\"out\":2}\n";
    }
    const std::string repeat =
        "{\"kind\":\"heatmap\",\"time\":\"2024-05-17 09:00:00\",\"cam\":1,\"region\":2,\"stops\":5,"
        "\"stay_sec\":9}\n";
    day += repeat + repeat;
    // Their objects' texts share the hash -1512535003.
    day +=
        "{\"kind\":\"heatmap\",\"time\":\"2024-05-17 "
        "08:29:10\",\"cam\":0,\"region\":1,\"stops\":12,"
        "\"stay_sec\":84}\n"
        "{\"kind\":\"heatmap\",\"time\":\"2024-05-17 "
        "08:36:58\",\"cam\":0,\"region\":5,\"stops\":10,"
        "\"stay_sec\":70}\n";
    tlx_test::write_file("repeats.jsonl", day);
    write_ini("slave", kSlave, 1, port);
    auto slave = start_slave(tlx_test::path("repeats.jsonl"), 100);
    wait_fed(*slave);
    // 10 readings and the 10 virtual ones, 4 heat maps, the device and its
    // cameras.
    EXPECT_EQ(
        tlx_test::query_one(slave_sync_db(), "select count(*) from SYNC_OBJ where obj_type = 6"),
        "20");
    EXPECT_EQ(
        tlx_test::query_one(slave_sync_db(), "select count(*) from SYNC_OBJ where obj_type = 10"),
        "4");
    EXPECT_EQ(tlx_test::query_one(slave_sync_db(),
                                  "select count(distinct hash_int) from SYNC_OBJ where "
                                  "obj_content like '%\"stay_sec\":84%' or obj_content like "
                                  "'%\"stay_sec\":70%'"),
              "2");
    auto master = start_master();
    Comparison c = settle(*slave, 30000);
    EXPECT_EQ(c.diff, "");
    std::string v5000 =
        "select sum(sum_in) || '/' || sum(sum_out) from summary_people_counter_day where "
        "counter_device_id = 'V5000'";
    EXPECT_EQ(tlx_test::query_one(slave_db(), v5000), "70/20");
    EXPECT_EQ(tlx_test::query_one(master_db(), v5000), "70/20");
    EXPECT_EQ(tlx_test::query_one(
                  master_db(), "select sum(sum_stops) from summary_heatmap_day where cam_idx = 1"),
              "10");
    EXPECT_EQ(tlx_test::query_one(master_db(),
                                  "select count(*) from summary_heatmap_hour where cam_idx = 0 and "
                                  "region_idx in (1, 5)"),
              "2");
    EXPECT_EQ(slave->stop(SIGTERM), 0);
    EXPECT_EQ(master->stop(SIGTERM), 0);
    expect_sound_stores();
}

// A slave whose master stays away keeps sync.db within its configured bound
// while it records, and tells what each prune removed: per object type,
// in the log, and in its counters.
TEST_F(SyncEndToEnd, BacklogBoundHoldsWhileTheMasterIsAwayAndEveryPruneIsAccounted) {
    std::string day = write_day(20, 0);
    write_ini("slave", kSlave, 1, port, "backlog_objects=100\n");
    auto slave = start_slave(day, 60);
    // The most objects held, and the most of them newer than the oldest
    // second held (all of whose objects a prune keeps).
    int64_t most = 0, most_newer = 0;
    auto sample = [&] {
        int64_t held = backlog();
        if (held < 0) return;
        most = std::max(most, held);
        std::string n = tlx_test::query_one(
            slave_sync_db(),
            "select count(*) from SYNC_OBJ where timestamp > (select min(timestamp) from "
            "SYNC_OBJ)");
        if (!n.empty()) most_newer = std::max<int64_t>(most_newer, std::stoll(n));
    };
    ASSERT_TRUE(tlx_test::wait_until(
        [&] {
            sample();
            return slave->says("run: idle,");
        },
        30000))
        << slave->out();
    wait_fed(*slave);
    tlx::sleep_ms(1200);  // a status line after the last prune
    sample();
    // The bound, a twentieth over it before a prune and a writer batch of
    // up to a second's records; the day fed makes some 550 objects.
    EXPECT_LE(most_newer, 100 + 5 + 60);
    EXPECT_LT(most, 300);
    std::string out = slave->out();
    int64_t pruned = status_field(out, "sync pruned");
    EXPECT_GT(pruned, 0) << out;
    std::string log = read_all(slave_dir + "/tallyra.log");
    int64_t logged = 0;
    std::set<int> types;
    for (size_t at = log.find("RecycleSyncObj: removed "); at != std::string::npos;
         at = log.find("RecycleSyncObj: removed ", at + 1)) {
        long long n = 0;
        int type = 0;
        ASSERT_EQ(
            sscanf(log.c_str() + at, "RecycleSyncObj: removed %lld objects of type %d", &n, &type),
            2);
        logged += n;
        types.insert(type);
    }
    EXPECT_EQ(logged, pruned);
    EXPECT_GE(types.size(), 2u);
    EXPECT_NE(log.find(" stored 20"), std::string::npos);
    EXPECT_EQ(slave->stop(SIGTERM), 0);
}

// A master that refuses every object (its disk full, say) is not flooded:
// the slave backs off, doubling its pause, logs the run once with its
// length, and delivers everything once the master takes objects again.
TEST_F(SyncEndToEnd, RefusalsInARowAreBackedOffAndLoggedOnce) {
    tlx_test::FakeMaster fake;
    std::atomic<bool> refuse{true};
    fake.set_object_filter([&](const Json::Value&) { return !refuse.load(); });
    write_ini("slave", kSlave, 1, fake.port());
    auto slave = start_slave("", 1);
    ASSERT_TRUE(tlx_test::wait_until([&] { return !fake.received().empty(); }, 15000));
    tlx::sleep_ms(4000);
    size_t tried = fake.received().size();
    // 100, 200, ... 3200 ms between attempts: a handful in four seconds.
    EXPECT_LE(tried, 10u);
    EXPECT_GE(tried, 3u);
    refuse = false;
    ASSERT_TRUE(tlx_test::wait_until(
        [&] { return fake.acknowledged_count() > 0 && backlog() == 0; }, 15000))
        << backlog() << " " << fake.received().size() << "\n"
        << log_lines(slave_dir, "Sync");
    EXPECT_EQ(slave->stop(SIGTERM), 0);
    std::string log = read_all(slave_dir + "/tallyra.log");
    size_t first = 0, runs = 0;
    for (size_t at = log.find("runSyncObj: master refused"); at != std::string::npos;
         at = log.find("runSyncObj: master refused", at + 1)) {
        if (log.compare(at, 34, "runSyncObj: master refused sync ob") == 0)
            ++first;
        else
            ++runs;
    }
    EXPECT_EQ(first, 1u) << log_lines(slave_dir, "refused");
    EXPECT_EQ(runs, 1u) << log_lines(slave_dir, "refused");
    size_t refused = fake.received().size() - fake.acknowledged().size();
    EXPECT_NE(
        log.find("runSyncObj: master refused " + std::to_string(refused) + " objects in a row"),
        std::string::npos)
        << log_lines(slave_dir, "refused");
}

}  // namespace

namespace {

// A small file system of its own at dir, in a mount namespace of this test
// process that the processes it starts inherit; false where the process may
// not make one.
bool private_tmpfs(const std::string& dir, const char* options) {
    tlx::make_folders(dir);
    if (unshare(CLONE_NEWNS) != 0) return false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    return mount("tmpfs", dir.c_str(), "tmpfs", 0, options) == 0;
}

// Fills the file system of dir until a write fails; true when it did.
bool fill(const std::string& file) {
    FILE* f = fopen(file.c_str(), "wb");
    if (f == nullptr) return false;
    std::string block(65536, 'x');
    bool full = false;
    for (int i = 0; i < 100000 && !full; ++i)
        full = fwrite(block.data(), 1, block.size(), f) != block.size() || fflush(f) != 0;
    fclose(f);
    return full;
}

// The disk under the slave's sync.db fills up for a few seconds while the
// slave records (its retail.db lives elsewhere): every record committed then
// still reaches the master, once; the failed writes of sync.db are counted,
// no object is lost.
TEST_F(SyncEndToEnd, FullDiskUnderSyncDbLosesNoObjectOfACommittedRecord) {
    slave_db_path = tlx_test::path("slave-db/retail.db");
    if (!private_tmpfs(slave_dir, "size=32m")) GTEST_SKIP() << "no file system of its own here";
    std::string day = write_day(40, 2);
    write_ini("slave", kSlave, 1, port);
    auto master = start_master();
    auto slave = start_slave(day, 100);
    ASSERT_TRUE(
        tlx_test::wait_until([&] { return backlog() >= 0 && slave->says("queued 1"); }, 10000))
        << slave->out();
    ASSERT_TRUE(fill(slave_dir + "/filler"));
    tlx::sleep_ms(2500);
    tlx::delete_file(slave_dir + "/filler");
    Comparison c = settle(*slave, 40000);
    EXPECT_EQ(c.diff, "");
    expect_pictures(2);
    tlx::sleep_ms(1200);  // a status line after the last retry
    std::string out = slave->out();
    EXPECT_GT(status_field(out, "sync store retries"), 0) << out;
    EXPECT_EQ(status_field(out, "sync lost"), 0) << out;
    EXPECT_EQ(slave->stop(SIGTERM), 0);
    EXPECT_EQ(master->stop(SIGTERM), 0);
    expect_sound_stores();
}

// The master's figures exported into a real PostgreSQL server, compared with
// the master's own tables row for row.
class ExportEndToEnd : public SyncEndToEnd {
  protected:
    void SetUp() override {
        SyncEndToEnd::SetUp();
        server = std::make_unique<tlx_test::PgServer>();
        if (!server->missing().empty()) GTEST_SKIP() << server->missing();
        ASSERT_TRUE(server->running()) << server->error();
    }
    // One export pass by the host program through url; its exit status.
    std::unique_ptr<Child> start_export(const std::string& url) {
        return std::make_unique<Child>(
            TALLYRA_BIN, std::vector<std::string>{"export", "--app-dir", master_dir, "--to", url},
            "export");
    }
    std::string diff() { return tlx_test::export_diff(master_db(), server->url(), "tallyra"); }
    // A late record's roll-up through the engine's summary upsert on a
    // connection of its own: one more face in the n-th row of the hour (or
    // day) table.
    void late_face(const std::string& table, int n) {
        bool hour = table == "summary_hour";
        std::string row = tlx_test::query_one(
            master_db(), "select device_id || '|' || cam_idx || '|' || date_time || '|' || " +
                             std::string(hour ? "dim_hour" : "0") +
                             " || '|' || dim_weekday || '|' || dim_age || '|' || dim_gender from " +
                             table + " order by rowid limit 1 offset " + std::to_string(n));
        std::vector<std::string> f;
        for (size_t at = 0; at <= row.size();) {
            size_t bar = std::min(row.find('|', at), row.size());
            f.push_back(row.substr(at, bar - at));
            at = bar + 1;
        }
        ASSERT_EQ(f.size(), 7u) << row;
        struct tm t = {};
        int y = 0, m = 0, d = 0;
        ASSERT_EQ(sscanf(f[2].c_str(), "%d-%d-%d", &y, &m, &d), 3) << row;
        t.tm_year = y - 1900;
        t.tm_mon = m - 1;
        t.tm_mday = d;
        t.tm_hour = std::stoi(f[3]);
        t.tm_wday = std::stoi(f[4]);
        tlx::CppSQLite3DB db;
        db.open(master_db().c_str());
        db.setBusyTimeout(10000);
        auto add = hour ? tlx::tlx_update_summary_hour_face : tlx::tlx_update_summary_day_face;
        add(&db, f[0], std::stoi(f[1]), std::stoi(f[5]), std::stoi(f[6]), 0, t, 0, 1, 0, 0);
    }
    // The day delivered to the master, then both stopped.
    void deliver(const std::string& day) {
        write_ini("slave", kSlave, 1, port);
        auto master = start_master();
        auto slave = start_slave(day, 1000);
        EXPECT_EQ(settle(*slave, 40000).diff, "");
        EXPECT_EQ(slave->stop(SIGTERM), 0);
        EXPECT_EQ(master->stop(SIGTERM), 0);
    }
    std::unique_ptr<tlx_test::PgServer> server;
};

TEST_F(ExportEndToEnd, ContinuousExportEqualsTheMasterAlsoAfterLateRecords) {
    std::string day = write_day(60, 2);
    write_ini("slave", kSlave, 1, port);
    auto master = std::make_unique<Child>(
        TALLYRA_BIN,
        std::vector<std::string>{"run", "--app-dir", master_dir, "--status-every", "1",
                                 "--export-to", server->url(), "--export-every", "1"},
        "master");
    auto slave = start_slave(day, 1000);
    EXPECT_EQ(settle(*slave, 40000).diff, "");
    EXPECT_EQ(slave->stop(SIGTERM), 0);
    std::string d;
    EXPECT_TRUE(tlx_test::wait_until([&] { return (d = diff()).empty(); }, 20000)) << d;
    std::vector<std::string> tables;
    diff();
    tlx_test::export_diff(master_db(), server->url(), "tallyra", &tables);
    std::string seen;
    for (const std::string& t : tables) seen += t + "; ";
    for (const char* t : {"summary_hour 0", "summary_queue_hour 0", "summary_suspect_day 0",
                          "summary_people_counter_hour 0", "suspect_log 0"})
        EXPECT_EQ(seen.find(t), std::string::npos) << seen;
    // The people-counter hours by key, to see hours change in place.
    const std::string hours_sql =
        "select counter_device_id || ' ' || date_time || ' ' || dim_hour || ' ' || sum_in from "
        "summary_people_counter_hour where device_id = '" +
        std::string(kSlave) + "'";
    auto hours = [&] {
        std::map<std::string, std::string> m;
        for (const std::string& r : tlx_test::query_column(master_db(), hours_sql)) {
            size_t cut = r.rfind(' ');
            m[r.substr(0, cut)] = r.substr(cut + 1);
        }
        return m;
    };
    std::map<std::string, std::string> before = hours();
    ASSERT_FALSE(before.empty());
    // Late records of the same day (another stream of it): hours already
    // exported change in place.
    Child gen(TALLYRA_BIN,
              {"generate", "--seed", "26", "--date", "2024-05-17", "--cameras", "4", "--traffic",
               "60", "--out", tlx_test::path("late.jsonl")},
              "generate-late");
    ASSERT_EQ(gen.stop(0, 30000), 0) << gen.err();
    Child late(TALLYRA_BIN,
               {"run", "--app-dir", slave_dir, "--status-every", "1", "--replay",
                tlx_test::path("late.jsonl"), "--rate", "1000"},
               "slave-late");
    EXPECT_TRUE(tlx_test::wait_until([&] { return late.says("run: idle,"); }, 30000));
    EXPECT_TRUE(tlx_test::wait_until([&] { return backlog() == 0; }, 30000));
    EXPECT_TRUE(tlx_test::wait_until([&] { return (d = diff()).empty(); }, 20000)) << d;
    int changed = 0;
    for (const auto& h : hours()) changed += before.count(h.first) && before[h.first] != h.second;
    EXPECT_GT(changed, 0);
    EXPECT_EQ(late.stop(SIGTERM), 0);
    EXPECT_EQ(master->stop(SIGTERM), 0);
    EXPECT_EQ(diff(), "");
}

TEST_F(ExportEndToEnd, ExporterAndServerKilledAtRandomAndLinksCutLoseAndDoubleNothing) {
    deliver(write_day(200, 2));
    uint64_t rng = 42;
    auto next = [&rng](int below) {
        rng = rng * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<int>((rng >> 33) % static_cast<uint64_t>(below));
    };
    int killed = 0;
    for (int trial = 0; trial < 6; ++trial) {
        auto exp = start_export(server->url());
        tlx::sleep_ms(next(60));
        int rc = exp->stop(SIGKILL, 20000);
        if (rc == 128 + SIGKILL) ++killed;
        // Late rows between the trials: the next pass has changes to carry.
        late_face("summary_hour", trial);
    }
    EXPECT_GT(killed, 0);
    int failed = 0;
    for (int trial = 0; trial < 4; ++trial) {
        late_face("summary_day", trial);
        auto exp = start_export(server->url());
        tlx::sleep_ms(next(60));
        ASSERT_TRUE(server->crash()) << server->error();
        // The pass fails, or it had finished before the crash.
        if (exp->stop(0, 60000) != 0) ++failed;
        ASSERT_TRUE(server->start()) << server->error();
    }
    EXPECT_GT(failed, 0);
    {
        // Links cut at random within 300 ms: passes fail and are retried.
        tlx_test::LinkProxy proxy(server->port(), 300, 7);
        std::string cut_url = "postgresql://" + std::string(tlx_test::PgServer::kUser) + ":" +
                              tlx_test::PgServer::kPassword +
                              "@127.0.0.1:" + std::to_string(proxy.port()) + "/postgres";
        for (int trial = 0; trial < 3; ++trial) start_export(cut_url)->stop(0, 60000);
    }
    auto last = start_export(server->url());
    EXPECT_EQ(last->stop(0, 60000), 0) << last->err();
    EXPECT_EQ(diff(), "");
    // Each table's position is the same: nothing was left behind.
    EXPECT_EQ(tlx_test::pg_one(server->url(),
                               "select count(distinct position) from tallyra.tallyra_export_state"),
              "1");
}

}  // namespace
