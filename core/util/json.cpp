// Compact JSON text for notifications, sync objects and device commands.
#include "core/util/json.h"

#include <memory>
#include <sstream>

namespace tlx {

std::string json_write_compact(const Json::Value& value) {
    // Never destroyed: job threads may still write while statics are torn
    // down at exit. No thread_local writer: a thread-local object with a
    // destructor keeps the library loaded at dlclose while its thread lives,
    // so the library's unload, which stops those threads, would never run.
    static const Json::StreamWriterBuilder* builder = [] {
        auto* b = new Json::StreamWriterBuilder;
        (*b)["indentation"] = "";
        (*b)["emitUTF8"] = true;
        (*b)["commentStyle"] = "None";
        return b;
    }();
    std::unique_ptr<Json::StreamWriter> writer(builder->newStreamWriter());
    std::ostringstream out;
    writer->write(value, &out);
    return out.str();
}

}  // namespace tlx
