// Compact JSON text for notifications and device commands.
#include "core/util/json.h"

#include <memory>
#include <sstream>

namespace tlx {

std::string json_write_compact(const Json::Value& value) {
    // Never destroyed: job threads may still write while statics are torn
    // down at exit.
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
    out << '\n';
    return out.str();
}

}  // namespace tlx
