// Exact matchers for the five numeric detectors (credit_card, ssn, phone,
// iban, ip_address), run over one candidate region at a time.
//
// Each matcher finds the match a backtracking engine finds for the
// detector's pattern: the leftmost start, and at that start the end the
// first successful path in the pattern's order of preference reaches. They
// rest on facts the patterns share:
// - every class of a pattern (Nd digits, White_Space with "-" and ".", "(",
//   ")", "+", ASCII capitals) is disjoint from the classes that may follow
//   it, so an optional single character is taken exactly when it is there:
//   leaving it out makes the next item face a character it cannot take;
// - every pattern ends with digits (or capitals) and \b, so its last run of
//   word characters must be taken whole, up to a character that is not a
//   word character;
// - the repetitions are bounded, so the only choices left are how a digit
//   run is split between consecutive digit items, a handful per start,
//   tried in the pattern's order.
// A start costs a bounded number of steps, and the searches step over the
// starts that cannot match (inside long digit runs, or out of reach of any
// place a match could end) a run at a time, so a region costs time linear
// in its length.
//
// The matchers are checked against the compiled catalogue patterns (the
// plain PCRE2 programs) on generated texts; those stay the definition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pii/matcher.h"

namespace veltar::pii {

// A region (a maximal run of numeric-detector characters, see
// candidate_regions.h) as the matchers read it: one code per character.
// ASCII characters keep their byte; any other Nd digit becomes kOtherDigit
// and any other White_Space character a space, which every pattern treats
// exactly as the character it replaces (no pattern names a non-ASCII
// character, and none names a space apart from the rest of `\s`).
class RegionText {
 public:
  static constexpr unsigned char kOtherDigit = 0x80;

  // Whether a character code of a region stands for a word character: the
  // only ones a region holds are digits and capitals.
  static bool is_word_code(unsigned char code) {
    return (code >= '0' && code <= '9') || (code >= 'A' && code <= 'Z') || code == kOtherDigit;
  }

  // Reads the bytes [begin, end) of `text`, which hold only characters of
  // the numeric alphabet; the characters around them are read as context.
  // A match found is a match of the whole text when the characters before
  // `begin` and at `end` are outside the alphabet (or the text's ends), or
  // when the search reads nothing near `end` (see for_each_match_in_region
  // of the scanner). `text` is valid UTF-8. Buffers are reused from call to
  // call.
  void assign(std::string_view text, std::size_t begin, std::size_t end);

  // The index of the character that starts at byte `offset` of the text,
  // begin <= offset <= end.
  std::size_t index_of(std::size_t offset) const;

  // Whether the last assign read the same bytes of the same text, so that
  // it need not be read again. Only the caller knows whether the bytes at
  // an address changed: it calls forget() whenever they may have.
  bool holds(std::string_view text, std::size_t begin, std::size_t end) const {
    return valid_ && text.data() == text_.data() && text.size() == text_.size() &&
           begin == begin_ && end == end_;
  }
  void forget() { valid_ = false; }

  // Frees the buffers if they hold more than `characters` characters; the
  // next assign reads afresh.
  void release_beyond(std::size_t characters);

  std::size_t size() const { return codes_.size(); }
  unsigned char code(std::size_t i) const { return static_cast<unsigned char>(codes_[i]); }
  // The most characters of an ASCII region whose digits are kept as the
  // bits of one word, runs being counted from them: bit 63 stays clear, so
  // a count always stops.
  static constexpr std::size_t kMaskedChars = 63;

  // Consecutive digits from character i (0 at the end); saturates at 255.
  unsigned digit_run(std::size_t i) const {
    return masked_ ? run_in_bits(digit_bits_, i) : i < size() ? digit_run_.data()[i] : 0;
  }
  static unsigned run_in_bits(std::uint64_t bits, std::size_t i) {
    return i < 64 ? static_cast<unsigned>(__builtin_ctzll(~(bits >> i))) : 0;
  }
  // The same state, for a reader that asks about many characters: when
  // masked(), runs come from digit_bits(), else from digit_runs().
  bool masked() const { return masked_; }
  std::uint64_t digit_bits() const { return digit_bits_; }
  const std::uint8_t* digit_runs() const { return digit_run_.data(); }
  const unsigned char* codes() const {
    return reinterpret_cast<const unsigned char*>(codes_.data());
  }
  // Whether the character at i is a word character; i may be -1 or size(),
  // the characters around the region.
  bool word_at(std::ptrdiff_t i) const {
    if (i < 0) return word_before_;
    if (static_cast<std::size_t>(i) >= size()) return word_after_;
    return is_word_code(code(static_cast<std::size_t>(i)));
  }
  // The byte offset in the text of character i, 0 <= i <= size().
  std::size_t offset(std::size_t i) const;

 private:
  // Bytes written past the end of digit_run_'s counts (see
  // fill_ascii_digit_runs).
  static constexpr std::size_t kRunSlack = 32;
  static bool fill_ascii_digit_runs(const unsigned char* bytes, std::size_t n, std::uint8_t* out);
  // Sets digit_bits_ for the n <= kMaskedChars bytes at `bytes`, of which `readable`
  // (n at least) may be read; false, with digit_bits_ undefined, when a byte
  // is beyond ASCII.
  bool mask_ascii_digits(const unsigned char* bytes, std::size_t n, std::size_t readable);

  std::string_view codes_;
  // Storage that grows without initialising what it gains: every element
  // is written before it is read.
  template <class T>
  class Buffer {
   public:
    T* reserve(std::size_t n) {
      if (n > capacity_) {
        data_.reset(new T[n]);
        capacity_ = n;
      }
      return data_.get();
    }
    T* data() const { return data_.get(); }
    std::size_t capacity() const { return capacity_; }
    void release() {
      data_.reset();
      capacity_ = 0;
    }

   private:
    std::unique_ptr<T[]> data_;
    std::size_t capacity_ = 0;
  };

  Buffer<char> transcoded_;
  // Byte offsets of the characters from begin_, one past the last included.
  Buffer<std::uint32_t> offsets_;
  Buffer<std::size_t> offsets64_;  // instead, for a region of 4 GB or more
  Buffer<std::uint8_t> digit_run_;
  std::string_view text_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool valid_ = false;
  bool ascii_ = true;
  // Whether digit runs are read from digit_bits_ (bit i: character i is a
  // digit) rather than from digit_run_.
  bool masked_ = false;
  std::uint64_t digit_bits_ = 0;
  bool wide_offsets_ = false;
  bool word_before_ = false;
  bool word_after_ = false;
};

// The leftmost match of the numeric `matcher` (is_numeric_matcher) that
// starts at character `from` or later, as character indices [start, end) of
// `region`; false for none.
bool find_numeric(Matcher matcher, const RegionText& region, std::size_t from, std::size_t& start,
                  std::size_t& end);

}  // namespace veltar::pii
