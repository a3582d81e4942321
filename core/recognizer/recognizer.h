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

struct FaceMatch {
    std::string uuid;   // enrolled face
    int32_t score = 0;  // comparer-defined similarity
};

// Compares feature bytes and fills matches (best first); returns the
// comparer's error code, 0 for success.
using FaceComparer =
    std::function<int32_t(const std::string& features, std::vector<FaceMatch>& matches)>;

// Tells the recogniser its ini file may have changed. Nothing to reload
// here; the result is 0 and callers ignore it.
int ffc_reload_ini();

// Runs the plugged-in comparer; without one, clears matches and returns 0.
int32_t ffc_face_compare(const std::string& features, std::vector<FaceMatch>& matches);

// Installs the comparer (an empty function removes it).
void set_face_comparer(FaceComparer comparer);

}  // namespace tlx
