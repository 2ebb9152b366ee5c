/*
 * Writes JSON values as text in several styles, parses text back, and judges whether a value
 * counts as true. The compact and pretty styles are the library's own dump; the sorted one walks
 * the value itself, because an ordered_json would otherwise give its keys in insertion order.
 * Every style replaces invalid UTF-8 instead of throwing, so text with broken bytes can still be
 * written.
 */
#include "common/json.h"

#include <algorithm>
#include <vector>

#include "common/errors.h"

namespace kelvane::json {
namespace {

constexpr auto kReplace = Json::error_handler_t::replace;

// Writes into `out` through one serializer: scalars and keys are escaped
// in place, without a string of their own per value.
class SortedDumper {
 public:
  explicit SortedDumper(std::string& out)
      : out_(out), serializer_(nlohmann::detail::output_adapter<char, std::string>(out), ' ', kReplace) {}

  // Objects and arrays recurse; everything else goes to the serializer, which appends to the same
  // string as the punctuation, so the pieces land in order. {"b":1,"a":[2,3]} comes out as {"a":
  // [2, 3], "b": 1}.
  void dump(const Json& value) {
    if (value.is_object()) {
      // Sorts pointers, so neither keys nor subtrees are copied; they stay valid because the value
      // is not changed during the walk.
      std::vector<std::pair<const std::string*, const Json*>> items;
      items.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) items.emplace_back(&it.key(), &it.value());
      // UTF-8 byte order equals code point order.
      std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out_ += '{';
      bool first = true;
      for (const auto& [key, item] : items) {
        if (!first) out_ += ", ";
        first = false;
        *key_.get_ptr<std::string*>() = *key;
        // All levels share the one key_, so it must be written out before the recursion below,
        // where a nested object overwrites it.
        serializer_.dump(key_, false, false, 0);
        out_ += ": ";
        dump(*item);
      }
      out_ += '}';
    } else if (value.is_array()) {
      out_ += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out_ += ", ";
        first = false;
        dump(item);
      }
      out_ += ']';
    } else {
      serializer_.dump(value, false, false, 0);
    }
  }

 private:
  std::string& out_;
  nlohmann::detail::serializer<Json> serializer_;
  Json key_ = std::string();  // a key's text, escaped as a JSON string
};

void dump_sorted_into(const Json& value, std::string& out) { SortedDumper(out).dump(value); }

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
  // A huge integer may lose digits as a double but never becomes zero. -0.0 is false, NaN true.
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
