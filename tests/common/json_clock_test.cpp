/*
 * Checks the JSON helpers and the time and id helpers against fixed inputs. The dump cases compare
 * whole strings, so key order, spacing and escaping are all pinned. The parse and reader cases
 * expect InvalidArgument for numbers that cannot be held, not infinity or a wrapped integer. The
 * clock cases convert between seconds since 1970 and ISO text in both directions.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <set>
#include <string>

#include "common/clock_ids.h"
#include "common/errors.h"
#include "common/json.h"
#include "common/json_reader.h"

namespace kelvane {
namespace {

TEST(JsonDump, TheFourStyles) {
  Json value = Json::object();
  // Keys go in as b, a, c so that insertion order and sorted order differ: the compact form keeps
  // the first, the sorted form reorders the nested object too.
  value["b"] = "é";
  value["a"] = Json::array({1, 2.5, nullptr});
  value["c"] = {{"z", true}, {"y", "x"}};
  EXPECT_EQ(json::dump_compact(value), R"({"b":"é","a":[1,2.5,null],"c":{"z":true,"y":"x"}})");
  EXPECT_EQ(json::dump_sorted(value), R"({"a": [1, 2.5, null], "b": "é", "c": {"y": "x", "z": true}})");
  EXPECT_EQ(json::dump_pretty(Json{{"k", "é"}}), "{\n  \"k\": \"é\"\n}");
  // A character above U+FFFF needs two escapes, a surrogate pair: U+1F600 becomes d83d and de00.
  EXPECT_EQ(json::dump_pretty_ascii(Json{{"k", "é😀"}}), "{\n  \"k\": \"\\u00e9\\ud83d\\ude00\"\n}");
}

TEST(JsonDump, InvalidUtf8NeverThrows) {
  const Json value = std::string("a\xFF");
  // The lone byte FF comes out as U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(json::dump_compact(value), "\"a\xEF\xBF\xBD\"");
}

TEST(JsonParse, ErrorNamesWhatWasRead) {
  try {
    json::parse("{nope", "settings file");
    FAIL();
  } catch (const InvalidArgument& e) {
    EXPECT_NE(std::string(e.what()).find("settings file"), std::string::npos);
  }
}

TEST(JsonParse, NumbersOutOfRangeAreInvalidValues) {
  // A double ends near 1.8e308; the second and third texts nest the number, so the refusal must
  // reach inside objects and arrays.
  for (const char* text : {"1e400", R"({"limit": -1e999})", "[1E+99999]"}) {
    EXPECT_THROW(json::parse(text, "record"), InvalidArgument) << text;
  }
}

// Python's truthiness, for flags in records: the text "false" is a
// non-empty text, so true.
TEST(JsonTruthy, CountsAsPythonDoes) {
  const std::pair<Json, bool> cases[] = {
      {nullptr, false},
      {false, false},
      {true, true},
      {0, false},
      {0.0, false},
      {-1, true},
      {0.5, true},
      {"", false},
      {"false", true},
      {"0", true},
      {Json::array(), false},
      {Json::array({0}), true},
      {Json::object(), false},
      {Json{{"a", 1}}, true},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(json::truthy(value), expected) << value.dump();
}

TEST(RecordReader, IntegersOutsideTheRangeOfLongLongAreRefused) {
  // Whole numbers count however they are written, so 30.0 reads as 30. The limits are not
  // symmetric: -2^63 fits and is read even in exponent form, while +2^63 is one past the maximum
  // and is refused.
  const struct {
    const char* value;
    std::optional<long long> read;
  } cases[] = {
      {"30", 30},
      {"-4", -4},
      {"30.0", 30},
      {"9223372036854775807", std::numeric_limits<long long>::max()},
      {"-9223372036854775808", std::numeric_limits<long long>::min()},
      {"-9.223372036854775808e18", std::numeric_limits<long long>::min()},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"9.223372036854775808e18", std::nullopt},
      {"3.0555e96", std::nullopt},
      {"2.5", std::nullopt},
      {"\"7\"", std::nullopt},
  };
  for (const auto& c : cases) {
    const Json record = json::parse(std::string(R"({"n": )") + c.value + "}", "record");
    const json::RecordReader reader(record, "settings");
    if (c.read) {
      EXPECT_EQ(reader.integer_or("n", 0), *c.read) << c.value;
    } else {
      EXPECT_THROW(reader.integer_or("n", 0), InvalidArgument) << c.value;
    }
  }
}

TEST(ClockIds, IsoTextLeavesOutZeroMicroseconds) {
  EXPECT_EQ(iso_utc(0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(iso_utc(1767323045.00012), "2026-01-02T03:04:05.000120+00:00");
  // The fraction rounds to 1000000 microseconds, which must carry into the next second.
  EXPECT_EQ(iso_utc(1767323045.9999996), "2026-01-02T03:04:06+00:00");
  EXPECT_DOUBLE_EQ(parse_iso_utc("2026-01-02T03:04:05.000120+00:00"), 1767323045.00012);
  // 05:04:05 at two hours ahead of UTC is 03:04:05 UTC, the same instant as the line below.
  EXPECT_DOUBLE_EQ(parse_iso_utc("2026-01-02T05:04:05+02:00"), 1767323045);
  EXPECT_DOUBLE_EQ(parse_iso_utc("2026-01-02T03:04:05Z"), 1767323045);
  EXPECT_THROW(parse_iso_utc("yesterday"), InvalidArgument);
}

TEST(ClockIds, IdsArePrefixedRandomHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_id("mission-");
    // Eight characters of prefix, then twelve hex digits.
    ASSERT_EQ(id.size(), 8u + 12u);
    EXPECT_EQ(id.rfind("mission-", 0), 0u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 8), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace kelvane
