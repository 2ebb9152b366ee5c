/*
 * Decodes, encodes, repairs, lower-cases, trims, splits and measures UTF-8 text. decode_next is
 * the base of the scans: it steps one byte over undecodable input, so a replacement character with
 * an advance of one means a bad byte, while a real U+FFFD in the text advances by three. length
 * and byte_offset step alike, so the code point indexes taken and returned by cut, substr and find
 * agree. The only shared state is a constant table built on first use.
 */
#include "common/text.h"

#include <cstdint>
#include <cstring>

#include <utf8proc.h>

#include <array>

namespace kelvane::text {
namespace {

bool is_cased_letter(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT;
}

// Combining marks reach the default branch, which lets only "_" through, since its category is
// punctuation. SmallTables runs this once for each code point below U+0800; is_word_char calls it
// directly from there up.
bool word_char_slow(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return cp == '_';
  }
}

// Word-character flags and lower-case mappings of the code points below
// U+0800 (Latin, Greek, Cyrillic, Hebrew, Arabic), looked up on every
// character of a request.
struct SmallTables {
  std::array<bool, 0x800> word{};
  std::array<char32_t, 0x800> lower{};
  SmallTables() {
    for (char32_t cp = 0; cp < 0x800; ++cp) {
      word[cp] = word_char_slow(cp);
      lower[cp] = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
    }
  }
};

const SmallTables& small_tables() {
  // A function-local static is built once, on the first call, even when threads arrive together;
  // being const, it is then read without a lock.
  static const SmallTables tables;
  return tables;
}

}  // namespace

// Needs pos < s.size(), as the first byte is read unchecked. The lead byte gives the length and
// the top bits, and each continuation byte adds six more: E2 82 AC starts at 2, becomes 0x82, then
// 0x20AC. A failure moves pos by one byte only, so the bytes behind a broken lead are looked at
// again: E2 82 41 yields U+FFFD twice, then 'A'.
char32_t decode_next(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int need;
  char32_t cp;
  char32_t min;
  // C0 and C1 could only start overlong forms of ASCII, and F5 and above would exceed U+10FFFF;
  // like stray continuation bytes, they fall through to the last branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    ++pos;
    return kReplacementChar;
  }
  std::size_t i = pos + 1;
  for (int k = 0; k < need; ++k, ++i) {
    if (i >= s.size()) {
      ++pos;
      return kReplacementChar;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return kReplacementChar;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, values past the end of Unicode and UTF-16 surrogates: E0 80 AF gives
  // 0x2F, below the 0x800 that three bytes must reach.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return kReplacementChar;
  }
  pos = i;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
    return;
  }
  // Replaced before the length is chosen, so the substitute takes the three-byte branch (EF BF
  // BD).
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementChar;
  if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is room enough.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out += decode_next(s, i);
  return out;
}

std::string from_u32(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) append_utf8(out, cp);
  return out;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Plain ASCII eight bytes at a time: large files are mostly that.
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    // The block loop can stop exactly at the end, where s[i] must not be read.
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t before = i;
    const char32_t cp = decode_next(s, i);
    if (cp == kReplacementChar && i == before + 1) return false;
  }
  return true;
}

std::string crlf_line_breaks(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 16);
  for (char c : s) {
    // The preceding character is not looked at: "a\r\nb" becomes "a\r\r\nb".
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string platform_line_breaks(std::string_view s) {
#ifdef _WIN32
  return crlf_line_breaks(s);
#else
  return std::string(s);
#endif
}

std::string repair_utf8(std::string_view s, Repair mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t before = i;
    const char32_t cp = decode_next(s, i);
    if (cp == kReplacementChar && i == before + 1) {
      if (mode == Repair::kReplace) append_utf8(out, kReplacementChar);
      continue;
    }
    // Copies the source bytes instead of encoding cp again; a U+FFFD already in the text is kept
    // even with kDrop.
    out.append(s.substr(before, i - before));
  }
  return out;
}

std::string to_lower(std::string_view s) {
  const SmallTables& small = small_tables();
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // Lower a whole ASCII run at once, eight bytes per step where it can:
      // most text the system handles is ASCII.
      std::size_t end = i;
      std::uint64_t word;
      while (end + 8 <= s.size() && (std::memcpy(&word, s.data() + end, 8), (word & 0x8080808080808080ull) == 0)) {
        end += 8;
      }
      while (end < s.size() && static_cast<unsigned char>(s[end]) < 0x80) ++end;
      const std::size_t from = out.size();
      out.append(s.data() + i, end - i);
      char* dst = out.data() + from;
      const std::size_t count = end - i;
      std::size_t k = 0;
      for (; k + 8 <= count; k += 8) {
        std::memcpy(&word, dst + k, 8);
        // The run is pure ASCII, so no sum carries into the next byte (at most 0x7F + 0x3F =
        // 0xBE). 'A' + 0x3F is 0x80 and 'Z' + 0x25 is 0x7F, so just the bytes A to Z have the high
        // bit set in from_a and clear in above_z. Shifted right by two, that bit is 0x20, the
        // distance from 'A' to 'a'.
        const std::uint64_t above_z = word + 0x2525252525252525ull;  // high bit set for bytes > 'Z'
        const std::uint64_t from_a = word + 0x3F3F3F3F3F3F3F3Full;   // high bit set for bytes >= 'A'
        word |= (from_a & ~above_z & 0x8080808080808080ull) >> 2;
        std::memcpy(dst + k, &word, 8);
      }
      for (; k < count; ++k) {
        const auto c = static_cast<unsigned char>(dst[k]);
        // The unsigned subtraction wraps below 'A' ('@' gives 255), so one comparison tests both
        // ends of the range.
        dst[k] = static_cast<char>(c | (static_cast<unsigned char>(c - 'A') < 26u ? 0x20 : 0));
      }
      i = end;
      continue;
    }
    const std::size_t before = i;
    const char32_t cp = decode_next(s, i);
    if (cp == kReplacementChar && i == before + 1) {
      out.append(s.substr(before, 1));  // keep undecodable bytes as they are
      continue;
    }
    // This case and the sigma case must come before the table lookup: both code points are below
    // U+0800, where the table holds one fixed result for each.
    if (cp == 0x0130) {  // capital I with dot above lowers to "i" + combining dot
      out += 'i';
      append_utf8(out, 0x0307);
      continue;
    }
    if (cp == 0x03A3) {  // capital sigma: final form at the end of a word
      bool prev_cased = false;
      // Steps back over continuation bytes to the start of the preceding character. It reads s,
      // not out, and only the directly adjacent character counts on either side.
      if (before > 0) {
        std::size_t p = before - 1;
        while (p > 0 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
        std::size_t q = p;
        prev_cased = is_cased_letter(decode_next(s, q));
      }
      bool next_cased = false;
      if (i < s.size()) {
        std::size_t q = i;
        next_cased = is_cased_letter(decode_next(s, q));
      }
      // A sigma after a cased letter and before a space or the end becomes U+03C2; one standing
      // alone or before another cased letter becomes U+03C3.
      append_utf8(out, prev_cased && !next_cased ? 0x03C2 : 0x03C3);
      continue;
    }
    append_utf8(
        out, cp < 0x800 ? small.lower[cp] : static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
  }
  return out;
}

bool is_word_char(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_';
  }
  if (cp < 0x800) return small_tables().word[cp];
  return word_char_slow(cp);
}

bool has_control_character(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    // Decoding keeps continuation bytes from passing for C1 controls: C3 80 is one letter, not the
    // control 0x80.
    const char32_t cp = decode_next(s, pos);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  }
  return false;
}

bool is_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_left(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t next = i;
    if (!is_space(decode_next(s, next))) break;
    i = next;
  }
  return s.substr(i);
}

std::string_view trim_right(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Finds the start of the last character by going back over at most three continuation bytes,
    // the most a UTF-8 character has.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t probe = start;
    const char32_t cp = decode_next(s, probe);
    // An undecodable byte is never white space.
    if (probe != end || !is_space(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_right(trim_left(s)); }

namespace {

// Finds the next line boundary at or after `pos`: returns its byte offset
// and sets `after` past it (\r\n counts as one); npos when there is none.
std::size_t next_line_break(std::string_view s, std::size_t pos, std::size_t& after) {
  std::size_t i = pos;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x80) {  // printable ASCII is never a boundary
      ++i;
      continue;
    }
    const std::size_t at = i;
    switch (decode_next(s, i)) {
      case '\n':
      case '\v':
      case '\f':
      case 0x1C:
      case 0x1D:
      case 0x1E:
      case 0x85:
      case 0x2028:
      case 0x2029:
        after = i;
        return at;
      case '\r':
        if (i < s.size() && s[i] == '\n') ++i;
        after = i;
        return at;
      default:
        break;
    }
  }
  return npos;
}

}  // namespace

// Each round resumes at `after`, so two breaks in a row give an empty element: "a\n\nb\r\n" gives
// "a", "" and "b". An empty text gives no lines. The views point into s and are valid only as long
// as its storage.
std::vector<std::string_view> split_lines(std::string_view s, bool keep_ends) {
  std::vector<std::string_view> lines;
  std::size_t line_start = 0;
  std::size_t after = 0;
  for (std::size_t at; (at = next_line_break(s, line_start, after)) != npos; line_start = after) {
    lines.push_back(s.substr(line_start, (keep_ends ? after : at) - line_start));
  }
  if (line_start < s.size()) lines.push_back(s.substr(line_start));
  return lines;
}

std::string_view first_line(std::string_view s) {
  std::size_t after = 0;
  const std::size_t at = next_line_break(s, 0, after);
  return at == npos ? s : s.substr(0, at);
}

std::size_t length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      decode_next(s, i);
    }
  }
  return n;
}

std::size_t byte_offset(std::string_view s, std::size_t index) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < index && i < s.size(); ++n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      decode_next(s, i);
    }
  }
  return i;
}

std::string_view cut(std::string_view s, std::size_t n) { return s.substr(0, byte_offset(s, n)); }

std::string_view substr(std::string_view s, std::size_t start, std::size_t count) {
  const std::size_t from = byte_offset(s, start);
  // byte_offset never exceeds s.size(), so substr cannot throw here and a start past the end gives
  // an empty view.
  std::string_view rest = s.substr(from);
  return count == npos ? rest : cut(rest, count);
}

std::size_t find(std::string_view haystack, std::string_view needle, std::size_t from) {
  const std::size_t from_byte = byte_offset(haystack, from);
  // A byte search finds whole characters when both texts are valid UTF-8, as a lead byte never
  // equals a continuation byte. The hit is then counted back into code points: for "été" in "née
  // été" from 2, the search starts at byte 3, hits byte 5, and 2 + 2 gives 4.
  const std::size_t at = haystack.find(needle, from_byte);
  if (at == std::string_view::npos) return npos;
  return from + length(haystack.substr(from_byte, at - from_byte));
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap for a suffix longer than s.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace kelvane::text
