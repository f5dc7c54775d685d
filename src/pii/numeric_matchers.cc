#include "pii/numeric_matchers.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pii/candidate_regions.h"
#include "unicode/unicode.h"
#include "unicode/utf8.h"

namespace veltar::pii {
namespace {

enum : std::uint8_t {
  kDigit = 1 << 0,     // \d: ASCII digits and kOtherDigit
  kCapital = 1 << 1,   // [A-Z]
  kAlnum = 1 << 2,     // [A-Z0-9], ASCII only
  kWord = 1 << 3,      // the word characters a region can hold: digits, capitals
  kCardSep = 1 << 4,   // [\s\-]
  kPhoneSep = 1 << 5,  // [\s\-.]
};

constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = kDigit | kAlnum | kWord;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = kCapital | kAlnum | kWord;
  table[RegionText::kOtherDigit] = kDigit | kWord;
  for (char c : std::string_view("\t\n\v\f\r "))
    table[static_cast<unsigned char>(c)] = kCardSep | kPhoneSep;
  table['-'] = kCardSep | kPhoneSep;
  table['.'] = kPhoneSep;
  return table;
}

constexpr std::array<std::uint8_t, 256> kClasses = make_classes();

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// Character codes past the end read as 0, which is in no class. What the
// matchers ask of every character is copied from the region, so that it
// stays in registers.
class Reader {
 public:
  explicit Reader(const RegionText& region)
      : region_(region),
        codes_(region.codes()),
        size_(region.size()),
        runs_(region.digit_runs()),
        bits_(region.digit_bits()),
        masked_(region.masked()) {}

  unsigned char at(std::size_t i) const { return i < size_ ? codes_[i] : 0; }
  bool is(std::size_t i, std::uint8_t bits) const { return (kClasses[at(i)] & bits) != 0; }
  unsigned run(std::size_t i) const {
    return masked_ ? RegionText::run_in_bits(bits_, i) : i < size_ ? runs_[i] : 0;
  }
  bool word(std::size_t i) const { return region_.word_at(static_cast<std::ptrdiff_t>(i)); }
  bool word_before(std::size_t i) const {
    return region_.word_at(static_cast<std::ptrdiff_t>(i) - 1);
  }

 private:
  const RegionText& region_;
  const unsigned char* codes_;
  std::size_t size_;
  const std::uint8_t* runs_;
  std::uint64_t bits_;
  bool masked_;
};

// The functions below take a start s at which the pattern's leading \b holds
// (where it has one) and return the end of the match there, or kNone.

// \b\d{3}-\d{2}-\d{4}\b: no choices at all.
std::size_t ssn_at(const Reader& r, std::size_t s) {
  if (r.run(s) != 3 || r.at(s + 3) != '-' || r.run(s + 4) != 2 || r.at(s + 6) != '-' ||
      r.run(s + 7) != 4) {
    return kNone;
  }
  return r.word(s + 11) ? kNone : s + 11;
}

// \b(?:\d{4}[\s\-]?){3}\d{4}\b: a separator after a group is taken when there.
std::size_t credit_card_at(const Reader& r, std::size_t s) {
  std::size_t p = s;
  for (int group = 0; group < 4; ++group) {
    if (r.run(p) < 4) return kNone;
    p += 4;
    if (group < 3 && r.is(p, kCardSep)) ++p;
  }
  return r.word(p) ? kNone : p;
}

// \b[A-Z]{2}\d{2}[A-Z0-9]{4}\d{7}(?:[A-Z0-9]?){0,16}\b. The tail is a run of
// word characters before \b, so it must take every [A-Z0-9] that follows,
// and there must be at most sixteen of them.
std::size_t iban_at(const Reader& r, std::size_t s) {
  if (!r.is(s, kCapital) || !r.is(s + 1, kCapital) || !r.is(s + 2, kDigit) ||
      !r.is(s + 3, kDigit)) {
    return kNone;
  }
  for (std::size_t i = s + 4; i < s + 8; ++i) {
    if (!r.is(i, kAlnum)) return kNone;
  }
  if (r.run(s + 8) < 7) return kNone;
  std::size_t end = s + 15;
  while (end < s + 15 + 17 && r.is(end, kAlnum)) ++end;
  if (end - (s + 15) > 16) return kNone;
  return r.word(end) ? kNone : end;
}

// Whether the `length` digits at p are one octet: 25[0-5], 2[0-4]\d or
// [01]?\d\d?, whose literals are ASCII.
bool is_octet(const Reader& r, std::size_t p, unsigned length) {
  if (length < 3) return true;
  const unsigned char first = r.at(p);
  const unsigned char second = r.at(p + 1);
  if (first == '0' || first == '1') return true;
  if (first != '2') return false;
  if (second >= '0' && second <= '4') return true;
  return second == '5' && r.at(p + 2) >= '0' && r.at(p + 2) <= '5';
}

// \b(?:OCTET\.){3}OCTET\b. An octet is all digits and is followed by "." or
// by \b, both of which fail inside a digit run, so each octet is a whole
// digit run of one to three digits.
std::size_t ip_address_at(const Reader& r, std::size_t s) {
  std::size_t p = s;
  for (int octet = 0; octet < 4; ++octet) {
    const unsigned length = r.run(p);
    if (length < 1 || length > 3 || !is_octet(r, p, length)) return kNone;
    p += length;
    if (octet < 3) {
      if (r.at(p) != '.') return kNone;
      ++p;
    }
  }
  return r.word(p) ? kNone : p;
}

// \(?\d{2,4}\)?[\s\-.]?\d{3,4}[\s\-.]?\d{3,4}\b from q. The last group ends
// at \b, so it is a whole digit run of three or four digits.
std::size_t phone_rest_at(const Reader& r, std::size_t q) {
  if (r.at(q) == '(') ++q;
  for (unsigned second = std::min(4u, r.run(q)); second >= 2; --second) {
    std::size_t p = q + second;
    if (r.at(p) == ')') ++p;
    if (r.is(p, kPhoneSep)) ++p;
    for (unsigned third = std::min(4u, r.run(p)); third >= 3; --third) {
      std::size_t t = p + third;
      if (r.is(t, kPhoneSep)) ++t;
      const unsigned last = r.run(t);
      if ((last == 3 || last == 4) && !r.word(t + last)) return t + last;
    }
  }
  return kNone;
}

// Whether s starts a digit run followed by neither a separator nor a
// parenthesis: then a phone match from s can take nothing but the run, and
// must end at the run's end. Digit groups of 0-3, 2-4, 3-4 and 3-4 digits
// add up to every length from 8 to 15, so a match from s exists exactly
// when the run has 8 to 15 digits and \b holds after it.
bool closed_run_at(const Reader& r, std::size_t s) {
  if (!r.is(s, kDigit)) return false;
  const std::size_t after = s + r.run(s);
  return !r.is(after, kPhoneSep) && r.at(after) != '(' && r.at(after) != ')';
}

// The outcomes of phone_rest_at, kept for the positions that the attempts
// of nearby starts share: phone_at(s) asks about s to s + 5 only, and one
// search's starts only move forward, so the last eight positions asked
// about serve it.
class PhoneRests {
 public:
  explicit PhoneRests(const Reader& r) : r_(r) {}

  std::size_t at(std::size_t q) {
    Slot& slot = slots_[q % kSlots];
    if (slot.q != q) {
      slot.q = q;
      slot.end = phone_rest_at(r_, q);
    }
    return slot.end;
  }

 private:
  static constexpr std::size_t kSlots = 8;
  struct Slot {
    std::size_t q = kNone;
    std::size_t end = kNone;
  };
  const Reader& r_;
  std::array<Slot, kSlots> slots_{};
};

// (?:\+?\d{1,3}[\s\-.]?)? before the rest: the prefix taken, with one to
// three digits from the most, and then the prefix left out. Not for a start
// at a closed run (closed_run_at), which the caller settles by the run's
// length alone.
std::size_t phone_at(const Reader& r, PhoneRests& rests, std::size_t s) {
  std::size_t p = s;
  if (r.at(p) == '+') ++p;
  for (unsigned first = std::min(3u, r.run(p)); first >= 1; --first) {
    std::size_t q = p + first;
    if (r.is(q, kPhoneSep)) ++q;
    const std::size_t end = rests.at(q);
    if (end != kNone) return end;
  }
  return rests.at(s);
}

// The digit runs of ASCII text are written a run at a time: each run's
// counts are the tail of this table (a run of 32 digits or fewer is one
// 32-byte copy, whose zeros past the run are right for what follows it, or
// are written over by the next run).
constexpr std::size_t kShortRun = 32;
constexpr std::array<std::uint8_t, 2 * kShortRun> make_descending() {
  std::array<std::uint8_t, 2 * kShortRun> table{};
  for (std::size_t i = 0; i < kShortRun; ++i) table[i] = static_cast<std::uint8_t>(kShortRun - i);
  return table;
}
constexpr std::array<std::uint8_t, 2 * kShortRun> kDescending = make_descending();

// Writes the counts of the run of digits [begin, end) to out[begin, end),
// and perhaps zeros to at most kShortRun - 1 bytes after it.
void fill_run(std::uint8_t* out, std::size_t begin, std::size_t end) {
  const std::size_t length = end - begin;
  if (length <= kShortRun) {
    std::memcpy(out + begin, kDescending.data() + (kShortRun - length), kShortRun);
    return;
  }
  for (std::size_t i = begin; i < end; ++i) {
    out[i] = static_cast<std::uint8_t>(std::min<std::size_t>(end - i, 255));
  }
}

// Bit i: byte i of the 64 at p is an ASCII digit (`digit`), or 0x80 or more
// (`high`).
struct DigitMasks {
  std::uint64_t digit = 0;
  std::uint64_t high = 0;
};

template <int kParts = 4>
DigitMasks digit_masks(const unsigned char* p) {
  static_assert(kParts >= 1 && kParts <= 4);
  DigitMasks m;
#if defined(__SSE2__)
  for (int part = 0; part < kParts; ++part) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * part));
    // Signed comparisons: bytes >= 0x80 are negative, below '0'.
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)),
                                        _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
    const auto bits = [part](__m128i x) {
      return std::uint64_t(static_cast<std::uint16_t>(_mm_movemask_epi8(x))) << (16 * part);
    };
    m.digit |= bits(digit);
    m.high |= bits(v);
  }
#else
  for (int i = 0; i < 16 * kParts; ++i) {
    m.digit |= std::uint64_t(p[i] >= '0' && p[i] <= '9') << i;
    m.high |= std::uint64_t(p[i] >= 0x80) << i;
  }
#endif
  return m;
}

}  // namespace

// Writes digit_run for the `n` bytes at `bytes` to out[0, n) (out holds
// n + kRunSlack bytes), a block of 64 bytes at a time and each run at a
// time. False, with `out` undefined, when a byte is beyond ASCII.
bool RegionText::fill_ascii_digit_runs(const unsigned char* bytes, std::size_t n,
                                       std::uint8_t* out) {
  static_assert(kRunSlack >= kShortRun);
  std::memset(out, 0, n);
  std::size_t open = 0;     // the start of the run open at a block's end
  std::uint64_t carry = 0;  // 1 when a run is open there
  for (std::size_t block = 0; block < n; block += 64) {
    const std::size_t length = std::min<std::size_t>(64, n - block);
    DigitMasks m;
    if (length == 64) {
      m = digit_masks(bytes + block);
    } else {
      unsigned char padded[64] = {};
      std::memcpy(padded, bytes + block, length);
      m = digit_masks(padded);
    }
    if (m.high != 0) return false;
    // A bit of `edges` is where a run starts (a digit) or ends (not one).
    std::uint64_t edges = m.digit ^ ((m.digit << 1) | carry);
    carry = m.digit >> 63;
    for (; edges != 0; edges &= edges - 1) {
      const auto bit = static_cast<std::size_t>(__builtin_ctzll(edges));
      if ((m.digit >> bit) & 1) {
        open = block + bit;
      } else {
        fill_run(out, open, block + bit);
      }
    }
  }
  if (carry != 0) fill_run(out, open, n);
  return true;
}

bool RegionText::mask_ascii_digits(const unsigned char* bytes, std::size_t n,
                                   std::size_t readable) {
  DigitMasks m;
  if (n <= 16 && readable >= 16) {
    m = digit_masks<1>(bytes);
  } else if (n <= 32 && readable >= 32) {
    m = digit_masks<2>(bytes);
  } else if (readable >= 64) {
    m = digit_masks<4>(bytes);
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      m.digit |= std::uint64_t(bytes[i] >= '0' && bytes[i] <= '9') << i;
      m.high |= std::uint64_t(bytes[i] >= 0x80) << i;
    }
  }
  const std::uint64_t inside = (std::uint64_t(1) << n) - 1;
  digit_bits_ = m.digit & inside;
  return (m.high & inside) == 0;
}

namespace {

bool is_word_at(const unsigned char* p) {
  if (*p < 0x80) return (unicode::kAsciiTable[*p] & unicode::kAsciiWord) != 0;
  return unicode::is_word(unicode::decode_utf8(p).code_point);
}

}  // namespace

void RegionText::assign(std::string_view text, std::size_t begin, std::size_t end) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  text_ = text;
  begin_ = begin;
  end_ = end;
  valid_ = true;
  // Digit runs are counted from the bytes first: a region of at most
  // kMaskedChars bytes keeps its digits as bits, a longer one has its runs
  // counted into digit_run_. A byte beyond ASCII sends the region through
  // transcoding, and the runs are counted again.
  const bool short_region = end - begin <= kMaskedChars;
  std::uint8_t* digit_run = short_region ? nullptr : digit_run_.reserve(end - begin + kRunSlack);
  ascii_ = short_region ? mask_ascii_digits(bytes + begin, end - begin, text.size() - begin)
                        : fill_ascii_digit_runs(bytes + begin, end - begin, digit_run);
  masked_ = short_region && ascii_;
  if (ascii_) {
    codes_ = text.substr(begin, end - begin);
  } else {
    // Offsets are kept relative to `begin`, in 32 bits while they fit.
    wide_offsets_ = end - begin > std::numeric_limits<std::uint32_t>::max();
    char* transcoded = transcoded_.reserve(end - begin);
    std::uint32_t* offsets = wide_offsets_ ? nullptr : offsets_.reserve(end - begin + 1);
    std::size_t* offsets64 = wide_offsets_ ? offsets64_.reserve(end - begin + 1) : nullptr;
    const WideKinds kinds;
    std::size_t n = 0;
    for (std::size_t i = begin; i < end; ++n) {
      if (wide_offsets_) {
        offsets64[n] = i - begin;
      } else {
        offsets[n] = static_cast<std::uint32_t>(i - begin);
      }
      if (bytes[i] < 0x80) {
        transcoded[n] = static_cast<char>(bytes[i]);
        ++i;
        continue;
      }
      const unicode::Decoded decoded = unicode::decode_utf8(bytes + i);
      // A region holds no other characters beyond ASCII than these two kinds.
      transcoded[n] =
          kinds(decoded.code_point) == WideKind::kDigit ? static_cast<char>(kOtherDigit) : ' ';
      i += decoded.length;
    }
    if (wide_offsets_) {
      offsets64[n] = end - begin;
    } else {
      offsets[n] = static_cast<std::uint32_t>(end - begin);
    }
    codes_ = std::string_view(transcoded, n);
    if (digit_run == nullptr) digit_run = digit_run_.reserve(end - begin + kRunSlack);
    unsigned run = 0;
    for (std::size_t i = codes_.size(); i-- > 0;) {
      run = (kClasses[static_cast<unsigned char>(codes_[i])] & kDigit) != 0
                ? std::min(run + 1, 255u)
                : 0;
      digit_run[i] = static_cast<std::uint8_t>(run);
    }
  }
  word_before_ = false;
  if (begin > 0) {
    word_before_ = is_word_at(bytes + unicode::char_start_before(text, begin));
  }
  word_after_ = end < text.size() && is_word_at(bytes + end);
}

std::size_t RegionText::offset(std::size_t i) const {
  if (ascii_) return begin_ + i;
  return begin_ + (wide_offsets_ ? offsets64_.data()[i] : offsets_.data()[i]);
}

std::size_t RegionText::index_of(std::size_t offset) const {
  if (ascii_) return offset - begin_;
  const std::size_t relative = offset - begin_;
  if (wide_offsets_) {
    return static_cast<std::size_t>(
        std::lower_bound(offsets64_.data(), offsets64_.data() + size() + 1, relative) -
        offsets64_.data());
  }
  return static_cast<std::size_t>(std::lower_bound(offsets_.data(), offsets_.data() + size() + 1,
                                                   static_cast<std::uint32_t>(relative)) -
                                  offsets_.data());
}

void RegionText::release_beyond(std::size_t characters) {
  if (digit_run_.capacity() <= characters + kRunSlack && transcoded_.capacity() <= characters) {
    return;
  }
  transcoded_.release();
  offsets_.release();
  offsets64_.release();
  digit_run_.release();
  valid_ = false;
}

namespace {

// The longest and shortest phone matches, in characters: "+", three digits,
// a separator, "(", four digits, ")", a separator, four digits, a separator
// and four digits; and 2 + 3 + 3 digits.
constexpr std::size_t kPhoneLongest = 21;
constexpr std::size_t kPhoneShortest = 8;

// Whether a phone match can end at e: its last group is the last three or
// four digits of a run that ends at e, before a character that is not a
// word character, and the third group ends right before it or one
// separator before it. So a run of six digits or more holds both; a run of
// five cannot (the third group would have one or two of its digits); a run
// of three or four is the last group whole, after a separator that three
// digits precede.
bool phone_can_end_at(const Reader& r, std::size_t e) {
  if (e < 3 || r.run(e - 3) < 3 || r.is(e, kDigit) || r.word(e)) return false;
  if (e >= 6 && r.run(e - 6) >= 6) return true;
  std::size_t begin = e - 3;  // the run's first digit
  if (begin > 0 && r.is(begin - 1, kDigit)) --begin;
  if (begin > 0 && r.is(begin - 1, kDigit)) return false;
  return begin >= 4 && r.is(begin - 1, kPhoneSep) && r.run(begin - 4) >= 3;
}

bool find_phone(const Reader& r, std::size_t size, std::size_t from, std::size_t& start,
                std::size_t& end) {
  // The first position at or after `scanned` where a match can end is
  // `next_end` (size + 1 for none yet seen); both only move forward.
  std::size_t scanned = from + kPhoneShortest;
  std::size_t next_end = kNone;
  PhoneRests rests(r);
  for (std::size_t s = from; s < size; ++s) {
    if (next_end == kNone || next_end < s + kPhoneShortest) {
      scanned = std::max(scanned, s + kPhoneShortest);
      while (scanned <= size && !phone_can_end_at(r, scanned)) {
        // No match ends before a digit: step over digit runs whole.
        scanned += r.is(scanned, kDigit) ? r.run(scanned) : 1;
      }
      if (scanned > size) return false;
      next_end = scanned++;
    }
    // A match from s ends at most kPhoneLongest characters later.
    if (next_end > s + kPhoneLongest) {
      s = next_end - kPhoneLongest - 1;
      continue;
    }
    const unsigned char code = r.at(s);
    std::size_t found = kNone;
    if (r.is(s, kDigit)) {
      // A start with sixteen or more digits ahead takes at most fifteen of
      // them (3 + 4 + 4 + 4) and nothing else, so it would end between two
      // digits, where \b fails.
      const unsigned run = r.run(s);
      if (run >= 16) {
        s += run - 16;
        continue;
      }
      // A run that cannot continue into more of a match (see
      // closed_run_at) holds one at its start or none: later starts see
      // shorter runs.
      if (!closed_run_at(r, s)) {
        found = phone_at(r, rests, s);
      } else if (run >= kPhoneShortest && !r.word(s + run)) {
        found = s + run;
      } else {
        s += run - 1;
        continue;
      }
    } else if (code == '+' || code == '(') {
      found = phone_at(r, rests, s);
    }
    if (found != kNone) {
      start = s;
      end = found;
      return true;
    }
  }
  return false;
}

}  // namespace

bool find_numeric(Matcher detector, const RegionText& region, std::size_t from, std::size_t& start,
                  std::size_t& end) {
  const Reader r(region);
  const std::size_t size = region.size();
  if (detector == Matcher::kPhone) return find_phone(r, size, from, start, end);
  for (std::size_t s = from; s < size; ++s) {
    const std::uint8_t classes = kClasses[region.code(s)];
    std::size_t found = kNone;
    {
      // The other patterns open with \b before a word character, so a match
      // starts only where a run of word characters does.
      if ((classes & kWord) == 0 || r.word_before(s)) {
        if ((classes & kDigit) != 0 && r.run(s) > 1) s += r.run(s) - 1;
        continue;
      }
      switch (detector) {
        case Matcher::kCreditCard:
          found = credit_card_at(r, s);
          break;
        case Matcher::kSsn:
          found = ssn_at(r, s);
          break;
        case Matcher::kIban:
          found = iban_at(r, s);
          break;
        case Matcher::kIpAddress:
          found = ip_address_at(r, s);
          break;
        case Matcher::kPhone:
        case Matcher::kEmail:
          break;
      }
    }
    if (found != kNone) {
      start = s;
      end = found;
      return true;
    }
  }
  return false;
}

}  // namespace veltar::pii
