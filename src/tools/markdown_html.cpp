/*
 * Repairs the input's UTF-8, then lets md4c push the HTML piece by piece into one string.
 */
#include "tools/markdown_html.h"

#include <md4c-html.h>

#include "common/errors.h"
#include "common/text.h"

namespace kelvane::tools {
namespace {

// `user` is the `&html` handed to md_html below.
void append_output(const MD_CHAR* data, MD_SIZE size, void* user) {
  static_cast<std::string*>(user)->append(data, size);
}

}  // namespace

std::string markdown_to_html(std::string_view markdown) {
  const std::string input = text::repair_utf8(markdown);
  std::string html;
  // Room for markup: 4000 input bytes reserve 5000; longer output still grows the string.
  html.reserve(input.size() + input.size() / 4);
  const unsigned parser_flags = MD_DIALECT_GITHUB | MD_FLAG_NOHTML;
  if (md_html(input.data(), static_cast<MD_SIZE>(input.size()), &append_output, &html, parser_flags, 0) != 0) {
    throw Error("Markdown could not be converted to HTML.");
  }
  return html;
}

}  // namespace kelvane::tools
