// tallyra query: the engine's own face queries (people in the store now, the
// newest visit of a face, the identity data of a face), answered through the
// exported functions on an opened engine.
#include <cstdio>
#include <string>

#include "cli.h"

namespace tallyra_cli {

namespace {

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

int last_visit(const std::string& device, const std::string& uuid) {
    LastFaceLogA v = tlx_query_last_face_log2A(device.c_str(), uuid.c_str());
    if (v.face_id == 0 && v.in_time.tm_year == 0) {
        printf("no current visit of %s\n", uuid.c_str());
        return 1;
    }
    printf("face uuid:  %.*s\n", static_cast<int>(sizeof v.face_uuid), v.face_uuid);
    printf("face id:    %d\n", v.face_id);
    printf("age:        %u\n", static_cast<unsigned>(v.age));
    printf("gender:     %d\n", v.gender);
    printf("in:         %s\n", v.in_time.tm_year ? format_local_time(v.in_time).c_str() : "-");
    printf("out:        %s\n",
           v.out_time.tm_year ? format_local_time(v.out_time).c_str() : "- (still in the store)");
    printf("stay:       %d s\n", v.stay_time);
    printf("amount:     %d.%02d\n", v.amount / 100, (v.amount < 0 ? -v.amount : v.amount) % 100);
    return 0;
}

int face(const std::string& uuid) {
    FaceExtraData d = tlx_query_face_extra_dataA(uuid.c_str());
    if (!d.valid) {
        fprintf(stderr, "tallyra query face: the engine gave no answer for %s\n", uuid.c_str());
        return 1;
    }
    printf("face uuid:  %s\n", uuid.c_str());
    printf("name:       %s\n", utf16_to_utf8(d.name, 256).c_str());
    printf("id:         %s\n", utf16_to_utf8(d.id, 256).c_str());
    printf("id2:        %s\n", utf16_to_utf8(d.id2, 256).c_str());
    printf("group:      %d %s\n", d.group_id, utf16_to_utf8(d.group_name, 256).c_str());
    printf("wiegand:    ");
    for (int i = 0; i < d.wiegand_len && i < 64; ++i) printf("%02x", d.wiegand[i]);
    printf("%s\n", d.wiegand_len ? "" : "-");
    return 0;
}

}  // namespace

int cmd_query(const Options& o) {
    const std::string what = o.args.empty() ? "" : o.args[0];
    size_t want = what == "stay-list" ? 1 : (what == "last-visit" || what == "face") ? 2 : 0;
    if (want == 0 || o.args.size() != want) {
        fprintf(stderr, "usage: tallyra query stay-list | last-visit UUID | face UUID\n");
        return 2;
    }
    int (*run)(const Options&) = nullptr;
    if (what == "stay-list") run = [](const Options&) { return stay_list(); };
    if (what == "last-visit")
        run = [](const Options& opt) { return last_visit(local_device_id(opt), opt.args[1]); };
    if (what == "face") run = [](const Options& opt) { return face(opt.args[1]); };
    if (!prepare_app_dir(o, 4) || !open_engine(o)) return 1;
    int rc = run(o);
    tlx_close_db();
    return rc;
}

}  // namespace tallyra_cli
