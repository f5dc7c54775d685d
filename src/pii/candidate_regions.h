// Candidate regions: the only stretches of a text where a detector can match.
//
// Every match of a numeric detector (one whose catalogue requirement names
// Alphabet::kNumeric) is made of Nd digits, White_Space, "-", ".", "(", ")",
// "+" and ASCII capitals only, and holds at least one digit; every e-mail
// match is made of ASCII letters, digits and "._%+-@" and holds an "@". A
// test checks both against the patterns. A match can therefore never cross
// a character outside its alphabet, and lies inside one maximal run of its
// alphabet: searching those runs one by one, in order, finds exactly the
// matches a search of the whole text finds. Runs whose character counts
// cannot hold a match (fewer digits than the shortest match has, say: the
// detector's Requirement) are dropped before any regular expression runs.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "pii/requirement.h"

namespace veltar::pii {

// The maximal runs of numeric-detector characters that hold at least
// `min_digits` digits (and at least one) among the bytes [begin, end) of
// valid UTF-8 `text`, in text order, appended to `out`; the characters at
// begin - 1 and at end must be outside the alphabet (or the text's ends).
void append_numeric_regions(std::string_view text, std::size_t begin, std::size_t end,
                            std::vector<Region>& out, std::size_t min_digits = 1);

// A replaced stretch [begin, end) of the text before a replacement.
struct Span {
  std::size_t begin;
  std::size_t end;
};

// Whether numeric_regions_after may be used with `token`: an ASCII token
// with no digit whose first and last characters are outside the numeric
// alphabet, so that it neither forms nor joins a region with a digit.
bool is_inert_token(std::string_view token);

// The numeric regions of `replaced_text`, the text whose numeric regions
// were `regions` with every stretch of `spans` (in order, not overlapping,
// each inside one region) replaced by the inert `token`, keeping those with
// at least `min_digits` digits as append_numeric_regions does (`regions`
// must have been found with the same `min_digits`). Rescans only the regions
// that held a replaced stretch. Written to `out` (cleared first; it must not
// be `regions`).
void numeric_regions_after(std::string_view replaced_text, const std::vector<Region>& regions,
                           const std::vector<Span>& spans, std::string_view token,
                           std::vector<Region>& out, std::size_t min_digits = 1);

// The first maximal run of e-mail characters that holds at least one "@"
// and ends after `from`, where `from` is 0 or the end of the previous one,
// with its dots counted (the other counts are left at 0); false when there
// is none.
bool next_email_region(std::string_view text, std::size_t from, Region& region);

// The start of the next chunk of a text cut for region-wise work: the first
// ASCII byte outside the numeric alphabet at or after `from` + `size`, or the
// end of the text. Such a byte lies in no numeric region and no replacement
// ever changes it, so the chunks of a text can be worked on one by one.
std::size_t next_chunk(std::string_view text, std::size_t from, std::size_t size);

// What a character beyond ASCII is to the numeric detectors: an Nd digit,
// a White_Space character, or neither (and so outside their alphabet).
enum class WideKind : unsigned char { kOther, kDigit, kSpace };
WideKind wide_kind(char32_t c);

// The same, for a caller that asks about many characters in a row: the
// table is looked up once and the common answers are inline.
class WideKinds {
 public:
  WideKinds();
  WideKind operator()(char32_t c) const {
    if (c >= kLimit) return wide_kind(c);
    return static_cast<WideKind>((bits_[c / 4] >> (2 * (c % 4))) & 3);
  }

  // Code points from here on are answered from the Unicode tables.
  static constexpr char32_t kLimit = 0x20000;

 private:
  const unsigned char* bits_;
};

// The byte length of the character at `at`, or 0 at the end of the text.
std::size_t char_length_at(std::string_view text, std::size_t at);

// The byte length of the character that ends at `at`, or 0 at the start.
std::size_t char_length_before(std::string_view text, std::size_t at);

}  // namespace veltar::pii
