// Unicode text helpers. All text is UTF-8 in std::string; every length,
// index and cut here counts code points, never bytes, and never splits one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::text {

inline constexpr char32_t kReplacementChar = 0xFFFD;
inline constexpr std::size_t npos = static_cast<std::size_t>(-1);

// Decodes the code point starting at byte `pos` and moves `pos` past it.
// An undecodable byte yields kReplacementChar and advances by one byte.
char32_t decode_next(std::string_view s, std::size_t& pos);

// Appends the UTF-8 form of `cp` (invalid code points become U+FFFD).
void append_utf8(std::string& out, char32_t cp);

std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);

bool is_valid_utf8(std::string_view s);

enum class Repair {
  kDrop,     // undecodable bytes are removed
  kReplace,  // each undecodable byte becomes U+FFFD
};
// Returns `s` with undecodable bytes dropped or replaced.
std::string repair_utf8(std::string_view s, Repair mode = Repair::kReplace);

// Every LF as CRLF (a CR already there stays as it is).
std::string crlf_line_breaks(std::string_view s);

// The text as a text-mode file holds it on this platform: each LF written
// as CRLF on Windows, unchanged elsewhere.
std::string platform_line_breaks(std::string_view s);

// Unicode lower-casing (full mappings for the characters that need them,
// the Greek final sigma included).
std::string to_lower(std::string_view s);

// Letters and digits of any script (categories L* and N*) and "_".
// Combining marks are not word characters.
bool is_word_char(char32_t cp);

// Unicode white space.
bool is_space(char32_t cp);

// Whether `s` holds a control character: C0 (line breaks and tabs among
// them), DEL or C1. Such a character in a key or header value could start a
// line of its own on the wire.
bool has_control_character(std::string_view s);

// Unicode white space stripped from both ends / the start / the end.
std::string_view trim(std::string_view s);
std::string_view trim_left(std::string_view s);
std::string_view trim_right(std::string_view s);

// Splits on the line boundaries \n, \r, \r\n, \v, \f, \x1c, \x1d, \x1e,
// \x85, U+2028 and U+2029. No empty last element for a final line break.
// With keep_ends the boundary stays at the end of each line.
std::vector<std::string_view> split_lines(std::string_view s, bool keep_ends = false);

// The text up to the first line boundary of split_lines (all of it when
// there is none).
std::string_view first_line(std::string_view s);

// Number of code points (undecodable bytes count one each).
std::size_t length(std::string_view s);

// Byte offset of code point `index`; s.size() when the text is shorter.
std::size_t byte_offset(std::string_view s, std::size_t index);

// The first `n` code points.
std::string_view cut(std::string_view s, std::size_t n);

// `count` code points starting at code point `start`.
std::string_view substr(std::string_view s, std::size_t start, std::size_t count = npos);

// Code point index of the first `needle` at or after code point `from`, or npos.
std::size_t find(std::string_view haystack, std::string_view needle, std::size_t from = 0);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

}  // namespace kelvane::text
