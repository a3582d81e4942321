// tallyra run: a long-running host process, started with posix_spawn and
// stopped by signals; as a slave it delivers to a fake master in the test.
#include <signal.h>

#include <set>
#include <string>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/util/util.h"
#include "support/child.h"
#include "support/fake_master.h"
#include "support/support.h"
#include "sync/sync.h"

namespace {

using tlx_test::read_all;

// One tallyra process; killed with SIGKILL if the test leaves it running.
class Child : public tlx_test::Child {
  public:
    explicit Child(const std::vector<std::string>& args) : tlx_test::Child(TALLYRA_BIN, args) {}
};

TEST(RunCommand, HelpSaysHowToStop) {
    Child c({"run", "--help"});
    ASSERT_TRUE(c.started());
    // No signal is sent here: the help run is expected to end by itself, and 0 is its own exit
    // status.
    EXPECT_EQ(c.stop(0), 0);
    EXPECT_NE(c.out().find("SIGINT or SIGTERM"), std::string::npos);
    EXPECT_NE(c.out().find("--rate"), std::string::npos);
}

// The same 30 events are replayed once per signal, and each round must end with status 0 and a
// closing line that accounts for every record.
TEST(RunCommand, FeedsAtItsRateAndClosesCleanlyOnSigtermAndSigint) {
    std::string events;
    // The loop index becomes the seconds field, padded to two digits (7 gives 10:00:07, 29 gives
    // 10:00:29), so all 30 times are valid and distinct.
    for (int i = 0; i < 30; ++i)
        events +=
            "{\"kind\":\"queue\",\"time\":\"2024-05-17 10:00:" + std::string(i < 10 ? "0" : "") +
            std::to_string(i) +
            "\",\"cam\":0,\"length\":2,\"max_length\":5,\"max_checkout_sec\":180}\n";
    tlx_test::write_file("events.jsonl", events);
    for (int sig : {SIGTERM, SIGINT}) {
        // The signal number is part of the directory name, so the SIGINT round does not start on
        // the database the SIGTERM round filled.
        std::string dir = tlx_test::path("app" + std::to_string(sig));
        Child c({"run", "--app-dir", dir, "--replay", tlx_test::path("events.jsonl"), "--rate",
                 "1000", "--status-every", "1"});
        ASSERT_TRUE(c.started());
        // The signal must wait for the idle line; sent earlier, it could cut the replay short and
        // the totals below would not reach 30.
        ASSERT_TRUE(tlx_test::wait_until([&] { return c.says("run: idle, queued 30,"); }, 10000))
            << c.out() << c.err();
        EXPECT_EQ(c.stop(sig), 0);
        EXPECT_TRUE(c.says("run: stopping\n")) << c.out();
        // The 30 queued records must all appear as stored, with every other outcome at 0, so
        // nothing was dropped during the shutdown.
        EXPECT_TRUE(
            c.says("run: closed, queued 30, stored 30, failed 0, refused 0, discarded 0, "
                   "rejected 0, malformed 0,"))
            << c.out();
    }
}

TEST(RunCommand, RefusesBadOptions) {
    // The first element spells out its type because the type of the list is deduced from it; the
    // bare braces after it could not be deduced alone. Among the addresses, 9464 has no host,
    // :9464 has an empty one, and 65536 is one past the highest port.
    for (std::vector<std::string> args : {std::vector<std::string>{"run", "--rate", "0"},
                                          {"run", "--status-every", "x"},
                                          {"run", "--replay", "a", "--generate"},
                                          {"run", "--metrics", "9464"},
                                          {"run", "--metrics", ":9464"},
                                          {"run", "--metrics", "127.0.0.1:65536"},
                                          {"run", "--metrics", "127.0.0.1:x"},
                                          {"run", "extra"}}) {
        Child c(args);
        // Status 2 marks a usage error, unlike the 1 of a run that fails later. The label is only
        // the option name, so the four --metrics cases print the same one.
        EXPECT_EQ(c.stop(0), 2) << args[1];
    }
}

// A slave whose master is down stores its objects; killed with SIGKILL and
// started again once the master is up, it delivers every one of them.
TEST(RunCommand, SlaveKilledWhileTheMasterIsDownDeliversEverythingAfterARestart) {
    // The port has to be known before retail.ini is written. The probe obtains one and gives it up
    // at the end of its scope, so the first slave finds no master there and the real one can take
    // the same port later.
    int port;
    {
        tlx_test::FakeMaster probe;
        port = probe.port();
    }
    std::string dir = tlx_test::path("slave");
    tlx_test::write_file("slave/retail.ini",
                         "[GENERAL]\ndevice_id=slave-1\ndevice_name=Slave shop\ncam_count=1\n\n"
                         "[CAM01]\ncam_name=Door\n\n[MASTER-CONN]\ntype=1\naddr=127.0.0.1\nport=" +
                             std::to_string(port) +
                             "\nusername=" + tlx::encipher_config_value("slave") +
                             "\npassword=" + tlx::encipher_config_value("pw") + "\n");
    const int kObjects = 40;
    std::string events;
    // Only the region differs between the objects, 0 to 39, which is what tells them apart when
    // deliveries are counted.
    for (int i = 0; i < kObjects; ++i)
        events +=
            "{\"kind\":\"heatmap\",\"time\":\"2024-05-17 10:00:00\",\"cam\":0,"
            "\"region\":" +
            std::to_string(i) + ",\"stops\":1}\n";
    tlx_test::write_file("slave-events.jsonl", events);
    std::string sync_db = dir + "/sync.db";
    // Gives the count as text, or "none" until the slave has created its store, so a wait on it
    // goes on instead of querying a file that is not there. The filter on type 10 leaves out
    // objects other than the heatmaps.
    auto stored_heatmaps = [&] {
        if (!tlx::file_exists(sync_db)) return std::string("none");
        return tlx_test::query_one(sync_db, "select count(*) from SYNC_OBJ where obj_type = 10");
    };
    {
        Child slave({"run", "--app-dir", dir, "--replay", tlx_test::path("slave-events.jsonl"),
                     "--rate", "1000", "--status-every", "1"});
        ASSERT_TRUE(slave.started());
        // All 40 must be in the store before the kill, since SIGKILL gives the process no chance
        // to write what it still holds in memory.
        ASSERT_TRUE(tlx_test::wait_until(
            [&] { return stored_heatmaps() == std::to_string(kObjects); }, 15000))
            << slave.out() << slave.err();
        // A death by signal is reported as 128 plus the signal number, here 137.
        EXPECT_EQ(slave.stop(SIGKILL), 128 + SIGKILL);
    }
    EXPECT_EQ(stored_heatmaps(), std::to_string(kObjects));
    tlx_test::FakeMaster master(port);
    // Started without --replay, so whatever heatmaps arrive can only come from the store the
    // killed process left.
    Child slave({"run", "--app-dir", dir, "--status-every", "1"});
    ASSERT_TRUE(slave.started());
    // Counts distinct regions among the acknowledged texts: an object sent twice counts once, so
    // repeats cannot hide a missing one.
    auto delivered = [&] {
        std::set<int> regions;
        for (const std::string& text : master.acknowledged()) {
            Json::Value v;
            if (tlx::sync_json_parse(text, &v) && v["obj_type"] == 10 &&
                v["device_id"] == "slave-1")
                regions.insert(v["region_idx"].asInt());
        }
        return regions.size();
    };
    ASSERT_TRUE(tlx_test::wait_until([&] { return delivered() == kObjects; }, 20000))
        << delivered() << "\n"
        << slave.out() << slave.err();
    // Waited for separately, as the slave can delete an object only after the acknowledgement has
    // reached it, which may be later than the master's own record of it.
    EXPECT_TRUE(tlx_test::wait_until([&] { return stored_heatmaps() == "0"; }, 5000));
    EXPECT_EQ(master.login_texts().size() >= 1, true);
    EXPECT_EQ(slave.stop(SIGTERM), 0);
    Json::Value st;
    ASSERT_TRUE(tlx::sync_json_parse(read_all(dir + "/sync_db_status"), &st));
    EXPECT_EQ(st["state"], 0);  // a clean close stops the client
}

}  // namespace

namespace {

// Two engines on one database would both write every record: a second run
// on the same application directory is refused with the holder's pid in the
// log, reading the store goes on meanwhile, and a killed holder leaves no
// lock behind.
TEST(RunCommand, SecondEngineOnTheSameDatabaseIsRefused) {
    const std::string dir = tlx_test::path("shop");
    Child first({"run", "--app-dir", dir, "--status-every", "1"});
    ASSERT_TRUE(first.started());
    // The second engine may start only once the first has the database open; otherwise either of
    // them could win.
    ASSERT_TRUE(tlx_test::wait_until([&] { return first.says("run: engine open on"); }, 20000))
        << first.out() << first.err();

    const std::string log = tlx_test::path("second.log");
    // A child inherits the environment as it is when started, so the variable is changed just
    // around this one: the first engine and the later commands do not write to this log.
    tlx_test::set_env("TLX_LOG", log.c_str());
    Child second({"run", "--app-dir", dir});
    tlx_test::set_env("TLX_LOG", "none");
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.stop(0), 1);
    EXPECT_NE(second.err().find("database open in another engine"), std::string::npos)
        << second.err();
    // The error output gives only the short reason; the holder's pid and the lock's path are
    // looked for in the log.
    EXPECT_NE(read_all(log).find("is open in another engine, pid " + std::to_string(first.pid()) +
                                 " (lock " + dir + "/DB/retail.db.lock)"),
              std::string::npos)
        << read_all(log);

    // The reading commands are not blocked.
    Child report({"report", "--app-dir", dir});
    EXPECT_EQ(report.stop(0), 0) << report.err();
    Child query({"query", "stay-list", "--app-dir", dir});
    EXPECT_EQ(query.stop(0), 0) << query.err();
    EXPECT_TRUE(query.says("people in the store now: 0")) << query.out();

    // SIGKILL lets the first engine run no cleanup, so the third can open the database only if the
    // lock ends with its holder's process.
    EXPECT_EQ(first.stop(SIGKILL), 128 + SIGKILL);
    Child third({"run", "--app-dir", dir});
    ASSERT_TRUE(tlx_test::wait_until([&] { return third.says("run: engine open on"); }, 20000))
        << third.out() << third.err();
    EXPECT_EQ(third.stop(SIGTERM), 0) << third.err();
}

}  // namespace
