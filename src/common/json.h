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

// Whether a value read from a record counts as true, as Python counts it:
// null, false, zero and empty texts, lists and maps are false, everything
// else true (the text "false" too). Records written by other programs may
// carry a flag as any of these. Requests at the HTTP API take strict
// booleans instead (json_reader, the desktop's switches): there a text
// "false" must never turn something on.
bool truthy(const Json& value);

}  // namespace json
}  // namespace kelvane
