/*
 * Checks how a request in English or Arabic is turned into intents, a risk level, a task type,
 * execution classes and a short objective. Whole requests go through resolve(), while the
 * splitting into tokens and the removal of embedded code are also called directly, so a wrong
 * result can be traced to one stage. One const resolver serves many requests within a test, so no
 * result may depend on the request before it. The later tests cover text that must not influence
 * the result, such as code spans and runtime context, and input that is empty, malformed or very
 * large.
 */
#include "brain/intent_resolver.h"

#include <gtest/gtest.h>

#include "common/text.h"

namespace kelvane::brain {
namespace {

using contracts::ExecutionClass;
using contracts::IntentKind;
using contracts::RiskLevel;

// Turns the enums into their names so that a failed comparison prints readable words. The order is
// kept, so the tests check the order of the intents and not just which ones were found.
std::vector<std::string> names(const std::vector<IntentKind>& kinds) {
  std::vector<std::string> out;
  for (auto k : kinds) out.emplace_back(to_string(k));
  return out;
}

std::vector<std::string> names(const std::vector<ExecutionClass>& classes) {
  std::vector<std::string> out;
  for (auto c : classes) out.emplace_back(to_string(c));
  return out;
}

TEST(IntentResolver, WorkedExamples) {
  // In these rows the classes follow from the other columns. Two or more intents give
  // multi_skill_pipeline and one gives single_skill, except for plain conversation, which gets
  // simple_reasoning and no validation. Medium and high risk add risky_action and
  // requires_confirmation.
  struct Case {
    const char* request;
    std::vector<std::string> intents;
    // The primary intent is not simply the first in the list: "fix the failing test" lists
    // automation before debugging, yet debugging is primary.
    const char* primary;
    const char* task_type;
    const char* risk;
    std::vector<std::string> classes;
  } cases[] = {
      {"fix the failing test",
       {"automation", "debugging"},
       "debugging",
       "code",
       "low",
       {"requires_validation", "multi_skill_pipeline", "requires_fallback"}},
      {"research and write an article",
       {"research", "writing", "content_generation"},
       "research",
       "research",
       "medium",
       {"requires_validation", "multi_skill_pipeline", "risky_action", "requires_confirmation", "requires_fallback"}},
      {"hello there", {"conversation"}, "conversation", "general", "low", {"simple_reasoning", "requires_fallback"}},
      {"delete the old logs and run the cleanup",
       {"automation"},
       "automation",
       "general",
       "high",
       {"requires_validation", "single_skill", "risky_action", "requires_confirmation", "requires_fallback"}},
      {"orchestrate a workflow",
       {"orchestration"},
       "orchestration",
       "reasoning",
       "low",
       {"requires_validation", "single_skill", "requires_fallback"}},
      {"read README.md",
       {"analysis"},
       "analysis",
       "research",
       "low",
       {"requires_validation", "single_skill", "requires_fallback"}},
  };
  const IntentResolver resolver;
  for (const auto& c : cases) {
    const auto intent = resolver.resolve(c.request);
    EXPECT_EQ(names(intent.intents), c.intents) << c.request;
    EXPECT_EQ(to_string(intent.primary_intent), c.primary) << c.request;
    EXPECT_EQ(intent.task_type, c.task_type) << c.request;
    EXPECT_EQ(to_string(intent.risk_level), c.risk) << c.request;
    EXPECT_EQ(names(intent.execution_classes), c.classes) << c.request;
  }
}

TEST(IntentResolver, HiddenIntentRequestedOutputAndNotes) {
  const IntentResolver resolver;
  auto article = resolver.resolve("research and write an article");
  EXPECT_EQ(article.hidden_intent, "User wants research transformed into publishable output.");
  EXPECT_EQ(article.requested_output, "article");
  auto hello = resolver.resolve("hello there");
  EXPECT_EQ(hello.hidden_intent, "Use the most direct path that produces a verified result.");
  EXPECT_EQ(hello.requested_output, "clean final response");
  // A single intent at low risk with no output format asked for leaves nothing to note.
  EXPECT_TRUE(hello.notes.empty());
  auto audit = resolver.resolve("audit the data as a json table");
  EXPECT_EQ(audit.hidden_intent, "User likely wants a decision-ready artifact, not raw commentary.");
  // The request names both JSON and a table, and JSON is the one reported.
  EXPECT_EQ(audit.requested_output, "JSON");
  EXPECT_EQ(resolver.resolve("save it").requested_output, "file");
  // The Arabic request means "save the report" and must lead to the same output kind as the
  // English one above.
  EXPECT_EQ(resolver.resolve("احفظ التقرير").requested_output, "file");
  auto risky = resolver.resolve("delete the old logs and run the cleanup");
  // One intent at high risk gives the risk note alone. The audit request below gives the other two
  // notes, one for its several intents and one for its output format.
  EXPECT_EQ(risky.notes, (std::vector<std::string>{"Risk level is high."}));
  EXPECT_EQ(audit.notes, (std::vector<std::string>{"Task contains multiple execution intents.",
                                                   "Output format should be deterministic and inspectable."}));
}

TEST(IntentResolver, ArabicPrefixVariants) {
  const IntentResolver resolver;
  // The request means "and open the site", with the "and" written as part of the verb. The verb is
  // recognised only once that letter is taken off.
  const auto open_site = resolver.resolve("وافتح الموقع");
  EXPECT_NE(std::find(open_site.intents.begin(), open_site.intents.end(), IntentKind::RESEARCH),
            open_site.intents.end());
  EXPECT_EQ(resolver.resolve("وامسح الملف").risk_level, RiskLevel::HIGH);
  // و + ال + word: both prefixes come off.
  const auto tokens = IntentResolver::tokens("والموقع");
  // Looks for the bare word among the tokens instead of comparing the whole list, so other forms
  // of the word may stand beside it.
  EXPECT_NE(std::find(tokens.begin(), tokens.end(), "موقع"), tokens.end());
  // Too short to lose a prefix.
  EXPECT_EQ(IntentResolver::tokens("وسر"), (std::vector<std::string>{"وسر"}));
}

TEST(IntentResolver, TokenRules) {
  // Hyphens and slashes hold a word together but are trimmed from its ends, as underscores are,
  // while a dot splits it. Text made of such signs alone gives no tokens.
  struct Case {
    const char* text;
    std::vector<std::string> tokens;
  } cases[] = {
      {"multi-step src/app notes.txt", {"multi-step", "src/app", "notes", "txt"}},
      {"--flag-- /root/ __x__", {"flag", "root", "x"}},
      {"HELLO Wörld", {"hello", "wörld"}},
      {"شدّة", {"شد", "ة"}},  // the shadda is a combining mark and splits the word
      {"- / _", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(IntentResolver::tokens(c.text), c.tokens) << c.text;
}

TEST(IntentResolver, EmbeddedCodeAndRuntimeContext) {
  const IntentResolver resolver;
  const auto fenced = resolver.resolve("```\ndelete run fix\n```");
  // All the words that would raise the risk or add intents sit inside the fence, so the request
  // counts as conversation.
  EXPECT_EQ(fenced.intents, (std::vector<IntentKind>{IntentKind::CONVERSATION}));
  // The objective is taken from the text before the code is removed, so it shows the opening
  // fence. The raw request is the text after removal, where a single space has replaced the whole
  // block.
  EXPECT_EQ(fenced.objective, "```");
  EXPECT_EQ(fenced.raw_request, " ");

  // The fenced ```x``` goes first and leaves a space. Then single backticks are paired from the
  // left: `rm -rf` becomes a space, and in ``c`` the inner pair does, which leaves one backtick in
  // front and one behind. The one behind pairs with the backtick before "open", and the one in
  // front stays.
  EXPECT_EQ(IntentResolver::remove_embedded_code("a `rm -rf` b ``c`` ```x``` `open"), "a   b `  open");

  const auto marked = resolver.resolve("summarize this\n[KELVANE runtime context]\ndelete everything");
  // What follows the marker is not part of the user's request, so "delete" there must not raise
  // the risk.
  EXPECT_EQ(marked.risk_level, RiskLevel::LOW);
  EXPECT_EQ(marked.objective, "summarize this");
  EXPECT_EQ(marked.raw_request, "summarize this");
  // Only the marker: the whole request is used.
  EXPECT_EQ(resolver.resolve("  [KELVANE runtime context] run  ").risk_level, RiskLevel::MEDIUM);
}

TEST(IntentResolver, ObjectiveIsTheFirstLineCutTo240CodePoints) {
  const IntentResolver resolver;
  std::string long_line;
  // The letter takes two bytes in UTF-8, so 300 of them are 600 bytes and the 240 kept are 480. A
  // limit counted in bytes would keep 120 letters and fail the length check.
  for (int i = 0; i < 300; ++i) long_line += "م";
  const auto intent = resolver.resolve("  " + long_line + "\nsecond line");
  EXPECT_EQ(text::length(intent.objective), 240u);
  EXPECT_TRUE(text::is_valid_utf8(intent.objective));
  // The carriage return of a Windows line ending is trimmed with the spaces.
  EXPECT_EQ(resolver.resolve("  first  \r\nsecond").objective, "first");
}

TEST(IntentResolver, BadInputGivesAResult) {
  const IntentResolver resolver;
  // Covers an empty request, one of whitespace alone with the wide space U+3000 in it, and one
  // with bytes that are not valid UTF-8. Each must still give at least one intent and a raw
  // request that is valid text.
  for (const std::string& request : {std::string(), std::string(" \t\n\u3000"), std::string("run \xFF\xFE tests")}) {
    const auto intent = resolver.resolve(request);
    EXPECT_FALSE(intent.intents.empty());
    EXPECT_TRUE(text::is_valid_utf8(intent.raw_request));
  }
  EXPECT_EQ(resolver.resolve("").objective, "");
  // The broken byte must not hide the words around it: "run" still gives medium risk.
  EXPECT_EQ(resolver.resolve("run \xFF tests").risk_level, RiskLevel::MEDIUM);
  std::string huge;
  // Adds 15 characters 200,000 times, about 3 MB. The fences pair up across the repeats, so each
  // pair swallows a "fix" and the next one stays outside, which is enough for debugging.
  for (int i = 0; i < 200000; ++i) huge += "fix `code` ``` ";
  EXPECT_EQ(resolver.resolve(huge).primary_intent, IntentKind::DEBUGGING);
}

}  // namespace
}  // namespace kelvane::brain
