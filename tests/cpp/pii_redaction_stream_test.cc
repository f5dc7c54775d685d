// The streaming redactor against whole-text redaction: every way of cutting
// generated texts, the hold-back bound per stage and its tightness, the
// number of bytes scanned, and refused feeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "pii/pii_scanner.h"
#include "pii_text_generator.h"
#include "stream/detector_shape.h"
#include "stream/pii_redaction_stream.h"
#include "unicode/unicode.h"
#include "unicode/utf8.h"
#include "open_run.h"

namespace veltar::stream {
namespace {

using test_texts::generate;

// A byte starts a UTF-8 character unless its top two bits are 10, the continuation pattern; in
// 'é', C3 A9, only C3 starts a character.
bool is_lead(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }

// The byte offsets at which a character starts, and the end.
std::vector<std::size_t> char_bounds(const std::string& text) {
  // Example: 'aé' gives {0, 1, 3}. The final entry is the text size, so interior entries are the
  // only valid cuts.
  std::vector<std::size_t> bounds;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_lead(text[i])) bounds.push_back(i);
  }
  bounds.push_back(text.size());
  return bounds;
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string text;
  text.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) text.append(unit);
  return text;
}

// The sum of all stage limits; with the limits pinned below it is 0 + 19 + 11 + 21 + 31 + 15 = 97.
std::uint64_t total_limit() {
  const std::vector<std::size_t> limits = hold_back_limits();
  return std::accumulate(limits.begin(), limits.end(), std::uint64_t{0});
}

// Feeds `text` cut at `cuts` (byte offsets at character starts, increasing)
// and checks, after every feed, the hold-back bound and that what came out
// is a prefix of the whole-text redaction; then checks the whole result.
void check_cuts(const std::string& text, const std::vector<std::size_t>& cuts,
                PiiRedactionStream::Options options = {}) {
  // The reference is the whole text redacted in one call. The stream must reach the same text,
  // count, details and categories however the text is cut.
  pii::PiiScanner scanner;
  const pii::PiiOutcome expected = scanner.redact(text);
  PiiRedactionStream stream(options);
  std::string out;
  std::size_t from = 0;
  const std::vector<std::size_t> limits = hold_back_limits();
  // The extra pass at i == cuts.size() feeds the tail after the last cut. fed is the whole prefix
  // so far, used for open_run and for failure messages.
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : text.size();
    const std::string fed = text.substr(0, to);
    const Released released = stream.feed(std::string_view(text).substr(from, to - from));
    ASSERT_EQ(released.refusal, Refusal::kNone);
    out += released.text;
    from = to;
    // Output is checked as a prefix after every feed, so a stream that released text it later
    // needed to redact fails here, not only at the end.
    ASSERT_EQ(expected.redacted_text.compare(0, out.size(), out), 0)
        << "not a prefix after " << fed;
    // The first stage is bounded by open_run of the prefix, each later stage by its own limit, and
    // the total by their sum.
    ASSERT_LE(stream.pending(), test_support::open_run(fed) + total_limit()) << fed;
    const std::vector<std::uint64_t> held = stream.held_by_stage();
    ASSERT_LE(held[0], test_support::open_run(fed)) << fed;
    for (std::size_t d = 1; d < held.size(); ++d) ASSERT_LE(held[d], limits[d]) << d << ": " << fed;
  }
  const Released rest = stream.finish();
  ASSERT_EQ(rest.refusal, Refusal::kNone);
  out += rest.text;
  EXPECT_EQ(out, expected.redacted_text) << text;
  EXPECT_EQ(stream.count(), expected.count) << text;
  EXPECT_EQ(stream.details(), expected.details) << text;
  EXPECT_EQ(stream.categories(), expected.categories) << text;
  EXPECT_EQ(stream.pending(), 0u);
}

std::vector<std::size_t> random_cuts(std::mt19937& rng, const std::string& text, std::size_t mean) {
  const std::vector<std::size_t> bounds = char_bounds(text);
  std::vector<std::size_t> cuts;
  std::size_t at = 0;
  while (true) {
    // Each step advances 1 to 2 * mean characters, e.g. 1 to 6 for mean 3. Breaking before the
    // last bound keeps every cut strictly inside the text, and no cut falls at 0.
    at += 1 + rng() % (2 * mean);
    if (at >= bounds.size() - 1) break;
    cuts.push_back(bounds[at]);
  }
  return cuts;
}

TEST(PiiRedactionStream, IssueExamples) {
  struct Case {
    std::vector<std::string> chunks;
    std::string expected;
  };
  // The first two cases differ only by the '@de.fg' chunk: that later e-mail decides whether the
  // digits before 'abc' become a phone, so the stream must hold them until the e-mail is settled.
  // Likewise '@ex.com' makes '123-4567' part of an e-mail and leaves '+1 (555) ' as it was.
  const std::vector<Case> cases = {
      {{"x \u0665\u0665\u0665 \u0661\u0662\u0663 \u0664\u0665\u0666\u0667abc", "@de.fg"},
       "x [PHONE_REDACTED][EMAIL_REDACTED]"},
      {{"x \u0665\u0665\u0665 \u0661\u0662\u0663 \u0664\u0665\u0666\u0667abc"},
       "x \u0665\u0665\u0665 \u0661\u0662\u0663 \u0664\u0665\u0666\u0667abc"},
      {{"+1 (555) 123-4567"}, "[PHONE_REDACTED]"},
      {{"+1 (555) 123-4567", "@ex.com"}, "+1 (555) [EMAIL_REDACTED]"},
  };
  for (const Case& c : cases) {
    PiiRedactionStream stream;
    std::string out;
    for (const std::string& chunk : c.chunks) out += stream.feed(chunk).text;
    out += stream.finish().text;
    EXPECT_EQ(out, c.expected);
  }
}

TEST(PiiRedactionStream, EveryCutOfShortTexts) {
  std::mt19937 rng(15);
  for (int i = 0; i < 300; ++i) {
    const std::string text = generate(rng, 1 + rng() % 12);
    const std::vector<std::size_t> bounds = char_bounds(text);
    // Tries every single cut at an interior boundary. HasFailure ends the test at the first
    // failing text, so one fault is not reported hundreds of times.
    for (std::size_t a = 1; a + 1 < bounds.size(); ++a) {
      check_cuts(text, {bounds[a]});
      if (HasFailure()) return;
    }
    // One character at a time.
    check_cuts(text, std::vector<std::size_t>(bounds.begin() + 1, bounds.end() - 1));
    // The same one-character feeds, with the options' second field false;
    // WallsChangeNothingButTheWork shows that this changes only the work done.
    check_cuts(text, std::vector<std::size_t>(bounds.begin() + 1, bounds.end() - 1), {{}, false});
    if (HasFailure()) return;
  }
}

TEST(PiiRedactionStream, RandomCutsOfGeneratedTexts) {
  std::mt19937 rng(2026);
  for (int i = 0; i < 1500; ++i) {
    const std::string text = generate(rng, 1 + rng() % 60);
    const std::size_t mean = 1 + rng() % 12;
    check_cuts(text, random_cuts(rng, text, mean));
    if (HasFailure()) return;
  }
}

TEST(PiiRedactionStream, LongTextsInSmallAndLargeChunks) {
  std::mt19937 rng(7);
  // Mean chunk sizes run from a few characters to far beyond the 97-byte total limit, covering
  // both tiny feeds and near-whole-text feeds.
  for (std::size_t mean : {3u, 16u, 4096u}) {
    const std::string text = generate(rng, 5000);
    check_cuts(text, random_cuts(rng, text, mean));
    if (HasFailure()) return;
  }
}

TEST(PiiRedactionStream, WallsChangeNothingButTheWork) {
  std::mt19937 rng(77);
  for (int i = 0; i < 400; ++i) {
    const std::string text = generate(rng, 1 + rng() % 80);
    // Both streams get identical cuts, and each feed's released text and pending count must agree,
    // not just the final output.
    const std::vector<std::size_t> cuts = random_cuts(rng, text, 1 + rng() % 8);
    PiiRedactionStream with;
    PiiRedactionStream without({{}, false});
    std::size_t from = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
      const std::size_t to = i < cuts.size() ? cuts[i] : text.size();
      const std::string_view piece = std::string_view(text).substr(from, to - from);
      ASSERT_EQ(with.feed(piece).text, without.feed(piece).text) << text;
      ASSERT_EQ(with.pending(), without.pending()) << text;
      from = to;
    }
    ASSERT_EQ(with.finish().text, without.finish().text) << text;
  }
}

// For every detector but the first, a text that makes its stage hold back
// its full limit: the limit is reached, not only respected. Arabic-Indic
// digits are outside the e-mail alphabet, so the first stage lets them pass.
TEST(PiiRedactionStream, EachStageReachesItsLimit) {
  const std::vector<std::size_t> limits = hold_back_limits();
  const std::string one = "\u0661";
  const std::string four = "\u0661\u0662\u0663\u0664";
  // candidates[d] holds texts aimed at stage d. Stage 0 has limit 0 and is skipped by starting d
  // at 1.
  std::vector<std::vector<std::string>> candidates(limits.size());
  candidates[1] = {four + " " + four + " " + four + " " + four};
  // ")" is in the phone alphabet only: the stages before it release all.
  candidates[3] = {std::string("+\u0661\u0662\u0663 (")
                       .append(four)
                       .append(") ")
                       .append(four)
                       .append(" \u0661\u0662\u0663)")};
  // The last digit stays with the earlier stages, the capitals before it pass.
  candidates[4] = {std::string("GB\u0661\u0662WEST")
                       .append(four)
                       .append("\u0665\u0666\u0667ABCDEFGHIJKLMNOP")
                       .append(one)};
  // Runs the stages before release only past their own limit.
  for (std::size_t n = 5; n < 40; ++n) {
    // Runs of 1-, 2- and 3-digit groups joined by '-' or '.', 5 to 39 groups long, so that some
    // length makes the stage hold exactly its limit.
    for (const char* unit : {"\u0661-", "\u0661\u0662-", "\u0661\u0662\u0663-"})
      candidates[2].push_back(repeat(unit, n));
    for (const char* unit : {"\u0661.", "\u0661\u0662.", "\u0661\u0662\u0663."})
      candidates[5].push_back(repeat(unit, n));
  }
  for (std::size_t d = 1; d < limits.size(); ++d) {
    std::uint64_t most = 0;
    for (const std::string& text : candidates[d]) {
      PiiRedactionStream stream;
      stream.feed(", ");
      stream.feed(text);
      most = std::max(most, stream.held_by_stage()[d]);
      EXPECT_LE(stream.pending(), total_limit()) << text;
    }
    // The largest holding over all candidates must equal the limit, showing that the bound is
    // reached and not only respected.
    EXPECT_EQ(most, limits[d]) << d;
  }
}

TEST(PiiRedactionStream, HoldBackLimitsFollowThePatterns) {
  // Limits in catalogue order. Stage 0's limit is 0; check_cuts bounds its holding by open_run
  // instead.
  EXPECT_EQ(hold_back_limits(), (std::vector<std::size_t>{0, 19, 11, 21, 31, 15}));
}

// The stream counts a search of a bounded detector as reading from the
// character before its start to the longest match after the match's start
// and one character more: its answer depends on nothing after that.
TEST(PiiRedactionStream, BoundedSearchesReadNoFurtherThanCounted) {
  const std::vector<DetectorShape>& shapes = detector_shapes();
  const std::vector<pii::PiiPattern>& patterns = pii::PII_PATTERNS();
  std::mt19937 rng(1729);
  std::size_t matched = 0;
  for (int i = 0; i < 400; ++i) {
    const std::string text = generate(rng, 1 + rng() % 40);
    const std::vector<std::size_t> bounds = char_bounds(text);
    for (std::size_t d = 0; d < shapes.size(); ++d) {
      // Only bounded detectors have a read limit to test.
      if (shapes[d].max_length == kUnboundedLength) continue;
      for (std::size_t b = 0; b < bounds.size(); ++b) {
        std::size_t match_start = 0;
        std::size_t match_end = 0;
        if (!patterns[d].pattern.find(text, bounds[b], match_start, match_end)) continue;
        ++matched;
        // Converts the match start to a character index, then reads max_length + 1 characters past
        // it, clamped to the text end. For example, a match at character 3 with max_length 15
        // reads up to character 19.
        const std::size_t at =
            std::lower_bound(bounds.begin(), bounds.end(), match_start) - bounds.begin();
        const std::size_t read_end =
            bounds[std::min(at + shapes[d].max_length + 1, bounds.size() - 1)];
        std::size_t cut_start = 0;
        std::size_t cut_end = 0;
        // Searching the truncated text from the same start must find the identical match, so
        // nothing past read_end can change the answer.
        const std::string cut = text.substr(0, read_end);
        ASSERT_TRUE(patterns[d].pattern.find(cut, bounds[b], cut_start, cut_end))
            << shapes[d].category << ": " << text;
        EXPECT_EQ(cut_start, match_start) << shapes[d].category << ": " << text;
        EXPECT_EQ(cut_end, match_end) << shapes[d].category << ": " << text;
      }
    }
  }
  // Guards against passing vacuously: the generated texts must produce more than 1000 matches.
  EXPECT_GT(matched, 1000u);
}

// A long run fed one character at a time is not rescanned at every feed.
TEST(PiiRedactionStream, BytesScannedGrowLinearly) {
  const std::vector<std::string> units = {"a", "7", "\u0665", "1 ", "x.", "@"};
  for (const std::string& unit : units) {
    // Whole bytes scanned per input byte, at 4000 and then 16000 repeats of the unit.
    std::uint64_t per_byte[2] = {};
    for (int round = 0; round < 2; ++round) {
      const std::size_t repeats = round == 0 ? 4000 : 16000;
      PiiRedactionStream stream;
      for (std::size_t i = 0; i < repeats; ++i) stream.feed(unit);
      stream.finish();
      per_byte[round] = stream.bytes_scanned() / (repeats * unit.size());
    }
    // Quadrupling the input may raise the per-byte cost by at most 1, so the work grows linearly.
    // The cost must also stay within 4 * (97 + 12) = 436 bytes per byte.
    EXPECT_LE(per_byte[1], per_byte[0] + 1) << unit;
    EXPECT_LE(per_byte[1], 4 * (total_limit() + 12)) << unit;
  }
}

// Prose in large chunks goes to whole-stretch redaction nearly whole: each
// chunk's edge costs a bounded number of extra bytes, not a second scan.
TEST(PiiRedactionStream, LargeChunksOfProseAreScannedAboutOnce) {
  const std::vector<std::string> words = {"the",
                                          "stream",
                                          "Redact",
                                          "of",
                                          "text",
                                          "é",
                                          "jane.doe@example.com",
                                          "555-123-4567",
                                          "10.0.0.1",
                                          "4111 1111 1111 1111",
                                          "(see",
                                          "it)",
                                          "x_y",
                                          "2026"};
  const std::vector<std::string> gaps = {" ", " ", " ", ", ", ".\n", "; ", "\n\n"};
  std::mt19937 rng(4096);
  std::string text;
  while (text.size() < 200000) {
    text += words[rng() % words.size()];
    text += gaps[rng() % gaps.size()];
  }
  std::vector<std::size_t> cuts;
  const std::vector<std::size_t> bounds = char_bounds(text);
  // Each cut is the first character start at or after a multiple of 4096, so no cut splits the
  // two-byte 'é'.
  for (std::size_t at = 4096; at < text.size(); at += 4096) {
    cuts.push_back(*std::lower_bound(bounds.begin(), bounds.end(), at));
  }
  // Correctness is checked first; a fresh stream with the same cuts then measures bytes_scanned,
  // which must cover the text once and add at most 128 bytes per chunk.
  check_cuts(text, cuts);
  PiiRedactionStream stream;
  std::size_t from = 0;
  for (const std::size_t to : cuts) {
    stream.feed(std::string_view(text).substr(from, to - from));
    from = to;
  }
  stream.feed(std::string_view(text).substr(from));
  stream.finish();
  EXPECT_GE(stream.bytes_scanned(), text.size());
  EXPECT_LE(stream.bytes_scanned(), text.size() + 128 * (cuts.size() + 1));
}

TEST(PiiRedactionStream, RefusesFeedsPastMaxPending) {
  PiiRedactionStream stream({std::uint64_t{10}, true});
  // With max_pending 10, text with nothing to hold passes at once, while seven digits are held and
  // nothing comes out.
  EXPECT_EQ(stream.feed("call ").text, "call ");
  EXPECT_EQ(stream.feed("5551234").text, "");
  const Released refused = stream.feed("5678901");
  EXPECT_EQ(refused.refusal, Refusal::kPendingLimit);
  // The refused feed would bring holding to 7 + 7 = 14 bytes, above 10. It releases nothing and
  // leaves the stream as it was, so pending stays 7 and chunks counts only the two accepted feeds.
  EXPECT_EQ(refused.would_hold, 14u);
  EXPECT_EQ(refused.text, "");
  EXPECT_EQ(stream.pending(), 7u);
  EXPECT_EQ(stream.chunks(), 2u);
  // The held digits plus '8' make eight digits, redacted once as a phone; 'ok' comes out only at
  // finish.
  EXPECT_EQ(stream.feed("8, ok").text, "[PHONE_REDACTED], ");
  EXPECT_EQ(stream.finish().text, "ok");
  EXPECT_EQ(stream.count(), 1u);
}

TEST(PiiRedactionStream, RefusesAfterFinish) {
  PiiRedactionStream stream;
  stream.feed("a@b.co");
  EXPECT_EQ(stream.finish().text, "[EMAIL_REDACTED]");
  // After finish, both feed and a second finish are refused, and the count is unchanged.
  EXPECT_EQ(stream.feed("x").refusal, Refusal::kFinished);
  EXPECT_EQ(stream.finish().refusal, Refusal::kFinished);
  EXPECT_EQ(stream.count(), 1u);
}

}  // namespace
}  // namespace veltar::stream
