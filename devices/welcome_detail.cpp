// The card of a greeting: who the face is, which card its group gets from
// the camera's WELCOME-%02d section of retail.ini, the picture and the two
// text lines.
#include <cstdio>

#include "core/config/ini.h"
#include "core/crypto/crypto.h"
#include "core/util/util.h"
#include "devices/devices.h"
#include "enroll/enroll.h"
#include "records/face/face.h"
#include "records/face/identity.h"

namespace tlx {

namespace {

// Builds the content of a greeting card from a face's identity and the camera's settings.
// welcomebox_get_detail loads retail.ini, queries the face's stored data, and matches its group
// against the kCards table; the matching row gives the colour and the welcome text. Only then are
// the picture and the two lines filled in, so a face without a matching card costs no picture
// read. No state is kept between calls, and an edited retail.ini applies to the next card.
struct CardKey {
    const char* key;
    int32_t bg_color_type;
    const char* text_key;
};

// First match wins.
const CardKey kCards[] = {
    {"card_unknown", 4, "card_unknown_text"},   {"card_guest", 0, "card_guest_text"},
    {"card_vip", 1, "card_vip_text"},           {"card_unwelcome", 3, "card_unwelcome_text"},
    {"card_employee", 2, "card_employee_text"},
};

std::string gender_text(int32_t gender) {
    if (gender == 0) return "Unknown";
    return gender == 1 ? "Male" : "Female";
}

// The entry number comes from line1 or line2 of the section; gender 1 and age 34 under entry 6
// give "Male(34)". The ID fields are passed with their length in elements, not bytes, to bound the
// read.
std::string line_text(int32_t entry, const std::string& name, const FaceExtraData& who, int32_t age,
                      int32_t gender) {
    char buf[64];
    switch (entry) {
        case 1:
            return name;
        case 2:
            return utf16_to_utf8(bounded(who.id, sizeof who.id / sizeof who.id[0]));
        case 3:
            return utf16_to_utf8(bounded(who.id2, sizeof who.id2 / sizeof who.id2[0]));
        case 4:
            return gender_text(gender);
        case 5:
            snprintf(buf, sizeof buf, "%d", age);
            return buf;
        case 6:
            snprintf(buf, sizeof buf, "%s(%d)", gender_text(gender).c_str(), age);
            return buf;
        default:
            return "";
    }
}

std::string enrolment_picture(const std::string& face_uuid) {
    int32_t stamp = 0;
    return load_enroll_picture(face_uuid, &stamp);
}

}  // namespace

WelcomeCardDetail welcomebox_get_detail(const std::string& face_uuid, int32_t age, int32_t gender,
                                        const std::string& snapshot_path, int32_t cam_idx) {
    WelcomeCardDetail d;
    IniFile ini;
    if (!ini.load(path_join(app_dir(), "retail.ini"))) return d;
    char section[32];
    // Sections count from 1: camera 0 reads WELCOME-01.
    snprintf(section, sizeof section, "WELCOME-%02d", cam_idx + 1);

    FaceExtraData who = tlx_query_face_extra_data8(face_uuid);
    int32_t group = who.group_id;
    d.name = utf16_to_utf8(bounded(who.name, sizeof who.name / sizeof who.name[0]));
    d.group =
        " " +
        utf16_to_utf8(bounded(who.group_name, sizeof who.group_name / sizeof who.group_name[0])) +
        " ";
    // Replaced before the text lines are made, so a line set to show the name reads "Unknown" as
    // well.
    if (group == FACE_GROUP_UNKNOWN) d.name = "Unknown";

    const CardKey* card = nullptr;
    for (const CardKey& k : kCards) {
        // If card_guest and card_vip both hold 5, a face of group 5 gets the guest card with
        // colour 0.
        if (ini.get_int(section, k.key, -1) == group) {
            card = &k;
            break;
        }
    }
    // The name and group are filled by now, but colour, texts and picture keep their defaults.
    if (card == nullptr) return d;
    d.bg_color_type = card->bg_color_type;
    d.welcome_text = ini.get(section, card->text_key, "");

    // An unknown face uses its snapshot whatever the section says. A missing "picture" key gives
    // 0, which selects no picture.
    int32_t source = group == FACE_GROUP_UNKNOWN ? 3 : ini.get_int(section, "picture", 0);
    std::string picture;
    if (source == 1) {
        picture = enrolment_picture(face_uuid);
    } else if (source == 2) {
        std::string personal = enroll_pic_file(face_uuid, "personal.jpg");
        log("welcomebox_get_detail: personal(%s)", personal.c_str());
        if (!personal.empty()) picture = read_whole_file(personal);
        if (picture.empty()) picture = enrolment_picture(face_uuid);
    } else if (source == 3) {
        // Deciphered only when the name says the file is enciphered.
        if (!snapshot_path.empty()) picture = read_picture(snapshot_path);
    }
    if (!picture.empty()) d.face_img = base64_encode(picture);

    d.text1 = line_text(ini.get_int(section, "line1", 0), d.name, who, age, gender);
    d.text2 = line_text(ini.get_int(section, "line2", 0), d.name, who, age, gender);
    return d;
}

}  // namespace tlx
