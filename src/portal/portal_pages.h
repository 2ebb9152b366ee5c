// The local portal's HTML: one plain page frame and the forms a person
// fills in a browser (device sign-in approval, e-mail verification, password
// reset). Every piece of outside text is HTML-escaped here; the pages load
// no script and no outside resource.
#pragma once

#include <string>
#include <string_view>

namespace kelvane::portal {

// `&`, `<`, `>`, `"` and `'` as character references.
std::string html_escape(std::string_view text);

// A whole page: the title as heading, then `body_html` (already escaped).
std::string render_page(const std::string& title, const std::string& body_html);

// A page with one message paragraph (escaped) and a link back to "/".
std::string message_page(const std::string& title, const std::string& message);

// The approval form for a device sign-in. `user_code` prefills the code;
// `requested_by` (may be empty) names the device's display name.
std::string device_form_page(const std::string& user_code, const std::string& requested_by, const std::string& notice);

// The form that spends a verification token.
std::string verify_form_page(const std::string& token);

// The form that sets a new password with a reset token.
std::string reset_form_page(const std::string& token, const std::string& notice);

// The portal's front page: what it is and where its API lives.
std::string index_page(const std::string& api_base_url);

}  // namespace kelvane::portal
