// libFuzzer harness for the exported record, query, point-of-sale and
// enrolment entry points. The first byte picks the entry point, the rest
// fills its record byte for byte. Pointer fields are null or point at a
// buffer of the documented size; snapshot paths are confined to a scratch
// folder so the engine's deletes never leave it. FUZZ_ONLY=N pins the entry
// point. Built and run by scripts/fuzz.sh, outside CMake and CI, against a
// clang build of the library with AddressSanitizer and
// UndefinedBehaviorSanitizer.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "scratch.h"
#include "tallyra.h"

namespace {

// These are set once by setup() and shared by all inputs. g_snap ends in a slash, so names can be
// appended directly, and g_db2 is the handle for the tlx2_ calls.
std::string g_dir;
std::string g_snap;
void* g_db2 = nullptr;

// Callers index this table with a value modulo 4. Index 2 must stay "dev-local", which is the
// device_id in the settings written by setup() and is picked by number in do_face and do_pos.
const char* const kUuids[] = {"3f2b8a10-1c2d-4e5f-8a9b-0c1d2e3f4a5b",
                              "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", "dev-local", ""};

void write_file(const std::string& path, const std::string& text) {
    fuzz_scratch::write_file(path, text.data(), text.size());
}

// Closes the engine and removes this process's scratch folder.
void teardown() {
    // Both connections are closed before the folder that holds their database is removed.
    tlx2_close_db(g_db2);
    tlx_close_db();
    fuzz_scratch::remove_dir(g_dir);
}

// Runs once, before the first input. The environment, working folder and settings file are
// prepared before the database is opened, so the engine finds them in place from its first call. A
// failed step aborts, since fuzzing a closed engine would go no deeper than its first check.
void setup() {
    g_dir = fuzz_scratch::make_dir("api");
    g_snap = g_dir + "/snap/";
    mkdir(g_snap.c_str(), 0700);
    mkdir((g_dir + "/DB").c_str(), 0700);
    setenv("TLX_APP_DIR", g_dir.c_str(), 1);
    setenv("TLX_LOG", "none", 1);
    // Relative paths that come out of fuzz data then resolve inside the snapshot folder.
    if (chdir(g_snap.c_str()) != 0) abort();
    // The two people counters have hid 5 and 6. The people count cases of the entry point draw hid
    // from 0 to 7, so they reach both counters as well as unknown ids.
    write_file(g_dir + "/retail.ini",
               "[GENERAL]\ndevice_id=dev-local\ndevice_name=fuzz\ncam_count=4\nkeep_day=30\n"
               "save_unknown=1\n[CAM01]\ncam_name=a\n[CAM02]\ncam_name=b\nreg_fd_enable=0\n"
               "[GROUP-1]\ncounting_exclude=1\n[PEOPLE_COUNTER]\ncount=2\n"
               "[PEOPLE_COUNTER-01]\ntype=1\nhid=5\n[PEOPLE_COUNTER-02]\ntype=99\nhid=6\n"
               "virtual_source=5\nname=dg==\n");
    std::string db = g_dir + "/DB/retail.db";
    if (tlx_open_dbU8(db.c_str()) != 0) abort();
    // The same file is opened a second time through the tlx2_ interface, so both families of calls
    // work on the same rows.
    g_db2 = tlx2_open_db(db.c_str());
    if (g_db2 == nullptr) abort();
    atexit(teardown);
}

// Copies input bytes over the whole record. The provider may have fewer bytes left than asked for,
// and the rest then stays zero. Pointer members receive raw input too, so each caller must set
// them after this call and before handing the record on.
template <typename T>
void fill(FuzzedDataProvider& p, T* rec) {
    memset(rec, 0, sizeof *rec);
    std::vector<uint8_t> b = p.ConsumeBytes<uint8_t>(sizeof *rec);
    if (!b.empty()) memcpy(rec, b.data(), b.size());
}

// Derives a valid calendar time from one byte. Days stop at 28 so that every month has them. On
// the scale of struct tm, k = 201 gives year 121 (2021), month 9 (October), day 6, 09:21:27.
// Weekday and day of year are not matched to the date.
void sane_time(TlxTime& t, uint8_t k) {
    t.tm_year = 120 + k % 8;
    t.tm_mon = k % 12;
    t.tm_mday = 1 + k % 28;
    t.tm_hour = k % 24;
    t.tm_min = k % 60;
    t.tm_sec = (k * 7) % 60;
    t.tm_wday = k % 7;
    t.tm_yday = k % 365;
    t.tm_isdst = -1;
}

// One of the known texts in a fixed narrow field, terminated.
void known_text(char* f, size_t n, uint8_t k) {
    const char* v = kUuids[k % 4];
    memset(f, 0, n);
    // The field was zeroed, and the last byte is left out of the copy, so the text is terminated.
    strncpy(f, v, n - 1);
}

// Rewrites a path field so that it begins with the scratch folder. With make_file it names a small
// file that is created on the spot; otherwise it keeps the fuzz text behind the prefix, with
// separators replaced. n counts units of C, not bytes. The id is taken modulo 16, so at most 16
// files exist however long the run lasts.
template <typename C>
void confine_path(C* f, size_t n, bool make_file, uint32_t id) {
    // Prefix with the scratch folder; no separators or leading dot after it.
    std::string name = "s" + std::to_string(id % 16) + ".jpg";
    std::string pre = g_snap;
    size_t i = 0;
    // Copied unit by unit because C may be the wide type.
    for (; i < pre.size() && i < n; ++i) f[i] = static_cast<C>(pre[i]);
    if (make_file) {
        std::string full = pre + name;
        // The content begins with the bytes of a JPEG file. The 'p' is no hex digit, so it ends
        // the last escape.
        write_file(full, "\xff\xd8\xff\xe0picture");
        for (size_t j = 0; j < name.size() && i < n; ++j, ++i) f[i] = static_cast<C>(name[j]);
        // A terminator is added only where room is left, so a name that fills the field stays
        // unterminated.
        if (i < n) f[i] = 0;
        return;
    }
    // Without a leading dot and without separators, the tail cannot form ".." as a path step.
    if (i < n && f[i] == '.') f[i] = '_';
    for (; i < n; ++i) {
        // Units after the first zero are not part of the path and keep their fuzz values.
        if (f[i] == 0) break;
        if (f[i] == '/' || f[i] == '\\') f[i] = '_';
    }
}

// A NUL-terminated copy of fuzz text, kept alive in store.
template <typename C>
const C* fuzz_str(FuzzedDataProvider& p, std::vector<C>& store, size_t max_units) {
    size_t n = p.ConsumeIntegralInRange<size_t>(0, max_units);
    // One zero unit more than the text needs, and zeros wherever the input runs short. The
    // returned pointer is into store, so store must outlive the call and must not be filled again
    // before it.
    store.assign(n + 1, 0);
    std::vector<uint8_t> b = p.ConsumeBytes<uint8_t>(n * sizeof(C));
    if (!b.empty()) memcpy(store.data(), b.data(), b.size());
    return store.data();
}

template <typename C>
const C* fuzz_path(FuzzedDataProvider& p, std::vector<C>& store) {
    uint8_t mode = p.ConsumeIntegral<uint8_t>();
    // A third of the modes give null, a third name an existing file and a third give a fuzzed
    // name.
    if (mode % 3 == 0) return nullptr;
    // The buffer has to hold the prefix and 200 units of text, so the scratch path may be at most
    // 100 units long.
    store.assign(300, 0);
    std::vector<uint8_t> b = p.ConsumeBytes<uint8_t>(200 * sizeof(C));
    // The bytes go behind the place of the prefix, which confine_path then writes in front of
    // them.
    if (!b.empty()) memcpy(store.data() + g_snap.size(), b.data(), b.size());
    // The last unit is kept out of reach, so the path is terminated whatever the input holds.
    confine_path(store.data(), store.size() - 1, mode % 3 == 1, mode);
    return store.data();
}

// exdata: null, a terminated fuzz text, or an unterminated block of the
// longest length the engine reads.
template <typename C>
const C* fuzz_exdata(FuzzedDataProvider& p, std::vector<C>& store) {
    uint8_t mode = p.ConsumeIntegral<uint8_t>() % 4;
    if (mode == 0) return nullptr;
    if (mode == 3) {
        // The block has no terminator, so a read beyond the 4096 units leaves the buffer and
        // AddressSanitizer reports it.
        store.assign(4096, static_cast<C>('x'));
        return store.data();
    }
    return fuzz_str(p, store, 300);
}

// Returns a feature block and may change size to go with it. Mode 0 gives null and leaves size as
// it was, so a record can claim a size without having a block.
const void* fuzz_features(FuzzedDataProvider& p, int32_t& size, std::vector<uint8_t>& store) {
    uint8_t mode = p.ConsumeIntegral<uint8_t>() % 4;
    if (mode == 0) return nullptr;
    if (size > 0 && size <= 65536) {
        // The buffer is exactly as long as the claimed size, so reading one byte too many is
        // caught. Bytes missing from the input stay 0xab.
        store.assign(static_cast<size_t>(size), 0xab);
        std::vector<uint8_t> b = p.ConsumeBytes<uint8_t>(static_cast<size_t>(size));
        if (!b.empty()) memcpy(store.data(), b.data(), b.size());
        return store.data();
    }
    if (mode == 1) {
        size = p.ConsumeIntegralInRange<int32_t>(0, 2048);
        // One extra byte keeps the pointer non-null when the size drawn is 0.
        store.assign(static_cast<size_t>(size) + 1, 0xcd);
        return store.data();
    }
    // Out-of-range sizes (negative, huge) with a small buffer.
    if (size > 0 && size <= (1 << 20)) size = 16;
    store.assign(16, 0xee);
    return store.data();
}

// Each flag bit replaces one field with a plausible value, and clear bits leave the raw input.
template <typename R>
void shape_face(R& r, uint8_t flags) {
    if (flags & 1) sane_time(r.time, flags);
    // Bit 4 selects the unknown group, otherwise the group is 0 to 3. Flags 26 has bit 2 set and
    // bit 4 clear, so the group is 26 >> 3 = 3.
    if (flags & 2) r.group = (flags & 4) ? TLX_FACE_GROUP_UNKNOWN : (flags >> 3) % 4;
    if (flags & 0x40) r.place = flags % 4;
}

// Fills a record from the input after a flag byte, whose lowest bit gives
// it a plausible time; returns the flags for further shaping.
template <typename R>
uint8_t timed_record(FuzzedDataProvider& p, R& r) {
    uint8_t flags = p.ConsumeIntegral<uint8_t>();
    // The record is filled first, since filling would overwrite the plausible time.
    fill(p, &r);
    if (flags & 1) sane_time(r.time, flags);
    return flags;
}

// which selects the entry point: 0 is the A call, 1 the W call and 2 the U8 call, which takes the
// same record type as A. The flag byte is shared, so some bits steer two things at once, such as
// 0x40 for the place and the choice of uuid.
void do_face(FuzzedDataProvider& p, int which) {
    uint8_t flags = p.ConsumeIntegral<uint8_t>();
    // Declared outside both branches, because the record only points at the features and the block
    // must live until the update call returns.
    std::vector<uint8_t> feat;
    if (which != 1) {
        FaceRecordA r;
        fill(p, &r);
        shape_face(r, flags);
        if (flags & 0x10) known_text(r.device_id, sizeof r.device_id, 2);
        if (flags & 0x20) known_text(r.face_uuid, sizeof r.face_uuid, flags >> 6);
        confine_path(r.snapshot_path, sizeof r.snapshot_path, flags & 0x80, flags);
        std::vector<char> e1, e2;
        // Replaces the raw bytes that fill() left in the pointers.
        r.exdata1 = fuzz_exdata(p, e1);
        r.exdata2 = fuzz_exdata(p, e2);
        // The size travels through a local because fuzz_features takes it by reference and may
        // change it, and the result is then written back.
        int32_t fsz = r.face_features_size;
        r.face_features = fuzz_features(p, fsz, feat);
        r.face_features_size = fsz;
        if (which == 0)
            tlx_face_record_updateA(&r);
        else
            tlx_face_record_updateU8(&r);
    } else {
        FaceRecordW r;
        fill(p, &r);
        shape_face(r, flags);
        if (flags & 0x10) {
            // Zeroing first supplies the terminator that the loop below does not copy.
            memset(r.device_id, 0, sizeof r.device_id);
            const char* d = "dev-local";
            for (int i = 0; d[i]; ++i) r.device_id[i] = static_cast<tlx_wchar>(d[i]);
        }
        // The length is given in wide units, where sizeof would count bytes.
        confine_path(r.snapshot_path, 260, flags & 0x80, flags);
        std::vector<tlx_wchar> e1, e2;
        r.exdata1 = fuzz_exdata(p, e1);
        r.exdata2 = fuzz_exdata(p, e2);
        int32_t fsz = r.face_features_size;
        r.face_features = fuzz_features(p, fsz, feat);
        r.face_features_size = fsz;
        tlx_face_record_updateW(&r);
    }
}

// Plays one sale from start to end: up to six details, then a cancel or an end record. Each detail
// draws its own narrow or wide form, while the form of the end record is drawn once, so mixed
// transactions occur.
void do_pos(FuzzedDataProvider& p) {
    TlxPosTrans* t = tlx_pos_trans_start();
    if (t == nullptr) return;
    int n = p.ConsumeIntegralInRange<int>(0, 6);
    bool wide = p.ConsumeBool();
    for (int i = 0; i < n; ++i) {
        if (p.ConsumeBool()) {
            PosTransDetailA d;
            fill(p, &d);
            tlx_pos_trans_detail_addA(t, &d);
        } else {
            PosTransDetailW d;
            fill(p, &d);
            tlx_pos_trans_detail_addW(t, &d);
        }
    }
    uint8_t how = p.ConsumeIntegral<uint8_t>();
    // Values divisible by 4 cancel, and no transaction is used after its cancel. For the others,
    // bits 4 and 8 of the same byte shape the end record.
    if (how % 4 == 0) {
        tlx_pos_trans_cancel(t);
        return;
    }
    int32_t rc;
    if (!wide) {
        PosTransEndA e;
        fill(p, &e);
        if (how & 4) sane_time(e.time, how);
        if (how & 8) {
            known_text(e.face_uuid, sizeof e.face_uuid, how >> 4);
            known_text(e.device_id, sizeof e.device_id, 2);
        }
        rc = tlx_pos_trans_endA(t, &e);
    } else {
        PosTransEndW e;
        fill(p, &e);
        if (how & 4) sane_time(e.time, how);
        rc = tlx_pos_trans_endW(t, &e);
    }
    // After success or TLX_ERR_NOT_OPEN the transaction is not touched again. After any other
    // result the harness still holds it and cancels it, so rejected input does not pile up open
    // transactions.
    if (rc != 0 && rc != TLX_ERR_NOT_OPEN) tlx_pos_trans_cancel(t);
}

template <typename C>
const C* str_or_known(FuzzedDataProvider& p, std::vector<C>& store) {
    uint8_t m = p.ConsumeIntegral<uint8_t>();
    // Of five remainders, 0 gives null, 1 a known text and the other three fuzz text. For m = 11
    // the remainder is 1 and 11 / 5 = 2, so the text is "dev-local".
    if (m % 5 == 0) return nullptr;
    if (m % 5 == 1) {
        const char* v = kUuids[(m / 5) % 4];
        store.assign(strlen(v) + 1, 0);
        for (size_t i = 0; v[i]; ++i) store[i] = static_cast<C>(v[i]);
        return store.data();
    }
    return fuzz_str(p, store, 120);
}

// One draw picks one of 16 operations on g_db2. The database is not reset between inputs, so an
// operation also meets rows left by earlier ones.
void do_enroll(FuzzedDataProvider& p) {
    uint8_t op = p.ConsumeIntegral<uint8_t>() % 16;
    std::vector<char> s1, s2;
    switch (op) {
        case 0: {
            FaceEnrollData d;
            fill(p, &d);
            // A known uuid lets updates, lists and deletes from different inputs hit the same
            // face, which random text would hardly do.
            if (p.ConsumeBool())
                known_text(d.face_uuid, sizeof d.face_uuid, p.ConsumeIntegral<uint8_t>());
            tlx2_face_enroll_data_update(g_db2, &d);
            break;
        }
        case 1:
            tlx2_face_enroll_data_delete(g_db2, str_or_known(p, s1));
            break;
        case 2: {
            FaceEnrollFilter f;
            fill(p, &f);
            FaceEnrollDataList* out = nullptr;
            // Bit 0x80 tries the null filter. The result is freed only after success, because an
            // error leaves the pointer unset.
            if (tlx2_face_enroll_data_list(g_db2, (f.flags & 0x80) ? nullptr : &f, &out) == 0 &&
                out != nullptr)
                tlx2_face_enroll_data_list_free(out);
            break;
        }
        case 3: {
            FaceEnrollImage img;
            fill(p, &img);
            if (p.ConsumeBool())
                known_text(img.face_uuid, sizeof img.face_uuid, p.ConsumeIntegral<uint8_t>());
            std::vector<uint8_t> c, f;
            img.content_size = p.ConsumeIntegralInRange<uint32_t>(0, 4096);
            c = p.ConsumeBytes<uint8_t>(img.content_size);
            // The input may end early, so the buffer is padded to the size that the record claims.
            c.resize(img.content_size);
            img.content = p.ConsumeBool() ? c.data() : nullptr;
            img.features_size = p.ConsumeIntegralInRange<uint32_t>(0, 4096);
            f = p.ConsumeBytes<uint8_t>(img.features_size);
            f.resize(img.features_size);
            // The size stays when the block is null: a feature size without a block is a case the
            // update has to cope with.
            img.features = p.ConsumeBool() ? f.data() : nullptr;
            // No picture comes with size 0; a size with no buffer is the caller's fault.
            if (img.content == nullptr) img.content_size = 0;
            tlx2_face_enroll_img_update(g_db2, &img);
            break;
        }
        case 4:
            tlx2_face_enroll_img_delete(g_db2, str_or_known(p, s1), str_or_known(p, s2));
            break;
        case 5: {
            FaceEnrollImageList* out = nullptr;
            if (tlx2_face_enroll_img_list(g_db2, str_or_known(p, s1), &out) == 0 && out)
                tlx2_face_enroll_img_list_free(out);
            break;
        }
        case 6: {
            FaceGroupList* out = nullptr;
            if (tlx2_face_group_list(g_db2, &out) == 0 && out) tlx2_face_group_list_free(out);
            break;
        }
        case 7: {
            FaceGroupRecord g;
            fill(p, &g);
            // The ids then fall between -299 and 299 at the widest, around the reserved ids and
            // the 256 limit for deletion.
            if (p.ConsumeBool()) g.group_id %= 300;
            tlx2_face_group_update(g_db2, &g, p.ConsumeIntegral<int32_t>());
            break;
        }
        case 8:
            tlx2_face_group_delete(g_db2, p.ConsumeBool()
                                              ? p.ConsumeIntegralInRange<uint32_t>(0, 300)
                                              : p.ConsumeIntegral<uint32_t>());
            break;
        case 9: {
            uint32_t cap = p.ConsumeIntegralInRange<uint32_t>(0, 40);
            // One spare element keeps the vector non-empty when the capacity is 0, in which case
            // null is passed instead.
            std::vector<FaceGroupRecord> g(cap + 1);
            uint32_t count = cap;
            tlx2_face_group_list_get(g_db2, cap ? g.data() : nullptr, &count);
            break;
        }
        case 10: {
            uint32_t count = p.ConsumeIntegralInRange<uint32_t>(0, 40);
            std::vector<FaceGroupRecord> g(count + 1);
            for (uint32_t i = 0; i < count; ++i) {
                fill(p, &g[i]);
                if (p.ConsumeBool()) g[i].group_id %= 300;
            }
            // The call replaces the whole group table, so on the other draws the groups of earlier
            // inputs survive for later operations.
            if (p.ConsumeBool()) tlx2_face_group_list_set(g_db2, count ? g.data() : nullptr, count);
            break;
        }
        case 11: {
            FaceExtraInfo out;
            memset(&out, 0x5a, sizeof out);
            tlx2_face_extra_data_get(g_db2, str_or_known(p, s1), p.ConsumeBool() ? &out : nullptr);
            break;
        }
        case 12: {
            FaceExtraInfo info;
            // The text is drawn before the record, which would otherwise use up the input.
            const char* u = str_or_known(p, s1);
            fill(p, &info);
            tlx2_face_extra_data_set(g_db2, u, p.ConsumeBool() ? &info : nullptr);
            break;
        }
        case 13: {
            FaceEventFilter f;
            fill(p, &f);
            // Gives the range a fixed start and a zero end, a pair that random bytes would rarely
            // produce.
            if (f.flags & 0x100) {
                f.time_start = 1577836800;
                f.time_end = 0;
            }
            FaceEventList* out = nullptr;
            if (tlx2_face_event_list(g_db2, (f.flags & 0x80) ? nullptr : &f, &out) == 0 && out)
                tlx2_face_event_list_free(out);
            break;
        }
        case 14: {
            PeopleCountRecordA r;
            fill(p, &r);
            tlx2_people_count_record_update(g_db2, &r);
            break;
        }
        // Reached for op 15, the one value without a case of its own.
        default: {
            int32_t c = 0;
            tlx_get_stay_list(p.ConsumeBool() ? &c : nullptr);
            break;
        }
    }
}

void do_query(FuzzedDataProvider& p) {
    uint8_t op = p.ConsumeIntegral<uint8_t>() % 6;
    std::vector<char> a, b;
    std::vector<tlx_wchar> wa, wb;
    switch (op) {
        case 0: {
            FaceExtraData d = tlx_query_face_extra_dataA(str_or_known(p, a));
            (void)d;
            break;
        }
        case 1: {
            FaceExtraData d = tlx_query_face_extra_dataW(str_or_known(p, wa));
            (void)d;
            break;
        }
        case 2:
            tlx_refresh_face_cache(str_or_known(p, a));
            break;
        case 3: {
            // Drawn in its own statement, because C++ does not fix the order in which arguments
            // are evaluated and an input must decode the same way in each build.
            const char* dev = str_or_known(p, a);
            LastFaceLogA l = tlx_query_last_face_log2A(dev, str_or_known(p, b));
            (void)l;
            break;
        }
        case 4: {
            const tlx_wchar* dev = str_or_known(p, wa);
            LastFaceLogW l = tlx_query_last_face_log2W(dev, str_or_known(p, wb));
            (void)l;
            break;
        }
        default:
            // Takes no input; it runs against the settings file that setup() wrote.
            tlx_check_ini();
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A static initialiser runs once, so setup() happens on the first input and later inputs reuse
    // the open engine.
    static bool ready = (setup(), true);
    (void)ready;
    // The first byte selects the case, so an empty input has nothing to run.
    if (size < 1) return 0;
    FuzzedDataProvider p(data + 1, size - 1);
    uint8_t flags;
    std::vector<char> s;
    std::vector<tlx_wchar> ws;
    // Read once for the whole run. Without the variable the value is -1 and the input decides.
    static const int only = getenv("FUZZ_ONLY") ? atoi(getenv("FUZZ_ONLY")) : -1;
    // Of the 24 slots, faces take three and sales and enrolment two each, so they are drawn more
    // often. Slot 23 goes to the queries, as does a pinned number above 22.
    switch (only >= 0 ? only : data[0] % 24) {
        case 0:
        case 1:
        case 2:
            // 24 is a multiple of 3, so unpinned inputs get the variant of their case: 49 gives
            // case 1 and variant 1. With a pinned case the first byte still chooses among all
            // three.
            do_face(p, data[0] % 3);
            break;
        case 3: {
            HeatmapRecordA r;
            timed_record(p, r);
            tlx_heatmap_record_updateA(&r);
            break;
        }
        case 4: {
            HeatmapRecordW r;
            timed_record(p, r);
            tlx_heatmap_record_updateW(&r);
            break;
        }
        case 5: {
            HumanCountRecordA r;
            timed_record(p, r);
            tlx_human_count_record_updateA(&r);
            break;
        }
        case 6: {
            HumanCountRecordW r;
            timed_record(p, r);
            tlx_human_count_record_updateW(&r);
            break;
        }
        case 7: {
            OosRecordA r;
            flags = timed_record(p, r);
            if (flags & 2) r.is_begin = (flags >> 2) & 1;
            // Set after the fill, which left raw bytes in the pointer. The buffer is declared
            // outside the switch and lives through the call.
            r.snapshot = fuzz_path(p, s);
            tlx_oos_record_updateA(&r);
            break;
        }
        case 8: {
            OosRecordW r;
            flags = timed_record(p, r);
            if (flags & 2) r.is_begin = (flags >> 2) & 1;
            r.snapshot = fuzz_path(p, ws);
            tlx_oos_record_updateW(&r);
            break;
        }
        case 9: {
            QueueStatRecordA r;
            timed_record(p, r);
            r.snapshot = fuzz_path(p, s);
            tlx_queue_stat_updateA(&r);
            break;
        }
        case 10: {
            QueueStatRecordW r;
            timed_record(p, r);
            r.snapshot = fuzz_path(p, ws);
            tlx_queue_stat_updateW(&r);
            break;
        }
        case 11: {
            SuspectRecordA r;
            flags = timed_record(p, r);
            // This snapshot is an array inside the record, so it is confined in place instead of
            // being pointed at a buffer.
            confine_path(r.snapshot, sizeof r.snapshot, flags & 2, flags);
            tlx_suspect_record_updateA(&r);
            break;
        }
        case 12: {
            SuspectRecordW r;
            flags = timed_record(p, r);
            confine_path(r.snapshot, TLX_SUSPECT_SNAPSHOT_LEN, flags & 2, flags);
            tlx_suspect_record_updateW(&r);
            break;
        }
        case 13: {
            SysLogRecordA r;
            flags = timed_record(p, r);
            // Yields categories from 100 to 502 in five hundreds with endings 0 to 2. Flags 46
            // give 100 * (1 + 11 % 5) + 1 = 201.
            if (flags & 2) r.category = 100 * (1 + (flags >> 2) % 5) + (flags >> 5) % 3;
            tlx_sys_log_updateA(&r);
            break;
        }
        case 14: {
            SysLogRecordW r;
            flags = timed_record(p, r);
            if (flags & 2) r.category = 100 * (1 + (flags >> 2) % 5) + (flags >> 5) % 3;
            tlx_sys_log_updateW(&r);
            break;
        }
        case 15: {
            PeopleCountRecordA r;
            flags = timed_record(p, r);
            // Flags 22 give 22 >> 2 = 5, the hid of the first configured counter.
            if (flags & 2) r.hid = (flags >> 2) % 8;
            tlx_people_count_record_updateA(&r);
            break;
        }
        case 16: {
            PeopleCountRecordW r;
            flags = timed_record(p, r);
            if (flags & 2) r.hid = (flags >> 2) % 8;
            tlx_people_count_record_updateW(&r);
            break;
        }
        case 17: {
            DeviceRecordA r;
            // This record gets no flag byte and no plausible time, so its bytes start right after
            // the selector.
            fill(p, &r);
            tlx_device_info_updateA(&r);
            break;
        }
        case 18: {
            DeviceRecordW r;
            fill(p, &r);
            tlx_device_info_updateW(&r);
            break;
        }
        case 19:
        case 20:
            do_pos(p);
            break;
        case 21:
        case 22:
            do_enroll(p);
            break;
        default:
            do_query(p);
            break;
    }
    return 0;
}
