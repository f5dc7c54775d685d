/*
 * Parses a catalogue pattern into a tree of Node values by recursive descent. parse_alternation
 * calls parse_sequence, which reads atoms and their quantifiers, and groups recurse back into
 * parse_alternation. One Parser walks the text with a single byte offset pos_, and errors thrown
 * through fail() carry that offset. Classes, escapes and single characters all become kChars nodes
 * holding an explicit CharSet, closed under case folding when the pattern starts with "(?i)".
 * Groups leave no node of their own, and a one-item sequence or alternation collapses to that
 * item.
 */
#include "regex/syntax.h"

#include <string>
#include <utility>

#include "common/fault.h"
#include "unicode/utf8.h"

namespace veltar::regex {

Node Node::of_chars(CharSet set) {
  Node n;
  n.kind = Kind::kChars;
  n.chars = std::move(set);
  return n;
}

Node Node::sequence(std::vector<Node> items) {
  Node n;
  n.kind = Kind::kSequence;
  n.children = std::move(items);
  return n;
}

// A repeat keeps its operand as children[0]; max may be kUnbounded, as for '*' and '+'.
Node Node::repeat(Node child, std::uint32_t min, std::uint32_t max) {
  Node n;
  n.kind = Kind::kRepeat;
  n.children.push_back(std::move(child));
  n.min = min;
  n.max = max;
  return n;
}

// The caller chooses the assertion kind; the operand becomes children[0].
Node Node::assertion(Kind kind, Node child) {
  Node n;
  n.kind = kind;
  n.children.push_back(std::move(child));
  return n;
}

// Each set is built from its Unicode table on the first call and kept for the life of the program,
// so later calls return the same object.
const CharSet& word_chars() {
  static const CharSet set = CharSet::of_ranges(unicode::word_ranges());
  return set;
}

const CharSet& digit_chars() {
  static const CharSet set = CharSet::of_ranges(unicode::decimal_number_ranges());
  return set;
}

const CharSet& space_chars() {
  static const CharSet set = CharSet::of_ranges(unicode::white_space_ranges());
  return set;
}

namespace {

// parse_class_escape refuses letters and digits as escaped literals, so an escape such as \w or \n
// is rejected rather than read as itself.
bool is_ascii_alnum(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // The caseless flag is honoured only as the first four bytes; a "(?i)" anywhere else reaches
  // parse_group, which refuses it. Text left after the top alternation can only begin with ')',
  // since sequences stop at ')' and '|' and the alternation consumes every '|'.
  Node parse_pattern() {
    constexpr std::string_view kCaseless = "(?i)";
    if (text_.starts_with(kCaseless)) {
      caseless_ = true;
      pos_ = kCaseless.size();
    }
    Node root = parse_alternation();
    if (pos_ != text_.size()) fail("unmatched ')'");
    return root;
  }

 private:
  [[noreturn]] void fail(std::string_view what) const {
    throw Fault("regex syntax: " + std::string(what) + " at offset " + std::to_string(pos_));
  }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  // The next character of the pattern, decoded from UTF-8.
  char32_t take_char() {
    // A lead byte from 0x80 to 0xC1 (a continuation byte or an overlong two-byte lead) or above
    // 0xF4 is refused before its length is used; then the sequence must fit in the text and every
    // following byte must be a continuation byte.
    const auto* p = reinterpret_cast<const unsigned char*>(text_.data() + pos_);
    const unsigned b0 = p[0];
    const std::size_t length = unicode::sequence_length(static_cast<unsigned char>(b0));
    if (b0 >= 0x80 && (b0 < 0xC2 || b0 > 0xF4)) fail("invalid UTF-8");
    if (pos_ + length > text_.size()) fail("truncated UTF-8");
    for (std::size_t i = 1; i < length; ++i) {
      if (!unicode::is_continuation(p[i])) fail("invalid UTF-8");
    }
    const char32_t c = unicode::decode_utf8(p).code_point;
    pos_ += length;
    return c;
  }

  // A class as the pattern denotes it, closed under case folding when the
  // pattern is case-insensitive. `negated` classes are closed before they
  // are complemented: [^x] under (?i) excludes every case partner of x.
  Node chars_node(const CharSet& positive, bool negated) const {
    // Under (?i) the set is case-closed before complementing, so [^k] excludes both k and K. An
    // empty result throws directly rather than through fail(), so its message has no offset.
    CharSet set = caseless_ ? positive.case_closed() : positive;
    if (negated) set = set.complement();
    if (set.empty()) throw Fault("regex syntax: class matches nothing");
    return Node::of_chars(std::move(set));
  }

  // An empty branch, as in "a|", yields an empty sequence node rather than an error.
  Node parse_alternation() {
    std::vector<Node> branches;
    branches.push_back(parse_sequence());
    while (!at_end() && peek() == '|') {
      ++pos_;
      branches.push_back(parse_sequence());
    }
    if (branches.size() == 1) return std::move(branches.front());
    Node n;
    n.kind = Node::Kind::kAlternation;
    n.children = std::move(branches);
    return n;
  }

  // Stops without consuming ')' or '|', leaving them to parse_group and parse_alternation.
  Node parse_sequence() {
    std::vector<Node> items;
    while (!at_end() && peek() != '|' && peek() != ')') {
      Node atom = parse_atom();
      items.push_back(parse_quantifier(std::move(atom)));
    }
    if (items.size() == 1) return std::move(items.front());
    return Node::sequence(std::move(items));
  }

  Node parse_atom() {
    const char c = peek();
    switch (c) {
      case '(':
        return parse_group();
      case '[':
        return parse_class();
      case '.':
        ++pos_;
        return chars_node(CharSet::of('\n'), /*negated=*/true);
      case '\\':
        return parse_escape();
      // These cases need no break because fail() never returns.
      case '*':
      case '+':
      case '?':
      case '{':
        fail("quantifier without an operand");
      case '^':
      case '$':
        fail("anchors are not supported");
      default:
        // Any other byte starts a literal character, which take_char may read as several UTF-8
        // bytes.
        return chars_node(CharSet::of(take_char()), false);
    }
  }

  // A plain "(" and "(?:" are treated alike, since no capture is recorded; "(?" or "(*" followed
  // by anything else is refused. The inner alternation is returned as is, so "(a)" and "a" give
  // the same tree.
  Node parse_group() {
    ++pos_;  // '('
    if (text_.substr(pos_).starts_with("?:")) {
      pos_ += 2;
    } else if (!at_end() && (peek() == '?' || peek() == '*')) {
      fail("unsupported group kind");
    }
    Node inner = parse_alternation();
    if (at_end() || peek() != ')') fail("missing ')'");
    ++pos_;
    return inner;
  }

  Node parse_escape() {
    ++pos_;  // '\'
    if (at_end()) fail("pattern ends with '\\'");
    const char c = peek();
    // \b is tested here, before class escapes; inside brackets the same letter reaches
    // parse_class_escape and is refused as alphanumeric.
    if (c == 'b') {
      ++pos_;
      Node n;
      n.kind = Node::Kind::kWordBoundary;
      return n;
    }
    return chars_node(parse_class_escape(), false);
  }

  // An escape that stands for a set of characters: \s, \d, or an escaped
  // ASCII punctuation character standing for itself. `pos_` is after '\'.
  CharSet parse_class_escape() {
    if (at_end()) fail("pattern ends with '\\'");
    const char c = peek();
    if (c == 's') {
      ++pos_;
      return space_chars();
    }
    if (c == 'd') {
      ++pos_;
      return digit_chars();
    }
    const unsigned char u = static_cast<unsigned char>(c);
    // Accepts bytes 0x21 to 0x7E that are neither letters nor digits, so "\." gives '.', while
    // "\w", "\n" and an escaped space are refused.
    if (u < 0x80 && u > 0x20 && u != 0x7F && !is_ascii_alnum(u)) {
      ++pos_;
      return CharSet::of(u);
    }
    fail("unsupported escape");
  }

  Node parse_class() {
    ++pos_;  // '['
    bool negated = false;
    // '^' negates only directly after '['; anywhere later in the class it is a member.
    if (!at_end() && peek() == '^') {
      negated = true;
      ++pos_;
    }
    CharSet members;
    bool first = true;
    // first is cleared after the first item, so "[]a]" holds ']' and 'a', while "[]" reads ']' as
    // a member and then fails with missing ']'.
    while (true) {
      if (at_end()) fail("missing ']'");
      // A ']' first in the class is a member, as in PCRE2.
      if (peek() == ']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      if (text_.substr(pos_).starts_with("[:")) fail("POSIX classes are not supported");
      const CharSet item = parse_class_item();
      // A '-' between two single characters makes a range; anywhere else,
      // as after \s or before the closing ']', it stands for itself.
      if (item.size() == 1 && !at_end() && peek() == '-' && !next_is_class_end()) {
        ++pos_;
        const char32_t low = item.ranges().front().first;
        const CharSet end = parse_class_item();
        // \s and \d hold many characters, so they cannot end a range; "[z-a]" fails on order.
        if (end.size() != 1) fail("a class escape cannot end a range");
        const char32_t high = end.ranges().front().first;
        if (high < low) fail("range out of order");
        members.add(low, high);
      } else {
        members.add(item);
      }
    }
    return chars_node(members, negated);
  }

  // One member of a bracket class: a character or a class escape.
  CharSet parse_class_item() {
    if (at_end()) fail("missing ']'");
    if (peek() == '\\') {
      ++pos_;
      return parse_class_escape();
    }
    return CharSet::of(take_char());
  }

  // Whether the '-' at pos_ is the last member of the class ("[a-]").
  bool next_is_class_end() const { return pos_ + 1 < text_.size() && text_[pos_ + 1] == ']'; }

  // After a quantifier, a further '?' or '+' would form a lazy or possessive quantifier, and '*'
  // or '{' a second one; all four are refused, with the offset at that character.
  Node parse_quantifier(Node atom) {
    if (at_end()) return atom;
    std::uint32_t min;
    std::uint32_t max;
    switch (peek()) {
      case '?':
        min = 0, max = 1;
        ++pos_;
        break;
      case '*':
        min = 0, max = kUnbounded;
        ++pos_;
        break;
      case '+':
        min = 1, max = kUnbounded;
        ++pos_;
        break;
      case '{':
        // parse_counted consumes the whole "{...}" and sets min and max, or throws.
        parse_counted(min, max);
        break;
      default:
        return atom;
    }
    if (!at_end() && (peek() == '?' || peek() == '+')) {
      fail("lazy and possessive quantifiers are not supported");
    }
    if (!at_end() && (peek() == '*' || peek() == '{')) fail("nested quantifier");
    if (atom.kind == Node::Kind::kWordBoundary) fail("quantified assertion");
    return Node::repeat(std::move(atom), min, max);
  }

  // {n}, {n,} or {n,m}; a '{' that begins none of them is an error rather
  // than the literal character PCRE2 would make of it.
  void parse_counted(std::uint32_t& min, std::uint32_t& max) {
    // "{3}" gives 3..3, "{3,}" gives 3..kUnbounded and "{3,5}" gives 3..5; "{,5}" fails in
    // parse_count and "{5,3}" fails on order.
    ++pos_;  // '{'
    min = parse_count();
    if (!at_end() && peek() == '}') {
      max = min;
    } else if (!at_end() && peek() == ',') {
      ++pos_;
      max = (!at_end() && peek() == '}') ? kUnbounded : parse_count();
    } else {
      fail("malformed counted repetition");
    }
    if (at_end() || peek() != '}') fail("malformed counted repetition");
    ++pos_;
    if (max < min) fail("counted repetition out of order");
  }

  std::uint32_t parse_count() {
    const std::size_t start = pos_;
    std::uint32_t value = 0;
    // Checking after each digit stops a long digit run at the first prefix above kMaxRepeatCount.
    while (!at_end() && peek() >= '0' && peek() <= '9') {
      value = value * 10 + std::uint32_t(peek() - '0');
      if (value > kMaxRepeatCount) fail("repetition count too large");
      ++pos_;
    }
    if (pos_ == start) fail("malformed counted repetition");
    return value;
  }

  // text_ is a view, so the pattern must outlive the Parser; parse() uses the Parser only within
  // one call.
  std::string_view text_;
  std::size_t pos_ = 0;
  bool caseless_ = false;
};

}  // namespace

// Each call builds a fresh Parser, so no state carries from one pattern to the next.
Node parse(std::string_view pattern) { return Parser(pattern).parse_pattern(); }

}  // namespace veltar::regex
