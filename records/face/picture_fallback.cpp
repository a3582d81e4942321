// Stand-in for the picture reader while this branch builds without the
// cipher module: reads the file as it is. The cipher module's definition
// replaces it when both are linked; delete this file then.
#include <string>

#include "core/crypto/crypto.h"
#include "core/util/util.h"

namespace tlx {

__attribute__((weak)) std::string read_picture(const std::string& path) {
    return read_whole_file(path);
}

}  // namespace tlx
