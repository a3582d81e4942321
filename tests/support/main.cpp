// Test entry point: a fixed time zone, a quiet log channel and a fresh
// application directory before any test touches the engine. The directory
// is removed when every test passed and kept for a look when one failed
// (or when TLX_KEEP_TEST_DIR is set).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <system_error>

#include "support/support.h"

int main(int argc, char** argv) {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    setenv("TLX_LOG", "none", 0);
    const std::string dir = tlx_test::app_dir();
    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    const char* keep = getenv("TLX_KEEP_TEST_DIR");
    if (status == 0 && !(keep && *keep) && dir != "/tmp") {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    return status;
}
