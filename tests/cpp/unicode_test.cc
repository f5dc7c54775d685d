/*
 * Tests the Unicode library with GoogleTest: the character-property predicates and their range
 * tables, simple case folding and fold orbits, full lower-casing with Final_Sigma context, UTF-8
 * encoding, decoding and boundary helpers, code-unit transcoding, and the per-code-point LowerInfo
 * entries. Most tests check a fast path against a reference written here, such as a linear table
 * search, a direct Final_Sigma scan or one-character-at-a-time encoding. They run either over
 * every code point up to U+10FFFF or over texts from fixed-seed generators, so any failing round
 * can be reproduced. The exhaustive loops stop after five mismatches. The threaded tests call
 * case_fold_orbit and lower_info from several threads at once and compare the answers.
 */
#include "unicode/unicode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/fault.h"
#include "unicode/code_units.h"
#include "unicode/unicode_tables.h"
#include "unicode/utf8.h"
#include "lowered.h"

namespace veltar::unicode {
namespace {

// The highest code point. Loops written as c <= kMaxCodePoint end normally because char32_t has
// room for 0x110000.
constexpr char32_t kMaxCodePoint = 0x10FFFF;

// Formats as "U+" followed by at least four uppercase hex digits, so 0x3A3 gives "U+03A3" and
// 0x10400 gives "U+10400". Sixteen bytes hold "U+", eight digits and the terminator. Failure
// messages and traces use it.
std::string hex(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", unsigned(c));
  return buf;
}

// Encodes each code point with append_utf8, so the tables below must hold only scalar values; a
// surrogate or a value above U+10FFFF would throw.
std::string utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

// Decodes consecutive sequences, stepping by each decoded length. decode_utf8 receives no end
// pointer, so callers pass only complete sequences.
std::u32string decode_all(std::string_view text) {
  std::u32string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // The decoded length, from 1 to 4, is the distance to the next lead byte.
    const Decoded d = decode_utf8(p);
    out.push_back(d.code_point);
    p += d.length;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Character properties

struct PropertyCase {
  // The code point under test.
  char32_t c;
  // Expected results of is_white_space, is_decimal_number, is_word, is_alphanumeric, is_cased and
  // is_case_ignorable, in the column order of kPropertyCases.
  bool white_space;
  bool decimal_number;
  bool word;
  bool alphanumeric;
  bool cased;
  bool case_ignorable;
  // A note that SCOPED_TRACE shows next to the code point, for example "U+00B2 superscript two is
  // No".
  const char* why;
};

// The rows sit where the six properties part ways. '_' and combining marks are word but not
// alphanumeric, while U+00B2 and U+00BD are alphanumeric but not word. U+001C, U+200B and U+FEFF
// look like spaces but are not White_Space. U+0345 and U+02B0 are both Cased and Case_Ignorable.
// Unassigned, surrogate, private-use and last code points have none of the properties.
constexpr PropertyCase kPropertyCases[] = {
    // c        ws     nd     word   alnum  cased  ci
    {U'a', false, false, true, true, true, false, "ASCII letter"},
    {U'Z', false, false, true, true, true, false, "ASCII capital"},
    {U'7', false, true, true, true, false, false, "ASCII digit"},
    {U'_', false, false, true, false, false, false, "Pc is word, not alphanumeric"},
    {U'\'', false, false, false, false, false, true, "apostrophe is Case_Ignorable"},
    {U'.', false, false, false, false, false, true, "full stop is Case_Ignorable"},
    {U' ', true, false, false, false, false, false, "space"},
    {0x0009, true, false, false, false, false, false, "tab"},
    {0x000D, true, false, false, false, false, false, "carriage return"},
    {0x001C, false, false, false, false, false, false, "file separator is not White_Space"},
    {0x001F, false, false, false, false, false, false, "unit separator is not White_Space"},
    {0x0085, true, false, false, false, false, false, "NEL is White_Space"},
    {0x00A0, true, false, false, false, false, false, "no-break space"},
    {0x180E, false, false, false, false, false, true, "Mongolian vowel separator, WS until 6.2"},
    {0x200B, false, false, false, false, false, true, "zero width space is not White_Space"},
    {0x200A, true, false, false, false, false, false, "hair space"},
    {0x2028, true, false, false, false, false, false, "line separator"},
    {0x202F, true, false, false, false, false, false, "narrow no-break space"},
    {0x205F, true, false, false, false, false, false, "medium mathematical space"},
    {0x3000, true, false, false, false, false, false, "ideographic space"},
    {0xFEFF, false, false, false, false, false, true, "BOM is not White_Space"},
    {0x00B2, false, false, false, true, false, false, "superscript two is No"},
    {0x00BD, false, false, false, true, false, false, "vulgar fraction one half is No"},
    {0x2160, false, false, true, true, true, false, "Roman numeral one is Nl and Alphabetic"},
    {0x0300, false, false, true, false, false, true, "combining grave: Mn, not Alphabetic"},
    {0x20DD, false, false, true, false, false, true, "enclosing circle: Me"},
    {0x0903, false, false, true, true, false, false, "Devanagari visarga: Mc and Alphabetic"},
    {0x0345, false, false, true, true, true, true, "ypogegrammeni: Cased and Case_Ignorable"},
    {0x02B0, false, false, true, true, true, true, "modifier small h: Cased and Case_Ignorable"},
    {0x200C, false, false, true, false, false, true, "ZWNJ is Join_Control"},
    {0x200D, false, false, true, false, false, true, "ZWJ is Join_Control"},
    {0x203F, false, false, true, false, false, false, "undertie is Pc"},
    {0x0660, false, true, true, true, false, false, "Arabic-Indic digit zero"},
    {0xFF10, false, true, true, true, false, false, "fullwidth digit zero"},
    {0x00AA, false, false, true, true, true, false, "feminine ordinal is Lo and Cased"},
    {0x4E00, false, false, true, true, false, false, "CJK ideograph"},
    {0x24B6, false, false, true, true, true, false, "circled capital A is So but Alphabetic"},
    {0x2E80, false, false, false, false, false, false, "CJK radical repeat is So"},
    {0x10400, false, false, true, true, true, false, "Deseret capital, four bytes"},
    {0x10D40, false, true, true, true, false, false, "Garay digit zero is Nd in 16.0"},
    {0x10D4A, false, false, true, true, false, false, "Garay vowel sign A, new in 16.0"},
    {0x10D50, false, false, true, true, true, false, "Garay capital A, new in 16.0"},
    {0x10D6E, false, false, false, false, false, false, "Garay hyphen is Pd"},
    {0x105C0, false, false, true, true, false, false, "Todhri letter A, new in 16.0"},
    {0x11380, false, false, true, true, false, false, "Tulu-Tigalari letter A, new in 16.0"},
    {0x11BC0, false, false, true, true, false, false, "Sunuwar letter, new in 16.0"},
    {0x16D43, false, false, true, true, false, false, "Kirat Rai letter A, new in 16.0"},
    {0x16D70, false, true, true, true, false, false, "Kirat Rai digit zero, new in 16.0"},
    {0x1E5D0, false, false, true, true, false, false, "Ol Onal letter O, new in 16.0"},
    {0x1CCF0, false, true, true, true, false, false, "outlined digit zero, new in 16.0"},
    {0x1C89, false, false, true, true, true, false, "Cyrillic capital TJE, new in 16.0"},
    {0xA7DC, false, false, true, true, true, false, "capital lambda with stroke, new in 16.0"},
    {0x0378, false, false, false, false, false, false, "unassigned"},
    {0xD800, false, false, false, false, false, false, "surrogate"},
    {0xE000, false, false, false, false, false, false, "private use"},
    {kMaxCodePoint, false, false, false, false, false, false, "last code point"},
};

// Each row checks all six predicates, and the trace names the row in any failure.
TEST(UnicodeProperties, TableOfCases) {
  for (const PropertyCase& t : kPropertyCases) {
    SCOPED_TRACE(hex(t.c) + " " + t.why);
    EXPECT_EQ(is_white_space(t.c), t.white_space);
    EXPECT_EQ(is_decimal_number(t.c), t.decimal_number);
    EXPECT_EQ(is_word(t.c), t.word);
    EXPECT_EQ(is_alphanumeric(t.c), t.alphanumeric);
    EXPECT_EQ(is_cased(t.c), t.cased);
    EXPECT_EQ(is_case_ignorable(t.c), t.case_ignorable);
  }
}

TEST(UnicodeProperties, WhiteSpaceIsExactlyTheFixedList) {
  // Exactly ten ranges in ascending order. The comparison goes index by index, so an extra,
  // missing or reordered range fails.
  const std::vector<Range> expected = {
      {0x0009, 0x000D}, {0x0020, 0x0020}, {0x0085, 0x0085}, {0x00A0, 0x00A0}, {0x1680, 0x1680},
      {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
  };
  const auto actual = white_space_ranges();
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(actual[i].first, expected[i].first) << i;
    EXPECT_EQ(actual[i].last, expected[i].last) << i;
  }
}

// Pairs a table's label with a non-owning span over the ranges the library returns.
struct NamedRanges {
  const char* name;
  std::span<const Range> ranges;
};

// The six property tables, in the same order as the predicate list in the next test.
std::vector<NamedRanges> all_range_tables() {
  return {
      {"white_space", white_space_ranges()},
      {"decimal_number", decimal_number_ranges()},
      {"word", word_ranges()},
      {"alphanumeric", alphanumeric_ranges()},
      {"cased", tables::cased_ranges()},
      {"case_ignorable", tables::case_ignorable_ranges()},
  };
}

// Every table must be non-empty and made of well-formed ranges inside the code space, in strictly
// ascending order with a gap between neighbours. {0x41,0x5A} followed by {0x5B,0x60} fails because
// the two would be one range.
TEST(UnicodeTables, RangesAreSortedDisjointAndMerged) {
  for (const NamedRanges& table : all_range_tables()) {
    SCOPED_TRACE(table.name);
    ASSERT_FALSE(table.ranges.empty());
    for (std::size_t i = 0; i < table.ranges.size(); ++i) {
      const Range& r = table.ranges[i];
      EXPECT_LE(r.first, r.last) << i;
      EXPECT_LE(r.last, kMaxCodePoint) << i;
      // Adjacent ranges would be one range: a gap of at least one code point.
      if (i > 0) {
        // The +1 requires at least one code point outside the table between two ranges: after a
        // range ending at 0x000D, the next may start at 0x000F but not at 0x000E.
        EXPECT_GT(r.first, table.ranges[i - 1].last + 1) << i;
      }
    }
  }
}

// Every predicate, ASCII table included, agrees with its range table on every
// code point. The walk advances through the ranges alongside the code points.
TEST(UnicodeTables, PredicatesMatchTheirRangesEverywhere) {
  // std::function lets the plain predicate functions sit in one array next to their tables.
  struct Checked {
    const char* name;
    std::span<const Range> ranges;
    std::function<bool(char32_t)> predicate;
  };
  const Checked checks[] = {
      {"white_space", white_space_ranges(), is_white_space},
      {"decimal_number", decimal_number_ranges(), is_decimal_number},
      {"word", word_ranges(), is_word},
      {"alphanumeric", alphanumeric_ranges(), is_alphanumeric},
      {"cased", tables::cased_ranges(), is_cased},
      {"case_ignorable", tables::case_ignorable_ranges(), is_case_ignorable},
  };
  for (const Checked& check : checks) {
    SCOPED_TRACE(check.name);
    // next indexes the first range whose last is not below c. Because c only rises and the ranges
    // are sorted, next only moves forward, and the walk is linear in code points plus ranges.
    std::size_t next = 0;
    int mismatches = 0;
    for (char32_t c = 0; c <= kMaxCodePoint && mismatches < 5; ++c) {
      while (next < check.ranges.size() && check.ranges[next].last < c) ++next;
      // With ranges {0x09,0x0D},{0x20,0x20}, c = 0x0E moves next to the second range, whose first
      // 0x20 exceeds c, so 0x0E is not a member.
      const bool member = next < check.ranges.size() && check.ranges[next].first <= c;
      if (check.predicate(c) != member) {
        ++mismatches;
        // The predicate disagreed, so its value is !member.
        ADD_FAILURE() << hex(c) << " predicate " << !member << " table " << member;
      }
    }
  }
}

// All 128 ASCII bytes: each flag bit in kAsciiTable must equal its plain character-range
// definition. White space here is space plus 0x09 to 0x0D only, so 0x1C to 0x1F have no space bit.
TEST(UnicodeTables, AsciiTableBits) {
  for (char32_t c = 0; c < 0x80; ++c) {
    SCOPED_TRACE(hex(c));
    const bool digit = c >= '0' && c <= '9';
    const bool upper = c >= 'A' && c <= 'Z';
    const bool letter = upper || (c >= 'a' && c <= 'z');
    const bool space = c == ' ' || (c >= 0x09 && c <= 0x0D);
    const std::uint8_t bits = kAsciiTable[c];
    EXPECT_EQ((bits & kAsciiDigit) != 0, digit);
    EXPECT_EQ((bits & kAsciiUpper) != 0, upper);
    EXPECT_EQ((bits & kAsciiAlphanumeric) != 0, digit || letter);
    EXPECT_EQ((bits & kAsciiWord) != 0, digit || letter || c == '_');
    EXPECT_EQ((bits & kAsciiWhiteSpace) != 0, space);
  }
}

// The case-mapping runs must be strictly ascending and non-overlapping, with stride 1 or 2, and
// last must be reachable from first in whole strides. Specials must be strictly ascending by code
// point. Orbits must be strictly ascending by fold, have at least two members each, and use
// contiguous offsets that together cover orbit_members exactly.
TEST(UnicodeTables, MappingTablesAreSortedAndDisjoint) {
  for (const auto runs : {tables::simple_fold_runs(), tables::simple_lower_runs()}) {
    ASSERT_FALSE(runs.empty());
    for (std::size_t i = 0; i < runs.size(); ++i) {
      EXPECT_LE(runs[i].first, runs[i].last) << i;
      EXPECT_TRUE(runs[i].stride == 1 || runs[i].stride == 2) << i;
      // first 0x100, last 0x12E, stride 2 passes because 0x2E is even. A last of 0x12F would not
      // be a member of its own run.
      EXPECT_EQ((runs[i].last - runs[i].first) % runs[i].stride, 0u) << i;
      if (i > 0) {
        // Only overlap is rejected: unlike the property ranges, runs may touch.
        EXPECT_GT(runs[i].first, runs[i - 1].last) << i;
      }
    }
  }
  const auto specials = tables::special_lowers();
  for (std::size_t i = 1; i < specials.size(); ++i) {
    EXPECT_LT(specials[i - 1].code_point, specials[i].code_point) << i;
  }
  const auto orbits = tables::orbits();
  const auto members = tables::orbit_members();
  // The offsets are running sums of the lengths. Lengths 3 and 2 give offsets 0 and 3 and a total
  // of 5, which must equal the size of orbit_members.
  std::size_t expected_offset = 0;
  for (std::size_t i = 0; i < orbits.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(orbits[i - 1].fold, orbits[i].fold) << i;
    }
    EXPECT_EQ(orbits[i].offset, expected_offset) << i;
    // One-member orbits are never stored. Code points outside every orbit still get a one-element
    // span, as the orbit tests below show.
    EXPECT_GE(orbits[i].length, 2u) << i;
    expected_offset += orbits[i].length;
  }
  EXPECT_EQ(expected_offset, members.size());
}

// ---------------------------------------------------------------------------
// Simple case folding

struct FoldCase {
  // The input code point.
  char32_t c;
  // Expected simple_case_fold result.
  char32_t fold;
};

// Covers folds that change nothing (digits, lowercase letters), compatibility characters that fold
// to ASCII (Kelvin sign to k, long s to s), and characters left alone by simple folding (U+00DF,
// U+0130, U+0131). It also covers variant letters folding to one canonical letter (final sigma,
// theta symbols), a fold to an uppercase letter (U+AB70 to U+13A0), a title-case digraph, and So
// or Nl characters with case mappings.
constexpr FoldCase kFoldCases[] = {
    {U'A', U'a'},     {U'a', U'a'},     {U'1', U'1'},       {0x212A, U'k'},     {0x017F, U's'},
    {0x00DF, 0x00DF}, {0x1E9E, 0x00DF}, {0x0130, 0x0130},   {0x0131, 0x0131},   {0x03A3, 0x03C3},
    {0x03C2, 0x03C3}, {0x03F4, 0x03B8}, {0x03D1, 0x03B8},   {0x13A0, 0x13A0},   {0xAB70, 0x13A0},
    {0x1C89, 0x1C8A}, {0xA7DC, 0x019B}, {0x10D50, 0x10D70}, {0x10400, 0x10428}, {0x01C5, 0x01C6},
    {0x1F88, 0x1F80}, {0x2160, 0x2170}, {0x24B6, 0x24D0},   {0x0345, 0x03B9},
};

TEST(SimpleCaseFold, TableOfCases) {
  for (const FoldCase& t : kFoldCases) {
    EXPECT_EQ(simple_case_fold(t.c), t.fold) << hex(t.c);
  }
}

// c and the complete ascending list of code points that share its simple fold, c included.
struct OrbitCase {
  char32_t c;
  std::vector<char32_t> orbit;
};

TEST(CaseFoldOrbit, TableOfCases) {
  // The cases look up the same orbit from different members, so 'k' and U+212A must agree. Code
  // points whose simple fold is themselves, such as U+0130, U+4E00 and the last code point, give
  // one-member orbits.
  const OrbitCase cases[] = {
      {U'k', {U'K', U'k', 0x212A}},
      {0x212A, {U'K', U'k', 0x212A}},
      {U'S', {U'S', U's', 0x017F}},
      {U'i', {U'I', U'i'}},  // U+0130 and U+0131 fold only by full or Turkic rules
      {0x03C3, {0x03A3, 0x03C2, 0x03C3}},
      {0x03B8, {0x0398, 0x03B8, 0x03D1, 0x03F4}},
      {0x03B9, {0x0345, 0x0399, 0x03B9, 0x1FBE}},
      {0x00DF, {0x00DF, 0x1E9E}},
      {0x1C8A, {0x1C89, 0x1C8A}},
      {0x10D70, {0x10D50, 0x10D70}},
      {U'5', {U'5'}},
      {0x0130, {0x0130}},
      {0x4E00, {0x4E00}},
      {kMaxCodePoint, {kMaxCodePoint}},
  };
  for (const OrbitCase& t : cases) {
    const auto orbit = case_fold_orbit(t.c);
    // Copying the span into a vector allows comparison with the expected list and prints it
    // readably on failure.
    EXPECT_EQ(std::vector<char32_t>(orbit.begin(), orbit.end()), t.orbit) << hex(t.c);
  }
}

// Among ASCII characters, only k and K reach a non-ASCII partner (U+212A), and only s and S reach
// U+017F. Every other ASCII orbit lies entirely within ASCII.
TEST(CaseFoldOrbit, AsciiLettersHaveOnlyKelvinAndLongSOutsideAscii) {
  for (char32_t c = 0; c < 0x80; ++c) {
    std::vector<char32_t> outside;
    for (char32_t m : case_fold_orbit(c)) {
      if (m >= 0x80) outside.push_back(m);
    }
    std::vector<char32_t> expected;
    if (c == U'k' || c == U'K') expected = {0x212A};
    if (c == U's' || c == U'S') expected = {0x017F};
    EXPECT_EQ(outside, expected) << hex(c);
  }
}

// Over every code point: the orbit holds c, is ascending, holds exactly the
// code points with c's folding, and folding is idempotent.
TEST(CaseFoldOrbit, ConsistentWithFoldingEverywhere) {
  // Counts, per fold, how many code points have multi-member orbits. At the end each orbit's size
  // must equal its count, so no code point of the class is missing from the orbit.
  std::map<char32_t, std::size_t> class_sizes;
  int failures = 0;
  for (char32_t c = 0; c <= kMaxCodePoint && failures < 5; ++c) {
    const char32_t fold = simple_case_fold(c);
    const auto orbit = case_fold_orbit(c);
    // The fold is idempotent, c is in its own orbit, the orbit is strictly ascending (sorted with
    // no equal neighbours), and every member folds to c's fold.
    const bool ok = simple_case_fold(fold) == fold &&
                    std::find(orbit.begin(), orbit.end(), c) != orbit.end() &&
                    std::is_sorted(orbit.begin(), orbit.end()) &&
                    std::adjacent_find(orbit.begin(), orbit.end()) == orbit.end() &&
                    std::all_of(orbit.begin(), orbit.end(),
                                [&](char32_t m) { return simple_case_fold(m) == fold; });
    if (!ok) {
      ++failures;
      ADD_FAILURE() << hex(c);
    }
    if (orbit.size() > 1) {
      ++class_sizes[fold];
    } else if (fold != c) {
      ++failures;
      ADD_FAILURE() << hex(c) << " folds to another code point but has no partners";
    }
  }
  for (const auto& [fold, size] : class_sizes) {
    EXPECT_EQ(case_fold_orbit(fold).size(), size) << hex(fold);
  }
}

// Two lookups of the same unmapped code point return the same storage, and a lookup of another
// code point in between leaves that storage's contents unchanged.
TEST(CaseFoldOrbit, SingletonSpansStayValid) {
  const auto first = case_fold_orbit(0x4E01);
  const auto other = case_fold_orbit(0x10FFFE);
  const auto again = case_fold_orbit(0x4E01);
  EXPECT_EQ(first.data(), again.data());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], char32_t(0x4E01));
  EXPECT_EQ(other[0], char32_t(0x10FFFE));
}

// Eight threads each take every third code point from 0x20000 + t upward. Threads t and t + 3
// start on the same residue modulo 3, so some code points are requested by several threads at
// once. Each thread writes only its own counter, and the counters are read after join.
TEST(CaseFoldOrbit, ConcurrentFirstUseGivesCorrectSingletons) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (char32_t c = 0x20000 + t; c < 0x24000; c += 3) {
        const auto orbit = case_fold_orbit(c);
        if (orbit.size() != 1 || orbit[0] != c) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << t;
}

// ---------------------------------------------------------------------------
// Lower-casing

struct LowerCase {
  // Text to lower-case.
  std::u32string input;
  // Expected full lower-casing.
  std::u32string expected;
  // Label printed on failure.
  const char* why;
};

TEST(ToLower, TableOfCases) {
  // Full lower-casing may lengthen text: U+0130 becomes i followed by U+0307, with no Turkic
  // tailoring. Capital sigma becomes final sigma only when a Cased character precedes it, skipping
  // Case_Ignorable ones, and none follows it under the same skipping. In "ΑΣ1" the digit is
  // neither, so the forward scan stops and Σ becomes ς. In "ΑΣΣ" the first Σ has a cased Σ after
  // it and stays σ.
  const LowerCase cases[] = {
      {U"", U"", "empty"},
      {U"Hello, World 42!", U"hello, world 42!", "ASCII"},
      {U"\u0130", U"i\u0307", "capital I with dot gives i and combining dot"},
      {U"\u0130STANBUL", U"i\u0307stanbul", "U+0130 at word start"},
      {U"I\u0131", U"i\u0131", "no Turkic tailoring"},
      {U"\u212A", U"k", "Kelvin sign"},
      {U"\u1E9E", U"\u00DF", "capital sharp s"},
      {U"\u00DF", U"\u00DF", "sharp s stays"},
      {U"\u01C5", U"\u01C6", "title-case digraph"},
      {U"\u1F88", U"\u1F80", "Greek with prosgegrammeni"},
      {U"\u13A0", U"\uAB70", "Cherokee"},
      {U"\u2160\u24B6", U"\u2170\u24D0", "Nl and So with mappings"},
      {U"\U00010400", U"\U00010428", "Deseret, four bytes"},
      {U"\u1C89", U"\u1C8A", "Cyrillic TJE, new in 16.0"},
      {U"\uA7DC", U"\u019B", "lambda with stroke, new in 16.0"},
      {U"\U00010D50", U"\U00010D70", "Garay, new in 16.0"},
      {U"\u4E00\u0300", U"\u4E00\u0300", "no mapping"},
      {U"\u03A3", U"\u03C3", "lone sigma"},
      {U"\u039F\u0394\u039F\u03A3", U"\u03BF\u03B4\u03BF\u03C2", "sigma at word end"},
      {U"\u039F\u0394\u039F\u03A3 \u039F\u0394\u039F\u03A3",
       U"\u03BF\u03B4\u03BF\u03C2 "
       U"\u03BF\u03B4\u03BF\u03C2",
       "two words"},
      {U"\u0391\u03A3\u0391", U"\u03B1\u03C3\u03B1", "sigma inside a word"},
      {U"\u0391\u03A31", U"\u03B1\u03C21", "sigma before a digit"},
      {U"\u03A3\u0391", U"\u03C3\u03B1", "sigma at word start"},
      {U"\u0391\u03A3\u03A3", U"\u03B1\u03C3\u03C2", "double sigma"},
      {U"A\u03A3", U"a\u03C2", "ASCII letter before"},
      {U"A \u03A3", U"a \u03C3", "space before"},
      {U"\u0391\u3000\u03A3", U"\u03B1\u3000\u03C3", "non-ASCII space before"},
      {U"\u0391\u0301\u3000\u0301\u03A3", U"\u03B1\u0301\u3000\u0301\u03C3",
       "Case_Ignorable run broken by a space"},
      {U"A.\u03A3", U"a.\u03C2", "Case_Ignorable ASCII between"},
      {U"A'.:\u03A3", U"a'.:\u03C2", "several Case_Ignorable between"},
      {U"1'\u03A3", U"1'\u03C3", "digit before is not Cased"},
      {U"\u0391\u03A3'", U"\u03B1\u03C2'", "Case_Ignorable then end"},
      {U"\u0391\u03A3'\u0391", U"\u03B1\u03C3'\u03B1", "Case_Ignorable then Cased"},
      {U"\u0391\u03A3\u0301", U"\u03B1\u03C2\u0301", "combining mark then end"},
      {U"\u0391\u0301\u03A3", U"\u03B1\u0301\u03C2", "combining mark before"},
      {U"\u0391\u03A3\u00AD\u00AD.\u0392", U"\u03B1\u03C3\u00AD\u00AD.\u03B2",
       "long Case_Ignorable run then Cased"},
      {U"\u02B0\u03A3", U"\u02B0\u03C2", "Cased and Case_Ignorable before counts as Cased"},
      {U"A\u03A3\u02B0", U"a\u03C3\u02B0", "Cased and Case_Ignorable after counts as Cased"},
      {U"\u0345\u03A3", U"\u0345\u03C2", "ypogegrammeni before"},
      {U"A\u03A3\u0345", U"a\u03C3\u0345", "ypogegrammeni after"},
      {U"\U0001E030\u03A3", U"\U0001E030\u03C2", "four-byte Cased and Case_Ignorable before"},
      {U"\u4E00\u03A3", U"\u4E00\u03C3", "uncased letter before"},
  };
  for (const LowerCase& t : cases) {
    // to_lower from the test-support header works on UTF-8, so both sides are encoded first.
    EXPECT_EQ(test_support::to_lower(utf8(t.input)), utf8(t.expected)) << t.why;
  }
}

// append_lower keeps out's existing bytes, and the sigma context comes only from the text passed
// in. The "A" already in out does not make Σ final, so Σ becomes σ.
TEST(AppendLower, KeepsWhatIsThereAndUsesOnlyTheTextAsContext) {
  std::string out = "A";
  append_lower(out, utf8(U"\u03A3"));
  EXPECT_EQ(out, utf8(U"A\u03C3"));
  append_lower(out, "XY");
  EXPECT_EQ(out, utf8(U"A\u03C3xy"));
}

// Obvious per-character lower-casing from the tables by linear search.
std::string slow_lower_char(char32_t c) {
  // Specials are searched first because they hold multi-character forms such as the one for
  // U+0130. Otherwise a run such as first 0x100, last 0x12E, stride 2, delta 1 maps 0x102 to 0x103
  // and skips 0x103. The delta is added as a signed value so it may lower the code point.
  for (const tables::SpecialLower& s : tables::special_lowers()) {
    if (s.code_point == c) return utf8(std::u32string(s.lower, s.length));
  }
  for (const tables::CaseRun& run : tables::simple_lower_runs()) {
    if (c >= run.first && c <= run.last && (c - run.first) % run.stride == 0) {
      return utf8(std::u32string(1, char32_t(std::int32_t(c) + run.delta)));
    }
  }
  // A code point found in no table lower-cases to itself.
  return utf8(std::u32string(1, c));
}

// Linear membership test, independent of the predicates' own lookup.
bool slow_in(std::span<const Range> ranges, char32_t c) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [c](const Range& r) { return r.first <= c && c <= r.last; });
}

// Final_Sigma by its definition, scanning as far as needed in both directions.
bool slow_final_sigma(const std::u32string& text, std::size_t at) {
  // Both scans test Cased before Case_Ignorable, so a character with both properties, such as
  // U+02B0, ends the scan as Cased. For "A'.:Σ", the backward scan skips ':', '.' and '\'' and
  // finds 'A'. With nothing after Σ, the result is true.
  const auto cased = [](char32_t c) { return slow_in(tables::cased_ranges(), c); };
  const auto ignorable = [](char32_t c) { return slow_in(tables::case_ignorable_ranges(), c); };
  bool before = false;
  // Visits at-1 down to 0 without unsigned wrap. When at is 0 the loop body never runs, so a
  // leading sigma is never final.
  for (std::size_t i = at; i-- > 0;) {
    if (cased(text[i])) {
      before = true;
      break;
    }
    if (!ignorable(text[i])) break;
  }
  bool cased_after = false;
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (cased(text[i])) {
      cased_after = true;
      break;
    }
    if (!ignorable(text[i])) break;
  }
  return before && !cased_after;
}

// Only U+03A3 depends on context; every other character is lower-cased on its own.
std::string slow_lower(const std::u32string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == 0x03A3) {
      out += utf8(slow_final_sigma(text, i) ? U"\u03C2" : U"\u03C3");
    } else {
      out += slow_lower_char(text[i]);
    }
  }
  return out;
}

// The length is uniform over 0..max_len inclusive, so empty texts occur. The pool must be
// non-empty because pick's bound pool.size() - 1 would wrap.
std::u32string random_text(std::mt19937& rng, const std::u32string& pool, std::size_t max_len) {
  std::uniform_int_distribution<std::size_t> length(0, max_len);
  std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
  std::u32string text(length(rng), U' ');
  for (char32_t& c : text) c = pool[pick(rng)];
  return text;
}

TEST(ToLower, MatchesSlowPerCharacterLowerOnGeneratedTexts) {
  // The pool holds all of ASCII, hand-picked characters with mappings or special forms, and then
  // random fill up to 400 entries.
  std::u32string pool;
  for (char32_t c = 0; c < 0x80; ++c) pool.push_back(c);
  for (char32_t c : std::u32string_view(U"\u00C0\u00DF\u00E9\u0100\u0101\u0130\u0131\u0178"
                                        U"\u0391\u03C3\u0401\u0430\u10A0\u13A0\u1E9E\u1F88"
                                        U"\u212A\u2160\u24B6\u4E00\uFF21\U00010400\U00010D50"
                                        U"\U0001E900\u0300\u02B0")) {
    pool.push_back(c);
  }
  // Plus code points drawn from the whole range, mapped or not.
  std::mt19937 rng(20240901);
  // Surrogates are skipped because utf8 would throw on them. U+03A3 is kept out of the random
  // fill, so sigma context in these texts is left to the next test.
  std::uniform_int_distribution<char32_t> any(0x80, 0x1FFFF);
  while (pool.size() < 400) {
    const char32_t c = any(rng);
    if ((c < 0xD800 || c > 0xDFFF) && c != 0x03A3) pool.push_back(c);
  }
  // The fixed seed makes the texts reproducible, and ASSERT stops at the first failing round and
  // reports its number.
  for (int round = 0; round < 3000; ++round) {
    const std::u32string text = random_text(rng, pool, 40);
    const std::string input = utf8(text);
    ASSERT_EQ(test_support::to_lower(input), slow_lower(text)) << "round " << round;
  }
  // Long ASCII runs around non-ASCII characters exercise the run boundaries.
  for (int round = 0; round < 200; ++round) {
    // Texts of up to 300 characters give long ASCII stretches between non-ASCII characters.
    std::u32string text = random_text(rng, pool, 300);
    const std::string input = utf8(text);
    ASSERT_EQ(test_support::to_lower(input), slow_lower(text)) << "long round " << round;
  }
}

TEST(ToLower, FinalSigmaMatchesItsDefinitionOnGeneratedTexts) {
  // Sigma among characters of every Final_Sigma kind: Cased (A a Alpha),
  // Case_Ignorable (' . U+0301 U+00AD), both (U+02B0 U+0345 U+1E030), and
  // neither (space, digit, U+4E00).
  const std::u32string pool =
      U"\u03A3\u03A3\u03A3Aa\u0391'.\u0301\u00AD\u02B0\u0345\U0001E030 1\u4E00";
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    const std::u32string text = random_text(rng, pool, 12);
    ASSERT_EQ(test_support::to_lower(utf8(text)), slow_lower(text)) << "round " << round;
  }
}

// ---------------------------------------------------------------------------
// UTF-8

TEST(Utf8, RoundTripsEveryScalarValue) {
  // Each scalar value is encoded after an "x" prefix, so append_utf8 must append, and decoding
  // starts at offset 1. Lengths step at 0x80, 0x800 and 0x10000: U+07FF takes two bytes and U+0800
  // takes three.
  int failures = 0;
  for (char32_t c = 0; c <= kMaxCodePoint && failures < 5; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string out = "x";
    append_utf8(out, c);
    const std::size_t expected_length = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    const Decoded d = decode_utf8(reinterpret_cast<const unsigned char*>(out.data()) + 1);
    if (out.size() != 1 + expected_length || d.code_point != c || d.length != expected_length) {
      ++failures;
      ADD_FAILURE() << hex(c);
    }
  }
}

// Fixes the encoding of the first and last code point of each byte length against literal bytes,
// and decodes a text mixing one- to four-byte sequences.
TEST(Utf8, KnownEncodings) {
  EXPECT_EQ(utf8(U"\u007F\u0080\u07FF\u0800\uFFFF\U00010000\U0010FFFF"),
            "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF");
  EXPECT_EQ(decode_all("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), U"a\u00E9\u20AC\U0001F600");
}

// Surrogates at both ends of their block and values above U+10FFFF must throw Fault rather than
// produce bytes.
TEST(Utf8, RejectsWhatIsNoScalarValue) {
  for (char32_t c :
       {char32_t(0xD800), char32_t(0xDFFF), char32_t(0x110000), char32_t(0xFFFFFFFF)}) {
    std::string out;
    EXPECT_THROW(append_utf8(out, c), Fault) << hex(c);
  }
}

// Every byte offset of a text of one- to four-byte characters, judged
// against the starts the encoder gave each character.
TEST(Utf8, BoundaryHelpersAgreeWithTheEncodedCharacters) {
  // Samples include both ends of the two-, three- and four-byte ranges, so the text mixes every
  // sequence length.
  const char32_t samples[] = {U'a', 0xE9, 0x7FF, 0x20AC, 0xFFFF, 0x1F600, 0x10FFFF};
  std::mt19937 random(7);
  std::string text;
  std::vector<std::size_t> starts;
  std::vector<std::size_t> lengths;
  // starts is filled in ascending order, which binary_search in is_start relies on.
  for (int i = 0; i < 400; ++i) {
    starts.push_back(text.size());
    append_utf8(text, samples[random() % std::size(samples)]);
    lengths.push_back(text.size() - starts.back());
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const auto is_start = [&](std::size_t at) {
    return std::binary_search(starts.begin(), starts.end(), at);
  };
  for (std::size_t i = 0; i < starts.size(); ++i) {
    // sequence_length reads the lead byte alone, while checked_sequence_length is also bounded by
    // the end of the text.
    EXPECT_EQ(sequence_length(bytes[starts[i]]), lengths[i]) << starts[i];
    EXPECT_EQ(checked_sequence_length(bytes + starts[i], bytes + text.size()), lengths[i])
        << starts[i];
  }
  for (std::size_t at = 0; at <= text.size(); ++at) {
    if (at < text.size()) {
      // A byte is a continuation exactly when no character starts there.
      EXPECT_EQ(is_continuation(text[at]), !is_start(at)) << at;
    }
    // The reference boundary is the nearest character start at or after at. For at equal to the
    // text size it is the size itself.
    std::size_t after = at;
    while (after < text.size() && !is_start(after)) ++after;
    EXPECT_EQ(char_boundary_at_or_after(text, at), after) << at;
    // Scans backward to a start. Offset 0 is always a start, so the scan cannot pass the
    // beginning, and at the end of the text it stays at the size.
    std::size_t before = at;
    while (before < text.size() && !is_start(before)) --before;
    EXPECT_EQ(char_boundary_at_or_before(text, at), before) << at;
    if (at > 0) {
      // The nearest start strictly before at, which is where char_start_before must land.
      std::size_t previous = at - 1;
      while (!is_start(previous)) --previous;
      EXPECT_EQ(char_start_before(text, at), previous) << at;
      // lead_before is checked only when at is itself a boundary.
      if (is_start(at) || at == text.size()) {
        EXPECT_EQ(lead_before(bytes, at), previous) << at;
      }
    }
  }
}

// The well-formed prefixes: a lead byte of the right range, then its
// continuation bytes, all within the bytes given.
TEST(Utf8, CheckedSequenceLengthMatchesTheEncodingTable) {
  // The test bytes cover ASCII, both ends of the continuation range 0x80 to 0xBF, and bytes at or
  // above 0xC0 that cannot continue a sequence.
  const unsigned char seconds[] = {0x00, 0x41, 0x7F, 0x80, 0xBF, 0xC0, 0xFF};
  const unsigned char rests[] = {0x41, 0x80, 0xBF, 0xC2};
  for (unsigned lead = 0; lead < 256; ++lead) {
    // Leads 0xC0, 0xC1, 0xF5 and above, and bare continuation bytes give 0.
    const std::size_t expected = lead < 0x80                    ? 1
                                 : lead >= 0xC2 && lead <= 0xDF ? 2
                                 : lead >= 0xE0 && lead <= 0xEF ? 3
                                 : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                                : 0;
    for (unsigned char second : seconds) {
      for (unsigned char rest : rests) {
        const unsigned char bytes[4] = {static_cast<unsigned char>(lead), second, rest, rest};
        for (std::size_t available = 1; available <= 4; ++available) {
          // A sequence counts as whole only when enough bytes are available and each byte after
          // the lead is a continuation. With lead 0xE2, second 0x80, rest 0x41 and three bytes
          // available, the third byte fails, so 0 is expected.
          bool whole = expected != 0 && available >= expected;
          for (std::size_t i = 1; whole && i < expected; ++i)
            whole = bytes[i] >= 0x80 && bytes[i] <= 0xBF;
          EXPECT_EQ(checked_sequence_length(bytes, bytes + available), whole ? expected : 0)
              << lead << " " << unsigned(second) << " " << unsigned(rest) << " " << available;
        }
      }
    }
  }
}

// Every scalar value, in units of each width that holds it, in runs of
// every length around the eight units the vector path takes at a time and
// with the widths of their UTF-8 forms mixed: the same bytes as encoding one
// character at a time. A surrogate anywhere fails.
template <class Unit>
void expect_units_encode(const std::vector<Unit>& units) {
  // The expected bytes come from encoding one unit at a time. The actual output starts with
  // "head", which checks that the bulk path appends, and the unit width is passed as sizeof(Unit).
  std::string expected;
  for (const Unit u : units) append_utf8(expected, u);
  std::string actual = "head";
  ASSERT_TRUE(append_utf8_from_units(actual, units.data(), units.size(), sizeof(Unit)));
  EXPECT_EQ(actual, "head" + expected);
  EXPECT_TRUE(units_have_utf8_form(units.data(), units.size(), sizeof(Unit)));
}

// First one run holds every scalar value up to last, then 3000 random runs of 0 to 79 units. When
// whole is below 4 every unit draws from one class; otherwise each unit picks its own. The classes
// are below 0x80, 0x800 and 0x10000, and anything up to last, that is one to four UTF-8 bytes.
template <class Unit>
void check_units(char32_t last) {
  std::vector<Unit> all;
  for (char32_t c = 0; c <= last; ++c) {
    if (c < 0xD800 || c > 0xDFFF) all.push_back(static_cast<Unit>(c));
  }
  expect_units_encode(all);
  // Seeding with the unit width gives each width its own reproducible sequence.
  std::mt19937 rng(static_cast<unsigned>(sizeof(Unit)));
  for (int i = 0; i < 3000; ++i) {
    std::vector<Unit> units(rng() % 80);
    // Half the runs in one range, the others mixed, as texts are.
    const unsigned whole = rng() % 8;
    for (Unit& u : units) {
      const unsigned pick = whole < 4 ? whole : rng() % 4;
      const char32_t limit = pick == 0 ? 0x80 : pick == 1 ? 0x800 : pick == 2 ? 0x10000 : last + 1;
      // The std::min keeps 8-bit units within 0 to 0xFF. Surrogates are redrawn, which never
      // happens for 8-bit units.
      do {
        u = static_cast<Unit>(rng() % std::min<char32_t>(limit, last + 1));
      } while (u >= 0xD800 && u <= 0xDFFF);
    }
    expect_units_encode(units);
    // For 16- and 32-bit units, one surrogate placed anywhere must make both calls report false.
    // 8-bit units cannot hold a surrogate.
    if (!units.empty() && sizeof(Unit) > 1) {
      units[rng() % units.size()] = static_cast<Unit>(0xD800 + rng() % 0x800);
      std::string out;
      EXPECT_FALSE(append_utf8_from_units(out, units.data(), units.size(), sizeof(Unit)));
      EXPECT_FALSE(units_have_utf8_form(units.data(), units.size(), sizeof(Unit)));
    }
    // Stops after the first failing round rather than repeating it thousands of times.
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(CodeUnits, EncodeAsOneCharacterAtATime) {
  check_units<std::uint8_t>(0xFF);
  check_units<std::uint16_t>(0xFFFF);
  check_units<std::uint32_t>(kMaxCodePoint);
}

// Every code point's LowerInfo says what lower-casing it alone and the
// predicates say: the form's bytes, which characters of it are
// alphanumeric, and the character's own Cased, Case_Ignorable and
// alphanumeric properties.
TEST(LowerInfo, AgreesWithFullLowerCasingAndThePredicatesEverywhere) {
  // For each scalar value, the reference form is what append_lower produces for that character
  // alone. lower_length must equal its byte count. lower_utf8 packs those bytes with the first
  // byte lowest, so 'A' gives "a" and the value 0x61, and the packing holds up to four bytes.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string text;
    append_utf8(text, c);
    std::string form;
    append_lower(form, text);
    // Alone, capital sigma has no cased letter before it: the form is σ.
    const LowerInfo& info = lower_info(c);
    ASSERT_EQ(info.lower_length, form.size()) << std::hex << unsigned(c);
    std::uint32_t packed = 0;
    for (std::size_t i = 0; i < form.size(); ++i) {
      packed |= std::uint32_t(static_cast<unsigned char>(form[i])) << (8 * i);
    }
    ASSERT_EQ(info.lower_utf8, packed) << std::hex << unsigned(c);
    const Decoded first = decode_utf8(reinterpret_cast<const unsigned char*>(form.data()));
    const bool one = first.length == form.size();
    // kLowerSeveral is set exactly when the form is more than one character, as for U+0130.
    // kLowerAlphanumeric is set only for single-character forms whose character is alphanumeric.
    // kLowerSigma is set for U+03A3 alone, and the last three flags repeat the character's own
    // predicates.
    ASSERT_EQ((info.flags & kLowerSeveral) != 0, !one) << std::hex << unsigned(c);
    ASSERT_EQ((info.flags & kLowerAlphanumeric) != 0, one && is_alphanumeric(first.code_point))
        << std::hex << unsigned(c);
    ASSERT_EQ((info.flags & kLowerSigma) != 0, c == 0x03A3);
    ASSERT_EQ((info.flags & kLowerCased) != 0, is_cased(c)) << std::hex << unsigned(c);
    ASSERT_EQ((info.flags & kLowerCaseIgnorable) != 0, is_case_ignorable(c))
        << std::hex << unsigned(c);
    ASSERT_EQ((info.flags & kLowerSelfAlphanumeric) != 0, is_alphanumeric(c))
        << std::hex << unsigned(c);
  }
}

// Pages are made on first need from several threads at once; every thread
// sees complete entries.
TEST(LowerInfo, ConcurrentFirstUseAgrees) {
  // Four threads walk the same range at the same time, each summing lower_utf8 and flags into its
  // own slot; unsigned overflow wraps. Every sum must equal the first thread's, and the slots are
  // read only after join.
  std::vector<std::thread> threads;
  std::vector<std::uint32_t> seen(4);
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&seen, t] {
      std::uint32_t sum = 0;
      for (char32_t c = 0x1E000; c < 0x1E900; ++c)
        sum += lower_info(c).lower_utf8 + lower_info(c).flags;
      seen[t] = sum;
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::uint32_t s : seen) EXPECT_EQ(s, seen[0]);
}

}  // namespace
}  // namespace veltar::unicode
