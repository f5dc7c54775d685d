// The PII scanner against the plain definition: every detector over the whole
// text (scan), and every detector's replace-all applied in turn (redact).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "pii/candidate_regions.h"
#include "pii/email_matcher.h"
#include "pii/numeric_matchers.h"
#include "pii/pii_catalogue.h"
#include "pii/pii_scanner.h"
#include "pii_text_generator.h"
#include "unicode/unicode.h"

namespace veltar::pii {
namespace {

std::vector<Region> numeric_regions(std::string_view text) {
  std::vector<Region> regions;
  append_numeric_regions(text, 0, text.size(), regions);
  return regions;
}

std::vector<Region> numeric_regions_after(std::string_view replaced_text,
                                          const std::vector<Region>& regions,
                                          const std::vector<Span>& spans, std::string_view token) {
  std::vector<Region> result;
  pii::numeric_regions_after(replaced_text, regions, spans, token, result);
  return result;
}

PiiOutcome plain_scan(std::string_view text) {
  PiiOutcome outcome;
  for (const PiiPattern& detector : PII_PATTERNS()) {
    const std::size_t count = detector.pattern.count(text);
    if (count == 0) continue;
    outcome.categories.push_back(detector.category);
    outcome.details.emplace_back(detector.category, count);
    outcome.count += count;
  }
  outcome.redacted_text = std::string(text);
  return outcome;
}

PiiOutcome plain_redact(std::string_view text) {
  PiiOutcome outcome;
  std::string current(text);
  for (const PiiPattern& detector : PII_PATTERNS()) {
    regex::Pcre2Pattern::Replaced replaced =
        detector.pattern.replace_all(current, detector.replacement);
    if (replaced.count == 0) continue;
    current = std::move(replaced.text);
    outcome.categories.push_back(detector.category);
    outcome.details.emplace_back(detector.category, replaced.count);
    outcome.count += replaced.count;
  }
  outcome.redacted_text = std::move(current);
  return outcome;
}

void expect_same(const PiiOutcome& actual, const PiiOutcome& expected, const std::string& text) {
  EXPECT_EQ(actual.redacted_text, expected.redacted_text) << text;
  EXPECT_EQ(actual.count, expected.count) << text;
  EXPECT_EQ(actual.categories, expected.categories) << text;
  EXPECT_EQ(actual.details, expected.details) << text;
}

using test_texts::generate;

TEST(PiiScanner, AgreesWithPlainDefinitionOnGeneratedTexts) {
  std::mt19937 rng(20261211);
  PiiScanner scanner;
  for (int i = 0; i < 4000; ++i) {
    const std::string text = generate(rng, 1 + rng() % 40);
    expect_same(scanner.scan(text), plain_scan(text), text);
    expect_same(scanner.redact(text), plain_redact(text), text);
    if (HasFailure()) return;
  }
}

TEST(PiiScanner, AgreesAcrossChunkBoundaries) {
  std::mt19937 rng(7);
  PiiScanner scanner;
  for (int i = 0; i < 6; ++i) {
    // Long enough for many chunks, dense enough that matches straddle them.
    std::string text = generate(rng, 40000 + rng() % 20000);
    expect_same(scanner.scan(text), plain_scan(text), "long text");
    expect_same(scanner.redact(text), plain_redact(text), "long text");
  }
  // One unbroken numeric run: the whole text is one chunk.
  const std::string run(200000, '1');
  expect_same(scanner.scan(run), plain_scan(run), "digit run");
  expect_same(scanner.redact(run), plain_redact(run), "digit run");
}

// Digit-heavy texts: groups of every length from 1 to 20 digits (around
// the limits of every numeric detector), digits of several scripts, the
// separators the patterns accept and some they do not, and word characters
// (letters, marks, "_", Join_Control, capitals) as boundaries.
struct DigitShape {
  const char* name;
  std::vector<int> scripts;  // indexes into digit_scripts()
  bool mix_within_group;     // each digit of a group from any of `scripts`
  std::vector<std::string> separators;
};

const std::vector<std::vector<std::string>>& digit_scripts() {
  static const std::vector<std::vector<std::string>> scripts = [] {
    std::vector<std::vector<std::string>> out;
    for (const char32_t zero :
         {U'0', U'\u0660', U'\u0966', U'\uFF10', U'\U0001D7CE', U'\U0001D7F6'}) {
      std::vector<std::string> digits;
      for (char32_t d = 0; d < 10; ++d) {
        std::string digit;
        unicode::append_utf8(digit, zero + d);
        digits.push_back(digit);
      }
      out.push_back(digits);
    }
    return out;
  }();
  return scripts;
}

const std::vector<std::string> kAllSeparators = {
    "",       "",   " ", "-", ".", "(",  ")",  "+",  "\u00a0",
    "\u2003", "\n", "/", ",", ":", "--", ". ", ") ", " (",
};

const std::vector<DigitShape>& digit_shapes() {
  static const std::vector<DigitShape> shapes = {
      {"ascii", {0}, false, kAllSeparators},
      {"one-script-per-group", {0, 1, 2, 3, 4, 5}, false, kAllSeparators},
      {"mixed-scripts", {0, 1, 3, 4}, true, kAllSeparators},
      {"fullwidth-dashed", {3}, false, {"-", "-", "-", " "}},
      {"math-bold-runs", {4}, false, {"", " ", "-"}},
      {"ascii-dotted", {0}, false, {".", ".", ".", " ", ""}},
      // Runs joined by what may stand between two groups of a phone match.
      {"phone-joins",
       {0, 0, 1, 4},
       false,
       {"", " ", "-", ".", "(", ")", ") ", " (", ")-", "\u00a0", "+"}},
  };
  return shapes;
}

const std::vector<std::string> kBoundaries = {"a", "\u00e9", "\u0301", "_", "\u200d",
                                              "Z", "GB",     "]",      "@", "x@y.io "};

// The outlines of whole matches and near misses: "d" is a digit, "C" a
// capital, "A" a capital or ASCII digit, "s" a separator of the shape, "o"
// one to three digits, "?" a digit or nothing.
const std::vector<std::string> kOutlines = {
    "ddddsddddsddddsdddd",
    "dddddddddddddddd",
    "dddd-dddd dddddddd?",
    "ddd-dd-dddd",
    "ddd-dd-dddd?",
    "CCddAAAAddddddd",
    "CCddAAAAdddddddAAAAA",
    "CCddAAAAdddddddAAAAAAAAAAAAAAAAA",
    "o.o.o.o",
    "o.o.o.o.o",
    "+o (ddd) ddd-dddd",
    "(ddd) dddd dddd",
    "+o sddsdddd",
    "ddsdddsdddd",
};

std::string generate_digit_shape(std::mt19937& rng, const DigitShape& shape, std::size_t groups) {
  const auto& scripts = digit_scripts();
  const auto digit = [&](int script) { return scripts[std::size_t(script)][rng() % 10]; };
  std::string text;
  for (std::size_t g = 0; g < groups; ++g) {
    if (rng() % 6 == 0) text += kBoundaries[rng() % kBoundaries.size()];
    if (rng() % 3 == 0) {
      const int script = shape.scripts[rng() % shape.scripts.size()];
      for (char c : kOutlines[rng() % kOutlines.size()]) {
        switch (c) {
          case 'd':
            text += digit(script);
            break;
          case '?':
            if (rng() % 2 == 0) text += digit(script);
            break;
          case 'C':
            text += char('A' + rng() % 26);
            break;
          case 'A':
            text += rng() % 2 == 0 ? std::string(1, char('A' + rng() % 26)) : digit(0);
            break;
          case 's':
            text += shape.separators[rng() % shape.separators.size()];
            break;
          case 'o': {
            // Octets around the limits: 0 to 299, with leading zeros at times.
            std::string octet = std::to_string(rng() % 300);
            if (rng() % 8 == 0) octet = "0" + octet;
            for (char o : octet)
              text += script == 0 || rng() % 4 != 0 ? std::string(1, o) : digit(script);
            break;
          }
          default:
            text += c;
        }
      }
      text += shape.separators[rng() % shape.separators.size()];
      continue;
    }
    // Lengths 1 to 20, weighted towards those around 3 to 16.
    const std::size_t length = rng() % 2 == 0 ? 1 + rng() % 20 : 3 + rng() % 14;
    const int group_script = shape.scripts[rng() % shape.scripts.size()];
    for (std::size_t i = 0; i < length; ++i) {
      const int script =
          shape.mix_within_group ? shape.scripts[rng() % shape.scripts.size()] : group_script;
      text += scripts[std::size_t(script)][rng() % 10];
    }
    text += shape.separators[rng() % shape.separators.size()];
  }
  return text;
}

TEST(PiiScanner, AgreesWithPlainDefinitionOnDigitShapes) {
  PiiScanner scanner;
  for (const DigitShape& shape : digit_shapes()) {
    std::mt19937 rng(std::hash<std::string_view>{}(shape.name));
    for (int i = 0; i < 1500; ++i) {
      const std::string text = generate_digit_shape(rng, shape, 1 + rng() % 8);
      expect_same(scanner.scan(text), plain_scan(text), std::string(shape.name) + ": " + text);
      expect_same(scanner.redact(text), plain_redact(text), std::string(shape.name) + ": " + text);
      if (HasFailure()) return;
    }
    // Long texts of the shape: many regions, and regions longer than a chunk.
    const std::string text = generate_digit_shape(rng, shape, 20000);
    expect_same(scanner.scan(text), plain_scan(text), std::string(shape.name) + ": long text");
    expect_same(scanner.redact(text), plain_redact(text), std::string(shape.name) + ": long text");
  }
}

// Every match of one detector over a whole text, as the compiled pattern
// finds them, and as its matcher finds them region by region.
std::vector<std::pair<std::size_t, std::size_t>> pattern_matches(const PiiPattern& detector,
                                                                 std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t from = 0;
  std::size_t start = 0;
  std::size_t end = 0;
  while (from <= text.size() && detector.pattern.find(text, from, start, end)) {
    out.emplace_back(start, end);
    from = end;
  }
  return out;
}

std::vector<std::pair<std::size_t, std::size_t>> matcher_matches(Matcher matcher,
                                                                 std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  RegionText region;
  for (const Region& r : numeric_regions(text)) {
    region.assign(text, r.begin, r.end);
    std::size_t from = 0;
    std::size_t start = 0;
    std::size_t end = 0;
    while (find_numeric(matcher, region, from, start, end)) {
      EXPECT_LT(start, end);
      out.emplace_back(region.offset(start), region.offset(end));
      from = end;
    }
  }
  return out;
}

TEST(NumericMatchers, FindWhatTheCompiledPatternsFind) {
  std::mt19937 rng(4242);
  std::vector<std::string> texts;
  for (int i = 0; i < 1500; ++i) texts.push_back(generate(rng, 1 + rng() % 40));
  for (const DigitShape& shape : digit_shapes()) {
    for (int i = 0; i < 800; ++i) texts.push_back(generate_digit_shape(rng, shape, 1 + rng() % 8));
  }
  std::size_t matchers = 0;
  for (const PiiPattern& detector : PII_PATTERNS()) {
    if (!detector.matcher || !is_numeric_matcher(*detector.matcher)) continue;
    const Matcher matcher = *detector.matcher;
    ++matchers;
    std::size_t found = 0;
    for (const std::string& text : texts) {
      const auto expected = pattern_matches(detector, text);
      found += expected.size();
      ASSERT_EQ(matcher_matches(matcher, text), expected) << detector.category << " on " << text;
    }
    // The generated texts exercise every detector.
    EXPECT_GT(found, 50u) << detector.category;
  }
  EXPECT_EQ(matchers, 5u);
}

// E-mail shapes: local and domain parts of every e-mail character, labels
// with and without two letters after their last dot, runs of "@" and dots,
// and characters outside the alphabet (a letter beyond ASCII among them)
// between them.
const std::vector<std::string> kEmailPieces = {
    "a",   "Z",   "9",    "jane", "x.y", "a-b", ".",  "..",  "-",    "_",      "%",
    "+",   "@",   "@@",   "co",   "uk",  "c",   ".c", ".co", ".com", ".c0",    "A.B",
    "1.2", "ab.", "@a.b", "_x",   "%41", " ",   ",",  "\n",  "[",    "\u00e9", "\u00c9x",
};

std::string generate_email_shape(std::mt19937& rng, std::size_t pieces) {
  std::string text;
  for (std::size_t i = 0; i < pieces; ++i) text += kEmailPieces[rng() % kEmailPieces.size()];
  return text;
}

std::vector<std::pair<std::size_t, std::size_t>> email_matches(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t from = 0;
  std::size_t start = 0;
  std::size_t end = 0;
  while (find_email(text, from, start, end)) {
    EXPECT_LT(start, end);
    out.emplace_back(start, end);
    from = end;
  }
  return out;
}

TEST(EmailMatcher, FindsWhatTheCompiledPatternFinds) {
  const PiiPattern* email = nullptr;
  for (const PiiPattern& detector : PII_PATTERNS()) {
    if (detector.matcher == Matcher::kEmail) email = &detector;
  }
  ASSERT_NE(email, nullptr);
  std::mt19937 rng(5150);
  PiiScanner scanner;
  std::size_t found = 0;
  for (int i = 0; i < 6000; ++i) {
    const std::string text =
        i % 3 == 0 ? generate(rng, 1 + rng() % 40) : generate_email_shape(rng, 1 + rng() % 30);
    const auto expected = pattern_matches(*email, text);
    found += expected.size();
    ASSERT_EQ(email_matches(text), expected) << text;
    expect_same(scanner.scan(text), plain_scan(text), text);
    expect_same(scanner.redact(text), plain_redact(text), text);
    if (HasFailure()) return;
  }
  EXPECT_GT(found, 500u);
  // Searches that start inside a local part, a domain or an address.
  const std::string text = "x.y@a.b.co_z@@q.rs%t+u@v-w.xyz";
  const auto whole = pattern_matches(*email, text);
  for (std::size_t from = 0; from <= text.size(); ++from) {
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t expected_start = 0;
    std::size_t expected_end = 0;
    const bool expected = email->pattern.find(text, from, expected_start, expected_end);
    ASSERT_EQ(find_email(text, from, start, end), expected) << from;
    if (expected) {
      EXPECT_EQ(start, expected_start) << from;
      EXPECT_EQ(end, expected_end) << from;
    }
  }
  EXPECT_EQ(whole.size(), 2u);
}

// What a search reports it read is all its answer depends on: cutting the
// text there, or changing every byte after it, changes nothing. Searches
// each from the end of the match before read each byte a bounded number of
// times, also where a long run makes every start read far.
TEST(EmailMatcher, ReadsNothingPastWhatItReports) {
  struct Answer {
    bool found;
    std::size_t start, end;
    bool operator==(const Answer&) const = default;
  };
  const auto search = [](std::string_view text, std::size_t from, std::size_t& read_end) {
    Answer answer{false, 0, 0};
    answer.found = find_email(text, from, answer.start, answer.end, read_end);
    return answer;
  };
  std::mt19937 rng(2718);
  for (int i = 0; i < 3000; ++i) {
    const std::string text = generate_email_shape(rng, 1 + rng() % 30);
    for (std::size_t from = 0; from <= text.size(); ++from) {
      std::size_t read_end = 0;
      const Answer answer = search(text, from, read_end);
      ASSERT_GE(read_end, from);
      ASSERT_LE(read_end, text.size());
      if (answer.found) {
        ASSERT_LE(answer.end, read_end) << text;
      }
      std::size_t ignored = 0;
      ASSERT_EQ(search(std::string_view(text).substr(0, read_end), from, ignored), answer)
          << text << " from " << from;
      std::string changed = text.substr(0, read_end);
      while (changed.size() < text.size()) changed += kEmailPieces[rng() % kEmailPieces.size()];
      ASSERT_EQ(search(changed, from, ignored), answer) << changed << " from " << from;
    }
  }
  const auto repeat = [](std::string_view unit, std::size_t size) {
    std::string text;
    while (text.size() < size) text.append(unit);
    return text;
  };
  const std::vector<std::string> hostile = {
      repeat("a@bb.cc-", 1 << 16),        repeat("a@", 1 << 16),
      std::string(1 << 16, 'a') + "@b.c", "a@" + std::string(1 << 16, 'b'),
      "a@b" + repeat(".c", 1 << 16),      repeat("x.y@a.b.co_z@@q.rs%t+u@v-w.xyz ", 1 << 16),
      repeat("a.b@c.de", 1 << 16)};
  for (const std::string& text : hostile) {
    std::size_t read = 0;
    std::size_t from = 0;
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t read_end = 0;
    while (find_email(text, from, start, end, read_end)) {
      read += read_end - from;
      from = end;
    }
    read += read_end - from;
    EXPECT_LE(read, 2 * text.size()) << text.substr(0, 40);
  }
}

TEST(NumericMatchers, RegionTextReadsEveryScript) {
  RegionText region;
  const std::string text = "x1\u0661\u2003\U0001D7CF-Z.";
  region.assign(text, 1, text.size() - 1);
  ASSERT_EQ(region.size(), 6u);
  EXPECT_EQ(region.code(0), '1');
  EXPECT_EQ(region.code(1), RegionText::kOtherDigit);
  EXPECT_EQ(region.code(2), ' ');
  EXPECT_EQ(region.code(3), RegionText::kOtherDigit);
  EXPECT_EQ(region.code(4), '-');
  EXPECT_EQ(region.digit_run(0), 2u);
  EXPECT_EQ(region.digit_run(3), 1u);
  EXPECT_TRUE(region.word_at(-1));  // "x"
  EXPECT_FALSE(region.word_at(6));  // "."
  EXPECT_EQ(region.offset(3), 1u + 1 + 2 + 3);
  EXPECT_EQ(region.offset(6), text.size() - 1);
}

// digit_run of every region of generated texts, against a count of the
// digits that follow a character one by one: regions of every length from
// one character to past a block, starting far from the text's end and
// close to it, ASCII and not.
TEST(NumericMatchers, DigitRunsMatchACountCharacterByCharacter) {
  std::mt19937 rng(777);
  const std::vector<std::string> tails = {"", "x", std::string(40, 'x')};
  RegionText region;
  for (int i = 0; i < 3000; ++i) {
    const std::string text = generate(rng, 1 + rng() % 60) + tails[rng() % tails.size()];
    for (const Region& r : numeric_regions(text)) {
      region.assign(text, r.begin, r.end);
      // Codes of the region: digits are ASCII digits or kOtherDigit.
      const auto is_digit = [&](std::size_t at) {
        const unsigned char code = region.code(at);
        return (code >= '0' && code <= '9') || code == RegionText::kOtherDigit;
      };
      for (std::size_t at = 0; at < region.size() + 40; ++at) {
        unsigned expected = 0;
        while (at + expected < region.size() && is_digit(at + expected)) ++expected;
        ASSERT_EQ(region.digit_run(at), std::min(expected, 255u)) << text << " at " << at;
      }
    }
  }
}

// Runs of digits around the length where a region's digits stop being
// kept as bits of one word (63 characters) and are counted into a table.
TEST(NumericMatchers, DigitRunsAroundTheWordLength) {
  RegionText region;
  for (const std::size_t n : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 62u, 63u, 64u, 65u, 300u}) {
    for (const std::string& tail : {std::string(), std::string(" x"), std::string(80, 'x')}) {
      std::string text = "x";
      text.append(n, '7');
      text.append(tail);
      region.assign(text, 1, 1 + n);
      ASSERT_EQ(region.size(), n);
      for (std::size_t at = 0; at <= n + 1; ++at) {
        const std::size_t expected = at < n ? std::min<std::size_t>(n - at, 255) : 0;
        ASSERT_EQ(region.digit_run(at), expected) << n << " digits, at " << at;
      }
    }
  }
}

TEST(PiiScanner, CountersFollowRedactOnly) {
  PiiScanner scanner;
  scanner.scan("10.0.0.1 and 10.0.0.2");
  EXPECT_EQ(scanner.total_scans(), 0u);
  EXPECT_EQ(scanner.redact("10.0.0.1 and 10.0.0.2").count, 2u);
  scanner.redact("no pii");
  EXPECT_EQ(scanner.total_scans(), 2u);
  EXPECT_EQ(scanner.total_redactions(), 2u);
  EXPECT_EQ(PiiScanner::pattern_count(), 6u);
}

TEST(CandidateRegions, RegionsAfterReplacementMatchAFreshScan) {
  std::mt19937 rng(99);
  const std::string token = "[PHONE_REDACTED]";
  ASSERT_TRUE(is_inert_token(token));
  for (int i = 0; i < 3000; ++i) {
    const std::string text = generate(rng, 1 + rng() % 30);
    const std::vector<Region> regions = numeric_regions(text);
    // Replace a random choice of digit stretches inside regions.
    std::vector<Span> spans;
    std::string replaced;
    std::size_t copied = 0;
    for (const Region& region : regions) {
      if (rng() % 2 == 0) continue;
      std::size_t begin = region.begin;
      while (begin < region.end && !(text[begin] >= '0' && text[begin] <= '9')) ++begin;
      if (begin == region.end) continue;
      std::size_t end = begin;
      while (end < region.end && text[end] >= '0' && text[end] <= '9') ++end;
      spans.push_back({begin, end});
      replaced += text.substr(copied, begin - copied) + token;
      copied = end;
    }
    replaced += text.substr(copied);
    const std::vector<Region> updated = numeric_regions_after(replaced, regions, spans, token);
    const std::vector<Region> fresh = numeric_regions(replaced);
    // The same with regions of three digits or more only.
    std::vector<Region> fewer;
    append_numeric_regions(text, 0, text.size(), fewer, 3);
    std::vector<Span> fewer_spans;
    for (const Span& span : spans) {
      if (std::any_of(fewer.begin(), fewer.end(), [&](const Region& region) {
            return region.begin <= span.begin && span.end <= region.end;
          })) {
        fewer_spans.push_back(span);
      }
    }
    if (fewer_spans.size() == spans.size()) {
      std::vector<Region> fewer_updated;
      pii::numeric_regions_after(replaced, fewer, spans, token, fewer_updated, 3);
      std::vector<Region> fewer_fresh;
      append_numeric_regions(replaced, 0, replaced.size(), fewer_fresh, 3);
      ASSERT_EQ(fewer_updated.size(), fewer_fresh.size()) << text;
      for (std::size_t r = 0; r < fewer_fresh.size(); ++r) {
        EXPECT_EQ(fewer_updated[r].begin, fewer_fresh[r].begin) << text;
        EXPECT_EQ(fewer_updated[r].end, fewer_fresh[r].end) << text;
      }
    }
    ASSERT_EQ(updated.size(), fresh.size()) << text;
    for (std::size_t r = 0; r < fresh.size(); ++r) {
      EXPECT_EQ(updated[r].begin, fresh[r].begin) << text;
      EXPECT_EQ(updated[r].end, fresh[r].end) << text;
      EXPECT_EQ(updated[r].digits, fresh[r].digits) << text;
    }
  }
}

TEST(CandidateRegions, InertTokens) {
  for (const PiiPattern& detector : PII_PATTERNS())
    EXPECT_TRUE(is_inert_token(detector.replacement));
  EXPECT_FALSE(is_inert_token("[1]"));
  EXPECT_FALSE(is_inert_token("A]"));
  EXPECT_FALSE(is_inert_token(""));
}

}  // namespace
}  // namespace veltar::pii

namespace veltar::pii {
namespace {

// The definition, one character at a time: maximal runs of members that
// hold a digit.
std::vector<Region> plain_numeric_regions(const std::string& text) {
  std::vector<Region> regions;
  Region current;
  bool inside = false;
  for (std::size_t i = 0; i < text.size();) {
    const unicode::Decoded decoded =
        unicode::decode_utf8(reinterpret_cast<const unsigned char*>(text.data()) + i);
    const char32_t c = decoded.code_point;
    const bool digit = unicode::is_decimal_number(c);
    const bool member = digit || unicode::is_white_space(c) || (c >= 'A' && c <= 'Z') || c == '-' ||
                        c == '.' || c == '(' || c == ')' || c == '+';
    if (member) {
      if (!inside) current = Region{i, i, 0, 0, 0, 0};
      inside = true;
      current.digits += digit;
      current.dots += c == '.';
      current.hyphens += c == '-';
      current.capitals += c >= 'A' && c <= 'Z';
      current.end = i + decoded.length;
    } else if (inside) {
      if (current.digits > 0) regions.push_back(current);
      inside = false;
    }
    i += decoded.length;
  }
  if (inside && current.digits > 0) regions.push_back(current);
  return regions;
}

// ASCII pieces only, so that long texts are read in whole blocks of bytes;
// members in long runs, so that regions cross from block to block.
const std::vector<std::string> kAsciiPieces = {
    "0",
    "17",
    "4111",
    " ",
    "  ",
    "-",
    ".",
    "(",
    ")",
    "+",
    "\n",
    "A",
    "GB",
    "x",
    "_",
    ",",
    "@",
    "abc",
    "                                                                ",
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
};

std::string generate_ascii(std::mt19937& rng, std::size_t pieces) {
  std::string text;
  for (std::size_t i = 0; i < pieces; ++i) text += kAsciiPieces[rng() % kAsciiPieces.size()];
  return text;
}

void expect_same_regions(const std::vector<Region>& actual, const std::vector<Region>& expected,
                         const std::string& text) {
  ASSERT_EQ(actual.size(), expected.size()) << text;
  for (std::size_t r = 0; r < expected.size(); ++r) {
    EXPECT_EQ(actual[r].begin, expected[r].begin) << text;
    EXPECT_EQ(actual[r].end, expected[r].end) << text;
    EXPECT_EQ(actual[r].digits, expected[r].digits) << text;
    EXPECT_EQ(actual[r].dots, expected[r].dots) << text;
    EXPECT_EQ(actual[r].hyphens, expected[r].hyphens) << text;
    EXPECT_EQ(actual[r].capitals, expected[r].capitals) << text;
  }
}

TEST(CandidateRegions, NumericRegionsFollowTheDefinition) {
  std::mt19937 rng(31);
  for (int i = 0; i < 7000; ++i) {
    const std::string text =
        i % 7 < 5 ? generate(rng, 1 + rng() % 60) : generate_ascii(rng, 1 + rng() % 300);
    const std::vector<Region> expected = plain_numeric_regions(text);
    const std::vector<Region> actual = numeric_regions(text);
    // Asked for regions of four digits or more, it keeps exactly those.
    std::vector<Region> fewer;
    append_numeric_regions(text, 0, text.size(), fewer, 4);
    std::size_t kept = 0;
    for (const Region& region : expected) {
      if (region.digits < 4) continue;
      ASSERT_LT(kept, fewer.size()) << text;
      EXPECT_EQ(fewer[kept].begin, region.begin) << text;
      EXPECT_EQ(fewer[kept].end, region.end) << text;
      EXPECT_EQ(fewer[kept].digits, region.digits) << text;
      EXPECT_EQ(fewer[kept].dots, region.dots) << text;
      EXPECT_EQ(fewer[kept].hyphens, region.hyphens) << text;
      EXPECT_EQ(fewer[kept].capitals, region.capitals) << text;
      ++kept;
    }
    EXPECT_EQ(kept, fewer.size()) << text;
    expect_same_regions(actual, expected, text);
    if (HasFailure()) return;
  }
}

// Every member beyond ASCII (each Nd digit and White_Space character), and
// the characters on either side of each range of them, at every place of a
// block of 64 bytes, among letters of another script: the block search must
// notice each member, however the bytes around it fall.
TEST(CandidateRegions, EveryMemberBeyondAsciiIsFoundInBlocks) {
  std::vector<char32_t> characters;
  for (const auto ranges : {unicode::decimal_number_ranges(), unicode::white_space_ranges()}) {
    for (const unicode::Range& range : ranges) {
      if (range.last < 0x80) continue;
      characters.push_back(range.first - 1);
      for (char32_t c = std::max<char32_t>(range.first, 0x80); c <= range.last; ++c)
        characters.push_back(c);
      characters.push_back(range.last + 1);
    }
  }
  const std::vector<std::string> fillers = {"ж", "א", "क", "ก", "中", "ア", "가", "x"};
  for (const char32_t c : characters) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string member;
    unicode::append_utf8(member, c);
    for (std::size_t at : {0, 1, 2, 29, 61, 62, 63, 64, 65, 100}) {
      const std::string& filler = fillers[(c + at) % fillers.size()];
      std::string text;
      while (text.size() < at) text += filler;
      text += "1";
      text += member;
      text += "2";
      while (text.size() < at + 200) text += filler;
      expect_same_regions(numeric_regions(text), plain_numeric_regions(text), text);
      if (HasFailure()) return;
    }
  }
}

// Real words of many scripts with digits of several scripts, the spaces
// beyond ASCII and PII shapes between them, long enough that the search
// works in whole blocks: scan and redact against the plain definition.
TEST(PiiScanner, AgreesWithPlainDefinitionInEveryScript) {
  const std::vector<std::string> words = {"привет ",
                                          "καλημέρα ",
                                          "مرحبا ",
                                          "שלום ",
                                          "नमस्ते ",
                                          "สวัสดี ",
                                          "你好。",
                                          "こんにちは、",
                                          "안녕하세요 ",
                                          "—“”…",
                                          "🙂",
                                          "　",
                                          " ",
                                          " ",
                                          " ",
                                          "١٢٣-٤٥-٦٧٨٩",
                                          "१२३.४.५.६",
                                          "๑๒๓ ๔๕๖ ๗๘๙๐",
                                          "１２３-４５-６７８９",
                                          "123-45-6789",
                                          "4111 1111 1111 1111",
                                          "+1 (555) 123-4567",
                                          "192.168.1.1",
                                          "GB82WEST12345698765432",
                                          "jane.doe@example.com",
                                          "۱۲۳",
                                          "߁߂",
                                          "༡༢༣",
                                          "၁၂၃၄",
                                          "꘡꘢",
                                          "𝟏𝟐𝟑",
                                          "1",
                                          "22",
                                          " ",
                                          "-",
                                          ".",
                                          "\n",
                                          "x@y.io"};
  std::mt19937 rng(25);
  PiiScanner scanner;
  for (int i = 0; i < 1500; ++i) {
    std::string text;
    const std::size_t pieces = 20 + rng() % 200;
    // Mostly letters of one script, as a text in one language holds.
    const std::size_t home = rng() % 9;
    for (std::size_t k = 0; k < pieces; ++k) {
      text += rng() % 3 != 0 ? words[home] : words[rng() % words.size()];
    }
    expect_same(scanner.scan(text), plain_scan(text), text);
    expect_same(scanner.redact(text), plain_redact(text), text);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace veltar::pii
