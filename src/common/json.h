// JSON aliases and the dump styles the system writes.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kelvane {

// Records, files and wire messages keep their key order.
using Json = nlohmann::ordered_json;

namespace json {

// Separators "," and ":" without spaces, non-ASCII kept (database columns).
std::string dump_compact(const Json& value);

// Two-space indent, non-ASCII kept (audit log, command output).
std::string dump_pretty(const Json& value);

// Two-space indent, non-ASCII escaped as \uXXXX (desktop state file).
std::string dump_pretty_ascii(const Json& value);

// Object keys sorted (by code point), ", " between items and ": " after
// keys, non-ASCII kept: the form hashed for fingerprints.
std::string dump_sorted(const Json& value);

// Parses text; throws InvalidArgument naming `what` when it is not JSON.
Json parse(std::string_view text, std::string_view what);

}  // namespace json
}  // namespace kelvane
