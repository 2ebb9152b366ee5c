// Reads the fields of one JSON record with clear errors, and bounds how
// deeply untrusted JSON text may nest before anything parses it.
//
// Missing required fields, wrong types and unknown enumeration strings all
// raise InvalidArgument naming the record and the field. Optional fields
// that are absent or null take the given default. Unknown keys are ignored.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/enums.h"
#include "common/json.h"

namespace kelvane::json {

// The deepest nesting of arrays and objects accepted from outside input.
inline constexpr std::size_t kMaxJsonNesting = 64;
// The refusal for deeper text, shown to callers as is.
inline constexpr const char* kJsonTooDeepMessage = "JSON nesting is deeper than 64 levels.";

// Whether the arrays and objects of `text` nest at most `max_depth` levels
// (brackets inside strings do not count). A linear scan that never parses,
// so it is safe on any input: call it before parsing text from outside,
// whose recursive handling could otherwise exhaust the stack. Malformed
// text is judged by its brackets only; parsing still rejects it.
bool json_nesting_within(std::string_view text, std::size_t max_depth = kMaxJsonNesting);

class RecordReader {
 public:
  // Throws InvalidArgument when `value` is not an object.
  RecordReader(const Json& value, std::string_view record);

  // The field's value, or nullptr when absent or null.
  const Json* find(std::string_view key) const;
  // The field's value; throws when absent or null.
  const Json& require(std::string_view key) const;

  std::string text(std::string_view key) const;
  std::string text_or(std::string_view key, std::string_view fallback) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  long long integer_or(std::string_view key, long long fallback) const;
  double number_or(std::string_view key, double fallback) const;
  std::optional<double> optional_number(std::string_view key) const;
  bool boolean_or(std::string_view key, bool fallback) const;
  std::vector<std::string> text_list(std::string_view key) const;
  // The raw value, or `fallback` when absent.
  Json value_or(std::string_view key, const Json& fallback) const;
  // An object value, or an empty object when absent or null.
  Json object_or_empty(std::string_view key) const;

  template <typename E>
  E enumeration(std::string_view key) const {
    return ::kelvane::parse<E>(text(key), field_name(key));
  }
  template <typename E>
  E enumeration_or(std::string_view key, E fallback) const {
    return find(key) == nullptr ? fallback : enumeration<E>(key);
  }
  template <typename E>
  std::vector<E> enumeration_list(std::string_view key) const {
    std::vector<E> out;
    for (const auto& item : text_list(key)) out.push_back(::kelvane::parse<E>(item, field_name(key)));
    return out;
  }

  // Throws InvalidArgument "<record>.<key> ...".
  [[noreturn]] void fail(std::string_view key, std::string_view problem) const;

 private:
  std::string field_name(std::string_view key) const;
  const Json& value_;
  std::string record_;
};

}  // namespace kelvane::json
