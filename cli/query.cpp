// tallyra query: the engine's own face queries (people in the store now, the
// newest visit of a face, the identity data of a face), answered through the
// exported functions on an opened engine.
#include <sqlite3.h>

#include <cstdio>
#include <string>

#include "cli.h"

namespace tallyra_cli {

namespace {

// The count is printed just after TLX_OK; otherwise the status goes to stderr and the result is 1,
// which cmd_query hands on.
int stay_list() {
    int32_t count = 0;
    int32_t rc = tlx_get_stay_list(&count);
    if (rc != TLX_OK) {
        fprintf(stderr, "tallyra query stay-list: the engine answered %s\n",
                status_text(rc).c_str());
        return 1;
    }
    printf("people in the store now: %d\n", count);
    return 0;
}

const char* gender_name(int gender) {
    return gender == 1 ? "male" : gender == 2 ? "female" : "unknown";
}

// Group ids with a meaning of their own; others are named by the engine.
std::string group_text(int id, const std::string& name) {
    // A name from the engine wins over the fixed text, which fills in when the name is empty. Id 7
    // named "VIP" gives "7 (VIP)", and id 7 without a name gives plain "7".
    std::string fixed = id == TLX_FACE_GROUP_UNKNOWN       ? "unknown face"
                        : id == TLX_FACE_GROUP_AUTO_ENROLL ? "auto-enrolled"
                                                           : "";
    std::string shown = !name.empty() ? name : fixed;
    return std::to_string(id) + (shown.empty() ? "" : " (" + shown + ")");
}

int last_visit(const std::string& device, const std::string& uuid) {
    LastFaceLogA v = tlx_query_last_face_log2A(device.c_str(), uuid.c_str());
    // The query returns a structure and no status, so "none" is read from the fields: both the
    // face id and the entry time must be blank. tm_year counts from 1900, so 0 serves as "not
    // set", here and for the two times below.
    if (v.face_id == 0 && v.in_time.tm_year == 0) {
        fprintf(stderr, "tallyra query last-visit: no current visit of %s\n", uuid.c_str());
        return 1;
    }
    // The precision caps the output at the array's size, so the uuid need not end in a zero byte.
    printf("face uuid:  %.*s\n", static_cast<int>(sizeof v.face_uuid), v.face_uuid);
    printf("face id:    %d\n", v.face_id);
    printf("age:        %u\n", static_cast<unsigned>(v.age));
    printf("gender:     %s\n", gender_name(v.gender));
    printf("in:         %s\n", v.in_time.tm_year ? format_local_time(v.in_time).c_str() : "-");
    printf("out:        %s\n",
           v.out_time.tm_year ? format_local_time(v.out_time).c_str() : "- (still in the store)");
    printf("stay:       %d s\n", v.stay_time);
    printf("amount:     %d.%02d\n", v.amount / 100, (v.amount < 0 ? -v.amount : v.amount) % 100);
    return 0;
}

// Age and gender of a face from its FACE_DATA row; false when it has none.
bool face_data(const std::string& db_path, const std::string& uuid, int& age, int& gender) {
    // Uses a read-only connection of its own, beside the engine's. A failed open or prepare also
    // ends in false, and age and gender are then left as the caller set them.
    sqlite3* db = nullptr;
    bool found = false;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "select AGE, GENDER from FACE_DATA where FACE_UUID = ?", -1, &st,
                               nullptr) == SQLITE_OK) {
            sqlite3_bind_text(st, 1, uuid.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(st) == SQLITE_ROW) {
                age = sqlite3_column_int(st, 0);
                gender = sqlite3_column_int(st, 1);
                found = true;
            }
        }
        // The statement must go before the connection, since sqlite3_close refuses while one is
        // pending. Both calls accept null, and a failed open may still leave a handle to close, so
        // they run on the failure paths too.
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return found;
}

// Joins two sources: the engine gives name, ids, group and Wiegand bytes, while age and gender
// come straight from the FACE_DATA row.
int face(const std::string& db_path, const std::string& uuid) {
    FaceExtraData d = tlx_query_face_extra_dataA(uuid.c_str());
    int age = 0, gender = 0;
    bool known = face_data(db_path, uuid, age, gender);
    std::string name = utf16_to_utf8(d.name, 256);
    // The engine answers every uuid; one it has never seen comes back as an
    // unknown face without a name.
    if (!d.valid || (!known && name.empty() && d.group_id == TLX_FACE_GROUP_UNKNOWN)) {
        fprintf(stderr, "tallyra query face: no face %s in the database\n", uuid.c_str());
        return 1;
    }
    printf("face uuid:  %s\n", uuid.c_str());
    printf("name:       %s\n", name.empty() ? "-" : name.c_str());
    printf("id:         %s\n", utf16_to_utf8(d.id, 256).c_str());
    printf("id2:        %s\n", utf16_to_utf8(d.id2, 256).c_str());
    printf("group:      %s\n", group_text(d.group_id, utf16_to_utf8(d.group_name, 256)).c_str());
    // A face can pass the check above without a row, by its name or group; its age and gender are
    // then left out instead of shown as 0 and unknown.
    if (known) {
        printf("age:        %d\n", age);
        printf("gender:     %s\n", gender_name(gender));
    }
    printf("wiegand:    ");
    // Bounded by the reported length and by 64, whichever is smaller. Two hex digits a byte: 0x0a,
    // 0xff prints "0aff".
    for (int i = 0; i < d.wiegand_len && i < 64; ++i) printf("%02x", d.wiegand[i]);
    printf("%s\n", d.wiegand_len ? "" : "-");
    return 0;
}

}  // namespace

int cmd_query(const Options& o) {
    const std::string what = o.args.empty() ? "" : o.args[0];
    // The number of arguments, subcommand included: 1 for stay-list, 2 for those that take a UUID,
    // 0 for an unknown word. Checking it here is what lets the code below read args[1].
    size_t want = what == "stay-list" ? 1 : (what == "last-visit" || what == "face") ? 2 : 0;
    if (want == 0 || o.args.size() != want) {
        fprintf(stderr,
                "tallyra query: usage: tallyra query stay-list | last-visit UUID | face UUID\n");
        return 2;
    }
    // Never null when called, because a nonzero want means one of the three names matched. A new
    // subcommand needs an entry both in want and here.
    int (*run)(const Options&) = nullptr;
    if (what == "stay-list") run = [](const Options&) { return stay_list(); };
    if (what == "last-visit")
        run = [](const Options& opt) { return last_visit(local_device_id(opt), opt.args[1]); };
    if (what == "face") run = [](const Options& opt) { return face(opt.db, opt.args[1]); };
    // The steps run in this order and stop at the first failure, so the engine is opened last and
    // nothing needs closing on this return.
    if (!require_database(o) || !prepare_app_dir(o, 4) || !open_engine(o, true)) return 1;
    int rc = run(o);
    // The result is kept first so that the engine is closed after a failed query as well.
    tlx_close_db();
    return rc;
}

}  // namespace tallyra_cli
