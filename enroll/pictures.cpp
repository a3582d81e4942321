// Enrolment pictures: FACE_ENROLL_PIC rows with their feature vectors, the
// picture held enciphered in CONTENT and named "<md5>.jpg.enc" in PATH; the
// engine-side reader of a face's enrolment picture (for plug-ins, the
// welcome box and the sync server) with its fallback files under
// enroll_pic in the data directory.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>

#include "core/crypto/crypto.h"
#include "core/db/db.h"
#include "core/engine/engine.h"
#include "core/provisioning/provisioning.h"
#include "core/util/util.h"
#include "enroll/enroll.h"
#include "enroll/list_util.h"
#include "records/face/face.h"
#include "tallyra.h"

namespace tlx {

namespace {

// Keeps enrolment pictures and their feature vectors in FACE_ENROLL_PIC, enciphering on the way in
// and deciphering on the way out. The name in PATH links the two directions: writing gives it the
// enciphered form, and both readers test it to decide whether CONTENT must be deciphered. The
// exported calls use the caller's connection, whereas the loader for other engine parts uses the
// engine's own under its lock and falls back to files. This limit bounds both filling and freeing
// a picture list, so it must fit the list's items array.
constexpr int kPicturesPerFace = 5;

// Accepts exactly 32 hex digits in either case. The text is stored as given, without changing
// case, so a later delete by digest should pass the same spelling. The cast is needed because
// isxdigit is undefined for negative char values.
bool is_md5_text(const std::string& text) {
    if (text.size() != 32) return false;
    for (char c : text) {
        if (!isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// An engine-allocated copy of bytes (null for none); the buffer is padded
// to whole 32-bit floats so a feature block of odd length is still safe to
// read as floats up to its end.
unsigned char* copy_out(const void* data, size_t len, uint32_t* size) {
    *size = 0;
    if (data == nullptr || len == 0 || len > UINT32_MAX) return nullptr;
    // Rounds up to a multiple of 4: 5 bytes get a buffer of 8 with three zero bytes at the end.
    // The reported size stays 5, so callers never see the padding as data.
    auto* buf = static_cast<unsigned char*>(calloc(1, (len + 3) / 4 * 4));
    if (buf == nullptr) return nullptr;
    memcpy(buf, data, len);
    *size = static_cast<uint32_t>(len);
    return buf;
}

// The pointers are cleared after freeing, so a second call on the same image does nothing. The
// sizes keep their old values.
void free_image(FaceEnrollImage& img) {
    free(img.content);
    free(img.features);
    img.content = nullptr;
    img.features = nullptr;
}

// Nothing reads the value; initialising it runs the lambda when the library loads, and that
// installs the picture hook. Removing the constant would leave the hook unset. Hook callers get
// the picture without its timestamp.
const bool kRegistered = [] {
    face_consumers().enroll_picture = [](const std::string& face_uuid) {
        int32_t timestamp = 0;
        return load_enroll_picture(face_uuid, &timestamp);
    };
    return true;
}();

}  // namespace

// The uuid becomes a directory name, giving enroll_pic/<uuid>/<name> under the data directory.
// Text that is not a uuid yields an empty path, which callers must treat as no file. The database
// path is copied under the lock, which is released before the path is built.
std::string enroll_pic_file(const std::string& face_uuid, const std::string& name) {
    if (!is_uuid_text(face_uuid)) return "";
    std::string db_path;
    {
        EngineState& e = engine();
        std::lock_guard<std::recursive_mutex> hold(e.db_lock);
        db_path = e.db_path;
    }
    return path_join(path_join(path_join(data_dir(db_path), "enroll_pic"), face_uuid), name);
}

// Tries the database row first and the files only when no row gave content. An empty result means
// that no picture could be loaded; the timestamp is filled in even then. Errors are logged and not
// passed on.
std::string load_enroll_picture(const std::string& face_uuid, int32_t* timestamp) {
    // The current time is the default, and it stays when the row's TIMESTAMP is null, the file
    // time cannot be read or there is no picture.
    int32_t stamp = static_cast<int32_t>(time(nullptr));
    std::string picture;
    bool from_db = false;
    {
        EngineState& e = engine();
        std::lock_guard<std::recursive_mutex> hold(e.db_lock);
        if (e.connection) {
            try {
                // There is no ordering, so for a face with several pictures this is whichever row
                // SQLite returns first.
                CppSQLite3Statement st = e.connection->compileStatement(
                    "select * from FACE_ENROLL_PIC where FACE_UUID = ? limit 1");
                bind_args(st, {face_uuid});
                CppSQLite3Query q = st.execQuery();
                if (!q.eof() && !q.fieldIsNull("CONTENT")) {
                    int len = 0;
                    const unsigned char* blob = q.getBlobField("CONTENT", len);
                    if (blob != nullptr && len > 0) {
                        std::string content(reinterpret_cast<const char*>(blob),
                                            static_cast<size_t>(len));
                        if (is_enciphered_name(q.getStringField("PATH", "")))
                            decipher_picture(picture_key(), content, picture);
                        else
                            picture = std::move(content);
                        stamp = q.getIntField("TIMESTAMP", stamp);
                        from_db = true;
                    }
                }
            } catch (CppSQLite3Exception& ex) {
                log_db_error("load_enroll_picture", ex);
            } catch (const std::exception& ex) {
                log("load_enroll_picture: %s", ex.what());
            }
        }
    }
    if (!from_db) {
        // Runs after the lock is released, so file reading does not hold up other users of the
        // engine's connection. The plain file wins when both exist; the .enc name is tried just
        // when enroll.jpg is missing.
        std::string plain = enroll_pic_file(face_uuid, "enroll.jpg");
        std::string file = plain;
        if (!file.empty() && !file_exists(file)) file = plain + ".enc";
        int64_t mtime = 0;
        if (!file.empty() && file_exists(file)) {
            if (file_mtime(file, &mtime)) stamp = static_cast<int32_t>(mtime);
            picture = read_picture(file);
        }
    }
    if (timestamp != nullptr) *timestamp = stamp;
    return picture;
}

}  // namespace tlx

using namespace tlx;

extern "C" {

// Enciphers the picture and stores it with its features as one row. Oversized data returns
// TLX_ERR_INVALID_ARG, but a failed write is logged and returns TLX_OK. A valid digest from the
// caller is used as it stands, without comparing it to the content.
TLX_API int32_t tlx2_face_enroll_img_update(void* handle, const FaceEnrollImage* image) {
    CppSQLite3DB* db = as_db(handle);
    if (db == nullptr || image == nullptr) return TLX_ERR_INVALID_ARG;
    // The copies are sized by the caller: running out of memory is logged
    // here, never thrown to the caller.
    try {
        std::string uuid = bounded(image->face_uuid, sizeof image->face_uuid);
        std::string plain;
        if (image->content != nullptr && image->content_size > 0)
            plain.assign(reinterpret_cast<const char*>(image->content), image->content_size);
        // The digest names the picture (PATH) and keys its row: a text that is
        // not a digest is replaced by the picture's own MD5.
        std::string md5 = bounded(image->md5, sizeof image->md5);
        if (!is_md5_text(md5)) {
            log("tlx2_face_enroll_img_update: md5 text is not a digest, using the picture's own");
            md5 = md5_hex(plain);
        }
        // Readers judge by this name whether to decipher, so the suffix and the enciphered CONTENT
        // have to change together.
        std::string path = md5 + ".jpg.enc";
        std::string enciphered;
        encipher_picture(picture_key(), plain, enciphered);
        // Exactly features_size bytes; none is a zero-length block.
        const void* features = image->features;
        // A null features pointer forces the length to 0, whatever features_size says, so the bind
        // never reads through null.
        size_t features_size = features != nullptr ? image->features_size : 0;
        // The blob arguments take int lengths. Without this test a larger size would turn negative
        // or wrong in the casts below.
        if (enciphered.size() > INT_MAX || features_size > INT_MAX) {
            log("tlx2_face_enroll_img_update: picture or features too large");
            return TLX_ERR_INVALID_ARG;
        }
        const int64_t now = time(nullptr);
        CppSQLite3Statement st = db->compileStatement(
            "insert or replace into FACE_ENROLL_PIC(FACE_UUID, MD5HASH, PATH, TIMESTAMP, "
            "FACE_FEATURES, CONTENT) values(?, ?, ?, ?, ?, ?)");
        bind_args(st,
                  {uuid, md5, path, now, SqlArg::blob(features, static_cast<int>(features_size)),
                   SqlArg::blob(enciphered.data(), static_cast<int>(enciphered.size()))});
        st.execDML();
    } catch (CppSQLite3Exception& e) {
        log_db_error("tlx2_face_enroll_img_update", e);
    } catch (const std::exception& e) {
        log("tlx2_face_enroll_img_update: picture not stored(%s)", e.what());
    }
    return TLX_OK;
}

// A null md5 deletes all pictures of the face; otherwise just the row with that digest goes. An
// empty md5 is not null and so takes the second path. Deleting nothing still returns TLX_OK.
TLX_API int32_t tlx2_face_enroll_img_delete(void* handle, const char* face_uuid, const char* md5) {
    CppSQLite3DB* db = as_db(handle);
    if (db == nullptr || face_uuid == nullptr) return TLX_ERR_INVALID_ARG;
    try {
        if (md5 == nullptr) {
            CppSQLite3Statement st =
                db->compileStatement("delete from FACE_ENROLL_PIC where FACE_UUID=?");
            bind_args(st, {face_uuid});
            st.execDML();
        } else {
            CppSQLite3Statement st =
                db->compileStatement("delete from FACE_ENROLL_PIC where FACE_UUID=? AND MD5HASH=?");
            bind_args(st, {face_uuid, md5});
            st.execDML();
        }
    } catch (CppSQLite3Exception& e) {
        log_db_error("tlx2_face_enroll_img_delete", e);
    }
    return TLX_OK;
}

// Gives the caller deciphered copies of up to five pictures with their features. A face without
// pictures gets an empty list, and an error part way through gives the pictures completed so far,
// both with TLX_OK. The list must be released with its free call.
TLX_API int32_t tlx2_face_enroll_img_list(void* handle, const char* face_uuid,
                                          FaceEnrollImageList** out) {
    CppSQLite3DB* db = as_db(handle);
    if (db == nullptr || face_uuid == nullptr || out == nullptr) return TLX_ERR_INVALID_ARG;
    auto* list = static_cast<FaceEnrollImageList*>(calloc(1, sizeof(FaceEnrollImageList)));
    if (list == nullptr) return TLX_ERR_INVALID_ARG;
    try {
        CppSQLite3Statement st =
            db->compileStatement("select * from FACE_ENROLL_PIC where FACE_UUID=?");
        bind_args(st, {face_uuid});
        CppSQLite3Query q = st.execQuery();
        for (; !q.eof() && list->count < kPicturesPerFace; q.nextRow()) {
            FaceEnrollImage& img = list->items[list->count];
            put_text(img.face_uuid, sizeof img.face_uuid, face_uuid);
            int len = 0;
            const unsigned char* features = q.getBlobField("FACE_FEATURES", len);
            // SQLite owns the column's bytes and they are valid only while the query stays on this
            // row, so they are copied before moving on. A missing or empty block becomes a null
            // pointer with size 0.
            img.features = copy_out(features, static_cast<size_t>(len), &img.features_size);
            put_text(img.md5, sizeof img.md5, q.getStringField("MD5HASH", ""));
            const unsigned char* blob = q.getBlobField("CONTENT", len);
            std::string stored;
            if (blob != nullptr && len > 0)
                stored.assign(reinterpret_cast<const char*>(blob), static_cast<size_t>(len));
            std::string plain;
            if (is_enciphered_name(q.getStringField("PATH", "")))
                decipher_picture(picture_key(), stored, plain);
            else
                plain = std::move(stored);
            img.content = copy_out(plain.data(), plain.size(), &img.content_size);
            // Counted last, so count covers finished slots only and the handler below can tell
            // which slot was in progress.
            list->count++;
        }
    } catch (CppSQLite3Exception& e) {
        log("tlx2_face_enroll_img_list: error msg: %s", e.errorMessage());
    } catch (const std::exception& e) {
        // The slot being filled is not counted: release what it holds.
        if (list->count < kPicturesPerFace) free_image(list->items[list->count]);
        log("tlx2_face_enroll_img_list: %s", e.what());
    }
    *out = list;
    return TLX_OK;
}

// Frees the buffers of each counted picture and then the list, whose items are part of its own
// block. Unlike the other list free calls, null is reported as an invalid argument.
TLX_API int32_t tlx2_face_enroll_img_list_free(FaceEnrollImageList* list) {
    if (list == nullptr) return TLX_ERR_INVALID_ARG;
    // The count is clamped to 0 to 5 because the caller has had the list in hand; a changed value
    // cannot take the loop outside the items array.
    int32_t n = list->count < 0 ? 0 : list->count;
    if (n > kPicturesPerFace) n = kPicturesPerFace;
    for (int32_t i = 0; i < n; ++i) free_image(list->items[i]);
    free(list);
    return TLX_OK;
}

}  // extern "C"
