// The one JSON writer and reader over JsonCpp. JsonCpp keeps object members
// sorted by name, so every text lists them in ascending order; non-ASCII
// text is written as raw UTF-8.
#include <json/json.h>

#include <memory>
#include <sstream>

#include "core/util/util.h"

namespace tlx {

std::string json_write(const Json::Value& value, JsonForm form) {
    Json::StreamWriterBuilder builder;
    builder["emitUTF8"] = true;
    // Three blanks per level and " : " between name and value, as the
    // indented form of JsonCpp's StyledWriter.
    builder["indentation"] = form == JsonForm::styled ? "   " : "";
    return Json::writeString(builder, value);
}

bool json_parse(const std::string& text, Json::Value* out) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["failIfExtra"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    *out = Json::Value();
    if (!reader->parse(text.data(), text.data() + text.size(), out, &errors)) {
        *out = Json::Value();
        return false;
    }
    return true;
}

}  // namespace tlx
