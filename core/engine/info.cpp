// What the library says about itself: its version, a text for each status
// code and the sizes of the public records as this build laid them out.
#include <cstring>

#include "tallyra.h"

namespace {

// Answers a host's questions about the library itself from constants and two fixed tables, so
// these calls read no engine state, take no lock and work whether or not a database is open.
// Status codes and record names are looked up by scanning their table from the top, and a miss
// gives a fixed fallback instead of an error.
struct StatusText {
    int32_t status;
    const char* text;
};

// Every status an exported function returns; the API reference lists the
// same table.
const StatusText kStatusTexts[] = {
    {TLX_OK, "ok"},
    {TLX_ERR_FAILED, "failed"},
    {TLX_ERR_INVALID_ARG, "invalid argument"},
    {TLX_ERR_EMPTY_PATH, "empty path"},
    {TLX_ERR_OTHER_PATH, "engine open on another database"},
    {TLX_ERR_NO_DATABASE, "database missing and not restorable"},
    {TLX_ERR_OPEN_FAILED, "database cannot be opened"},
    {TLX_ERR_NOT_OPEN, "engine not open"},
    {TLX_ERR_FILTERED, "rejected by a filter"},
    {TLX_ERR_QUEUE_FULL, "command queue full"},
    {TLX_ERR_DB, "database error"},
    {TLX_ERR_TIMEOUT, "timed out"},
    {TLX_ERR_IN_USE, "database open in another engine"},
};

struct StructSize {
    const char* name;
    int32_t size;
};

// The name and the size come from one token, so they cannot drift apart: TLX_SIZE(TlxTime) becomes
// {"TlxTime", sizeof(TlxTime)} with the size narrowed to int32_t.
#define TLX_SIZE(type) \
    { #type, static_cast < int32_t>(sizeof(type)) }
const StructSize kStructSizes[] = {
    TLX_SIZE(TlxTime),
    TLX_SIZE(TlxQueueCounters),
    TLX_SIZE(TlxStats),
    TLX_SIZE(TlxDeviceStats),
    TLX_SIZE(DeviceRecordA),
    TLX_SIZE(DeviceRecordW),
    TLX_SIZE(HeatmapRecordA),
    TLX_SIZE(HeatmapRecordW),
    TLX_SIZE(HumanCountRecordA),
    TLX_SIZE(HumanCountRecordW),
    TLX_SIZE(OosRecordA),
    TLX_SIZE(OosRecordW),
    TLX_SIZE(QueueStatRecordA),
    TLX_SIZE(QueueStatRecordW),
    TLX_SIZE(SuspectRecordA),
    TLX_SIZE(SuspectRecordW),
    TLX_SIZE(SysLogRecordA),
    TLX_SIZE(SysLogRecordW),
    TLX_SIZE(FaceRecordA),
    TLX_SIZE(FaceRecordW),
    TLX_SIZE(FaceExtraData),
    TLX_SIZE(LastFaceLogA),
    TLX_SIZE(LastFaceLogW),
    TLX_SIZE(PeopleCountRecordA),
    TLX_SIZE(PeopleCountRecordW),
    TLX_SIZE(PosTransDetailA),
    TLX_SIZE(PosTransDetailW),
    TLX_SIZE(PosTransEndA),
    TLX_SIZE(PosTransEndW),
    TLX_SIZE(FaceEnrollData),
    TLX_SIZE(FaceEnrollFilter),
    TLX_SIZE(FaceEnrollDataList),
    TLX_SIZE(FaceEnrollImage),
    TLX_SIZE(FaceEnrollImageList),
    TLX_SIZE(FaceGroupRecord),
    TLX_SIZE(FaceGroupList),
    TLX_SIZE(FaceExtraInfo),
    TLX_SIZE(FaceEventFilter),
    TLX_SIZE(FaceEvent),
    TLX_SIZE(FaceEventList),
};
#undef TLX_SIZE

}  // namespace

extern "C" {

TLX_API const char* tlx_version(void) {
    return TLX_VERSION_TEXT;
}

TLX_API int32_t tlx_version_number(void) {
    return TLX_VERSION_NUMBER;
}

// The result is never null and points at a string literal, so the caller may keep it and must not
// free it.
TLX_API const char* tlx_status_text(int32_t status) {
    for (const StatusText& s : kStatusTexts)
        if (s.status == status) return s.text;
    return "unknown status";
}

// The match is exact and case-sensitive, on the type name as spelled in the table. Zero can stand
// for a null or unlisted name because sizeof never yields 0 for a real type.
TLX_API int32_t tlx_struct_size(const char* type_name) {
    if (type_name == nullptr) return 0;
    for (const StructSize& s : kStructSizes)
        if (strcmp(s.name, type_name) == 0) return s.size;
    return 0;
}

}  // extern "C"
