// Test entry point: a fixed time zone, a quiet log channel and a fresh
// application directory before any test touches the engine.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "support/support.h"

int main(int argc, char** argv) {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    setenv("TLX_LOG", "none", 0);
    tlx_test::app_dir();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
