// to_lower takes ASCII runs eight bytes at a time; these cases cross the
// word edges, mix in multi-byte characters and cover every ASCII byte.
#include <gtest/gtest.h>

#include <string>

#include "common/text.h"

namespace kelvane::text {
namespace {

std::string lower_one_by_one(const std::string& ascii) {
  std::string out;
  for (const char c : ascii) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return out;
}

TEST(TextToLower, AsciiRunsOfEveryLengthAndEveryByte) {
  std::string all;
  for (int c = 1; c < 128; ++c) all += static_cast<char>(c);
  for (std::size_t n = 0; n <= all.size(); ++n) {
    const std::string part = all.substr(all.size() - n);
    EXPECT_EQ(to_lower(part), lower_one_by_one(part)) << n;
  }
}

TEST(TextToLower, MixedScriptsKeepTheirOwnRules) {
  EXPECT_EQ(to_lower("ABCDEFGHÉCOLE ΟΔΟΣ Straße İSTANBUL"), "abcdefghécole οδος straße i̇stanbul");
  EXPECT_EQ(to_lower("README.MD ملف PROJECT"), "readme.md ملف project");
  EXPECT_EQ(to_lower(std::string("ABC\xff"
                                 "DEFGHIJKL")),
            std::string("abc\xff"
                        "defghijkl"));
}

}  // namespace
}  // namespace kelvane::text
