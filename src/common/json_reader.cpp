/*
 * Bounds the nesting of JSON text with a bracket scan, and turns the fields of one JSON object
 * into checked C++ values. Apart from value_or, the getters look a key up through find, directly
 * or by way of one another, so an explicit null reads like an absent key; a wrong type ends in
 * fail, which throws. The reader holds only a reference to the value, which must outlive it, but
 * its own copy of the record's name.
 */
#include "common/json_reader.h"

#include <cmath>
#include <limits>

#include "common/errors.h"

namespace kelvane::json {

bool json_nesting_within(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so an escaped quote does not end the string and a bracket
        // after it still counts as text.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Counted before it is compared: with max_depth 2, "[[" passes and a third "[" is refused at
      // once.
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A closer at depth zero is ignored, so the unsigned depth cannot wrap. Kinds are not
      // matched: "[}" is back at zero.
      --depth;
    }
  }
  return true;
}

RecordReader::RecordReader(const Json& value, std::string_view record) : value_(value), record_(record) {
  if (!value_.is_object()) {
    throw InvalidArgument(record_ + " must be a JSON object, not " + std::string(value_.type_name()) + ".");
  }
}

std::string RecordReader::field_name(std::string_view key) const { return record_ + "." + std::string(key); }

void RecordReader::fail(std::string_view key, std::string_view problem) const {
  throw InvalidArgument("Field `" + field_name(key) + "` " + std::string(problem));
}

const Json* RecordReader::find(std::string_view key) const {
  auto it = value_.find(key);
  if (it == value_.end() || it->is_null()) return nullptr;
  return &*it;
}

const Json& RecordReader::require(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) fail(key, "is missing.");
  return *v;
}

std::string RecordReader::text(std::string_view key) const {
  const Json& v = require(key);
  if (!v.is_string()) fail(key, "must be text.");
  return v.get<std::string>();
}

std::string RecordReader::text_or(std::string_view key, std::string_view fallback) const {
  // The fallback covers only absent or null; a present value that is not text still throws, from
  // text().
  return find(key) == nullptr ? std::string(fallback) : text(key);
}

std::optional<std::string> RecordReader::optional_text(std::string_view key) const {
  if (find(key) == nullptr) return std::nullopt;
  return text(key);
}

long long RecordReader::integer_or(std::string_view key, long long fallback) const {
  const Json* v = find(key);
  if (v == nullptr) return fallback;
  // Must come before the is_number_integer test, which is true for unsigned values too:
  // 9223372036854775808 would pass there and wrap to a negative number.
  if (v->is_number_unsigned()) {
    if (v->get<unsigned long long>() <= static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
      return static_cast<long long>(v->get<unsigned long long>());
    }
  } else if (v->is_number_integer()) {
    return v->get<long long>();
  } else if (v->is_number_float()) {
    // A whole number written with a fraction or exponent, within range: 2^63
    // is the first double past the largest long long.
    const double d = v->get<double>();
    // 3e2 gives 300; 2.5 and NaN fail the trunc comparison, 1e19 the range. The range is tested
    // before the cast, which is undefined for a double that does not fit.
    if (d == std::trunc(d) && d >= -0x1p63 && d < 0x1p63) return static_cast<long long>(d);
  }
  // Reached by wrong types and by numbers that failed their test above; fail never returns, so no
  // value is needed here.
  fail(key, "must be an integer.");
}

double RecordReader::number_or(std::string_view key, double fallback) const {
  const Json* v = find(key);
  if (v == nullptr) return fallback;
  if (!v->is_number()) fail(key, "must be a number.");
  return v->get<double>();
}

std::optional<double> RecordReader::optional_number(std::string_view key) const {
  if (find(key) == nullptr) return std::nullopt;
  // The 0.0 is never used, since find has just shown that a value is there.
  return number_or(key, 0.0);
}

bool RecordReader::boolean_or(std::string_view key, bool fallback) const {
  const Json* v = find(key);
  if (v == nullptr) return fallback;
  if (!v->is_boolean()) fail(key, "must be true or false.");
  return v->get<bool>();
}

std::vector<std::string> RecordReader::text_list(std::string_view key) const {
  std::vector<std::string> out;
  const Json* v = find(key);
  if (v == nullptr) return out;
  if (!v->is_array()) fail(key, "must be a list.");
  for (const auto& item : *v) {
    if (!item.is_string()) fail(key, "must hold only text.");
    out.push_back(item.get<std::string>());
  }
  return out;
}

Json RecordReader::value_or(std::string_view key, const Json& fallback) const {
  // Looks the key up without find, so an explicit null is returned as null and not replaced by the
  // fallback.
  auto it = value_.find(key);
  return it == value_.end() ? fallback : *it;
}

Json RecordReader::object_or_empty(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) return Json::object();
  if (!v->is_object()) fail(key, "must be an object.");
  return *v;
}

}  // namespace kelvane::json
