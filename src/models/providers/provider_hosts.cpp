/*
 * Decides whether a user-given address may serve as a provider host, giving a refusal text or
 * nothing. The address is trimmed and lower-cased, its scheme decides how many characters to skip,
 * and the host is cut out of the rest. An https host passes as it is; an http host must also be
 * localhost or a loopback or private address literal.
 */
#include "models/providers/provider_hosts.h"

#include <boost/asio/ip/address.hpp>

#include "common/text.h"

namespace kelvane::models::providers {
namespace {

// The host part of "scheme://host[:port][/path]": the bracketed form for
// IPv6 ("[::1]" -> "::1"), user information refused.
std::optional<std::string> host_of(std::string_view rest) {
  const auto end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    return std::string(authority.substr(1, close - 1));
  }
  const std::string_view host = authority.substr(0, authority.find(':'));
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

bool private_or_loopback(const std::string& host) {
  if (text::to_lower(host) == "localhost") return true;
  boost::system::error_code ec;
  // This parses address literals and looks no name up, so a LAN machine given by its host name
  // does not count as private.
  const auto address = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  if (address.is_loopback()) return true;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    // The mask keeps the top four bits, so 172.16 to 172.31 match: 20 & 0xF0 is 16, while 32 &
    // 0xF0 is 32.
    return bytes[0] == 10 || (bytes[0] == 172 && (bytes[1] & 0xF0) == 16) || (bytes[0] == 192 && bytes[1] == 168);
  }
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return private_or_loopback(v6.to_v4().to_string());
  return (v6.to_bytes()[0] & 0xFE) == 0xFC;  // unique local fc00::/7
}

}  // namespace

std::optional<std::string> api_base_refusal(std::string_view address) {
  const std::string lowered = text::to_lower(text::trim(address));
  const bool https = lowered.starts_with("https://");
  const bool http = lowered.starts_with("http://");
  if (!https && !http) return "api_base must be an http:// or https:// address.";
  const auto host = host_of(std::string_view(lowered).substr(https ? 8 : 7));
  if (!host) return "api_base names no host: " + std::string(text::cut(address, 200)) + ".";
  if (https || private_or_loopback(*host)) return std::nullopt;
  return "api_base must use https: plain http would send the key and prompts unencrypted to " + *host +
         ". http is allowed only for this machine or a private network address (such as http://127.0.0.1:11434).";
}

}  // namespace kelvane::models::providers
