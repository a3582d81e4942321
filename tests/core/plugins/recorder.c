/*
 * Test plug-in: appends one line per call to the file named by TLX_REC_LOG,
 * prefixed with REC_TAG, so tests can see which plug-in received what and in
 * which order. REC_ALL exports every entry point; REC_PEOPLE_ONLY only
 * plugin_insert_people. plugin_init returns the number in TLX_REC_INIT_<tag>
 * (0 when unset), so a test can reject a plug-in and later accept it.
 * TLX_REC_DWELL_US keeps each people count call busy that long, so a test
 * can catch the engine closing a library while a call is still inside it.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tallyra.h"

#define REC_EXPORT __attribute__((visibility("default")))

static void record(const char* fmt, ...) {
    const char* path = getenv("TLX_REC_LOG");
    if (path == NULL) return;
    FILE* f = fopen(path, "a");
    if (f == NULL) return;
    va_list ap;
    va_start(ap, fmt);
    fprintf(f, "%s ", REC_TAG);
    vfprintf(f, fmt, ap);
    fputc('\n', f);
    va_end(ap);
    fclose(f);
}

/* Fixed fields may lack a terminator: print at most their size. */
#define FIELD(f) (int)strnlen((f), sizeof(f)), (f)

#ifdef REC_ALL

/* ASCII of a UTF-16 field; other units become '?'. */
static const char* ascii(const tlx_wchar* text, size_t n, char* out) {
    size_t i = 0;
    for (; i < n && text[i] != 0; ++i) out[i] = text[i] < 128 ? (char)text[i] : '?';
    out[i] = '\0';
    return out;
}

static void hex(const uint8_t* bytes, int32_t len, char* out, size_t room) {
    size_t at = 0;
    out[0] = '\0';
    for (int32_t i = 0; i < len && at + 3 <= room; ++i, at += 2)
        snprintf(out + at, room - at, "%02x", bytes[i]);
}

REC_EXPORT int32_t plugin_init(void) {
    char name[64];
    snprintf(name, sizeof name, "TLX_REC_INIT_%s", REC_TAG);
    const char* result = getenv(name);
    record("init");
    return result == NULL ? 0 : atoi(result);
}

REC_EXPORT void plugin_exit(void) {
    record("exit");
}

REC_EXPORT void plugin_insert(FaceRecordA r, FaceExtraData x) {
    char name[256], id[256], id2[256], group_name[256];
    record(
        "face uuid=%.*s device=%.*s group=%u place=%d cam=%u age=%u gender=%u "
        "snapshot=%.*s valid=%d name=%s id=%s id2=%s group_name=%s group_id=%d",
        FIELD(r.face_uuid), FIELD(r.device_id), r.group, r.place, r.cam_idx, r.age, r.gender,
        FIELD(r.snapshot_path), x.valid, ascii(x.name, 256, name), ascii(x.id, 256, id),
        ascii(x.id2, 256, id2), ascii(x.group_name, 256, group_name), x.group_id);
}

REC_EXPORT void plugin_insert2(FaceRecordA r, FaceExtraData x, const uint8_t* snapshot,
                               int32_t snapshot_len, const uint8_t* enroll, int32_t enroll_len) {
    char name[256], snap[1024], pic[1024];
    hex(snapshot, snapshot_len, snap, sizeof snap);
    hex(enroll, enroll_len, pic, sizeof pic);
    record("face2 uuid=%.*s name=%s snapshot=%d:%s enroll=%d:%s", FIELD(r.face_uuid),
           ascii(x.name, 256, name), snapshot_len, snap, enroll_len, pic);
}

REC_EXPORT void plugin_insert_prodt_attention(HeatmapRecordA r) {
    record("heatmap device=%.*s cam=%d region=%d stops=%d stay=%d", FIELD(r.device_id), r.cam_idx,
           r.region_idx, r.stops, r.stay_sec);
}

REC_EXPORT void plugin_insert_human_counter(HumanCountRecordA r) {
    record("human device=%.*s cam=%d region=%d in=%d out=%d", FIELD(r.device_id), r.cam_idx,
           r.region_idx, r.in, r.out);
}

REC_EXPORT void plugin_camera_status(int32_t status, int32_t cam_idx, const char* ip) {
    record("camera status=%d cam=%d ip=%s", status, cam_idx, ip);
}

#endif /* REC_ALL */

#if defined(REC_ALL) || defined(REC_PEOPLE_ONLY)
REC_EXPORT void plugin_insert_people(PeopleCountRecordA r) {
    const char* dwell = getenv("TLX_REC_DWELL_US");
    if (dwell != NULL) {
        struct timespec ts = {0, atol(dwell) * 1000L};
        nanosleep(&ts, NULL);
    }
    record("people device=%.*s cam=%d counter=%.*s name=%.*s hid=%d in=%d out=%d",
           FIELD(r.device_id), r.cam_idx, FIELD(r.counter_device_id), FIELD(r.counter_device_name),
           r.hid, r.count_in, r.count_out);
}
#endif
