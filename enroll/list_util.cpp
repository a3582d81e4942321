// Inside of enroll/: text copies into the caller's fixed fields and the
// local time text of the enrolment rows.
#include "enroll/list_util.h"

#include <cstring>
#include <ctime>

#include "core/util/util.h"

namespace tlx {

void put_text(char* field, size_t size, const std::string& text) {
    if (field == nullptr || size == 0) return;
    std::string cut = utf8_cut(text, size - 1);
    std::memcpy(field, cut.data(), cut.size());
    field[cut.size()] = '\0';
}

void put_text_full(char* field, size_t size, const std::string& text) {
    if (field == nullptr || size == 0) return;
    std::string cut = utf8_cut(text, size);
    std::memcpy(field, cut.data(), cut.size());
    if (cut.size() < size) field[cut.size()] = '\0';
}

std::string local_time_text(time_t t) {
    struct tm lt;
    localtime_r(&t, &lt);
    return format_time(lt);
}

}  // namespace tlx
