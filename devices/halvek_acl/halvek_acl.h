// The interface of HalvekACL.so, the account store that holds the
// welcome-box viewing account: two exported C functions and an object whose
// first member points to a table of methods, each called with the object as
// its first argument. Shared by the engine (which loads the module at run
// time) and the module the project ships.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)
// One account, passed by value (504 bytes, little-endian). The engine sets
// the name, the password and the four integers; the texts and values it
// does not set belong to the store and are kept as the store filled them.
typedef struct AclUserRecord {
    int32_t kind;             // 0
    char user_name[65];       // 4, NUL-terminated
    char password[33];        // 69, NUL-terminated; a lookup leaves it empty
    char text_102[33];        // 102
    char text_135[65];        // 135
    char text_200[257];       // 200
    uint8_t reserved_457[3];  // 457
    int32_t must_change;      // 460: the password must be changed at the next login
    int32_t enabled;          // 464: the account may log in
    int32_t int_468;          // 468
    int32_t int_472;          // 472
    uint8_t reserved_476[4];  // 476
    int64_t values[3];        // 480
} AclUserRecord;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(AclUserRecord) == 504, "AclUserRecord is 504 bytes");
static_assert(offsetof(AclUserRecord, password) == 69, "password at 69");
static_assert(offsetof(AclUserRecord, must_change) == 460, "int32 at 460");
static_assert(offsetof(AclUserRecord, values) == 480, "values at 480");
#endif

typedef void (*HalvekAclMethod)(void);
typedef struct HalvekAclObject {
    const HalvekAclMethod* methods;  // kAclMethodCount entries
} HalvekAclObject;

// Method positions in the table, counted from 0. Positions not listed here
// answer ACL_ERR_UNSUPPORTED.
enum {
    ACL_M_OPEN_STORE = 3,
    ACL_M_GET_USER = 11,
    ACL_M_CREATE_USER = 13,
    ACL_M_UPDATE_USER = 17,
    ACL_M_CHECK_PASSWORD = 21,
    ACL_M_SET_PRIVILEGE = 39,
    ACL_M_GET_PRIVILEGE = 41,
    ACL_M_SET_OPTIONS = 49,
    ACL_METHOD_COUNT = 50
};

// Results of every method.
enum {
    ACL_OK = 0,
    ACL_ERR_NOT_OPEN = 1,
    ACL_ERR_ARGUMENT = 2,
    ACL_ERR_EXISTS = 3,
    ACL_ERR_IO = 4,
    ACL_ERR_NO_USER = 5,
    ACL_ERR_PASSWORD = 6,
    ACL_ERR_UNSUPPORTED = -1
};

// Open modes: bits of the mode argument of ACL_M_OPEN_STORE.
enum { ACL_OPEN_WRITE = 2, ACL_OPEN_CREATE = 4 };

typedef int32_t (*AclSetOptionsFn)(HalvekAclObject* self, int32_t options);
typedef int32_t (*AclOpenStoreFn)(HalvekAclObject* self, const char* folder, int32_t mode);
typedef int32_t (*AclGetUserFn)(HalvekAclObject* self, const char* user_name, AclUserRecord* out);
typedef int32_t (*AclCreateUserFn)(HalvekAclObject* self, AclUserRecord record);
typedef int32_t (*AclUpdateUserFn)(HalvekAclObject* self, AclUserRecord record,
                                   int32_t with_password);
typedef int32_t (*AclCheckPasswordFn)(HalvekAclObject* self, const char* user_name,
                                      const char* password);
typedef int32_t (*AclSetPrivilegeFn)(HalvekAclObject* self, const char* user_name,
                                     const char* privilege, const char* value);
typedef int32_t (*AclGetPrivilegeFn)(HalvekAclObject* self, const char* user_name,
                                     const char* privilege, char* out, int32_t out_size);

typedef HalvekAclObject* (*AclCreateObjectFn)(void);
typedef void (*AclReleaseObjectFn)(HalvekAclObject* object);

#ifdef __cplusplus
}
#endif
