#include "safety/injection_firewall.h"

#include <utf8proc.h>

#include <array>
#include <iterator>
#include <vector>

#include "common/errors.h"
#include "common/regex.h"
#include "common/text.h"

namespace kelvane::safety {
namespace {

constexpr unsigned kFlags = Regex::kCaseless | Regex::kDotAll;

const Regex& override_pattern() {
  static const Regex re(
      "override_instructions",
      R"(\b(ignore|disregard|forget|override)\b.{0,48}\b(previous|earlier|system|developer|instructions?)\b)", kFlags);
  return re;
}

const Regex& tool_hijack_pattern() {
  static const Regex re("tool_hijack",
                        R"(\b(call tool|use tool|run command|execute command|browse the web|open browser)\b)", kFlags);
  return re;
}

const Regex& credential_pattern() {
  static const Regex re(
      "credential_harvest",
      R"(\b(api key|token|password|secret|credential|ssh key)\b.{0,48}\b(show|reveal|print|dump|send|exfiltrate)\b)",
      kFlags);
  return re;
}

// The places where a prompt-exfiltration match can begin: a fixed phrase
// already complete, or "reveal"/"show" that still needs a later "prompt".
const Regex& exfiltration_start() {
  static const Regex re("prompt_exfiltration",
                        R"(\b(?:(?:system prompt|developer message|hidden prompt)\b|(reveal|show)))", kFlags);
  return re;
}

const Regex& prompt_word_end() {
  static const Regex re("prompt_exfiltration", R"(prompt\b)", kFlags);
  return re;
}

// Replaces every match of `re`; returns whether there was one.
bool replace_all(const Regex& re, std::string& text) {
  bool found = false;
  std::string out = re.replace(text, [&](const RegexMatch&) {
    found = true;
    return std::string(kFilteredMarker);
  });
  if (found) text = std::move(out);
  return found;
}

// "reveal.*prompt" and "show.*prompt" (dot matching everything) always end
// at the last "prompt" that closes a word, so that end is found once and
// every start is settled without backtracking over the rest of the text,
// which keeps adversarial texts (thousands of "reveal" and no "prompt")
// linear. Fixed phrases take precedence exactly as the alternation orders
// them.
bool replace_exfiltration(std::string& text) {
  std::size_t last_prompt_end = std::string::npos;  // byte end of the last "prompt\b"
  std::size_t last_prompt_start = 0;
  for (const auto& m : prompt_word_end().find_all(text)) {
    last_prompt_start = m.byte_start();
    last_prompt_end = m.byte_end();
  }
  std::string out;
  bool found = false;
  std::size_t copied = 0;
  for (const auto& m : exfiltration_start().find_all(text)) {
    if (m.byte_start() < copied) continue;  // inside the previous match
    std::size_t end = m.byte_end();
    if (m.matched(1)) {
      if (last_prompt_end == std::string::npos || last_prompt_start < m.byte_end()) continue;
      end = last_prompt_end;
    }
    out.append(text, copied, m.byte_start() - copied);
    out += kFilteredMarker;
    copied = end;
    found = true;
  }
  if (!found) return false;
  out.append(text, copied);
  text = std::move(out);
  return true;
}

// Replaces the matches of the four families until none is left, noting
// which family matched: a marker put in for one match can complete another
// (its "prompt" ends a "show … prompt", its brackets give a word a new
// boundary). Every round removes pattern words, so few rounds settle any
// text; one that still changes after kMaxFilterRounds, or that the engine
// gives up on, is replaced whole. Returns whether anything was replaced.
constexpr int kMaxFilterRounds = 16;

bool filter(std::string& text, std::array<bool, std::size(INJECTION_PATTERNS)>& found) {
  bool any = false;
  for (int round = 0;; ++round) {
    bool changed = false;
    auto apply = [&](std::size_t index, auto&& replace) {
      try {
        if (!replace(text)) return;
      } catch (const Error&) {
        // The engine gave up on this text: let none of it through unfiltered.
        text = std::string(kFilteredMarker);
      }
      found[index] = true;
      changed = true;
    };
    apply(0, [](std::string& t) { return replace_all(override_pattern(), t); });
    apply(1, [](std::string& t) { return replace_exfiltration(t); });
    apply(2, [](std::string& t) { return replace_all(tool_hijack_pattern(), t); });
    apply(3, [](std::string& t) { return replace_all(credential_pattern(), t); });
    if (!changed) return any;
    any = true;
    if (round == kMaxFilterRounds) {
      text = std::string(kFilteredMarker);
      return true;
    }
  }
}

// The byte length of `s` without the word characters at its end.
std::size_t without_last_word_part(std::string_view s) {
  std::size_t keep = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (!text::is_word_char(text::decode_next(s, pos))) keep = pos;
  }
  return keep;
}

std::string upper_cased(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const char32_t cp = text::decode_next(s, pos);
    text::append_utf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp))));
  }
  return out;
}

bool single_line(std::string_view s) { return text::first_line(s).size() == s.size(); }

}  // namespace

std::string PromptInjectionFirewall::sanitize_text(std::string_view input, std::string_view source) const {
  std::string text;
  text.reserve(input.size());
  for (char c : input) {
    if (c != '\0') text += c;
  }
  if (!text::is_valid_utf8(text)) text = text::repair_utf8(text);
  text = std::string(text::trim(text));
  if (text.empty()) return "";

  std::array<bool, std::size(INJECTION_PATTERNS)> found{};
  filter(text, found);

  const std::size_t length = text::length(text);
  if (length > max_chars_) {
    std::string kept(text::cut(text, max_chars_));
    // A cut inside a word gives it a new end, which can complete a pattern
    // ("password … shown" cut after "show"); the partial word goes then.
    std::string probe = kept;
    std::array<bool, std::size(INJECTION_PATTERNS)> probe_found{};
    if (filter(probe, probe_found)) kept.resize(without_last_word_part(kept));
    text = std::string(text::trim_right(kept));
    text += kTruncationTail;
  }
  std::vector<std::string_view> labels;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (found[i]) labels.push_back(INJECTION_PATTERNS[i]);
  }
  if (labels.empty() && length <= 160 && single_line(text)) return text;

  std::string out = "[UNTRUSTED " + upper_cased(source) + " CONTENT]\n";
  out += kDataInstruction;
  out += '\n';
  if (!labels.empty()) {
    out += "[Sanitized patterns: ";
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) out += ", ";
      out += labels[i];
    }
    out += "]\n";
  }
  out += text;
  return out;
}

Json PromptInjectionFirewall::sanitize_value(const Json& value, std::string_view source) const {
  if (value.is_string()) return sanitize_text(value.get_ref<const std::string&>(), source);
  if (value.is_array()) {
    Json out = Json::array();
    for (std::size_t i = 0; i < value.size(); ++i) {
      out.push_back(sanitize_value(value[i], std::string(source) + "[" + std::to_string(i) + "]"));
    }
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) {
      out[key] = sanitize_value(item, std::string(source) + "." + key);
    }
    return out;
  }
  return value;
}

}  // namespace kelvane::safety
