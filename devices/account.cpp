// The welcome-box viewing account: the account store module HalvekACL.so,
// loaded from the application directory on first use and kept for the life
// of the process, and the account "_welcomebox_" whose password changes at
// every open. Every failure is logged and the open goes on without it.
#include <dlfcn.h>
#include <string.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/engine/engine.h"
#include "core/util/util.h"
#include "devices/devices.h"
#include "devices/halvek_acl/halvek_acl.h"

namespace tlx {

namespace {

// Gives one fixed account a new password in a store that is reached only through function pointers
// from a loaded module. A static initializer puts a lambda in the engine's account_setup hook;
// when called, it keeps the password for viewing_password() and, unless it is empty, hands it to
// acl_init_welcome_account. That call opens the module and store if needed, looks the account up,
// creates or updates it and then grants the privilege. The opened object is cached in one
// process-wide state, so later calls go straight to the lookup.
constexpr const char* kModuleName = "HalvekACL.so";
constexpr const char* kStoreFolder = "mas";
// Without the write bit the module refuses account and privilege changes; the create bit lets it
// make the folder when it does not exist yet.
constexpr int32_t kStoreOpenMode = ACL_OPEN_WRITE | ACL_OPEN_CREATE;  // 6
constexpr const char* kLivePrivilege = "privilege_live";
// Decimal text of 2^32 - 1, a 32-bit mask with every bit set; the store keeps privilege values as
// text.
constexpr const char* kAllRights = "4294967295";

// The ACL lock guards the module handle and the object.
struct AclState {
    std::mutex mu;
    // Stays set when a later step of acl_open fails, so a retry skips dlopen.
    void* module = nullptr;
    // Set only once its store is open, so a non-null value means ready to use.
    HalvekAclObject* object = nullptr;
    std::mutex password_mu;  // leaf lock of the current password
    std::string password;
};

// Allocated and never deleted, so it stays valid for code that still runs during static
// destruction.
AclState& acl() {
    static auto* s = new AclState;
    return *s;
}

// The cast is unchecked: Fn must be the exact signature of the function at that position, or the
// call passes its arguments wrongly.
template <typename Fn>
Fn method(HalvekAclObject* object, int position) {
    return reinterpret_cast<Fn>(object->methods[position]);
}

// The field always ends in a zero byte and longer text is cut: "abcdefg" in a 5-byte field becomes
// "abcd".
void put_text(char* field, size_t size, const std::string& text) {
    memset(field, 0, size);
    memcpy(field, text.data(), std::min(text.size(), size - 1));
}

AclUserRecord initial_record(const std::string& password) {
    AclUserRecord r;
    memset(&r, 0, sizeof r);
    put_text(r.user_name, sizeof r.user_name, kViewingAccountName);
    put_text(r.password, sizeof r.password, password);
    r.enabled = 1;
    return r;
}

// Under the ACL lock.
HalvekAclObject* acl_open() {
    AclState& s = acl();
    if (s.module == nullptr) {
        std::string path = path_join(app_dir(), kModuleName);
        s.module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (s.module == nullptr) {
            log("acl_open: ==Load HalvekACL.dll fail");
            const char* why = dlerror();
            log("acl_open: %s", why != nullptr ? why : path.c_str());
            return nullptr;
        }
    }
    if (s.object != nullptr) return s.object;
    auto create = reinterpret_cast<AclCreateObjectFn>(dlsym(s.module, "CreateObject"));
    auto release = reinterpret_cast<AclReleaseObjectFn>(dlsym(s.module, "ReleaseObject"));
    if (create == nullptr || release == nullptr) {
        log("acl_open: Load ACL CreateObject() fail");
        return nullptr;
    }
    HalvekAclObject* object = create();
    if (object == nullptr || object->methods == nullptr) {
        log("acl_open: Create ACL object fail");
        // The object is not cached yet, so each failure path from here on must release it itself.
        if (object != nullptr) release(object);
        return nullptr;
    }
    std::string store = path_join(app_dir(), kStoreFolder);
    method<AclSetOptionsFn>(object, ACL_M_SET_OPTIONS)(object, 0);
    if (method<AclOpenStoreFn>(object, ACL_M_OPEN_STORE)(object, store.c_str(), kStoreOpenMode) !=
        ACL_OK) {
        log("acl_open: open account db fail");
        release(object);
        return nullptr;
    }
    s.object = object;
    return object;
}

void grant_live_view(HalvekAclObject* object) {
    method<AclSetPrivilegeFn>(object, ACL_M_SET_PRIVILEGE)(object, kViewingAccountName,
                                                           kLivePrivilege, kAllRights);
}

// The variable exists for its initializer, which registers the hook before anything asks for it by
// name.
const bool g_registered = [] {
    engine().hooks.account_setup = [](const std::string& password) {
        {
            // Stored even when empty, so viewing_password() does not return the password of an
            // earlier open. The inner block ends this lock before the slow store work, so readers
            // never wait for that.
            std::lock_guard<std::mutex> lock(acl().password_mu);
            acl().password = password;
        }
        // Without a random source there is no password to set: an account
        // with an empty one would let anybody watch.
        if (password.empty()) {
            log("acl_init_welcome_account: no new password, account not changed");
            return;
        }
        acl_init_welcome_account(password);
    };
    return true;
}();

}  // namespace

std::string viewing_password() {
    std::lock_guard<std::mutex> lock(acl().password_mu);
    return acl().password;
}

int acl_init_welcome_account(const std::string& password) {
    AclState& s = acl();
    std::lock_guard<std::mutex> lock(s.mu);
    HalvekAclObject* object = s.object != nullptr ? s.object : acl_open();
    if (object == nullptr) {
        log("acl_init_welcome_account: Open ACL fail");
        return -1;
    }
    log("acl_init_welcome_account: Dyna Pwd: %s", "********");
    AclUserRecord record = initial_record(password);
    // On ACL_OK the module overwrites the whole record with the stored one; on ACL_ERR_NO_USER it
    // leaves the initial values in place for the create.
    int32_t found =
        method<AclGetUserFn>(object, ACL_M_GET_USER)(object, kViewingAccountName, &record);
    if (found == ACL_ERR_NO_USER) {
        log("acl_init_welcome_account: _welcomebox_ not exist, create it");
        put_text(record.user_name, sizeof record.user_name, kViewingAccountName);
        put_text(record.password, sizeof record.password, password);
        record.must_change = 0;
        int32_t rc = method<AclCreateUserFn>(object, ACL_M_CREATE_USER)(object, record);
        if (rc != ACL_OK) {
            log("acl_init_welcome_account: create _welcomebox_ fail. err=%d", rc);
        } else {
            log("acl_init_welcome_account: create _welcomebox_ success");
            grant_live_view(object);
        }
    } else if (found == ACL_OK) {
        log("acl_init_welcome_account: _welcomebox_ already exist, update it");
        // The stored record comes back with a blank password field, so it is filled here; the
        // account's other fields go back as they were read.
        put_text(record.password, sizeof record.password, password);
        record.must_change = 0;
        // The last argument, 1, asks for a new salt and digest; with 0 the module would keep the
        // old password.
        int32_t rc = method<AclUpdateUserFn>(object, ACL_M_UPDATE_USER)(object, record, 1);
        if (rc != ACL_OK) {
            log("acl_init_welcome_account: update _welcomebox_ fail. err=%d", rc);
        } else {
            log("acl_init_welcome_account: update _welcomebox_ success");
            grant_live_view(object);
        }
    } else {
        log("acl_init_welcome_account: get _welcomebox_ fail. err=%d", found);
    }
    // The record on the stack held the password.
    explicit_bzero(&record, sizeof record);
    return 0;
}

}  // namespace tlx
