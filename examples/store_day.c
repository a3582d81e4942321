/*
 * store_day.c - a store's day through the Tallyra engine: open the engine,
 * hand it one record of each kind, wait until they are stored, query, close.
 *
 *   store_day APP_DIR
 *
 * APP_DIR is the application directory (created when missing): retail.ini,
 * the engine log and DB/retail.db live there. Exits 0 on success, 1 with a
 * message otherwise.
 */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <tallyra.h>
#include <time.h>

/* Feeds one record of each kind to the engine and checks that they arrive. The configuration is
   written before the open that loads it; then each record is zeroed, filled and queued, with one
   shared timestamp and device id. Queuing returns before anything is stored, so main waits for the
   commits and checks the counters before it queries. The face record and the sale carry the same
   face id and uuid, which the final visit query looks up. */
static int failed(const char* what, int32_t status) {
    fprintf(stderr, "store_day: %s: status %d (%s)\n", what, (int)status, tlx_status_text(status));
    return 1;
}

/* The local time now, in the engine's broken-down form. */
static TlxTime now_local(void) {
    /* Copied field by field because struct tm may hold more members than the nine packed 32-bit
       ones of TlxTime. Month and year keep C's conventions, so January 2025 is tm_mon 0 and
       tm_year 125. */
    time_t t = time(NULL);
    struct tm tm;
    TlxTime out;
    localtime_r(&t, &tm);
    out.tm_sec = tm.tm_sec;
    out.tm_min = tm.tm_min;
    out.tm_hour = tm.tm_hour;
    out.tm_mday = tm.tm_mday;
    out.tm_mon = tm.tm_mon;
    out.tm_year = tm.tm_year;
    out.tm_wday = tm.tm_wday;
    out.tm_yday = tm.tm_yday;
    out.tm_isdst = tm.tm_isdst;
    return out;
}

int main(int argc, char** argv) {
    const char* device = "7a11a000-0000-4000-8000-00000000e001";
    const char* uuid = "3f0c2a10-1111-4222-8333-444455556666";
    char path[4096];
    int32_t rc;
    FILE* ini;
    TlxTime now;
    TlxQueueCounters counters;

    if (argc != 2) {
        fprintf(stderr, "usage: store_day APP_DIR\n");
        return 2;
    }
    if (tlx_version_number() < TLX_VERSION_NUMBER) {
        fprintf(stderr, "store_day: library %s is older than header %s\n", tlx_version(),
                TLX_VERSION_TEXT);
        return 1;
    }
    /* The engine reads its configuration from the application directory. */
    mkdir(argv[1], 0755);
    snprintf(path, sizeof path, "%s/DB", argv[1]);
    mkdir(path, 0755);
    setenv("TLX_APP_DIR", argv[1], 1);
    snprintf(path, sizeof path, "%s/tallyra.log", argv[1]);
    setenv("TLX_LOG", path, 0);
    snprintf(path, sizeof path, "%s/retail.ini", argv[1]);
    ini = fopen(path, "w");
    if (ini == NULL) {
        perror(path);
        return 1;
    }
    fprintf(ini, "[GENERAL]\ndevice_id=%s\ndevice_name=Example store\nkeep_day=90\ncam_count=2\n",
            device);
    fclose(ini);

    snprintf(path, sizeof path, "%s/DB/retail.db", argv[1]);
    rc = tlx_open_dbU8(path);
    if (rc != TLX_OK) return failed("tlx_open_dbU8", rc);
    now = now_local();

    {
        FaceRecordA face;
        memset(&face, 0, sizeof face);
        strcpy(face.device_id, device);
        face.face_id = 1002;
        strcpy(face.face_uuid, uuid);
        face.group = 3;
        face.age = 41;
        face.gender = 2;
        face.confidence = 88;
        face.cam_idx = 0;
        face.place = TLX_FACE_PLACE_IN;
        face.time = now;
        rc = tlx_face_record_updateU8(&face);
        if (rc != TLX_OK) return failed("tlx_face_record_updateU8", rc);
    }
    {
        TlxPosTrans* sale = tlx_pos_trans_start();
        PosTransDetailA item;
        PosTransEndA end;
        if (sale == NULL) return failed("tlx_pos_trans_start", TLX_ERR_FAILED);
        memset(&item, 0, sizeof item);
        strcpy(item.item, "Bread");
        item.quantity = 2;
        item.unit_price = 250; /* hundredths */
        item.time = now;
        rc = tlx_pos_trans_detail_addA(sale, &item);
        if (rc != TLX_OK) return failed("tlx_pos_trans_detail_addA", rc);
        memset(&end, 0, sizeof end);
        strcpy(end.device_id, device);
        end.cam_idx = 1;
        end.face_id = 1002;
        strcpy(end.face_uuid, uuid);
        end.total = 500;
        end.time = now;
        rc = tlx_pos_trans_endA(sale, &end); /* takes the handle over */
        if (rc != TLX_OK) return failed("tlx_pos_trans_endA", rc);
    }
    {
        PeopleCountRecordA people;
        memset(&people, 0, sizeof people);
        strcpy(people.device_id, device);
        strcpy(people.counter_device_id, "pc-entrance");
        strcpy(people.counter_device_name, "Entrance");
        people.count_in = 7;
        people.count_out = 5;
        people.time = now;
        tlx_people_count_record_updateA(&people);
    }
    {
        HeatmapRecordA heat;
        memset(&heat, 0, sizeof heat);
        strcpy(heat.device_id, device);
        heat.cam_idx = 1;
        heat.region_idx = 0;
        heat.stops = 4;
        heat.stay_sec = 90;
        heat.time = now;
        rc = tlx_heatmap_record_updateA(&heat);
        if (rc != TLX_OK) return failed("tlx_heatmap_record_updateA", rc);
    }
    {
        HumanCountRecordA human;
        memset(&human, 0, sizeof human);
        strcpy(human.device_id, device);
        human.in = 3;
        human.out = 1;
        human.time = now;
        rc = tlx_human_count_record_updateA(&human);
        if (rc != TLX_OK) return failed("tlx_human_count_record_updateA", rc);
    }
    {
        OosRecordA oos;
        memset(&oos, 0, sizeof oos);
        strcpy(oos.device_id, device);
        oos.cam_idx = 1;
        oos.region_idx = 2;
        oos.is_begin = 1;
        oos.time = now;
        rc = tlx_oos_record_updateA(&oos);
        if (rc != TLX_OK) return failed("tlx_oos_record_updateA", rc);
    }
    {
        QueueStatRecordA queue;
        memset(&queue, 0, sizeof queue);
        strcpy(queue.device_id, device);
        queue.queue_length = 6;
        queue.checkout_sec = 40;
        queue.max_queue_length = 5;
        queue.max_checkout_sec = 180;
        queue.time = now;
        rc = tlx_queue_stat_updateA(&queue);
        if (rc != TLX_OK) return failed("tlx_queue_stat_updateA", rc);
    }
    {
        SuspectRecordA suspect;
        memset(&suspect, 0, sizeof suspect);
        strcpy(suspect.device_id, device);
        suspect.alarm_type = 1;
        suspect.time = now;
        rc = tlx_suspect_record_updateA(&suspect);
        if (rc != TLX_OK) return failed("tlx_suspect_record_updateA", rc);
    }
    {
        SysLogRecordA event;
        memset(&event, 0, sizeof event);
        strcpy(event.device_id, device);
        event.category = TLX_SYS_LOG_CAMERA;
        event.event_id = TLX_SYS_LOG_CAMERA_ONLINE;
        event.detail.camera.idx = 0;
        strcpy(event.detail.camera.ip, "192.0.2.10");
        event.time = now;
        rc = tlx_sys_log_updateA(&event);
        if (rc != TLX_OK) return failed("tlx_sys_log_updateA", rc);
    }

    /* Records are queued: wait until they are committed before querying. */
    rc = tlx_wait_stored(10000);
    if (rc != TLX_OK) return failed("tlx_wait_stored", rc);
    tlx_queue_counters_sized(&counters, (int32_t)sizeof counters);
    printf("queued %lld, stored %lld, failed %lld, refused %lld, discarded %lld\n",
           (long long)counters.queued, (long long)counters.stored, (long long)counters.failed,
           (long long)counters.refused, (long long)counters.discarded);
    if (counters.refused != 0 || counters.failed != 0 || counters.stored < 9) {
        fprintf(stderr, "store_day: not every record was stored\n");
        return 1;
    }

    {
        int32_t in_store = 0;
        LastFaceLogA visit;
        rc = tlx_get_stay_list(&in_store);
        if (rc != TLX_OK) return failed("tlx_get_stay_list", rc);
        printf("people in the store: %d\n", (int)in_store);
        visit = tlx_query_last_face_log2A(device, uuid);
        if (visit.face_id != 1002) {
            fprintf(stderr, "store_day: the visit of %s was not found\n", uuid);
            return 1;
        }
        printf("visit of face %d: in at %02d:%02d, amount %d.%02d\n", (int)visit.face_id,
               (int)visit.in_time.tm_hour, (int)visit.in_time.tm_min, (int)(visit.amount / 100),
               (int)(visit.amount % 100));
    }

    rc = tlx_close_db();
    if (rc != TLX_OK) return failed("tlx_close_db", rc);
    printf("store_day: done\n");
    return 0;
}
