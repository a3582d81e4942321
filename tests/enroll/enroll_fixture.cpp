// Enrolment test fixture.
#include "enroll_fixture.h"

#include <cstring>

#include "core/provisioning/provisioning.h"
#include "core/util/util.h"

namespace enroll_test {

// Runs before each test body, so a derived fixture has to set with_engine_ in its constructor. The
// database file is opened or restored first, because both connections then open that same path.
void EnrollDb::SetUp() {
    db_path_ = tlx_test::path("DB/retail.db");
    if (with_engine_) {
        ASSERT_EQ(tlx_open_dbU8(db_path_.c_str()), 0);
    } else {
        tlx::tlx_restore_org_db(db_path_);
    }
    db_ = tlx2_open_db(db_path_.c_str());
    ASSERT_NE(db_, nullptr);
    side_.open(db_path_.c_str());
    // Milliseconds: a side statement waits up to 20 seconds for another connection's lock before
    // it fails as busy.
    side_.setBusyTimeout(20000);
}

void EnrollDb::TearDown() {
    // Reverse of SetUp, with the engine closed last.
    side_.close();
    tlx2_close_db(db_);
    if (with_engine_) tlx_close_db();
}

// No row and a NULL column both give "", on which count() would throw from std::stoi.
std::string EnrollDb::one(const std::string& sql) {
    tlx::CppSQLite3Query q = side_.execQuery(sql.c_str());
    return q.eof() ? std::string() : std::string(q.getStringField(0, ""));
}

void EnrollDb::exec(const std::string& sql) {
    side_.execDML(sql.c_str());
}

FaceEnrollData enroll_data(const std::string& uuid, int group, const std::string& name,
                           const std::string& id, const std::string& id2, int face_id) {
    FaceEnrollData d;
    // Zeroing first and copying at most size - 1 bytes keeps every text terminated; longer text is
    // cut.
    memset(&d, 0, sizeof d);
    strncpy(d.face_uuid, uuid.c_str(), sizeof d.face_uuid - 1);
    d.face_id = face_id;
    d.group = static_cast<uint16_t>(group);
    d.age = 33;
    d.gender = 2;
    strncpy(d.name, name.c_str(), sizeof d.name - 1);
    strncpy(d.id, id.c_str(), sizeof d.id - 1);
    strncpy(d.id2, id2.c_str(), sizeof d.id2 - 1);
    return d;
}

void EnrollDb::enroll(const std::string& uuid, int group, const std::string& name,
                      const std::string& id, const std::string& id2, int face_id) {
    FaceEnrollData d = enroll_data(uuid, group, name, id, id2, face_id);
    // A failure here returns from this helper only; the calling test runs on.
    ASSERT_EQ(tlx2_face_enroll_data_update(db_, &d), 0);
}

void EnrollDb::add_event(const std::string& uuid, int32_t utc, const std::string& snapshot, int age,
                         int gender) {
    tlx::CppSQLite3Statement st = side_.compileStatement(
        "insert into FACE_RECOGNITION_LOG(DEVICE_ID, CAM_IDX, FACE_ID, FACE_UUID, GENDER, AGE, "
        "UTC_TIMESTAMP, LOCAL_TIME, SNAPSHOT_PATH) values('dev', 0, '1', ?, ?, ?, ?, "
        "'2024-01-01 00:00:00', ?)");
    // Bound in column order, so gender goes before age, unlike the parameters.
    tlx::bind_args(st, {uuid, gender, age, utc, snapshot});
    st.execDML();
}

std::string field(const char* f, size_t n) {
    // strnlen stops at n, so a field filled to its end without a NUL is read whole.
    return std::string(f, strnlen(f, n));
}

std::string uuid() {
    return tlx::new_uuid();
}

}  // namespace enroll_test
