// The one JSON writer: compact text with members in ascending byte order of
// their names (JsonCpp keeps object members sorted), UTF-8 written as it is,
// and a line feed at the end.
#pragma once

#include <json/json.h>

#include <string>

namespace tlx {

std::string json_write_compact(const Json::Value& value);

}  // namespace tlx
