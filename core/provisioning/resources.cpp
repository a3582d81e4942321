// The library's embedded resources: the database templates generated at
// build time.
#include <cstddef>
#include <cstring>

#include "core/provisioning/provisioning.h"
#include "core/util/util.h"

// Two byte arrays defined elsewhere are handed out as strings, chosen by id; their lengths come
// from separate symbols, since an array declared without bounds has no sizeof here.
extern const unsigned char tlx_template_main[];
extern const size_t tlx_template_main_size;
extern const unsigned char tlx_template_sync[];
extern const size_t tlx_template_sync_size;

namespace tlx {

std::string LoadFileInResource(int id, const char* type) {
    if (type != nullptr && strcmp(type, "BIN") == 0) {
        if (id == 112)
            return std::string(reinterpret_cast<const char*>(tlx_template_main),
                               tlx_template_main_size);
        if (id == 113)
            return std::string(reinterpret_cast<const char*>(tlx_template_sync),
                               tlx_template_sync_size);
    }
    // A wrong type and an unknown id both end here and yield an empty string.
    log("LoadFileInResource: Can not find resource");
    return std::string();
}

}  // namespace tlx
