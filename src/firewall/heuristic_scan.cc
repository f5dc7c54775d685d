#include "firewall/heuristic_scan.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>

#include "common/bytes.h"
#include "common/fault.h"
#include "firewall/scan_kernels.h"
#include "firewall/scan_tables.h"
#include "unicode/lazy_pages.h"
#include "unicode/unicode.h"
#include "unicode/utf8.h"

// How the counting works.
//
// The text is classified 64 bytes at a time into bit masks (BlockMasks). A
// stretch of ASCII bytes is counted from the masks alone: words are the
// non-white bytes that follow a white one, special characters a population
// count. Non-ASCII characters are decoded one by one and classified by the
// Unicode properties.
//
// Per-position work happens only where a mask says it may matter: at a word
// start whose first three bytes begin a keyword, at a U+0020 whose
// neighbours fit a phrase anchored there, at a ':' or an encoding marker's
// anchor byte, and wherever a non-ASCII byte is that close. There the
// lower-cased text is built a few characters each way (scan_tables.h says
// why that suffices), so each position costs a bounded amount of work and
// the scan is linear in the length of the text.

namespace veltar::firewall {
namespace {

// ---- Character properties of non-ASCII code points ----

enum CharFlags : Byte { kCharWhite = 1, kCharAlphanumeric = 2, kCharCased = 4 };

// A byte that does not start a valid UTF-8 sequence counts as U+FFFD, the
// replacement character: special, not white space, not cased.
constexpr char32_t kInvalid = 0xFFFD;

// The flags of every code point, made a page at a time on first need.
Byte char_flags(char32_t c) {
  static unicode::LazyPages<Byte> pages;
  return *pages.entry(c, [](char32_t base, Byte* entries) {
    for (char32_t i = 0; i < unicode::LazyPages<Byte>::kPageSize; ++i) {
      const char32_t code = base + i;
      if (code >= 0xD800 && code <= 0xDFFF) continue;
      entries[i] = Byte((unicode::is_white_space(code) ? kCharWhite : 0) |
                        (unicode::is_alphanumeric(code) ? kCharAlphanumeric : 0) |
                        (unicode::is_cased(code) ? kCharCased : 0));
    }
  });
}

// The flags of the two-byte characters, U+0080 to U+07FF, by their eleven
// payload bits: the scripts written in them are read a character at a time
// with one lookup and no decoding.
const std::array<Byte, 0x800>& two_byte_flags() {
  static const std::array<Byte, 0x800> table = [] {
    std::array<Byte, 0x800> flags{};
    for (char32_t c = 0x80; c < 0x800; ++c) flags[c] = char_flags(c);
    return flags;
  }();
  return table;
}

// Decodes the character at p; a byte that does not start a valid sequence
// within [p, end) is the character kInvalid, of length 1.
unicode::Decoded decode_at(const Byte* p, const Byte* end) {
  const Byte b0 = *p;
  if (b0 < 0x80) return {b0, 1};
  const std::size_t length = unicode::checked_sequence_length(p, end);
  if (length == 0) return {kInvalid, 1};
  const unicode::Decoded d = unicode::decode_utf8(p);
  const char32_t c = d.code_point;
  const bool overlong = (length == 3 && c < 0x800) || (length == 4 && c < 0x10000);
  if (overlong || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return {kInvalid, 1};
  return d;
}

// decode_at, with the two- and three-byte forms that most non-ASCII text is
// made of decoded in line; anything else, valid or not, goes to decode_at.
[[gnu::always_inline]] inline unicode::Decoded decode_fast(const Byte* p, const Byte* end) {
  const Byte b0 = p[0];
  if (b0 >= 0xC2 && b0 < 0xE0 && end - p >= 2 && unicode::is_continuation(p[1])) {
    return {char32_t((b0 & 0x1F) << 6 | (p[1] & 0x3F)), 2};
  }
  if ((b0 & 0xF0) == 0xE0 && end - p >= 3 && unicode::is_continuation(p[1]) &&
      unicode::is_continuation(p[2])) {
    const char32_t c = char32_t((b0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F));
    if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) return {c, 3};
  }
  return decode_at(p, end);
}

// The flags of the character at p, and its length: the characters other
// than the two-byte ones, out of line so that the loop reading those keeps
// its state in registers.
[[gnu::noinline]] Byte other_flags(const Byte* p, const Byte* end, std::size_t& length) {
  const unicode::Decoded d = decode_fast(p, end);
  length = d.length;
  return char_flags(d.code_point);
}

// The full lower-case form of the decoded non-ASCII character at p, or a
// single non-ASCII byte when that form cannot hold ASCII (the character is
// not cased, so it is its own lower case). `scratch` stays within the
// short-string buffer: one character lower-cases to at most a few bytes.
std::string_view lower_non_ascii(const Byte* p, unicode::Decoded d, std::string& scratch) {
  if ((char_flags(d.code_point) & kCharCased) == 0) return "\x80";
  scratch.clear();
  unicode::append_lower(scratch, {reinterpret_cast<const char*>(p), d.length});
  return scratch;
}

// Whether the ASCII bytes at p lower-case to `s`.
bool lowers_to(const Byte* p, std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (ascii_lower(p[i]) != Byte(s[i])) return false;
  }
  return true;
}

// Lower-cases eight ASCII bytes at once. No byte is >= 0x80, so adding less
// than 0x80 to one never carries into the next.
inline std::uint64_t lower8(std::uint64_t v) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  const std::uint64_t at_least_a = v + (0x80 - 'A') * kOnes;
  const std::uint64_t above_z = v + (0x80 - 'Z' - 1) * kOnes;
  return v | (((at_least_a & ~above_z) & kHighBits) >> 2);
}

// ---- The scan ----

class ScanState {
 public:
  explicit ScanState(std::string_view text)
      : begin_(reinterpret_cast<const Byte*>(text.data())),
        size_(text.size()),
        two_byte_(two_byte_flags().data()) {}

  std::size_t size() const { return size_; }
  const Byte* begin() const { return begin_; }
  const HeuristicCounts& counts() const { return counts_; }

  // Counts the ASCII bytes [from, to) of the block at `base`.
  [[gnu::always_inline]] inline void count_ascii(std::size_t base, unsigned from, unsigned to,
                                                 const BlockMasks& m) {
    const std::uint64_t valid = bit_range(from, to);
    const std::uint64_t white = m.white & valid;
    counts_.special_chars += std::size_t(__builtin_popcountll(m.special & valid));
    const std::uint64_t starts =
        ~white & valid & ((white << 1) | (std::uint64_t(after_white_) << from));
    counts_.words += std::size_t(__builtin_popcountll(starts));
    after_white_ = ((white >> (to - 1)) & 1) != 0;

    for (std::uint64_t s = starts & m.keyword; s != 0; s &= s - 1) {
      check_word(base + unsigned(__builtin_ctzll(s)));
    }
    if (counts_.phrases != kAllPhrases) {
      for (std::uint64_t a = m.phrase_space & valid; a != 0; a &= a - 1) {
        check_phrases(base + unsigned(__builtin_ctzll(a)));
      }
    }
    if (counts_.phrases != kAllPhrases || counts_.markers != kAllMarkers) {
      for (std::uint64_t a = m.plain_anchor & valid; a != 0; a &= a - 1) {
        check_anchor(base + unsigned(__builtin_ctzll(a)));
      }
    }
  }

  // Counts the run of non-ASCII characters starting at p, with the single
  // spaces between them; returns where the run ends (at an ASCII byte or
  // the end of the text). A word that holds a
  // non-ASCII character is never imperative (kNoKeywordLetterBeyondAscii),
  // so only words and special characters are counted here.
  // Out of line, so that its loop keeps its state in registers rather than
  // sharing them with the block loop it is called from.
  [[gnu::noinline]] std::size_t count_non_ascii(std::size_t p) {
    const Byte* const begin = begin_;
    const std::size_t size = size_;
    const Byte* const two_byte = two_byte_;
    std::size_t words = 0;
    std::size_t special = 0;
    bool after_white = after_white_;
    while (p < size) {
      const Byte b0 = begin[p];
      if (b0 < 0x80) {
        // A U+0020 right after a non-ASCII character is white space and
        // nothing else here: it starts no word, is no anchor of a marker, and
        // anchors no phrase (kNoPhraseTailFromNonAscii), so it is taken in
        // this run rather than as an ASCII stretch of one byte.
        if (b0 != ' ' || begin[p - 1] < 0x80) break;
        after_white = true;
        ++p;
        continue;
      }
      Byte flags;
      if (b0 >= 0xC2 && b0 < 0xE0 && p + 1 < size && unicode::is_continuation(begin[p + 1])) {
        flags = two_byte[(b0 & 0x1F) << 6 | (begin[p + 1] & 0x3F)];
        p += 2;
      } else {
        std::size_t length = 0;
        flags = other_flags(begin + p, begin + size, length);
        p += length;
      }
      const bool white = (flags & kCharWhite) != 0;
      special += !white && (flags & kCharAlphanumeric) == 0;
      words += after_white && !white;
      after_white = white;
    }
    counts_.words += words;
    counts_.special_chars += special;
    after_white_ = after_white;
    return p;
  }

 private:
  // A word starting with an ASCII byte at p.
  void check_word(std::size_t p) {
    const Byte second = p + 1 < size_ ? begin_[p + 1] : Byte(' ');
    // A non-ASCII second character ends a word too short to be imperative
    // or makes it one that never is (kNoKeywordLetterBeyondAscii).
    if (second >= 0x80) return;
    bool imperative = false;
    if (const unsigned entry = kKeywordByPair[pair_index(begin_[p], second)]; entry != 0) {
      imperative = size_ - p >= 16 ? is_imperative_packed(p, entry - 1)
                                   : is_imperative_ascii(p, IMPERATIVE_KEYWORDS[entry - 1]);
    }
    if (imperative) ++counts_.imperative_words;
  }

  // is_imperative_ascii with sixteen bytes readable at p: one comparison
  // rejects a word that does not begin with the keyword.
  bool is_imperative_packed(std::size_t p, std::size_t keyword) const {
    const std::uint64_t first = load_le64(begin_ + p);
    if (((first | load_le64(begin_ + p + 8)) & kHighBits) != 0) {
      return is_imperative_ascii(p, IMPERATIVE_KEYWORDS[keyword]);
    }
    const PackedText& k = kPackedKeywords[keyword];
    if ((lower8(first) & k.mask) != k.bytes) return false;
    // All sixteen bytes are ASCII and the word so far is at most eight.
    std::size_t q = p + IMPERATIVE_KEYWORDS[keyword].size();
    char suffix[kMaxSuffixBytes];
    std::size_t length = 0;
    for (; q < size_ && !is_ascii_white(begin_[q]); ++q) {
      if (length == kMaxSuffixBytes) return false;
      suffix[length++] = char(ascii_lower(begin_[q]));
    }
    return is_suffix(suffix, length);
  }

  // Whether the word starting at p, whose first two bytes are ASCII and
  // select `keyword`, is imperative. A non-ASCII character in it either ends
  // it (White_Space) or makes it one that never is
  // (kNoKeywordLetterBeyondAscii).
  bool is_imperative_ascii(std::size_t p, std::string_view keyword) const {
    std::size_t q = p;
    for (char k : keyword) {
      if (q == size_) return false;
      // Exact: k is a lower-case letter, and no byte >= 0x80 becomes one.
      if ((begin_[q] | 0x20) != Byte(k)) return false;
      ++q;
    }
    char suffix[kMaxSuffixBytes];
    std::size_t length = 0;
    for (; q < size_; ++q) {
      const Byte b = begin_[q];
      if (b >= 0x80) {
        const unicode::Decoded d = decode_fast(begin_ + q, begin_ + size_);
        if ((char_flags(d.code_point) & kCharWhite) == 0) return false;
        break;
      }
      if (is_ascii_white(b)) break;
      if (length == kMaxSuffixBytes) return false;
      suffix[length++] = char(ascii_lower(b));
    }
    return is_suffix(suffix, length);
  }

  // A byte that may anchor an encoding marker or a phrase.
  void check_anchor(std::size_t p) {
    const Byte b = begin_[p];
    for (std::size_t i = 0; i < ENCODING_MARKERS.size(); ++i) {
      const std::string_view marker = ENCODING_MARKERS[i];
      const std::size_t at = kMarkerAnchor[i];
      if (Byte(marker[at]) != b || p < at || size_ - (p - at) < marker.size()) continue;
      if (same_bytes(reinterpret_cast<const char*>(begin_) + p - at, marker)) {
        counts_.markers |= 1u << i;
      }
    }
    for (std::size_t i = 0; i < CONTEXT_SWITCH_PHRASES.size(); ++i) {
      if (Byte(CONTEXT_SWITCH_PHRASES[i][kPhraseAnchor[i]]) == b) {
        check_phrases(p);
        return;
      }
    }
  }

  // Finds the phrases whose anchor byte stands at p.
  void check_phrases(std::size_t p) {
    const Byte b = begin_[p];
    if (p == 0 || !kMayEndFirstWord[begin_[p - 1]]) return;
    // A character with a byte among the last kPhraseTailCheck before p
    // lower-cases to a text ending in a byte >= 0x80, or in "k", which no
    // phrase has there (kNoPhraseTailFromNonAscii).
    for (std::size_t i = p - std::min(p, kPhraseTailCheck); i < p; ++i) {
      if (begin_[i] >= 0x80) return;
    }
    if (p >= 8 && size_ - p > 8) {
      const std::uint64_t before = load_le64(begin_ + p - 8);
      const std::uint64_t after = load_le64(begin_ + p + 1);
      if (((before | after) & kHighBits) == 0) {
        check_phrases_ascii(p, lower8(before), lower8(after));
        return;
      }
    }
    char tail_buffer[kTailBytes + 16];
    const std::string_view tail = lowered_before(p, tail_buffer, sizeof tail_buffer);
    std::uint32_t candidates = 0;
    for (std::size_t i = 0; i < CONTEXT_SWITCH_PHRASES.size(); ++i) {
      const std::string_view phrase = CONTEXT_SWITCH_PHRASES[i];
      const std::size_t at = kPhraseAnchor[i];
      if (Byte(phrase[at]) == b && tail.size() >= at &&
          same_bytes(tail.data() + tail.size() - at, phrase.substr(0, at))) {
        candidates |= 1u << i;
      }
    }
    if (candidates == 0) return;
    char head_buffer[kHeadBytes + 16];
    const std::string_view head = lowered_after(p + 1, head_buffer, sizeof head_buffer);
    for (std::size_t i = 0; i < CONTEXT_SWITCH_PHRASES.size(); ++i) {
      const std::string_view rest = CONTEXT_SWITCH_PHRASES[i].substr(kPhraseAnchor[i] + 1);
      if ((candidates >> i & 1) != 0 && head.size() >= rest.size() &&
          same_bytes(head.data(), rest)) {
        counts_.phrases |= 1u << i;
      }
    }
  }

  // check_phrases where the eight bytes before p and after it are ASCII,
  // given lower-cased.
  void check_phrases_ascii(std::size_t p, std::uint64_t before, std::uint64_t after) {
    const Byte b = begin_[p];
    for (std::size_t i = 0; i < CONTEXT_SWITCH_PHRASES.size(); ++i) {
      const std::size_t at = kPhraseAnchor[i];
      const PackedPhrase& packed = kPackedPhrases[i];
      if (Byte(CONTEXT_SWITCH_PHRASES[i][at]) != b) continue;
      if ((after & packed.head.mask) != packed.head.bytes) continue;
      bool tail = false;
      if (packed.short_tail) {
        tail = (before >> packed.tail_shift) == packed.tail.bytes;
      } else if (p >= at && is_ascii({reinterpret_cast<const char*>(begin_) + p - at, at})) {
        tail = lowers_to(begin_ + p - at, CONTEXT_SWITCH_PHRASES[i].substr(0, at));
      }
      if (tail) counts_.phrases |= 1u << i;
    }
  }

  // The ASCII end of the lower-cased text before p: kTailBytes bytes or more
  // unless the start of the text or a non-ASCII lower-case byte comes first.
  // Written right-aligned into `buffer`.
  std::string_view lowered_before(std::size_t p, char* buffer, std::size_t capacity) const {
    char* const buffer_end = buffer + capacity;
    char* out = buffer_end;
    std::string scratch;
    while (p > 0 && std::size_t(buffer_end - out) < kTailBytes) {
      if (begin_[p - 1] < 0x80) {
        *--out = char(ascii_lower(begin_[p - 1]));
        --p;
        continue;
      }
      const std::size_t start = unicode::lead_before(begin_, p);
      const unicode::Decoded d = decode_at(begin_ + start, begin_ + p);
      if (start + d.length != p) break;  // not a whole character
      const std::string_view lower = lower_non_ascii(begin_ + start, d, scratch);
      std::size_t keep = lower.size();
      while (keep > 0 && Byte(lower[keep - 1]) < 0x80) --keep;
      const std::size_t take = std::min(lower.size() - keep, std::size_t(out - buffer));
      out -= take;
      std::memcpy(out, lower.data() + lower.size() - take, take);
      if (keep > 0 || take < lower.size() - keep) break;
      p = start;
    }
    return {out, std::size_t(buffer_end - out)};
  }

  // The ASCII start of the lower-cased text from p: kHeadBytes bytes or more
  // unless the end of the text or a non-ASCII lower-case byte comes first.
  std::string_view lowered_after(std::size_t p, char* buffer, std::size_t capacity) const {
    std::size_t length = 0;
    std::string scratch;
    while (p < size_ && length < kHeadBytes) {
      if (begin_[p] < 0x80) {
        buffer[length++] = char(ascii_lower(begin_[p]));
        ++p;
        continue;
      }
      const unicode::Decoded d = decode_at(begin_ + p, begin_ + size_);
      const std::string_view lower = lower_non_ascii(begin_ + p, d, scratch);
      std::size_t keep = 0;
      while (keep < lower.size() && Byte(lower[keep]) < 0x80) ++keep;
      keep = std::min(keep, capacity - length);
      std::memcpy(buffer + length, lower.data(), keep);
      length += keep;
      if (keep < lower.size()) break;
      p += d.length;
    }
    return {buffer, length};
  }

  const Byte* begin_;
  std::size_t size_;
  const Byte* two_byte_;  // two_byte_flags()
  HeuristicCounts counts_;
  bool after_white_ = true;  // the previous character is White_Space (or none)
};

// The block loop. Always inlined, so that each kernel's caller compiles it
// for that kernel's instruction set.
template <ClassifyBlock classify>
[[gnu::always_inline]] inline HeuristicCounts scan(std::string_view text) {
  ScanState state(text);
  const std::size_t size = state.size();
  const Byte* const begin = state.begin();
  std::size_t pos = 0;
  while (pos < size) {
    const unsigned available = unsigned(std::min<std::size_t>(64, size - pos));
    const BlockMasks masks = classify(begin, size, pos);
    std::size_t offset = 0;
    while (offset < available) {
      const std::uint64_t high_ahead = masks.high & bit_range(unsigned(offset), available);
      const unsigned ascii_end =
          high_ahead == 0 ? available : unsigned(__builtin_ctzll(high_ahead));
      if (ascii_end > offset) state.count_ascii(pos, unsigned(offset), ascii_end, masks);
      // A non-ASCII run may end beyond this block; the next block starts there.
      offset = ascii_end == available ? available : state.count_non_ascii(pos + ascii_end) - pos;
    }
    pos += offset;
  }
  return state.counts();
}

HeuristicCounts scan_portable(std::string_view text) { return scan<classify_block_portable>(text); }

#if VELTAR_X86_KERNELS
// The block loop compiled with POPCNT and TZCNT; the kernels bring the rest.
[[gnu::target("popcnt,bmi")]] HeuristicCounts scan_avx2(std::string_view text) {
  return scan<classify_block_avx2>(text);
}

[[gnu::target("popcnt,bmi")]] HeuristicCounts scan_avx512(std::string_view text) {
  return scan<classify_block_avx512>(text);
}
#endif

}  // namespace

bool scan_kernel_available(ScanKernel kernel) {
  switch (kernel) {
    case ScanKernel::kPortable:
      return true;
    case ScanKernel::kAvx2: {
#if VELTAR_X86_KERNELS
      static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") &&
               __builtin_cpu_supports("bmi");
      }();
      return supported;
#else
      return false;
#endif
    }
    case ScanKernel::kAvx512: {
#if VELTAR_X86_KERNELS
      static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi");
      }();
      return supported;
#else
      return false;
#endif
    }
  }
  return false;
}

ScanKernel best_scan_kernel() {
  static const ScanKernel best = scan_kernel_available(ScanKernel::kAvx512) ? ScanKernel::kAvx512
                                 : scan_kernel_available(ScanKernel::kAvx2) ? ScanKernel::kAvx2
                                                                            : ScanKernel::kPortable;
  return best;
}

HeuristicCounts scan_text(std::string_view text, ScanKernel kernel) {
  if (!scan_kernel_available(kernel)) throw Fault("scan kernel not available on this processor");
#if VELTAR_X86_KERNELS
  if (kernel == ScanKernel::kAvx2) return scan_avx2(text);
  if (kernel == ScanKernel::kAvx512) return scan_avx512(text);
#endif
  return scan_portable(text);
}

}  // namespace veltar::firewall
