#include "common/json.h"

#include <algorithm>
#include <vector>

#include "common/errors.h"

namespace kelvane::json {
namespace {

constexpr auto kReplace = Json::error_handler_t::replace;

void dump_sorted_into(const Json& value, std::string& out) {
  if (value.is_object()) {
    std::vector<const std::string*> keys;
    keys.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
    // UTF-8 byte order equals code point order.
    std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    out += '{';
    bool first = true;
    for (const std::string* key : keys) {
      if (!first) out += ", ";
      first = false;
      out += Json(*key).dump(-1, ' ', false, kReplace);
      out += ": ";
      dump_sorted_into(value.at(*key), out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      dump_sorted_into(item, out);
    }
    out += ']';
  } else {
    out += value.dump(-1, ' ', false, kReplace);
  }
}

}  // namespace

std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, kReplace); }

std::string dump_pretty(const Json& value) { return value.dump(2, ' ', false, kReplace); }

std::string dump_pretty_ascii(const Json& value) { return value.dump(2, ' ', true, kReplace); }

std::string dump_sorted(const Json& value) {
  std::string out;
  dump_sorted_into(value, out);
  return out;
}

bool truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  // nlohmann's empty() is false for every text, the empty one too.
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

Json parse(std::string_view text, std::string_view what) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    throw InvalidArgument(std::string(what) + " is not valid JSON: " + e.what());
  }
}

}  // namespace kelvane::json
