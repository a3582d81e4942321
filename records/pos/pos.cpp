// Point-of-sale transactions. The caller side (start, add, end, cancel)
// touches only the handle and the command queue; the end command's executor
// runs on the writer thread: it links the sale to the buyer's current visit,
// writes POS_TRANSACTION and POS_DETAIL, adds the amount to the visit and the
// face summaries and marks the buyer at the checkout camera in the face log.
#include "records/pos/pos.h"

#include <exception>
#include <new>

#include "core/config/config.h"
#include "core/util/util.h"
#include "records/common/common.h"
#include "records/face/face.h"
#include "records/summary/face_summary.h"
#include "records/summary/summary.h"

namespace tlx {

namespace {

// The cast back to the concrete type makes the delete run the full destructor. Both release slots
// use this function, so the handle is freed along with its command whether or not the command was
// executed.
void release_end_command(CommandObject* obj) {
    auto* cmd = static_cast<PosTransEndCommand*>(obj);
    cmd->trans.reset();
    delete cmd;
}

// Sales are not synchronised and run no rules: the kind has no follow-up and
// skips the own-record test.
const bool g_registered = [] {
    CommandKindOps& ops = engine().kinds[DB_CMD_POS_TRANS_END];
    ops.execute = [](CppSQLite3DB& db, CommandObject* obj) {
        auto* cmd = static_cast<PosTransEndCommand*>(obj);
        // The executor only borrows the handle; the command keeps owning it until
        // release_end_command runs.
        return tlx_pos_trans_end8(&db, cmd->trans.get(), *cmd);
    };
    ops.own_record_test = false;
    ops.release = release_end_command;
    ops.drain_release = release_end_command;
    return true;
}();

// The face log row of the buyer at the checkout, written by the face
// module's own writer so both kinds of row stay alike.
void log_buyer_at_checkout(CppSQLite3DB* db, const Config& cfg, const PosTransEndCommand& cmd,
                           const FaceVisit& visit, const struct tm& t, const std::string& text) {
    // The work item below holds plain pointers to this local row and to cfg, so it is valid only
    // for the duration of the tlx_face_log_update call.
    FaceRecordCommand row;
    row.device_id = cmd.device_id;
    row.cam_idx = cmd.cam_idx;
    row.face_id = cmd.face_id;
    row.face_uuid = cmd.face_uuid;
    // Age, gender and picture come from the visit that was looked up, because the end command
    // carries none of them.
    row.age = static_cast<uint16_t>(visit.age);
    row.gender = static_cast<uint16_t>(visit.gender);
    row.snapshot_path = visit.snapshot_path;
    row.time = cmd.time;
    FaceWork w;
    w.cmd = &row;
    w.cfg = &cfg;
    w.local = cmd.device_id == cfg.device_id;
    w.tm = t;
    w.local_time = text;
    // One local-time conversion; the face log's DST line reports what it settled.
    struct tm copy = t;
    w.utc = mktime(&copy);
    w.utc_isdst = copy.tm_isdst;
    tlx_face_log_update(db, w, 0);
}

// Queues the end command of either record layout, texts already in UTF-8.
// A command the queue refuses stays ours: destroying it frees the handle.
template <typename Record>
int32_t trans_end(std::unique_ptr<TlxPosTrans> trans, const Record* r, std::string device_id,
                  std::string face_uuid) {
    // If this allocation throws, the trans parameter still owns the handle and frees it during
    // unwinding.
    auto cmd = std::make_unique<PosTransEndCommand>();
    cmd->device_id = std::move(device_id);
    cmd->face_uuid = std::move(face_uuid);
    cmd->cam_idx = r->cam_idx;
    cmd->face_id = r->face_id;
    cmd->total = r->total;
    cmd->time = r->time;
    cmd->trans = std::move(trans);
    // The queue takes a raw pointer, so ownership is given up only after it reports 0. Releasing
    // earlier would leak the command and its items on a refusal.
    if (tlx_cmd_queue_insert(DbCommand{cmd.get(), DB_CMD_POS_TRANS_END}) == 0) cmd.release();
    return TLX_OK;
}

// Checks shared by both end variants; false when the call is over with *rc.
template <typename Record>
bool end_checks(const char* tag, TlxPosTrans* trans, const Record* r, int32_t* rc) {
    // With no record the handle is left untouched: it still belongs to the caller, who can call
    // end again or cancel it.
    if (r == nullptr) {
        log("%s: pos_trans is NULL", tag);
        *rc = TLX_ERR_INVALID_ARG;
        return false;
    }
    if (trans == nullptr) {
        log("%s: trans_id is NULL", tag);
        *rc = TLX_ERR_INVALID_ARG;
        return false;
    }
    // Unlike the null checks above, this failure consumes the handle. After TLX_ERR_NOT_OPEN the
    // caller must not use or cancel it again.
    if (!engine_is_open()) {
        delete trans;
        log("%s: db not open", tag);
        *rc = TLX_ERR_NOT_OPEN;
        return false;
    }
    return true;
}

// The end call of either record layout.
template <typename Record>
int32_t end_at_boundary(const char* tag, TlxPosTrans* trans, const Record* r) {
    int32_t rc = TLX_OK;
    if (!end_checks(tag, trans, r, &rc)) return rc;
    // From here on the handle is the engine's, whatever happens.
    std::unique_ptr<TlxPosTrans> owned(trans);
    // If a text conversion throws, owned frees the handle during unwinding. The call then returns
    // 0 like a queued sale, since the caller no longer has a handle to retry with.
    try {
        std::string device_id = field_utf8(r->device_id);
        std::string face_uuid = field_utf8(r->face_uuid);
        return trans_end(std::move(owned), r, std::move(device_id), std::move(face_uuid));
    } catch (const std::exception& ex) {
        log("%s: fail(%s)", tag, ex.what());
    }
    return TLX_OK;
}

// Only tests for null, so it serves both exported layouts and the internal PosItem alike. A failed
// check leaves the handle with the caller.
template <typename Record>
bool detail_checks(const char* tag, TlxPosTrans* trans, const Record* r) {
    if (r == nullptr) {
        log("%s: trans_detail is null", tag);
        return false;
    }
    if (trans == nullptr) {
        log("%s: trans_id is null", tag);
        return false;
    }
    return true;
}

// The detail call of either record layout.
template <typename Record>
int32_t detail_at_boundary(const char* tag, TlxPosTrans* trans, const Record* r) {
    if (!detail_checks(tag, trans, r)) return TLX_ERR_INVALID_ARG;
    try {
        PosItem item;
        item.item = field_utf8(r->item);
        item.quantity = r->quantity;
        item.unit_price = r->unit_price;
        item.time = r->time;
        // The item is copied into the handle, so the local one may go out of scope. An allocation
        // failure inside the call is caught below and reported as an invalid argument.
        return tlx_pos_trans_detail_add8(trans, &item);
    } catch (const std::exception& ex) {
        log("%s: fail(%s)", tag, ex.what());
        return TLX_ERR_INVALID_ARG;
    }
}

}  // namespace

int32_t pos_line_total(int32_t quantity, int32_t unit_price) {
    // Multiplies as unsigned because signed overflow is undefined, while unsigned arithmetic wraps
    // modulo 2^32. Ordinary signs survive the round trip: 3 times 250 gives 750, and -2 times 250
    // gives -500. A product beyond 32 bits wraps: 100000 times 50000 gives 705032704.
    uint32_t product = static_cast<uint32_t>(quantity) * static_cast<uint32_t>(unit_price);
    return static_cast<int32_t>(product);
}

int tlx_pos_trans_detail_add8(TlxPosTrans* trans, const PosItem* item) {
    if (!detail_checks("tlx_pos_trans_detail_add8", trans, item)) return TLX_ERR_INVALID_ARG;
    // Nothing locks the handle, so calls on the same one must not overlap.
    trans->items.push_back(*item);
    return TLX_OK;
}

int tlx_pos_detail_update(CppSQLite3DB* db, int64_t trans_id, int64_t entry_id,
                          const TlxPosTrans* trans) {
    if (db == nullptr || !db->isOpen()) {
        log("tlx_pos_detail_update: database not open");
        return TLX_ERR_NOT_OPEN;
    }
    if (trans == nullptr) {
        log("tlx_pos_detail_update: pos_trans is null");
        return TLX_ERR_INVALID_ARG;
    }
    // The id is only tested, as a sign that the sale row exists. The detail rows are tied to the
    // sale through entry_id, which the POS_TRANSACTION row also carries.
    if (trans_id == 0) {
        log("tlx_pos_detail_update: transaction id of DB is zero!");
        return TLX_ERR_INVALID_ARG;
    }
    try {
        CppSQLite3Statement& st = db->cached(
            "insert into POS_DETAIL(ENTRY_ID, ITEM, QUANTITY, AMOUNT, TOTAL_AMOUNT, INSERT_TIME) "
            "values(?, ?, ?, ?, ?, ?)");
        for (const PosItem& it : trans->items) {
            // Prices are whole hundredths until this point. A quantity of 3 at unit_price 250 is
            // stored as AMOUNT 2.5 and TOTAL_AMOUNT 7.5; the line total is multiplied as an
            // integer first and divided afterwards.
            bind_args(st, {entry_id, it.item, it.quantity, it.unit_price / 100.0,
                           pos_line_total(it.quantity, it.unit_price) / 100.0,
                           format_time(to_tm(it.time))});
            st.execDML();
        }
    } catch (CppSQLite3Exception& e) {
        // The try block encloses the loop, so one failed item ends the list. The error stops here,
        // and tlx_pos_trans_end8 goes on with the summaries.
        log_db_error("tlx_pos_detail_update", e);
    }
    return TLX_OK;
}

int tlx_pos_trans_end8(CppSQLite3DB* db, TlxPosTrans* trans, const PosTransEndCommand& cmd) {
    if (db == nullptr || !db->isOpen()) {
        log("tlx_pos_trans_end8: database not open");
        return TLX_ERR_NOT_OPEN;
    }
    if (trans == nullptr) {
        log("tlx_pos_trans_end8: trans_id is null");
        return TLX_ERR_INVALID_ARG;
    }
    const struct tm t = to_tm(cmd.time);
    const double amount = cmd.total / 100.0;
    log("tlx_pos_trans_end8: [TLX_TRANS] Trans(%p) FaceId(%d) FACE_UUID(%s) TotalAmount(%f) "
        "Time(%02d:%02d:%02d)",
        static_cast<void*>(trans), cmd.face_id, cmd.face_uuid.c_str(), amount, t.tm_hour, t.tm_min,
        t.tm_sec);
    // Holding the shared pointer keeps this one configuration alive and unchanged in identity for
    // every step of the sale, even if another is published meanwhile.
    std::shared_ptr<const Config> cfg = config();
    const std::string sale_time = format_time(t);
    try {
        // Must come first: the visit supplies the entry id for the sale and its details, and the
        // age and gender for the summaries.
        FaceVisit visit = tlx_query_last_face_log8(db, *cfg, cmd.device_id, cmd.face_uuid);
        CppSQLite3Statement& ins = db->cached(
            "insert into POS_TRANSACTION(DEVICE_ID, ENTRY_ID, FACE_ID, AMOUNT, INSERT_TIME, "
            "FACE_UUID, CAM_IDX) values(?, ?, ?, ?, ?, ?, ?)");
        bind_args(ins, {cmd.device_id, visit.entry_id, cmd.face_id, amount, sale_time,
                        cmd.face_uuid, static_cast<int>(cmd.cam_idx)});
        if (ins.execDML() > 0) {
            // Read directly after the insert, because a later insert on this connection, such as
            // one for a detail row, would replace the value.
            int64_t trans_id = db->lastRowId();
            if (trans_id != 0) tlx_pos_detail_update(db, trans_id, visit.entry_id, trans);
            const float sale = static_cast<float>(amount);
            // The day, hour and month calls take the same values, so the sale is added once per
            // period under the buyer's age and gender. A change to one argument list normally
            // belongs in all three.
            tlx_update_summary_day_face(db, cmd.device_id, cmd.cam_idx, visit.age, visit.gender, 0,
                                        t, sale, 0, 0, 0);
            tlx_update_summary_hour_face(db, cmd.device_id, cmd.cam_idx, visit.age, visit.gender, 0,
                                         t, sale, 0, 0, 0);
            tlx_update_summary_month_face(db, cmd.device_id, cmd.cam_idx, visit.age, visit.gender,
                                          0, t, sale, 0, 0, 0);
            tlx_update_summary_face_data(db, *cfg, cmd.device_id, cmd.face_id, cmd.face_uuid, t, 0,
                                         sale, -1, 0);
        }
        log_buyer_at_checkout(db, *cfg, cmd, visit, t, sale_time);
        // Adds to the visit instead of overwriting it, so several sales accumulate: 10.00 followed
        // by 19.99 leaves 29.99. If no row has this entry id, the update changes nothing and
        // raises no error.
        CppSQLite3Statement& upd = db->cached(
            "update FACE_RECOGNITION_DETAIL set AMOUNT = AMOUNT + ?, LAST_UPDATE_TIME = ? where "
            "ENTRY_ID = ?");
        bind_args(upd, {amount, sale_time, visit.entry_id});
        upd.execDML();
        db->cached("update last_updated_time set version = version +1").execDML();
    } catch (CppSQLite3Exception& e) {
        // A database exception that reaches this point skips the remaining steps but is only
        // logged; the function still returns 0.
        log_db_error("tlx_pos_trans_end8", e);
    }
    return TLX_OK;
}

}  // namespace tlx

using namespace tlx;

extern "C" {

TLX_API TlxPosTrans* tlx_pos_trans_start(void) {
    // Running out of memory yields null instead of an exception across the C interface, and the
    // other calls reject a null handle. The caller owns the result until an end call takes it or
    // cancel frees it.
    return new (std::nothrow) TlxPosTrans;
}

TLX_API int32_t tlx_pos_trans_detail_addA(TlxPosTrans* trans_id,
                                          const PosTransDetailA* trans_detail) {
    return detail_at_boundary("tlx_pos_trans_detail_addA", trans_id, trans_detail);
}

TLX_API int32_t tlx_pos_trans_detail_addW(TlxPosTrans* trans_id,
                                          const PosTransDetailW* trans_detail) {
    return detail_at_boundary("tlx_pos_trans_detail_addW", trans_id, trans_detail);
}

TLX_API int32_t tlx_pos_trans_endA(TlxPosTrans* trans_id, const PosTransEndA* pos_trans) {
    return end_at_boundary("tlx_pos_trans_endA", trans_id, pos_trans);
}

TLX_API int32_t tlx_pos_trans_endW(TlxPosTrans* trans_id, const PosTransEndW* pos_trans) {
    return end_at_boundary("tlx_pos_trans_endW", trans_id, pos_trans);
}

TLX_API int32_t tlx_pos_trans_cancel(TlxPosTrans* trans_id) {
    if (trans_id == nullptr) {
        log("tlx_pos_trans_cancel: trans_id is null");
        return TLX_ERR_INVALID_ARG;
    }
    log("tlx_pos_trans_cancel: Cancel trans_id(%p)", static_cast<void*>(trans_id));
    // Frees the handle with its collected items and needs no open engine. It must not follow an
    // end call that has already taken the handle.
    delete trans_id;
    return TLX_OK;
}

}  // extern "C"
