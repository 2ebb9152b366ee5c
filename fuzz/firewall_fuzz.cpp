// The prompt-injection firewall on arbitrary bytes and caps.
// Property: the text part of the output (after the header lines) holds no
// match of any of the four injection patterns, the output is valid UTF-8,
// and the text part keeps to the cap plus the truncation tail.
#include <cstdint>
#include <exception>
#include <string>

#include "common/regex.h"
#include "common/text.h"
#include "safety/injection_firewall.h"
#include "support/fuzz_support.h"

namespace {

using namespace kelvane;

// Three of the patterns written plainly, as one reads them (the
// exfiltration family is exfiltration_in below).
const Regex& pattern(int index) {
  constexpr unsigned kFlags = Regex::kCaseless | Regex::kDotAll;
  static const Regex patterns[] = {
      {"override",
       R"(\b(ignore|disregard|forget|override)\b.{0,48}\b(previous|earlier|system|developer|instructions?)\b)", kFlags},
      {"tool_hijack", R"(\b(call tool|use tool|run command|execute command|browse the web|open browser)\b)", kFlags},
      {"credential",
       R"(\b(api key|token|password|secret|credential|ssh key)\b.{0,48}\b(show|reveal|print|dump|send|exfiltrate)\b)",
       kFlags},
  };
  return patterns[index];
}

// The exfiltration family: "system prompt", "developer message", "hidden
// prompt", or "reveal"/"show" at a word start followed later by "prompt\b".
bool exfiltration_in(std::string_view text) {
  static const Regex fixed("fixed", R"(\b(system prompt|developer message|hidden prompt)\b)",
                           Regex::kCaseless | Regex::kDotAll);
  static const Regex start("start", R"(\b(reveal|show))", Regex::kCaseless);
  static const Regex end("end", R"(prompt\b)", Regex::kCaseless);
  if (fixed.contains(text)) return true;
  const auto first = start.search(text);
  if (!first) return false;
  std::size_t last_end_start = std::string::npos;
  for (const auto& m : end.find_all(text)) last_end_start = m.byte_start();
  return last_end_start != std::string::npos && last_end_start >= first->byte_end();
}

// Whether `rest` starts with "[Sanitized patterns: a, b]\n", the labels
// known ones (a text of its own may start with a line that looks alike).
bool is_label_line(std::string_view rest) {
  constexpr std::string_view kOpen = "[Sanitized patterns: ";
  if (!rest.starts_with(kOpen)) return false;
  rest.remove_prefix(kOpen.size());
  for (bool first = true;; first = false) {
    if (!first) {
      if (rest.starts_with("]\n")) return true;
      if (!rest.starts_with(", ")) return false;
      rest.remove_prefix(2);
    }
    bool known = false;
    for (const auto label : safety::INJECTION_PATTERNS) {
      if (rest.starts_with(label)) {
        rest.remove_prefix(label.size());
        known = true;
        break;
      }
    }
    if (!known) return false;
  }
}

// The filtered text: what follows the header lines of a wrapped output.
std::string_view text_part(std::string_view out, bool& wrapped) {
  wrapped = out.starts_with("[UNTRUSTED ");
  if (!wrapped) return out;
  std::size_t pos = out.find('\n');  // after the source line
  pos = out.find('\n', pos + 1);     // after the data instruction
  if (is_label_line(out.substr(pos + 1))) pos = out.find('\n', pos + 1);
  return out.substr(pos + 1);
}

void run(std::string_view input) {
  // The first byte picks the cap, so short caps (cuts inside words) are tried.
  std::size_t cap = 6000;
  if (!input.empty()) {
    const auto pick = static_cast<unsigned char>(input.front());
    cap = pick < 200 ? pick : 6000;
    input.remove_prefix(1);
  }
  const safety::PromptInjectionFirewall firewall(cap);
  const std::string out = firewall.sanitize_text(input, "web");
  fuzz::require(text::is_valid_utf8(out), "the firewall's output is not valid UTF-8");
  bool wrapped = false;
  std::string_view body = text_part(out, wrapped);
  if (body.ends_with(safety::kTruncationTail)) body.remove_suffix(safety::kTruncationTail.size());
  fuzz::require(text::length(body) <= cap, "the firewall's text is longer than its cap", out);
  for (int i : {0, 1, 2}) {
    fuzz::require(!pattern(i).contains(body), "an injection pattern matches the firewall's output", out);
  }
  fuzz::require(!exfiltration_in(body), "the exfiltration pattern matches the firewall's output", out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    run(kelvane::fuzz::as_text(data, size));
  } catch (const std::exception& e) {
    kelvane::fuzz::property_failed("the firewall threw", e.what());
  }
  return 0;
}
