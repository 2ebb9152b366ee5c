// The desktop web page (src/desktop/web/index.html), built into the program
// together with the Content-Security-Policy that admits exactly its one
// inline script and its one inline style sheet by their SHA-256 hashes.
// Both texts are generated at build time from the HTML file, so the policy
// always matches the page that is served.
#pragma once

#include <string_view>

namespace kelvane::desktop {

// The page as UTF-8 HTML. Static storage; thread-safe.
std::string_view desktop_page_html();

// "default-src 'none'; script-src 'sha256-…'; style-src 'sha256-…';
// connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'".
std::string_view desktop_page_csp();

}  // namespace kelvane::desktop
