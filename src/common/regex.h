// One small PCRE2 wrapper: UTF + UCP always on, so \w, \b and caseless
// matching follow Unicode. A pattern is compiled once (keep Regex objects
// in function-local statics); a compiled Regex is immutable and safe to use
// from several threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane {

class Regex;

// One match: byte spans into the subject (which must outlive the match) and
// code point positions on request.
class RegexMatch {
 public:
  static constexpr std::size_t kUnset = static_cast<std::size_t>(-1);

  // Whether capture group `group` took part in the match.
  bool matched(std::size_t group) const;
  // The text of a group, empty when unset.
  std::string_view str(std::size_t group = 0) const;
  std::string_view str(std::string_view name) const;
  // Byte offsets of a group in the subject (kUnset when unset).
  std::size_t byte_start(std::size_t group = 0) const { return spans_.at(group).first; }
  std::size_t byte_end(std::size_t group = 0) const { return spans_.at(group).second; }
  // Code point offsets of a group in the subject.
  std::size_t start(std::size_t group = 0) const;
  std::size_t end(std::size_t group = 0) const;
  std::size_t group_count() const { return spans_.size(); }

 private:
  friend class Regex;
  RegexMatch(const Regex* regex, std::string_view subject) : regex_(regex), subject_(subject) {}
  const Regex* regex_;
  std::string_view subject_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;
};

class Regex {
 public:
  enum Flags : unsigned {
    kNone = 0,
    kCaseless = 1u << 0,
    kDotAll = 1u << 1,
    kMultiline = 1u << 2,
  };

  // Compiles `pattern`; `name` appears in every error message. Throws Error
  // when the pattern does not compile.
  Regex(std::string name, std::string_view pattern, unsigned flags = kNone);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // First match at or after byte offset `start`. Throws Error when the
  // subject is not valid UTF-8 or the engine hits its match limit.
  std::optional<RegexMatch> search(std::string_view subject, std::size_t start = 0) const;
  bool contains(std::string_view subject) const { return search(subject).has_value(); }

  // Every non-overlapping match, left to right (an empty match never
  // repeats at the same place).
  std::vector<RegexMatch> find_all(std::string_view subject) const;

  // Replaces every match with what `replacement` returns for it.
  std::string replace(std::string_view subject, const std::function<std::string(const RegexMatch&)>& replacement) const;
  // Replaces every match with a literal text.
  std::string replace(std::string_view subject, std::string_view literal) const;

  // Number of the named group, or -1.
  int group_index(std::string_view name) const;
  const std::string& name() const { return name_; }

 private:
  struct Code;
  // Runs one match attempt; returns false when nothing matched.
  bool match_at(std::string_view subject, std::size_t start, unsigned options, RegexMatch& out) const;
  // Calls `visit` for each match in order.
  void for_each_match(std::string_view subject, const std::function<void(const RegexMatch&)>& visit) const;

  std::string name_;
  std::unique_ptr<Code> code_;
};

}  // namespace kelvane
