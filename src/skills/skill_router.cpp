/*
 * Routes a request to skills by scoring how well each skill's text, name, category and trust fit
 * it. SkillRouter::route() first turns the intent into one RequestFacts, then calls score_skill()
 * for each skill, sorts the matches by score and keeps those at or above the threshold. From these
 * it picks one skill or an ordered pipeline, and ranks the remaining ones as fallbacks. Both sides
 * are reduced to the same vocabulary: tokens looked up in a TokenTable give term bits, and Needle
 * finds fixed phrases. The skill side is derived lazily through SkillTextFeatures, so repeated
 * routes over the same definitions reuse it.
 */
#include "skills/skill_router.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "common/text.h"
#include "common/tokens.h"

namespace kelvane::skills {
namespace {

using contracts::IntentKind;
using contracts::RoutingDecision;
using contracts::SkillDefinition;
using contracts::SkillMatch;
using contracts::TaskIntent;

// Term sets, one bit each, so one lookup tells every set a token belongs to.
enum TermBit : std::uint8_t {
  // The seven sets use bits 0 to 6 of a uint8_t. One more set fits; beyond that, the enum's
  // underlying type and every `bits` field must widen. A term in several sets carries the OR of
  // its bits: "repo" is kWorkspace | kRepository, 1 + 64 = 65.
  kWorkspace = 1u << 0,
  kSystem = 1u << 1,
  kEdit = 1u << 2,
  kCommand = 1u << 3,
  kBrowser = 1u << 4,
  kFileReference = 1u << 5,
  kRepository = 1u << 6,
};

// Terms are compared with whole tokens, so each must be lower-case and a single token, and an
// Arabic term must be spelled without marks. Inflected forms count only when listed: "files" is a
// workspace term but not a file-reference term.
inline constexpr std::string_view WORKSPACE_TERMS[] = {
    "file", "path", "repo", "files", "project", "codebase", "workspace", "repository", "ملف", "مسار", "مشروع"};
inline constexpr std::string_view SYSTEM_TERMS[] = {
    "os",      "cpu",      "ram",      "disk",      "host", "linux", "macos", "device", "system", "machine",
    "windows", "computer", "hardware", "operating", "جهاز", "نظام",  "تشغيل", "حاسوب",  "مواصفات"};
inline constexpr std::string_view EDIT_TERMS[] = {"edit",   "save",   "patch",   "write",   "append", "create",
                                                  "modify", "update", "prepend", "replace", "اضف",    "بدل",
                                                  "حدث",    "حرر",    "اكتب",    "عدل"};
inline constexpr std::string_view COMMAND_TERMS[] = {
    "rg", "git", "run", "shell", "pytest", "command", "compile", "execute", "terminal", "امر", "شغل", "نفذ", "ترمنال"};
inline constexpr std::string_view BROWSER_TERMS[] = {
    "url",     "web",     "fill",     "form", "link", "open", "page", "site", "click", "visit", "browse", "browser",
    "extract", "website", "navigate", "اضغط", "افتح", "املأ", "تصفح", "رابط", "صفحة",  "موقع",  "متصفح",  "استخرج"};
inline constexpr std::string_view FILE_REFERENCE_TERMS[] = {"file", "line", "path", "excerpt", "ملف", "مسار"};
inline constexpr std::string_view REPOSITORY_TERMS[] = {"repo",      "project",    "codebase",
                                                        "workspace", "repository", "مشروع"};

// Searched as substrings of the lower-cased request, because the tokeniser splits at "." and would
// lose the extensions. Any "/" is enough, so a URL sets explicit_path as well as browser_task.
inline constexpr std::string_view PATH_HINTS[] = {"/",   "\\",   ".py",   ".ts",   ".tsx",  ".js", ".json",
                                                  ".md", ".yml", ".yaml", ".toml", ".html", ".htm"};
inline constexpr std::string_view URL_HINTS[] = {"http://", "https://", "file://", "data:text/html"};
// Substrings too, since several markers span two words and could never equal one token.
inline constexpr std::string_view SYSTEM_SPECIALIST_MARKERS[] = {
    "host",          "device",         "computer",         "hardware",
    "local machine", "local computer", "operating system", "system-inspector"};

// Tokens the router looks up: every term with its sets, and the request's
// tokens with their index. Open addressing kept at most a quarter full makes a
// lookup one short hash and a compare or two; skill texts hold thousands of
// tokens per route.
class TokenTable {
 public:
  // Room for `entries` distinct tokens.
  explicit TokenTable(std::size_t entries) {
    // The slot count stays a power of two so that `& mask_` can replace a modulo. 95 term entries
    // and 40 request tokens ask for at least 540 slots, which gives 1024. The table never grows,
    // so `entries` must cover everything added later; the free slots are also what ends a probe.
    std::size_t slots = 256;
    while (slots < entries * 4) slots *= 2;
    entries_.resize(slots);
    mask_ = slots - 1;
  }

  struct Entry {
    // A view, not a copy: the text behind each added token must outlive the table and stay
    // unchanged.
    std::string_view token;  // empty: free slot
    std::uint8_t bits = 0;
    // Stays -1 for a term that the request has not used.
    int request_index = -1;
  };

  // Inserts the token when it is absent and ORs the bits in, so adding a term once per set it
  // belongs to accumulates all its sets.
  void add_bits(std::string_view token, std::uint8_t bits) { slot(token).bits |= bits; }
  // Returns the token's request index, giving it `next` when it is new.
  int add_request_token(std::string_view token, int next) {
    Entry& entry = slot(token);
    // A term already in the table has index -1 and so still counts as new the first time the
    // request uses it. The caller detects a new token by getting `next` back.
    if (entry.request_index < 0) entry.request_index = next;
    return entry.request_index;
  }
  // Probes from the hash slot onwards, wrapping at the end, until it meets the token or a free
  // slot. Entries are never removed, so a free slot proves the token absent. Returns null then and
  // inserts nothing, which lets a finished table be read by several threads.
  const Entry* find(std::string_view token) const {
    for (std::size_t i = hash(token) & mask_;; i = (i + 1) & mask_) {
      const Entry& entry = entries_[i];
      if (entry.token.empty()) return nullptr;
      if (entry.token == token) return &entry;
    }
  }

 private:
  // Mixes the length with the first and last bytes: a few fixed-size loads,
  // no per-byte loop.
  static std::size_t hash(std::string_view token) {
    const std::size_t n = token.size();
    const char* p = token.data();
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    // For 8 to 15 bytes the two loads overlap, which still covers every byte. Tokens over 16 bytes
    // that differ only in the middle share a hash; the full comparison in find() and slot() tells
    // them apart.
    if (n >= 8) {
      std::memcpy(&head, p, 8);
      std::memcpy(&tail, p + n - 8, 8);
    } else if (n >= 4) {
      std::uint32_t a = 0;
      std::uint32_t b = 0;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      head = a;
      tail = b;
    } else if (n > 0) {
      // First, middle and last byte cover all of a token of 1 to 3 bytes; with n = 2 the last byte
      // is simply used twice.
      head = static_cast<unsigned char>(p[0]) |
             (static_cast<std::uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8) |
             (static_cast<std::uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16);
    }
    std::uint64_t h = (head ^ (tail * 0x9E3779B97F4A7C15ull) ^ n) * 0xFF51AFD7ED558CCDull;
    // The slot index uses only the low bits, so the better mixed high half is folded into them.
    return static_cast<std::size_t>(h ^ (h >> 32));
  }
  // Find-or-insert counterpart of find(), with the same probe order; both must change together or
  // stored tokens become unreachable. The reference stays valid because entries_ is never resized
  // after construction.
  Entry& slot(std::string_view token) {
    for (std::size_t i = hash(token) & mask_;; i = (i + 1) & mask_) {
      Entry& entry = entries_[i];
      if (entry.token.empty()) {
        entry.token = token;
        return entry;
      }
      if (entry.token == token) return entry;
    }
  }

  std::vector<Entry> entries_;
  std::size_t mask_ = 0;
};

// Every term with the sets it belongs to.
const std::vector<std::pair<std::string_view, std::uint8_t>>& all_terms() {
  // Built once on first use and then only read. A term that is in two sets appears as two pairs,
  // which add_bits() merges.
  static const auto terms = [] {
    std::vector<std::pair<std::string_view, std::uint8_t>> out;
    const auto add_all = [&out](const auto& set, std::uint8_t bit) {
      for (const std::string_view term : set) out.emplace_back(term, bit);
    };
    add_all(WORKSPACE_TERMS, kWorkspace);
    add_all(SYSTEM_TERMS, kSystem);
    add_all(EDIT_TERMS, kEdit);
    add_all(COMMAND_TERMS, kCommand);
    add_all(BROWSER_TERMS, kBrowser);
    add_all(FILE_REFERENCE_TERMS, kFileReference);
    add_all(REPOSITORY_TERMS, kRepository);
    return out;
  }();
  return terms;
}

// Maps an intent kind to lower-case skill categories, in the order route() tries them. The names
// serve two purposes: score_skill() compares them with a skill's category, and route() searches
// for them inside the match reasons. A conversation, or a value outside the enum, gives "general".
std::vector<std::string_view> categories_of(IntentKind kind) {
  switch (kind) {
    case IntentKind::RESEARCH:
      return {"research"};
    case IntentKind::WRITING:
      return {"content", "writing"};
    case IntentKind::TRANSFORMATION:
      return {"transformation", "data"};
    case IntentKind::PUBLISHING:
      return {"publishing", "operations"};
    case IntentKind::AUTOMATION:
      return {"automation", "operations"};
    case IntentKind::ORCHESTRATION:
      return {"orchestration", "operations"};
    case IntentKind::DEBUGGING:
      return {"debugging", "engineering"};
    case IntentKind::ANALYSIS:
      return {"analysis"};
    case IntentKind::CONTENT_GENERATION:
      return {"content"};
    case IntentKind::STRUCTURED_OUTPUT:
      return {"analysis", "content", "operations"};
    case IntentKind::CONVERSATION:
      break;
  }
  return {"general"};
}

// Calls `visit` with each maximal run of word characters, "/" and "-" of an
// already lower-cased text, as it is (no stripping).
template <typename Visit>
void for_each_token(std::string_view lowered, Visit&& visit) {
  text::for_each_token_run(lowered, std::forward<Visit>(visit));
}

// Whether `s` holds a character of the Arabic block (U+0600–U+06FF, whose
// UTF-8 forms start with the bytes 0xD8–0xDB).
bool has_arabic(std::string_view s) {
  // UTF-8 continuation bytes lie in 0x80–0xBF, so a byte in this range can only be the lead byte
  // of such a character.
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0xD8 && b <= 0xDB;
  });
}

// Harakat (fathatan … sukun, shadda among them) and tatweel: marks that
// change how a word is written, not which word it is.
bool is_arabic_mark(char32_t cp) { return (cp >= 0x064B && cp <= 0x0652) || cp == 0x0640; }

// The definite article and its attached forms, longest first.
inline constexpr std::string_view ARABIC_ARTICLES[] = {"وال", "بال", "كال", "فال", "ال", "لل"};

// Calls `visit` with the normalised forms of the Arabic tokens of an already
// lower-cased text: the text with harakat, shadda and tatweel removed is
// tokenised again, and each token holding an Arabic letter is visited as it
// is and without a leading article ("الحاسوب" also gives "حاسوب", "شغّل" gives
// "شغل"). `storage` receives the normalised text the visited views point
// into; it must outlive them. Texts without Arabic letters give nothing.
template <typename Visit>
void for_each_normalised_arabic_token(std::string_view lowered, std::string& storage, Visit&& visit) {
  if (!has_arabic(lowered)) return;
  storage.clear();
  storage.reserve(lowered.size());
  for (std::size_t i = 0; i < lowered.size();) {
    const std::size_t at = i;
    // decode_next moves `i` past one character; the original bytes from `at` to `i` are copied
    // unless it is a mark. Tokenising starts only after this loop, because an append that
    // reallocated `storage` would invalidate the views.
    if (!is_arabic_mark(text::decode_next(lowered, i))) storage.append(lowered.substr(at, i - at));
  }
  for_each_token(storage, [&visit](std::string_view token) {
    if (!has_arabic(token)) return;
    visit(token);
    for (const std::string_view article : ARABIC_ARTICLES) {
      if (token.starts_with(article)) {
        const std::string_view rest = token.substr(article.size());
        // A remainder shorter than 2 is not visited, so a token that is nothing but an article
        // adds no empty form.
        if (text::length(rest) >= 2) visit(rest);
        // At most one article is stripped per token. A word without marks is visited here and by
        // the plain for_each_token() pass, so callers have to cope with duplicates.
        break;
      }
    }
  });
}

// An empty needle counts as found. Callers for which "nothing asked for" must not match have to
// test for it first, as request_facts() does for the requested output.
bool contains(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

// A fixed text searched for in many skill texts: Horspool's skip table lets
// the scan jump ahead by up to the needle's length.
class Needle {
 public:
  explicit Needle(std::string_view text) : text_(text) {
    const std::size_t m = text_.size();
    shift_.fill(static_cast<std::uint8_t>(std::min<std::size_t>(m, 255)));
    // Stores for each byte the distance from its last occurrence to the needle's end. For
    // "read-only" (m = 9) 'r' gives 8 and 'l' gives 1; a byte not in it gives 9. Later positions
    // overwrite earlier ones, so the smaller shift wins: the two 'i' of "explicit" give 3, then 1.
    // The final byte is left out, as its distance of 0 would stop the scan from advancing.
    for (std::size_t i = 0; i + 1 < m; ++i) {
      shift_[static_cast<unsigned char>(text_[i])] = static_cast<std::uint8_t>(std::min<std::size_t>(m - 1 - i, 255));
    }
  }

  bool found_in(std::string_view haystack) const {
    const std::size_t m = text_.size();
    // Very short needles gain little from skipping, and above 255 the clipped shifts are not used
    // at all. An empty needle also ends up here and is reported as found.
    if (m < 3 || m > 255) return contains(haystack, text_);
    const std::size_t n = haystack.size();
    const char last = text_[m - 1];
    for (std::size_t pos = 0; pos + m <= n;) {
      const char c = haystack[pos + m - 1];
      // The last byte is already known to match, so only the m - 1 bytes before it are compared.
      // On a mismatch the window moves by the shift of the byte under its end, whatever byte
      // caused the mismatch.
      if (c == last && std::memcmp(haystack.data() + pos, text_.data(), m - 1) == 0) return true;
      pos += shift_[static_cast<unsigned char>(c)];
    }
    return false;
  }

 private:
  std::string text_;
  std::array<std::uint8_t, 256> shift_{};
};

// False for an empty list, so a request without intents earns no bonus for naming one.
bool found_any(std::string_view haystack, const std::vector<Needle>& needles) {
  return std::any_of(needles.begin(), needles.end(), [haystack](const Needle& n) { return n.found_in(haystack); });
}

// Plain-search variant for short inputs such as the request or a skill name, where building skip
// tables would not pay off.
template <typename List>
bool contains_any(std::string_view haystack, const List& needles) {
  for (const auto needle : needles) {
    if (contains(haystack, needle)) return true;
  }
  return false;
}

// The fixed texts looked for in every skill text.
struct SkillTextNeedles {
  std::vector<Needle> system_markers;
  Needle explicit_word{"explicit"};
  Needle specific_file{"specific file"};  // "specific files" too
  Needle non_destructive{"non-destructive"};
  Needle read_only{"read-only"};
};

// The needles are built once and shared by all skills, so the skip tables are not recomputed for
// each text.
const SkillTextNeedles& skill_text_needles() {
  static const SkillTextNeedles needles = [] {
    SkillTextNeedles n;
    for (const auto marker : SYSTEM_SPECIALIST_MARKERS) n.system_markers.emplace_back(marker);
    return n;
  }();
  return needles;
}

// What the router needs to know about the request, computed once per route.
struct RequestFacts {
  std::string lowered;
  std::string normalised;                // `lowered` without Arabic marks, when it has Arabic letters
  std::vector<std::string_view> tokens;  // distinct, in first-seen order
  // The size of 0 is a placeholder; request_facts() replaces the table once it knows how many
  // tokens there are.
  TokenTable table{0};                   // the terms and the request's tokens (views into `lowered` and `normalised`)
  int token_count = 0;                   // distinct request tokens
  std::uint8_t bits = 0;
  bool workspace_task = false;
  bool system_task = false;
  bool browser_task = false;
  bool explicit_path = false;
  bool edit_and_run = false;
  bool repository_terms = false;
  bool edit_terms = false;
  bool command_terms = false;
  std::vector<std::string_view> primary_categories;
  std::vector<std::string_view> all_categories;
  std::vector<Needle> intent_names;
  // Absent rather than empty, because an empty Needle is found in every text and would give each
  // skill the output bonus.
  std::optional<Needle> requested_output;  // absent when empty
};

// Collects the plain and the normalised Arabic tokens, builds the table from terms and tokens, and
// derives the task flags from the combined bits. For "edit src/main.py" the tokens are "edit",
// "src/main" and "py": "edit" sets edit_terms, while "/" and ".py" set explicit_path.
RequestFacts request_facts(const TaskIntent& intent) {
  RequestFacts facts;
  facts.lowered = text::to_lower(intent.raw_request);
  std::vector<std::string_view> tokens;
  const auto collect = [&tokens](std::string_view token) { tokens.push_back(token); };
  for_each_token(facts.lowered, collect);
  for_each_normalised_arabic_token(facts.lowered, facts.normalised, collect);
  // Sized only after both collecting passes, since the table cannot grow.
  facts.table = TokenTable(all_terms().size() + tokens.size());
  for (const auto& [term, bit] : all_terms()) facts.table.add_bits(term, bit);
  for (const auto token : tokens) {
    // Getting the current count back means the token is new. In "run the run" the tokens get 0, 1
    // and 0 again, so token_count ends at 2 and the overlap in score_skill() counts "run" once.
    if (facts.table.add_request_token(token, facts.token_count) == facts.token_count) {
      ++facts.token_count;
      facts.tokens.push_back(token);
    }
    // find() cannot return null here: the token was added just above.
    facts.bits |= facts.table.find(token)->bits;
  }
  facts.workspace_task = (facts.bits & kWorkspace) != 0;
  facts.system_task = (facts.bits & kSystem) != 0;
  // URL schemes are searched in the text, because ":" never becomes part of a token.
  facts.browser_task = (facts.bits & kBrowser) != 0 || contains_any(facts.lowered, URL_HINTS);
  facts.explicit_path = contains_any(facts.lowered, PATH_HINTS);
  facts.edit_terms = (facts.bits & kEdit) != 0;
  facts.command_terms = (facts.bits & kCommand) != 0;
  facts.edit_and_run = facts.edit_terms && facts.command_terms;
  facts.repository_terms = (facts.bits & kRepository) != 0;
  facts.primary_categories = categories_of(intent.primary_intent);
  for (const auto kind : intent.intents) {
    for (const auto category : categories_of(kind)) {
      // Kinds share categories, "operations" for instance, so each is kept once, in first-seen
      // order.
      if (std::find(facts.all_categories.begin(), facts.all_categories.end(), category) == facts.all_categories.end()) {
        facts.all_categories.push_back(category);
      }
    }
    facts.intent_names.emplace_back(to_string(kind));
  }
  const std::string requested_output = text::to_lower(intent.requested_output);
  if (!requested_output.empty()) facts.requested_output.emplace(requested_output);
  return facts;
}

bool has(const std::vector<std::string_view>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// What one skill's text tells every route, derived once.
struct SkillTextFacts {
  std::string text;                             // lower-cased searchable_text
  std::string normalised;                       // `text` without Arabic marks, when it has Arabic letters
  std::unordered_set<std::string_view> tokens;  // views into `text` and `normalised`
  std::uint8_t term_bits = 0;                   // the term sets its tokens belong to
  bool names_explicit_files = false;            // "explicit" or "specific file"
  bool names_system_markers = false;            // a system-specialist marker
  bool low_risk_profile = false;                // "non-destructive" or "read-only"
};

namespace {

// Skill-side counterpart of request_facts(): it uses the same tokenisers and term table, so a word
// has the same form on both sides. A change to one tokenising path must be made in the other, or
// overlaps are silently missed.
void derive_text_facts(const SkillDefinition& skill, SkillTextFacts& facts) {
  // Holds only the terms and is never written after its initialisation, so concurrent derivations
  // can share it.
  static const TokenTable terms = [] {
    TokenTable table(all_terms().size());
    for (const auto& [term, bit] : all_terms()) table.add_bits(term, bit);
    return table;
  }();
  facts.text = skill.searchable_text();
  const auto collect = [&](std::string_view token) {
    facts.tokens.insert(token);
    if (const TokenTable::Entry* entry = terms.find(token)) facts.term_bits |= entry->bits;
  };
  for_each_token(facts.text, collect);
  for_each_normalised_arabic_token(facts.text, facts.normalised, collect);
  const SkillTextNeedles& needles = skill_text_needles();
  facts.names_explicit_files = needles.explicit_word.found_in(facts.text) || needles.specific_file.found_in(facts.text);
  facts.names_system_markers = found_any(facts.text, needles.system_markers);
  facts.low_risk_profile = needles.non_destructive.found_in(facts.text) || needles.read_only.found_in(facts.text);
}

}  // namespace

// Filled by the first route that scores the skill: a registry that is
// loaded but never routed (a listing, a worker running one named skill)
// never pays for it.
struct SkillTextFeatures final : contracts::SkillAttachment {
  // Threads that arrive during the first derivation wait for it and then share the result. The
  // facts stay those of the skill passed first, so an attachment must not be reused for a
  // definition whose text differs.
  const SkillTextFacts& of(const SkillDefinition& skill) const {
    std::call_once(once_, [&] { derive_text_facts(skill, facts_); });
    return facts_;
  }

 private:
  mutable std::once_flag once_;
  mutable SkillTextFacts facts_;  // written once, under once_
};

// Creates an empty attachment and ignores its argument; the texts are read on the first call of
// of().
std::shared_ptr<const contracts::SkillAttachment> make_skill_text_features(const SkillDefinition&) {
  return std::make_shared<const SkillTextFeatures>();
}

namespace {

// Adds independent bonuses and penalties, each with a reason in plain words. The reasons are more
// than display text: route() searches them for category names when it builds a pipeline, so
// rewording one can change which skills are selected.
SkillMatch score_skill(const RequestFacts& request, const SkillDefinition& skill) {
  SkillMatch match;
  match.skill_name = skill.name;
  double score = 0.0;
  const auto add = [&](double amount, std::string reason) {
    score += amount;
    match.reasons.push_back(std::move(reason));
  };

  SkillTextFacts derived;
  const SkillTextFacts* features = &derived;
  // A definition without the attachment gets its facts derived here on every call. The score is
  // the same, only slower.
  if (const auto* cached = dynamic_cast<const SkillTextFeatures*>(skill.text_features.get())) {
    features = &cached->of(skill);
  } else {
    derive_text_facts(skill, derived);
  }
  const std::string& skill_text = features->text;
  const std::string name = text::to_lower(skill.name);
  const std::uint8_t skill_bits = features->term_bits;
  std::size_t overlap = 0;
  // Counts distinct request tokens that occur in the skill text, since both sides hold each token
  // once.
  for (const auto token : request.tokens) overlap += features->tokens.count(token);

  const std::string category = text::to_lower(skill.category);
  if (has(request.primary_categories, category)) {
    add(0.35, "Primary category match: " + skill.category);
  } else if (has(request.all_categories, category)) {
    add(0.18, "Supporting category match: " + skill.category);
  }
  // One shared token gives 0.125 and two already reach the cap of 0.25, so long requests cannot
  // drown the other signals.
  if (overlap > 0) add(std::min(0.25, static_cast<double>(overlap) / 8.0), "Strong overlap with skill contract.");
  if (request.requested_output && request.requested_output->found_in(skill_text)) {
    add(0.1, "Output format fits the requested artifact.");
  }
  if (found_any(skill_text, request.intent_names)) add(0.15, "Skill mentions the detected intent directly.");
  const bool skill_workspace = (skill_bits & kWorkspace) != 0;
  if (request.workspace_task && skill_workspace) add(0.14, "Workspace-aware skill fits the local project task.");
  if (request.explicit_path && (skill_bits & kFileReference) != 0) {
    add(0.12, "Skill can operate on an explicit file reference.");
    if (features->names_explicit_files) {
      add(0.1, "Skill is specialized for explicit file inspection.");
    }
  } else if (request.repository_terms && (skill_bits & kRepository) != 0) {
    add(0.06, "Skill is specialized for repo-wide inspection.");
  }
  if (request.system_task) {
    // The three cases exclude each other, and a specialist marker counts whether it is in the name
    // or the text. The workspace penalty below comes on top: a skill with workspace terms but no
    // system terms or markers loses 0.16 + 0.12 = 0.28.
    if (contains_any(name, SYSTEM_SPECIALIST_MARKERS) || features->names_system_markers) {
      add(0.32, "Skill is specialized for local system inspection.");
    } else if ((skill_bits & kSystem) != 0) {
      add(0.06, "Skill has partial system-inspection relevance.");
    } else {
      add(-0.16, "General skill is less precise than a host-specific inspection skill.");
    }
    if (skill_workspace) add(-0.12, "Workspace-oriented skill is less precise for a host inspection request.");
  }
  // The name bonuses accept any name containing the text, whereas route() picks these executors by
  // exact name.
  if (contains(name, "file-editor") && request.edit_terms) add(0.3, "Skill is specialized for safe file mutation.");
  if (contains(name, "shell-executor") && request.command_terms) {
    add(0.3, "Skill is specialized for guarded command execution.");
  }
  if (contains(name, "browser-executor") && request.browser_task) {
    add(0.34, "Skill is specialized for live browser execution.");
  } else if (request.browser_task &&
             (contains(name, "writer") || contains(name, "artifact") || contains(name, "reader"))) {
    add(-0.08, "Non-browser skill is less precise for a live web task.");
  }
  // Trust shifts the score by 0.6 in total: a primary category match plus full token overlap gives
  // 0.7 for a trusted skill and 0.1 for an untrusted one.
  if (skill.trusted) {
    add(0.1, "Skill is trusted for execution.");
  } else {
    add(-0.5, "Skill is untrusted and must not run automatically.");
  }
  if (features->low_risk_profile) {
    add(0.05, "Skill has a low-risk operating profile.");
  }
  // Rounding to three decimals removes binary noise such as 0.1 + 0.2 = 0.30000000000000004, so
  // equal sums tie in the sort and a score meant to equal the threshold reaches it.
  match.score = std::round(score * 1000.0) / 1000.0;
  return match;
}

// Lower ranks come first among the fallbacks. The request types are tested in the order system,
// browser, workspace, and the first that applies decides alone: "open the project page" is both a
// browser and a workspace request and is ranked as browser, so "file-editor" gets 2, not 0. `name`
// must be lower-cased.
int fallback_rank(const RequestFacts& request, std::string_view name) {
  const auto any = [name](std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(), [name](std::string_view part) { return contains(name, part); });
  };
  if (request.system_task) {
    if (any({"system"})) return 0;
    if (any({"workspace", "codebase", "file"})) return 1;
    if (any({"browser"})) return 2;
    return 4;
  }
  if (request.browser_task) {
    if (any({"browser"})) return 0;
    if (any({"research", "writer", "artifact"})) return 4;
    return 2;
  }
  if (request.workspace_task) {
    if (any({"workspace", "codebase", "file"})) return 0;
    if (any({"browser"})) return 1;
    if (any({"research", "affiliate", "writer"})) return 3;
    return 2;
  }
  return 2;
}

struct Viable {
  // Points into decision.matches, which must not be sorted or resized while a Viable exists.
  const SkillMatch* match;
  std::string name;  // lower-cased
};

}  // namespace

// The threshold is inclusive. A negative max_plan_steps acts as 0, and a max_fallback_skills of 0
// or less yields no fallbacks.
SkillRouter::SkillRouter(const contracts::OperatorSettings& settings)
    : threshold_(settings.skill_score_threshold),
      max_plan_steps_(settings.max_plan_steps),
      max_fallback_skills_(settings.max_fallback_skills) {}

// Scores, filters, selects, then ranks the fallbacks. All scored matches stay in the decision,
// even when none is viable, so a caller can see why nothing was chosen.
RoutingDecision SkillRouter::route(const TaskIntent& intent, const std::vector<SkillDefinition>& skills) const {
  RoutingDecision decision;
  decision.mode = "reasoning_only";
  if (skills.empty()) {
    decision.reasons = {"No skills are registered."};
    return decision;
  }

  const RequestFacts request = request_facts(intent);
  decision.matches.reserve(skills.size());
  for (const auto& skill : skills) decision.matches.push_back(score_skill(request, skill));
  // Equal scores keep the order of `skills`, which makes the result repeatable for the same input.
  std::stable_sort(decision.matches.begin(), decision.matches.end(),
                   [](const SkillMatch& a, const SkillMatch& b) { return a.score > b.score; });

  std::vector<Viable> viable;
  for (const auto& match : decision.matches) {
    if (match.score >= threshold_) viable.push_back({&match, text::to_lower(match.skill_name)});
  }
  if (viable.empty()) {
    decision.reasons = {"No skill crossed the routing threshold; using reasoning-only path."};
    return decision;
  }

  // Pipeline choice over the viable list (best first); indexes into `viable`.
  std::vector<std::size_t> selected;
  // Exact comparison with the lower-cased name; as `viable` is sorted, the best-scored skill of
  // that name wins.
  const auto first_named = [&viable](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < viable.size(); ++i) {
      if (viable[i].name == name) return i;
    }
    return std::nullopt;
  };
  const auto taken = [&selected](std::size_t i) {
    return std::find(selected.begin(), selected.end(), i) != selected.end();
  };
  const std::optional<std::size_t> browser = first_named("browser-executor");
  const std::string& best = viable.front().name;
  // The editor goes before the shell whatever their scores, so that files are changed before a
  // command runs on them: "update the config and run pytest" gives file-editor, then
  // shell-executor. If only one of them is viable, it is selected alone.
  if (request.edit_and_run && (first_named("file-editor") || first_named("shell-executor"))) {
    if (const auto editor = first_named("file-editor")) selected.push_back(*editor);
    if (const auto shell = first_named("shell-executor")) selected.push_back(*shell);
  } else if (request.browser_task && browser) {
    selected.push_back(*browser);
  } else if (best == "file-editor" || best == "shell-executor" || best == "browser-executor") {
    selected.push_back(0);
  } else if (intent.intents.size() == 1) {
    selected.push_back(0);
  } else {
    std::vector<std::string> joined_reasons;
    joined_reasons.reserve(viable.size());
    for (const auto& candidate : viable) {
      std::string joined;
      for (const auto& reason : candidate.match->reasons) {
        if (!joined.empty()) joined += ' ';
        joined += reason;
      }
      joined_reasons.push_back(text::to_lower(joined));
    }
    for (const auto kind : intent.intents) {
      for (const auto category : categories_of(kind)) {
        for (std::size_t i = 0; i < viable.size(); ++i) {
          // Takes the best skill not yet selected whose reasons name the category. The `break`
          // leaves only the innermost loop, so one kind with two categories, such as "content" and
          // "writing", can add two skills.
          if (!taken(i) && contains(joined_reasons[i], category)) {
            selected.push_back(i);
            break;
          }
        }
      }
    }
    if (selected.empty()) selected.push_back(0);
    // Fills up to one skill per intent but at least two, bounded by the plan limit and the viable
    // count: 3 intents, a limit of 5 and 2 viable skills give 2. It only adds; a selection already
    // above the target is cut by the plan limit below.
    const std::size_t target = std::min({std::max<std::size_t>(2, intent.intents.size()),
                                         static_cast<std::size_t>(std::max(0, max_plan_steps_)), viable.size()});
    for (std::size_t i = 0; i < viable.size() && selected.size() < target; ++i) {
      if (!taken(i)) selected.push_back(i);
    }
  }
  if (selected.size() > static_cast<std::size_t>(std::max(0, max_plan_steps_))) {
    selected.resize(static_cast<std::size_t>(std::max(0, max_plan_steps_)));
  }

  // Fallbacks: the viable matches not selected, by (rank, -score, name).
  std::vector<std::size_t> rest;
  // Runs after the cut, so skills dropped by the plan limit become fallback candidates.
  for (std::size_t i = 0; i < viable.size(); ++i) {
    if (!taken(i)) rest.push_back(i);
  }
  // Indexed like `viable`, not like `rest`; only the entries of `rest` are filled in and read.
  std::vector<int> ranks(viable.size());
  for (const auto i : rest) ranks[i] = fallback_rank(request, viable[i].name);
  std::stable_sort(rest.begin(), rest.end(), [&](std::size_t a, std::size_t b) {
    // The score is negated so that the ascending order puts higher scores first within a rank; the
    // name settles remaining ties.
    return std::make_tuple(ranks[a], -viable[a].match->score, std::string_view(viable[a].name)) <
           std::make_tuple(ranks[b], -viable[b].match->score, std::string_view(viable[b].name));
  });
  for (std::size_t k = 0; k < rest.size() && static_cast<int>(k) < max_fallback_skills_; ++k) {
    decision.fallback_skills.push_back(viable[rest[k]].match->skill_name);
  }

  for (const auto i : selected) {
    decision.selected_skills.push_back(viable[i].match->skill_name);
    for (const auto& reason : viable[i].match->reasons) {
      // Selected skills often share fixed reasons, such as the one for trust, so each text is
      // listed once, in pipeline order.
      if (std::find(decision.reasons.begin(), decision.reasons.end(), reason) == decision.reasons.end()) {
        decision.reasons.push_back(reason);
      }
    }
  }
  decision.mode = decision.selected_skills.size() > 1 ? "pipeline" : "single_skill";
  return decision;
}

}  // namespace kelvane::skills
