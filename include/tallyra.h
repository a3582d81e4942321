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

/* ---- Face identity ------------------------------------------------------ */

#pragma pack(push, 1)

/* Identity of an enrolled face: texts in UTF-16, at most 255 units each and
 * NUL-terminated; wiegand holds wiegand_len bytes of the decoded card code.
 * valid is 0 (and every field zero) when no lookup could be made. */
typedef struct FaceExtraData {
    int32_t valid;
    tlx_wchar name[256];
    tlx_wchar id[256];
    tlx_wchar id2[256];
    tlx_wchar group_name[256];
    int32_t group_id;
    uint8_t wiegand_len;
    uint8_t wiegand[64];
} FaceExtraData;

/* The current visit of a face; narrow text in the ANSI code page. Zero-filled,
 * with face_id 0 and zero times, when no usable visit exists. */
typedef struct LastFaceLogA {
    char device_id[64];
    int32_t face_id;
    char face_uuid[40];
    char reserved[80];
    uint16_t age;
    int32_t gender;
    TlxTime in_time;
    TlxTime out_time; /* all zero while the visit is open */
    int32_t stay_time;
    int32_t amount; /* hundredths */
} LastFaceLogA;

typedef struct LastFaceLogW {
    tlx_wchar device_id[64];
    int32_t face_id;
    tlx_wchar face_uuid[40];
    tlx_wchar reserved[80];
    uint16_t age;
    int32_t gender;
    TlxTime in_time;
    TlxTime out_time;
    int32_t stay_time;
    int32_t amount;
} LastFaceLogW;

#pragma pack(pop)

/* Identity of a face uuid, served from the face cache when it holds one. */
TLX_API FaceExtraData tlx_query_face_extra_dataA(const char* face_uuid);
TLX_API FaceExtraData tlx_query_face_extra_dataW(const tlx_wchar* face_uuid);
/* Drops the cached identity of one face, or of every face for null or "". */
TLX_API int32_t tlx_refresh_face_cache(const char* face_uuid);
/* The newest visit of a face, unless it is stale. */
TLX_API LastFaceLogA tlx_query_last_face_log2A(const char* device_id, const char* face_uuid);
TLX_API LastFaceLogW tlx_query_last_face_log2W(const tlx_wchar* device_id,
                                               const tlx_wchar* face_uuid);
/* Number of open visits touched today, into *count when count is not null. */
TLX_API int32_t tlx_get_stay_list(int32_t* count);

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

/* Face identity */
TLX_STATIC_ASSERT(sizeof(FaceExtraData) == 2121, "FaceExtraData is 2121 bytes");
TLX_STATIC_ASSERT(offsetof(FaceExtraData, name) == 4, "FaceExtraData.name");
TLX_STATIC_ASSERT(offsetof(FaceExtraData, id) == 516, "FaceExtraData.id");
TLX_STATIC_ASSERT(offsetof(FaceExtraData, id2) == 1028, "FaceExtraData.id2");
TLX_STATIC_ASSERT(offsetof(FaceExtraData, group_name) == 1540, "FaceExtraData.group_name");
TLX_STATIC_ASSERT(offsetof(FaceExtraData, group_id) == 2052, "FaceExtraData.group_id");
TLX_STATIC_ASSERT(offsetof(FaceExtraData, wiegand_len) == 2056, "FaceExtraData.wiegand_len");
TLX_STATIC_ASSERT(offsetof(FaceExtraData, wiegand) == 2057, "FaceExtraData.wiegand");
TLX_STATIC_ASSERT(sizeof(LastFaceLogA) == 274, "LastFaceLogA is 274 bytes");
TLX_STATIC_ASSERT(offsetof(LastFaceLogA, face_id) == 64, "LastFaceLogA.face_id");
TLX_STATIC_ASSERT(offsetof(LastFaceLogA, face_uuid) == 68, "LastFaceLogA.face_uuid");
TLX_STATIC_ASSERT(offsetof(LastFaceLogA, reserved) == 108, "LastFaceLogA.reserved");
TLX_STATIC_ASSERT(offsetof(LastFaceLogA, age) == 188, "LastFaceLogA.age");
TLX_STATIC_ASSERT(offsetof(LastFaceLogA, gender) == 190, "LastFaceLogA.gender");
TLX_STATIC_ASSERT(offsetof(LastFaceLogA, in_time) == 194, "LastFaceLogA.in_time");
TLX_STATIC_ASSERT(offsetof(LastFaceLogA, out_time) == 230, "LastFaceLogA.out_time");
TLX_STATIC_ASSERT(offsetof(LastFaceLogA, stay_time) == 266, "LastFaceLogA.stay_time");
TLX_STATIC_ASSERT(offsetof(LastFaceLogA, amount) == 270, "LastFaceLogA.amount");
TLX_STATIC_ASSERT(sizeof(LastFaceLogW) == 458, "LastFaceLogW is 458 bytes");
TLX_STATIC_ASSERT(offsetof(LastFaceLogW, face_id) == 128, "LastFaceLogW.face_id");
TLX_STATIC_ASSERT(offsetof(LastFaceLogW, face_uuid) == 132, "LastFaceLogW.face_uuid");
TLX_STATIC_ASSERT(offsetof(LastFaceLogW, reserved) == 212, "LastFaceLogW.reserved");
TLX_STATIC_ASSERT(offsetof(LastFaceLogW, age) == 372, "LastFaceLogW.age");
TLX_STATIC_ASSERT(offsetof(LastFaceLogW, gender) == 374, "LastFaceLogW.gender");
TLX_STATIC_ASSERT(offsetof(LastFaceLogW, in_time) == 378, "LastFaceLogW.in_time");
TLX_STATIC_ASSERT(offsetof(LastFaceLogW, out_time) == 414, "LastFaceLogW.out_time");
TLX_STATIC_ASSERT(offsetof(LastFaceLogW, stay_time) == 450, "LastFaceLogW.stay_time");
TLX_STATIC_ASSERT(offsetof(LastFaceLogW, amount) == 454, "LastFaceLogW.amount");
#if UINTPTR_MAX == 0xFFFFFFFF
/* The face identity records hold no pointers: 32-bit builds share the layout. */
TLX_STATIC_ASSERT(sizeof(FaceExtraData) == 2121, "FaceExtraData is 2121 bytes (32-bit)");
TLX_STATIC_ASSERT(offsetof(FaceExtraData, wiegand) == 2057, "FaceExtraData.wiegand (32-bit)");
TLX_STATIC_ASSERT(sizeof(LastFaceLogA) == 274, "LastFaceLogA is 274 bytes (32-bit)");
TLX_STATIC_ASSERT(offsetof(LastFaceLogA, amount) == 270, "LastFaceLogA.amount (32-bit)");
TLX_STATIC_ASSERT(sizeof(LastFaceLogW) == 458, "LastFaceLogW is 458 bytes (32-bit)");
TLX_STATIC_ASSERT(offsetof(LastFaceLogW, amount) == 454, "LastFaceLogW.amount (32-bit)");
#endif

#endif /* TALLYRA_H */
