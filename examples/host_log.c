/*
 * host_log.c - a host that keeps the engine's log itself: it names the
 * application directory in code (tlx_set_app_dir), takes every log line
 * through tlx_set_log_callback, counts them by level and prints the errors
 * and warnings, then records a few events and closes without losing any.
 *
 *   host_log APP_DIR
 *
 * APP_DIR is created when missing and gets a minimal retail.ini. Exits 0
 * when the open wrote no error or warning line and every record was stored,
 * 1 with a message otherwise.
 */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <tallyra.h>
#include <time.h>

#define DEVICE "7a11a000-0000-4000-8000-0000000000c1"

/* The callback runs on whichever engine thread logs, several at a time, with
 * the engine's locks held: it only counts and prints, under its own lock,
 * and never calls the library. */
struct LogCounts {
    pthread_mutex_t mu;
    long by_level[TLX_LOG_DEBUG + 1];
};

static void on_log_line(void* ctx, int32_t level, const char* line) {
    struct LogCounts* counts = ctx;
    pthread_mutex_lock(&counts->mu);
    if (level >= TLX_LOG_ERROR && level <= TLX_LOG_DEBUG) counts->by_level[level]++;
    if (level <= TLX_LOG_WARNING)
        fprintf(stderr, "host_log: engine %s: %s\n", level == TLX_LOG_ERROR ? "error" : "warning",
                line);
    pthread_mutex_unlock(&counts->mu);
}

static long count_of(struct LogCounts* counts, int level) {
    long n;
    pthread_mutex_lock(&counts->mu);
    n = counts->by_level[level];
    pthread_mutex_unlock(&counts->mu);
    return n;
}

static TlxTime now_local(void) {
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

static int failed(const char* what, int32_t status) {
    fprintf(stderr, "host_log: %s: status %d (%s)\n", what, (int)status, tlx_status_text(status));
    return 1;
}

int main(int argc, char** argv) {
    static struct LogCounts counts = {PTHREAD_MUTEX_INITIALIZER, {0}};
    char path[4096];
    FILE* ini;
    HeatmapRecordA heat;
    FaceRecordA face;
    TlxQueueCounters qc;
    int32_t rc;
    long open_failures, before_open;

    if (argc != 2) {
        fprintf(stderr, "usage: host_log APP_DIR\n");
        return 2;
    }
    mkdir(argv[1], 0755);
    snprintf(path, sizeof path, "%s/DB", argv[1]);
    mkdir(path, 0755);
    snprintf(path, sizeof path, "%s/retail.ini", argv[1]);
    ini = fopen(path, "w");
    if (ini == NULL) {
        perror(path);
        return 1;
    }
    fprintf(ini, "[GENERAL]\ndevice_id=%s\ndevice_name=Log example\nkeep_day=30\ncam_count=2\n",
            DEVICE);
    fclose(ini);

    /* Both before the first open: the directory is fixed at first use. */
    if ((rc = tlx_set_app_dir(argv[1])) != TLX_OK) return failed("tlx_set_app_dir", rc);
    if ((rc = tlx_set_log_callback(on_log_line, &counts)) != TLX_OK)
        return failed("tlx_set_log_callback", rc);
    if ((rc = tlx_set_log_level(TLX_LOG_INFO)) != TLX_OK) return failed("tlx_set_log_level", rc);

    memset(&heat, 0, sizeof heat);
    strcpy(heat.device_id, DEVICE);
    heat.cam_idx = 1; /* CAM02 of retail.ini: cam_idx counts from 0 */
    heat.time = now_local();
    heat.stops = 3;
    /* Before open a record call answers TLX_ERR_NOT_OPEN and keeps nothing. */
    if ((rc = tlx_heatmap_record_updateA(&heat)) != TLX_ERR_NOT_OPEN)
        return failed("a record before open", rc);
    /* That call logged its warning; the open itself must add none. */
    before_open = count_of(&counts, TLX_LOG_ERROR) + count_of(&counts, TLX_LOG_WARNING);

    snprintf(path, sizeof path, "%s/DB/retail.db", argv[1]);
    if ((rc = tlx_open_dbU8(path)) != TLX_OK) return failed("tlx_open_dbU8", rc);
    open_failures =
        count_of(&counts, TLX_LOG_ERROR) + count_of(&counts, TLX_LOG_WARNING) - before_open;

    if ((rc = tlx_heatmap_record_updateA(&heat)) != TLX_OK) return failed("heat map", rc);
    memset(&face, 0, sizeof face);
    strcpy(face.device_id, DEVICE);
    strcpy(face.face_uuid, "3f0c2a10-1111-4222-8333-4444555566c1");
    face.face_id = 1;
    face.group = TLX_FACE_GROUP_UNKNOWN;
    face.gender = 2;
    face.age = 30;
    face.cam_idx = 0;
    face.place = TLX_FACE_PLACE_IN;
    face.time = now_local();
    if ((rc = tlx_face_record_updateA(&face)) != TLX_OK) return failed("face", rc);

    /* tlx_close_db discards what is still queued: wait for it first. */
    if ((rc = tlx_wait_stored(10000)) != TLX_OK) return failed("tlx_wait_stored", rc);
    tlx_queue_counters(&qc);
    tlx_close_db();
    tlx_set_log_callback(NULL, NULL);

    printf("log lines: %ld error, %ld warning, %ld info\n", count_of(&counts, TLX_LOG_ERROR),
           count_of(&counts, TLX_LOG_WARNING), count_of(&counts, TLX_LOG_INFO));
    printf("records: %lld queued, %lld stored, %lld discarded\n", (long long)qc.queued,
           (long long)qc.stored, (long long)qc.discarded);
    if (count_of(&counts, TLX_LOG_DEBUG) != 0) {
        fprintf(stderr, "host_log: debug lines at the info level\n");
        return 1;
    }
    if (open_failures != 0) {
        fprintf(stderr, "host_log: the open wrote error or warning lines\n");
        return 1;
    }
    return qc.stored == 2 && qc.discarded == 0 ? 0 : 1;
}
