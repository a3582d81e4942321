/*
 * tallyra.h - the public C interface of the Tallyra retail-analytics engine.
 *
 * Every exported function, the packed caller records, the status codes and
 * the callback types live here. The header compiles as C99 and as C++.
 * Records are packed to one byte; pointer fields are native, so on LP64 every
 * later offset moves by 4 bytes per earlier pointer. The static assertions at
 * the end pin the layout for LP64 and for 32-bit builds.
 */
#ifndef TALLYRA_H
#define TALLYRA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(TLX_BUILDING_LIBRARY)
#define TLX_API __attribute__((visibility("default")))
#else
#define TLX_API
#endif

/* UTF-16 code unit of the W variants (never wchar_t, which is 4 bytes here). */
typedef uint16_t tlx_wchar;

/* Status codes of the exported API. */
#define TLX_OK 0
#define TLX_ERR_INVALID_ARG 2
#define TLX_ERR_EMPTY_PATH 3
#define TLX_ERR_OTHER_PATH 4
#define TLX_ERR_NO_DATABASE 5
#define TLX_ERR_OPEN_FAILED 6
#define TLX_ERR_NOT_OPEN 7
#define TLX_ERR_FILTERED 8
#define TLX_ERR_QUEUE_FULL 9
#define TLX_ERR_DB 10

#pragma pack(push, 1)

/* The caller's local event time: the nine fields of a C broken-down time,
 * each a signed 32-bit integer, used as supplied. */
typedef struct TlxTime {
    int32_t tm_sec;
    int32_t tm_min;
    int32_t tm_hour;
    int32_t tm_mday;
    int32_t tm_mon;  /* 0-11 */
    int32_t tm_year; /* years since 1900 */
    int32_t tm_wday; /* 0 = Sunday */
    int32_t tm_yday;
    int32_t tm_isdst;
} TlxTime;

#pragma pack(pop)

/* ---- Lifecycle ---------------------------------------------------------- */

/* Opens the engine on a database path (ANSI code page, UTF-16, UTF-8). */
TLX_API int32_t tlx_open_dbA(const char* path);
TLX_API int32_t tlx_open_dbW(const tlx_wchar* path);
TLX_API int32_t tlx_open_dbU8(const char* path);
/* Stops the writer, discards queued commands and closes the engine. */
TLX_API int32_t tlx_close_db(void);
/* A separate connection for the tlx2_ functions; null on failure. */
TLX_API void* tlx2_open_db(const char* path_utf8);
TLX_API void tlx2_close_db(void* db);
/* Non-zero pauses the writer before its next batch, zero resumes. */
TLX_API int32_t tlx_pause_resume_db_write(int32_t pause);
/* Age limit in days used by the retention thread; 0 recycles by disk space only. */
TLX_API int32_t tlx_set_recycle(int32_t days);

/* ---- Device and camera info -------------------------------------------- */

#pragma pack(push, 1)

/* The installation's identity row. Narrow text is in the ANSI code page,
 * wide text UTF-16; each field is read up to its NUL or its full width. */
typedef struct DeviceRecordA {
    char device_id[64];
    char device_name[128];
    char description[128];
} DeviceRecordA;

typedef struct DeviceRecordW {
    tlx_wchar device_id[64];
    tlx_wchar device_name[128];
    tlx_wchar description[128];
} DeviceRecordW;

#pragma pack(pop)

/* Writes the DEVICE_INFO row of record->device_id at once (not queued).
 * 0; 2 for a null record; 7 when the engine is not open. */
TLX_API int32_t tlx_device_info_updateA(const DeviceRecordA* record);
TLX_API int32_t tlx_device_info_updateW(const DeviceRecordW* record);

/* ---- Configuration ------------------------------------------------------ */

/* Checks retail.ini in the application directory: a good file is copied to
 * retail.ini.bak; a file that does not parse or lacks GENERAL cam_count or
 * keep_day is moved to retail.ini.badfile and the backup restored. Always 0. */
TLX_API int32_t tlx_check_ini(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ---- Layout checks ------------------------------------------------------ */
#ifdef __cplusplus
#define TLX_STATIC_ASSERT(c, m) static_assert(c, m)
#else
/* C99 has no static assertion: a negative array size fails the build. */
#define TLX_SA_JOIN2(a, b) a##b
#define TLX_SA_JOIN(a, b) TLX_SA_JOIN2(a, b)
#define TLX_STATIC_ASSERT(c, m) typedef char TLX_SA_JOIN(tlx_static_assert_, __LINE__)[(c) ? 1 : -1]
#endif

TLX_STATIC_ASSERT(sizeof(tlx_wchar) == 2, "tlx_wchar is 2 bytes");
TLX_STATIC_ASSERT(sizeof(TlxTime) == 36, "TlxTime is 36 bytes");

/* Device records hold no pointers: LP64 and 32-bit layouts are the same. */
TLX_STATIC_ASSERT(sizeof(DeviceRecordA) == 320, "DeviceRecordA is 320 bytes");
TLX_STATIC_ASSERT(offsetof(DeviceRecordA, device_name) == 64, "DeviceRecordA.device_name");
TLX_STATIC_ASSERT(offsetof(DeviceRecordA, description) == 192, "DeviceRecordA.description");
TLX_STATIC_ASSERT(sizeof(DeviceRecordW) == 640, "DeviceRecordW is 640 bytes");
TLX_STATIC_ASSERT(offsetof(DeviceRecordW, device_name) == 128, "DeviceRecordW.device_name");
TLX_STATIC_ASSERT(offsetof(DeviceRecordW, description) == 384, "DeviceRecordW.description");
#if UINTPTR_MAX == 0xFFFFFFFF
TLX_STATIC_ASSERT(sizeof(DeviceRecordA) == 320, "DeviceRecordA is 320 bytes (32-bit)");
TLX_STATIC_ASSERT(sizeof(DeviceRecordW) == 640, "DeviceRecordW is 640 bytes (32-bit)");
#endif

#endif /* TALLYRA_H */
