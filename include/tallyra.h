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

/* ---- Face records ------------------------------------------------------- */

/* Group ids with fixed meaning. */
#define TLX_FACE_GROUP_UNKNOWN 10000
#define TLX_FACE_GROUP_AUTO_ENROLL 65535

/* Place codes: 0 IN, 1 OUT, 2 COUNTER, 3 SIGNAGE; 100 is an IN of an
 * auto-enrolled face. */
#define TLX_FACE_PLACE_IN 0
#define TLX_FACE_PLACE_OUT 1
#define TLX_FACE_PLACE_COUNTER 2
#define TLX_FACE_PLACE_SIGNAGE 3
#define TLX_FACE_PLACE_IN_AUTO_ENROLL 100

#pragma pack(push, 1)

/* A face recognition event, text in the ANSI code page (tlx_face_record_updateA)
 * or UTF-8 (tlx_face_record_updateU8); also the layout handed to plug-ins. */
typedef struct FaceRecordA {
    char device_id[64];
    int32_t face_id;
    char face_uuid[40];
    char face_debug_msg[192];
    const char* exdata1; /* may be null; stored only for invalid faces */
    const char* exdata2;
    uint8_t confidence;
    uint16_t time_for_recognition;
    const void* face_features; /* may be null */
    int32_t face_features_size;
    uint8_t invalid_type; /* 0 valid; any other value marks an invalid face */
    uint8_t reserved1[4];
    uint16_t age;
    uint16_t group;
    uint16_t gender; /* 0 unknown, 1 male, 2 female */
    uint16_t cam_idx;
    int32_t place;
    TlxTime time;
    char snapshot_path[1040];
} FaceRecordA;

/* The same event with UTF-16 text (tlx_face_record_updateW). */
typedef struct FaceRecordW {
    tlx_wchar device_id[64];
    int32_t face_id;
    tlx_wchar face_uuid[40];
    tlx_wchar face_debug_msg[192];
    const tlx_wchar* exdata1;
    const tlx_wchar* exdata2;
    uint8_t reserved0[8];
    uint8_t confidence;
    uint16_t time_for_recognition;
    const void* face_features;
    int32_t face_features_size;
    uint8_t invalid_type;
    uint8_t reserved1[20];
    uint16_t age;
    uint16_t group;
    uint16_t gender;
    uint16_t cam_idx;
    int32_t place;
    TlxTime time;
    tlx_wchar snapshot_path[260];
} FaceRecordW;

#pragma pack(pop)

/* Queue one face record; 0 (also when the queue is full and the record is
 * dropped), 2 for a null record, 7 when the engine is not open. The snapshot
 * file named by the record becomes the engine's. */
TLX_API int32_t tlx_face_record_updateA(const FaceRecordA* face_record);
TLX_API int32_t tlx_face_record_updateW(const FaceRecordW* face_record);
TLX_API int32_t tlx_face_record_updateU8(const FaceRecordA* face_record);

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

/* Face records: LP64 layout, and the documented 32-bit offsets. */
#if UINTPTR_MAX == 0xFFFFFFFF
TLX_STATIC_ASSERT(sizeof(FaceRecordA) == 1412, "FaceRecordA is 1412 bytes");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, exdata2) == 304, "FaceRecordA.exdata2");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, confidence) == 308, "FaceRecordA.confidence");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, face_features) == 311, "FaceRecordA.face_features");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, face_features_size) == 315, "FaceRecordA.size");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, invalid_type) == 319, "FaceRecordA.invalid_type");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, age) == 324, "FaceRecordA.age");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, place) == 332, "FaceRecordA.place");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, time) == 336, "FaceRecordA.time");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, snapshot_path) == 372, "FaceRecordA.snapshot_path");
TLX_STATIC_ASSERT(sizeof(FaceRecordW) == 1212, "FaceRecordW is 1212 bytes");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, exdata2) == 600, "FaceRecordW.exdata2");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, confidence) == 612, "FaceRecordW.confidence");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, face_features) == 615, "FaceRecordW.face_features");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, face_features_size) == 619, "FaceRecordW.size");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, invalid_type) == 623, "FaceRecordW.invalid_type");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, age) == 644, "FaceRecordW.age");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, place) == 652, "FaceRecordW.place");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, time) == 656, "FaceRecordW.time");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, snapshot_path) == 692, "FaceRecordW.snapshot_path");
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFF
TLX_STATIC_ASSERT(sizeof(FaceRecordA) == 1424, "FaceRecordA is 1424 bytes on LP64");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, face_id) == 64, "FaceRecordA.face_id");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, face_uuid) == 68, "FaceRecordA.face_uuid");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, face_debug_msg) == 108, "FaceRecordA.face_debug_msg");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, exdata1) == 300, "FaceRecordA.exdata1");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, exdata2) == 308, "FaceRecordA.exdata2");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, confidence) == 316, "FaceRecordA.confidence");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, time_for_recognition) == 317, "FaceRecordA.tfr");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, face_features) == 319, "FaceRecordA.face_features");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, face_features_size) == 327, "FaceRecordA.size");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, invalid_type) == 331, "FaceRecordA.invalid_type");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, age) == 336, "FaceRecordA.age");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, group) == 338, "FaceRecordA.group");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, gender) == 340, "FaceRecordA.gender");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, cam_idx) == 342, "FaceRecordA.cam_idx");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, place) == 344, "FaceRecordA.place");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, time) == 348, "FaceRecordA.time");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, snapshot_path) == 384, "FaceRecordA.snapshot_path");
TLX_STATIC_ASSERT(sizeof(FaceRecordW) == 1224, "FaceRecordW is 1224 bytes on LP64");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, face_id) == 128, "FaceRecordW.face_id");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, face_uuid) == 132, "FaceRecordW.face_uuid");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, face_debug_msg) == 212, "FaceRecordW.face_debug_msg");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, exdata1) == 596, "FaceRecordW.exdata1");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, exdata2) == 604, "FaceRecordW.exdata2");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, confidence) == 620, "FaceRecordW.confidence");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, time_for_recognition) == 621, "FaceRecordW.tfr");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, face_features) == 623, "FaceRecordW.face_features");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, face_features_size) == 631, "FaceRecordW.size");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, invalid_type) == 635, "FaceRecordW.invalid_type");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, age) == 656, "FaceRecordW.age");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, group) == 658, "FaceRecordW.group");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, gender) == 660, "FaceRecordW.gender");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, cam_idx) == 662, "FaceRecordW.cam_idx");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, place) == 664, "FaceRecordW.place");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, time) == 668, "FaceRecordW.time");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, snapshot_path) == 704, "FaceRecordW.snapshot_path");
#endif

#endif /* TALLYRA_H */
