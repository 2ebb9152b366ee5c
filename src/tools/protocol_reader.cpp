#include "tools/protocol_reader.h"

#include <cctype>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

#include "common/json.h"
#include "common/text.h"

namespace kelvane::tools {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the well-formed UTF-8 sequence starting at `text[i]` (a byte
// of 0x80 or above), 0 when it is ill-formed or cut short.
std::size_t utf8_length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  unsigned char low = 0x80;  // range of the second byte
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

// Whether any of the eight bytes at `p` ends a plain run inside a string:
// a quote, a backslash, a control character or a non-ASCII byte.
bool needs_care(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::uint64_t word = 0;
  std::memcpy(&word, p, sizeof word);
  const auto zero_byte = [&](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t quote = zero_byte(word ^ (kOnes * '"'));
  const std::uint64_t backslash = zero_byte(word ^ (kOnes * '\\'));
  const std::uint64_t control = (word - kOnes * 0x20) & ~word & kHigh;  // bytes below 0x20
  return (quote | backslash | control | (word & kHigh)) != 0;
}

// One checking pass over JSON text (RFC 8259: strings well-formed UTF-8,
// escapes and surrogate pairs checked, numbers by the grammar). Every
// reader returns false on malformed text. Containers the caller does not
// read are skipped without recursion, so no nesting depth exhausts the stack.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::size_t position() const { return pos_; }

  // True when nothing but white space is left.
  bool at_end() { return peek() == '\0' && pos_ == text_.size(); }

  // The next significant character, '\0' at the end.
  char peek() {
    if (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) > ' ') return text_[pos_];
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }

  // An object: `member(key)` is called with the cursor on each member's
  // value and must read that value; `key` is valid only until then.
  template <typename Member>
  bool object(Member&& member) {
    if (!take('{')) return false;
    if (take('}')) return true;
    while (true) {
      std::string_view key;
      if (!read_key(key) || !member(key)) return false;
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }

  // An array: `element()` is called with the cursor on each element and
  // must read it.
  template <typename Element>
  bool array(Element&& element) {
    if (!take('[')) return false;
    if (take(']')) return true;
    while (true) {
      if (!element()) return false;
      if (take(']')) return true;
      if (!take(',')) return false;
    }
  }

  // Any value, checked and passed over.
  bool skip_value() {
    open_.clear();
    while (true) {
      const char c = peek();
      if (c == '{' || c == '[') {
        ++pos_;
        if (take(c == '{' ? '}' : ']')) {
          // an empty container is a complete value
        } else {
          open_ += c;
          if (c == '{' && !skip_key()) return false;
          continue;
        }
      } else if (!skip_scalar()) {
        return false;
      }
      // A value is complete: close what ends here, then go on to the next member.
      while (true) {
        if (open_.empty()) return true;
        const bool in_object = open_.back() == '{';
        if (take(',')) {
          if (in_object && !skip_key()) return false;
          break;
        }
        if (!take(in_object ? '}' : ']')) return false;
        open_.pop_back();
      }
    }
  }

  // Any value, checked; `raw` is its JSON text.
  bool raw_value(std::string_view& raw) {
    peek();
    const std::size_t start = pos_;
    if (!skip_value()) return false;
    raw = text_.substr(start, pos_ - start);
    return true;
  }

  // True for the literal true; false for any other value.
  bool boolean(bool& out) {
    out = false;
    peek();
    if (literal("true")) {
      out = true;
      return true;
    }
    return skip_value();
  }

  // An integer that fits 64 bits; nullopt for any other value.
  bool integer(std::optional<std::int64_t>& out) {
    out.reset();
    const char c = peek();
    if (c != '-' && !is_digit(c)) return skip_value();
    const std::size_t start = pos_;
    bool integral = true;
    if (!skip_number(&integral)) return false;
    if (integral) {
      std::int64_t value = 0;
      const char* first = text_.data() + start;
      const char* last = text_.data() + pos_;
      const auto [end, error] = std::from_chars(first, last, value);
      if (error == std::errc() && end == last) out = value;
    }
    return true;
  }

  // A string as itself, null as "", any other value as compact JSON.
  bool text_value(std::string& out) {
    out.clear();
    if (peek() == '"') {
      std::string_view content;
      if (!read_string(content, value_)) return false;
      out.assign(content);
      return true;
    }
    std::string_view raw;
    if (!raw_value(raw)) return false;
    if (raw == "null") return true;
    try {
      out = json::dump_compact(Json::parse(raw));
    } catch (const Json::exception&) {
      return false;  // a number beyond the range of a double
    }
    return true;
  }

 private:
  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  bool literal(std::string_view word) {
    if (text_.compare(pos_, word.size(), word) != 0) return false;
    pos_ += word.size();
    return true;
  }

  bool skip_scalar() {
    switch (peek()) {
      case '"':
        return skip_string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return skip_number(nullptr);
    }
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?; `integral` is cleared
  // when a fraction or exponent follows.
  bool skip_number(bool* integral) {
    const auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
      return pos_ > from;
    };
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (!digits()) return false;
      if (integral) *integral = false;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
      if (integral) *integral = false;
    }
    return true;
  }

  bool skip_key() { return skip_string() && take(':'); }

  // A member name and its colon; `key` as read_string leaves `content`.
  bool read_key(std::string_view& key) { return read_string(key, key_) && take(':'); }

  // Moves over plain string bytes (ASCII other than quote, backslash and
  // control characters, and well-formed UTF-8); false at the end of the
  // text or at ill-formed UTF-8.
  bool scan_plain() {
    while (true) {
      while (pos_ + 8 <= text_.size() && !needs_care(text_.data() + pos_)) pos_ += 8;
      while (pos_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      if (pos_ >= text_.size()) return false;
      if (static_cast<unsigned char>(text_[pos_]) < 0x80) return true;
      const std::size_t length = utf8_length(text_, pos_);
      if (length == 0) return false;
      pos_ += length;
    }
  }

  // The rest of a string from an escape at the cursor, decoded onto `out`
  // when given, through the closing quote.
  bool finish_escaped(std::string* out) {
    while (true) {
      if (text_[pos_] != '\\') return false;  // control characters must be escaped
      if (!read_escape(out)) return false;
      const std::size_t run = pos_;
      if (!scan_plain()) return false;
      if (out) out->append(text_.data() + run, pos_ - run);
      if (text_[pos_] == '"') {
        ++pos_;
        return true;
      }
    }
  }

  // A string at the cursor: `content` is a view of the text when it holds
  // no escapes, else the decoded string kept in `scratch`.
  bool read_string(std::string_view& content, std::string& scratch) {
    if (peek() != '"') return false;
    const std::size_t start = ++pos_;
    if (!scan_plain()) return false;
    if (text_[pos_] == '"') {
      content = text_.substr(start, pos_++ - start);
      return true;
    }
    scratch.assign(text_.data() + start, pos_ - start);
    if (!finish_escaped(&scratch)) return false;
    content = scratch;
    return true;
  }

  bool skip_string() {
    if (peek() != '"') return false;
    ++pos_;
    if (!scan_plain()) return false;
    if (text_[pos_] == '"') {
      ++pos_;
      return true;
    }
    return finish_escaped(nullptr);
  }

  // The escape at the cursor (a backslash), decoded into `out` when given.
  bool read_escape(std::string* out) {
    if (pos_ + 1 >= text_.size()) return false;
    const char kind = text_[pos_ + 1];
    pos_ += 2;
    char plain = 0;
    switch (kind) {
      case '"':
      case '\\':
      case '/':
        plain = kind;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        char32_t cp = 0;
        if (!hex4(cp)) return false;
        // A surrogate without its partner (page text cut inside a pair) is
        // read as U+FFFD, as a browser shows it; the message stays readable.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        } else if (cp >= 0xD800 && cp <= 0xDBFF) {
          const std::size_t after_high = pos_;
          char32_t low = 0;
          if (literal("\\u") && hex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else {
            pos_ = after_high;  // whatever follows is read on its own
            cp = 0xFFFD;
          }
        }
        if (out) text::append_utf8(*out, cp);
        return true;
      }
      default:
        return false;
    }
    if (out) *out += plain;
    return true;
  }

  bool hex4(char32_t& out) {
    if (pos_ + 4 > text_.size()) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text_[pos_++];
      int digit = 0;
      if (is_digit(c)) {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return false;
      }
      out = out * 16 + static_cast<char32_t>(digit);
    }
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string open_;   // containers skip_value is inside of, '{' or '['
  std::string key_;    // a decoded member name that held escapes
  std::string value_;  // a decoded string value that held escapes
};

// The `value` member of a property object (role, name, value,
// description) as text; "" when the property is not an object or has none.
bool read_property(Scanner& in, std::string& out) {
  out.clear();
  if (in.peek() != '{') return in.skip_value();
  return in.object([&](std::string_view key) { return key == "value" ? in.text_value(out) : in.skip_value(); });
}

bool read_node_member(Scanner& in, std::string_view key, AxNode& node) {
  if (key == "ignored") return in.boolean(node.ignored);
  if (key == "backendDOMNodeId") return in.integer(node.backend_node_id);
  if (key == "role") return read_property(in, node.role);
  if (key == "name") return read_property(in, node.name);
  if (key == "value") return read_property(in, node.value);
  if (key == "description") return read_property(in, node.description);
  if (key == "nodeId") return in.text_value(node.node_id);
  if (key == "parentId") return in.text_value(node.parent_id);
  if (key == "childIds") {
    node.child_ids.clear();  // of a repeated member, the last counts
    if (in.peek() != '[') return in.skip_value();
    return in.array([&] { return in.text_value(node.child_ids.emplace_back()); });
  }
  return in.skip_value();  // name sources, properties, ...
}

// An accessibility tree result object (Accessibility.getFullAXTree,
// getPartialAXTree, getChildAXNodes): its `nodes` onto `nodes`.
bool read_tree(Scanner& in, std::vector<AxNode>& nodes) {
  return in.object([&](std::string_view key) {
    if (key != "nodes") return in.skip_value();
    nodes.clear();  // of a repeated member, the last counts
    if (in.peek() != '[') return in.skip_value();
    return in.array([&] {
      if (in.peek() != '{') return in.skip_value();
      AxNode& node = nodes.emplace_back();
      return in.object([&](std::string_view member) { return read_node_member(in, member, node); });
    });
  });
}

constexpr int kDeepestDom = 2000;  // levels of DOM nodes read

bool read_dom_nodes(Scanner& in, std::vector<DomNode>& nodes, int depth);

bool read_dom_node(Scanner& in, DomNode& node, int depth) {
  if (depth > kDeepestDom || in.peek() != '{') return false;
  return in.object([&](std::string_view key) {
    if (key == "nodeType") {
      std::optional<std::int64_t> type;
      if (!in.integer(type)) return false;
      node.type = static_cast<int>(type.value_or(0));
      return true;
    }
    if (key == "backendNodeId") {
      std::optional<std::int64_t> id;
      if (!in.integer(id)) return false;
      node.backend_id = id.value_or(0);
      return true;
    }
    if (key == "localName") return in.text_value(node.tag);
    if (key == "nodeValue") {
      std::string value;
      if (!in.text_value(value)) return false;
      node.blank = std::all_of(value.begin(), value.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
      return true;
    }
    if (key == "attributes") {  // name, value, name, value, ...
      node.attribute_names.clear();
      if (in.peek() != '[') return in.skip_value();
      bool name = true;
      return in.array([&] {
        const bool fine = name ? in.text_value(node.attribute_names.emplace_back()) : in.skip_value();
        name = !name;
        return fine;
      });
    }
    if (key == "shadowRootType") return in.text_value(node.shadow_root_type);
    if (key == "pseudoType") return in.text_value(node.pseudo_type);
    if (key == "children") return read_dom_nodes(in, node.children, depth);
    if (key == "shadowRoots") return read_dom_nodes(in, node.shadow_roots, depth);
    if (key == "pseudoElements") return read_dom_nodes(in, node.pseudo_elements, depth);
    if (key == "contentDocument") {
      node.has_content_document = true;
      node.content_document.clear();
      return read_dom_node(in, node.content_document.emplace_back(), depth + 1);
    }
    return in.skip_value();  // names, values of attributes, frame ids, template content, ...
  });
}

bool read_dom_nodes(Scanner& in, std::vector<DomNode>& nodes, int depth) {
  nodes.clear();
  if (in.peek() != '[') return in.skip_value();
  return in.array([&] { return read_dom_node(in, nodes.emplace_back(), depth + 1); });
}

bool hex_digits(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return false;
  for (std::size_t k = at; k < at + 4; ++k) {
    if (!std::isxdigit(static_cast<unsigned char>(text[k]))) return false;
  }
  return true;
}

unsigned hex_value(std::string_view text, std::size_t at) {
  return static_cast<unsigned>(std::stoul(std::string(text.substr(at, 4)), nullptr, 16));
}

std::string lone_surrogates_replaced_slow(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    if (text[i + 1] != 'u' || !hex_digits(text, i + 2)) {
      out.append(text.substr(i, 2));
      ++i;
      continue;
    }
    const unsigned unit = hex_value(text, i + 2);
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    const bool paired = high && text.compare(i + 6, 2, "\\u") == 0 && hex_digits(text, i + 8) &&
                        hex_value(text, i + 8) >= 0xDC00 && hex_value(text, i + 8) <= 0xDFFF;
    if (paired) {
      out.append(text.substr(i, 12));
      i += 11;
    } else if (high || low) {
      out += "\\ufffd";
      i += 5;
    } else {
      out.append(text.substr(i, 6));
      i += 5;
    }
  }
  return out;
}

}  // namespace

std::string lone_surrogates_replaced(std::string_view text) {
  // Most messages hold no surrogate escape at all.
  if (text.find("\\ud") == std::string_view::npos && text.find("\\uD") == std::string_view::npos) {
    return std::string(text);
  }
  return lone_surrogates_replaced_slow(text);
}

std::optional<ProtocolEnvelope> read_protocol_envelope(std::string_view text, std::vector<AxNode>* ax_nodes) {
  if (ax_nodes) ax_nodes->clear();
  Scanner in(text);
  ProtocolEnvelope out;
  const auto read_result = [&] {
    if (!ax_nodes) return in.raw_value(out.result);
    ax_nodes->clear();  // of a repeated member, the last counts
    const char* start = text.data() + (in.peek(), in.position());
    const bool fine = in.peek() == '{' ? read_tree(in, *ax_nodes) : in.skip_value();
    out.result = std::string_view(start, static_cast<std::size_t>(text.data() + in.position() - start));
    return fine;
  };
  const bool fine = in.object([&](std::string_view key) {
    if (key == "id") return in.integer(out.id);
    if (key == "error") return in.raw_value(out.error);
    if (key == "result") return read_result();
    if (key == "method") return in.text_value(out.method);
    if (key == "sessionId") return in.text_value(out.session_id);
    if (key == "params") return in.raw_value(out.params);
    return in.skip_value();
  });
  if (!fine || !in.at_end()) {
    if (ax_nodes) ax_nodes->clear();
    return std::nullopt;
  }
  return out;
}

std::optional<DomNode> read_dom_document(std::string_view text) {
  Scanner in(text);
  std::optional<DomNode> root;
  const bool fine = in.peek() == '{' && in.object([&](std::string_view key) {
    if (key != "root") return in.skip_value();
    root.emplace();
    return read_dom_node(in, *root, 0);
  });
  if (!fine || !in.at_end()) return std::nullopt;
  return root;
}

std::optional<std::int64_t> leading_message_id(std::string_view text) {
  constexpr std::string_view kStart = "{\"id\":";
  if (text.substr(0, kStart.size()) != kStart) return std::nullopt;
  std::int64_t id = 0;
  const char* first = text.data() + kStart.size();
  const char* last = text.data() + text.size();
  const auto [end, error] = std::from_chars(first, last, id);
  if (error != std::errc() || end == first || end == last || (*end != ',' && *end != '}')) return std::nullopt;
  return id;
}

}  // namespace kelvane::tools
