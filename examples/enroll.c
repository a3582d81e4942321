/*
 * enroll.c - the registry of enrolled faces: enrol a face on a separate
 * connection, list the enrolled faces and the groups, list the face events,
 * remove the face again.
 *
 *   enroll APP_DIR
 *
 * APP_DIR is an application directory whose DB/retail.db exists (run
 * store_day first) or is created here by opening the engine once.
 */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <tallyra.h>

/* Walks one sample face through the registry in a fixed order: the engine is opened and closed
   once so the database exists, then a separate connection adds the face, lists it, prints groups
   and recent events, and deletes it. The constant uuid ties the steps together: main looks for it
   in the listing and deletes by it. Lists belong to the engine and go back to their matching free
   function after printing. */
static int failed(const char* what, int32_t status) {
    fprintf(stderr, "enroll: %s: status %d (%s)\n", what, (int)status, tlx_status_text(status));
    return 1;
}

int main(int argc, char** argv) {
    const char* uuid = "5a5a5a5a-1111-4222-8333-000000000042";
    char path[4096];
    void* db;
    int32_t rc;
    FaceEnrollData face;
    FaceEnrollFilter filter;
    FaceEnrollDataList* faces = NULL;
    FaceGroupList* groups = NULL;
    FaceEventFilter events_filter;
    FaceEventList* events = NULL;
    int i, found = 0;

    if (argc != 2) {
        fprintf(stderr, "usage: enroll APP_DIR\n");
        return 2;
    }
    mkdir(argv[1], 0755);
    snprintf(path, sizeof path, "%s/DB", argv[1]);
    mkdir(path, 0755);
    /* Set before the engine opens, because it finds its application directory through this
       variable. The log path below is set with overwrite 0, so a TLX_LOG the user already exported
       wins. */
    setenv("TLX_APP_DIR", argv[1], 1);
    snprintf(path, sizeof path, "%s/tallyra.log", argv[1]);
    setenv("TLX_LOG", path, 0);
    snprintf(path, sizeof path, "%s/DB/retail.db", argv[1]);
    /* Opening the engine once creates the database from its template. */
    rc = tlx_open_dbU8(path);
    if (rc != TLX_OK) return failed("tlx_open_dbU8", rc);
    tlx_close_db();

    db = tlx2_open_db(path);
    if (db == NULL) return failed("tlx2_open_db", TLX_ERR_OPEN_FAILED);

    /* Zeroing leaves id2 empty and the copied texts terminated. */
    memset(&face, 0, sizeof face);
    strcpy(face.face_uuid, uuid);
    face.face_id = 42;
    face.group = 3;
    face.age = 35;
    face.gender = 1;
    strcpy(face.name, "Ada Example");
    strcpy(face.id, "M-0042");
    /* A status of 0 does not prove the row was written, since a change the database refuses is
       only logged. The listing below is the real check. */
    rc = tlx2_face_enroll_data_update(db, &face);
    if (rc != TLX_OK) return failed("tlx2_face_enroll_data_update", rc);

    memset(&filter, 0, sizeof filter);
    filter.flags = TLX_ENROLL_FILTER_KEYWORD;
    strcpy(filter.keyword, "Ada");
    filter.limit = 10;
    rc = tlx2_face_enroll_data_list(db, &filter, &faces);
    if (rc != TLX_OK) return failed("tlx2_face_enroll_data_list", rc);
    for (i = 0; i < faces->count; ++i) {
        printf("enrolled: %s %s (group %u)\n", faces->items[i].face_uuid, faces->items[i].name,
               (unsigned)faces->items[i].group);
        /* Only this page of at most ten matches is searched. */
        if (strcmp(faces->items[i].face_uuid, uuid) == 0) found = 1;
    }
    tlx2_face_enroll_data_list_free(faces);
    if (!found) {
        fprintf(stderr, "enroll: the new face is not listed\n");
        return 1;
    }

    rc = tlx2_face_group_list(db, &groups);
    if (rc != TLX_OK) return failed("tlx2_face_group_list", rc);
    for (i = 0; i < groups->count; ++i)
        printf("group %d: %s\n", (int)groups->items[i].group_id, groups->items[i].display_name);
    tlx2_face_group_list_free(groups);

    memset(&events_filter, 0, sizeof events_filter);
    /* A start of 0 would mean now, so 1 is used to cover all past events. The end lies a minute
       ahead because events exactly at time_end are not listed. */
    events_filter.time_start = 1;
    events_filter.time_end = (int32_t)time(NULL) + 60;
    events_filter.limit = 20;
    rc = tlx2_face_event_list(db, &events_filter, &events);
    if (rc != TLX_OK) return failed("tlx2_face_event_list", rc);
    printf("face events: %d of %d\n", (int)events->count, (int)events->total_count);
    tlx2_face_event_list_free(events);

    rc = tlx2_face_enroll_data_delete(db, uuid);
    if (rc != TLX_OK) return failed("tlx2_face_enroll_data_delete", rc);
    tlx2_close_db(db);
    printf("enroll: done\n");
    return 0;
}
