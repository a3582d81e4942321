// A host process ends cleanly: it opens the engine with enciphered sync
// credentials in retail.ini (the TLS library is then set up, and its own
// exit-time clean-up registered), closes and returns from main. Whatever the
// library runs at exit or at dlclose must stop only what exists and set
// nothing up: initialising libcurl there, after the TLS library's clean-up,
// crashed the process. Each case runs a separate host (exit_host.cpp) and
// checks its exit status, with and without rules, a notification post and
// a Wiegand box exchange, linked and loaded with dlopen.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/crypto/crypto.h"
#include "support/child.h"
#include "support/http_server.h"
#include "support/support.h"
#include "support/wiegand_box.h"

namespace {

struct ExitCase {
    const char* name;
    const char* mode;
    bool dlopen;
};

void PrintTo(const ExitCase& c, std::ostream* os) {
    *os << c.name;
}

class HostExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(HostExit, ReturnsZeroAfterUsingTheCipher) {
    const ExitCase& c = GetParam();
    bool rules = std::string(c.mode).find("-rules") != std::string::npos;
    tlx_test::HttpTestServer web;
    tlx_test::FakeWiegandBox box;
    if (rules && !box.listening()) GTEST_SKIP() << "no fake Wiegand box: " << box.why();

    tlx_test::write_file("retail.ini",
                         "[GENERAL]\ndevice_id=dev-exit\n[MASTER-CONN]\ntype=0\naddr=127.0.0.1\n"
                         "port=1\nusername=" +
                             tlx::encipher_config_value("shop-user") +
                             "\npassword=" + tlx::encipher_config_value("shop-secret") + "\n");
    if (rules) {
        tlx_test::write_file("Apache/conf/httpd.conf",
                             "Listen " + std::to_string(web.port()) + "\n");
        // Each listed system event posts a chat notification ("aGk=" is
        // "hi") and sends a message to the box.
        tlx_test::write_file(
            "rules.ini",
            "[WIEGANDBOX]\ncount=1\n[WIEGANDBOX-01]\nidx=1\nenable=1\ndev_id=box-a\naddr=" +
                box.addr() +
                "\nmac=11\n"
                "[TRIGGER]\ncount=2\n"
                "[TRIGGER-0]\nenable=1\ncam_idx=0\nevent_type=1001\nvalue1=0\naction_idx=0\n"
                "[TRIGGER-1]\nenable=1\ncam_idx=0\nevent_type=1001\nvalue1=0\naction_idx=1\n"
                "[ACTION-0]\naction_type=3\nvalue1=1\nvalue2=aGk=\n"
                "[ACTION-1]\naction_type=4\nvalue1=box-a\n");
    }

    std::vector<std::string> args{c.mode};
    if (c.dlopen) {
        args.push_back(TLX_LIBRARY_FILE);
        // The engine's never-destroyed state is unreachable once the library
        // is unmapped: by design, not a leak for a sanitizer to report.
        tlx_test::set_env("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1");
    }
    tlx_test::Child host(c.dlopen ? TLX_EXIT_HOST_DL : TLX_EXIT_HOST_LINKED, args, c.name);
    ASSERT_TRUE(host.started());
    if (rules) {
        EXPECT_TRUE(web.wait_requests(1, 20000));
        EXPECT_TRUE(box.wait_frames(1, 20000));
        tlx_test::write_file("host-go", "");
    }
    // 0 from main; a signal after main returned reads as 128 + signal.
    EXPECT_EQ(host.stop(0, 30000), 0) << host.err();
}

INSTANTIATE_TEST_SUITE_P(Cases, HostExit,
                         ::testing::Values(ExitCase{"linked", "linked", false},
                                           ExitCase{"linked_rules", "linked-rules", false},
                                           ExitCase{"dlopen", "dlopen", true},
                                           ExitCase{"dlopen_rules", "dlopen-rules", true}),
                         [](const ::testing::TestParamInfo<ExitCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
