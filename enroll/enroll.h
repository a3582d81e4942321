// The registry of enrolled faces and the face event list: the tlx2_
// enrolment and event-list exports (declared in tallyra.h) run on a
// connection the caller opened. Beside them, the pieces other subsystems
// use: the enrolment picture of a face, the files kept under enroll_pic,
// and the one-message exchange with the local helper service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tlx {

// The plain enrolment picture of a face, with its timestamp (the current
// time when there is none). Reads FACE_ENROLL_PIC on the engine's
// connection under the database lock, then falls back to the file
// enroll_pic/<uuid>/enroll.jpg (or enroll.jpg.enc, deciphered) in the data
// directory. Empty when there is no picture.
std::string load_enroll_picture(const std::string& face_uuid, int32_t* timestamp);

// <data directory>/enroll_pic/<uuid>/<name> for the engine's database path;
// empty when face_uuid is not a uuid text, so a caller's text can never
// reach outside that folder.
std::string enroll_pic_file(const std::string& face_uuid, const std::string& name);

// The local helper service listens for UDP on the loopback address.
constexpr int kHelperPort = 5150;
constexpr int kHelperReplyWaitMs = 15000;
constexpr uint32_t kHelperMagic = 0x5150;
constexpr uint32_t kHelperFaceGroupsChanged = 2;

// Sends one request to the helper and waits up to timeout_ms for a reply of
// at most reply_capacity bytes (its content is not used). True when a reply
// came. A helper that is not running costs no wait: the loopback port
// refuses at once.
bool exec_retail_msg(const std::string& request, size_t reply_capacity, int timeout_ms);

// The 16-byte "face groups changed" request: magic, command, total length
// and 0, each a 32-bit little-endian integer.
std::string face_groups_changed_request();

}  // namespace tlx
