#pragma once
// Light names for the parsed JSON value and the writer, for headers that only pass them on.
// The value is nlohmann-json's: objects keep their members in ascending byte order of keys.

#include <nlohmann/json_fwd.hpp>

namespace zyr::json {

using Value = nlohmann::json;
class Writer;

}  // namespace zyr::json
