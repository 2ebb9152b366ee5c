// Which provider hosts a user may set (a key set's `api_base`). A key and
// every prompt travel to that host, so it must be reached over https;
// plain http is allowed only to this machine (loopback) and to private
// networks (a local Ollama, a model server on the LAN), named by address
// or as "localhost".
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvane::models::providers {

// The reason `address` cannot be a provider host, or nothing when it can:
// an absolute http(s) URL with a host, https for any host, http only for a
// loopback or private address.
std::optional<std::string> api_base_refusal(std::string_view address);

}  // namespace kelvane::models::providers
