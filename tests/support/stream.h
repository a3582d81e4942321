// A stream of records of every kind for the storage-fault and crash
// trials, and the cross-table invariants that each committed batch keeps:
// every face (its own uuid, entering at camera 0) has one face log row, one
// visit, one FACE_DATA row and one visitor in each of the hour, day and
// month summaries; every sale (one item, at camera 5) has one
// POS_TRANSACTION row, one POS_DETAIL row and one transaction in each
// summary; every people-count reading adds the same to the hour, day and
// month counter summaries. Uses only the public interface and SQLite, so a
// child process can stream while the test reads.
#pragma once

#include <cstdint>
#include <string>

namespace tlx_test {

// Queues one record of each kind (face, sale, people count, heatmap,
// out-of-stock, queue, suspect, sys log, human count), numbered by seq;
// the face carries 4 KiB of features.
void queue_stream_step(int seq);

struct StreamCounts {
    int64_t face_log = 0, visits = 0, faces = 0;
    int64_t visitors_hour = 0, visitors_day = 0, visitors_month = 0;
    int64_t sales = 0, sale_items = 0;
    int64_t sales_hour = 0, sales_day = 0, sales_month = 0;
    int64_t people_hour = 0, people_day = 0, people_month = 0;
    // 1 when the event list's face log counts disagree with the rows.
    int64_t face_log_counts_off = 0;
};

// The face log's rows per face group and UTC hour ("group/hour:rows,...")
// as the event list reads them (the counts and the rows after the last
// counted one) and as the rows and their faces' FACE_DATA rows give them;
// then the same per hour alone.
extern const char* const kFaceLogGroupCounts;
extern const char* const kFaceLogGroupRows;
extern const char* const kFaceLogHourCounts;
extern const char* const kFaceLogHourRows;
// The named faces' rows per face and period ("uuid/period:rows,...", UTC
// hours and, as -1 - day, UTC days) as the counts and as the rows give them.
extern const char* const kFaceLogFaceCounts;
extern const char* const kFaceLogFaceRows;

// Read on a connection of its own; false when the file cannot be read.
bool read_stream_counts(const std::string& db_path, StreamCounts* out);
// Empty when the invariants hold, otherwise the counts that disagree.
std::string broken_invariants(const StreamCounts& c);
// The first row of "PRAGMA integrity_check" ("ok" for a sound file).
std::string integrity_of(const std::string& db_path);
// Every count of now at least as large as in before (nothing seen
// committed has gone); empty when so.
std::string lost_since(const StreamCounts& before, const StreamCounts& now);

}  // namespace tlx_test
