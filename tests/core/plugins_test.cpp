// Plug-ins: loading from the plugin folder in the order TallyraData.ini
// names them, rejection by plugin_init and the retry at the next open, the
// single load per open/close cycle, refused names, dispatch only to the
// entry points a plug-in exports, the values the records carry, and close
// racing a host thread that dispatches people counts.
#include "core/plugins/plugins.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/db/db.h"
#include "core/util/util.h"
#include "records/face/face.h"
#include "records/face/face_fixture.h"
#include "records/summary/summary.h"
#include "support/support.h"
#include "tallyra.h"

using tlx_test::LogCapture;
using tlx_test::path;
using tlx_test::wait_until;
using tlx_test::write_file;

namespace {

// Returns the bytes of the file, or an empty string when it cannot be opened. calls() depends on
// the latter while no plug-in has written anything yet.
std::string read_all(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The folder comes first because ofstream does not create one. The temporary stream closes at the
// end of its statement, so the library is complete before anything loads it.
void copy_file(const std::string& from, const std::string& to) {
    tlx::make_folders(tlx::dir_part(to));
    std::ofstream(to, std::ios::binary) << read_all(from);
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Each test installs the recorders it names into plugin/ and reads back the
// lines they append to one shared file.
class Plugins : public ::testing::Test {
  protected:
    // The libraries are only copied here; which of them load is decided by the names a test writes
    // with name_plugins. The recorder looks up TLX_REC_LOG at each call, so the variable must be
    // set before the first open.
    void SetUp() override {
        setenv("TLX_REC_LOG", path("plugin_calls.log").c_str(), 1);
        install(TLX_TEST_PLUGIN_A, "rec_a.so");
        install(TLX_TEST_PLUGIN_B, "rec_b.so");
        install(TLX_TEST_PLUGIN_PEOPLE, "rec_people.so");
    }
    // Runs even after an ASSERT has left the test early, so no engine or loaded plug-in carries
    // over. The enroll_picture hook is reset because it outlives the fixture.
    void TearDown() override {
        tlx_close_db();
        tlx::face_consumers().enroll_picture = nullptr;
    }

    static void install(const char* built, const std::string& name) {
        copy_file(built, path("plugin/" + name));
    }

    // Writes one name= line per library, repeating the key, and replaces the earlier list. It must
    // run before open(), which is when the names are read.
    static void name_plugins(std::initializer_list<std::string> names) {
        std::string ini = "[PLUGIN]\n";
        for (const std::string& n : names) ini += "name=" + n + "\n";
        write_file("TallyraData.ini", ini);
    }

    static void open() { face_test::open_engine(face_test::base_config()); }

    // Reads the file afresh, so the result is a snapshot. The recorder closes the file after each
    // line, which makes a finished call visible here while its library is still loaded.
    static std::vector<std::string> calls() {
        std::vector<std::string> lines;
        std::istringstream in(read_all(path("plugin_calls.log")));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // The calls whose text after the plug-in tag starts with kind.
    static std::vector<std::string> calls_of(const std::string& kind) {
        std::vector<std::string> out;
        for (const std::string& line : calls()) {
            // In "b heatmap device=..." the tag ends at the first space and the kind starts right
            // after it. The people recorder's lines begin "people people", where the first word is
            // the tag and the second the kind.
            size_t space = line.find(' ');
            if (space != std::string::npos && starts_with(line.substr(space + 1), kind))
                out.push_back(line);
        }
        return out;
    }

    // Unlike calls_of, this matches from the start of the line, so the prefix must include the
    // tag, as in "a camera".
    static bool wait_for(const std::string& line_prefix) {
        return wait_until([&] {
            for (const std::string& line : calls())
                if (starts_with(line, line_prefix)) return true;
            return false;
        });
    }

    // With RTLD_NOLOAD dlopen gives a handle only if the library is already loaded. That handle
    // counts as a reference, so it is closed again; otherwise the check itself would keep the
    // library in memory.
    static bool is_resident(const std::string& name) {
        void* h = dlopen(path("plugin/" + name).c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (h != nullptr) dlclose(h);
        return h != nullptr;
    }

    static void heatmap(int region) {
        HeatmapRecordA r;
        // Clears the fields not set below, so the record carries no stray stack bytes.
        memset(&r, 0, sizeof r);
        face_test::set_text(r.device_id, sizeof r.device_id, "dev-h");
        r.cam_idx = 3;
        r.region_idx = region;
        r.time = face_test::today_at(10, 0, 0);
        r.stops = 4;
        r.stay_sec = 25;
        // An ASSERT in a helper ends only the helper: the test itself goes on after a failure
        // here.
        ASSERT_EQ(tlx_heatmap_record_updateA(&r), 0);
    }

    // The four numbers 2, 6, 7 and 5 all differ, so a swapped field shows up in the recorded line.
    static void human_count() {
        HumanCountRecordA r;
        memset(&r, 0, sizeof r);
        face_test::set_text(r.device_id, sizeof r.device_id, "dev-c");
        r.cam_idx = 2;
        r.region_idx = 6;
        r.in = 7;
        r.out = 5;
        r.time = face_test::today_at(10, 0, 0);
        ASSERT_EQ(tlx_human_count_record_updateA(&r), 0);
    }

    // A system log record of the camera category with the online event is what plug-ins receive as
    // a camera status; the recorder then writes status=1 and cam=9.
    static void camera_online() {
        SysLogRecordA r;
        memset(&r, 0, sizeof r);
        face_test::set_text(r.device_id, sizeof r.device_id, face_test::kLocal);
        r.time = face_test::today_at(10, 0, 0);
        r.category = TLX_SYS_LOG_CAMERA;
        r.event_id = TLX_SYS_LOG_CAMERA_ONLINE;
        r.detail.camera.idx = 9;
        face_test::set_text(r.detail.camera.ip, sizeof r.detail.camera.ip, "10.0.0.9");
        ASSERT_EQ(tlx_sys_log_updateA(&r), 0);
    }

    // Only the counter and the two counts vary between callers. The record is returned by value,
    // and the caller passes its address to whichever entry point it tests.
    static PeopleCountRecordA people(const char* counter, int in, int out) {
        PeopleCountRecordA r;
        memset(&r, 0, sizeof r);
        face_test::set_text(r.device_id, sizeof r.device_id, "dev-p");
        r.cam_idx = 1;
        face_test::set_text(r.counter_device_id, sizeof r.counter_device_id, counter);
        face_test::set_text(r.counter_device_name, sizeof r.counter_device_name, "Front door");
        r.hid = 42;  // plug-ins of queued counts see 0
        r.count_in = in;
        r.count_out = out;
        r.time = face_test::today_at(10, 0, 0);
        return r;
    }
};

TEST_F(Plugins, LoadsInFileOrderAndDispatchesInThatOrder) {
    // The reverse of both the alphabetical and the installation order, so b before a can only come
    // from the ini file.
    name_plugins({"rec_b.so", "rec_a.so"});
    open();
    EXPECT_EQ(calls(), (std::vector<std::string>{"b init", "a init"}));
    ASSERT_TRUE(tlx::plugins_any_loaded());

    heatmap(1);
    human_count();
    camera_online();
    // The camera record is sent last and rec_a comes second in the list, so its line is the last
    // one expected. Waiting for it covers the other five, as long as records are dispatched in the
    // order they were sent.
    ASSERT_TRUE(wait_for("a camera"));
    EXPECT_EQ(calls_of("heatmap"),
              (std::vector<std::string>{"b heatmap device=dev-h cam=3 region=1 stops=4 stay=25",
                                        "a heatmap device=dev-h cam=3 region=1 stops=4 stay=25"}));
    EXPECT_EQ(calls_of("human"),
              (std::vector<std::string>{"b human device=dev-c cam=2 region=6 in=7 out=5",
                                        "a human device=dev-c cam=2 region=6 in=7 out=5"}));
    EXPECT_EQ(calls_of("camera"),
              (std::vector<std::string>{"b camera status=1 cam=9 ip=10.0.0.9",
                                        "a camera status=1 cam=9 ip=10.0.0.9"}));

    tlx_close_db();
    // Exit runs in the same order as init, not in reverse.
    EXPECT_EQ(calls_of("exit"), (std::vector<std::string>{"b exit", "a exit"}));
    EXPECT_FALSE(tlx::plugins_any_loaded());
    EXPECT_FALSE(is_resident("rec_a.so"));
    EXPECT_FALSE(is_resident("rec_b.so"));
}

TEST_F(Plugins, RejectingInitUnloadsAndTheNextOpenTriesAgain) {
    name_plugins({"rec_a.so"});
    // The recorder builds the variable's name from its tag, hence the lower-case a. Its
    // plugin_init then returns 1, and a nonzero result rejects the plug-in.
    setenv("TLX_REC_INIT_a", "1", 1);
    LogCapture log;
    open();
    EXPECT_EQ(calls(), std::vector<std::string>{"a init"});
    EXPECT_TRUE(log.contains("tlx_load_plugin: plugin(" + path("plugin/rec_a.so") + ") init fail"));
    EXPECT_FALSE(tlx::plugins_any_loaded());
    EXPECT_FALSE(is_resident("rec_a.so"));
    tlx_close_db();
    // plugin_exit is paired with a successful init only: a plug-in that rejects itself gets no
    // exit call in which to release things.
    EXPECT_TRUE(calls_of("exit").empty());

    setenv("TLX_REC_INIT_a", "0", 1);
    open();
    // The log file is kept across the close, so the first line is the rejected attempt and the
    // second the accepted one.
    EXPECT_EQ(calls(), (std::vector<std::string>{"a init", "a init"}));
    heatmap(2);
    EXPECT_TRUE(wait_for("a heatmap device=dev-h cam=3 region=2"));
    unsetenv("TLX_REC_INIT_a");
}

TEST_F(Plugins, LoadsOncePerOpenCloseCycle) {
    name_plugins({"rec_a.so"});
    open();
    open();  // same path: already open
    // The separate connection does not load plug-ins either, so three opens still leave a single
    // init.
    void* side = tlx2_open_db(face_test::db_path().c_str());
    ASSERT_NE(side, nullptr);
    EXPECT_EQ(calls_of("init").size(), 1u);
    tlx2_close_db(side);

    tlx_close_db();
    EXPECT_EQ(calls_of("exit").size(), 1u);
    // The list is empty again: the next open loads afresh.
    open();
    EXPECT_EQ(calls_of("init").size(), 2u);
}

TEST_F(Plugins, MissingIniAndMissingLibrariesAreLoggedAndSkipped) {
    LogCapture log;
    // SetUp installs the libraries but writes no TallyraData.ini, so this open meets the missing
    // file.
    open();
    EXPECT_TRUE(log.contains("tlx_load_plugin: load " + path("TallyraData.ini") + " fail"));
    tlx_close_db();

    // The absent library is named first, to show that a failed load moves on to the next name
    // instead of ending the list.
    name_plugins({"absent.so", "rec_a.so"});
    open();
    EXPECT_TRUE(
        log.contains("tlx_load_plugin: Load plugin(" + path("plugin/absent.so") + ") fail"));
    EXPECT_EQ(calls(), std::vector<std::string>{"a init"});
}

TEST_F(Plugins, NamesReachingOutsideThePluginFolderAreRefused) {
    // Every refused name would otherwise resolve to a loadable library.
    install(TLX_TEST_PLUGIN_A, "../rec_a.so");
    install(TLX_TEST_PLUGIN_A, "sub/rec_a.so");
    // On Linux a backslash is an ordinary character in a file name, so this writes a single file
    // directly in plugin/. The name is refused all the same.
    install(TLX_TEST_PLUGIN_A, "sub\\rec_a.so");
    // This name stays inside the folder: two adjacent dots anywhere are enough for a refusal, not
    // only a ".." path step.
    install(TLX_TEST_PLUGIN_A, "rec..a.so");
    // Points at the very file that loads under its bare name rec_a.so, so it is the form of the
    // name that is refused, not the library.
    const std::string absolute = path("plugin/rec_a.so");
    // rec_b.so stands last to show that loading continues after five refusals.
    name_plugins(
        {"../rec_a.so", "sub/rec_a.so", "sub\\rec_a.so", "rec..a.so", absolute, "rec_b.so"});
    LogCapture log;
    open();
    for (const std::string& name :
         {std::string("../rec_a.so"), std::string("sub/rec_a.so"), std::string("sub\\rec_a.so"),
          std::string("rec..a.so"), absolute}) {
        EXPECT_TRUE(log.contains("tlx_load_plugin: refuse plugin name(" + name + ")")) << name;
    }
    EXPECT_EQ(calls(), std::vector<std::string>{"b init"});
}

TEST_F(Plugins, PeopleOnlyPluginReceivesOnlyPeopleCounts) {
    name_plugins({"rec_people.so"});
    open();
    ASSERT_TRUE(tlx::plugins_any_loaded());
    heatmap(1);
    human_count();
    camera_online();
    FaceRecordA f = face_test::face("9d0c6a1e-0000-4000-8000-000000000001", tlx::FACE_GROUP_UNKNOWN,
                                    TLX_FACE_PLACE_IN, 1, 30, 1, face_test::today_at(11, 0, 0));
    ASSERT_EQ(tlx_face_record_updateU8(&f), 0);
    // A call that should not happen cannot be waited for. Without the flush an empty log might
    // only mean that the writer had not got this far.
    face_test::flush();
    // Everything above is committed; none of it reached the plug-in.
    EXPECT_TRUE(calls().empty());

    PeopleCountRecordA count = people("counter-1", 12, 3);
    // The count is queued, so the plug-in's line appears some time after this returns and has to
    // be waited for.
    ASSERT_EQ(tlx_people_count_record_updateA(&count), 0);
    ASSERT_TRUE(wait_for("people people"));
    EXPECT_EQ(calls(), std::vector<std::string>{
                           "people people device=dev-p cam=1 counter=counter-1 name=Front door "
                           "hid=0 in=12 out=3"});
}

class PluginFaces : public Plugins {
  protected:
    // Writes straight into the tables through a connection of its own. The tables must exist
    // already, so the engine has to have been opened once before this runs.
    void seed_identity(const std::string& uuid, int group, const std::string& name) {
        tlx::CppSQLite3DB db;
        db.open(face_test::db_path().c_str());
        // The engine has the same file open; waiting up to 10 seconds for its lock avoids an
        // immediate SQLITE_BUSY.
        db.setBusyTimeout(10000);
        tlx::CppSQLite3Statement face = db.compileStatement(
            "insert into FACE_DATA(DEVICE_ID, FACE_ID, FACE_UUID, AGE, GENDER, UPDATE_TIME, "
            "FACE_GROUP) values(?, 1, ?, 30, 1, '2024-01-01 00:00:00', ?)");
        tlx::bind_args(face, {tlx::SHARED_FACE_DEVICE_ID, uuid, std::to_string(group)});
        face.execDML();
        tlx::CppSQLite3Statement extra = db.compileStatement(
            "insert into FACE_EXTRA_DATA(FACE_UUID, ID, ID2, NAME, META_DATA, WIEGAND) "
            "values(?, ?, ?, ?, '{\"timestamp\":0}', '')");
        // Derives both ids from the name: "Alice" gives id-Alice and id2-Alice, which the expected
        // plug-in line repeats.
        tlx::bind_args(extra, {uuid, "id-" + name, "id2-" + name, name});
        extra.execDML();
    }
};

TEST_F(PluginFaces, FaceRecordsCarryIdentityAndPlainPictures) {
    name_plugins({"rec_a.so"});
    open();
    const std::string uuid = "9d0c6a1e-0000-4000-8000-0000000000aa";
    seed_identity(uuid, 1, "Alice");
    // Supplies three bytes for the seeded face and an empty picture for others. The plug-in line
    // shows them as enroll=3:010203.
    tlx::face_consumers().enroll_picture = [](const std::string& face_uuid) {
        return face_uuid == "9d0c6a1e-0000-4000-8000-0000000000aa" ? std::string("\x01\x02\x03", 3)
                                                                   : std::string();
    };
    // The length is explicit because the data contains a zero byte: 4 leading bytes, 16 of text
    // and 2 at the end make 22, while a plain C string would stop after 20.
    const std::string plain("\xff\xd8\xff\xe0plain-jpeg-bytes\x00\x10", 22);
    std::string enciphered;
    tlx::encipher_picture(tlx::picture_key(), plain, enciphered);
    // If enciphering changed nothing, finding the plain bytes in the plug-in would not show that
    // they had been deciphered.
    ASSERT_NE(enciphered, plain);
    const std::string snapshot = path("snap/face1.jpg.enc");
    write_file("snap/face1.jpg.enc", enciphered);

    FaceRecordA f =
        face_test::face(uuid, 1, TLX_FACE_PLACE_IN, 2, 33, 2, face_test::today_at(11, 0, 0));
    // The record carries only the path. plugin_insert passes that path on, while plugin_insert2
    // must receive the deciphered content of the file.
    face_test::set_text(f.snapshot_path, sizeof f.snapshot_path, snapshot);
    ASSERT_EQ(tlx_face_record_updateU8(&f), 0);
    // An invalid face goes to plugin_insert only, without pictures.
    FaceRecordA bad =
        face_test::face(uuid, 1, TLX_FACE_PLACE_IN, 2, 33, 2, face_test::today_at(11, 0, 5));
    bad.invalid_type = 1;
    ASSERT_EQ(tlx_face_record_updateU8(&bad), 0);
    face_test::flush();

    std::string plain_hex = tlx::hex_encode(plain);
    // One template serves both faces: they differ in time and invalid_type too, but the recorder
    // prints neither, so only the snapshot path varies. The invalid face was given none, hence
    // record("").
    auto record = [&](const std::string& snap) {
        return "a face uuid=" + uuid + " device=" + face_test::kLocal +
               " group=1 place=0 cam=2 age=33 gender=2 snapshot=" + snap +
               " valid=1 name=Alice id=id-Alice id2=id2-Alice group_name=Unauthorized group_id=1";
    };
    std::vector<std::string> own;
    // Keeps the lines that mention this face, in order, which drops the plug-in's init line.
    for (const std::string& line : calls())
        if (line.find(uuid) != std::string::npos) own.push_back(line);
    EXPECT_EQ(own, (std::vector<std::string>{record(snapshot),
                                             "a face2 uuid=" + uuid + " name=Alice snapshot=22:" +
                                                 plain_hex + " enroll=3:010203",
                                             record("")}));
}

// Close unloads while a host thread keeps writing people counts through the
// synchronous entry point, which calls the plug-ins on that thread: a library
// must never be closed under a running call.
TEST_F(Plugins, CloseWaitsForSynchronousPeopleCounts) {
    name_plugins({"rec_people.so"});
    // The recorder sleeps these 2000 microseconds before it writes its line, which widens the time
    // in which a close can meet a call still inside the library.
    setenv("TLX_REC_DWELL_US", "2000", 1);
    open();
    // A handle separate from the engine's connection, so the host thread can go on using it while
    // the engine closes and reopens.
    void* side = tlx2_open_db(face_test::db_path().c_str());
    ASSERT_NE(side, nullptr);
    std::atomic<bool> done{false};
    std::atomic<int> rounds{0};
    // The loop keeps running while no plug-in is loaded, and rounds counts those calls too; the
    // wait after each close depends on that.
    std::thread host([&] {
        PeopleCountRecordA count = people("counter-sync", 1, 0);
        while (!done.load()) {
            tlx2_people_count_record_update(side, &count);
            ++rounds;
        }
    });
    // Stops the thread when an ASSERT leaves the test early, since destroying a joinable
    // std::thread terminates the process. It is declared after done and host, so it is destroyed
    // before them, and it skips the join if the normal path has already done it.
    struct Join {
        std::atomic<bool>& done;
        std::thread& t;
        ~Join() {
            done = true;
            if (t.joinable()) t.join();
        }
    } join{done, host};
    for (int cycle = 0; cycle < 10; ++cycle) {
        // Close only once the host thread is calling into this load of the
        // plug-in, and reopen only after that call has returned.
        size_t before = calls_of("people").size();
        ASSERT_TRUE(wait_until([&] { return calls_of("people").size() > before; }));
        tlx_close_db();
        int after_close = rounds.load();
        // Waits for two more rounds, because the first may end a call begun before the close
        // returned. With after_close at 7 it waits for 9, whose call began after the 8th was
        // counted.
        ASSERT_TRUE(wait_until([&] { return rounds.load() > after_close + 1; }));
        open();
    }
    done = true;
    // The thread must have ended before side is closed, as each of its rounds uses that handle.
    host.join();
    tlx2_close_db(side);
    tlx_close_db();
    // After eleven loads, the first open and ten reopens, a single missed unload would leave the
    // library resident.
    EXPECT_FALSE(is_resident("rec_people.so"));
}

}  // namespace
