// Fixed lower-case strings for enumerations.
//
// An enumeration opts in by specialising EnumNames<E> with a constexpr
// `entries` array of {member, "string"} pairs in declaration order; it then
// gets to_string, try_parse and parse.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/errors.h"

namespace kelvane {

template <typename E>
struct EnumNames;  // specialise with: static constexpr std::array<std::pair<E, std::string_view>, N> entries

template <typename E>
constexpr std::string_view to_string(E value) {
  for (const auto& [member, name] : EnumNames<E>::entries) {
    if (member == value) return name;
  }
  return {};
}

template <typename E>
constexpr std::optional<E> try_parse(std::string_view text) {
  for (const auto& [member, name] : EnumNames<E>::entries) {
    if (name == text) return member;
  }
  return std::nullopt;
}

// Parses the exact fixed string; throws InvalidArgument naming `field` and
// the value otherwise.
template <typename E>
E parse(std::string_view text, std::string_view field) {
  if (auto member = try_parse<E>(text)) return *member;
  throw InvalidArgument("Unknown value '" + std::string(text) + "' for field `" + std::string(field) + "`.");
}

}  // namespace kelvane
