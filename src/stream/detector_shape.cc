/*
 * Derives a DetectorShape from each catalogue pattern by walking its parsed tree. The shape
 * records the characters any match can use, the characters a match can start with, the longest
 * match in characters, and sets each match must draw a character from. detector_shapes builds all
 * shapes once and checks that the catalogue and the pattern table agree entry by entry. It also
 * checks each replacement token against every later detector. A node kind the walk does not
 * handle, or a pattern that can match the empty string, throws Fault naming the detector.
 */
#include "stream/detector_shape.h"

#include <algorithm>
#include <string>

#include "common/fault.h"
#include "regex/syntax.h"
#include "unicode/unicode.h"
#include "unicode/utf8.h"

namespace veltar::stream {
namespace {

using regex::CharSet;
using regex::Node;
using Kind = regex::Node::Kind;

// Lengths cap at kUnboundedLength instead of wrapping: a = kUnboundedLength - 1 and b = 5 give
// kUnboundedLength. b must not exceed the cap, which holds for every value max_length returns.
std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > kUnboundedLength - b ? kUnboundedLength : a + b;
}

// The zero test comes first, so the division below never divides by zero.
std::size_t saturating_mul(std::size_t a, std::size_t b) {
  if (a == 0 || b == 0) return 0;
  return a > kUnboundedLength / b ? kUnboundedLength : a * b;
}

[[noreturn]] void unsupported(std::string_view category) {
  throw Fault("cannot stream detector " + std::string(category) +
              ": its pattern uses a construct whose reach is not bounded");
}

struct Walk {
  std::string_view category;

  void alphabet(const Node& node, CharSet& out) const {
    switch (node.kind) {
      case Kind::kChars:
        out.add(node.chars);
        return;
      case Kind::kSequence:
      case Kind::kAlternation:
      case Kind::kRepeat:
        for (const Node& child : node.children) alphabet(child, out);
        return;
      case Kind::kWordBoundary:
        return;
      default:
        unsupported(category);
    }
  }

  // Whether `node` can match the empty string; adds the characters it can
  // start with to `out`.
  bool first(const Node& node, CharSet& out) const {
    switch (node.kind) {
      case Kind::kChars:
        out.add(node.chars);
        return false;
      case Kind::kSequence:
        for (const Node& child : node.children) {
          if (!first(child, out)) return false;
        }
        return true;
      case Kind::kAlternation: {
        bool nullable = false;
        // The call stands before ||, so every branch adds its first characters even after an
        // earlier branch proved nullable.
        for (const Node& child : node.children) nullable = first(child, out) || nullable;
        return nullable;
      }
      case Kind::kRepeat:
        // The operand's first characters are added even when min is 0, so through the sequence
        // case "a?b" gives {a, b}.
        return first(node.children[0], out) || node.min == 0;
      case Kind::kWordBoundary:
        return true;
      default:
        unsupported(category);
    }
  }

  std::size_t max_length(const Node& node) const {
    switch (node.kind) {
      case Kind::kChars:
        // Lengths count characters, not bytes: "a{2,5}" gives 5, "(ab){3}" gives 6 and "[ab]+"
        // gives kUnboundedLength.
        return 1;
      case Kind::kSequence: {
        std::size_t total = 0;
        for (const Node& child : node.children) total = saturating_add(total, max_length(child));
        return total;
      }
      case Kind::kAlternation: {
        std::size_t longest = 0;
        for (const Node& child : node.children) longest = std::max(longest, max_length(child));
        return longest;
      }
      case Kind::kRepeat: {
        const std::size_t child = max_length(node.children[0]);
        // An unbounded repeat of something zero-length, such as an empty group, stays 0.
        if (node.max == regex::kUnbounded) return child == 0 ? 0 : kUnboundedLength;
        return saturating_mul(child, node.max);
      }
      case Kind::kWordBoundary:
        return 0;
      default:
        unsupported(category);
    }
  }

  // Appends sets every match of `node` holds a character of.
  void required(const Node& node, std::vector<CharSet>& out) const {
    switch (node.kind) {
      case Kind::kChars:
        out.push_back(node.chars);
        return;
      case Kind::kSequence:
        for (const Node& child : node.children) required(child, out);
        return;
      case Kind::kAlternation: {
        // Each branch's first requirement; the branch taken holds one of them.
        CharSet any;
        for (const Node& child : node.children) {
          std::vector<CharSet> branch;
          required(child, branch);
          // If any one branch has no requirement, as "x?" in "a|x?", the alternation adds nothing;
          // "a|bc" adds {a, b}.
          if (branch.empty()) return;
          any.add(branch.front());
        }
        out.push_back(std::move(any));
        return;
      }
      case Kind::kRepeat:
        // With min 0 the operand may be skipped entirely, so it adds nothing.
        if (node.min > 0) required(node.children[0], out);
        return;
      case Kind::kWordBoundary:
        return;
      default:
        unsupported(category);
    }
  }
};

// Decodes the character starting at byte offset `at` and tests it against the alphabet.
bool outside(const CharSet& alphabet, std::string_view token, std::size_t at) {
  const auto decoded =
      unicode::decode_utf8(reinterpret_cast<const unsigned char*>(token.data()) + at);
  return !alphabet.contains(decoded.code_point);
}

void check_tokens(const std::vector<DetectorShape>& shapes) {
  const std::vector<pii::PiiPattern>& patterns = pii::PII_PATTERNS();
  for (std::size_t earlier = 0; earlier < shapes.size(); ++earlier) {
    const std::string_view token = shapes[earlier].replacement;
    for (std::size_t later = earlier + 1; later < shapes.size(); ++later) {
      const CharSet& alphabet = shapes[later].alphabet;
      // A match uses only alphabet characters, so when the token's first and last characters lie
      // outside a later detector's alphabet, no match of that detector can include either end of
      // the token. The search catches a match lying wholly inside it. An empty token fails
      // outright.
      if (token.empty() || !outside(alphabet, token, 0) ||
          !outside(alphabet, token, unicode::char_start_before(token, token.size())) ||
          patterns[later].pattern.search(token)) {
        throw Fault("cannot stream detector " + std::string(shapes[later].category) +
                    ": it could match in or next to the token " + std::string(token));
      }
    }
  }
}

}  // namespace

DetectorShape derive_shape(const pii::PiiEntry& entry) {
  const Node root = regex::parse(entry.pattern);
  const Walk walk{entry.category};
  DetectorShape shape;
  shape.category = entry.category;
  shape.replacement = entry.replacement;
  walk.alphabet(root, shape.alphabet);
  // One walk both fills shape.first and reports whether the pattern can match the empty string.
  if (walk.first(root, shape.first)) {
    throw Fault("cannot stream detector " + std::string(entry.category) +
                ": its pattern matches the empty string");
  }
  shape.max_length = walk.max_length(root);
  walk.required(root, shape.required);
  return shape;
}

const std::vector<DetectorShape>& detector_shapes() {
  // Never freed, like the table it is derived from. A build that throws
  // leaves the static uninitialised, so the next access builds again.
  static const std::vector<DetectorShape>* const shapes = new std::vector<DetectorShape>([] {
    std::vector<DetectorShape> built;
    for (const pii::PiiEntry& entry : pii::kPiiCatalogue) built.push_back(derive_shape(entry));
    const std::vector<pii::PiiPattern>& patterns = pii::PII_PATTERNS();
    // check_tokens indexes the pattern table by shape position, so counts and categories must line
    // up at every index before it runs.
    if (patterns.size() != built.size()) throw Fault("the PII catalogue and its table disagree");
    for (std::size_t i = 0; i < built.size(); ++i) {
      if (patterns[i].category != built[i].category)
        throw Fault("the PII catalogue and its table disagree");
    }
    check_tokens(built);
    return built;
  }());
  return *shapes;
}

}  // namespace veltar::stream
