// The one JSON writer: compact text (no blanks, no line ends) with members
// in ascending byte order of their names (JsonCpp keeps object members
// sorted) and UTF-8 written as it is.
#pragma once

#include <json/json.h>

#include <string>

namespace tlx {

std::string json_write_compact(const Json::Value& value);

}  // namespace tlx
