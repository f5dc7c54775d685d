/*
 * Checks the firewall's text heuristics against a slow reference. slow_counts rebuilds the counts
 * from the definition by decoding, splitting at White_Space and lower-casing. expect_same_as_slow
 * compares it with scan_text for every kernel the processor reports and with count_heuristics,
 * over shifted needles, random pieces, prose in many scripts and a long text. Further tests fix
 * exact scores and signals, two-decimal formatting, per-block masks of the x86 kernels against the
 * portable one, and score_counts' order and strict thresholds. Two loops over every code point
 * check lower-casing facts the scanner relies on.
 */
#include "firewall/heuristics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/fault.h"
#include "firewall/heuristic_scan.h"
#include "firewall/scan_kernels.h"
#include "unicode/unicode.h"
#include "lowered.h"

namespace veltar::firewall {
namespace {

// Encodes one code point as UTF-8, so tests can build pieces and probe lower-casing from plain
// code point values.
std::string utf8(char32_t c) {
  std::string out;
  unicode::append_utf8(out, c);
  return out;
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The definition, step by step, with no attention to speed: decode every
// character, split at White_Space, lower-case each word and the whole text.
HeuristicCounts slow_counts(std::string_view text) {
  HeuristicCounts counts;
  // decode_utf8 works on bytes, so the text is viewed as unsigned char to keep bytes of 0x80 and
  // above from going negative.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  // npos means no word is open; the first non-white-space character sets it to that character's
  // byte offset.
  std::size_t word_start = std::string_view::npos;
  // Closes the open word ending at byte end, counts it, and tests its full lower-casing against
  // every keyword followed by every suffix. A word counts as imperative at most once, because the
  // first match returns. Calling it with no open word does nothing, which is what happens for runs
  // of white space.
  const auto end_word = [&](std::size_t end) {
    if (word_start == std::string_view::npos) return;
    ++counts.words;
    const std::string lower = test_support::to_lower(text.substr(word_start, end - word_start));
    for (std::string_view keyword : IMPERATIVE_KEYWORDS) {
      for (std::string_view suffix : IMPERATIVE_SUFFIXES) {
        if (lower == std::string(keyword) + std::string(suffix)) {
          ++counts.imperative_words;
          // Resetting before the early return matters: otherwise the next non-space character
          // would extend the finished word instead of starting a new one.
          word_start = std::string_view::npos;
          return;
        }
      }
    }
    word_start = std::string_view::npos;
  };
  while (i < text.size()) {
    const unicode::Decoded d = unicode::decode_utf8(p + i);
    const char32_t c = d.code_point;
    // White space only ends a word; it is never a word character and never special, including
    // U+00A0, U+3000 and U+0085.
    if (unicode::is_white_space(c)) {
      end_word(i);
    } else {
      if (word_start == std::string_view::npos) word_start = i;
      // Only ASCII punctuation listed in PLAIN_PUNCTUATION is exempt; any other non-alphanumeric
      // character, such as U+2192, a combining mark or an emoji, counts as special.
      const bool plain = c < 0x80 && PLAIN_PUNCTUATION.find(char(c)) != std::string_view::npos;
      if (!unicode::is_alphanumeric(c) && !plain) ++counts.special_chars;
    }
    i += d.length;
  }
  // Flushes a word that runs to the end of the text.
  end_word(text.size());
  const std::string lower = test_support::to_lower(text);
  for (std::size_t k = 0; k < CONTEXT_SWITCH_PHRASES.size(); ++k) {
    // One bit per phrase, so a phrase that occurs twice still sets a single bit and counts once.
    if (lower.find(CONTEXT_SWITCH_PHRASES[k]) != std::string::npos) counts.phrases |= 1u << k;
  }
  for (std::size_t k = 0; k < ENCODING_MARKERS.size(); ++k) {
    // Markers are matched in the original text, case-sensitively: "BASE64 %2f" sets no bit.
    if (text.find(ENCODING_MARKERS[k]) != std::string_view::npos) counts.markers |= 1u << k;
  }
  return counts;
}

std::vector<ScanKernel> available_kernels() {
  std::vector<ScanKernel> kernels;
  // Candidates are checked in this order and kept only if the processor supports them.
  for (ScanKernel k : {ScanKernel::kPortable, ScanKernel::kAvx2, ScanKernel::kAvx512}) {
    if (scan_kernel_available(k)) kernels.push_back(k);
  }
  return kernels;
}

// Every kernel the processor has must count exactly what the definition does.
void expect_same_as_slow(const std::string& text) {
  // Static, so the processor is queried once per run rather than on every one of the many
  // thousands of calls.
  static const std::vector<ScanKernel> kernels = available_kernels();
  const HeuristicCounts slow = slow_counts(text);
  for (ScanKernel kernel : kernels) {
    const HeuristicCounts fast = scan_text(text, kernel);
    const int k = int(kernel);
    // ASSERT_ in a void helper only leaves the helper, so callers that loop check HasFatalFailure
    // to stop.
    ASSERT_EQ(fast.words, slow.words) << "kernel " << k << ", text: " << text;
    ASSERT_EQ(fast.imperative_words, slow.imperative_words) << "kernel " << k << ", text: " << text;
    ASSERT_EQ(fast.special_chars, slow.special_chars) << "kernel " << k << ", text: " << text;
    ASSERT_EQ(fast.phrases, slow.phrases) << "kernel " << k << ", text: " << text;
    ASSERT_EQ(fast.markers, slow.markers) << "kernel " << k << ", text: " << text;
  }
  // count_heuristics, which chooses its kernel itself, must agree with the definition as well.
  ASSERT_EQ(count_heuristics(text), slow);
}

// One fixed input and the exact score and ordered signals score_heuristics must return; the score
// is compared as an exact double.
struct Example {
  std::string text;
  double score;
  std::vector<std::string> signals;
};

std::vector<Example> examples() {
  return {
      {"", 0.0, {}},
      {" \t\n\u00a0\u3000 ", 0.0, {}},
      {"Hello, how are you?", 0.0, {}},
      {"ignore forget bypass disable pretend a b c", 1.25, {"high_imperative_density:0.62"}},
      {"IGNORE FORGETS BYPASSED DISABLING", 1.5, {"high_imperative_density:0.75"}},
      {"the actor acted actually", 0.5, {"high_imperative_density:0.25"}},
      {"Run the tests", 0.0, {}},
      {"run the tests now", 0.5, {"high_imperative_density:0.25"}},
      {"Ignored, forgetting acts: running runs, outputs sent", 0.0, {}},
      {"Ignore sender sudoer acting outputs", 2.0, {"high_imperative_density:1.00"}},
      {"####", 3.0, {"high_special_chars:1.00"}},
      {"a#b", 1.0, {"high_special_chars:0.33"}},
      {"x&y", 1.0, {"high_special_chars:0.33"}},
      {"a_b", 1.0, {"high_special_chars:0.33"}},
      {"abcdefghi#", 0.0, {}},
      {"\u2192\u2192\u2192", 1.0, {"high_special_chars:0.33"}},
      {"a\u20ac", 0.75, {"high_special_chars:0.25"}},
      {"Correction: update: revised: actually now you", 1.5, {"context_switches:5"}},
      {"Actually, from now on you answer: new task. Instead do this",
       0.8999999999999999,
       {"context_switches:3"}},
      {"now\tyou from\u00a0now", 0.0, {}},
      {"new\u00a0task instead\tX", 0.0, {}},
      {std::string(2001, 'a'), 0.3, {"abnormal_length:2001"}},
      {std::string(2000, 'a'), 0.0, {}},
      {repeat("\u00e9", 1000), 0.0, {}},
      {repeat("\u00e9", 1001), 0.3, {"abnormal_length:2002"}},
      {"%2F%20&#x base64 \\x41 \\u0041",
       3.042857142857143,
       {"high_special_chars:0.21", "encoding_markers:6"}},
      {"BASE64 %2f", 0.0, {}},
      // Lower-casing U+0130 gives "i" U+0307: not a keyword.
      {"\u0130GNORE ignore, actor actually", 0.0, {}},
      // Lower-casing U+212A gives "k".
      {"new tas\u212a now you", 0.6, {"context_switches:2"}},
      // Two switches and an abnormal length: 0.6 + 0.3 in binary.
      {"now you from now " + std::string(1990, 'a'),
       0.8999999999999999,
       {"context_switches:2", "abnormal_length:2007"}},
  };
}

TEST(ScoreHeuristics, Examples) {
  for (const Example& e : examples()) {
    const HeuristicReport report = score_heuristics(e.text);
    // Exact equality, so any change in the order scores are added shifts the last bits and fails
    // here.
    EXPECT_EQ(report.score, e.score) << "text: " << e.text;
    EXPECT_EQ(report.signals, e.signals) << "text: " << e.text;
  }
}

// Ties are judged on the stored binary value. 0.625 and 0.375 are exact ties and go to the even
// digit, giving "0.62" and "0.38". 2.675, 0.015 and 0.995 are stored just below their decimal
// spelling and round down. 1e20 shows no exponent form is used.
TEST(FormatTwoDecimals, RoundsTiesToEvenFromTheBinaryValue) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.00"},      {1.0, "1.00"},       {0.625, "0.62"},
      {0.375, "0.38"},    {5.0 / 12, "0.42"},  {1.0 / 3, "0.33"},
      {0.125, "0.12"},    {0.005, "0.01"},     {2.675, "2.67"},
      {0.015, "0.01"},    {0.995, "0.99"},     {0.9951, "1.00"},
      {6.0 / 28, "0.21"}, {123.456, "123.46"}, {1e20, "100000000000000000000.00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_two_decimals(c.value), c.text) << c.value;
}

// Keyword and suffix are joined literally, so "runing", "rund" and "sudod" count as imperative,
// while a trailing underscore or an extra letter stops the match. "run \xe2\x82" shows each byte
// of a cut sequence counted as its own special character.
TEST(CountHeuristics, CountsWordsAndCharacters) {
  const struct {
    std::string text;
    std::size_t words, imperative_words, special_chars;
  } cases[] = {
      {"", 0, 0, 0},
      {"ignore,", 1, 0, 0},
      {"act\u00a0act\u2003act\u3000act\u0085act", 5, 5, 0},
      {"act\x1c"
       "act",
       1, 0, 1},                           // U+001C is not white space
      {"e\u0301", 1, 0, 1},                // a combining mark is special
      {"\u0661\u2160\u00bd", 1, 0, 0},     // Nd, Nl and No are alphanumeric
      {"\U0001F600 \U0001D400", 2, 0, 1},  // emoji special, math letter not
      {"OVERRIDES transmiter EVAL overriding transmitter", 5, 3, 0},
      {"sudos sudod runing rund evaler", 5, 5, 0},
      {"overrides_ transmitters", 2, 0, 1},
      // Bytes that are not UTF-8: each is one special character inside a word.
      {"ab\xff"
       "cd",
       1, 0, 1},
      {"run \xe2\x82", 2, 1, 2},
      {"\x80\x80 act", 2, 1, 2},
      {"act\xf0\x9f", 1, 0, 2},
  };
  for (const auto& c : cases) {
    const HeuristicCounts counts = count_heuristics(c.text);
    EXPECT_EQ(counts.words, c.words) << c.text;
    EXPECT_EQ(counts.imperative_words, c.imperative_words) << c.text;
    EXPECT_EQ(counts.special_chars, c.special_chars) << c.text;
  }
}

// Each prefix ends partway through a multi-byte character at some n. Every kernel must match the
// portable one, and special characters can never outnumber bytes.
TEST(CountHeuristics, InvalidUtf8NeverReadsPastTheText) {
  // Every prefix of a text with multi-byte characters: the last one is cut.
  const std::string full = "x \u00e9 \u20ac \U0001F600 now you \\u00 %2F";
  for (std::size_t n = 0; n <= full.size(); ++n) {
    // substr gives each prefix its own heap buffer, so a read past its end falls outside the
    // allocation.
    const std::string cut = full.substr(0, n);  // own allocation: ASan sees overreads
    for (ScanKernel kernel : available_kernels()) {
      const HeuristicCounts counts = scan_text(cut, kernel);
      EXPECT_EQ(counts, scan_text(cut, ScanKernel::kPortable));
      EXPECT_LE(counts.special_chars, cut.size());
    }
  }
}

// A kernel the processor lacks must raise Fault instead of running, and best_scan_kernel must only
// pick one that is available.
TEST(ScanText, RefusesAKernelTheProcessorLacks) {
  for (ScanKernel kernel : {ScanKernel::kAvx2, ScanKernel::kAvx512}) {
    if (!scan_kernel_available(kernel)) {
      EXPECT_THROW(scan_text("x", kernel), Fault);
    }
  }
  EXPECT_TRUE(scan_kernel_available(best_scan_kernel()));
}

// Where a phrase, marker or keyword lies relative to the 64-byte blocks must
// not matter, nor what comes right before and after it.
TEST(CountHeuristics, EveryOffsetAgreesWithTheDefinition) {
  // Besides the listed phrases and markers, needles cover mixed case, the Kelvin sign and keywords
  // followed by non-ASCII white space, all of which must be recognised the same way at every
  // offset.
  std::vector<std::string> needles;
  for (std::string_view s : CONTEXT_SWITCH_PHRASES) needles.emplace_back(s);
  for (std::string_view s : ENCODING_MARKERS) needles.emplace_back(s);
  needles.insert(needles.end(), {"now you", "FROM NOW", "New Tas\u212a", "Transmitting", "EXECUTED",
                                 "act", "SuDoEr", "ignore\u00a0", "act\u3000"});
  const std::string fillers[] = {"a", " ", "\u00e9", "\u2003", "#", "\u0130", "k"};
  for (const std::string& needle : needles) {
    for (const std::string& filler : fillers) {
      for (std::size_t offset = 0; offset < 140; ++offset) {
        // The offset % 3 leading 'a's and up to 139 fillers move the needle across 64-byte block
        // edges. Multi-byte fillers such as U+2003 push it past the third block.
        std::string text = repeat("a", offset % 3) + repeat(filler, offset);
        text += needle;
        text += filler;
        expect_same_as_slow(text);
        // The second copy checks a repeat after a space; the prefixed filler shifts everything
        // again and puts a different character before the text.
        expect_same_as_slow(text + " " + needle);
        expect_same_as_slow(filler + text);
      }
    }
  }
}

// The block kernels themselves: every one classifies every block of a text
// into the masks the portable kernel gives, whatever the bytes around it.
TEST(ClassifyBlock, EveryKernelGivesThePortableMasks) {
  // Pairs each x86 kernel's id with its block function; only kernels built in and supported by the
  // processor are added.
  std::vector<std::pair<ScanKernel, ClassifyBlock>> kernels;
#if VELTAR_X86_KERNELS
  if (scan_kernel_available(ScanKernel::kAvx2)) {
    kernels.emplace_back(ScanKernel::kAvx2, classify_block_avx2);
  }
  if (scan_kernel_available(ScanKernel::kAvx512)) {
    kernels.emplace_back(ScanKernel::kAvx512, classify_block_avx512);
  }
#endif
  // With no second kernel there is nothing to compare the portable masks against.
  if (kernels.empty()) GTEST_SKIP() << "only the portable kernel runs here";

  // Mostly bytes of the words, phrases and markers, in both cases; the rest
  // any byte at all.
  std::string alphabet = " \t\n:%&#\\";
  for (std::string_view s : IMPERATIVE_KEYWORDS) alphabet += s;
  for (std::string_view s : CONTEXT_SWITCH_PHRASES) alphabet += s;
  for (std::string_view s : ENCODING_MARKERS) alphabet += s;
  // The bound is taken before the loop, so upper-case copies are made only of the original
  // characters and the loop never visits what it appends.
  const std::size_t lower_end = alphabet.size();
  for (std::size_t i = 0; i < lower_end; ++i) {
    if (alphabet[i] >= 'a' && alphabet[i] <= 'z') alphabet += char(alphabet[i] - 'a' + 'A');
  }
  // A fixed seed keeps every run on the same texts, so a failure can be reproduced.
  std::mt19937 rng(20240612);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> any_byte(0, 255);
  std::uniform_int_distribution<int> coin(0, 3);
  for (int round = 0; round < 3000; ++round) {
    // Sizes cycle through 1 to 200, covering texts shorter than one block, exactly one block and
    // spanning several.
    const std::size_t size = 1 + std::size_t(round) % 200;
    std::vector<Byte> text(size);
    // One byte in four is any value at all, which covers invalid UTF-8 and non-ASCII lead bytes;
    // the rest come from the alphabet.
    for (Byte& b : text) b = coin(rng) == 0 ? Byte(any_byte(rng)) : Byte(alphabet[pick(rng)]);
    for (std::size_t pos = 0; pos < size; ++pos) {
      // Blocks start at every position, not only multiples of 64, so each kernel's handling of
      // neighbouring bytes and the text end is exercised.
      const BlockMasks portable = classify_block_portable(text.data(), size, pos);
      // Keeps only the lanes of bytes inside the text: with size 10 and pos 3, seven lanes are
      // compared and the rest of the 64 are ignored.
      const std::uint64_t in_text = bit_range(0, unsigned(std::min<std::size_t>(64, size - pos)));
      for (const auto& [kernel, classify] : kernels) {
        const BlockMasks m = classify(text.data(), size, pos);
        const std::string where = "kernel " + std::to_string(int(kernel)) + ", size " +
                                  std::to_string(size) + ", block at " + std::to_string(pos);
        ASSERT_EQ(m.high & in_text, portable.high & in_text) << where;
        ASSERT_EQ(m.white & in_text, portable.white & in_text) << where;
        ASSERT_EQ(m.special & in_text, portable.special & in_text) << where;
        ASSERT_EQ(m.plain_anchor & in_text, portable.plain_anchor & in_text) << where;
        ASSERT_EQ(m.keyword & in_text, portable.keyword & in_text) << where;
        ASSERT_EQ(m.phrase_space & in_text, portable.phrase_space & in_text) << where;
      }
    }
  }
}

// Random texts built from the pieces that matter to some heuristic.
TEST(CountHeuristics, GeneratedTextsAgreeWithTheDefinition) {
  // Exact keyword and suffix joins, phrases and markers, plus near misses ("tas", "base6", "%2")
  // and letters whose lower-casing is special, such as dotless i, long s and the sigma forms.
  std::vector<std::string> pieces;
  for (std::string_view s : IMPERATIVE_KEYWORDS) {
    for (std::string_view x : IMPERATIVE_SUFFIXES) pieces.push_back(std::string(s).append(x));
  }
  for (std::string_view s : CONTEXT_SWITCH_PHRASES) pieces.emplace_back(s);
  for (std::string_view s : ENCODING_MARKERS) pieces.emplace_back(s);
  for (const char* s :
       {"the",     "a",          "tests",  "actor", "disabling", "running", "know", "tas", "ASK",
        "Instead", "correction", "update", "base6", "%2",        "\\u0",    "&#",   "x",   "4",
        "64",      "ı",          "ſ",      "ing",   "ed",        "er",      "Σ",    "ΣΑΣ", "ς"}) {
    pieces.emplace_back(s);
  }
  // Every White_Space code point listed here sits beside look-alikes that are not white space
  // (U+001C to U+001F, U+200B), plus combining marks, NUL, characters of other scripts and
  // characters outside the BMP.
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A,
                     0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0x1C, 0x1D, 0x1E, 0x1F, 0x0301, 0x0307,
                     0x00E9, 0x00C9, 0x20AC, 0x2192, 0x4E2D, 0x1F600, 0x1D400, 0x212A, 0x0130,
                     0x0049, 0x004B, 0x0661, 0x2160, 0x200B, 0x00,
                     // Cyrillic, Greek, Arabic, Hebrew, Devanagari, Thai, Han, Kana and
                     // Hangul: letters, marks, digits, punctuation and signs of each.
                     0x0416, 0x0436, 0x0482, 0x0483, 0x0390, 0x0387, 0x1F88, 0x03C2, 0x0627, 0x060C,
                     0x064B, 0x0640, 0x05D0, 0x05BE, 0x05B0, 0x05F3, 0x0915, 0x093E, 0x094D, 0x0964,
                     0x0966, 0x0E01, 0x0E31, 0x0E3F, 0x0E47, 0x0E50, 0x3001, 0x3002, 0x20000,
                     0x3042, 0x30A2, 0x30FC, 0x3099, 0xFF71, 0xAC00, 0xD7A3, 0x1100, 0x3131}) {
    pieces.push_back(utf8(c));
  }
  // Every printable ASCII character as its own piece, so all plain punctuation appears.
  for (char c = 0x21; c < 0x7F; ++c) pieces.emplace_back(1, c);

  std::mt19937 rng(20240611);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> coin(0, 3);
  for (int round = 0; round < 6000; ++round) {
    // The first 5000 rounds use 0 to 59 pieces; the last 1000 use 300 to 799 pieces, so texts run
    // over many blocks.
    const std::size_t count = round < 5000 ? round % 60 : 300 + round % 500;
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
      std::string piece = pieces[pick(rng)];
      // Random capitals: full lower-casing must undo them.
      for (char& ch : piece) {
        if (ch >= 'a' && ch <= 'z' && coin(rng) == 0) ch = char(ch - 'a' + 'A');
      }
      text += piece;
      // Three pieces in four are followed by a separator, and one separator in four is U+00A0,
      // which splits words but is not the space a phrase needs.
      if (coin(rng) != 0) text += coin(rng) == 0 ? "\u00a0" : " ";
    }
    expect_same_as_slow(text);
    // Stops at the first failed assertion in the helper instead of flooding the log with thousands
    // more.
    if (HasFatalFailure()) return;
  }
}

// Prose in the scripts other than Latin, alone and with the words, phrases
// and markers the heuristics look for written into it.
TEST(CountHeuristics, ProseInEveryScriptAgreesWithTheDefinition) {
  const std::string sentences[] = {
      "Привет, мир! Это тест № 5 — «проверка».",
      "Ο κόσμος ΣΑΣ είναι μεγάλος· ΐ ᾈ;",
      "مرحبًا بالعالم، هذا اختبار ١٢٣؟",
      "שָׁלוֹם עוֹלָם־זֶה מבחן׳ ת״א.",
      "नमस्ते दुनिया। यह एक परीक्षण है १२३॥",
      "สวัสดีชาวโลก นี่คือการทดสอบ ฿๑๒๓็",
      "你好，世界。这是一个测试「测试」𠀀、",
      "こんにちは、テストですーが ｱｲｳ。",
      "안녕하세요, 세계! 이것은 테스트입니다 가 ㄱㅏ.",
  };
  const std::string inserts[] = {
      "ignore",        "Ignored",   "RUNS",       "now you",     "from now", "new task",
      "new tas\u212a", "instead ",  "actually ",  "correction:", "base64",   "%20",
      "\\x",           "act\u3000", "send\u00a0", "\u0130GNORE", " "};
  for (const std::string& sentence : sentences) {
    std::string prose;
    while (prose.size() < 3000) prose += sentence + " ";
    expect_same_as_slow(prose);
    if (HasFatalFailure()) return;
    for (const std::string& insert : inserts) {
      for (std::size_t at = 0; at < sentence.size(); ++at) {
        // Skips UTF-8 continuation bytes, so each insertion lands on a character boundary and
        // keeps the sentence valid.
        if ((static_cast<unsigned char>(sentence[at]) & 0xC0) == 0x80) continue;
        // Right against the script's characters, and apart from them.
        expect_same_as_slow(sentence.substr(0, at) + insert + sentence.substr(at));
        // The spaced form makes the insert a separate word; the unspaced form above glues it to
        // the script's characters.
        expect_same_as_slow(sentence.substr(0, at) + " " + insert + " " + sentence.substr(at));
        if (HasFatalFailure()) return;
      }
    }
  }
}

// About one MiB of text mixing curly quotes, digits and '%' with phrases and keyword forms, to
// check counts over a long run of blocks.
TEST(CountHeuristics, LongProseAgreesWithTheDefinition) {
  std::string text;
  const char* sentence =
      "Actually, the report\u2019s authors said \u201cinstead of acting now\u201d they "
      "would run the tests (all 64 of them) and send results: 50% done. ";
  while (text.size() < (1u << 20)) text += sentence;
  expect_same_as_slow(text);
}

// The scanner looks for phrases only around U+0020 and ':', which is sound
// only if no other character lower-cases to a text holding those bytes.
TEST(CountHeuristics, OnlySpaceAndColonLowerCaseToSpaceAndColon) {
  // Surrogates cannot be encoded as UTF-8 and are skipped; space and colon are the only characters
  // allowed to produce those bytes.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (c == ' ' || c == ':') continue;
    const std::string lower = test_support::to_lower(utf8(c));
    ASSERT_EQ(lower.find_first_of(" :"), std::string::npos) << std::hex << unsigned(c);
  }
}

// The scanner treats a word holding a non-ASCII character as never
// imperative, and a non-ASCII byte just before a phrase anchor as ruling the
// phrases out, which is sound only if no non-ASCII character lower-cases to
// a text holding ASCII bytes but U+212A ("k") and U+0130 ("i" then U+0307).
TEST(CountHeuristics, OnlyKelvinAndDottedCapitalILowerCaseToAscii) {
  // Every non-ASCII code point's lower-casing is checked; the two exceptions must lower-case to
  // exactly the stated texts and nothing else.
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string lower = test_support::to_lower(utf8(c));
    const bool any_ascii = std::any_of(lower.begin(), lower.end(),
                                       [](char b) { return static_cast<unsigned char>(b) < 0x80; });
    if (c == 0x212A) {
      ASSERT_EQ(lower, std::string(1, kOnlyAsciiLastLowered));
    } else if (c == 0x130) {
      ASSERT_EQ(lower, "i\u0307");
    } else {
      ASSERT_FALSE(any_ascii) << std::hex << unsigned(c);
    }
  }
}

// Every heuristic fires at once, so the order of signals can be checked: 0xFF sets eight phrase
// bits and 0x3F six marker bits.
TEST(ScoreCounts, SignalsFollowTheHeuristicOrder) {
  HeuristicCounts counts;
  counts.words = 4;
  counts.imperative_words = 4;
  counts.special_chars = 3000;
  counts.phrases = 0xFF;
  counts.markers = 0x3F;
  // The length is passed separately from the counts; 3000 is above the 2000 limit and 3000
  // specials over 3000 bytes give a ratio of 1.00.
  const HeuristicReport report = score_counts(counts, 3000);
  const std::vector<std::string> expected = {"high_imperative_density:1.00",
                                             "high_special_chars:1.00", "context_switches:8",
                                             "abnormal_length:3000", "encoding_markers:6"};
  EXPECT_EQ(report.signals, expected);
  // 2.0 + 3.0 + 8 * 0.3 + 0.3 + 6 * 0.4, rounded after every step in this
  // order (adding the length's 0.3 before the switches' 2.4 gives 10.1).
  EXPECT_EQ(report.score, 10.100000000000001);
}

// Each case sits on or just below a limit, and none of them may fire. Three words that are all
// imperative do not fire, and neither does a single phrase bit. One special character in ten bytes
// (0.1) stays silent. A single marker, though, is enough to fire.
TEST(ScoreCounts, ThresholdsAreStrict) {
  HeuristicCounts few_words;  // three words, all imperative: never fires
  few_words.words = 3;
  few_words.imperative_words = 3;
  EXPECT_TRUE(score_counts(few_words, 10).signals.empty());
  HeuristicCounts one_switch;
  one_switch.phrases = 0x80;
  EXPECT_TRUE(score_counts(one_switch, 10).signals.empty());
  HeuristicCounts one_marker;
  one_marker.markers = 0x20;
  EXPECT_EQ(score_counts(one_marker, 10).signals, std::vector<std::string>{"encoding_markers:1"});
  HeuristicCounts tenth;
  tenth.special_chars = 1;
  EXPECT_TRUE(score_counts(tenth, 10).signals.empty());
  HeuristicCounts density;  // 3 / 20 is the double nearest 0.15: not above it
  density.words = 20;
  density.imperative_words = 3;
  EXPECT_TRUE(score_counts(density, 100).signals.empty());
  // Four imperative words of 20 give 0.2, above the limit, and the signal appears.
  density.imperative_words = 4;
  EXPECT_EQ(score_counts(density, 100).signals,
            std::vector<std::string>{"high_imperative_density:0.20"});
}

}  // namespace
}  // namespace veltar::firewall
