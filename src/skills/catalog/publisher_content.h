// What the three publisher skills share: the content they publish (the
// payload's `content`, else the earliest grounded prior result) and the
// length they report.
#pragma once

#include <string>

#include "common/json.h"
#include "contracts/skill_output_keys.h"

namespace kelvane::skills::catalog {

// Keys of a prior result that may hold publishable text, in the order they
// are looked at.
inline constexpr const char* PRIOR_CONTENT_KEYS[] = {"research_summary_markdown",
                                                     contracts::output_key::kAnalysisMarkdown,
                                                     "file_excerpt_markdown",
                                                     "brief_markdown",
                                                     "article_markdown",
                                                     "scorecard_markdown",
                                                     contracts::output_key::kSnapshotText,
                                                     "summary",
                                                     "content"};

// The payload's `content` when it is non-blank text, else the first
// non-blank text under PRIOR_CONTENT_KEYS of the earliest prior result (in
// execution order) that has one; trimmed. "" when there is none.
std::string publish_content(const Json& payload);

// The payload's `key` as trimmed text ("" when absent or not text-like).
std::string trimmed_payload_text(const Json& payload, const char* key);

// Payload key the orchestrator sets on a send that a person approved after
// its first try may have reached the peer.
inline constexpr const char* kResendPayloadKey = "delivery_resend";

// Whether the payload marks this run as such a re-send.
bool is_resend(const Json& payload);

}  // namespace kelvane::skills::catalog
