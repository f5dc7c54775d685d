// Unicode 16.0 character data and UTF-8 helpers.
//
// Every predicate answers ASCII from a 128-entry table and everything else
// from the generated range tables (unicode_tables.cc, made by
// tools/gen_unicode_tables.py). Input text is always valid UTF-8: it comes
// from Python's own encoder, so no function here validates.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace veltar::unicode {

// An inclusive range of code points.
struct Range {
  char32_t first;
  char32_t last;
};

// Bits of kAsciiTable.
enum AsciiBits : std::uint8_t {
  kAsciiWhiteSpace = 1 << 0,    // White_Space: \t \n \v \f \r and space
  kAsciiAlphanumeric = 1 << 1,  // 0-9 A-Z a-z
  kAsciiWord = 1 << 2,          // 0-9 A-Z a-z _
  kAsciiDigit = 1 << 3,         // 0-9
  kAsciiUpper = 1 << 4,         // A-Z
};
extern const std::uint8_t kAsciiTable[128];

// The generated tables, sorted and non-overlapping.
std::span<const Range> white_space_ranges();     // White_Space
std::span<const Range> decimal_number_ranges();  // general category Nd
std::span<const Range> word_ranges();            // Alphabetic, Mark, Nd, Pc, Join_Control
std::span<const Range> alphanumeric_ranges();  // Alphabetic, Nd, Nl, No (plus ASCII letters/digits)

bool is_white_space(char32_t c);
bool is_decimal_number(char32_t c);
bool is_word(char32_t c);
bool is_alphanumeric(char32_t c);
bool is_cased(char32_t c);           // Cased
bool is_case_ignorable(char32_t c);  // Case_Ignorable

// Simple case folding (CaseFolding.txt statuses C and S).
char32_t simple_case_fold(char32_t c);

// Every code point whose simple case folding equals simple_case_fold(c),
// c itself included, in ascending order. For ASCII letters the only partners
// outside ASCII are U+212A (k) and U+017F (s). The span stays valid for the
// life of the process; calling from several threads at once is safe.
std::span<const char32_t> case_fold_orbit(char32_t c);

// Appends the full lower-case form of `text` to `out`: UnicodeData's simple
// lower-case mappings plus the unconditional SpecialCasing entries (U+0130
// gives "i" U+0307), with capital sigma becoming final sigma where the
// Final_Sigma condition holds. Linear in the length of `text`.
void append_lower(std::string& out, std::string_view text);

// What lower-casing and tokenising need to know of one character, so that a
// pass over a text costs one table lookup per character instead of several
// range searches.
enum LowerFlags : std::uint8_t {
  kLowerAlphanumeric = 1 << 0,      // the lower-case form is one alphanumeric character
  kLowerSeveral = 1 << 1,           // the lower-case form is several characters (U+0130)
  kLowerSigma = 1 << 2,             // capital sigma: the form depends on Final_Sigma
  kLowerCased = 1 << 3,             // the character itself is Cased
  kLowerCaseIgnorable = 1 << 4,     // the character itself is Case_Ignorable
  kLowerSelfAlphanumeric = 1 << 5,  // the character itself is alphanumeric
};

struct LowerInfo {
  // The UTF-8 bytes of the full lower-case form, first byte lowest; for
  // capital sigma the non-final form. Every form in the Unicode data fits
  // in four bytes (the table is checked against append_lower in tests).
  std::uint32_t lower_utf8;
  std::uint8_t lower_length;  // 1 to 4
  std::uint8_t flags;         // LowerFlags
};

namespace detail {
// Pages of 256 LowerInfo, null until first needed.
extern std::atomic<const LowerInfo*> lower_pages[0x110000 / 256];
const LowerInfo* make_lower_page(char32_t c);
}  // namespace detail

// The LowerInfo of `c`, which must be a code point up to U+10FFFF other than
// a surrogate. Pages of 256 entries are made on first need and kept for the
// life of the process; calling from several threads at once is safe.
inline const LowerInfo& lower_info(char32_t c) {
  const LowerInfo* page = detail::lower_pages[c >> 8].load(std::memory_order_acquire);
  if (page == nullptr) [[unlikely]]
    page = detail::make_lower_page(c);
  return page[c & 0xFF];
}

// Final_Sigma, the part after a capital sigma: whether no Cased character
// follows at `p` across Case_Ignorable ones. [p, end) is valid UTF-8. The
// walk stops at the first character that is not Case_Ignorable.
bool nothing_cased_follows(const unsigned char* p, const unsigned char* end);

// A decoded character and the number of bytes it took.
struct Decoded {
  char32_t code_point;
  std::uint32_t length;
};

// Decodes the character starting at `p`; `p` must point into valid UTF-8
// with at least one byte left.
inline Decoded decode_utf8(const unsigned char* p) {
  const unsigned b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  if (b0 < 0xE0) return {char32_t(((b0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  if (b0 < 0xF0) {
    return {char32_t(((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3};
  }
  return {
      char32_t(((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F)),
      4};
}

// Appends the UTF-8 form of `c`. Throws Fault for a surrogate or a value
// beyond U+10FFFF, which no valid text contains.
void append_utf8(std::string& out, char32_t c);

}  // namespace veltar::unicode
