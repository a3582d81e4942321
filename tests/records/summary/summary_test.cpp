// Time dimensions of the summary tables, from caller fields used as supplied.
#include "records/summary/summary.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

namespace {

// Fields at the ends of int give their full values, not wrapped ones, and
// the date text holds every digit.
TEST(TimeDims, KeepsCallerFieldsWhole) {
    struct Case {
        int year, mon, mday;
        const char* date;
        int64_t dim_year, dim_month, dim_quarter;
    } cases[] = {
        {124, 4, 15, "2024-05-15", 2024, 5, 2},
        {INT_MAX, INT_MAX, 1, "2147485547-2147483648-01", 2147485547LL, 2147483648LL, 715827883LL},
        {INT_MIN, INT_MIN, INT_MIN, "-2147481748--2147483647--2147483648", -2147481748LL,
         -2147483647LL, -715827881LL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.date);
        struct tm t;
        memset(&t, 0, sizeof t);
        t.tm_year = c.year;
        t.tm_mon = c.mon;
        t.tm_mday = c.mday;
        tlx::TimeDims d = tlx::time_dims(t);
        EXPECT_EQ(d.date, c.date);
        EXPECT_EQ(d.year, c.dim_year);
        EXPECT_EQ(d.month, c.dim_month);
        EXPECT_EQ(d.quarter, c.dim_quarter);
    }
}

}  // namespace
