// Device and camera rows: written from the configuration at open, by the
// exported device-info update in both encodings, and by the configuration
// hooks; the slave's sync hand-off.
#include "records/device/device.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "core/engine/engine.h"
#include "support/records.h"
#include "support/support.h"
#include "tallyra.h"

using tlx::engine;
using tlx_test::LogCapture;
using tlx_test::put_wide;
using tlx_test::query_column;

namespace {

// Joins the columns into one string per row, so a row compares as a single value, and sorts so
// that the result does not depend on insertion order.
const char kDevices[] =
    "select DEVICE_ID || '|' || DEVICE_NAME || '|' || DESCRIPTION from DEVICE_INFO order by 1";
// The sort is on the joined text, so camera numbers order as text, with 10 before 2. The tests use
// single digits only.
const char kCameras[] =
    "select DEVICE_ID || '|' || CAM_IDX || '|' || CAM_NAME from CAMERA_INFO order by 1";

// The same identity in retail.ini and in the published snapshot, so the
// test holds whether or not open reloads the configuration from the file.
std::shared_ptr<tlx::Config> store_config(int master_type = 0) {
    tlx_test::write_file("retail.ini",
                         "[GENERAL]\r\ndevice_id=dev-1\r\ndevice_name=Store One\r\n"
                         "device_desc=Front\r\n[CAM01]\r\ncam_name=Entrance\r\n"
                         "[CAM03]\r\ncam_name=Till\r\n[MASTER-CONN]\r\ntype=" +
                             std::to_string(master_type) + "\r\n");
    auto cfg = std::make_shared<tlx::Config>();
    cfg->device_id = "dev-1";
    cfg->device_name = "Store One";
    cfg->device_desc = "Front";
    // Sections count from one and the array from zero: CAM01 is index 0 and CAM03 is index 2.
    // Index 1 stays unconfigured.
    cfg->cameras[0] = {true, "Entrance"};
    cfg->cameras[2] = {true, "Till"};
    cfg->master.type = master_type;
    tlx::publish_config(cfg);
    return cfg;
}

DeviceRecordA record_a(const char* id, const char* name, const char* desc) {
    DeviceRecordA r;
    // Zeroing comes first so that short text ends in a NUL. strncpy adds none when the text fills
    // the field, which is a valid record here.
    std::memset(&r, 0, sizeof r);
    std::strncpy(r.device_id, id, sizeof r.device_id);
    std::strncpy(r.device_name, name, sizeof r.device_name);
    std::strncpy(r.description, desc, sizeof r.description);
    return r;
}

class Device : public ::testing::Test {
  protected:
    // Called by the tests and not from SetUp, because some need another master type, hooks in
    // place before the open, or a first part with the engine closed.
    void open(int master_type = 0) {
        store_config(master_type);
        ASSERT_EQ(tlx_open_dbU8(db_.c_str()), 0);
    }
    // Runs after every test, including those that have already closed the database themselves.
    void TearDown() override { tlx_close_db(); }
    std::vector<std::string> rows(const char* sql) { return query_column(db_, sql); }

    std::string db_ = tlx_test::path("retail.db");
};

TEST_F(Device, OpenWritesConfiguredCamerasAndTheDevice) {
    open();
    // The unconfigured camera between the two gets no row, and the stored index is the zero-based
    // one.
    EXPECT_EQ(rows(kCameras), (std::vector<std::string>{"dev-1|0|Entrance", "dev-1|2|Till"}));
    EXPECT_EQ(rows(kDevices), std::vector<std::string>{"dev-1|Store One|Front"});

    // A second open of the same database rewrites rather than duplicates.
    tlx_close_db();
    open();
    EXPECT_EQ(rows(kCameras).size(), 2u);
    EXPECT_EQ(rows(kDevices).size(), 1u);
}

TEST_F(Device, UpdatingTwiceLeavesOneRowWithTheSecondValues) {
    open();
    DeviceRecordA first = record_a("dev-2", "First", "one");
    DeviceRecordA second = record_a("dev-2", "Second", "two");
    EXPECT_EQ(tlx_device_info_updateA(&first), 0);
    EXPECT_EQ(tlx_device_info_updateA(&second), 0);
    EXPECT_EQ(rows(kDevices),
              (std::vector<std::string>{"dev-1|Store One|Front", "dev-2|Second|two"}));
}

TEST_F(Device, ConfigurationHooksInsertNewAndRewriteChangedRows) {
    open();
    // Camera 0 exists already and is rewritten, camera 5 is new and inserted, and camera 2 is not
    // mentioned and must keep its row.
    engine().hooks.write_camera_info("dev-1", 0, "Door");
    engine().hooks.write_camera_info("dev-1", 5, "Back");
    engine().hooks.write_device_info("dev-1", "Store Renamed", "Front");
    EXPECT_EQ(rows(kCameras),
              (std::vector<std::string>{"dev-1|0|Door", "dev-1|2|Till", "dev-1|5|Back"}));
    EXPECT_EQ(rows(kDevices), std::vector<std::string>{"dev-1|Store Renamed|Front"});
}

TEST_F(Device, NarrowAndWideTextArriveAsUtf8) {
    // Narrow text in a legacy code page; set before anything converts.
    setenv("TLX_ANSI_CODEPAGE", "CP1252", 1);
    open();
    // In this code page 0xe9 is é and 0xfc is ü. Neither byte is valid UTF-8 on its own here, so
    // storing the text unconverted would not match the expected rows.
    DeviceRecordA a = record_a("dev-a", "Caf\xe9", "M\xfcller");
    EXPECT_EQ(tlx_device_info_updateA(&a), 0);

    DeviceRecordW w;
    std::memset(&w, 0, sizeof w);
    put_wide(w.device_id, u"dev-w");
    put_wide(w.device_name, u"東京店");
    // The emoji takes two UTF-16 units, which must be joined into one four-byte UTF-8 character
    // instead of being converted one by one.
    put_wide(w.description, u"Ŝtore \U0001F600");
    EXPECT_EQ(tlx_device_info_updateW(&w), 0);

    EXPECT_EQ(rows(kDevices),
              (std::vector<std::string>{"dev-1|Store One|Front", "dev-a|Café|Müller",
                                        "dev-w|東京店|Ŝtore \U0001F600"}));
}

TEST_F(Device, FieldsWithoutTerminatorAreReadToTheirWidth) {
    open();
    // Exactly the record's size on the heap, so a read past it is caught
    // under the address sanitizer.
    auto a = std::make_unique<DeviceRecordA>();
    std::memset(a.get(), 'a', sizeof *a);
    // Nine bytes are the eight letters and their NUL. Only the id is terminated; the name and
    // description stay full of letters up to their last byte.
    std::memcpy(a->device_id, "dev-full", 9);
    EXPECT_EQ(tlx_device_info_updateA(a.get()), 0);
    auto w = std::make_unique<DeviceRecordW>();
    for (tlx_wchar& c : w->device_name) c = u'n';
    for (tlx_wchar& c : w->description) c = u'd';
    put_wide(w->device_id, u"dev-wide");
    // Index 8 is the unit just after the eight letters of the id, so the id ends there while the
    // other two fields have no terminator.
    w->device_id[8] = 0;
    EXPECT_EQ(tlx_device_info_updateW(w.get()), 0);

    // The name is followed directly by more letters, so a read that looked for a terminator would
    // give more than 128 characters. Exactly 128 shows that each field stopped at its own width.
    EXPECT_EQ(tlx_test::query_one(db_,
                                  "select length(DEVICE_NAME) || ',' || length(DESCRIPTION) "
                                  "from DEVICE_INFO where DEVICE_ID = 'dev-full'"),
              "128,128");
    EXPECT_EQ(tlx_test::query_one(db_,
                                  "select length(DEVICE_NAME) || ',' || length(DESCRIPTION) "
                                  "from DEVICE_INFO where DEVICE_ID = 'dev-wide'"),
              "128,128");
}

TEST_F(Device, NullRecordAndClosedEngine) {
    DeviceRecordA a = record_a("dev-x", "X", "x");
    DeviceRecordW w;
    std::memset(&w, 0, sizeof w);
    put_wide(w.device_id, u"dev-x");
    // A null record is reported as 2 even while the engine is closed, so that check wins over the
    // closed state, which gives 7 for a valid record. After the open, null still gives 2.
    EXPECT_EQ(tlx_device_info_updateA(nullptr), 2);
    EXPECT_EQ(tlx_device_info_updateW(nullptr), 2);
    EXPECT_EQ(tlx_device_info_updateA(&a), 7);
    EXPECT_EQ(tlx_device_info_updateW(&w), 7);
    tlx::CameraRecord cam{"dev-x", 1, "cam"};
    EXPECT_EQ(tlx::tlx_cam_info_update8(&cam), 7);
    engine().hooks.write_device_info("dev-x", "X", "x");  // nothing while closed
    engine().hooks.write_camera_info("dev-x", 1, "cam");

    open();
    EXPECT_EQ(tlx_device_info_updateA(nullptr), 2);
    EXPECT_EQ(tlx::tlx_device_info_update8(nullptr), 2);
    EXPECT_EQ(tlx::tlx_cam_info_update8(nullptr), 2);
    // The hooks return nothing, so the absence of any dev-x row is what shows that their calls on
    // the closed engine were dropped and not kept for later.
    EXPECT_EQ(rows(kDevices), std::vector<std::string>{"dev-1|Store One|Front"});
    EXPECT_EQ(rows(kCameras).size(), 2u);
}

TEST_F(Device, DatabaseErrorIsLoggedAndReportedAsDone) {
    open();
    {
        // The connection is used directly here, so the test takes the engine's database lock
        // itself. The block ends before the updates, and the missing tables then make each write
        // fail.
        std::lock_guard<std::recursive_mutex> lock(engine().db_lock);
        engine().connection->execDML("drop table DEVICE_INFO");
        engine().connection->execDML("drop table CAMERA_INFO");
    }
    LogCapture log;
    DeviceRecordA a = record_a("dev-2", "Two", "");
    // The caller gets 0 even though nothing was stored, which leaves the log line as the only sign
    // of the failure.
    EXPECT_EQ(tlx_device_info_updateA(&a), 0);
    tlx::CameraRecord cam{"dev-2", 0, "cam"};
    EXPECT_EQ(tlx::tlx_cam_info_update8(&cam), 0);
    EXPECT_TRUE(log.contains_prefix("tlx_device_info_update8: DB Error: SQLITE_ERROR, "));
    EXPECT_TRUE(log.contains_prefix("tlx_cam_info_update8: DB Error: SQLITE_ERROR, "));
}

TEST_F(Device, OnlyASlaveHandsWritesToTheSyncStore) {
    std::vector<std::string> synced;
    // The hooks are global and refer to the local vector, so they have to be cleared before this
    // test returns.
    tlx::device_sync_hooks().device = [&](const tlx::DeviceRecord& d) {
        synced.push_back("device " + d.device_id + " " + d.device_name + " " + d.description);
    };
    tlx::device_sync_hooks().camera = [&](const tlx::CameraRecord& c) {
        synced.push_back("camera " + c.device_id + " " + std::to_string(c.cam_idx) + " " +
                         c.cam_name);
    };

    open(0);
    DeviceRecordA a = record_a("dev-1", "Store One", "Front");
    EXPECT_EQ(tlx_device_info_updateA(&a), 0);
    // Covers the writes made by the open as well as the explicit update: with type 0 neither
    // reaches the hooks.
    EXPECT_TRUE(synced.empty());
    tlx_close_db();

    open(1);  // the open itself writes two cameras and the device
    EXPECT_EQ(tlx_device_info_updateA(&a), 0);
    engine().hooks.write_camera_info("dev-1", 2, "Till 2");
    // The order is that of the writes: both cameras, then the device, all from the open. The
    // update repeats the same device values and is handed over again, so unchanged rows are not
    // filtered out.
    EXPECT_EQ(synced,
              (std::vector<std::string>{"camera dev-1 0 Entrance", "camera dev-1 2 Till",
                                        "device dev-1 Store One Front",
                                        "device dev-1 Store One Front", "camera dev-1 2 Till 2"}));
    tlx_close_db();
    tlx::device_sync_hooks() = {};
}

TEST_F(Device, ReloadThatMakesASlaveSyncsTheRenamedDevice) {
    std::vector<std::string> synced;
    tlx::device_sync_hooks().device = [&](const tlx::DeviceRecord& d) {
        synced.push_back(d.device_id + " " + d.device_name);
    };
    // Opened with type 0, so the open's own device write is not recorded and the list starts
    // empty.
    open(0);
    tlx_test::write_file("retail.ini",
                         "[GENERAL]\r\ndevice_id=dev-1\r\ndevice_name=Store Two\r\n"
                         "device_desc=Front\r\n[CAM01]\r\ncam_name=Entrance\r\n"
                         "[CAM03]\r\ncam_name=Till\r\n[MASTER-CONN]\r\ntype=1\r\n");
    // The write of the new name goes to the master under the mode this
    // same load switched to.
    tlx::tlx_load_config_ini();
    EXPECT_EQ(rows(kDevices), std::vector<std::string>{"dev-1|Store Two|Front"});
    // Exactly one entry with the new name: the load must switch the mode before it writes the
    // device, or the rename would be stored locally and never handed over.
    EXPECT_EQ(synced, std::vector<std::string>{"dev-1 Store Two"});
    tlx::device_sync_hooks() = {};
}

}  // namespace
