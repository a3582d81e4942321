// The exported last-visit queries: the face's current visit, as found by the
// visit tracker's lookup, copied into the caller's narrow or wide record.
#include <cstring>
#include <exception>

#include "core/config/config.h"
#include "core/engine/engine.h"
#include "core/util/util.h"
#include "records/face/face.h"
#include "records/face/identity.h"
#include "records/summary/summary.h"
#include "tallyra.h"

namespace tlx {
namespace {

// The visit's broken-down time reaches the caller field by field; TlxTime
// and struct tm share the field names.
template <typename Time>
TlxTime caller_time(const Time& t) {
    TlxTime out;
    out.tm_sec = t.tm_sec;
    out.tm_min = t.tm_min;
    out.tm_hour = t.tm_hour;
    out.tm_mday = t.tm_mday;
    out.tm_mon = t.tm_mon;
    out.tm_year = t.tm_year;
    out.tm_wday = t.tm_wday;
    out.tm_yday = t.tm_yday;
    out.tm_isdst = t.tm_isdst;
    return out;
}

// Everything but the texts, which each variant writes in its own encoding.
template <typename Record>
void fill_numbers(Record& out, const FaceVisit& v) {
    out.face_id = v.face_id;
    out.age = static_cast<uint16_t>(v.age);
    out.gender = v.gender;
    out.in_time = caller_time(v.in_time);
    out.out_time = caller_time(v.out_time);
    out.stay_time = v.stay_time;
    out.amount = v.amount_cents;
}

// The visit lookup works on the engine's connection under the database lock;
// without a connection it finds no visit.
FaceVisit last_visit(const std::string& device_id, const std::string& face_uuid) {
    EngineState& e = engine();
    std::shared_ptr<const Config> cfg = config();
    std::lock_guard<std::recursive_mutex> hold(e.db_lock);
    return tlx_query_last_face_log8(e.connection.get(), *cfg, device_id, face_uuid);
}

template <typename Record>
void log_visit(const char* tag, const Record& out) {
    log("%s: FaceID(%d) InTime(%s) OutTime(%s) Trans(%f)", tag, out.face_id,
        format_time(to_tm(out.in_time)).c_str(), format_time(to_tm(out.out_time)).c_str(),
        out.amount / 100.0);
}

}  // namespace
}  // namespace tlx

using namespace tlx;

extern "C" {

TLX_API LastFaceLogA tlx_query_last_face_log2A(const char* device_id, const char* face_uuid) {
    LastFaceLogA out;
    std::memset(&out, 0, sizeof out);
    try {
        if (device_id == nullptr || face_uuid == nullptr) {
            log("tlx_query_last_face_log2A: device_id or face_uuid is null");
            return out;
        }
        FaceVisit v = last_visit(ansi_to_utf8(device_id), ansi_to_utf8(face_uuid));
        put_field_ansi(out.device_id, sizeof out.device_id, v.device_id);
        put_field_ansi(out.face_uuid, sizeof out.face_uuid, v.face_uuid);
        fill_numbers(out, v);
        log_visit("tlx_query_last_face_log2A", out);
    } catch (const std::exception& ex) {
        log("tlx_query_last_face_log2A: %s", ex.what());
        std::memset(&out, 0, sizeof out);
    }
    return out;
}

TLX_API LastFaceLogW tlx_query_last_face_log2W(const tlx_wchar* device_id,
                                               const tlx_wchar* face_uuid) {
    LastFaceLogW out;
    std::memset(&out, 0, sizeof out);
    try {
        if (device_id == nullptr || face_uuid == nullptr) {
            log("tlx_query_last_face_log2W: device_id or face_uuid is null");
            return out;
        }
        FaceVisit v =
            last_visit(utf16_to_utf8(u16_from(device_id)), utf16_to_utf8(u16_from(face_uuid)));
        put_field16(out.device_id, sizeof out.device_id / sizeof(tlx_wchar), v.device_id);
        put_field16(out.face_uuid, sizeof out.face_uuid / sizeof(tlx_wchar), v.face_uuid);
        fill_numbers(out, v);
        log_visit("tlx_query_last_face_log2W", out);
    } catch (const std::exception& ex) {
        log("tlx_query_last_face_log2W: %s", ex.what());
        std::memset(&out, 0, sizeof out);
    }
    return out;
}

}  // extern "C"
