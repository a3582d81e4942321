// Plug-in dispatch. No plug-ins are loaded yet: every call returns at once.
#include "core/plugins/plugins.h"

namespace tlx {

void plugins_face(const void*, const void*, const std::string&, const std::string&) {}
void plugins_face_only(const void*, const void*) {}
bool plugins_any_loaded() {
    return false;
}
void plugins_people(const void*) {}
void plugins_heatmap(const void*) {}
void plugins_human_counter(const void*) {}
void plugins_camera_status(int32_t, int32_t, const char*) {}

}  // namespace tlx
