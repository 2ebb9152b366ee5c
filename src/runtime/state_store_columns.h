// Column helpers shared by the state store's source files (internal to
// runtime/): JSON columns are written compact and parsed with the column's
// name in the error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace kelvane::runtime::detail {

inline Json parse_column(const std::string& text, std::string_view what) { return json::parse(text, what); }

inline std::string list_json(const std::vector<std::string>& items) { return json::dump_compact(Json(items)); }

}  // namespace kelvane::runtime::detail
