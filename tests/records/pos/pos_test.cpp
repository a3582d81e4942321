// Point-of-sale transactions through the exported functions: a sale linked to
// the buyer's visit with its items, the visit amount and the summaries; sales
// without a visit; who owns the handle after each call, including the sales
// the queue refuses or close discards (the ASan build checks the frees).
#include "records/pos/pos.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <mutex>

#include "core/db/db.h"
#include "core/engine/engine.h"
#include "core/util/util.h"
#include "face_fixture.h"
#include "support/support.h"

using namespace face_test;

namespace {

// The queries below spell this camera as 5 in their text, so a change here has to be made there
// too.
constexpr int kCheckout = 5;

tlx::Config pos_config() {
    tlx::Config cfg = base_config();
    // Visit staleness compares local time text with the UTC clock; a wide
    // window keeps the visits fresh in any time zone.
    cfg.max_stay_time_hour = 48;
    return cfg;
}

// The size is a count of 16-bit units, not bytes. The loop stops one unit short of the field, so a
// text that is too long is cut and still ends with a zero.
void set_text16(tlx_wchar* field, size_t units, const std::u16string& text) {
    memset(field, 0, units * sizeof(tlx_wchar));
    for (size_t i = 0; i < text.size() && i + 1 < units; ++i) field[i] = text[i];
}

// Prices are in hundredths: a unit price of 150 is read back from the database as 1.5.
PosTransDetailA item_a(const std::string& text, int32_t quantity, int32_t unit_price,
                       const TlxTime& t) {
    PosTransDetailA d;
    memset(&d, 0, sizeof d);
    set_text(d.item, sizeof d.item, text);
    d.quantity = quantity;
    d.unit_price = unit_price;
    d.time = t;
    return d;
}

PosTransDetailW item_w(const std::u16string& text, int32_t quantity, int32_t unit_price,
                       const TlxTime& t) {
    PosTransDetailW d;
    memset(&d, 0, sizeof d);
    set_text16(d.item, 256, text);
    d.quantity = quantity;
    d.unit_price = unit_price;
    d.time = t;
    return d;
}

// The total is passed on its own and is not derived from the items, so a test can make the two
// differ. The device is the local one, and the face id matters only to tests that read it back.
PosTransEndA end_a(const std::string& uuid, int32_t total, const TlxTime& t, int32_t face_id = 42) {
    PosTransEndA e;
    memset(&e, 0, sizeof e);
    set_text(e.device_id, sizeof e.device_id, kLocal);
    set_text(e.face_uuid, sizeof e.face_uuid, uuid);
    e.cam_idx = kCheckout;
    e.face_id = face_id;
    e.total = total;
    e.time = t;
    return e;
}

// 64 and 40 are the lengths of the two fields in units; they must match the record, because the
// helper clears that many.
PosTransEndW end_w(const std::u16string& uuid, int32_t total, const TlxTime& t) {
    PosTransEndW e;
    memset(&e, 0, sizeof e);
    set_text16(e.device_id, 64, u"dev-local");
    set_text16(e.face_uuid, 40, uuid);
    e.cam_idx = kCheckout;
    e.face_id = 42;
    e.total = total;
    e.time = t;
    return e;
}

// Queues an entry at camera 12 and returns without waiting. The caller flushes before it reads the
// visit from the database.
void enter(const std::string& uuid, int age, int gender, const TlxTime& t,
           const std::string& snapshot = "") {
    FaceRecordA r = face(uuid, 12, TLX_FACE_PLACE_IN, 0, age, gender, t);
    set_text(r.snapshot_path, sizeof r.snapshot_path, snapshot);
    ASSERT_EQ(tlx_face_record_updateU8(&r), 0);
}

// The checkout figures of one age band and gender, summed over the rows of
// each table: "amount|transactions" for hour, day and month.
std::string checkout_sums(int dim_age, int dim_gender) {
    std::string out;
    // Rows are summed rather than picked by hour or date, so a test that runs across a change of
    // hour or day gets the same figures. With no matching rows each table yields "0|0".
    for (const char* table : {"summary_hour", "summary_day", "summary_month"}) {
        if (!out.empty()) out += " ";
        out += one(std::string("select ifnull(sum(sum_amount),0)||'|'||") +
                   "ifnull(sum(sum_transaction_count),0) from " + table +
                   " where cam_idx = 5 and dim_age = " + std::to_string(dim_age) +
                   " and dim_gender = " + std::to_string(dim_gender));
    }
    return out;
}

// The amount the visit query reports, read through a copy of the packed field.
int32_t visit_amount(const char* uuid) {
    // EXPECT_EQ takes its arguments by reference, and a packed field cannot be bound to one, so
    // the value is returned from a local variable.
    int32_t amount = tlx_query_last_face_log2A(kLocal, uuid).amount;
    return amount;
}

// The writer thread takes commands from the same queue, so its size is read under the queue's
// lock. The answer may be out of date at once unless the writer is paused.
size_t queue_length() {
    tlx::EngineState& e = tlx::engine();
    std::lock_guard<std::mutex> lock(e.queue_lock);
    return e.queue.size();
}

}  // namespace

TEST(PosSale, LinkedToTheVisitWithItemsAmountAndSummaries) {
    tlx::Config cfg = pos_config();
    cfg.display_face = 1;
    open_engine(cfg);
    std::string snapshot = tlx_test::path("snap/buyer.jpg");
    tlx_test::write_file("snap/buyer.jpg", "jpeg");
    enter("buyer", 34, 2, from_now(-20 * 60), snapshot);
    // The visit must be stored before its entry id is read below, and before the sale looks for
    // it.
    flush(from_now(0));
    const std::string entry =
        one("select ENTRY_ID from FACE_RECOGNITION_DETAIL where FACE_UUID = 'buyer'");

    tlx_test::LogCapture logs;
    TlxPosTrans* trans = tlx_pos_trans_start();
    ASSERT_NE(trans, nullptr);
    // The items get different times, all before the sale, so the test can tell an item's own time
    // from the time of the sale.
    const TlxTime item_times[] = {from_now(-8 * 60), from_now(-7 * 60), from_now(-6 * 60)};
    const char* names[] = {"Milk", "Bread", "Eggs"};
    for (int i = 0; i < 3; ++i) {
        PosTransDetailA d = item_a(names[i], 2, 150, item_times[i]);
        ASSERT_EQ(tlx_pos_trans_detail_addA(trans, &d), 0);
    }
    const TlxTime sale = from_now(-5 * 60);
    // The items come to 3 x 300 = 900 while the end record says 1950, so the amounts below show
    // that the total given here is the one used.
    PosTransEndA e = end_a("buyer", 1950, sale);
    ASSERT_EQ(tlx_pos_trans_endA(trans, &e), 0);
    trans = nullptr;  // the engine's now
    flush(from_now(0));

    // 1950 hundredths are stored as 19.5. The entry id ties the sale to the visit, and the time is
    // that of the end record.
    EXPECT_EQ(one("select count(*)||'|'||DEVICE_ID||'|'||ENTRY_ID||'|'||FACE_ID||'|'||FACE_UUID||"
                  "'|'||AMOUNT||'|'||INSERT_TIME||'|'||CAM_IDX from POS_TRANSACTION"),
              "1|dev-local|" + entry + "|42|buyer|19.5|" + time_text(sale) + "|5");
    // Each line holds a quantity of 2 at 1.5 and a line total of 3.0. Reading by ID checks that
    // the items keep the order in which they were added.
    std::vector<std::string> items = tlx_test::query_column(
        db_path(),
        "select ENTRY_ID||'|'||ITEM||'|'||QUANTITY||'|'||AMOUNT||'|'||TOTAL_AMOUNT||'|'||"
        "INSERT_TIME from POS_DETAIL order by ID");
    ASSERT_EQ(items.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(items[i], entry + "|" + names[i] + "|2|1.5|3.0|" + time_text(item_times[i]));

    // The visit carries the sale and was touched at the sale time.
    EXPECT_EQ(one("select AMOUNT||'|'||LAST_UPDATE_TIME from FACE_RECOGNITION_DETAIL where "
                  "ENTRY_ID = " +
                  entry),
              "19.5|" + time_text(sale));
    // Age 34 falls in band 30; entering counted a visitor, not a sale.
    EXPECT_EQ(checkout_sums(30, 2), "19.5|1 19.5|1 19.5|1");
    // Camera 0 holds the entry: one visitor and no sale. The sale's figures are kept under the
    // checkout camera alone.
    EXPECT_EQ(one("select sum(sum_amount)||'|'||sum(sum_transaction_count)||'|'||sum(sum_visitor) "
                  "from summary_day where cam_idx = 0"),
              "0.0|0|1");
    EXPECT_EQ(one("select sum(sum_consume_count)||'|'||sum(sum_consume_amount)||'|'||"
                  "sum(sum_entry_count)||'|'||sum(sum_stay_time_min) from summary_face_data "
                  "where face_uuid = 'buyer'"),
              "1|19.5|1|0");
    // The buyer is marked at the checkout camera with the visit's face data.
    EXPECT_EQ(one("select count(*)||'|'||FACE_ID||'|'||AGE||'|'||GENDER||'|'||SNAPSHOT_PATH||'|'||"
                  "LOCAL_TIME||'|'||CONFIDENCE||'|'||TIME_FOR_RECOGNITION||'|'||"
                  "length(FACE_FEATURES)||'|'||FACE_DEBUG_MSG||'|'||FLAGS from "
                  "FACE_RECOGNITION_LOG where FACE_UUID = 'buyer' and CAM_IDX = 5"),
              "1|42|34|2|" + snapshot + "|" + time_text(sale) + "|0|0|0||0");
    // Only the start of the line is compared, since it goes on with values that differ from run to
    // run.
    EXPECT_TRUE(logs.contains_prefix("tlx_pos_trans_end8: [TLX_TRANS] Trans("));
    // The query answers in hundredths again, so 19.5 in the table comes back as 1950.
    EXPECT_EQ(visit_amount("buyer"), 1950);
    EXPECT_EQ(tlx_close_db(), 0);
}

TEST(PosSale, FurtherSalesOfOneVisit) {
    open_engine(pos_config());
    enter("buyer", 34, 2, from_now(-20 * 60));
    flush(from_now(0));
    const std::string entry =
        one("select ENTRY_ID from FACE_RECOGNITION_DETAIL where FACE_UUID = 'buyer'");

    // A sale of 12.50, then one of total 0 with no items, then a UTF-16 one.
    TlxPosTrans* first = tlx_pos_trans_start();
    PosTransEndA e1 = end_a("buyer", 1250, from_now(-10 * 60));
    ASSERT_EQ(tlx_pos_trans_endA(first, &e1), 0);
    TlxPosTrans* zero = tlx_pos_trans_start();
    PosTransEndA e0 = end_a("buyer", 0, from_now(-9 * 60));
    ASSERT_EQ(tlx_pos_trans_endA(zero, &e0), 0);
    flush(from_now(0));
    EXPECT_EQ(one("select group_concat(AMOUNT, ',') from POS_TRANSACTION order by TRANS_ID"),
              "12.5,0.0");
    // A sale that ends without items writes its transaction row and no detail rows.
    EXPECT_EQ(count("select count(*) from POS_DETAIL"), 0);
    // The sale of total 0 has its own row in POS_TRANSACTION but does not count in the summaries,
    // so the transaction count stays at 1.
    EXPECT_EQ(checkout_sums(30, 2), "12.5|1 12.5|1 12.5|1");
    EXPECT_EQ(one("select AMOUNT from FACE_RECOGNITION_DETAIL where ENTRY_ID = " + entry), "12.5");

    TlxPosTrans* wide = tlx_pos_trans_start();
    const TlxTime t = from_now(-8 * 60);
    // 4 x 25 = 100 hundredths, read back as 0.25 a piece and 1.0 for the line. The accented
    // letters check the conversion to UTF-8.
    PosTransDetailW d = item_w(u"Caf\u00e9 cr\u00e8me", 4, 25, t);
    ASSERT_EQ(tlx_pos_trans_detail_addW(wide, &d), 0);
    PosTransEndW ew = end_w(u"buyer", 100, t);
    ASSERT_EQ(tlx_pos_trans_endW(wide, &ew), 0);
    flush(from_now(0));
    EXPECT_EQ(one("select ENTRY_ID||'|'||ITEM||'|'||AMOUNT||'|'||TOTAL_AMOUNT from POS_DETAIL"),
              entry + "|Caf\xc3\xa9 cr\xc3\xa8me|0.25|1.0");
    EXPECT_EQ(one("select DEVICE_ID||'|'||FACE_UUID from POS_TRANSACTION order by TRANS_ID desc"),
              "dev-local|buyer");
    // The visit adds up its sales: 12.5 + 0 + 1.0 = 13.5.
    EXPECT_EQ(one("select AMOUNT from FACE_RECOGNITION_DETAIL where ENTRY_ID = " + entry), "13.5");
    // Three sales were made but two are counted, because the one of total 0 is left out here and
    // in the face summary below.
    EXPECT_EQ(checkout_sums(30, 2), "13.5|2 13.5|2 13.5|2");
    EXPECT_EQ(one("select sum(sum_consume_count)||'|'||sum(sum_consume_amount) from "
                  "summary_face_data where face_uuid = 'buyer'"),
              "2|13.5");
    // Each sale marks the buyer at the checkout, the zero one too.
    EXPECT_EQ(count("select count(*) from FACE_RECOGNITION_LOG where CAM_IDX = 5"), 3);
    // The visit query reports the first sale of the visit.
    EXPECT_EQ(visit_amount("buyer"), 1250);
    EXPECT_EQ(tlx_close_db(), 0);
}

TEST(PosSale, WithoutAVisitIsStillRecorded) {
    open_engine(pos_config());
    // An earlier visit of another face must stay untouched.
    enter("other", 50, 1, from_now(-20 * 60));
    TlxPosTrans* trans = tlx_pos_trans_start();
    const TlxTime t = from_now(-5 * 60);
    // 3 x 10,000,000.00 does not fit 32 bits: the line total wraps as stored.
    PosTransDetailA big = item_a("Gold bar", 3, 1000000000, t);
    ASSERT_EQ(tlx_pos_trans_detail_addA(trans, &big), 0);
    // No visit exists for this face, and its id of 7 differs from the default. The sale must go
    // through all the same.
    PosTransEndA e = end_a("stranger", 2000, t, 7);
    ASSERT_EQ(tlx_pos_trans_endA(trans, &e), 0);
    flush(from_now(0));

    // An entry id of 0 marks a sale, and likewise its items, as having no visit.
    EXPECT_EQ(one("select ENTRY_ID||'|'||FACE_UUID||'|'||AMOUNT from POS_TRANSACTION"),
              "0|stranger|20.0");
    // 3 x 1000000000 = 3000000000, less 4294967296, leaves -1294967296 hundredths, which is
    // -12949672.96. The unit price itself fits and is stored unchanged.
    EXPECT_EQ(one("select ENTRY_ID||'|'||AMOUNT||'|'||TOTAL_AMOUNT from POS_DETAIL"),
              "0|10000000.0|-12949672.96");
    // Without a visit there is no age or gender to take over, so the sale is summed under 0 for
    // both, and its log row shows the same zeros.
    EXPECT_EQ(checkout_sums(0, 0), "20.0|1 20.0|1 20.0|1");
    // The earlier visitor's amount stays 0.0, so the sale was not attached to whichever visit
    // happened to be open.
    EXPECT_EQ(one("select sum(AMOUNT) from FACE_RECOGNITION_DETAIL"), "0.0");
    EXPECT_EQ(one("select AGE||'|'||GENDER||'|'||SNAPSHOT_PATH from FACE_RECOGNITION_LOG where "
                  "FACE_UUID = 'stranger'"),
              "0|0|");
    // The face summary is kept by face and not by visit, so the stranger's 20.0 appears there too.
    EXPECT_EQ(one("select sum(sum_consume_amount) from summary_face_data where "
                  "face_uuid = 'stranger'"),
              "20.0");
    EXPECT_EQ(tlx_close_db(), 0);
}

TEST(PosSale, CheckoutLogRowReportsTheSettledDaylightSaving) {
    open_engine(pos_config());
    // 2024-07-15 12:00 in Berlin with tm_isdst left to the conversion: summer
    // time, 10:00 UTC.
    TlxTime t = {0, 0, 12, 15, 6, 124, 1, 196, -1};
    tlx_test::LogCapture logs;
    TlxPosTrans* trans = tlx_pos_trans_start();
    PosTransEndA e = end_a("summer", 100, t);
    ASSERT_EQ(tlx_pos_trans_endA(trans, &e), 0);
    flush(from_now(0));
    // The expected stamp is 2024-07-15 10:00 UTC and holds only where the local zone is Berlin.
    // Taken as winter time, the same clock reading would give 11:00 UTC, which is 3600 more.
    EXPECT_EQ(one("select UTC_TIMESTAMP from FACE_RECOGNITION_LOG where FACE_UUID = 'summer'"),
              "1721037600");
    EXPECT_TRUE(logs.contains("tlx_face_log_update: is_dst(1) utc_timestamp(1721037600)"));
    EXPECT_EQ(tlx_close_db(), 0);
}

TEST(PosSale, LineTotalsStayIn32Bits) {
    // The overflowing cases keep the low 32 bits of the product. The largest value squared is 2^62
    // - 2^32 + 1, which leaves 1; -1 times the smallest is 2^31, which wraps back to the smallest.
    // Signed overflow is undefined in C++, so a plain int multiplication could not be relied on
    // for these.
    struct Case {
        int32_t quantity, unit_price, expected;
    } cases[] = {
        {2, 150, 300},
        {-3, 150, -450},
        {3, 1000000000, -1294967296},
        {INT32_MAX, INT32_MAX, 1},
        {-1, INT32_MIN, INT32_MIN},
        {0, INT32_MIN, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tlx::pos_line_total(c.quantity, c.unit_price), c.expected)
            << c.quantity << " x " << c.unit_price;
}

TEST(PosHandle, NullArgumentsLeaveTheHandleWithTheCaller) {
    open_engine(pos_config());
    tlx_test::LogCapture logs;
    TlxPosTrans* trans = tlx_pos_trans_start();
    ASSERT_NE(trans, nullptr);
    PosTransDetailA da = item_a("Tea", 1, 300, from_now(0));
    PosTransDetailW dw = item_w(u"Tea", 1, 300, from_now(0));
    PosTransEndA ea = end_a("buyer", 300, from_now(0));
    PosTransEndW ew = end_w(u"buyer", 300, from_now(0));

    // Each call gets one null argument, and the answer is 2 whichever it is. The handle must
    // survive all of these calls, because it is used for a real sale afterwards.
    EXPECT_EQ(tlx_pos_trans_detail_addA(trans, nullptr), 2);
    EXPECT_EQ(tlx_pos_trans_detail_addA(nullptr, &da), 2);
    EXPECT_EQ(tlx_pos_trans_detail_addW(trans, nullptr), 2);
    EXPECT_EQ(tlx_pos_trans_detail_addW(nullptr, &dw), 2);
    EXPECT_EQ(tlx::tlx_pos_trans_detail_add8(trans, nullptr), 2);
    EXPECT_EQ(tlx_pos_trans_endA(trans, nullptr), 2);
    EXPECT_EQ(tlx_pos_trans_endA(nullptr, &ea), 2);
    EXPECT_EQ(tlx_pos_trans_endW(trans, nullptr), 2);
    EXPECT_EQ(tlx_pos_trans_endW(nullptr, &ew), 2);
    EXPECT_EQ(tlx_pos_trans_cancel(nullptr), 2);
    // Every refused call names itself and the missing argument in the log, so two calls that both
    // answer 2 can be told apart.
    for (const char* line : {
             "tlx_pos_trans_detail_addA: trans_detail is null",
             "tlx_pos_trans_detail_addA: trans_id is null",
             "tlx_pos_trans_detail_addW: trans_detail is null",
             "tlx_pos_trans_detail_addW: trans_id is null",
             "tlx_pos_trans_detail_add8: trans_detail is null",
             "tlx_pos_trans_endA: pos_trans is NULL",
             "tlx_pos_trans_endA: trans_id is NULL",
             "tlx_pos_trans_endW: pos_trans is NULL",
             "tlx_pos_trans_endW: trans_id is NULL",
             "tlx_pos_trans_cancel: trans_id is null",
         })
        EXPECT_TRUE(logs.contains(line)) << line;

    // Still the caller's after the refused end: it takes items and ends.
    ASSERT_EQ(tlx_pos_trans_detail_addA(trans, &da), 0);
    ASSERT_EQ(tlx_pos_trans_endA(trans, &ea), 0);
    flush(from_now(0));
    // One detail row shows that the refused adds left nothing behind in the handle.
    EXPECT_EQ(one("select count(*)||'|'||ITEM from POS_DETAIL"), "1|Tea");

    // Cancel frees a handle whatever it holds.
    TlxPosTrans* cancelled = tlx_pos_trans_start();
    ASSERT_EQ(tlx_pos_trans_detail_addW(cancelled, &dw), 0);
    char line[64];
    // The expected text is made before the cancel, because the pointer's value may not be used
    // once the handle is freed.
    snprintf(line, sizeof line, "tlx_pos_trans_cancel: Cancel trans_id(%p)",
             static_cast<void*>(cancelled));
    EXPECT_EQ(tlx_pos_trans_cancel(cancelled), 0);
    EXPECT_TRUE(logs.contains(line));
    // The only transaction is the tea sale: a cancelled handle writes neither itself nor its item.
    EXPECT_EQ(count("select count(*) from POS_TRANSACTION"), 1);
    EXPECT_EQ(tlx_close_db(), 0);
}

TEST(PosHandle, EndWhileClosedFreesTheHandle) {
    tlx_test::LogCapture logs;
    // Start and add work with the engine closed; the end then frees.
    TlxPosTrans* narrow = tlx_pos_trans_start();
    ASSERT_NE(narrow, nullptr);
    PosTransDetailA d = item_a("Tea", 1, 300, from_now(0));
    ASSERT_EQ(tlx_pos_trans_detail_addA(narrow, &d), 0);
    PosTransEndA ea = end_a("buyer", 300, from_now(0));
    // Unlike the refusal of a null argument, answer 7 takes the handle with it. The caller must
    // not cancel it or end it again.
    EXPECT_EQ(tlx_pos_trans_endA(narrow, &ea), 7);
    TlxPosTrans* wide = tlx_pos_trans_start();
    PosTransEndW ew = end_w(u"buyer", 300, from_now(0));
    // The wide call follows the same rule, here with a handle that holds no items.
    EXPECT_EQ(tlx_pos_trans_endW(wide, &ew), 7);
    EXPECT_TRUE(logs.contains("tlx_pos_trans_endA: db not open"));
    EXPECT_TRUE(logs.contains("tlx_pos_trans_endW: db not open"));
}

TEST(PosHandle, SalesTheQueueRefusesOrCloseDiscardsAreFreed) {
    open_engine(pos_config());
    tlx_test::LogCapture logs;
    // The writer holds the first sale while paused; later ones wait.
    tlx_pause_resume_db_write(1);
    PosTransEndA held = end_a("held", 100, from_now(0));
    ASSERT_EQ(tlx_pos_trans_endA(tlx_pos_trans_start(), &held), 0);
    // An empty queue means the writer has taken the first sale. Counting from there makes the
    // number of waiting sales exact, as the paused writer takes no more.
    ASSERT_TRUE(tlx_test::wait_until([] { return queue_length() == 0; }));
    PosTransEndA waiting = end_a("waiting", 100, from_now(0));
    PosTransDetailA d = item_a("Tea", 1, 100, from_now(0));
    // The queue still accepts a sale when its length equals the limit, so the loop runs until one
    // more than that is waiting. Every sale needs its own handle, while the end record can be used
    // again.
    while (queue_length() <= tlx::kQueueLimit) {
        TlxPosTrans* t = tlx_pos_trans_start();
        ASSERT_EQ(tlx_pos_trans_detail_addA(t, &d), 0);
        ASSERT_EQ(tlx_pos_trans_endA(t, &waiting), 0);
    }
    ASSERT_FALSE(logs.contains("tlx_cmd_queue_insert: Over db cmd queue size(500)."));

    // Refused: still 0, the sale is lost and its handle freed.
    TlxPosTrans* refused = tlx_pos_trans_start();
    ASSERT_EQ(tlx_pos_trans_detail_addA(refused, &d), 0);
    PosTransEndA lost = end_a("refused", 100, from_now(0));
    // The caller cannot tell this from success, so after an answer of 0 the handle is gone in
    // either case and must not be touched.
    EXPECT_EQ(tlx_pos_trans_endA(refused, &lost), 0);
    PosTransEndW lost_w = end_w(u"refused", 100, from_now(0));
    EXPECT_EQ(tlx_pos_trans_endW(tlx_pos_trans_start(), &lost_w), 0);
    // Two refusals, one by the narrow call and one by the wide one, each leave one line.
    EXPECT_EQ(logs.count("tlx_cmd_queue_insert: Over db cmd queue size(500)."), 2u);

    // Close runs the held batch and discards the queued sales with their handles.
    EXPECT_EQ(tlx_close_db(), 0);
    // The sale already in the writer's hands is stored even though writing was still paused when
    // the close began; those left in the queue are not.
    EXPECT_EQ(one("select group_concat(FACE_UUID) from POS_TRANSACTION"), "held");
    // The held sale has no items while each waiting one has one, so a single detail row would show
    // that a discarded sale was written.
    EXPECT_EQ(count("select count(*) from POS_DETAIL"), 0);
}

// Calls the writer's functions directly, without engine or queue, to reach the checks that the
// exported functions would answer first.
TEST(PosExecutor, GuardsOfTheWriterSide) {
    tlx_test::LogCapture logs;
    // The handle lives on the stack and is passed to several calls, so these functions must not
    // free it; that is left to whoever took the command from the queue.
    TlxPosTrans trans;
    tlx::PosTransEndCommand cmd;
    tlx::CppSQLite3DB closed;
    EXPECT_EQ(tlx::tlx_pos_trans_end8(&closed, &trans, cmd), 7);
    EXPECT_EQ(tlx::tlx_pos_detail_update(&closed, 1, 1, &trans), 7);
    // This database is open but has no tables, so the argument checks come into play first and the
    // failing statements further down.
    tlx::CppSQLite3DB db;
    db.open(":memory:");
    EXPECT_EQ(tlx::tlx_pos_trans_end8(&db, nullptr, cmd), 2);
    EXPECT_EQ(tlx::tlx_pos_detail_update(&db, 1, 1, nullptr), 2);
    // The second argument is the transaction's row id. Zero is refused with 2, since items stored
    // under it would belong to no sale.
    EXPECT_EQ(tlx::tlx_pos_detail_update(&db, 0, 1, &trans), 2);
    for (const char* line : {
             "tlx_pos_trans_end8: database not open",
             "tlx_pos_detail_update: database not open",
             "tlx_pos_trans_end8: trans_id is null",
             "tlx_pos_detail_update: pos_trans is null",
             "tlx_pos_detail_update: transaction id of DB is zero!",
         })
        EXPECT_TRUE(logs.contains(line)) << line;
    // Without the tables a database error is logged and swallowed.
    trans.items.push_back(tlx::PosItem{"Tea", 1, 100, from_now(0)});
    // The answer is 0 even though the insert failed, so the log line is the only trace of the
    // error. The item added above gives the call something to write.
    EXPECT_EQ(tlx::tlx_pos_detail_update(&db, 1, 1, &trans), 0);
    EXPECT_TRUE(logs.contains_prefix("tlx_pos_detail_update: DB Error: "));
    EXPECT_EQ(tlx::tlx_pos_trans_end8(&db, &trans, cmd), 0);
    EXPECT_TRUE(logs.contains_prefix("tlx_pos_trans_end8: DB Error: "));
}
