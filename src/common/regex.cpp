/*
 * Compiles patterns with PCRE2 and turns its raw results into RegexMatch objects that hold byte
 * spans into the caller's subject. Single searches and whole-subject walks both go through
 * match_at, which runs the engine once and either fills the spans, reports no match or throws.
 * find_all and both forms of replace are built on for_each_match, which decides how to move on
 * after an empty match. The compiled code is shared between threads, while match data is created
 * per call and the match context and JIT stack belong to one thread.
 */
#include "common/regex.h"

// Must come before the include: it selects the 8-bit PCRE2 API, in which lengths and offsets count
// bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "common/errors.h"
#include "common/text.h"

namespace kelvane {
namespace {

// Bounds that keep pathological patterns from running away; hitting one is
// an error, never a silent "no match".
constexpr uint32_t kMatchLimit = 50'000'000;
constexpr uint32_t kDepthLimit = 250'000;

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  pcre2_get_error_message(code, buffer, sizeof buffer);
  return reinterpret_cast<const char*>(buffer);
}

// Per-thread match context and JIT stack, created on first use.
struct ThreadMatchState {
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  ThreadMatchState() {
    context = pcre2_match_context_create(nullptr);
    // The stack starts at 32 KiB and may grow to 8 MiB. If creation fails, nothing is assigned and
    // JIT code uses PCRE2's default stack.
    jit_stack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
    pcre2_set_match_limit(context, kMatchLimit);
    pcre2_set_depth_limit(context, kDepthLimit);
    if (jit_stack != nullptr) pcre2_jit_stack_assign(context, nullptr, jit_stack);
  }
  ~ThreadMatchState() {
    if (jit_stack != nullptr) pcre2_jit_stack_free(jit_stack);
    pcre2_match_context_free(context);
  }
};

ThreadMatchState& thread_state() {
  thread_local ThreadMatchState state;
  return state;
}

}  // namespace

struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

bool RegexMatch::matched(std::size_t group) const { return group < spans_.size() && spans_[group].first != kUnset; }

std::string_view RegexMatch::str(std::size_t group) const {
  if (!matched(group)) return {};
  return subject_.substr(spans_[group].first, spans_[group].second - spans_[group].first);
}

std::string_view RegexMatch::str(std::string_view name) const {
  const int index = regex_->group_index(name);
  return index < 0 ? std::string_view{} : str(static_cast<std::size_t>(index));
}

std::size_t RegexMatch::start(std::size_t group) const {
  if (!matched(group)) return kUnset;
  // Counts code points from the start of the subject, so the cost grows with the offset. In "é1"
  // the digit has byte offset 2 but start 1.
  return text::length(subject_.substr(0, spans_[group].first));
}

std::size_t RegexMatch::end(std::size_t group) const {
  if (!matched(group)) return kUnset;
  return text::length(subject_.substr(0, spans_[group].second));
}

Regex::Regex(std::string name, std::string_view pattern, unsigned flags) : name_(std::move(name)) {
  uint32_t options = PCRE2_UTF | PCRE2_UCP;
  if (flags & kCaseless) options |= PCRE2_CASELESS;
  if (flags & kDotAll) options |= PCRE2_DOTALL;
  if (flags & kMultiline) options |= PCRE2_MULTILINE;
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error_code,
                                   &error_offset, nullptr);
  if (code == nullptr) {
    throw Error("Regex `" + name_ + "` does not compile at offset " + std::to_string(error_offset) + ": " +
                pcre2_message(error_code));
  }
  // JIT is an optimisation only; the interpreter serves when it is missing.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  code_ = std::make_unique<Code>();
  code_->code = code;
}

// Defined here because unique_ptr needs the complete Code type to delete it, and the header only
// declares it.
Regex::~Regex() = default;

int Regex::group_index(std::string_view name) const {
  // PCRE2 expects a zero-terminated name, which a string_view does not guarantee.
  const std::string key(name);
  const int n = pcre2_substring_number_from_name(code_->code, reinterpret_cast<PCRE2_SPTR>(key.c_str()));
  return n < 0 ? -1 : n;
}

// `start` is a byte offset, and `out` is changed only on a match.
bool Regex::match_at(std::string_view subject, std::size_t start, unsigned options, RegexMatch& out) const {
  struct MatchData {
    pcre2_match_data* data;
    ~MatchData() { pcre2_match_data_free(data); }
  } md{pcre2_match_data_create_from_pattern(code_->code, nullptr)};
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, options,
                             md.data, thread_state().context);
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc < 0) {
    // These codes are negative and run downwards, so ERR1 is the upper bound and ERR21 the lower.
    if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) {
      throw Error("Regex `" + name_ + "` was given text that is not valid UTF-8.");
    }
    throw Error("Regex `" + name_ + "` failed: " + pcre2_message(rc));
  }
  uint32_t groups = 0;
  pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(md.data);
  out.spans_.clear();
  out.spans_.reserve(groups + 1);
  for (uint32_t g = 0; g <= groups; ++g) {
    // rc is the highest group that took part, plus one. For (a)|(b)|(c) on "b", rc is 3: group 1
    // holds PCRE2_UNSET and group 3 lies beyond rc, yet both get a kUnset entry, so spans_ has one
    // entry per group plus the whole match.
    if (static_cast<int>(g) < rc && ovector[2 * g] != PCRE2_UNSET) {
      out.spans_.emplace_back(ovector[2 * g], ovector[2 * g + 1]);
    } else {
      out.spans_.emplace_back(RegexMatch::kUnset, RegexMatch::kUnset);
    }
  }
  return true;
}

std::optional<RegexMatch> Regex::search(std::string_view subject, std::size_t start) const {
  RegexMatch m(this, subject);
  if (start > subject.size() || !match_at(subject, start, 0, m)) return std::nullopt;
  return m;
}

void Regex::for_each_match(std::string_view subject, const std::function<void(const RegexMatch&)>& visit) const {
  // Checked once up front because the loop passes PCRE2_NO_UTF_CHECK, and PCRE2's behaviour on
  // invalid text is then undefined.
  if (!text::is_valid_utf8(subject)) {
    throw Error("Regex `" + name_ + "` was given text that is not valid UTF-8.");
  }
  std::size_t pos = 0;
  bool last_empty = false;
  // The end position is included so that an empty match there is still found.
  while (pos <= subject.size()) {
    RegexMatch m(this, subject);
    unsigned options = PCRE2_NO_UTF_CHECK;
    // After an empty match, the same position is tried again for a non-empty one only, or the loop
    // would never advance. With a* on "baa" the visits are 0-0, 1-3 and 3-3.
    if (last_empty) options |= PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED;
    if (!match_at(subject, pos, options, m)) {
      if (!last_empty) break;
      // No non-empty match here: step one code point and search again.
      last_empty = false;
      if (pos >= subject.size()) break;
      text::decode_next(subject, pos);
      continue;
    }
    visit(m);
    last_empty = m.byte_start() == m.byte_end();
    pos = m.byte_end();
  }
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> matches;
  for_each_match(subject, [&](const RegexMatch& m) { matches.push_back(m); });
  return matches;
}

std::string Regex::replace(std::string_view subject,
                           const std::function<std::string(const RegexMatch&)>& replacement) const {
  std::string out;
  out.reserve(subject.size());
  std::size_t copied = 0;
  for_each_match(subject, [&](const RegexMatch& m) {
    // Copies the text between the previous match and this one. Replacing a* with "-" in "baa"
    // gives "-b--".
    out.append(subject.substr(copied, m.byte_start() - copied));
    out += replacement(m);
    copied = m.byte_end();
  });
  out.append(subject.substr(copied));
  return out;
}

std::string Regex::replace(std::string_view subject, std::string_view literal) const {
  return replace(subject, [literal](const RegexMatch&) { return std::string(literal); });
}

}  // namespace kelvane
