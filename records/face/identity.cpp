// Face identity: the FaceExtraData lookup and the process-wide face cache in
// front of it, the exported identity queries and cache refresh, and the
// count of people in the store now (open visits touched today).
#include "records/face/identity.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <unordered_map>

#include "core/crypto/crypto.h"
#include "core/db/db.h"
#include "core/engine/engine.h"

namespace tlx {

const char* const kFaceExtraDataSql =
    "select FACE_DATA.FACE_GROUP, FACE_EXTRA_DATA.*, FACE_GROUP.* from FACE_DATA left join "
    "FACE_EXTRA_DATA on FACE_DATA.FACE_UUID = FACE_EXTRA_DATA.FACE_UUID left join FACE_GROUP on "
    "FACE_DATA.FACE_GROUP = FACE_GROUP.FACE_GROUP_ID where FACE_DATA.FACE_UUID = ?";

const char* const kStayListSql =
    "select * from FACE_RECOGNITION_DETAIL left join FACE_EXTRA_DATA on "
    "FACE_RECOGNITION_DETAIL.FACE_UUID = FACE_EXTRA_DATA.FACE_UUID where LAST_UPDATE_TIME >= ? "
    "AND LAST_UPDATE_TIME <= ? AND OUT_TIME IS NULL";

namespace {

constexpr int32_t kUnknownGroup = 10000;
constexpr size_t kTextUnits = 256;

// A cached identity keeps only the used part of each field (about a tenth
// of the record's 2 KB): the cache is never trimmed, and an installation
// that sees many faces once each would otherwise fill memory, and pay for
// touching fresh pages on every first sighting. The record it gives back
// is byte for byte the one that was stored.
struct CachedIdentity {
    int32_t valid = 0;
    int32_t group_id = 0;
    std::u16string name, id, id2, group_name;
    std::string wiegand;
};

// A text field up to its terminating zero; the lookup fills the field with
// text that holds no zero unit, and the rest of the field is zero.
std::u16string used_part(const tlx_wchar (&field)[256]) {
    size_t n = 0;
    while (n < 256 && field[n] != 0) ++n;
    return std::u16string(field, field + n);
}

void put_used_part(tlx_wchar (&field)[256], const std::u16string& part) {
    std::copy(part.begin(), part.begin() + std::min<size_t>(part.size(), 256), field);
}

CachedIdentity pack(const FaceExtraData& rec) {
    CachedIdentity c;
    c.valid = rec.valid;
    c.group_id = rec.group_id;
    c.name = used_part(rec.name);
    c.id = used_part(rec.id);
    c.id2 = used_part(rec.id2);
    c.group_name = used_part(rec.group_name);
    c.wiegand.assign(reinterpret_cast<const char*>(rec.wiegand),
                     std::min<size_t>(rec.wiegand_len, sizeof rec.wiegand));
    return c;
}

struct FaceCache {
    RwLock lock;
    std::unordered_map<std::string, CachedIdentity> entries;
    std::mutex hook_mu;
    std::function<void(const std::string&)> sync_hook;
};

// Lives for the whole process: closing the engine keeps what was learnt.
FaceCache& face_cache() {
    static FaceCache* cache = new FaceCache;
    return *cache;
}

// A cached statement left on a row keeps the connection inside a read
// transaction; resetting it when the read is done lets later reads see new
// rows and lets the writer's checkpoint truncate the log.
class ResetWhenDone {
  public:
    explicit ResetWhenDone(CppSQLite3Statement& st) : st_(st) {}
    ~ResetWhenDone() {
        try {
            st_.reset();
        } catch (CppSQLite3Exception&) {
            // The step that failed has been reported already.
        }
    }
    ResetWhenDone(const ResetWhenDone&) = delete;
    ResetWhenDone& operator=(const ResetWhenDone&) = delete;

  private:
    CppSQLite3Statement& st_;
};

FaceExtraData zero_record() {
    FaceExtraData rec;
    std::memset(&rec, 0, sizeof rec);
    return rec;
}

FaceExtraData unpack(const CachedIdentity& c) {
    FaceExtraData rec = zero_record();
    rec.valid = c.valid;
    rec.group_id = c.group_id;
    put_used_part(rec.name, c.name);
    put_used_part(rec.id, c.id);
    put_used_part(rec.id2, c.id2);
    put_used_part(rec.group_name, c.group_name);
    rec.wiegand_len = static_cast<uint8_t>(c.wiegand.size());
    std::memcpy(rec.wiegand, c.wiegand.data(), c.wiegand.size());
    return rec;
}

}  // namespace

void put_field16(tlx_wchar* field, size_t units, const std::string& utf8) {
    if (field == nullptr || units == 0) return;
    std::u16string text = utf8_to_utf16(utf8);
    size_t n = text.size() < units - 1 ? text.size() : units - 1;
    // Never keep the first half of a surrogate pair without its second half.
    if (n > 0 && n < text.size() && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    std::memcpy(field, text.data(), n * sizeof(tlx_wchar));
    field[n] = 0;
}

void put_field_ansi(char* field, size_t bytes, const std::string& utf8) {
    if (field == nullptr || bytes == 0) return;
    std::string ansi = utf8_to_ansi(utf8);
    // The code page may widen or narrow each character: shorten the UTF-8
    // source a character at a time until its converted form fits.
    for (size_t max = utf8.size(); ansi.size() > bytes - 1 && max > 0;) {
        std::string cut = utf8_cut(utf8, max - 1);
        max = cut.size();
        ansi = utf8_to_ansi(cut);
    }
    if (ansi.size() > bytes - 1) ansi.clear();
    std::memcpy(field, ansi.data(), ansi.size());
    field[ansi.size()] = '\0';
}

RwLock& face_cache_lock() {
    return face_cache().lock;
}

FaceExtraData tlx_query_face_extra_data8(const std::string& face_uuid) {
    FaceCache& cache = face_cache();
    FaceExtraData rec = zero_record();
    {
        SharedHold hold(cache.lock);
        auto it = cache.entries.find(face_uuid);
        if (it != cache.entries.end() && it->second.valid == 1) return unpack(it->second);
    }

    EngineState& e = engine();
    std::lock_guard<std::recursive_mutex> db_hold(e.db_lock);
    if (!e.connection) return rec;

    log("tlx_query_face_extra_data8: face_uuid(%s)", face_uuid.c_str());
    rec.valid = 1;
    rec.group_id = kUnknownGroup;
    put_field16(rec.group_name, kTextUnits, "Unknown");
    try {
        CppSQLite3Statement& st = e.connection->cached(kFaceExtraDataSql);
        ResetWhenDone done(st);
        bind_args(st, {face_uuid});
        CppSQLite3Query q = st.execQuery();
        if (q.eof()) return rec;

        // The first column of each name, found in one pass over the columns
        // (the lookup runs for every face a rule test sees).
        const char* const names[] = {"NAME", "ID", "ID2", "FACE_GROUP_NAME", "WIEGAND"};
        int cols[5] = {-1, -1, -1, -1, -1};
        for (int i = q.numFields() - 1; i >= 0; --i) {
            const char* col = q.fieldName(i);
            for (int k = 0; k < 5; ++k)
                if (col && std::strcmp(col, names[k]) == 0) cols[k] = i;
        }
        auto text = [&](int k) {
            return q.getStringField(cols[k] >= 0 ? cols[k] : q.fieldIndex(names[k]), "");
        };
        put_field16(rec.name, kTextUnits, text(0));
        put_field16(rec.id, kTextUnits, text(1));
        put_field16(rec.id2, kTextUnits, text(2));
        // The default "Unknown" must not linger behind a shorter name.
        std::memset(rec.group_name, 0, sizeof rec.group_name);
        put_field16(rec.group_name, kTextUnits, text(3));
        rec.group_id = q.getIntField(0, 0);

        // The decoded code is an access credential: only its length is logged.
        std::string code = base64_decode(text(4));
        log("tlx_query_face_extra_data8: Wiegand Code Base64(***) bin len(%d)",
            static_cast<int>(code.size()));
        if (code.size() > sizeof rec.wiegand) {
            log("tlx_query_face_extra_data8: Wiegand Code of %d bytes cut to %d",
                static_cast<int>(code.size()), static_cast<int>(sizeof rec.wiegand));
            code.resize(sizeof rec.wiegand);
        }
        rec.wiegand_len = static_cast<uint8_t>(code.size());
        std::memcpy(rec.wiegand, code.data(), code.size());
    } catch (CppSQLite3Exception& ex) {
        log_db_error("tlx_query_face_extra_data8", ex);
        return rec;
    }

    CachedIdentity entry = pack(rec);
    ExclusiveHold hold(cache.lock);
    cache.entries[face_uuid] = std::move(entry);
    return rec;
}

void face_cache_refresh(const std::string& face_uuid) {
    FaceCache& cache = face_cache();
    {
        ExclusiveHold hold(cache.lock);
        if (face_uuid.empty())
            cache.entries.clear();
        else
            cache.entries.erase(face_uuid);
    }
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard<std::mutex> lock(cache.hook_mu);
        hook = cache.sync_hook;
    }
    if (hook) hook(face_uuid);
}

void set_face_cache_refresh_hook(std::function<void(const std::string& face_uuid)> hook) {
    FaceCache& cache = face_cache();
    std::lock_guard<std::mutex> lock(cache.hook_mu);
    cache.sync_hook = std::move(hook);
}

}  // namespace tlx

using namespace tlx;

extern "C" {

TLX_API FaceExtraData tlx_query_face_extra_dataA(const char* face_uuid) {
    try {
        if (face_uuid == nullptr) {
            log("tlx_query_face_extra_dataA: face_uuid is null");
            return zero_record();
        }
        return tlx_query_face_extra_data8(ansi_to_utf8(face_uuid));
    } catch (const std::exception& ex) {
        log("tlx_query_face_extra_dataA: %s", ex.what());
        return zero_record();
    }
}

TLX_API FaceExtraData tlx_query_face_extra_dataW(const tlx_wchar* face_uuid) {
    try {
        if (face_uuid == nullptr) {
            log("tlx_query_face_extra_dataW: face_uuid is null");
            return zero_record();
        }
        return tlx_query_face_extra_data8(utf16_to_utf8(u16_from(face_uuid)));
    } catch (const std::exception& ex) {
        log("tlx_query_face_extra_dataW: %s", ex.what());
        return zero_record();
    }
}

TLX_API int32_t tlx_refresh_face_cache(const char* face_uuid) {
    try {
        std::string uuid = face_uuid ? face_uuid : "";
        log("tlx_refresh_face_cache: face_uuid(%s)", uuid.c_str());
        face_cache_refresh(uuid);
    } catch (const std::exception& ex) {
        log("tlx_refresh_face_cache: %s", ex.what());
    }
    return TLX_OK;
}

TLX_API int32_t tlx_get_stay_list(int32_t* count) {
    EngineState& e = engine();
    std::lock_guard<std::recursive_mutex> db_hold(e.db_lock);
    if (count) *count = 0;
    if (!e.connection) return TLX_ERR_NOT_OPEN;

    time_t now = time(nullptr);
    struct tm day;
    std::memset(&day, 0, sizeof day);
    localtime_r(&now, &day);
    std::string to = format_time(day);
    day.tm_hour = day.tm_min = day.tm_sec = 0;
    std::string from = format_time(day);
    try {
        CppSQLite3Statement& st = e.connection->cached(kStayListSql);
        ResetWhenDone done(st);
        bind_args(st, {from, to});
        int32_t n = 0;
        for (CppSQLite3Query q = st.execQuery(); !q.eof(); q.nextRow()) ++n;
        if (count) *count = n;
    } catch (CppSQLite3Exception& ex) {
        log_db_error("tlx_get_stay_list", ex);
    } catch (const std::exception& ex) {
        log("tlx_get_stay_list: %s", ex.what());
    }
    return TLX_OK;
}

}  // extern "C"
