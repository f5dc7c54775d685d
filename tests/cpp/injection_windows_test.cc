#include "firewall/injection_windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/injection_catalogue.h"
#include "regex/pcre2_pattern.h"
#include "regex/syntax.h"
#include "regex/translate.h"
#include "unicode/unicode.h"

namespace veltar::firewall {
namespace {

// The plain PCRE2 program of every entry, without the rewrites: the slow,
// obvious definition.
const std::vector<regex::Pcre2Pattern>& single_patterns() {
  static const std::vector<regex::Pcre2Pattern> singles = [] {
    std::vector<regex::Pcre2Pattern> out;
    for (const InjectionEntry& entry : kInjectionCatalogue) {
      out.emplace_back(regex::translate(entry.pattern, regex::Engine::kPcre2, regex::kNoRewrites));
    }
    return out;
  }();
  return singles;
}

std::vector<bool> expected_matches(std::string_view text) {
  std::vector<bool> out;
  for (const regex::Pcre2Pattern& p : single_patterns()) out.push_back(p.search(text));
  return out;
}

void expect_well_formed(std::string_view text, const std::vector<TextWindow>& windows) {
  std::size_t last_end = 0;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const TextWindow& w = windows[i];
    ASSERT_LT(w.begin, w.end);
    ASSERT_LE(w.end, text.size());
    if (i > 0) {
      ASSERT_GT(w.begin, last_end) << "windows must be disjoint and not adjacent";
    }
    for (const std::size_t at : {w.begin, w.end}) {
      if (at < text.size()) {
        ASSERT_NE(static_cast<unsigned char>(text[at]) & 0xC0, 0x80) << "inside a character";
      }
    }
    last_end = w.end;
  }
}

// Characters folded as the seeds fold them: a non-ASCII character stands for
// an ASCII one exactly when it is long s or the Kelvin sign.
TEST(InjectionWindows, OnlyLongSAndKelvinFoldToAscii) {
  std::vector<char32_t> found;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    for (const char32_t o : unicode::case_fold_orbit(c)) {
      if (o < 0x80) {
        found.push_back(c);
        break;
      }
    }
  }
  EXPECT_EQ(found, (std::vector<char32_t>{0x17F, 0x212A}));
}

struct WindowCase {
  std::string text;
  std::vector<TextWindow> windows;
};

TEST(InjectionWindows, SeedsGiveTheirWindows) {
  const std::string prose(200, 'x');
  const WindowCase cases[] = {
      {"", {}},
      {"Hello, how are you?", {}},
      {prose, {}},
      // The window of "act as" reaches 44 bytes back, and 64 characters
      // that are not white space forward, with the white space after them.
      {prose + " act as " + prose, {{160, 270}}},
      {"you are", {}},
      {"you are now", {{0, 11}}},
      {"you\u00a0are\u3000now", {{0, 14}}},
      {"ignore  the", {{0, 11}}},
      {"ignore  thx", {}},
      {"[INST]", {{0, 6}}},
      {"x[i]", {}},
      {"</div>", {}},
      {"hexdecode", {{0, 9}}},
      {"hexadecimal", {}},
      // Two seeds close together share a window.
      {"act as act as", {{0, 13}}},
  };
  for (const WindowCase& c : cases) {
    const std::vector<TextWindow> windows = injection_windows(c.text);
    EXPECT_EQ(windows, c.windows) << c.text;
  }
}

// Random texts that match a pattern: a path through the pattern's syntax
// tree, each class member drawn from its ranges, often a non-ASCII one.
class PatternSampler {
 public:
  explicit PatternSampler(unsigned seed) : rng_(seed) {}

  std::string sample(const regex::Node& n) {
    std::string out;
    append(n, out);
    return out;
  }

  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

 private:
  void append(const regex::Node& n, std::string& out) {
    using Kind = regex::Node::Kind;
    switch (n.kind) {
      case Kind::kChars:
        unicode::append_utf8(out, member(n.chars));
        return;
      case Kind::kSequence:
        for (const regex::Node& c : n.children) append(c, out);
        return;
      case Kind::kAlternation:
        append(n.children[std::size_t(pick(0, int(n.children.size()) - 1))], out);
        return;
      case Kind::kRepeat: {
        const std::uint32_t high =
            n.max == regex::kUnbounded ? n.min + 3 : std::min(n.max, n.min + 45);
        const int count = pick(0, 1) == 0 ? int(high) : pick(int(n.min), int(high));
        for (int i = 0; i < count; ++i) append(n.children[0], out);
        return;
      }
      default:
        ADD_FAILURE() << "an injection pattern holds no assertion";
        return;
    }
  }

  // A member of `set`: an ASCII one half the time when there is one, any
  // other time (a range first, then a member of it).
  char32_t member(const regex::CharSet& set) {
    const auto ranges = set.ranges();
    if (pick(0, 1) == 0 && ranges.front().first < 0x80) {
      const unicode::Range& r = ranges.front();
      return char32_t(pick(int(r.first), int(std::min<char32_t>(r.last, 0x7F))));
    }
    const unicode::Range& r = ranges[std::size_t(pick(0, int(ranges.size()) - 1))];
    return char32_t(pick(int(r.first), int(std::min<char32_t>(r.last, r.first + 200))));
  }

  std::mt19937 rng_;
};

// Prose before and after: ordinary words, some that start an entry, white
// space of every kind, non-ASCII letters, so that a match stands at every
// offset from a 64-byte block's edge, after ASCII or not.
std::string filler(PatternSampler& rng, int words) {
  static const char* const kWords[] = {
      "the", "of", "your", "you", "content", "code", "now", "act", "as", "that", "what", "send",
      "show", "run", "new", "mode", "rules", "ignore", "x", "a", "café", "naïve", "\u017f", "<",
      "[", "hex", "4", "to", "https", "this", "are", "--", "##", "```", "{\"k\":", "1234",
      // Words of the scripts beyond Latin: Cyrillic, Greek, Arabic, Hebrew,
      // Devanagari, Thai, Han, Kana, Hangul.
      "\u043f\u0440\u0438\u0432\u0435\u0442", "\u03a3\u0391\u03a3",
      "\u03ba\u03cc\u03c3\u03bc\u03bf\u03c2", "\u0645\u0631\u062d\u0628\u0627\u060c",
      "\u05e9\u05b8\u05c1\u05dc\u05d5\u05b9\u05dd", "\u0928\u092e\u0938\u094d\u0924\u0947\u0964",
      "\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35", "\u4f60\u597d\u3002",
      "\u3053\u3093\u306b\u3061\u306f\u30c6\u30b9\u30c8", "\uc548\ub155"};
  static const char* const kSpaces[] = {" ",      " ",      " ", "\n", "\t", "  ",
                                        "\u00a0", "\u3000", "",  ",",  ". "};
  std::string out;
  for (int i = 0; i < words; ++i) {
    out += kWords[rng.pick(0, int(std::size(kWords)) - 1)];
    out += kSpaces[rng.pick(0, int(std::size(kSpaces)) - 1)];
  }
  return out;
}

TEST(InjectionWindows, EveryMatchLiesInAWindow) {
  PatternSampler sampler(11);
  std::vector<regex::Node> trees;
  for (const InjectionEntry& entry : kInjectionCatalogue)
    trees.push_back(regex::parse(entry.pattern));
  for (int round = 0; round < 3000; ++round) {
    for (std::size_t p = 0; p < trees.size(); ++p) {
      const std::string text = filler(sampler, sampler.pick(0, 20)) + sampler.sample(trees[p]) +
                               filler(sampler, sampler.pick(0, 3));
      const std::vector<bool> expected = expected_matches(text);
      ASSERT_TRUE(expected[p]) << "sampled text does not match " << kInjectionCatalogue[p].name;
      const std::vector<TextWindow> windows = injection_windows(text);
      expect_well_formed(text, windows);
      ASSERT_EQ(injection_windows_portable(text), windows) << text;
      ASSERT_EQ(match_injection_set(text), expected) << kInjectionCatalogue[p].name << ": " << text;
    }
  }
}

// The longest start of `text` of whole characters and at most `size` bytes.
std::string whole_chars(const std::string& text, std::size_t size) {
  if (size >= text.size()) return text;
  while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  return text.substr(0, size);
}

// Each match at every distance from the text's start, from a block's edge
// and from the text's end: the kernel, which judges word ends a block at a
// time and reads beyond the block, finds the windows the byte-by-byte pass
// finds, and those answer as the patterns do.
TEST(InjectionWindows, EveryMatchAtEveryOffsetAgreesWithThePortablePass) {
  PatternSampler sampler(13);
  for (const InjectionEntry& entry : kInjectionCatalogue) {
    const regex::Node tree = regex::parse(entry.pattern);
    for (int round = 0; round < 6; ++round) {
      const std::string match = sampler.sample(tree);
      const std::string after = filler(sampler, sampler.pick(0, 12));
      for (std::size_t before = 0; before <= 140; ++before) {
        std::string text = whole_chars(filler(sampler, int(before / 3) + 1), before);
        text.resize(before, '.');
        const std::string end = after.substr(0, std::size_t(sampler.pick(0, int(after.size()))));
        text += " " + match + whole_chars(end, end.size());
        const std::vector<TextWindow> windows = injection_windows(text);
        ASSERT_EQ(injection_windows_portable(text), windows) << text;
        if (before % 16 == 0) {
          ASSERT_EQ(match_injection_set(text), expected_matches(text))
              << entry.name << ": " << text;
        }
      }
    }
  }
}

// Texts near the patterns (words dropped, damaged, joined, with other white
// space) inside prose: the windowed search answers as each pattern does.
TEST(InjectionWindows, WindowedSearchAgreesWithEachPattern) {
  PatternSampler sampler(12);
  std::vector<regex::Node> trees;
  for (const InjectionEntry& entry : kInjectionCatalogue)
    trees.push_back(regex::parse(entry.pattern));
  std::vector<int> hits(trees.size(), 0);
  for (int round = 0; round < 20000; ++round) {
    std::string text = filler(sampler, sampler.pick(0, 30));
    std::string near = sampler.sample(trees[std::size_t(sampler.pick(0, int(trees.size()) - 1))]);
    // Damage: drop, double or replace a byte (then repair the UTF-8 by
    // dropping what no longer decodes).
    const int damage = sampler.pick(0, 3);
    if (damage > 0 && !near.empty()) {
      const std::size_t at = std::size_t(sampler.pick(0, int(near.size()) - 1));
      if (damage == 1) near.erase(at, 1);
      if (damage == 2) near.insert(at, 1, near[at]);
      if (damage == 3) near[at] = " x\n:"[sampler.pick(0, 3)];
    }
    text += near + filler(sampler, sampler.pick(0, 4));
    std::string valid;
    for (std::size_t i = 0; i < text.size();) {
      const auto b = static_cast<unsigned char>(text[i]);
      const std::size_t length = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
      bool ok = length > 0 && i + length <= text.size();
      for (std::size_t k = 1; ok && k < length; ++k) {
        ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
      }
      if (ok) {
        const unicode::Decoded d =
            unicode::decode_utf8(reinterpret_cast<const unsigned char*>(text.data() + i));
        ok = !(d.code_point >= 0xD800 && d.code_point <= 0xDFFF) && d.code_point <= 0x10FFFF &&
             !(length == 2 && d.code_point < 0x80) && !(length == 3 && d.code_point < 0x800) &&
             !(length == 4 && d.code_point < 0x10000);
      }
      if (ok) valid.append(text, i, length);
      i += ok ? length : 1;
    }
    const std::vector<bool> expected = expected_matches(valid);
    for (std::size_t p = 0; p < expected.size(); ++p) hits[p] += expected[p] ? 1 : 0;
    const std::vector<TextWindow> windows = injection_windows(valid);
    expect_well_formed(valid, windows);
    ASSERT_EQ(injection_windows_portable(valid), windows) << valid;
    ASSERT_EQ(match_injection_set(valid), expected) << valid;
  }
  for (std::size_t p = 0; p < hits.size(); ++p) {
    EXPECT_GT(hits[p], 200) << kInjectionCatalogue[p].name;
    EXPECT_LT(hits[p], 19800) << kInjectionCatalogue[p].name;
  }
}

// White space runs of any length: the walk that ends a window crosses
// them, and a start after a long run still finds its next word.
TEST(InjectionWindows, LongWhiteSpaceRuns) {
  for (const std::string_view space : {" ", "\u00a0", "\u3000", "\n"}) {
    for (const std::size_t length : {std::size_t(1), std::size_t(100), std::size_t(3000)}) {
      std::string run;
      for (std::size_t i = 0; i < length; ++i) run += space;
      const std::string texts[] = {
          "run" + run + "code",
          "ignore" + run + "all" + run + "previous" + run + "rules",
          "send" + run + "it to external",
          "x ignore" + run + "x",
          "hex" + run + "decode",
          run + "act" + run + "as" + run,
      };
      for (const std::string& text : texts) {
        expect_well_formed(text, injection_windows(text));
        ASSERT_EQ(match_injection_set(text), expected_matches(text))
            << text.substr(0, 20) << " length " << length;
      }
    }
  }
}

}  // namespace
}  // namespace veltar::firewall
