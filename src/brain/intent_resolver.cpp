#include "brain/intent_resolver.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "common/text.h"
#include "common/tokens.h"

namespace kelvane::brain {
namespace {

using contracts::ExecutionClass;
using contracts::IntentKind;
using contracts::RiskLevel;
using contracts::TaskIntent;

struct IntentRule {
  IntentKind intent;
  std::vector<std::string_view> keywords;
};

// The intent keyword table, in table order (CONVERSATION has no keywords).
const std::array<IntentRule, 10>& intent_rules() {
  // The row index is the bit number in KeywordTable and in resolve(), so the ten rows own bits 0
  // to 9; an eleventh would land on kHighRisk. Row order is also the order of the resulting
  // intents, so moving a row can change which one primary_of() falls back to. A word may sit in
  // several rows, as "test" does under AUTOMATION and DEBUGGING, and then selects both.
  static const std::array<IntentRule, 10> rules{{
      {IntentKind::RESEARCH, {"research", "investigate", "find",   "search",  "browse", "visit",     "website", "web",
                              "page",     "url",         "locate", "compare", "study",  "summarize", "ابحث",    "بحث",
                              "تصفح",     "افتح",        "موقع",   "صفحة",    "رابط",   "قارن",      "لخص"}},
      {IntentKind::WRITING,
       {"write", "create", "update", "modify", "draft", "rewrite", "edit", "patch", "compose", "document", "اكتب",
        "حرر", "صيغ", "وثق"}},
      {IntentKind::TRANSFORMATION, {"transform", "convert", "extract", "structure", "clean", "حول", "استخرج", "نظم"}},
      {IntentKind::PUBLISHING,
       {"publish", "post", "ship", "upload", "release", "save", "export", "publishable", "انشر", "ارفع", "احفظ", "صدر",
        "تصدير"}},
      {IntentKind::AUTOMATION,
       {"automate", "schedule", "sync", "watch",  "monitor", "run",     "execute",  "command", "terminal",
        "shell",    "compile",  "test", "click",  "fill",    "browser", "navigate", "أتمت",    "راقب",
        "نفذ",      "شغل",      "أمر",  "ترمنال", "اضغط",    "املأ",    "متصفح"}},
      {IntentKind::ORCHESTRATION,
       {"orchestrate", "pipeline", "workflow", "multi-step", "coordinate", "نسق", "خطط", "خطوات"}},
      {IntentKind::DEBUGGING,
       {"debug", "fix", "error", "trace", "issue", "broken", "test", "compile", "patch", "اصلح", "خطأ", "مشكلة"}},
      {IntentKind::ANALYSIS,
       {"analyze", "score",       "evaluate", "audit", "assess",     "inspect", "review", "read", "open",
        "explain", "walkthrough", "codebase", "repo",  "repository", "project", "file",   "path", "حلل",
        "افحص",    "راجع",        "اشرح",     "اقرأ",  "ملف",        "مسار",    "مشروع"}},
      {IntentKind::CONTENT_GENERATION, {"article", "blog", "outline", "copy", "content", "headline", "مقال", "محتوى"}},
      {IntentKind::STRUCTURED_OUTPUT, {"json", "table", "schema", "yaml", "structured", "markdown", "جدول", "منظم"}},
  }};
  return rules;
}

constexpr std::string_view kHighRiskKeywords[] = {"delete", "drop", "overwrite", "destroy", "shutdown", "transfer",
                                                  "buy",    "pay",  "احذف",      "امسح",    "دمر",      "ادفع"};
constexpr std::string_view kMediumRiskKeywords[] = {
    "publish", "deploy",  "execute", "run",   "command",     "shell",  "terminal", "write",   "modify",
    "create",  "replace", "append",  "patch", "credentials", "secret", "token",    "account", "انشر",
    "نفذ",     "شغل",     "اكتب",    "حدث",   "بدل",         "أضف",    "سر",       "توكن",    "حساب"};
constexpr std::string_view kFileOutputKeywords[] = {"file", "save", "export", "صدر", "ملف", "احفظ", "تصدير"};

// Bits of the keyword table: one per intent row, then risk and output flags.
enum : uint32_t {
  kHighRisk = 1u << 10,
  kMediumRisk = 1u << 11,
  kOutputFile = 1u << 12,
  kOutputJson = 1u << 13,
  kOutputTable = 1u << 14,
  kOutputMarkdown = 1u << 15,
  kOutputArticle = 1u << 16,
};

// Every keyword of every table mapped to the bits of the tables it is in:
// a small open-addressing table, since most tokens of a request are not
// keywords and a miss must cost next to nothing.
class KeywordTable {
 public:
  // Adding the same word from several tables merges its bits into one entry. "patch" ends up with
  // row 1 (2), row 6 (64) and kMediumRisk (2048), so a single lookup yields 2114.
  KeywordTable() {
    const auto& rules = intent_rules();
    for (std::size_t i = 0; i < rules.size(); ++i) {
      for (auto k : rules[i].keywords) add(k, 1u << i);
    }
    for (auto k : kHighRiskKeywords) add(k, kHighRisk);
    for (auto k : kMediumRiskKeywords) add(k, kMediumRisk);
    for (auto k : kFileOutputKeywords) add(k, kOutputFile);
    add("json", kOutputJson);
    add("table", kOutputTable);
    add("markdown", kOutputMarkdown);
    add("article", kOutputArticle);
  }

  // Linear probing ends at the keyword or at the first empty slot. It terminates only because the
  // table is never full, so kSlots has to stay above the number of distinct keywords. The length
  // test, in bytes, turns away long tokens before they are hashed.
  uint32_t bits(std::string_view token) const {
    if (token.size() > max_length_) return 0;
    for (std::size_t slot = hash(token) & kMask;; slot = (slot + 1) & kMask) {
      const Entry& e = slots_[slot];
      if (e.bits == 0) return 0;
      if (e.keyword == token) return e.bits;
    }
  }

 private:
  // Must be a power of two, since kMask stands in for the modulo: slot 1023 steps to (1023 + 1) &
  // 1023 = 0.
  static constexpr std::size_t kSlots = 1024;  // well over twice the keyword count
  static constexpr std::size_t kMask = kSlots - 1;
  struct Entry {
    std::string_view keyword;
    uint32_t bits = 0;
  };

  static std::size_t hash(std::string_view s) {
    uint32_t h = 2166136261u;
    for (unsigned char c : s) h = (h ^ c) * 16777619u;
    return h;
  }

  // Keeps only a view of `keyword`, so the text must outlive the table; the constructor passes
  // string literals. Entries are never removed, which keeps the probe chains that bits() follows
  // unbroken.
  void add(std::string_view keyword, uint32_t bit) {
    max_length_ = std::max(max_length_, keyword.size());
    for (std::size_t slot = hash(keyword) & kMask;; slot = (slot + 1) & kMask) {
      Entry& e = slots_[slot];
      if (e.bits == 0 || e.keyword == keyword) {
        e.keyword = keyword;
        e.bits |= bit;
        return;
      }
    }
  }

  std::array<Entry, kSlots> slots_{};
  std::size_t max_length_ = 0;
};

const KeywordTable& keyword_table() {
  static const KeywordTable table;
  return table;
}

constexpr std::string_view kWaw = "\xD9\x88";              // و
constexpr std::string_view kFa = "\xD9\x81";               // ف
constexpr std::string_view kAlefLam = "\xD8\xA7\xD9\x84";  // ال

// Calls `emit` for the token and its Arabic prefix variants.
template <typename Emit>
void emit_variants(std::string_view token, Emit&& emit) {
  // For "والملف" the whole token is emitted, then "الملف" without the conjunction, then "ملف"
  // without the article, which is a keyword. The untouched token goes first, so keywords that
  // themselves begin with one of these letters, such as "وثق", still match. The length limits keep
  // short words from being cut down to a stub.
  auto with_article = [&](std::string_view v) {
    emit(v);
    if (text::starts_with(v, kAlefLam) && text::length(v) > 4) emit(v.substr(kAlefLam.size()));
  };
  with_article(token);
  if ((text::starts_with(token, kWaw) || text::starts_with(token, kFa)) && text::length(token) > 3) {
    with_article(token.substr(kWaw.size()));
  }
}

// Calls `emit` for every token of `lowered` (already lower-cased): each
// run stripped at its ends, with its Arabic prefix variants.
template <typename Emit>
void for_each_token(std::string_view lowered, Emit&& emit) {
  text::for_each_token_run(lowered, [&](std::string_view run) {
    const std::string_view token = text::strip_token_edges(run);
    if (!token.empty()) emit_variants(token, emit);
  });
}

// `intents` must not be empty, because the last line reads its front. Debugging, orchestration and
// automation win in that order over table order; otherwise the earliest table row is taken, so
// WRITING with ANALYSIS gives WRITING.
IntentKind primary_of(const std::vector<IntentKind>& intents) {
  auto has = [&](IntentKind k) { return std::find(intents.begin(), intents.end(), k) != intents.end(); };
  if (has(IntentKind::DEBUGGING)) return IntentKind::DEBUGGING;
  if (has(IntentKind::ORCHESTRATION)) return IntentKind::ORCHESTRATION;
  if (has(IntentKind::AUTOMATION)) return IntentKind::AUTOMATION;
  if (has(IntentKind::RESEARCH) && has(IntentKind::WRITING)) return IntentKind::RESEARCH;
  return intents.front();
}

std::string task_type_of(IntentKind primary) {
  switch (primary) {
    case IntentKind::DEBUGGING:
      return "code";
    case IntentKind::RESEARCH:
    case IntentKind::ANALYSIS:
      return "research";
    case IntentKind::WRITING:
    case IntentKind::CONTENT_GENERATION:
    case IntentKind::PUBLISHING:
      return "creative";
    case IntentKind::ORCHESTRATION:
      return "reasoning";
    default:
      return "general";
  }
}

}  // namespace

std::string IntentResolver::remove_embedded_code(std::string_view text) {
  if (text.find('`') == std::string_view::npos) return std::string(text);
  // Fenced blocks first: from ``` to the next ```, shortest match.
  std::string without_fences;
  without_fences.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = text.find("```", pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find("```", open + 3);
    // An unclosed fence is not a block; its text is copied on below and goes through the inline
    // pass.
    if (close == std::string_view::npos) break;
    without_fences.append(text.substr(pos, open - pos));
    // The space keeps neighbours apart: without it, "run```x```fix" would join into "runfix" and
    // match no keyword.
    without_fences += ' ';
    pos = close + 3;
  }
  without_fences.append(text.substr(pos));

  // Then inline spans: a backtick, one or more other characters, a backtick.
  std::string out;
  out.reserve(without_fences.size());
  const std::string_view s = without_fences;
  pos = 0;
  std::size_t copied = 0;
  while (true) {
    const std::size_t open = s.find('`', pos);
    if (open == std::string_view::npos || open + 1 >= s.size()) break;
    // A doubled backtick cannot open a span at its first character, so the search moves on by one
    // while `copied` stays put and the character is kept. "``a`" thus becomes "` ": the first
    // backtick survives and the second pairs with the last.
    if (s[open + 1] == '`') {
      pos = open + 1;
      continue;
    }
    const std::size_t close = s.find('`', open + 1);
    if (close == std::string_view::npos) break;
    out.append(s.substr(copied, open - copied));
    out += ' ';
    copied = pos = close + 1;
  }
  out.append(s.substr(copied));
  return out;
}

std::vector<std::string> IntentResolver::tokens(std::string_view text) {
  const std::string lowered = text::to_lower(text::repair_utf8(text));
  std::vector<std::string> out;
  // Holds views into `lowered`, not into `out`: growing the vector moves its strings and could
  // leave views of them dangling.
  std::unordered_set<std::string_view> seen;
  for_each_token(lowered, [&](std::string_view t) {
    if (seen.insert(t).second) out.emplace_back(t);
  });
  return out;
}

// "Fix the JSON file" sets rows 6, 7 and 9 plus the JSON and file flags. That gives DEBUGGING as
// primary intent, task type "code", LOW risk and the output "file".
TaskIntent IntentResolver::resolve(std::string_view request, std::string_view /*memory_context*/) const {
  std::string repaired;
  if (!text::is_valid_utf8(request)) {
    repaired = text::repair_utf8(request);
    request = repaired;
  }

  // Without a marker find() returns npos and substr() keeps the whole text. If only blanks precede
  // the marker, the whole request is used, marker included.
  const std::size_t marker = request.find(kRuntimeContextMarker);
  std::string_view normalized = text::trim(request.substr(0, marker));
  if (normalized.empty()) normalized = text::trim(request);

  TaskIntent intent;
  // Keywords are matched on this text, while the objective comes from `normalized`, which still
  // holds the code. For "fix `delete`" the risk stays LOW, yet the objective shows the word.
  intent.raw_request = remove_embedded_code(normalized);

  uint32_t bits = 0;
  const KeywordTable& table = keyword_table();
  for_each_token(text::to_lower(intent.raw_request), [&](std::string_view token) { bits |= table.bits(token); });

  const auto& rules = intent_rules();
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (bits & (1u << i)) intent.intents.push_back(rules[i].intent);
  }
  // From here on the list is never empty, as primary_of() requires.
  if (intent.intents.empty()) intent.intents.push_back(IntentKind::CONVERSATION);
  auto has = [&](IntentKind k) {
    return std::find(intent.intents.begin(), intent.intents.end(), k) != intent.intents.end();
  };

  intent.primary_intent = primary_of(intent.intents);
  intent.task_type = task_type_of(intent.primary_intent);
  intent.risk_level = (bits & kHighRisk) ? RiskLevel::HIGH : (bits & kMediumRisk) ? RiskLevel::MEDIUM : RiskLevel::LOW;

  auto& classes = intent.execution_classes;
  if (intent.intents.size() == 1 && intent.intents.front() == IntentKind::CONVERSATION) {
    classes = {ExecutionClass::SIMPLE_REASONING};
  } else {
    classes = {ExecutionClass::REQUIRES_VALIDATION,
               intent.intents.size() > 1 ? ExecutionClass::MULTI_SKILL_PIPELINE : ExecutionClass::SINGLE_SKILL};
  }
  // Risk is independent of intent: "deploy" is a medium-risk word in no intent row, so alone it
  // gives CONVERSATION with SIMPLE_REASONING, RISKY_ACTION, REQUIRES_CONFIRMATION and then
  // REQUIRES_FALLBACK.
  if (intent.risk_level != RiskLevel::LOW) {
    classes.push_back(ExecutionClass::RISKY_ACTION);
    classes.push_back(ExecutionClass::REQUIRES_CONFIRMATION);
  }
  classes.push_back(ExecutionClass::REQUIRES_FALLBACK);

  if (has(IntentKind::RESEARCH) && has(IntentKind::CONTENT_GENERATION)) {
    intent.hidden_intent = "User wants research transformed into publishable output.";
  } else if (has(IntentKind::ANALYSIS) && has(IntentKind::STRUCTURED_OUTPUT)) {
    intent.hidden_intent = "User likely wants a decision-ready artifact, not raw commentary.";
  } else if (has(IntentKind::ORCHESTRATION)) {
    intent.hidden_intent = "User wants controlled execution, not just advice.";
  } else {
    intent.hidden_intent = "Use the most direct path that produces a verified result.";
  }

  // A file destination outranks the formats: "save the table" sets both flags and yields "file".
  // With none of the flags set the field keeps its default.
  if (bits & kOutputFile) {
    intent.requested_output = "file";
  } else if (bits & kOutputJson) {
    intent.requested_output = "JSON";
  } else if (bits & kOutputTable) {
    intent.requested_output = "table";
  } else if (bits & kOutputMarkdown) {
    intent.requested_output = "markdown";
  } else if (bits & kOutputArticle) {
    intent.requested_output = "article";
  }

  if (!normalized.empty()) intent.objective = std::string(text::cut(text::trim(text::first_line(normalized)), 240));

  if (intent.intents.size() > 1) intent.notes.emplace_back("Task contains multiple execution intents.");
  if (intent.risk_level != RiskLevel::LOW) {
    intent.notes.push_back("Risk level is " + std::string(to_string(intent.risk_level)) + ".");
  }
  if (has(IntentKind::STRUCTURED_OUTPUT)) {
    intent.notes.emplace_back("Output format should be deterministic and inspectable.");
  }
  return intent;
}

}  // namespace kelvane::brain
