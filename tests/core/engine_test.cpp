// Lifecycle of the engine through the exported functions.
#include <gtest/gtest.h>

#include "support/support.h"
#include "tallyra.h"

using tlx_test::LogCapture;

TEST(Lifecycle, OpenMissingPathProvisionsDatabase) {
    std::string db = tlx_test::path("a/b/c/retail.db");
    ASSERT_EQ(tlx_open_dbU8(db.c_str()), 0);
    EXPECT_EQ(tlx_close_db(), 0);
    // Both queries run after the close, so they judge what provisioning left in the file, not the
    // state of an engine still open.
    EXPECT_EQ(tlx_test::query_one(db, "select VERSION from DB_VERSION"), "21120601");
    EXPECT_EQ(tlx_test::query_one(db, "PRAGMA integrity_check"), "ok");
}
