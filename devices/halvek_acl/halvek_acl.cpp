// HalvekACL.so: a small file-backed account store. Accounts and their
// privileges live in one text file, "accounts", in the folder the store is
// opened on; it is rewritten whole (a temporary file renamed over it) after
// every change. Passwords are kept only as salted PBKDF2-HMAC-SHA256
// digests, so the file never holds one in the clear.
#include "devices/halvek_acl/halvek_acl.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Keeps accounts in an in-memory map and serves them through a table of function pointers.
// CreateObject hands out a Store whose base carries the table; the account methods cast that base
// back to Store, take its mutex and work on the map. m_open_store has to come first, because until
// it sets the file path those methods answer ACL_ERR_NOT_OPEN. A change is made in the map,
// written out with save() and taken back if saving fails.
constexpr int kSaltBytes = 16;
constexpr int kDigestBytes = 32;
// Neither this count nor the digest length is written to the file, so changing either makes
// m_check_password refuse passwords saved earlier. The salt length can change, since each account
// keeps its own salt.
constexpr int kIterations = 10000;

// The map key holds the name used for lookups; privileges sit outside the record, so replacing the
// record on an update leaves them alone.
struct Account {
    AclUserRecord record;  // password field always empty
    std::string salt;      // raw bytes
    std::string digest;    // raw bytes
    std::map<std::string, std::string> privileges;
};

// The object the engine holds is the store's base.
struct Store : HalvekAclObject {
    // Guards all the fields below. The methods take it; load, save and write_user expect it to be
    // held and must not lock it again, as it is not recursive.
    std::mutex mu;
    std::string file;  // empty until opened
    bool writable = false;
    std::map<std::string, Account> accounts;
};

// Valid only for objects made by CreateObject, since the cast does not check the real type.
Store* self_of(HalvekAclObject* object) {
    return static_cast<Store*>(object);
}

// Each byte gives two lowercase digits: 0xAF has high half 10 and low half 15, so it becomes "af".
// Reading as unsigned char keeps bytes above 127 from giving a negative index.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Accepts just what hex() writes: an odd length or an uppercase digit fails. "af" gives 10 * 16 +
// 15 = 175. After a failure the output may hold the bytes decoded so far.
bool unhex(const std::string& text, std::string* out) {
    if (text.size() % 2 != 0) return false;
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

// Stops at the first zero byte or at the field's end, so a field without a terminator is not read
// past.
std::string field(const char* text, size_t size) {
    return std::string(text, strnlen(text, size));
}

void put(char* dst, size_t size, const std::string& text) {
    memset(dst, 0, size);
    memcpy(dst, text.data(), text.size() < size ? text.size() : size - 1);
}

bool derive(const std::string& password, const std::string& salt, std::string* digest) {
    unsigned char out[kDigestBytes];
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()),
                          static_cast<int>(salt.size()), kIterations, EVP_sha256(), sizeof out,
                          out) != 1)
        return false;
    digest->assign(reinterpret_cast<char*>(out), sizeof out);
    return true;
}

// Draws a new salt on each call, so setting the same password twice gives different digests. If
// derive fails the salt has already changed while the digest has not, so the caller has to restore
// the account.
bool set_password(Account& a, const std::string& password) {
    unsigned char salt[kSaltBytes];
    if (RAND_bytes(salt, sizeof salt) != 1) return false;
    a.salt.assign(reinterpret_cast<char*>(salt), sizeof salt);
    return derive(password, a.salt, &a.digest);
}

// One line per account ("U" and its fields) and per privilege ("P"), every
// text hex-encoded so any byte survives.
bool save(Store& s) {
    std::ostringstream out;
    for (const auto& [name, a] : s.accounts) {
        const AclUserRecord& r = a.record;
        // load() reads these columns by position and wants exactly 15 of them, so a column added
        // or moved here must change there too. The account line goes before its privilege lines
        // because load() drops a privilege whose account it has not met.
        out << "U\t" << hex(name) << '\t' << r.kind << '\t' << r.must_change << '\t' << r.enabled
            << '\t' << r.int_468 << '\t' << r.int_472 << '\t' << r.values[0] << '\t' << r.values[1]
            << '\t' << r.values[2] << '\t' << hex(field(r.text_102, sizeof r.text_102)) << '\t'
            << hex(field(r.text_135, sizeof r.text_135)) << '\t'
            << hex(field(r.text_200, sizeof r.text_200)) << '\t' << hex(a.salt) << '\t'
            << hex(a.digest) << '\n';
        for (const auto& [priv, value] : a.privileges)
            out << "P\t" << hex(name) << '\t' << hex(priv) << '\t' << hex(value) << '\n';
    }
    std::string text = out.str();
    std::string tmp = s.file + ".tmp";
    // Only the owner may read the file, and truncation discards what an interrupted save left
    // behind.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // A short write counts as a failure, so a cut-off file never replaces the good one.
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // The call stands before "&& ok" here and below so that it runs even after an earlier failure;
    // otherwise the descriptor would stay open. Syncing before the rename puts the content on disk
    // before the name points to it.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), s.file.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// An empty field between two tabs keeps its place, so an account with empty texts still splits
// into 15 parts; its last column, the digest, is not empty.
std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(line);
    while (std::getline(in, part, '\t')) parts.push_back(part);
    return parts;
}

// Lines that do not read are skipped; the rest of the file still counts.
void load(Store& s) {
    s.accounts.clear();
    std::ifstream in(s.file);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> p = split_tabs(line);
        std::string name;
        if (p.size() < 2 || !unhex(p[1], &name) || name.empty()) continue;
        // stoi and stoll throw on text that is not a number or does not fit; the catch then skips
        // just that line.
        try {
            if (p[0] == "U" && p.size() == 15) {
                Account a;
                memset(&a.record, 0, sizeof a.record);
                AclUserRecord& r = a.record;
                put(r.user_name, sizeof r.user_name, name);
                r.kind = std::stoi(p[2]);
                r.must_change = std::stoi(p[3]);
                r.enabled = std::stoi(p[4]);
                r.int_468 = std::stoi(p[5]);
                r.int_472 = std::stoi(p[6]);
                for (int i = 0; i < 3; ++i) r.values[i] = std::stoll(p[7 + i]);
                std::string t;
                if (unhex(p[10], &t)) put(r.text_102, sizeof r.text_102, t);
                if (unhex(p[11], &t)) put(r.text_135, sizeof r.text_135, t);
                if (unhex(p[12], &t)) put(r.text_200, sizeof r.text_200, t);
                // Without its salt and digest no password could be checked, so the line is
                // dropped, whereas an unreadable text above only leaves its field empty.
                if (!unhex(p[13], &a.salt) || !unhex(p[14], &a.digest)) continue;
                // Reached only after the whole line has parsed, so a bad line leaves no
                // half-filled account. If a name appears twice the later line wins, but the
                // privileges read so far are carried over.
                Account& slot = s.accounts[name];
                a.privileges = std::move(slot.privileges);
                slot = std::move(a);
            } else if (p[0] == "P" && p.size() == 4) {
                std::string priv, value;
                auto it = s.accounts.find(name);
                if (it != s.accounts.end() && unhex(p[2], &priv) && unhex(p[3], &value))
                    it->second.privileges[priv] = value;
            }
        } catch (const std::exception&) {
            continue;
        }
    }
}

// Takes names of 1 to 64 bytes; strnlen looks at no more than 65, so a longer or unterminated name
// is refused without scanning on.
bool name_ok(const char* name) {
    return name != nullptr && *name != '\0' && strnlen(name, 65) < 65;
}

// ---- Methods -------------------------------------------------------------

int32_t m_unsupported(HalvekAclObject*) {
    return ACL_ERR_UNSUPPORTED;
}

int32_t m_set_options(HalvekAclObject*, int32_t) {
    return ACL_OK;
}

// The create bit matters only when the folder is missing, and mkdir makes just the last path
// component. Opening again replaces the accounts in memory with those of the new folder.
int32_t m_open_store(HalvekAclObject* o, const char* folder, int32_t mode) {
    if (folder == nullptr || *folder == '\0') return ACL_ERR_ARGUMENT;
    Store& s = *self_of(o);
    std::lock_guard<std::mutex> lock(s.mu);
    struct stat st;
    if (stat(folder, &st) != 0) {
        if (!(mode & ACL_OPEN_CREATE) || mkdir(folder, 0700) != 0) return ACL_ERR_IO;
    } else if (!S_ISDIR(st.st_mode)) {
        return ACL_ERR_IO;
    }
    s.file = std::string(folder) + "/accounts";
    s.writable = (mode & ACL_OPEN_WRITE) != 0;
    load(s);
    return ACL_OK;
}

int32_t m_get_user(HalvekAclObject* o, const char* name, AclUserRecord* out) {
    if (!name_ok(name) || out == nullptr) return ACL_ERR_ARGUMENT;
    Store& s = *self_of(o);
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.file.empty()) return ACL_ERR_NOT_OPEN;
    auto it = s.accounts.find(name);
    if (it == s.accounts.end()) return ACL_ERR_NO_USER;
    *out = it->second.record;
    return ACL_OK;
}

// Shared by create and update. A create needs the name to be free and an update needs it to exist,
// so neither silently turns into the other.
int32_t write_user(Store& s, const AclUserRecord& record, bool create, bool with_password) {
    if (s.file.empty()) return ACL_ERR_NOT_OPEN;
    if (!s.writable) return ACL_ERR_IO;
    std::string name = field(record.user_name, sizeof record.user_name);
    // A non-zero last byte means the text may lack a terminator; the password is later read as a C
    // string and would run past its field.
    if (name.empty() || record.user_name[sizeof record.user_name - 1] != '\0' ||
        record.password[sizeof record.password - 1] != '\0')
        return ACL_ERR_ARGUMENT;
    auto it = s.accounts.find(name);
    if (create && it != s.accounts.end()) return ACL_ERR_EXISTS;
    if (!create && it == s.accounts.end()) return ACL_ERR_NO_USER;
    // The whole map is copied so that a failure below also removes the entry a create inserts and
    // brings back the old salt and digest.
    std::map<std::string, Account> before = s.accounts;
    Account& a = s.accounts[name];
    a.record = record;
    // Blanked before save() and before any m_get_user can copy the record out; the hashing below
    // reads the caller's record instead.
    memset(a.record.password, 0, sizeof a.record.password);
    if ((create || with_password) && !set_password(a, record.password)) {
        s.accounts = std::move(before);
        return ACL_ERR_IO;
    }
    if (!save(s)) {
        s.accounts = std::move(before);
        return ACL_ERR_IO;
    }
    return ACL_OK;
}

int32_t m_create_user(HalvekAclObject* o, AclUserRecord record) {
    Store& s = *self_of(o);
    std::lock_guard<std::mutex> lock(s.mu);
    return write_user(s, record, true, true);
}

int32_t m_update_user(HalvekAclObject* o, AclUserRecord record, int32_t with_password) {
    Store& s = *self_of(o);
    std::lock_guard<std::mutex> lock(s.mu);
    return write_user(s, record, false, with_password != 0);
}

int32_t m_check_password(HalvekAclObject* o, const char* name, const char* password) {
    if (!name_ok(name) || password == nullptr) return ACL_ERR_ARGUMENT;
    Store& s = *self_of(o);
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.file.empty()) return ACL_ERR_NOT_OPEN;
    auto it = s.accounts.find(name);
    if (it == s.accounts.end()) return ACL_ERR_NO_USER;
    std::string digest;
    if (!derive(password, it->second.salt, &digest)) return ACL_ERR_IO;
    // The sizes are compared first because CRYPTO_memcmp reads the same length from both sides.
    // Its running time does not depend on where the bytes differ.
    bool same = digest.size() == it->second.digest.size() &&
                CRYPTO_memcmp(digest.data(), it->second.digest.data(), digest.size()) == 0;
    return same ? ACL_OK : ACL_ERR_PASSWORD;
}

int32_t m_set_privilege(HalvekAclObject* o, const char* name, const char* privilege,
                        const char* value) {
    if (!name_ok(name) || privilege == nullptr || *privilege == '\0' || value == nullptr)
        return ACL_ERR_ARGUMENT;
    Store& s = *self_of(o);
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.file.empty()) return ACL_ERR_NOT_OPEN;
    if (!s.writable) return ACL_ERR_IO;
    auto it = s.accounts.find(name);
    if (it == s.accounts.end()) return ACL_ERR_NO_USER;
    std::string old;
    auto& privileges = it->second.privileges;
    // Remembers whether the privilege existed, so a failed save restores the old value or erases
    // the new entry instead of leaving an empty one.
    bool had = privileges.count(privilege) != 0;
    if (had) old = privileges[privilege];
    privileges[privilege] = value;
    if (!save(s)) {
        if (had)
            privileges[privilege] = old;
        else
            privileges.erase(privilege);
        return ACL_ERR_IO;
    }
    return ACL_OK;
}

int32_t m_get_privilege(HalvekAclObject* o, const char* name, const char* privilege, char* out,
                        int32_t out_size) {
    if (!name_ok(name) || privilege == nullptr || out == nullptr || out_size <= 0)
        return ACL_ERR_ARGUMENT;
    Store& s = *self_of(o);
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.file.empty()) return ACL_ERR_NOT_OPEN;
    auto it = s.accounts.find(name);
    if (it == s.accounts.end()) return ACL_ERR_NO_USER;
    auto p = it->second.privileges.find(privilege);
    if (p == it->second.privileges.end()) return ACL_ERR_ARGUMENT;
    // The terminator needs room too: a value of 10 characters, such as "4294967295", needs
    // out_size of at least 11. On this error nothing is written to out.
    if (p->second.size() >= static_cast<size_t>(out_size)) return ACL_ERR_ARGUMENT;
    memcpy(out, p->second.c_str(), p->second.size() + 1);
    return ACL_OK;
}

template <typename Fn>
HalvekAclMethod as_method(Fn fn) {
    return reinterpret_cast<HalvekAclMethod>(fn);
}

// One table serves all objects. The initializer of the static flag fills it once, even if several
// threads arrive together.
const HalvekAclMethod* method_table() {
    static HalvekAclMethod table[ACL_METHOD_COUNT];
    static const bool filled = [] {
        // Has to run before the assignments below; positions they do not set keep answering
        // ACL_ERR_UNSUPPORTED.
        for (auto& m : table) m = as_method(m_unsupported);
        table[ACL_M_OPEN_STORE] = as_method(m_open_store);
        table[ACL_M_GET_USER] = as_method(m_get_user);
        table[ACL_M_CREATE_USER] = as_method(m_create_user);
        table[ACL_M_UPDATE_USER] = as_method(m_update_user);
        table[ACL_M_CHECK_PASSWORD] = as_method(m_check_password);
        table[ACL_M_SET_PRIVILEGE] = as_method(m_set_privilege);
        table[ACL_M_GET_PRIVILEGE] = as_method(m_get_privilege);
        table[ACL_M_SET_OPTIONS] = as_method(m_set_options);
        return true;
    }();
    (void)filled;
    return table;
}

}  // namespace

extern "C" {

// Exceptions are turned into a null result so that none crosses the C interface.
__attribute__((visibility("default"))) HalvekAclObject* CreateObject(void) {
    try {
        Store* s = new Store;
        s->methods = method_table();
        return s;
    } catch (...) {
        return nullptr;
    }
}

// Deletes as Store, so that its strings, map and mutex are destroyed as well; a null object is
// ignored.
__attribute__((visibility("default"))) void ReleaseObject(HalvekAclObject* object) {
    delete self_of(object);
}

}  // extern "C"
