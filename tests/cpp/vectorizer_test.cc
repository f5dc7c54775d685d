#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "loop_breaker/tag_group.h"
#include "loop_breaker/term_vector.h"
#include "unicode/unicode.h"
#include "lowered.h"

namespace veltar::loop_breaker {
namespace {

using Terms = std::vector<std::string>;
using WeightMap = std::map<std::string, double>;

WeightMap as_map(const TermVector& v) {
  WeightMap m;
  for (std::size_t i = 0; i < v.size(); ++i) m.emplace(std::string(v.term(i)), v.weight(i));
  return m;
}

// The obvious tokenizer: lower-case the whole text, decode every character,
// classify each one by the Unicode predicate, keep runs of 2 bytes or more.
Terms reference_tokenize(std::string_view text) {
  const std::string lowered = test_support::to_lower(text);
  const auto* p = reinterpret_cast<const unsigned char*>(lowered.data());
  Terms terms;
  std::string run;
  for (std::size_t i = 0; i < lowered.size();) {
    const unicode::Decoded d = unicode::decode_utf8(p + i);
    if (unicode::is_alphanumeric(d.code_point)) {
      run.append(lowered, i, d.length);
    } else {
      if (run.size() >= 2) terms.push_back(run);
      run.clear();
    }
    i += d.length;
  }
  if (run.size() >= 2) terms.push_back(run);
  return terms;
}

double reference_cosine_in_order(const TermVector& a, const TermVector& b);

WeightMap reference_vectorize(std::string_view text) {
  const Terms terms = reference_tokenize(text);
  WeightMap m;
  for (const std::string& t : terms) m[t] += 1.0;
  for (auto& [term, w] : m) w = w / static_cast<double>(terms.size());
  return m;
}

double reference_cosine(const WeightMap& a, const WeightMap& b) {
  if (a.empty() || b.empty()) return 0.0;
  double aa = 0.0, bb = 0.0, ab = 0.0;
  for (const auto& [t, w] : a) {
    aa += w * w;
    if (const auto it = b.find(t); it != b.end()) ab += w * it->second;
  }
  for (const auto& [t, w] : b) bb += w * w;
  return ab / std::sqrt(aa * bb);
}

struct TokenizeCase {
  const char* text;
  Terms terms;
};

const TokenizeCase kTokenizeCases[] = {
    {"Hello, World! a1 b", {"hello", "world", "a1"}},
    {"e-mail", {"mail"}},
    {"snake_case", {"snake", "case"}},
    {"it's", {"it"}},
    {"über-Größe", {"über", "größe"}},
    {"a b c", {}},
    {"!!!", {}},
    {"", {}},
    {"1 2 3", {}},
    {"go go stop", {"go", "go", "stop"}},
    {"tab\tnew\nline\r\n", {"tab", "new", "line"}},
    {"MiXeD CaSe 42x", {"mixed", "case", "42x"}},
    // One non-ASCII alphanumeric character is 2 to 4 bytes: a term.
    {"é", {"é"}},
    {"e", {}},
    {"ÉCOLE é", {"école", "é"}},
    // A combining acute accent is not Alphabetic: it separates.
    {"e\u0301", {}},
    {"ab\u0301cd", {"ab", "cd"}},
    // No-break space and ideographic space separate.
    {"ab\u00a0cd\u3000ef", {"ab", "cd", "ef"}},
    {"Straße", {"straße"}},
    // Capital sigma: final form at the end of a word, across a
    // case-ignorable apostrophe only when no cased letter follows.
    {"ΟΔΟΣ", {"οδος"}},
    {"ΣΟΣ. ΣΑ", {"σος", "σα"}},
    {"Σ", {"σ"}},
    {"ΑΣ'Α", {"ασ", "α"}},
    {"ΑΣ' 1", {"ας"}},
    {"AΣ", {"aς"}},
    // U+0130 lower-cases to "i" U+0307; the dot is not alphanumeric.
    {"İstanbul", {"stanbul"}},
    {"İİ", {}},
    // U+212A KELVIN SIGN lower-cases to ASCII k.
    {"\u212Am", {"km"}},
    {"漢字", {"漢字"}},
    {"漢 字", {"漢", "字"}},
    {"日本語テキスト、です", {"日本語テキスト", "です"}},
    {"ＡＢ１２", {"ａｂ１２"}},
    // No (other numbers) count as alphanumeric.
    {"½ x² 5", {"½", "x²"}},
    {"Ⅷ", {"ⅷ"}},
    {"emoji😀here", {"emoji", "here"}},
};

TEST(Tokenize, Examples) {
  for (const TokenizeCase& c : kTokenizeCases) {
    EXPECT_EQ(tokenize(c.text), c.terms) << "text: " << c.text;
  }
}

// ASCII text is cut 64 bytes at a time: runs of every length that start and
// end at every position around the block edges, between every kind of
// separator, cut as the obvious tokenizer cuts them.
TEST(Tokenize, RunsAcrossBlockEdges) {
  const char separators[] = {' ', '-', '_', '\t', '.',    '@',   '[',
                             '`', '{', '/', ':',  '\x7f', '\x01'};
  const char letters[] = "aZ09mQ";
  std::size_t k = 0;
  for (std::size_t start = 0; start < 140; ++start) {
    for (std::size_t length = 0; length < 140; length += (length < 70 ? 1 : 7)) {
      const char sep = separators[k++ % std::size(separators)];
      std::string text(start, sep);
      for (std::size_t i = 0; i < length; ++i) text += letters[(i + start) % 6];
      text += std::string(k % 3, sep);
      if (k % 5 == 0) text += "xy";
      ASSERT_EQ(tokenize(text), reference_tokenize(text)) << start << " " << length;
      ASSERT_EQ(as_map(vectorize(text)), reference_vectorize(text)) << start << " " << length;
    }
  }
}

struct VectorizeCase {
  const char* text;
  WeightMap weights;
};

const VectorizeCase kVectorizeCases[] = {
    {"go go stop", {{"go", 2.0 / 3.0}, {"stop", 1.0 / 3.0}}},
    {"Hello World", {{"hello", 0.5}, {"world", 0.5}}},
    {"retry the same call", {{"retry", 0.25}, {"the", 0.25}, {"same", 0.25}, {"call", 0.25}}},
    {"é", {{"é", 1.0}}},
    {"e", {}},
    {"", {}},
    {"a b c", {}},
    {"1 2 3", {}},
    {"?!", {}},
    {"aa bb aa aa cc", {{"aa", 3.0 / 5.0}, {"bb", 1.0 / 5.0}, {"cc", 1.0 / 5.0}}},
    {"Über ÜBER über", {{"über", 1.0}}},
};

TEST(Vectorize, Examples) {
  for (const VectorizeCase& c : kVectorizeCases) {
    const TermVector v = vectorize(c.text);
    EXPECT_EQ(as_map(v), c.weights) << "text: " << c.text;
    EXPECT_EQ(v.empty(), c.weights.empty());
  }
}

TEST(Vectorize, EntriesFollowFirstOccurrence) {
  const TermVector v = vectorize("bb aa bb cc aa dd");
  ASSERT_EQ(v.size(), 4u);
  const char* expected[] = {"bb", "aa", "cc", "dd"};
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v.term(i), expected[i]);
}

TEST(Vectorize, SeparatorsGiveTheSameVector) {
  EXPECT_EQ(as_map(vectorize("snake_case")), as_map(vectorize("snake case")));
  EXPECT_EQ(as_map(vectorize("e-mail")), as_map(vectorize("mail")));
}

TEST(Vectorize, FindAnswersMembership) {
  const TermVector v = vectorize("alpha beta alpha");
  ASSERT_TRUE(v.find("alpha").has_value());
  EXPECT_EQ(*v.find("alpha"), 2.0 / 3.0);
  EXPECT_EQ(*v.find("beta"), 1.0 / 3.0);
  EXPECT_EQ(v.find("gamma"), std::nullopt);
  EXPECT_EQ(v.find("alph"), std::nullopt);
  EXPECT_EQ(v.find(""), std::nullopt);
  EXPECT_EQ(TermVector().find("alpha"), std::nullopt);
}

std::string numbered_term(int i) {
  std::string term = "t";
  term += std::to_string(i);
  return term;
}

// Thousands of distinct terms force the index through many growths; every
// term must still be found with its own weight.
TEST(Vectorize, ManyDistinctTerms) {
  constexpr int kTerms = 20000;
  std::string text;
  for (int i = 0; i < kTerms; ++i) {
    text += numbered_term(i);
    text += i % 2 ? ' ' : ',';
  }
  text += "t0 t1";  // two repeats
  const TermVector v = vectorize(text);
  ASSERT_EQ(v.size(), static_cast<std::size_t>(kTerms));
  const double n = kTerms + 2;
  for (int i = 0; i < kTerms; ++i) {
    const std::optional<double> w = v.find(numbered_term(i));
    ASSERT_TRUE(w.has_value()) << i;
    EXPECT_EQ(*w, (i < 2 ? 2.0 : 1.0) / n) << i;
  }
  EXPECT_EQ(v.find(numbered_term(kTerms)), std::nullopt);
}

TEST(Vectorize, WeightsAddUpToOne) {
  const char* texts[] = {"go go stop", "one two three four five six seven",
                         "Größe über alles, über 漢字 ½"};
  for (const char* text : texts) {
    const TermVector v = vectorize(text);
    double sum = 0.0;
    for (std::size_t i = 0; i < v.size(); ++i) {
      EXPECT_GT(v.weight(i), 0.0);
      sum += v.weight(i);
    }
    EXPECT_NEAR(sum, 1.0, 1e-15) << text;
  }
}

struct CosineCase {
  const char* a;  // new
  const char* b;  // stored
  double expected;
  bool exact;  // otherwise within a few ulps
};

const CosineCase kCosineCases[] = {
    {"retry the same call", "retry the same call", 1.0, true},
    {"Hello World", "Hello World", 0.9999999999999998, true},
    {"Hello World", "HELLO world", 0.9999999999999998, true},
    {"alpha beta", "beta alpha", 1.0, false},
    {"snake_case", "snake case", 1.0, false},
    {"go go stop", "go stop", 3.0 / std::sqrt(10.0), false},
    {"Please retry the same call", "please RETRY the same call now", std::sqrt(5.0 / 6.0), false},
    {"read file config", "read the file config again", std::sqrt(3.0 / 5.0), false},
    {"retry the same call please", "retry the same call", 2.0 / std::sqrt(5.0), false},
    {"alpha beta", "gamma delta", 0.0, true},
    {"", "alpha", 0.0, true},
    {"alpha", "", 0.0, true},
    {"", "", 0.0, true},
    {"a b c", "a b c", 0.0, true},
    {"?!", "?!", 0.0, true},
    {"é", "e", 0.0, true},
    {"é", "É", 1.0, true},
    {"ΟΔΟΣ", "οδος", 1.0, true},
    {"ΟΔΟΣ", "οδοσ", 0.0, true},
};

TEST(CosineSimilarity, Examples) {
  for (const CosineCase& c : kCosineCases) {
    const double s = cosine_similarity(vectorize(c.a), vectorize(c.b));
    if (c.exact) {
      EXPECT_EQ(s, c.expected) << c.a << " / " << c.b;
    } else {
      EXPECT_NEAR(s, c.expected, 4e-16) << c.a << " / " << c.b;
    }
  }
}

TEST(MaxSimilarity, Examples) {
  const TermVector alpha = vectorize("alpha");
  const TermVector beta = vectorize("beta");
  const TermVector empty = vectorize("");
  const TermVector go_stop = vectorize("go stop");

  EXPECT_EQ(max_similarity(alpha, std::vector<TermVector>{vectorize("alpha"), beta}), 1.0);
  EXPECT_EQ(max_similarity(alpha, std::vector<TermVector>{beta, vectorize("alpha")}), 1.0);
  EXPECT_EQ(max_similarity(alpha, std::vector<TermVector>{}), 0.0);
  EXPECT_EQ(max_similarity(alpha, std::vector<TermVector>{vectorize(""), beta}), 0.0);
  EXPECT_EQ(max_similarity(empty, std::vector<TermVector>{vectorize(""), vectorize("alpha")}), 0.0);

  const std::vector<TermVector> stored = {vectorize("go"), vectorize("stop go go"), beta};
  double best = 0.0;
  for (const TermVector& s : stored) best = std::max(best, cosine_similarity(go_stop, s));
  EXPECT_EQ(max_similarity(go_stop, stored), best);
  EXPECT_GT(best, 0.9);
}

// Pieces chosen to hit both the ASCII fast path and the decoding path:
// cased and uncased letters, separators, sigma in all positions, characters
// whose lower-case form changes length, marks, CJK and numbers.
const char* const kAsciiPieces[] = {"a", "B", "z", "Q",  "0",  "7",  " ",  "-",   "_",
                                    "'", ".", ":", "\t", "ab", "XY", "go", "Stop"};
const char* const kUnicodePieces[] = {"é",      "É",  "Σ", "σ",      "ς",      "İ",
                                      "\u0301", "漢", "½", "\u00a0", "\u212A", "ß",
                                      "Ａ",     "Ω",  "ǅ", "😀",      "\u3000", "Ⅷ"};

std::string random_text(std::mt19937& rng, bool ascii_only) {
  std::uniform_int_distribution<int> length(0, 30);
  std::uniform_int_distribution<std::size_t> ascii(0, std::size(kAsciiPieces) - 1);
  std::uniform_int_distribution<std::size_t> other(0, std::size(kUnicodePieces) - 1);
  std::bernoulli_distribution use_unicode(0.3);
  std::string text;
  for (int n = length(rng); n > 0; --n) {
    text +=
        (!ascii_only && use_unicode(rng)) ? kUnicodePieces[other(rng)] : kAsciiPieces[ascii(rng)];
  }
  return text;
}

TEST(Vectorize, AgreesWithReferenceOnGeneratedTexts) {
  std::mt19937 rng(20240607);
  for (int i = 0; i < 4000; ++i) {
    const std::string text = random_text(rng, i % 2 == 0);
    ASSERT_EQ(tokenize(text), reference_tokenize(text)) << "text: " << text;
    ASSERT_EQ(as_map(vectorize(text)), reference_vectorize(text)) << "text: " << text;
  }
}

// Words and marks of every script the loop breaker meets, with the
// characters where lower-casing and classifying are subtle: capital and
// final sigma among Greek letters and case-ignorable marks, U+0130, Arabic
// harakat and Arabic-Indic digits, Hebrew points, Devanagari vowel signs and
// virama, Thai vowels and tone marks, Han, both Kana with the prolonged
// sound mark, Hangul syllables and jamo, combining marks after Latin and
// Cyrillic letters, numbers of other scripts, and ASCII between them.
const char* const kScriptPieces[][14] = {
    {"Привет", "МИР", "ёЖ", "Ѐ", "і", "ДОМ", "слово", "Ъ", "ӀӀ", "Ǆ", "\u0301", "ЯЗЫК", "ѣ", "ẞ"},
    {"ΟΔΟΣ", "Σ", "ΣΑΣ", "σ", "ς", "ΑΣ'", "Ἀ", "ΐ", "ᾼ", "\u0345", "\u0342", "ϴ", "ϷϹ", "Ω"},
    {"مرحبا", "كتاب", "\u064E", "\u0651", "٠١٢", "۳۴", "ـ", "ﻻ", "\u0670", "؟", "ة", "ي", "،", "ﷺ"},
    {"שלום", "\u05B8", "\u05BC", "עברית", "ם", "ך", "\u05C1", "״", "׳", "ﬠ", "א", "\u0591", "ת",
     "ש"},
    {"नमस्ते", "हिन्दी", "\u094D", "ि", "ं", "०१२", "क़", "।", "ॐ", "\u093C", "ा", "ॠ", "\u0951", "ऽ"},
    {"สวัสดี", "ภาษาไทย", "\u0E48", "\u0E31", "๑๒", "ๆ", "ฯ", "เ", "\u0E47", "\u0E4C", "ก", "๏", "ำ",
     "ฤ"},
    {"漢字", "中文", "日本", "〇", "々", "𠀋", "㐀", "丶", "、", "。", "貓", "\u3000", "一二三",
     "兀"},
    {"ひらがな", "カタカナ", "ー", "ｶﾀｶﾅ", "\u3099", "ゝ", "ヽ", "ㇰ", "・", "ゟ", "ヿ", "ﾞ", "ア",
     "ん"},
    {"한국어", "안녕", "\u1100\u1161", "ᄀ", "ㄱ", "\u302E", "ힰ", "가", "힣", "ퟻ", "ㅏ", "한",
     "글", "ᅠ"},
    {"İ", "İSTANBUL", "I\u0307", "ı", "e\u0301", "a\u0308\u0304", "\u034F", "\u200D", "ǅ", "Ⅻ", "²",
     "①", "½", "𝟘"},
};
const char* const kGlue[] = {" ",  " ", "",   "-", "'",      ".", "\u00a0",
                             "\t", "a", "Z9", "_", "\u200B", ",", "\u2019"};

std::string script_text(std::mt19937& rng) {
  std::uniform_int_distribution<int> length(0, 24);
  std::uniform_int_distribution<std::size_t> script(0, std::size(kScriptPieces) - 1);
  std::uniform_int_distribution<std::size_t> piece(0, std::size(kScriptPieces[0]) - 1);
  std::uniform_int_distribution<std::size_t> glue(0, std::size(kGlue) - 1);
  // Mostly one script per text, as real text is, with others mixed in.
  const std::size_t home = script(rng);
  std::bernoulli_distribution stray(0.2);
  std::string text;
  for (int n = length(rng); n > 0; --n) {
    text += kScriptPieces[stray(rng) ? script(rng) : home][piece(rng)];
    text += kGlue[glue(rng)];
  }
  return text;
}

TEST(Vectorize, AgreesWithReferenceInEveryScript) {
  std::mt19937 rng(5151);
  for (int i = 0; i < 20000; ++i) {
    const std::string text = script_text(rng);
    ASSERT_EQ(tokenize(text), reference_tokenize(text)) << "text: " << text;
    ASSERT_EQ(as_map(vectorize(text)), reference_vectorize(text)) << "text: " << text;
  }
}

// Every piece alone, and every pair of pieces side by side, so that each
// character meets each neighbour, sigma's context in particular.
TEST(Vectorize, AgreesWithReferenceOnEveryPairOfPieces) {
  std::vector<std::string> pieces(std::begin(kGlue), std::end(kGlue));
  for (const auto& script : kScriptPieces)
    pieces.insert(pieces.end(), std::begin(script), std::end(script));
  for (const std::string& a : pieces) {
    for (const std::string& b : pieces) {
      const std::string text = a + b + "Σ" + a;
      ASSERT_EQ(tokenize(text), reference_tokenize(text)) << "text: " << text;
      ASSERT_EQ(tokenize(a + b), reference_tokenize(a + b)) << "text: " << a + b;
    }
  }
}

// The characters of UTF-8 `text` as code units of `Unit`, or nothing when a
// character does not fit one.
template <class Unit>
std::optional<std::vector<Unit>> as_units(std::string_view text) {
  std::vector<Unit> units;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const unicode::Decoded d = unicode::decode_utf8(p + i);
    if (d.code_point > std::numeric_limits<Unit>::max()) return std::nullopt;
    units.push_back(static_cast<Unit>(d.code_point));
    i += d.length;
  }
  return units;
}

// The vector of `text` read as code units of `Unit` (when they hold it)
// must be the reference's, and the UTF-8 form's entry for entry: the same
// terms in the same order with the same counts and hashes, and the same
// layout under the same narrow limit.
template <class Unit>
void expect_units_agree(const std::string& text, std::uint64_t limit = kNarrowLimit) {
  const auto units = as_units<Unit>(text);
  if (!units) return;
  const HashedVector u =
      vectorize_hashed(CodeUnits{units->data(), units->size(), sizeof(Unit)}, limit);
  const HashedVector b = vectorize_hashed(text);
  ASSERT_EQ(as_map(u.vector), reference_vectorize(text)) << sizeof(Unit) << ": " << text;
  ASSERT_EQ(u.vector.size(), b.vector.size()) << text;
  ASSERT_EQ(u.vector.total(), b.vector.total()) << text;
  for (std::size_t k = 0; k < b.vector.size(); ++k) {
    ASSERT_EQ(u.vector.term(k), b.vector.term(k)) << text;
    ASSERT_EQ(u.vector.count(k), b.vector.count(k)) << text;
  }
  ASSERT_TRUE(std::equal(u.hashes.begin(), u.hashes.end(), b.hashes.begin(), b.hashes.end()));
  if (limit == kNarrowLimit) {
    ASSERT_FALSE(u.vector.wide());
  }
  if (!u.vector.empty() && text.size() > 4 * limit) {
    ASSERT_TRUE(u.vector.wide()) << text;
  }
}

void expect_every_width_agrees(const std::string& text, std::uint64_t limit = kNarrowLimit) {
  expect_units_agree<std::uint8_t>(text, limit);
  expect_units_agree<std::uint16_t>(text, limit);
  expect_units_agree<std::uint32_t>(text, limit);
}

TEST(Vectorize, CodeUnitsOfEveryWidthAgreeWithUtf8) {
  std::mt19937 rng(3131);
  for (int i = 0; i < 6000; ++i) {
    ASSERT_NO_FATAL_FAILURE(expect_every_width_agrees(script_text(rng)));
    ASSERT_NO_FATAL_FAILURE(expect_every_width_agrees(random_text(rng, false)));
  }
  std::vector<std::string> pieces(std::begin(kGlue), std::end(kGlue));
  for (const auto& script : kScriptPieces)
    pieces.insert(pieces.end(), std::begin(script), std::end(script));
  pieces.insert(pieces.end(), std::begin(kUnicodePieces), std::end(kUnicodePieces));
  for (const std::string& a : pieces) {
    for (const std::string& b : pieces) {
      ASSERT_NO_FATAL_FAILURE(expect_every_width_agrees(a + b + "Σ" + a));
      ASSERT_NO_FATAL_FAILURE(expect_every_width_agrees("Σ" + a + "Σ" + b + "Σ"));
    }
  }
  // Latin-1 beyond ASCII, which fits one byte a character.
  for (const char* text : {"Über GRÖSSE café ÀÉÎÕÜ ÿÿ µs ½ ª º ß", "É", "\u00a0é\u00a0", "ÞÐ ×÷"}) {
    ASSERT_NO_FATAL_FAILURE(expect_every_width_agrees(text));
  }
}

TEST(Vectorize, CodeUnitsTakeTheWideLayoutPastTheLimit) {
  std::mt19937 rng(3232);
  for (const std::uint64_t limit : {0, 1, 7, 30, 64}) {
    for (int i = 0; i < 200; ++i) {
      ASSERT_NO_FATAL_FAILURE(expect_every_width_agrees(script_text(rng), limit));
    }
  }
}

// Similarities of texts in every script against each other: exactly the
// in-order definition, and 1.0 within rounding for the same text.
TEST(CosineSimilarity, MatchesTheDefinitionInEveryScript) {
  std::mt19937 rng(77);
  std::vector<TermVector> vectors;
  for (int i = 0; i < 400; ++i) {
    const std::string text = script_text(rng);
    vectors.push_back(vectorize(text));
    const TermVector& v = vectors.back();
    ASSERT_EQ(as_map(v), reference_vectorize(text)) << text;
    if (!v.empty()) {
      ASSERT_NEAR(cosine_similarity(v, vectorize(text)), 1.0, 1e-15) << text;
    }
  }
  for (std::size_t i = 0; i + 10 < vectors.size(); ++i) {
    const std::span<const TermVector> window(vectors.data() + i + 1, 10);
    double best = 0.0;
    for (const TermVector& b : window) {
      const double expected = reference_cosine_in_order(vectors[i], b);
      ASSERT_EQ(cosine_similarity(vectors[i], b), expected);
      best = std::max(best, expected);
    }
    ASSERT_EQ(max_similarity(vectors[i], window), best);
  }
}

TEST(CosineSimilarity, AgreesWithReferenceOnGeneratedTexts) {
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    const std::string a = random_text(rng, i % 3 == 0);
    const std::string b = random_text(rng, i % 3 == 1);
    const TermVector va = vectorize(a);
    const TermVector vb = vectorize(b);
    const double s = cosine_similarity(va, vb);
    ASSERT_NEAR(s, reference_cosine(as_map(va), as_map(vb)), 1e-12) << a << " / " << b;
    ASSERT_GE(s, 0.0);
    ASSERT_LE(s, 1.0 + 1e-15);
    // A vector built from the same text: identical visiting order, so the
    // result is 1.0 within rounding unless the vector is empty.
    const double self = cosine_similarity(va, vectorize(a));
    if (va.empty()) {
      ASSERT_EQ(self, 0.0);
    } else {
      ASSERT_NEAR(self, 1.0, 1e-15) << a;
    }
  }
}

// The similarity as defined, from the vectors' entries: A and D walk a's
// entries in order, B walks b's. Its result is exact, not approximate.
double reference_cosine_in_order(const TermVector& a, const TermVector& b) {
  if (a.empty() || b.empty()) return 0.0;
  std::map<std::string, double> b_weights;
  for (std::size_t k = 0; k < b.size(); ++k) b_weights.emplace(b.term(k), b.weight(k));
  double aa = 0.0, ab = 0.0, bb = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double w = a.weight(i);
    aa += w * w;
    if (const auto it = b_weights.find(std::string(a.term(i))); it != b_weights.end()) {
      ab += w * it->second;
    }
  }
  for (std::size_t k = 0; k < b.size(); ++k) bb += b.weight(k) * b.weight(k);
  const double denominator = std::sqrt(aa) * std::sqrt(bb);
  return denominator == 0.0 ? 0.0 : ab / denominator;
}

// Texts of hundreds of terms fill index groups, so lookups meet full groups,
// several candidates and absent terms. Terms share long prefixes and run
// from 2 to 40 bytes, across the word boundaries at 8 and 16 bytes; some
// repeat, so counts vary. Every similarity matches the definition exactly.
TEST(CosineSimilarity, LargeVectorsMatchTheDefinitionExactly) {
  std::mt19937 rng(31337);
  std::uniform_int_distribution<int> length(2, 40);
  std::uniform_int_distribution<int> letter(0, 2);
  std::vector<std::string> vocabulary;
  for (int i = 0; i < 600; ++i) {
    std::string term = "prefixofsixteen_";
    term.resize(static_cast<std::size_t>(length(rng)));
    for (char& c : term) {
      if (c == '_' || letter(rng) == 0) c = static_cast<char>('a' + letter(rng));
    }
    vocabulary.push_back(term);
  }
  std::uniform_int_distribution<std::size_t> pick(0, vocabulary.size() - 1);
  std::vector<TermVector> vectors;
  for (int t = 0; t < 12; ++t) {
    std::string text;
    const int terms = 50 + 40 * t;
    for (int i = 0; i < terms; ++i) text += vocabulary[pick(rng) % (200 + 30 * t)] + " ";
    vectors.push_back(vectorize(text));
  }
  for (const TermVector& a : vectors) {
    double best = 0.0;
    for (const TermVector& b : vectors) {
      const double expected = reference_cosine_in_order(a, b);
      ASSERT_EQ(cosine_similarity(a, b), expected) << a.size() << " / " << b.size();
      best = std::max(best, expected);
    }
    ASSERT_EQ(max_similarity(a, vectors), best);
  }
}

// Vectors whose offsets, counts or entry numbers pass the narrow limit take
// the wide layout. A small limit reaches it with small texts: every vector
// must still agree with the reference, and a wide vector compares exactly as
// its narrow twin does, against either kind.
TEST(Vectorize, WideLayoutAgreesWithNarrow) {
  std::mt19937 rng(4242);
  const std::uint64_t limits[] = {0, 1, 2, 7, 30, 64};
  std::vector<std::string> texts = {"", "go", "go go stop", "ΟΔΟΣ über Größe 漢字"};
  for (int i = 0; i < 300; ++i) texts.push_back(random_text(rng, i % 2 == 0));
  for (const std::uint64_t limit : limits) {
    std::vector<TermVector> narrow, wide;
    for (const std::string& text : texts) {
      narrow.push_back(vectorize(text));
      wide.push_back(vectorize(text, limit));
      const TermVector& n = narrow.back();
      const TermVector& w = wide.back();
      ASSERT_FALSE(n.wide()) << text;
      // The wide layout is taken by texts longer than the limit once
      // lower-cased; lower-casing can change the length, so only the clear
      // cases are asserted.
      if (!n.empty() && text.size() > 3 * limit) {
        ASSERT_TRUE(w.wide()) << limit << " " << text;
      }
      if (text.size() * 2 <= limit) {
        ASSERT_FALSE(w.wide()) << limit << " " << text;
      }
      ASSERT_EQ(as_map(w), reference_vectorize(text)) << "limit " << limit << " text " << text;
      ASSERT_EQ(w.size(), n.size());
      ASSERT_EQ(w.total(), n.total());
      for (std::size_t k = 0; k < n.size(); ++k) {
        ASSERT_EQ(w.term(k), n.term(k));
        ASSERT_EQ(w.count(k), n.count(k));
        ASSERT_EQ(w.find(n.term(k)), n.find(n.term(k)));
      }
      ASSERT_EQ(w.find("\x01"), std::nullopt);
    }
    for (std::size_t i = 0; i + 1 < texts.size(); i += 3) {
      const double expected = cosine_similarity(narrow[i], narrow[i + 1]);
      ASSERT_EQ(cosine_similarity(wide[i], wide[i + 1]), expected);
      ASSERT_EQ(cosine_similarity(wide[i], narrow[i + 1]), expected);
      ASSERT_EQ(cosine_similarity(narrow[i], wide[i + 1]), expected);
    }
    ASSERT_EQ(max_similarity(wide[3], narrow), max_similarity(narrow[3], wide));
  }
}

// A repeated term's count passes a small limit while the text stays short.
TEST(Vectorize, WideLayoutHoldsLargeCounts) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "go ";
  text += "stop";
  const TermVector w = vectorize(text, 255);
  ASSERT_TRUE(w.wide());
  ASSERT_EQ(w.count(0), 300u);
  EXPECT_EQ(*w.find("go"), 300.0 / 301.0);
  EXPECT_EQ(*w.find("stop"), 1.0 / 301.0);
  EXPECT_EQ(cosine_similarity(w, vectorize(text)), cosine_similarity(vectorize(text), w));
}

// The layout stays compact: the term bytes once, two 32-bit fields per
// entry and an index of at most 16 slots (5 bytes each) per 12 entries, plus
// one group and 8 bytes of padding; a text whose index grew while it was
// vectorised keeps that index, at most twice that size.
TEST(Vectorize, StorageIsSizedToTheTerms) {
  for (const int terms : {1, 11, 12, 13, 1000, 50000}) {
    std::string text;
    std::size_t term_bytes = 0;
    for (int i = 0; i < terms; ++i) {
      const std::string t = numbered_term(i);
      text += t + " " + t + " ";
      term_bytes += t.size();
    }
    const TermVector v = vectorize(text);
    ASSERT_EQ(v.size(), static_cast<std::size_t>(terms));
    const std::size_t groups = terms / 12 + 1;
    const std::size_t fixed = term_bytes + 8 * v.size() + 8;
    ASSERT_GE(v.storage_bytes(), fixed + 5 * 16 * groups) << terms;
    EXPECT_LE(v.storage_bytes(), fixed + 5 * 16 * 2 * groups) << terms;
    EXPECT_EQ((v.storage_bytes() - fixed) % (5 * 16), 0u) << terms;
    EXPECT_EQ(TermVector(v).storage_bytes(), v.storage_bytes());
  }
  EXPECT_EQ(vectorize("").storage_bytes(), 0u);
}

// The portable group scan reports every slot the exact one does, may add a
// slot just above a match, and reports free slots exactly.
TEST(TagGroup, PortableScanCoversTheExactOne) {
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 20000; ++i) {
    std::uint8_t tags[kGroupSlots];
    // Few distinct tags, so that matches are common.
    for (std::uint8_t& t : tags) {
      const int r = byte(rng);
      t = r < 64 ? kFreeTag : static_cast<std::uint8_t>(r % 5);
    }
    const auto tag = static_cast<std::uint8_t>(byte(rng) % 6);
    std::uint32_t exact = 0, free = 0;
    for (std::size_t k = 0; k < kGroupSlots; ++k) {
      if (tags[k] == tag) exact |= 1u << k;
      if (tags[k] == kFreeTag) free |= 1u << k;
    }
    for (const GroupScan scan : {scan_group(tags, tag), scan_group_portable(tags, tag)}) {
      ASSERT_EQ(scan.free, free);
      ASSERT_EQ(scan.candidates & exact, exact);
      ASSERT_EQ(scan.candidates & free, 0u);
      // An extra candidate sits above a true match within its 8-slot word.
      for (std::uint32_t extra = scan.candidates & ~exact; extra != 0; extra &= extra - 1) {
        const int k = std::countr_zero(extra);
        const std::uint32_t below = ((1u << k) - 1) & (k >= 8 ? 0xFF00u : 0x00FFu);
        ASSERT_NE(exact & below, 0u) << k;
      }
    }
    ASSERT_EQ(scan_group(tags, tag).candidates & ~exact, 0u);
  }
}

}  // namespace
}  // namespace veltar::loop_breaker
