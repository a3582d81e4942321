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

/* ---- People counting ---------------------------------------------------- */

#pragma pack(push, 1)

/* A people counter's reading: persons counted in and out since its last
 * record. Narrow text in the ANSI code page (UTF-8 for the tlx2_ entry
 * point), wide text UTF-16. */
typedef struct PeopleCountRecordA {
    char device_id[64]; /* installation id */
    int32_t cam_idx;
    char counter_device_id[64];
    char counter_device_name[128];
    int32_t hid; /* counter id from the configuration, 0 when unknown */
    uint8_t reserved[60];
    int32_t count_in;
    int32_t count_out;
    TlxTime time;
} PeopleCountRecordA;

typedef struct PeopleCountRecordW {
    tlx_wchar device_id[64];
    int32_t cam_idx;
    tlx_wchar counter_device_id[64];
    tlx_wchar counter_device_name[128];
    int32_t hid;
    uint8_t reserved[60];
    int32_t count_in;
    int32_t count_out;
    TlxTime time;
} PeopleCountRecordW;

#pragma pack(pop)

/* Queue a reading for the database writer; always 0 (a full queue drops it). */
TLX_API int32_t tlx_people_count_record_updateA(const PeopleCountRecordA* record);
TLX_API int32_t tlx_people_count_record_updateW(const PeopleCountRecordW* record);
/* Writes a reading at once through a connection from tlx2_open_db, under the
 * engine's own device id, without taking the engine's lock; always 0. */
TLX_API int32_t tlx2_people_count_record_update(void* db, const PeopleCountRecordA* record);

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

/* People counting. The records hold no pointers, so the offsets below are
 * those of LP64 and of 32-bit builds alike. */
#if UINTPTR_MAX == 0xFFFFFFFF
TLX_STATIC_ASSERT(sizeof(PeopleCountRecordA) == 368, "PeopleCountRecordA is 368 bytes on 32 bits");
TLX_STATIC_ASSERT(sizeof(PeopleCountRecordW) == 624, "PeopleCountRecordW is 624 bytes on 32 bits");
#endif
TLX_STATIC_ASSERT(sizeof(PeopleCountRecordA) == 368, "PeopleCountRecordA size");
TLX_STATIC_ASSERT(offsetof(PeopleCountRecordA, cam_idx) == 64, "PeopleCountRecordA.cam_idx");
TLX_STATIC_ASSERT(offsetof(PeopleCountRecordA, counter_device_id) == 68, "A.counter_device_id");
TLX_STATIC_ASSERT(offsetof(PeopleCountRecordA, counter_device_name) == 132, "A.counter_device_name");
TLX_STATIC_ASSERT(offsetof(PeopleCountRecordA, hid) == 260, "PeopleCountRecordA.hid");
TLX_STATIC_ASSERT(offsetof(PeopleCountRecordA, reserved) == 264, "PeopleCountRecordA.reserved");
TLX_STATIC_ASSERT(offsetof(PeopleCountRecordA, count_in) == 324, "PeopleCountRecordA.count_in");
TLX_STATIC_ASSERT(offsetof(PeopleCountRecordA, count_out) == 328, "PeopleCountRecordA.count_out");
TLX_STATIC_ASSERT(offsetof(PeopleCountRecordA, time) == 332, "PeopleCountRecordA.time");
TLX_STATIC_ASSERT(sizeof(PeopleCountRecordW) == 624, "PeopleCountRecordW size");
TLX_STATIC_ASSERT(offsetof(PeopleCountRecordW, cam_idx) == 128, "PeopleCountRecordW.cam_idx");
TLX_STATIC_ASSERT(offsetof(PeopleCountRecordW, counter_device_id) == 132, "W.counter_device_id");
TLX_STATIC_ASSERT(offsetof(PeopleCountRecordW, counter_device_name) == 260, "W.counter_device_name");
TLX_STATIC_ASSERT(offsetof(PeopleCountRecordW, hid) == 516, "PeopleCountRecordW.hid");
TLX_STATIC_ASSERT(offsetof(PeopleCountRecordW, reserved) == 520, "PeopleCountRecordW.reserved");
TLX_STATIC_ASSERT(offsetof(PeopleCountRecordW, count_in) == 580, "PeopleCountRecordW.count_in");
TLX_STATIC_ASSERT(offsetof(PeopleCountRecordW, count_out) == 584, "PeopleCountRecordW.count_out");
TLX_STATIC_ASSERT(offsetof(PeopleCountRecordW, time) == 588, "PeopleCountRecordW.time");

#endif /* TALLYRA_H */
