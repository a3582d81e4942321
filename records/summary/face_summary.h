// Face summaries: visitors, completed visits, stay, sales and shopping time
// by camera, time bucket, age band and gender (summary_hour, summary_day,
// summary_month), the per-face day row summary_face_data and the identity
// row FACE_DATA. Writer thread only, under the database lock.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "core/config/config.h"
#include "core/db/db.h"

namespace tlx {

// Each adds to one face summary row; 0, or 7 without a connection.
int tlx_update_summary_hour_face(CppSQLite3DB* db, const std::string& device_id, int cam_idx,
                                 int age, int gender, int32_t stay_min, const struct tm& t,
                                 float amount, int32_t face_count, int32_t visitor_count,
                                 int32_t shopping_min);
int tlx_update_summary_day_face(CppSQLite3DB* db, const std::string& device_id, int cam_idx,
                                int age, int gender, int32_t stay_min, const struct tm& t,
                                float amount, int32_t face_count, int32_t visitor_count,
                                int32_t shopping_min);
int tlx_update_summary_month_face(CppSQLite3DB* db, const std::string& device_id, int cam_idx,
                                  int age, int gender, int32_t stay_min, const struct tm& t,
                                  float amount, int32_t face_count, int32_t visitor_count,
                                  int32_t shopping_min);
// The hour, day and month updates with the same arguments.
void tlx_update_summary_face(CppSQLite3DB* db, const std::string& device_id, int cam_idx, int age,
                             int gender, int32_t stay_min, const struct tm& t, float amount,
                             int32_t face_count, int32_t visitor_count, int32_t shopping_min);

// Per-face day row; an amount of -1.0 means no purchase. Not written on a
// slave (MASTER-CONN type 1). device_id is not stored: the row belongs to
// the face.
int tlx_update_summary_face_data(CppSQLite3DB* db, const Config& cfg, const std::string& device_id,
                                 int32_t face_id, const std::string& face_uuid, const struct tm& t,
                                 int32_t entry_count, float amount, int32_t stay_min,
                                 int32_t shopping_min);

// The face's identity row: created with ENTRY_COUNT 1, otherwise refreshed
// and its entry count raised by entry_increment.
int tlx_update_face_data(CppSQLite3DB* db, const std::string& device_id, int32_t face_id,
                         const std::string& face_uuid, int age, int gender,
                         const std::string& snapshot_path, int32_t entry_increment, int group);

}  // namespace tlx
