// Sync object formats: every object type built from its record with exactly
// its members, the master-side mapping back to an equal record, hostile
// objects, the frame-size limit, the writer's follow-up pass and the device
// writes of a slave.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "core/crypto/crypto.h"
#include "core/engine/engine.h"
#include "core/util/util.h"
#include "records/device/device.h"
#include "records/face/face.h"
#include "records/heatmap/heatmap.h"
#include "records/human_counter/human_counter.h"
#include "records/oos/oos.h"
#include "records/people/people.h"
#include "records/queue/queue.h"
#include "records/summary/summary.h"
#include "records/suspect/suspect.h"
#include "records/syslog/syslog.h"
#include "support/fault_vfs.h"
#include "support/records.h"
#include "support/support.h"
#include "sync/sync.h"
#include "tallyra.h"

using tlx_test::LogCapture;
using tlx_test::path;
using tlx_test::wait_until;

namespace {

// Serves as both the configured device id and the id in the records, which is what makes them the
// slave's own. A record with another id, such as "dev-other" further down, leaves no object
// behind.
constexpr const char* kLocal = "dev-local";

// Comparing parsed values instead of text makes member order and white space irrelevant, so
// expected objects can be written over several lines. A failed parse is recorded as a test
// failure, but the function still returns, and the caller goes on with whatever v holds.
Json::Value parsed(const std::string& text) {
    Json::Value v;
    std::string why;
    EXPECT_TRUE(tlx::sync_json_parse(text, &v, &why)) << text << ": " << why;
    return v;
}

// 2024-02-10 10:05:07, a Saturday, as the caller's record time.
TlxTime record_time() {
    return tlx_test::caller_time(2024, 2, 10, 10, 5, 7, 6, 0);
}

// The same moment as record_time() in the other time type: some commands hold a TlxTime and others
// a struct tm, and both must end up as the same "localtime" text.
struct tm record_tm() {
    return tlx::to_tm(record_time());
}

// The six fields and the weekday the receiver derives from the text.
void expect_same_time(const struct tm& got, const struct tm& want) {
    EXPECT_EQ(tlx::format_time(got), tlx::format_time(want));
    EXPECT_EQ(got.tm_wday, want.tm_wday);
}

void expect_same_time(const TlxTime& got, const TlxTime& want) {
    expect_same_time(tlx::to_tm(got), tlx::to_tm(want));
}

// The engine, the published configuration, the client state and the sync store belong to the
// process, not to the fixture object, so what one test leaves open or set is met by the next.
class SyncFormatsTest : public ::testing::Test {
  protected:
    // Puts the process-wide state back for the next run_as_slave(), which asserts a change from
    // stopped to running. The result of the state change is not checked, because a test that
    // failed early may not have reached the running state.
    void TearDown() override {
        tlx_close_db();
        tlx::sync_client_state_cas(tlx::SYNC_CLIENT_RUNNING, tlx::SYNC_CLIENT_STOPPED);
        tlx::CloseSyncObjDB();
    }

    // A slave whose client runs: the store open and the state running. The
    // mode is published directly, so no client of the loader is started.
    void run_as_slave() {
        // Works on a copy of the current configuration, so the other settings stay as they are and
        // the published object is not altered in place.
        auto cfg = std::make_shared<tlx::Config>(*tlx::config());
        cfg->device_id = kLocal;
        cfg->master.type = 1;
        tlx::publish_config(cfg);
        // The store is opened before the state turns to running, because from that state on
        // objects are built and need somewhere to go.
        ASSERT_EQ(tlx::InitSyncObjDB(path("sync.db")), tlx::SYNC_OK);
        ASSERT_EQ(tlx::sync_client_state_cas(tlx::SYNC_CLIENT_STOPPED, tlx::SYNC_CLIENT_RUNNING),
                  tlx::SYNC_CLIENT_RUNNING);
    }

    void open_engine() {
        std::string db = path("DB/retail.db");
        ASSERT_EQ(tlx_open_dbU8(db.c_str()), 0);
    }

    // What the store holds once the outbox is moved, as the client thread
    // moves it.
    std::vector<tlx::SyncObjEntry> stored() {
        // Reading does not take entries out of the store: the writer test polls with this method
        // and afterwards reads the same four objects again. Whoever needs an empty store has to
        // delete by hash, as take_one() does.
        tlx::sync_outbox_move();
        std::vector<tlx::SyncObjEntry> out;
        EXPECT_EQ(tlx::GetSyncObj(1000, out), tlx::SYNC_OK);
        return out;
    }

    // The one object stored since the last call, parsed; the store is emptied.
    std::string take_one() {
        // Deletes everything it found, even when that is more than one object, so a surplus fails
        // the current case without spilling into the next. With nothing stored it returns an empty
        // string, as objs[0] would not exist.
        std::vector<tlx::SyncObjEntry> objs = stored();
        EXPECT_EQ(objs.size(), 1u);
        for (const auto& o : objs) tlx::DelSyncObj(o.hash);
        return objs.empty() ? std::string() : objs[0].content;
    }
};

// Each case builds an object through its kind's follow-up slot, compares it
// with the members written out by hand, and maps it back.
struct FormatCase {
    const char* name;
    // The table's functions capture the test's local commands by reference, so the table has to be
    // used within the scope of those commands.
    std::function<void()> build;
    // Used twice: the whole object is compared with the one built, and its "obj_type" is the type
    // the mapped record must report. A missing or an additional member fails the comparison.
    const char* expected;
    std::function<void(const tlx::SyncRecord&)> check;
};

TEST_F(SyncFormatsTest, EveryObjectTypeHasItsMembersAndMapsBackToTheRecord) {
    // No engine is opened in this test. Each case calls the builder itself, so neither the writer
    // thread nor a committed record is needed to get an object.
    run_as_slave();
    std::string snap_dir = path("snap/cam03");
    tlx::make_folders(snap_dir);
    std::string snap = snap_dir + "/face.jpg";
    // The 7 bytes of "picture" make two full groups of three and one byte left over, so base64
    // gives 12 characters ending in "==", the "cGljdHVyZQ==" expected in the face object.
    ASSERT_TRUE(tlx::write_whole_file(snap, "picture"));

    tlx::FaceRecordCommand face;
    face.device_id = kLocal;
    face.face_uuid = "3f2b8a10-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
    // Not among the expected members, so this number stays on the slave. On the master's side the
    // face is identified by its uuid.
    face.face_id = 17;
    face.age = 34;
    face.gender = 2;
    face.group = 1;
    face.cam_idx = 3;
    face.place = TLX_FACE_PLACE_OUT;
    face.confidence = 87;
    face.time_for_recognition = 120;
    face.time = record_time();
    face.snapshot_path = snap;

    tlx::SysLogCommand io;
    io.device_id = kLocal;
    io.time = record_tm();
    io.category = TLX_SYS_LOG_IO_MODULE;
    io.event_id = 301;
    io.camera_idx = 4;  // not the category's: sent as 0
    io.camera_ip = "10.0.0.4";
    io.io_idx = 2;
    io.io_pin = 5;
    io.io_ip = "10.0.0.9";

    tlx::SysLogCommand texts;
    texts.device_id = kLocal;
    texts.time = record_tm();
    texts.category = TLX_SYS_LOG_TEXTS;
    texts.event_id = 501;
    texts.text1 = "first";
    texts.text2 = "second";

    tlx::PeopleCountCommand people;
    people.device_id = kLocal;
    people.cam_idx = 5;
    people.counter_device_id = "pc-1";
    people.counter_device_name = "door";
    people.count_in = 12;
    // A negative count stays -3 in the people object, whereas the heat map's -1 below travels as
    // 4294967295. The two kinds write their integers with different signedness, and the mapping
    // has to restore both.
    people.count_out = -3;
    people.time = record_time();

    tlx::SuspectCommand suspect;
    suspect.device_id = kLocal;
    suspect.cam_idx = 6;
    suspect.time = record_tm();
    suspect.alarm_type = 2;
    suspect.snapshot = "alarm.jpg";  // no folder: no name is sent

    tlx::QueueStatCommand queue;
    queue.device_id = kLocal;
    queue.cam_idx = 7;
    queue.queue_idx = 1;
    queue.queue_length = 6;
    queue.checkout_sec = 90;
    queue.waiting_sec = 45;
    queue.max_queue_length = 5;
    queue.max_checkout_sec = 120;
    queue.time = record_tm();
    // This picture exists and could be read, yet the expected object has no snapshot member and
    // the mapped command has an empty path. The out-of-stock command below is given the same
    // picture for the same reason.
    queue.snapshot = snap;

    tlx::OosCommand oos;
    oos.device_id = kLocal;
    oos.cam_idx = 8;
    oos.region_idx = 3;
    oos.is_begin = 1;
    oos.time = record_time();
    oos.snapshot = snap;

    tlx::HeatmapCommand heat;
    heat.device_id = kLocal;
    heat.cam_idx = 1;
    heat.region_idx = 2;
    heat.stops = -1;  // unsigned on the wire
    heat.stay_sec = 7;
    heat.time = record_time();

    tlx::HumanCountCommand human;
    human.device_id = kLocal;
    human.cam_idx = 9;
    human.region_idx = 4;
    human.in = 30;
    human.out = 28;
    human.time = record_time();

    tlx::DeviceRecord dev{kLocal, "Store 12", "second floor"};
    tlx::CameraRecord cam{kLocal, 3, "entrance"};

    // Checks the kind before the cases apply their static_cast, since the base pointer does not
    // tell which command it points to. The record keeps ownership, so the pointer returned is
    // usable only as long as that record and its command exist.
    auto command = [](const tlx::SyncRecord& r, int kind) {
        EXPECT_EQ(r.kind, kind);
        EXPECT_NE(r.command, nullptr);
        return r.command.get();
    };

    const FormatCase cases[] = {
        {"face", [&] { tlx::face_consumers().sync_object(face); },
         R"({"obj_type":1,"device_id":"dev-local","cam_idx":3,"localtime":"2024-02-10 10:05:07",
             "face_uuid":"3f2b8a10-1c2d-4e5f-8a9b-0c1d2e3f4a5b","age":34,"gender":2,
             "face_group_id":1,"location":1,"confidence":87,"recognition_time_msec":120,
             "snapshot_name":"face.jpg","snapshot_64":"cGljdHVyZQ=="})",
         [&](const tlx::SyncRecord& r) {
             auto* c = static_cast<tlx::FaceRecordCommand*>(command(r, tlx::DB_CMD_FACE_RECORD));
             EXPECT_EQ(c->device_id, face.device_id);
             EXPECT_EQ(c->face_uuid, face.face_uuid);
             EXPECT_EQ(c->age, face.age);
             EXPECT_EQ(c->gender, face.gender);
             EXPECT_EQ(c->group, face.group);
             EXPECT_EQ(c->cam_idx, face.cam_idx);
             EXPECT_EQ(c->place, face.place);
             EXPECT_EQ(c->confidence, face.confidence);
             EXPECT_EQ(c->time_for_recognition, face.time_for_recognition);
             expect_same_time(c->time, face.time);
             EXPECT_EQ(r.snapshot_name, "face.jpg");
             EXPECT_EQ(tlx::base64_decode(r.snapshot_64), "picture");
             // The mapping delivers the picture as a name and base64 text in the record itself.
             // The command's path stays empty, as the slave's path would mean nothing on the
             // master.
             EXPECT_EQ(c->snapshot_path, "");
         }},
        {"system log, I/O module", [&] { tlx::sys_log_follow_ups().sync_object(io); },
         R"({"obj_type":5,"device_id":"dev-local","localtime":"2024-02-10 10:05:07",
             "category":300,"event_id":301,"camera":{"idx":0,"ip":""},
             "io_module":{"idx":2,"pin":5,"ip":"10.0.0.9"},
             "auth":{"ip":"","username":"","login_from":0}})",
         [&](const tlx::SyncRecord& r) {
             auto* c = static_cast<tlx::SysLogCommand*>(command(r, tlx::DB_CMD_SYS_LOG));
             EXPECT_EQ(c->device_id, kLocal);
             expect_same_time(c->time, io.time);
             EXPECT_EQ(c->category, io.category);
             EXPECT_EQ(c->event_id, io.event_id);
             // The category decides which block is filled: the I/O module event keeps its io
             // values, while the camera index 4 and its address set on the sender come back as 0
             // and empty.
             EXPECT_EQ(c->camera_idx, 0);
             EXPECT_EQ(c->camera_ip, "");
             EXPECT_EQ(c->io_idx, io.io_idx);
             EXPECT_EQ(c->io_pin, io.io_pin);
             EXPECT_EQ(c->io_ip, io.io_ip);
             EXPECT_EQ(c->auth_username, "");
         }},
        {"system log, texts are not sent", [&] { tlx::sys_log_follow_ups().sync_object(texts); },
         R"({"obj_type":5,"device_id":"dev-local","localtime":"2024-02-10 10:05:07",
             "category":500,"event_id":501,"camera":{"idx":0,"ip":""},
             "io_module":{"idx":0,"pin":0,"ip":""},
             "auth":{"ip":"","username":"","login_from":0}})",
         [&](const tlx::SyncRecord& r) {
             auto* c = static_cast<tlx::SysLogCommand*>(command(r, tlx::DB_CMD_SYS_LOG));
             EXPECT_EQ(c->category, 500);
             EXPECT_EQ(c->text1, "");
             EXPECT_EQ(c->text2, "");
         }},
        {"people count", [&] { tlx::people_count_follow_ups().sync_object(people); },
         R"({"obj_type":6,"device_id":"dev-local","cam_idx":5,"localtime":"2024-02-10 10:05:07",
             "people_device_id":"pc-1","people_device_name":"door","in":12,"out":-3})",
         [&](const tlx::SyncRecord& r) {
             auto* c = static_cast<tlx::PeopleCountCommand*>(command(r, tlx::DB_CMD_PEOPLE_COUNT));
             EXPECT_EQ(c->device_id, kLocal);
             EXPECT_EQ(c->cam_idx, people.cam_idx);
             EXPECT_EQ(c->counter_device_id, people.counter_device_id);
             EXPECT_EQ(c->counter_device_name, people.counter_device_name);
             EXPECT_EQ(c->count_in, people.count_in);
             EXPECT_EQ(c->count_out, people.count_out);
             expect_same_time(c->time, people.time);
         }},
        {"suspect alarm", [&] { tlx::suspect_follow_ups().sync_object(suspect); },
         R"({"obj_type":7,"device_id":"dev-local","cam_idx":6,"localtime":"2024-02-10 10:05:07",
             "alarm_type":2,"snapshot_name":"","snapshot_64":""})",
         [&](const tlx::SyncRecord& r) {
             auto* c = static_cast<tlx::SuspectCommand*>(command(r, tlx::DB_CMD_SUSPECT));
             EXPECT_EQ(c->device_id, kLocal);
             EXPECT_EQ(c->cam_idx, suspect.cam_idx);
             EXPECT_EQ(c->alarm_type, suspect.alarm_type);
             expect_same_time(c->time, suspect.time);
             // The sender's snapshot was a bare file name without a folder, so both the name and
             // the picture were sent empty, and the record carries no trace of "alarm.jpg".
             EXPECT_EQ(c->snapshot, "");
             EXPECT_EQ(r.snapshot_64, "");
         }},
        {"queue sample, no picture", [&] { tlx::queue_stat_follow_ups().sync_object(queue); },
         R"({"obj_type":8,"device_id":"dev-local","cam_idx":7,"localtime":"2024-02-10 10:05:07",
             "queue_idx":1,"queue_length":6,"checkout_sec":90,"waiting_sec":45,
             "max_queue_length":5,"max_checkout_sec":120})",
         [&](const tlx::SyncRecord& r) {
             auto* c = static_cast<tlx::QueueStatCommand*>(command(r, tlx::DB_CMD_QUEUE_STAT));
             EXPECT_EQ(c->device_id, kLocal);
             EXPECT_EQ(c->cam_idx, queue.cam_idx);
             EXPECT_EQ(c->queue_idx, queue.queue_idx);
             EXPECT_EQ(c->queue_length, queue.queue_length);
             EXPECT_EQ(c->checkout_sec, queue.checkout_sec);
             EXPECT_EQ(c->waiting_sec, queue.waiting_sec);
             EXPECT_EQ(c->max_queue_length, queue.max_queue_length);
             EXPECT_EQ(c->max_checkout_sec, queue.max_checkout_sec);
             expect_same_time(c->time, queue.time);
             EXPECT_EQ(c->snapshot, "");
         }},
        {"out of stock, no picture", [&] { tlx::oos_follow_ups().sync_object(oos); },
         R"({"obj_type":9,"device_id":"dev-local","cam_idx":8,"localtime":"2024-02-10 10:05:07",
             "region_idx":3,"is_begin":1})",
         [&](const tlx::SyncRecord& r) {
             auto* c = static_cast<tlx::OosCommand*>(command(r, tlx::DB_CMD_OOS));
             EXPECT_EQ(c->device_id, kLocal);
             EXPECT_EQ(c->cam_idx, oos.cam_idx);
             EXPECT_EQ(c->region_idx, oos.region_idx);
             EXPECT_EQ(c->is_begin, oos.is_begin);
             expect_same_time(c->time, oos.time);
             EXPECT_EQ(c->snapshot, "");
         }},
        {"heat map, unsigned counts", [&] { tlx::heatmap_follow_ups().sync_object(heat); },
         R"({"obj_type":10,"device_id":"dev-local","cam_idx":1,"localtime":"2024-02-10 10:05:07",
             "region_idx":2,"stops":4294967295,"stay_sec":7})",
         [&](const tlx::SyncRecord& r) {
             auto* c = static_cast<tlx::HeatmapCommand*>(command(r, tlx::DB_CMD_HEATMAP));
             EXPECT_EQ(c->device_id, kLocal);
             EXPECT_EQ(c->cam_idx, heat.cam_idx);
             EXPECT_EQ(c->region_idx, heat.region_idx);
             // 4294967295 is 2^32 - 1, the unsigned reading of -1. Narrowing it to the signed
             // 32-bit field gives the caller's value back.
             EXPECT_EQ(c->stops, -1);
             EXPECT_EQ(c->stay_sec, heat.stay_sec);
             expect_same_time(c->time, heat.time);
         }},
        {"human count", [&] { tlx::human_count_follow_ups().sync_object(human); },
         R"({"obj_type":11,"device_id":"dev-local","cam_idx":9,"localtime":"2024-02-10 10:05:07",
             "region_idx":4,"in":30,"out":28})",
         [&](const tlx::SyncRecord& r) {
             auto* c = static_cast<tlx::HumanCountCommand*>(command(r, tlx::DB_CMD_HUMAN_COUNT));
             EXPECT_EQ(c->device_id, kLocal);
             EXPECT_EQ(c->cam_idx, human.cam_idx);
             EXPECT_EQ(c->region_idx, human.region_idx);
             EXPECT_EQ(c->in, human.in);
             EXPECT_EQ(c->out, human.out);
             expect_same_time(c->time, human.time);
         }},
        {"device info", [&] { tlx::BuildDeviceInfoSyncObj(dev, nullptr); },
         R"({"obj_type":3,"device_id":"dev-local","device_name":"Store 12",
             "device_desc":"second floor"})",
         [&](const tlx::SyncRecord& r) {
             // Device and camera announcements map to no writer command. Their values arrive in
             // the record's device and camera members instead, so a caller has to look at the
             // object type before it uses the command.
             EXPECT_EQ(r.command, nullptr);
             EXPECT_EQ(r.device.device_id, dev.device_id);
             EXPECT_EQ(r.device.device_name, dev.device_name);
             EXPECT_EQ(r.device.description, dev.description);
         }},
        {"camera info", [&] { tlx::BuildCameraInfoSyncObj(cam, nullptr); },
         R"({"obj_type":4,"device_id":"dev-local","cam_idx":3,"cam_name":"entrance"})",
         [&](const tlx::SyncRecord& r) {
             EXPECT_EQ(r.camera.device_id, cam.device_id);
             EXPECT_EQ(r.camera.cam_idx, cam.cam_idx);
             EXPECT_EQ(r.camera.cam_name, cam.cam_name);
         }},
    };
    // Each round builds one object, takes it out of the store, compares it and maps it back.
    // Taking it out matters: take_one() expects exactly one entry, so a leftover would fail the
    // following case.
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        c.build();
        std::string text = take_one();
        EXPECT_EQ(parsed(text), parsed(c.expected)) << text;
        tlx::SyncRecord rec;
        std::string why;
        // A fatal assertion, because the case's check casts and reads the command, which a refused
        // object does not have.
        ASSERT_EQ(tlx::sync_object_to_record(text, &rec, &why), tlx::SYNC_MAP_RECORD) << why;
        EXPECT_EQ(rec.obj_type, parsed(c.expected)["obj_type"].asInt());
        c.check(rec);
    }
    // Compact, members in ascending order.
    tlx::heatmap_follow_ups().sync_object(heat);
    // Compared as text, unlike in the loop, since parsing would hide order and spacing. The hash
    // is computed from this text, so another member order would give an equal object a different
    // hash.
    EXPECT_EQ(take_one(),
              "{\"cam_idx\":1,\"device_id\":\"dev-local\",\"localtime\":\"2024-02-10 "
              "10:05:07\",\"obj_type\":10,\"region_idx\":2,\"stay_sec\":7,\"stops\":4294967295}");
}

TEST_F(SyncFormatsTest, NothingIsBuiltWhileTheClientIsNotRunning) {
    run_as_slave();
    tlx::HeatmapCommand heat;
    heat.device_id = kLocal;
    for (int state :
         {tlx::SYNC_CLIENT_STOPPED, tlx::SYNC_CLIENT_STARTING, tlx::SYNC_CLIENT_STOPPING}) {
        // Leaves the running state for one of the three others. The state is changed back at the
        // end of each round, because this call expects to start from running.
        ASSERT_EQ(tlx::sync_client_state_cas(tlx::SYNC_CLIENT_RUNNING, state), state);
        tlx::heatmap_follow_ups().sync_object(heat);
        // Starts at a value other than 0, so the check below shows that the call writes the hash
        // even when it builds nothing.
        int32_t hash = 7;
        EXPECT_EQ(tlx::BuildDeviceInfoSyncObj(tlx::DeviceRecord{kLocal, "n", "d"}, &hash), "");
        EXPECT_EQ(hash, 0);
        ASSERT_EQ(tlx::sync_client_state_cas(state, tlx::SYNC_CLIENT_RUNNING),
                  tlx::SYNC_CLIENT_RUNNING);
    }
    EXPECT_TRUE(stored().empty());
    // Announcing twice stores one object; both calls give its text and hash.
    int32_t h1 = 0, h2 = 0;
    // The same text gives the same hash, and the second announcement finds the first one stored.
    // Equal samples from the writer are treated differently: they are separate records, and each
    // gets an entry with a hash of its own.
    std::string t1 = tlx::BuildCameraInfoSyncObj(tlx::CameraRecord{kLocal, 1, "a"}, &h1);
    std::string t2 = tlx::BuildCameraInfoSyncObj(tlx::CameraRecord{kLocal, 1, "a"}, &h2);
    EXPECT_EQ(t1, t2);
    EXPECT_EQ(h1, tlx::sync_obj_hash(t1));
    EXPECT_EQ(h1, h2);
    EXPECT_EQ(stored().size(), 1u);
}

// Wrong types and objects that are not objects end only that record; missing
// members read as 0 or ""; integers are narrowed to their field.
TEST(SyncMapping, HostileObjects) {
    struct Case {
        const char* text;
        // Refused means unreadable text or a member of the wrong type; ignored means a readable
        // object whose type yields no record. 4294967306 is 2^32 + 10 and would become 10, a heat
        // map, if narrowed first, so expecting "ignored" proves that the type is compared at full
        // width. A null member counts as missing.
        int result;
    } cases[] = {
        {R"({"obj_type":"10"})", tlx::SYNC_MAP_REFUSED},
        {R"({"obj_type":10,"cam_idx":"1"})", tlx::SYNC_MAP_REFUSED},
        {R"({"obj_type":10,"stops":1.5})", tlx::SYNC_MAP_REFUSED},
        {R"({"obj_type":10,"stops":1e300})", tlx::SYNC_MAP_REFUSED},
        {R"({"obj_type":10,"stops":true})", tlx::SYNC_MAP_REFUSED},
        {R"({"obj_type":10,"device_id":7})", tlx::SYNC_MAP_REFUSED},
        {R"({"obj_type":10,"localtime":["2024"]})", tlx::SYNC_MAP_REFUSED},
        {R"({"obj_type":5,"camera":[1,2]})", tlx::SYNC_MAP_REFUSED},
        {R"({"obj_type":5,"auth":{"username":{}}})", tlx::SYNC_MAP_REFUSED},
        {R"({"obj_type":7,"snapshot_64":5})", tlx::SYNC_MAP_REFUSED},
        {R"([{"obj_type":10}])", tlx::SYNC_MAP_REFUSED},
        {R"("text")", tlx::SYNC_MAP_REFUSED},
        {R"({"obj_type":10} trailing)", tlx::SYNC_MAP_REFUSED},
        {R"({"obj_type":10,)", tlx::SYNC_MAP_REFUSED},
        {"", tlx::SYNC_MAP_REFUSED},
        {R"({"obj_type":2,"anything":[]})", tlx::SYNC_MAP_IGNORED},
        {R"({"obj_type":13})", tlx::SYNC_MAP_IGNORED},
        {R"({"obj_type":-1})", tlx::SYNC_MAP_IGNORED},
        {R"({"obj_type":4294967306})", tlx::SYNC_MAP_IGNORED},
        {R"({})", tlx::SYNC_MAP_IGNORED},
        {R"({"obj_type":10,"extra":{"deep":[1]}})", tlx::SYNC_MAP_RECORD},
        {R"({"obj_type":10,"device_id":null})", tlx::SYNC_MAP_RECORD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        tlx::SyncRecord rec;
        std::string why;
        EXPECT_EQ(tlx::sync_object_to_record(std::string(c.text), &rec, &why), c.result);
        // A refusal has to give a reason for the log and leave no half-filled command that a
        // caller might pass on to the writer.
        if (c.result == tlx::SYNC_MAP_REFUSED) {
            EXPECT_FALSE(why.empty());
            EXPECT_EQ(rec.command, nullptr);
        }
    }
    // A parser that recurses once per bracket could run out of stack on 100000 levels, which would
    // end the process and not just this record. The calls also show that the reason may be left
    // out by passing nullptr.
    std::string deep(100000, '[');
    tlx::SyncRecord rec;
    EXPECT_EQ(tlx::sync_object_to_record("{\"obj_type\":10,\"x\":" + deep, &rec, nullptr),
              tlx::SYNC_MAP_REFUSED);
    EXPECT_EQ(tlx::sync_object_to_record(std::string(100000, '{'), &rec, nullptr),
              tlx::SYNC_MAP_REFUSED);

    // Missing members, huge and negative integers.
    ASSERT_EQ(tlx::sync_object_to_record(
                  std::string(R"({"obj_type":10,"stops":4294967295,"stay_sec":18446744073709551615,
                     "region_idx":-9223372036854775808,"cam_idx":4294967298,
                     "localtime":"99999999999-01-01 00:00:00"})"),
                  &rec, nullptr),
              tlx::SYNC_MAP_RECORD);
    // The fields keep the low 32 bits. 4294967295 and 18446744073709551615 have them all set and
    // become -1, -9223372036854775808 has none set and becomes 0, and 4294967298, which is 2^32 +
    // 2, becomes 2. A time that cannot be read leaves the time fields at 0 without refusing the
    // object. The pointer is used before rec is filled again.
    auto* heat = static_cast<tlx::HeatmapCommand*>(rec.command.get());
    EXPECT_EQ(heat->device_id, "");
    EXPECT_EQ(heat->stops, -1);
    EXPECT_EQ(heat->stay_sec, -1);
    EXPECT_EQ(heat->region_idx, 0);
    EXPECT_EQ(heat->cam_idx, 2);
    EXPECT_EQ(heat->time.tm_year, 0);
    EXPECT_EQ(heat->time.tm_mday, 0);
    ASSERT_EQ(tlx::sync_object_to_record(std::string(R"({"obj_type":1,"age":65537,"cam_idx":-1,
                                                        "confidence":300})"),
                                         &rec, nullptr),
              tlx::SYNC_MAP_RECORD);
    auto* face = static_cast<tlx::FaceRecordCommand*>(rec.command.get());
    // These fields are narrower: 65537 - 65536 leaves 1 and -1 becomes 65535 in 16 bits, while 300
    // - 256 leaves 44 in 8 bits.
    EXPECT_EQ(face->age, 1);
    EXPECT_EQ(face->cam_idx, 65535);
    EXPECT_EQ(face->confidence, 44);
    EXPECT_EQ(face->face_uuid, "");
    ASSERT_EQ(tlx::sync_object_to_record(
                  std::string(R"({"obj_type":12,"device_id":"s1","cam_idx":2,"region_idx":5,
                                  "region_name":"aisle"})"),
                  &rec, nullptr),
              tlx::SYNC_MAP_RECORD);
    // Region names are tested from the receiving side alone here, as the table of built objects
    // above has no entry of this type.
    EXPECT_EQ(rec.kind, tlx::DB_CMD_HUMAN_COUNT_INFO);
    auto* info = static_cast<tlx::HumanRegionInfoCommand*>(rec.command.get());
    EXPECT_EQ(info->device_id, "s1");
    EXPECT_EQ(info->region_idx, 5);
    EXPECT_EQ(info->region_name, "aisle");
}

// A picture that would make the frame reach the master's limit is left out,
// so the object cannot block delivery.
TEST_F(SyncFormatsTest, APictureThatWouldPassTheFrameLimitIsLeftOut) {
    run_as_slave();
    std::string big = path("snap/big.jpg");
    tlx::make_folders(tlx::dir_part(big));
    ASSERT_TRUE(tlx::write_whole_file(big, ""));
    // Extends the empty file to 8 MiB of zero bytes without writing them. Base64 turns 8388608
    // bytes into 11184812 characters, which no longer fit into a frame.
    ASSERT_EQ(truncate(big.c_str(), 8 * 1024 * 1024), 0);
    tlx::SuspectCommand alarm;
    alarm.device_id = kLocal;
    alarm.time = record_tm();
    alarm.snapshot = big;
    LogCapture log;
    tlx::suspect_follow_ups().sync_object(alarm);
    Json::Value o = parsed(take_one());
    // The alarm itself still goes out, and with the name of its picture; just the content is
    // dropped. Without this the object would stay at the head of the queue and be refused again
    // and again.
    EXPECT_EQ(o["snapshot_name"].asString(), "big.jpg");
    EXPECT_EQ(o["snapshot_64"].asString(), "");
    EXPECT_TRUE(log.contains("build_sync_object: picture(" + big +
                             ") of 8388608 bytes would pass the frame limit, sent without it"));
    // Just under the limit the picture travels, and the frame fits.
    ASSERT_EQ(truncate(big.c_str(), 7 * 1024 * 1024), 0);
    tlx::suspect_follow_ups().sync_object(alarm);
    std::string text = take_one();
    // Base64 writes 4 characters for every 3 bytes begun: (7340032 + 2) / 3 is 2446678, times 4 is
    // 9786712 characters. The limit applies to the whole frame, so the next check measures the
    // object inside its insert_record command.
    EXPECT_EQ(parsed(text)["snapshot_64"].asString().size(), (7u * 1024 * 1024 + 2) / 3 * 4);
    EXPECT_LT(tlx::sync_insert_record_text(text).size(), tlx::kSyncFrameLimit);
    EXPECT_EQ(parsed(tlx::sync_insert_record_text("{\"a\":1}")),
              parsed(R"({"cmd":"insert_record","param":{"records":[{"a":1}]}})"));
}

HeatmapRecordA heatmap(const char* device, int region) {
    HeatmapRecordA r;
    // The zeroed record also supplies the terminator: strncpy copies at most one byte less than
    // the array holds and adds no terminator itself when the source is that long.
    memset(&r, 0, sizeof r);
    strncpy(r.device_id, device, sizeof r.device_id - 1);
    r.cam_idx = 1;
    r.region_idx = region;
    r.time = record_time();
    r.stops = 2;
    r.stay_sec = 30;
    return r;
}

// Through the exported entry points and the writer: own records only, one
// object per record, refused faces not sent, identical samples stored once.
TEST_F(SyncFormatsTest, TheWriterStoresObjectsOfOwnCommittedRecords) {
    open_engine();
    run_as_slave();
    HeatmapRecordA other = heatmap("dev-other", 1);
    ASSERT_EQ(tlx_heatmap_record_updateA(&other), 0);
    FaceRecordA f;
    memset(&f, 0, sizeof f);
    strcpy(f.device_id, kLocal);
    strcpy(f.face_uuid, "3f2b8a10-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
    f.age = 30;
    f.group = 1;
    f.gender = 1;
    f.place = TLX_FACE_PLACE_IN;
    f.time = record_time();
    // Both variants return 0 from the entry point like a good record, because the call just queues
    // them. That they were turned down shows later, by the absence of their objects.
    FaceRecordA invalid = f;
    invalid.invalid_type = 1;
    FaceRecordA bad_weekday = f;
    bad_weekday.time.tm_wday = 9;  // discarded by the executor
    ASSERT_EQ(tlx_face_record_updateA(&invalid), 0);
    ASSERT_EQ(tlx_face_record_updateA(&bad_weekday), 0);
    QueueStatRecordA q;
    memset(&q, 0, sizeof q);
    strcpy(q.device_id, kLocal);
    q.queue_length = 3;
    q.time = record_time();
    ASSERT_EQ(tlx_queue_stat_updateA(&q), 0);
    // Waits until the writer has taken the first sample, so the equal one that follows is not
    // queued together with it and the two are handled as separate records.
    ASSERT_TRUE(tlx_test::writer_took_queue());
    ASSERT_EQ(tlx_queue_stat_updateA(&q), 0);
    ASSERT_EQ(tlx_face_record_updateA(&f), 0);
    HeatmapRecordA own = heatmap(kLocal, 2);
    ASSERT_EQ(tlx_heatmap_record_updateA(&own), 0);
    // The heat map record was queued last, so once its object is in the store, those of the
    // earlier records are there too. Polling for it avoids a fixed sleep.
    ASSERT_TRUE(wait_until([&] {
        for (const auto& o : stored())
            if (o.content.find("\"obj_type\":10") != std::string::npos) return true;
        return false;
    }));
    // The two equal queue samples are two records: both are stored, each
    // under a value of its own.
    std::vector<tlx::SyncObjEntry> objs = stored();
    // Seven records were queued. The one of another device, the invalid face and the face with
    // weekday 9 leave nothing, so two queue samples, one face and one heat map remain, in the
    // order they were queued.
    ASSERT_EQ(objs.size(), 4u);
    EXPECT_EQ(parsed(objs[0].content)["obj_type"].asInt(), 8);
    EXPECT_EQ(objs[1].content, objs[0].content);
    // Delivered objects are deleted by hash, so two equal samples under one value could not be
    // told apart.
    EXPECT_NE(objs[1].hash, objs[0].hash);
    Json::Value face = parsed(objs[2].content);
    EXPECT_EQ(face["obj_type"].asInt(), 1);
    EXPECT_EQ(face["face_uuid"].asString(), f.face_uuid);
    Json::Value heat = parsed(objs[3].content);
    EXPECT_EQ(heat["localtime"].asString(), "2024-02-10 10:05:07");
    EXPECT_EQ(heat["region_idx"].asInt(), 2);
}

// The outbox's rows and the store's objects, as "content@number" lists in
// the order of their numbers.
std::string outbox_rows() {
    // The region index stands for the content, so "1@1 2@2" reads as region 1 under number 1 and
    // region 2 under number 2. For an empty table group_concat gives NULL, which coalesce turns
    // into an empty string that the tests can compare.
    return tlx_test::query_one(path("DB/retail.db"),
                               "select coalesce(group_concat(json_extract(OBJ_CONTENT, "
                               "'$.region_idx') || '@' || OBJ_IDX, ' '), '') from (select * from "
                               "SYNC_OUTBOX order by ID)");
}

std::string store_rows() {
    return tlx_test::query_one(path("sync.db"),
                               "select coalesce(group_concat(json_extract(obj_content, "
                               "'$.region_idx') || '@' || obj_idx, ' '), '') from (select * from "
                               "SYNC_OBJ order by obj_idx)");
}

// A move repeated over rows that outlived it (a crash between the store's
// commit and the outbox's delete) stores nothing twice; a row staged while
// the store was closed is numbered first; a number some other object took
// meanwhile gives the object a new one. While the store cannot be written
// the objects wait in the outbox, counted as kept, and move once it can.
TEST_F(SyncFormatsTest, TheOutboxMovesEachObjectOnceAndKeepsItWhileTheStoreFails) {
    // Installed before any database is opened, because an SQLite connection keeps the file system
    // layer it was opened with.
    tlx_test::install_fault_vfs();
    open_engine();
    run_as_slave();
    for (int region : {1, 2}) {
        HeatmapRecordA r = heatmap(kLocal, region);
        ASSERT_EQ(tlx_heatmap_record_updateA(&r), 0);
    }
    ASSERT_TRUE(wait_until([] { return outbox_rows() == "1@1 2@2"; })) << outbox_rows();
    const std::string db = path("DB/retail.db");
    // Saves the rows as the inside of a VALUES list. Rows are joined by "),(" and the outer
    // brackets are added on insertion, and quote() turns the JSON into an SQL literal. ID and
    // OBJ_IDX are included, so the rows come back exactly as they were.
    std::string saved = tlx_test::query_one(
        db,
        "select group_concat(ID || ',' || OBJ_TYPE || ',' || quote(OBJ_CONTENT) || ',' || "
        "UTC_TIMESTAMP || ',' || OBJ_IDX, '),(') from SYNC_OUTBOX");
    EXPECT_EQ(tlx::sync_outbox_move(), tlx::SYNC_OK);
    EXPECT_EQ(outbox_rows(), "");
    EXPECT_EQ(store_rows(), "1@1 2@2");
    // Uses the engine's own connection, which the writer thread uses as well, so the statement has
    // to run under the database lock.
    auto exec = [&](const std::string& sql) {
        std::lock_guard<std::recursive_mutex> lock(tlx::engine().db_lock);
        tlx::engine().connection->execDML(sql.c_str());
    };
    // Recreates the state after a crash: the store has committed the objects while the outbox
    // still lists them. The next move has to recognise them by number and content and just clear
    // the outbox.
    exec("insert into SYNC_OUTBOX(ID, OBJ_TYPE, OBJ_CONTENT, UTC_TIMESTAMP, OBJ_IDX) values(" +
         saved + ")");
    EXPECT_EQ(tlx::sync_outbox_move(), tlx::SYNC_OK);
    EXPECT_EQ(outbox_rows(), "");
    EXPECT_EQ(store_rows(), "1@1 2@2");

    // Staged without a number, and one whose number another object holds.
    std::string heat3 = tlx::sync_json_text(parsed(tlx_test::query_one(
        path("sync.db"), "select obj_content from SYNC_OBJ where obj_idx = 1")));
    // 14 is the length of "region_idx":1 with its quotes, colon and one digit. The replacement
    // relies on the compact text that sync_json_text() writes; with a blank after the colon the
    // search would find nothing.
    heat3.replace(heat3.find("\"region_idx\":1"), 14, "\"region_idx\":3");
    std::string heat4 = heat3;
    heat4.replace(heat4.find("\"region_idx\":3"), 14, "\"region_idx\":4");
    // Number 0 means that none was assigned, so region 3 receives the next free one, 3. Region 4
    // claims number 2, which region 2 already holds with other content, and is therefore stored as
    // 4.
    exec("insert into SYNC_OUTBOX(OBJ_TYPE, OBJ_CONTENT, UTC_TIMESTAMP, OBJ_IDX) values(10, '" +
         heat3 + "', 1, 0), (10, '" + heat4 + "', 1, 2)");
    LogCapture log;
    EXPECT_EQ(tlx::sync_outbox_move(), tlx::SYNC_OK);
    EXPECT_EQ(store_rows(), "1@1 2@2 3@3 4@4");
    EXPECT_TRUE(log.contains("sync_outbox_move: number 2 taken by another object, stored as 4"));

    // A full disk: nothing moves, nothing is lost, the objects wait.
    tlx::SyncStoreRetryBounds bounds;
    // With no interval between attempts, the second failing move below tries the store again at
    // once and is counted as a retry. The default bounds are restored afterwards, as they apply to
    // the whole process.
    bounds.interval_ms = 0;
    tlx::set_sync_store_retry_bounds(bounds);
    tlx::SyncStoreCounters before = tlx::sync_store_counters();
    HeatmapRecordA r5 = heatmap(kLocal, 5);
    ASSERT_EQ(tlx_heatmap_record_updateA(&r5), 0);
    // The row has to be in the outbox before the fault is armed; otherwise the full disk could hit
    // the writer's own commit instead of the move being tested.
    ASSERT_TRUE(wait_until([] { return outbox_rows() == "5@5"; })) << outbox_rows();
    tlx_test::FaultPlan full;
    full.op = tlx_test::FaultOp::kWrite;
    full.code = SQLITE_FULL;
    tlx_test::arm_fault(full);
    EXPECT_EQ(tlx::sync_outbox_move(), tlx::SYNC_ERR_DB);
    EXPECT_EQ(tlx::sync_outbox_move(), tlx::SYNC_ERR_DB);
    EXPECT_GT(tlx_test::faults_injected(), 0);
    tlx_test::clear_fault();
    tlx::SyncStoreCounters during = tlx::sync_store_counters();
    EXPECT_EQ(during.kept, 1);
    // Two moves failed but one retry is counted, since the first attempt is not a retry. The
    // object is still one object, so kept stays at 1 however often the move is tried.
    EXPECT_EQ(during.write_retries - before.write_retries, 1);
    EXPECT_EQ(outbox_rows(), "5@5");
    EXPECT_EQ(tlx::sync_outbox_move(), tlx::SYNC_OK);
    EXPECT_EQ(outbox_rows(), "");
    EXPECT_EQ(store_rows(), "1@1 2@2 3@3 4@4 5@5");
    EXPECT_EQ(tlx::sync_store_counters().kept, 0);
    EXPECT_EQ(tlx::sync_store_counters().lost, before.lost);
    tlx::set_sync_store_retry_bounds(tlx::SyncStoreRetryBounds());

    // Numbers the outbox holds from an earlier run stay theirs when the
    // store opens before the engine's connection, as at an engine open.
    std::string heat7 = heat3;
    heat7.replace(heat7.find("\"region_idx\":3"), 14, "\"region_idx\":7");
    exec("insert into SYNC_OUTBOX(OBJ_TYPE, OBJ_CONTENT, UTC_TIMESTAMP, OBJ_IDX) values(10, '" +
         heat7 + "', 1, 100)");
    tlx::EngineHooks& hooks = tlx::engine().hooks;
    auto stop_client = hooks.stop_sync_client;
    // Taken out while the engine closes, so that closing it does not stop the client through the
    // hook. The test closes and reopens the store itself to get the order it needs, and puts the
    // hook back after the engine is open.
    hooks.stop_sync_client = nullptr;
    tlx_close_db();
    tlx::CloseSyncObjDB();
    ASSERT_EQ(tlx::InitSyncObjDB(path("sync.db")), tlx::SYNC_OK);
    open_engine();
    hooks.stop_sync_client = stop_client;
    auto cfg = std::make_shared<tlx::Config>(*tlx::config());
    cfg->device_id = kLocal;
    cfg->master.type = 1;
    tlx::publish_config(cfg);
    HeatmapRecordA r8 = heatmap(kLocal, 8);
    ASSERT_EQ(tlx_heatmap_record_updateA(&r8), 0);
    // The store's highest number is 5, but the outbox still holds 100 from before the reopening.
    // The new record has to get 101: continuing from the store alone would give 6, and later
    // numbers would run into the one already taken.
    ASSERT_TRUE(wait_until([] { return outbox_rows() == "7@100 8@101"; })) << outbox_rows();
    EXPECT_EQ(tlx::sync_outbox_move(), tlx::SYNC_OK);
    EXPECT_EQ(store_rows(), "1@1 2@2 3@3 4@4 5@5 7@100 8@101");
}

// The device writes of a slave reach the store after the database lock is
// released, at open as well as on later writes.
TEST_F(SyncFormatsTest, DeviceWritesReachTheStoreWithoutTheDatabaseLock) {
    tlx::EngineHooks& hooks = tlx::engine().hooks;
    auto start_client = hooks.start_sync_client;
    // The configuration below makes this process a slave before the engine opens, so without
    // removing the hook the opening would start a real client, which could deliver or move objects
    // while the test counts them.
    hooks.start_sync_client = nullptr;
    auto cfg = std::make_shared<tlx::Config>();
    cfg->device_id = kLocal;
    cfg->device_name = "Store 12";
    cfg->master.type = 1;
    cfg->cameras[2].configured = true;
    cfg->cameras[2].name = "entrance";
    tlx::publish_config(cfg);
    ASSERT_EQ(tlx::InitSyncObjDB(path("sync.db")), tlx::SYNC_OK);
    ASSERT_EQ(tlx::sync_client_state_cas(tlx::SYNC_CLIENT_STOPPED, tlx::SYNC_CLIENT_RUNNING),
              tlx::SYNC_CLIENT_RUNNING);

    // Whether another thread could take the database lock while the store
    // is written.
    auto lock_free = [] {
        // The question is put from another thread because the mutex is recursive: the thread that
        // holds it would get it again, and the answer would be true even under the lock. get()
        // waits for the answer, so it describes the moment of the write.
        return std::async(std::launch::async,
                          [] {
                              std::recursive_mutex& m = tlx::engine().db_lock;
                              if (!m.try_lock()) return false;
                              m.unlock();
                              return true;
                          })
            .get();
    };
    tlx::DeviceSyncHooks& dev = tlx::device_sync_hooks();
    auto device = dev.device;
    auto camera = dev.camera;
    std::vector<bool> free_at_write;
    // Wraps the original hook and still calls it, so the objects reach the store as usual. The
    // wrappers are in place before open_engine(), as the opening already announces the device and
    // its camera.
    dev.device = [&](const tlx::DeviceRecord& d) {
        free_at_write.push_back(lock_free());
        device(d);
    };
    dev.camera = [&](const tlx::CameraRecord& c) {
        free_at_write.push_back(lock_free());
        camera(c);
    };
    open_engine();
    tlx::CameraRecord cam{kLocal, 4, "exit"};
    EXPECT_EQ(tlx::tlx_cam_info_update8(&cam), 0);
    DeviceRecordA rec;
    memset(&rec, 0, sizeof rec);
    strcpy(rec.device_id, kLocal);
    strcpy(rec.device_name, "Store 12b");
    EXPECT_EQ(tlx_device_info_updateA(&rec), 0);
    // The wrappers refer to local variables of this test, so the originals have to be back before
    // it returns; a later device write would otherwise use variables that no longer exist.
    dev.device = device;
    dev.camera = camera;
    hooks.start_sync_client = start_client;

    // Four writes are expected: camera 2 and the device at the opening, then camera 4 and the
    // renamed device. Comparing the whole vector checks their number as well as the lock during
    // each of them.
    EXPECT_EQ(free_at_write, std::vector<bool>(4, true));
    std::vector<tlx::SyncObjEntry> objs = stored();
    ASSERT_EQ(objs.size(), 4u);
    // Just one camera was marked as configured, so the opening announces that one, and it does so
    // before the device. The two later updates follow in the order of their calls.
    EXPECT_EQ(
        parsed(objs[0].content),
        parsed(R"({"obj_type":4,"device_id":"dev-local","cam_idx":2,"cam_name":"entrance"})"));
    EXPECT_EQ(parsed(objs[1].content)["obj_type"].asInt(), 3);
    EXPECT_EQ(parsed(objs[2].content)["cam_name"].asString(), "exit");
    EXPECT_EQ(parsed(objs[3].content)["device_name"].asString(), "Store 12b");
}

}  // namespace
