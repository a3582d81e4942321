// Point-of-sale transactions: the caller-side handle that collects sold
// items, the queued end command (kind DB_CMD_POS_TRANS_END) that owns the
// handle from hand-over, and the writer-side executor that links the sale
// to the buyer's visit and records it with its items and summaries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/db/db.h"
#include "core/engine/engine.h"
#include "tallyra.h"

namespace tlx {

// One sold item as the handle keeps it; text in UTF-8.
struct PosItem {
    std::string item;
    int32_t quantity = 0;
    int32_t unit_price = 0;  // hundredths
    TlxTime time{};
};

}  // namespace tlx

// The opaque handle of the public header.
struct TlxPosTrans {
    std::vector<tlx::PosItem> items;
};

namespace tlx {

// The queued end of a sale. It owns the handle: releasing the command (after
// execution, at close, or when the queue refuses it) frees both.
struct PosTransEndCommand : CommandObject {
    uint16_t cam_idx = 0;
    int32_t face_id = 0;
    std::string face_uuid;
    int32_t total = 0;  // hundredths
    TlxTime time{};
    std::unique_ptr<TlxPosTrans> trans;
};

// Appends a copy of the item; 0, or 2 for a null item or handle.
int tlx_pos_trans_detail_add8(TlxPosTrans* trans, const PosItem* item);

// The executor, inside the batch transaction under the database lock: 0
// (also after a logged database error), 2 for a null handle, 7 without a
// connection.
int tlx_pos_trans_end8(CppSQLite3DB* db, TlxPosTrans* trans, const PosTransEndCommand& cmd);

// Writes the handle's items as POS_DETAIL rows of the visit, in the order
// they were added; 0, 2 (null handle or transaction id 0) or 7.
int tlx_pos_detail_update(CppSQLite3DB* db, int64_t trans_id, int64_t entry_id,
                          const TlxPosTrans* trans);

// quantity x unit_price in 32-bit two's-complement arithmetic: a product past
// the int32 range wraps modulo 2^32 instead of overflowing.
int32_t pos_line_total(int32_t quantity, int32_t unit_price);

}  // namespace tlx
