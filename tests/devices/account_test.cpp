// The welcome-box viewing account: created at the first open and updated at
// the next, with the live-view privilege, in the project's HalvekACL.so
// copied into the application directory; an open without the module; and
// the passwords the opens make.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

#include "core/engine/engine.h"
#include "core/util/util.h"
#include "devices/devices.h"
#include "devices/halvek_acl/halvek_acl.h"
#include "support/support.h"
#include "tallyra.h"

using tlx_test::LogCapture;

namespace {

const std::string kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#~%^&*()-_=+|{}";

// A second object of the module, reading the store the engine wrote.
class StoreReader {
  public:
    StoreReader() {
        module_ = dlopen(tlx_test::path("HalvekACL.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        auto create = reinterpret_cast<AclCreateObjectFn>(dlsym(module_, "CreateObject"));
        release_ = reinterpret_cast<AclReleaseObjectFn>(dlsym(module_, "ReleaseObject"));
        object_ = create();
        auto open = reinterpret_cast<AclOpenStoreFn>(object_->methods[ACL_M_OPEN_STORE]);
        EXPECT_EQ(open(object_, tlx_test::path("mas").c_str(), 0), ACL_OK);
    }
    ~StoreReader() {
        release_(object_);
        dlclose(module_);
    }
    int check(const std::string& password) {
        auto fn = reinterpret_cast<AclCheckPasswordFn>(object_->methods[ACL_M_CHECK_PASSWORD]);
        return fn(object_, "_welcomebox_", password.c_str());
    }
    std::string privilege() {
        char out[32] = {0};
        auto fn = reinterpret_cast<AclGetPrivilegeFn>(object_->methods[ACL_M_GET_PRIVILEGE]);
        if (fn(object_, "_welcomebox_", "privilege_live", out, sizeof out) != ACL_OK) return "";
        return out;
    }
    AclUserRecord user() {
        AclUserRecord r{};
        auto fn = reinterpret_cast<AclGetUserFn>(object_->methods[ACL_M_GET_USER]);
        EXPECT_EQ(fn(object_, "_welcomebox_", &r), ACL_OK);
        return r;
    }

  private:
    void* module_ = nullptr;
    HalvekAclObject* object_ = nullptr;
    AclReleaseObjectFn release_ = nullptr;
};

TEST(ViewingAccount, FirstOpenCreatesTheAccountAndTheNextUpdatesIt) {
    ASSERT_TRUE(tlx::copy_file(TLX_HALVEK_ACL, tlx_test::path("HalvekACL.so")));
    std::string db = tlx_test::path("DB/retail.db");
    LogCapture logs;
    ASSERT_EQ(tlx_open_dbU8(db.c_str()), 0);
    std::string first = tlx::viewing_password();
    EXPECT_TRUE(logs.contains("acl_init_welcome_account: _welcomebox_ not exist, create it"));
    EXPECT_TRUE(logs.contains("acl_init_welcome_account: create _welcomebox_ success"));
    EXPECT_TRUE(logs.contains("acl_init_welcome_account: Dyna Pwd: ********"));
    {
        StoreReader store;
        EXPECT_EQ(store.check(first), ACL_OK);
        EXPECT_EQ(store.privilege(), "4294967295");
        AclUserRecord r = store.user();
        EXPECT_EQ(r.enabled, 1);
        EXPECT_EQ(r.must_change, 0);
    }
    tlx_close_db();

    logs.clear();
    ASSERT_EQ(tlx_open_dbU8(db.c_str()), 0);
    std::string second = tlx::viewing_password();
    EXPECT_NE(second, first);
    EXPECT_TRUE(logs.contains("acl_init_welcome_account: _welcomebox_ already exist, update it"));
    EXPECT_TRUE(logs.contains("acl_init_welcome_account: update _welcomebox_ success"));
    {
        StoreReader store;
        EXPECT_EQ(store.check(second), ACL_OK);
        EXPECT_EQ(store.check(first), ACL_ERR_PASSWORD);
        EXPECT_EQ(store.privilege(), "4294967295");
    }
    tlx_close_db();

    // Neither the log nor the store file holds a password in the clear.
    std::string file = tlx::read_whole_file(tlx_test::path("mas/accounts"));
    EXPECT_FALSE(file.empty());
    struct stat st;
    ASSERT_EQ(stat(tlx_test::path("mas/accounts").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const std::string& pw : {first, second}) {
        EXPECT_EQ(file.find(pw), std::string::npos);
        for (const std::string& line : logs.lines()) EXPECT_EQ(line.find(pw), std::string::npos);
    }
}

TEST(ViewingAccount, OpenWithoutTheModuleSucceeds) {
    LogCapture logs;
    ASSERT_EQ(tlx_open_dbU8(tlx_test::path("DB/retail.db").c_str()), 0);
    EXPECT_TRUE(logs.contains("acl_open: ==Load HalvekACL.dll fail"));
    EXPECT_TRUE(logs.contains("acl_init_welcome_account: Open ACL fail"));
    EXPECT_EQ(tlx::viewing_password().size(), 8u);  // still handed to the boxes
    tlx_close_db();
}

// A store that cannot be opened (its folder is a file) is logged; the open
// goes on.
TEST(ViewingAccount, StoreThatCannotOpenIsLogged) {
    ASSERT_TRUE(tlx::copy_file(TLX_HALVEK_ACL, tlx_test::path("HalvekACL.so")));
    tlx_test::write_file("mas", "not a folder");
    LogCapture logs;
    ASSERT_EQ(tlx_open_dbU8(tlx_test::path("DB/retail.db").c_str()), 0);
    EXPECT_TRUE(logs.contains("acl_open: open account db fail"));
    EXPECT_TRUE(logs.contains("acl_init_welcome_account: Open ACL fail"));
    tlx_close_db();
}

// The figure, 1,000 passwords with no character more than 30% off
// its share, fails for a perfect source about one run in five (the share of
// a character is about 101 ± 10 there); the share is therefore checked over
// 10,000 passwords, where 30% is more than nine standard deviations.
TEST(ViewingAccount, PasswordsUseTheSeventyNineCharactersInEvenShares) {
    ASSERT_EQ(kAlphabet.size(), 79u);
    for (int run : {1000, 10000}) {
        SCOPED_TRACE(run);
        std::map<char, int> seen;
        std::set<std::string> distinct;
        for (int i = 0; i < run; ++i) {
            std::string pw = tlx::fresh_viewing_password();
            ASSERT_EQ(pw.size(), 8u);
            distinct.insert(pw);
            for (char c : pw) ++seen[c];
        }
        EXPECT_EQ(distinct.size(), static_cast<size_t>(run));
        ASSERT_EQ(seen.size(), 79u);
        for (const auto& [c, n] : seen) EXPECT_NE(kAlphabet.find(c), std::string::npos) << c;
        if (run < 10000) continue;
        const double expected = run * 8.0 / 79;
        for (const auto& [c, n] : seen)
            EXPECT_LT(std::abs(n - expected), 0.3 * expected) << c << " " << n;
    }
}

// Bytes of 237 and more (3 × 79) are drawn again rather than folded onto
// the first characters, which would make those more likely; a source that
// gives nothing else ends with no password instead of looping.
TEST(ViewingAccount, PasswordDrawRedrawsTheBytesThatWouldBias) {
    tlx::RandomSource skewed = [](void* out, size_t n) {
        auto* bytes = static_cast<unsigned char*>(out);
        for (size_t i = 0; i < n; ++i)
            bytes[i] = static_cast<unsigned char>(i < 16 ? 240 + i : i - 16 + 5);
        return true;
    };
    EXPECT_EQ(tlx::fresh_viewing_password(skewed), kAlphabet.substr(5, 8));
    LogCapture logs;
    tlx::RandomSource high = [](void* out, size_t n) {
        memset(out, 255, n);
        return true;
    };
    EXPECT_EQ(tlx::fresh_viewing_password(high), "");
    EXPECT_EQ(tlx::fresh_viewing_password([](void*, size_t) { return false; }), "");
    EXPECT_EQ(logs.count("fresh_viewing_password: random source fail"), 2u);
}

}  // namespace
