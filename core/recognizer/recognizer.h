// Face recogniser client: the engine's two calls into the face recogniser,
// reloading its settings after every configuration load and comparing a
// face feature against the enrolled faces. The recogniser itself lives
// outside this library; a comparer can be plugged in (the host program or
// tests do), and without one a comparison finds no match.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tlx {

// ---- The comparer's own request and result -----------------------------------
// What a face-comparison client asks for: the feature and the comparer's
// settings, passed through unchanged (their meaning is the comparer's).
constexpr size_t kFfcFeatureMax = 4096;
constexpr int kFfcMaxMatches = 5;
constexpr size_t kFfcNameUnits = 64;

struct FfcRequest {
    std::string features;  // at most kFfcFeatureMax bytes
    uint8_t threshold = 0;
    uint8_t unthreshold = 0;
    uint8_t range = 0;
    uint8_t mode = 0;
    uint8_t auto_enroll = 0;
    uint8_t option = 0;
};

struct FfcMatch {
    std::string uuid;               // enrolled face, at most 39 bytes
    std::u16string name;            // at most kFfcNameUnits - 1 units
    int32_t values[3] = {0, 0, 0};  // comparer-defined match values
    std::string features;           // the matched face's feature, at most kFfcFeatureMax
};

struct FfcResult {
    int16_t face_count = 0;  // as the comparer reports it
    int16_t extra = 0;       // the comparer's second value, passed through
    FfcMatch matches[kFfcMaxMatches];
};

using FfcComparer = std::function<int32_t(const FfcRequest& request, FfcResult& result)>;

// Tells the recogniser its ini file may have changed. Nothing to reload
// here; the result is 0 and callers ignore it.
int ffc_reload_ini();

// Runs the plugged-in comparer on a cleared result; without one the result
// holds no match and the call returns 0. The comparer's error code otherwise.
int32_t ffc_face_compare(const FfcRequest& request, FfcResult& result);

// Installs the comparer (an empty function removes it).
void set_ffc_comparer(FfcComparer comparer);

// ---- Uuid and score only ------------------------------------------------------
struct FaceMatch {
    std::string uuid;   // enrolled face
    int32_t score = 0;  // comparer-defined similarity
};

// Compares feature bytes and fills matches (best first); returns the
// comparer's error code, 0 for success.
using FaceComparer =
    std::function<int32_t(const std::string& features, std::vector<FaceMatch>& matches)>;

// The same comparison in short: the uuid and first match value of each match
// (at most kFfcMaxMatches), through the one comparer slot.
int32_t ffc_face_compare(const std::string& features, std::vector<FaceMatch>& matches);

// Installs a comparer of that short form: its first kFfcMaxMatches matches
// become the result, each score the first match value.
void set_face_comparer(FaceComparer comparer);

}  // namespace tlx
