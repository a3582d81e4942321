// The one JSON writer and reader over JsonCpp. JsonCpp keeps object members
// sorted by name, so every text lists them in ascending order; non-ASCII
// text is written as raw UTF-8.
#include <json/json.h>

#include <memory>
#include <sstream>

#include "core/util/util.h"

namespace tlx {

std::string json_write(const Json::Value& value, JsonForm form) {
    auto make = [](const char* indentation) {
        auto* b = new Json::StreamWriterBuilder;
        (*b)["indentation"] = indentation;
        (*b)["emitUTF8"] = true;
        (*b)["commentStyle"] = "None";
        return b;
    };
    // Three blanks per level and " : " between name and value, as the
    // indented form of JsonCpp's StyledWriter.
    static const Json::StreamWriterBuilder* compact = make("");
    static const Json::StreamWriterBuilder* styled = make("   ");
    // Writers keep state while writing: one per thread and form.
    thread_local std::unique_ptr<Json::StreamWriter> compact_writer(compact->newStreamWriter());
    thread_local std::unique_ptr<Json::StreamWriter> styled_writer(styled->newStreamWriter());
    std::ostringstream out;
    (form == JsonForm::styled ? styled_writer : compact_writer)->write(value, &out);
    return out.str();
}

bool json_parse(const std::string& text, Json::Value* out) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["failIfExtra"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    *out = Json::Value();
    try {
        // Text from a peer: JsonCpp throws past its nesting limit.
        if (reader->parse(text.data(), text.data() + text.size(), out, &errors)) return true;
    } catch (const std::exception&) {
    }
    *out = Json::Value();
    return false;
}

}  // namespace tlx
