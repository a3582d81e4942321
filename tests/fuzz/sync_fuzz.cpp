// libFuzzer harness for the master-side mapping of sync objects: arbitrary
// text in, a record or a refusal out, never a crash. The first byte picks
// the form: the text alone, the text as one record of an insert_record
// command (each element mapped, as the master does), or the text with an
// obj_type member in front so every type's members are reached. Built and
// run like api_fuzz.cpp; no engine is opened (the mapping is pure).
#include <json/json.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "sync/sync.h"

namespace {

// Touches what a record holds, so the sanitizers see every field read.
size_t consume(const tlx::SyncRecord& r) {
    size_t n = r.snapshot_name.size() + r.snapshot_64.size() + r.device.device_id.size() +
               r.device.device_name.size() + r.device.description.size() +
               r.camera.cam_name.size() + static_cast<size_t>(r.camera.cam_idx);
    if (r.command) n += r.command->device_id.size();
    return n;
}

void check(int result, const tlx::SyncRecord& r) {
    // A record carries what its type needs; a refusal or an ignored type
    // carries nothing.
    if (result == tlx::SYNC_MAP_RECORD) {
        bool device_like =
            r.obj_type == tlx::SYNC_OBJ_DEVICE_INFO || r.obj_type == tlx::SYNC_OBJ_CAMERA_INFO;
        if (device_like != (r.command == nullptr)) abort();
        if (r.command && r.kind < 0) abort();
    } else if (r.command) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setenv("TLX_LOG", "none", 1);
    if (size < 1) return 0;
    uint8_t mode = data[0];
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    tlx::SyncRecord rec;
    volatile size_t sink = 0;
    switch (mode % 3) {
        case 0: {
            int rc = tlx::sync_object_to_record(text, &rec);
            check(rc, rec);
            sink = sink + consume(rec);
            break;
        }
        case 1: {
            Json::Value cmd;
            if (!tlx::sync_json_parse(tlx::sync_insert_record_text(text), &cmd)) break;
            const Json::Value& records = cmd["param"]["records"];
            if (!records.isArray()) abort();
            for (Json::ArrayIndex i = 0; i < records.size(); ++i) {
                int rc = tlx::sync_object_to_record(records[i], &rec);
                check(rc, rec);
                sink = sink + consume(rec);
            }
            break;
        }
        default: {
            std::string typed = "{\"obj_type\":" + std::to_string(1 + (mode / 3) % 12) + "," + text;
            int rc = tlx::sync_object_to_record(typed, &rec);
            check(rc, rec);
            sink = sink + consume(rec);
            break;
        }
    }
    (void)sink;
    return 0;
}
