// Day totals of the human counters for the rules engine: one device, the
// local device under its alias, or every device, for one camera or all.
#include <cstdint>

#include "core/util/util.h"
#include "records/human_counter/human_counter.h"

namespace tlx {

namespace {

int32_t clamp32(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

}  // namespace

int32_t tlx_query_summary_day_human_counter(const std::string& device_id, int32_t cam_idx,
                                            const struct tm& day, int32_t* in_total,
                                            int32_t* out_total) {
    if (in_total == nullptr || out_total == nullptr) return TLX_ERR_INVALID_ARG;
    EngineState& e = engine();
    std::lock_guard<std::recursive_mutex> lock(e.db_lock);
    if (!e.connection || !e.connection->isOpen()) return TLX_ERR_NOT_OPEN;
    CppSQLite3DB& db = *e.connection;
    *in_total = 0;
    *out_total = 0;

    // The same date text the roll-ups key their rows by.
    std::string date = format_date(day);
    std::string device = device_id;
    bool every_device = device == kHumanCounterAllDevices;
    if (device == kHumanCounterLocalDevice) {
        device = engine_device_id();
        log("tlx_query_summary_day_human_counter: [Human] TLX_ORVO_UUID(%s)", device.c_str());
    }
    log("tlx_query_summary_day_human_counter: query device id(%s)", device.c_str());
    log("tlx_query_summary_day_human_counter: query datetime(%s)", date.c_str());

    // Sums are gathered in 64 bits so a long day of large counts cannot wrap.
    int64_t in_sum = 0;
    int64_t out_sum = 0;
    try {
        CppSQLite3Statement& st =
            every_device ? db.cached("select * from summary_human_counter_day where date_time = ?")
                         : db.cached(
                               "select * from summary_human_counter_day where device_id = ? and "
                               "date_time = ?");
        if (every_device) {
            bind_args(st, {date});
        } else {
            bind_args(st, {device, date});
        }
        CppSQLite3Query q = st.execQuery();
        for (; !q.eof(); q.nextRow()) {
            int row_cam = q.getIntField("cam_idx", -1);
            if (row_cam < 0) continue;
            if (cam_idx != kHumanCounterAllCameras && cam_idx != row_cam) continue;
            in_sum += q.getIntField("sum_in", 0);
            out_sum += q.getIntField("sum_out", 0);
        }
    } catch (CppSQLite3Exception& ex) {
        log_db_error("tlx_query_summary_day_human_counter", ex);
    }
    *in_total = clamp32(in_sum);
    *out_total = clamp32(out_sum);
    return TLX_OK;
}

}  // namespace tlx
