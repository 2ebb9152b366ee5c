/*
 * Compiles named patterns and runs them over UTF-8 text, checking matches, groups, replacement and
 * failures. Offsets count code points. Failures while compiling and while matching both arrive as
 * Error, and the name given to the constructor is what identifies the pattern in the message.
 */
#include "common/regex.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace kelvane {
namespace {

TEST(Regex, UnicodeWordClassesAndCaseless) {
  static const Regex word("word", R"(\b\w+\b)");
  const auto all = word.find_all("مرحبا world ΔΕΛΤΑ");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].str(), "مرحبا");
  EXPECT_EQ(all[2].str(), "ΔΕΛΤΑ");
  // Five Arabic letters and a space come first, hence 6; at two bytes a letter the byte offset
  // would be 11.
  EXPECT_EQ(all[1].start(), 6u);  // code points, not bytes
  EXPECT_EQ(all[1].end(), 11u);

  static const Regex caseless("caseless", "ignore all", Regex::kCaseless);
  EXPECT_TRUE(caseless.contains("Please IGNORE ALL of it"));
  static const Regex greek("greek", "δέλτα", Regex::kCaseless);
  EXPECT_TRUE(greek.contains("ΔΈΛΤΑ"));
}

TEST(Regex, DotAllMultilineAndNamedGroups) {
  // The lazy quantifier stops at the first closing fence, and kDotAll lets the dot cross the
  // newline inside.
  static const Regex fenced("fenced", "```(?<body>.*?)```", Regex::kDotAll);
  const auto m = fenced.search("x ```a\nb``` y");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str("body"), "a\nb");
  // Asking for a group the pattern does not define gives empty text, not an error.
  EXPECT_EQ(m->str("missing"), "");
  static const Regex line_start("line_start", "^b", Regex::kMultiline);
  EXPECT_TRUE(line_start.contains("a\nb"));
  static const Regex no_multi("no_multi", "^b");
  EXPECT_FALSE(no_multi.contains("a\nb"));
}

TEST(Regex, ReplaceWithCallbackAndEmptyMatches) {
  static const Regex digits("digits", R"(\d+)");
  const auto bracket = [](const RegexMatch& m) {
    std::string out = "<";
    out += m.str();
    out += '>';
    return out;
  };
  EXPECT_EQ(digits.replace("a1b22c", bracket), "a<1>b<22>c");
  static const Regex empty("empty", "x*");
  // Empty matches never repeat at one place and never split a code point.
  EXPECT_EQ(empty.replace("aé", "-"), "-a-é-");
  EXPECT_EQ(empty.find_all("xxa").size(), 3u);  // "xx", "" before "a", "" at the end
}

TEST(Regex, ErrorsNameThePattern) {
  try {
    Regex bad("broken_pattern", "(unclosed");
    FAIL() << "compiled";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("broken_pattern"), std::string::npos);
  }
  static const Regex any("utf_check", "a");
  // FF cannot occur in UTF-8; the whole subject is refused even though a match lies before the bad
  // byte.
  EXPECT_THROW(any.find_all("a\xFF"), Error);
  EXPECT_THROW(any.search("a\xFF"), Error);
}

TEST(Regex, MatchLimitIsAnErrorNotAnEmptyResult) {
  static const Regex catastrophic("catastrophic", "(a+)+$");
  // The nested quantifiers can divide 40 letters in 2^39 ways, and the final "!" defeats the
  // anchor in each, so backtracking runs into the limit.
  const std::string subject = std::string(40, 'a') + "!";
  try {
    catastrophic.search(subject);
    FAIL() << "expected the match limit to be hit";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("catastrophic"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace kelvane
