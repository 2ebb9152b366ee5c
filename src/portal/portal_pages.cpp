/*
 * Builds the portal's HTML as strings, with no state and no I/O, so calls may come in any order
 * and from several threads. Each page function assembles a body fragment, escaping the values it
 * is given, and hands it to one shared frame that adds the doctype, styles and heading. The forms
 * carry their state, such as a token or code, in input fields, so the next request brings it back.
 */
#include "portal/portal_pages.h"

namespace kelvane::portal {
namespace {

// An empty notice yields no markup at all, so callers can prepend the result without testing for
// it.
std::string notice_html(const std::string& notice) {
  return notice.empty() ? "" : "<p class=\"notice\">" + html_escape(notice) + "</p>";
}

}  // namespace

// Works in a single pass over the input, so the ampersands it writes are not escaped again: a<b
// becomes a&lt;b. Calling it twice on the same text would show the reference itself to the reader.
// Going byte by byte is sound for UTF-8, where these five ASCII values never occur inside a
// multi-byte character.
std::string html_escape(std::string_view text) {
  std::string out;
  // Only a lower bound: each replacement is longer than its character, so the string may still
  // grow.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Escapes the title for both places it appears but inserts body_html verbatim, so callers must
// escape outside text before building the body.
std::string render_page(const std::string& title, const std::string& body_html) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<title>" +
         html_escape(title) +
         " - KELVANE portal</title><style>"
         "body{font-family:system-ui,sans-serif;max-width:30rem;margin:3rem auto;padding:0 1rem;color:#1d2430}"
         "label{display:block;margin:.8rem 0 .2rem}input{width:100%;padding:.45rem;box-sizing:border-box}"
         "button{margin:1rem .5rem 0 0;padding:.5rem 1rem}.notice{padding:.6rem;background:#fdf1d8}"
         "code{font-size:1.1rem}</style></head><body><h1>" +
         html_escape(title) + "</h1>\n" + body_html + "\n</body></html>\n";
}

std::string message_page(const std::string& title, const std::string& message) {
  return render_page(title, "<p>" + html_escape(message) + "</p><p><a href=\"./\">KELVANE portal</a></p>");
}

// The three buttons share the name "action", and a browser sends only the pressed one's value,
// which tells the choices apart. E-mail and password are required for rejecting too; the display
// name stays optional because only registering uses it.
std::string device_form_page(const std::string& user_code, const std::string& requested_by, const std::string& notice) {
  std::string body = notice_html(notice);
  if (!requested_by.empty()) {
    body += "<p>A KELVANE desktop (<strong>" + html_escape(requested_by) + "</strong>) asks to sign in.</p>";
  }
  body +=
      "<p>Check that the code below is the one your KELVANE desktop shows, then sign in to approve or reject "
      "it. New here? Fill in a display name and choose <em>Register and approve</em>.</p>"
      "<form method=\"post\" action=\"device\">"
      "<label for=\"user_code\">Code</label><input id=\"user_code\" name=\"user_code\" required value=\"" +
      html_escape(user_code) +
      "\" autocomplete=\"off\">"
      "<label for=\"email\">E-mail</label><input id=\"email\" name=\"email\" type=\"email\" required "
      "autocomplete=\"username\">"
      "<label for=\"password\">Password</label><input id=\"password\" name=\"password\" type=\"password\" "
      "required autocomplete=\"current-password\">"
      "<label for=\"display_name\">Display name (new accounts only)</label><input id=\"display_name\" "
      "name=\"display_name\" autocomplete=\"nickname\">"
      "<button name=\"action\" value=\"approve\">Approve</button>"
      "<button name=\"action\" value=\"reject\">Reject</button>"
      "<button name=\"action\" value=\"register\">Register and approve</button></form>";
  return render_page("Approve a desktop sign-in", body);
}

// Showing this page spends nothing; the token travels in the body of the POST that the button
// sends.
std::string verify_form_page(const std::string& token) {
  return render_page("Verify your e-mail address",
                     "<form method=\"post\" action=\"verify-email\"><input type=\"hidden\" name=\"token\" value=\"" +
                         html_escape(token) + "\"><button>Verify my e-mail address</button></form>");
}

// The minlength is enforced by the browser alone, so the code receiving the POST cannot rely on
// it. The label repeats the number, so change both together.
std::string reset_form_page(const std::string& token, const std::string& notice) {
  return render_page(
      "Choose a new password",
      notice_html(notice) +
          "<form method=\"post\" action=\"reset-password\"><input type=\"hidden\" name=\"token\" "
          "value=\"" +
          html_escape(token) +
          "\"><label for=\"password\">New password (at least 8 characters)</label><input id=\"password\" "
          "name=\"password\" type=\"password\" required minlength=\"8\" autocomplete=\"new-password\">"
          "<button>Set the new password</button></form>");
}

std::string index_page(const std::string& api_base_url) {
  return render_page("KELVANE local portal",
                     "<p>This portal keeps the KELVANE accounts of this machine. Nothing is mailed: messages go to "
                     "the outbox (<code>kelvane portal outbox</code>).</p><p>API: <code>" +
                         html_escape(api_base_url) +
                         "</code></p><p><a href=\"device\">Approve a desktop sign-in</a></p>");
}

}  // namespace kelvane::portal
