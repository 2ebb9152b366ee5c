// Text helpers shared by the workspace skills: payload fields, path-like
// runs of a request and the rendering of extension counts.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace kelvane::skills::catalog {

// The payload's `key` as text: a string as it is, a number or boolean in
// its JSON form, "" when absent, null or another kind of value.
std::string payload_text(const Json& payload, std::string_view key);

// The path-like runs of `request` ([\w./\\:-]+, as typed) whose lower-cased
// form holds one of `hints`, stripped of colons at both ends, at least 3
// characters, not beginning "http://" or "https://", backslashes turned
// into slashes, repeats dropped (first kept).
std::vector<std::string> request_path_candidates(std::string_view request, std::span<const std::string_view> hints);

// {'.md': 4, '.json': 2}; {} when empty.
std::string render_extension_counts(const std::vector<std::pair<std::string, long long>>& counts);

// The value between two back-quotes.
std::string ticked(std::string_view value);

// "True" or "False".
std::string capitalised_bool(bool value);

// Items joined by `separator`.
std::string join(const std::vector<std::string>& items, std::string_view separator);

}  // namespace kelvane::skills::catalog
