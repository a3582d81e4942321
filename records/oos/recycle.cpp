// Retention of out-of-stock alarms: rows that began before the cut-off go,
// and so do the pictures they name. The pictures are deleted only after the
// row deletion has been committed, so a failed pass never leaves rows that
// point to deleted files.
#include <vector>

#include "core/retention/retention.h"
#include "core/util/util.h"
#include "records/oos/oos.h"

namespace tlx {

int32_t tlx_oos_recycle(int64_t cutoff) {
    EngineState& e = engine();
    std::lock_guard<std::recursive_mutex> lock(e.db_lock);
    if (!e.connection || !e.connection->isOpen()) return TLX_ERR_NOT_OPEN;
    CppSQLite3DB& db = *e.connection;
    long long cut = static_cast<long long>(cutoff);
    log("tlx_oos_recycle: Recycle data old than utc_timestamp(%lld) start", cut);

    std::vector<std::string> pictures;
    try {
        DbTransaction txn(db);
        CppSQLite3Statement sel = db.compileStatement(
            "select SNAPSHOT_PATH, SNAPSHOT_PATH2 from OOS_ALARM_LOG where UTC_TIMESTAMP_BEGIN < "
            "?");
        bind_args(sel, {static_cast<int64_t>(cutoff)});
        for (CppSQLite3Query q = sel.execQuery(); !q.eof(); q.nextRow()) {
            for (int col = 0; col < 2; ++col) {
                std::string p = q.getStringField(col, "");
                if (!p.empty()) pictures.push_back(p);
            }
        }
        CppSQLite3Statement del =
            db.compileStatement("delete from OOS_ALARM_LOG where UTC_TIMESTAMP_BEGIN < ?");
        bind_args(del, {static_cast<int64_t>(cutoff)});
        del.execDML();
        txn.commit();
    } catch (CppSQLite3Exception& ex) {
        // Without the list of pictures the rows stay too: the next pass
        // removes both together.
        log_db_error("tlx_oos_recycle", ex);
        log("tlx_oos_recycle: Recycle data old than utc_timestamp(%lld) fail", cut);
        return TLX_OK;
    }
    log("tlx_oos_recycle: Recycle data old than utc_timestamp(%lld) success", cut);
    for (const std::string& p : pictures) {
        log("tlx_oos_recycle: unlink %s", p.c_str());
        delete_file(p);
    }
    return TLX_OK;
}

namespace {

// The retention thread runs this in every pass that is not skipped.
const bool kRecycleRegistered = [] {
    register_recycle_operation(DB_CMD_OOS, "tlx_oos_recycle", tlx_oos_recycle);
    return true;
}();

}  // namespace

}  // namespace tlx
