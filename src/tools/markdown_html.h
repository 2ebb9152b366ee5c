// Markdown to HTML for peers that show HTML (WordPress posts), on md4c's
// HTML renderer: CommonMark plus GitHub's tables, strikethrough, task lists
// and bare-address links.
//
// Raw HTML written in the markdown is not passed through: it is escaped
// and shows as text. The text often comes from a model that read outside
// pages, and a site signed in with an administrator's application password
// would publish a <script> or <iframe> as it stands.
//
// Thread-safety: a pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kelvane::tools {

// The HTML of `markdown` (UTF-8; undecodable bytes are replaced first).
// Throws Error when the renderer fails (it does so only when out of memory).
std::string markdown_to_html(std::string_view markdown);

}  // namespace kelvane::tools
