/*
 * Checks the UTF-8 text helpers and the token scanner with several scripts and with broken bytes.
 * Lengths and positions count code points, not bytes. Undecodable bytes pass through lowering and
 * trimming unchanged, split token runs, and are dropped or replaced by repair_utf8 as its mode
 * says.
 */
#include "common/text.h"
#include "common/tokens.h"

#include <gtest/gtest.h>

namespace kelvane::text {
namespace {

TEST(TextLower, LowersArabicGreekAndAccentedLatin) {
  struct Case {
    const char* input;
    const char* lowered;
  } cases[] = {
      {"HELLO World", "hello world"},
      {"ÉCOLE Ñandú ÅSA", "école ñandú åsa"},
      {"ΑΒΓ ΔΈΛΤΑ", "αβγ δέλτα"},
      {"ΟΔΟΣ", "οδος"},                    // final sigma at the end of a word
      {"ΣΑΣ ΣΕ", "σας σε"},                // medial sigma stays σ
      {"مرحبا بالعالم", "مرحبا بالعالم"},  // Arabic has no case: unchanged
      {"İstanbul", "i\xCC\x87stanbul"},    // dotted capital I keeps its dot as a mark
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.input), c.lowered) << c.input;
}

TEST(TextLower, KeepsUndecodableBytes) {
  // The literal is split because a hex escape takes in every hex digit after it, and B is one.
  EXPECT_EQ(to_lower("A\xFF"
                     "B"),
            "a\xFF"
            "b");
}

TEST(TextWordChars, LettersAndDigitsOfAnyScriptButNotMarks) {
  EXPECT_TRUE(is_word_char(U'a'));
  EXPECT_TRUE(is_word_char(U'_'));
  EXPECT_TRUE(is_word_char(U'٣'));  // Arabic-Indic digit
  EXPECT_TRUE(is_word_char(U'ب'));
  EXPECT_TRUE(is_word_char(U'λ'));
  EXPECT_TRUE(is_word_char(U'中'));
  EXPECT_FALSE(is_word_char(0x0651));  // Arabic shadda: a combining mark
  EXPECT_FALSE(is_word_char(0x0301));  // combining acute
  EXPECT_FALSE(is_word_char(U'-'));
  EXPECT_FALSE(is_word_char(U' '));
}

TEST(TextTokens, RunsOfWordCharactersSlashesAndHyphens) {
  using Runs = std::vector<std::string>;
  const std::pair<std::string, Runs> cases[] = {
      {"multi-step src/app notes.txt", {"multi-step", "src/app", "notes", "txt"}},
      {"--/ _x_ a", {"--/", "_x_", "a"}},
      {"deploy\xff\xfenow", {"deploy", "now"}},  // undecodable bytes split
      {"\xD8\xB4\xD8\xBA\xD9\x91\xD9\x84 \xCE\xB1\xCE\xB2",
       {"\xD8\xB4\xD8\xBA", "\xD9\x84", "\xCE\xB1\xCE\xB2"}},  // a shadda splits
      {"", {}},
  };
  for (const auto& [input, expected] : cases) {
    Runs got;
    // Each run arrives as a string_view and is copied into a std::string for the comparison.
    text::for_each_token_run(input, [&](std::string_view run) { got.emplace_back(run); });
    EXPECT_EQ(got, expected) << input;
  }
  // Underscores, hyphens and slashes come off the ends only: the inner hyphen stays, and a run
  // made of nothing else becomes empty.
  EXPECT_EQ(text::strip_token_edges("_x-y/"), "x-y");
  EXPECT_EQ(text::strip_token_edges("--/"), "");
}

TEST(TextTrim, StripsUnicodeWhiteSpace) {
  EXPECT_EQ(trim("\u3000\t hello \u00A0\u2029"), "hello");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim_left("  a b "), "a b ");
  EXPECT_EQ(trim_right("  a b \xFF"), "  a b \xFF");  // an undecodable byte is not white space
}

TEST(TextLines, SplitsOnEveryUnicodeBoundary) {
  // CR LF counts as one boundary, and the last newline starts no extra empty line, so eight
  // boundaries give eight lines.
  const auto lines = split_lines(
      "a\nb\r\nc\rd\ve\x1c"
      "f\u2028g\u0085h\n");
  const std::vector<std::string_view> expected{"a", "b", "c", "d", "e", "f", "g", "h"};
  EXPECT_EQ(lines, expected);
  const auto kept = split_lines("x\r\ny", true);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], "x\r\n");
  EXPECT_EQ(kept[1], "y");
  EXPECT_TRUE(split_lines("").empty());
}

TEST(TextCodePoints, LengthCutAndFindCountCodePoints) {
  // One emoji, five Arabic letters, a thumb and its skin tone: 1 + 5 + 1 + 1 = 8 code points,
  // though the last two display as one sign.
  const std::string mixed = "😀مرحبا👍🏽";
  EXPECT_EQ(length(mixed), 8u);
  // Goes one past the length: a cut at 9 must return all 8 code points.
  for (std::size_t n = 0; n <= 9; ++n) {
    const std::string_view head = cut(mixed, n);
    EXPECT_TRUE(is_valid_utf8(head)) << n;
    EXPECT_EQ(length(head), std::min<std::size_t>(n, 8)) << n;
  }
  EXPECT_EQ(substr(mixed, 1, 5), "مرحبا");
  // The emoji is code point 0, so the match begins at 3; a search from 4 starts behind it.
  EXPECT_EQ(find(mixed, "حب"), 3u);
  EXPECT_EQ(find(mixed, "حب", 4), npos);
  EXPECT_EQ(find(mixed, "zz"), npos);
}

TEST(TextUtf8, ValidatesAndRepairs) {
  // Replacement does not always give one mark for each sequence: the encoded surrogate's three
  // bytes give three U+FFFD and the overlong form's two bytes give two, while the truncated lead
  // byte gives one.
  struct Case {
    std::string input;
    bool valid;
    std::string dropped;
    std::string replaced;
  } cases[] = {
      {"plain", true, "plain", "plain"},
      {"caf\xC3\xA9", true, "caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       false, "ab",
       "a\uFFFD"
       "b"},
      {"\xC3", false, "", "\uFFFD"},                      // truncated sequence
      {"\xED\xA0\x80", false, "", "\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xC0\xAF", false, "", "\uFFFD\uFFFD"},            // overlong form
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.input), c.valid) << c.input;
    EXPECT_EQ(repair_utf8(c.input, Repair::kDrop), c.dropped) << c.input;
    EXPECT_EQ(repair_utf8(c.input, Repair::kReplace), c.replaced) << c.input;
  }
  EXPECT_EQ(from_u32(to_u32("héllo😀")), "héllo😀");
}

}  // namespace
}  // namespace kelvane::text
