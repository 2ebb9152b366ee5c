// What the orchestrator asks of the three publisher skills without running
// them: whether their settings would stop a publish (checked before a
// mission spends a model call on the content), and the address a send goes
// to (what an in-flight record and a delivery-unknown checkpoint name).
//
// Thread-safety: free functions; each builds its own publisher.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "contracts/operator_settings.h"
#include "tools/wordpress_publisher.h"

namespace kelvane::skills::catalog {

// "github-publisher", "wordpress-publisher" or "external-publisher".
bool is_publisher_skill(std::string_view skill);

// The WordPress overrides of a step payload, each trimmed.
tools::WordPressOptions wordpress_options(const Json& payload);

// Throws what the publisher would throw for its settings before sending
// (the credential resolver's "… is not configured. Set one of: …" message,
// an unparsable repository, a credential bound to another destination,
// "external-publisher requires an explicit target URL."); nothing is sent.
// Other skills pass.
void check_publisher_settings(std::string_view skill, const Json& payload, const contracts::OperatorSettings& settings);

// The address a publisher step sends to: the webhook URL, the WordPress
// route, the GitHub contents address. When the settings cannot give it,
// the payload's own target text or the skill's name.
std::string publisher_target(std::string_view skill, const Json& payload, const contracts::OperatorSettings& settings);

}  // namespace kelvane::skills::catalog
