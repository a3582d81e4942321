// Enrolment test fixture: a template database in the test's application
// directory, a connection from tlx2_open_db as the management interface
// holds it, and a side connection of the test's own for setting up rows and
// reading them back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/db/db.h"
#include "support/support.h"
#include "tallyra.h"

namespace enroll_test {

class EnrollDb : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The first column of the first row, as text.
    std::string one(const std::string& sql);
    int count(const std::string& sql) { return std::stoi(one(sql)); }
    void exec(const std::string& sql);

    // An enrolled face through the API.
    void enroll(const std::string& uuid, int group, const std::string& name = "",
                const std::string& id = "", const std::string& id2 = "", int face_id = 1);
    // A face log row written as the face executor writes it.
    void add_event(const std::string& uuid, int32_t utc, const std::string& snapshot = "",
                   int age = 30, int gender = 1);

    std::string db_path_;
    void* db_ = nullptr;
    tlx::CppSQLite3DB side_;
    // Whether SetUp opens the engine on the database first.
    bool with_engine_ = false;
};

FaceEnrollData enroll_data(const std::string& uuid, int group, const std::string& name,
                           const std::string& id, const std::string& id2, int face_id);
// The caller's fixed field as a string (up to its NUL or its end).
std::string field(const char* f, size_t n);
// A fresh uuid text.
std::string uuid();

}  // namespace enroll_test
