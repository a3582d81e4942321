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
    // Never destroyed: job threads may still write while statics are torn
    // down at exit. Three blanks per level and " : " between name and value
    // in the styled form, as JsonCpp's StyledWriter indents. No thread_local
    // writer: a thread-local object with a destructor keeps the library
    // loaded at dlclose while its thread lives, so the unload that stops
    // those threads would never run. A writer keeps state while writing, so
    // each call makes its own.
    static const Json::StreamWriterBuilder* compact = make("");
    static const Json::StreamWriterBuilder* styled = make("   ");
    std::unique_ptr<Json::StreamWriter> writer(
        (form == JsonForm::styled ? styled : compact)->newStreamWriter());
    std::ostringstream out;
    writer->write(value, &out);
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
