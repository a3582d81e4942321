// Identity of enrolled faces: the lookup of a face uuid's name, identifiers,
// group and Wiegand code, and the process-wide cache that serves repeated
// lookups. The face executor, plug-ins, the welcome box and the sync server
// call the lookup; hosts reach it through tlx_query_face_extra_dataA/W.
#pragma once

#include <functional>
#include <string>

#include "core/util/util.h"
#include "tallyra.h"

namespace tlx {

// Guards the face cache and the repeat-suppression map of the face intake.
// Lock order: taken after the database lock, and never held while the
// database lock is requested.
RwLock& face_cache_lock();

// Identity of a face uuid (UTF-8). A cache hit answers without database work,
// also while the engine is closed. Otherwise, with the engine open, it reads
// the database: a face in FACE_DATA is cached; a face that is not is
// reported as valid with group 10000 "Unknown" and not cached. With the
// engine closed and no cache entry the result is all zero (valid 0).
FaceExtraData tlx_query_face_extra_data8(const std::string& face_uuid);

// Removes the entry of one uuid, or every entry for an empty uuid, from this
// cache and from the one registered below.
void face_cache_refresh(const std::string& face_uuid);

// The sync server keeps a face cache of its own; it registers how to drop
// entries from it (empty uuid: all). An empty function unregisters.
void set_face_cache_refresh_hook(std::function<void(const std::string& face_uuid)> hook);

// UTF-8 text into a caller's fixed field of units (or bytes): at most
// units - 1 of them, cut at a character boundary, NUL-terminated. The narrow
// form writes the ANSI code page. Bytes after the text are left as they are.
void put_field16(tlx_wchar* field, size_t units, const std::string& utf8);
void put_field_ansi(char* field, size_t bytes, const std::string& utf8);

// The identity and stay-list statements, exposed so their query plans can be
// checked against the schema.
extern const char* const kFaceExtraDataSql;
extern const char* const kStayListSql;

}  // namespace tlx
