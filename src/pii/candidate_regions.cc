#include "pii/candidate_regions.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VELTAR_PII_AVX2 1
#else
#define VELTAR_PII_AVX2 0
#endif

#include "unicode/unicode.h"
#include "unicode/utf8.h"

namespace veltar::pii {
namespace {

enum : std::uint8_t {
  kNumericMember = 1 << 0,
  kDigit = 1 << 1,
  kDot = 1 << 2,
  kHyphen = 1 << 3,
  kCapital = 1 << 4,
  kEmailMember = 1 << 5,
};

constexpr std::array<std::uint8_t, 128> make_ascii_classes() {
  std::array<std::uint8_t, 128> table{};
  for (char c : std::string_view("\t\n\v\f\r ()+"))
    table[static_cast<unsigned char>(c)] |= kNumericMember;
  for (char c = '0'; c <= '9'; ++c)
    table[static_cast<unsigned char>(c)] |= kNumericMember | kDigit | kEmailMember;
  for (char c = 'A'; c <= 'Z'; ++c)
    table[static_cast<unsigned char>(c)] |= kNumericMember | kCapital | kEmailMember;
  for (char c = 'a'; c <= 'z'; ++c) table[static_cast<unsigned char>(c)] |= kEmailMember;
  table['.'] |= kNumericMember | kDot | kEmailMember;
  table['-'] |= kNumericMember | kHyphen | kEmailMember;
  for (char c : std::string_view("_%+@")) table[static_cast<unsigned char>(c)] |= kEmailMember;
  return table;
}

constexpr std::array<std::uint8_t, 128> kAsciiClasses = make_ascii_classes();

bool is_email_member(unsigned char byte) {
  return byte < 0x80 && (kAsciiClasses[byte] & kEmailMember) != 0;
}

}  // namespace

namespace {

// The numeric classes of the character at `at` and its length.
struct Classified {
  std::uint8_t classes;
  std::size_t length;
};

// Out of line: the AVX2 walk inlines every call it can (see
// append_regions_avx2), and this path, taken a character at a time beyond
// ASCII, runs faster called than inlined there.
[[gnu::noinline]] Classified classify(const unsigned char* bytes, std::size_t at,
                                      const WideKinds& kinds) {
  if (bytes[at] < 0x80) return {kAsciiClasses[bytes[at]], 1};
  const unicode::Decoded decoded = unicode::decode_utf8(bytes + at);
  switch (kinds(decoded.code_point)) {
    case WideKind::kDigit:
      return {static_cast<std::uint8_t>(kNumericMember | kDigit), decoded.length};
    case WideKind::kSpace:
      return {kNumericMember, decoded.length};
    case WideKind::kOther:
      break;
  }
  return {0, decoded.length};
}

void count_into(Region& region, std::uint8_t classes) {
  region.digits += (classes & kDigit) != 0;
  region.dots += (classes & kDot) != 0;
  region.hyphens += (classes & kHyphen) != 0;
  region.capitals += (classes & kCapital) != 0;
}

// The classes of 64 bytes as bit masks: bit i describes byte i.
struct BlockMasks {
  std::uint64_t member = 0;
  std::uint64_t digit = 0;
  std::uint64_t dot = 0;
  std::uint64_t hyphen = 0;
  std::uint64_t capital = 0;
  std::uint64_t high = 0;  // bytes >= 0x80, which the masks above leave out
};

#if defined(__SSE2__)
BlockMasks classify_block(const unsigned char* block) {
  BlockMasks m;
  for (int part = 0; part < 4; ++part) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * part));
    // Signed comparisons: bytes >= 0x80 are negative and fall in no range.
    const auto in = [&v](char low, char high) {
      return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(low - 1))),
                           _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(high + 1))));
    };
    const auto is = [&v](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    const __m128i digit = in('0', '9');
    const __m128i capital = in('A', 'Z');
    const __m128i dot = is('.');
    const __m128i hyphen = is('-');
    const __m128i member = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(digit, capital), _mm_or_si128(dot, hyphen)),
        _mm_or_si128(_mm_or_si128(in('\t', '\r'), is(' ')), _mm_or_si128(in('(', ')'), is('+'))));
    const auto bits = [part](__m128i x) {
      return std::uint64_t(static_cast<std::uint16_t>(_mm_movemask_epi8(x))) << (16 * part);
    };
    m.member |= bits(member);
    m.digit |= bits(digit);
    m.dot |= bits(dot);
    m.hyphen |= bits(hyphen);
    m.capital |= bits(capital);
    m.high |= bits(v);
  }
  return m;
}
#else
BlockMasks classify_block(const unsigned char* block) {
  BlockMasks m;
  for (int i = 0; i < 64; ++i) {
    const std::uint64_t bit = std::uint64_t(1) << i;
    if (block[i] >= 0x80) {
      m.high |= bit;
      continue;
    }
    const std::uint8_t classes = kAsciiClasses[block[i]];
    if (classes & kNumericMember) m.member |= bit;
    if (classes & kDigit) m.digit |= bit;
    if (classes & kDot) m.dot |= bit;
    if (classes & kHyphen) m.hyphen |= bit;
    if (classes & kCapital) m.capital |= bit;
  }
  return m;
}
#endif

// Bits [from, to) of a mask, 0 <= from <= to <= 64.
std::uint64_t bit_range(std::size_t from, std::size_t to) {
  const std::uint64_t below_to = to == 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << to) - 1;
  return below_to & ~((std::uint64_t(1) << from) - 1);
}

// Without a population-count instruction in the baseline instruction set,
// the compiler's builtin is a library call; this is a few instructions.
std::size_t count_ones_portable(std::uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<std::size_t>((x * 0x0101010101010101ULL) >> 56);
}

// Bit i: byte i of the 64 bytes at `block` starts a character beyond ASCII.
std::uint64_t lead_bytes(const unsigned char* block) {
  std::uint64_t leads = 0;
  for (unsigned i = 0; i < 64; ++i) leads |= std::uint64_t(block[i] >= 0xC0) << i;
  return leads;
}

// What the region search needs of the processor: the classes of a block,
// the characters beyond ASCII in it that may be members, and the number of
// bits set in a mask. The portable kernel uses the baseline
// instruction set; the AVX2 kernel, for processors with AVX2 and POPCNT,
// classifies 32 bytes per step by nibble lookups.
struct PortableKernel {
  static BlockMasks classify(const unsigned char* block) { return classify_block(block); }
  // Every character beyond ASCII that starts in the block: see wide_leads
  // of the AVX2 kernel.
  static std::uint64_t wide_leads(const unsigned char* block) { return lead_bytes(block); }
  static std::size_t count_ones(std::uint64_t x) { return count_ones_portable(x); }
};

#if VELTAR_PII_AVX2
// The classes of a byte as bits: the byte's class is lookup[low nibble] &
// lookup[high nibble]. Digits are 0x30-0x39, capitals 0x41-0x4F and
// 0x50-0x5A, " ()+" and ".-" share the high nibble 2, and "\t" to "\r" are
// 0x09-0x0D.
enum : std::uint8_t {
  kNibbleDigit = 1 << 0,
  kNibbleCapitalLow = 1 << 1,   // 0x41-0x4F
  kNibbleCapitalHigh = 1 << 2,  // 0x50-0x5A
  kNibbleDot = 1 << 3,
  kNibbleHyphen = 1 << 4,
  kNibbleOther = 1 << 5,    // " ()+"
  kNibbleControl = 1 << 6,  // "\t" to "\r"
};

constexpr std::array<std::uint8_t, 16> make_low_nibbles() {
  std::array<std::uint8_t, 16> table{};
  for (unsigned n = 0; n < 16; ++n) {
    std::uint8_t bits = 0;
    if (n <= 9) bits |= kNibbleDigit;
    if (n >= 1) bits |= kNibbleCapitalLow;
    if (n <= 0xA) bits |= kNibbleCapitalHigh;
    if (n == 0xE) bits |= kNibbleDot;
    if (n == 0xD) bits |= kNibbleHyphen;
    if (n == 0x0 || n == 0x8 || n == 0x9 || n == 0xB) bits |= kNibbleOther;
    if (n >= 0x9 && n <= 0xD) bits |= kNibbleControl;
    table[n] = bits;
  }
  return table;
}

constexpr std::array<std::uint8_t, 16> make_high_nibbles() {
  std::array<std::uint8_t, 16> table{};
  table[0x0] = kNibbleControl;
  table[0x2] = kNibbleDot | kNibbleHyphen | kNibbleOther;
  table[0x3] = kNibbleDigit;
  table[0x4] = kNibbleCapitalLow;
  table[0x5] = kNibbleCapitalHigh;
  return table;
}

constexpr std::array<std::uint8_t, 16> kLowNibbles = make_low_nibbles();
constexpr std::array<std::uint8_t, 16> kHighNibbles = make_high_nibbles();

// The nibble tables agree with the byte table: every ASCII byte gets the
// same classes from both.
constexpr bool nibbles_agree() {
  for (unsigned c = 0; c < 128; ++c) {
    const std::uint8_t bits = kLowNibbles[c & 0xF] & kHighNibbles[c >> 4];
    const std::uint8_t classes = kAsciiClasses[c];
    const auto has = [](std::uint8_t set, std::uint8_t bit) { return (set & bit) != 0; };
    if (has(classes, kNumericMember) != (bits != 0) ||
        has(classes, kDigit) != has(bits, kNibbleDigit) ||
        has(classes, kDot) != has(bits, kNibbleDot) ||
        has(classes, kHyphen) != has(bits, kNibbleHyphen) ||
        has(classes, kCapital) != has(bits, kNibbleCapitalLow | kNibbleCapitalHigh)) {
      return false;
    }
  }
  return true;
}
static_assert(nibbles_agree());

// The instruction sets of the AVX2 kernel, which the region walk uses too
// (avx2_available checks each).
#define VELTAR_PII_AVX2_TARGET gnu::target("avx2,popcnt,bmi,bmi2")
#define VELTAR_PII_AVX2_INLINE VELTAR_PII_AVX2_TARGET, gnu::always_inline

struct Avx2Kernel {
  [[VELTAR_PII_AVX2_INLINE]] static std::uint64_t sign_bits(__m256i v) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(v));
  }

  // Bytes whose class has one of `bits`.
  [[VELTAR_PII_AVX2_INLINE]] static std::uint64_t any_of(__m256i classes, std::uint8_t bits) {
    const __m256i none = _mm256_cmpeq_epi8(_mm256_and_si256(classes, _mm256_set1_epi8(char(bits))),
                                           _mm256_setzero_si256());
    return ~sign_bits(none) & 0xFFFFFFFFu;
  }

  // Not forced inline: the generic walk it is called from has no target of
  // its own; append_regions_avx2 inlines the walk and this into itself.
  [[VELTAR_PII_AVX2_TARGET]] static BlockMasks classify(const unsigned char* block) {
    const __m256i low_table = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLowNibbles.data())));
    const __m256i high_table = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kHighNibbles.data())));
    const __m256i low_bits = _mm256_set1_epi8(0x0F);
    BlockMasks m;
    for (unsigned half = 0; half < 2; ++half) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 * half));
      const __m256i low = _mm256_and_si256(v, low_bits);
      const __m256i high = _mm256_and_si256(_mm256_srli_epi16(v, 4), low_bits);
      // Bytes >= 0x80 have a high nibble of 8 or more: no class.
      const __m256i classes = _mm256_and_si256(_mm256_shuffle_epi8(low_table, low),
                                               _mm256_shuffle_epi8(high_table, high));
      const unsigned shift = 32 * half;
      m.member |= any_of(classes, 0x7F) << shift;
      m.digit |= any_of(classes, kNibbleDigit) << shift;
      m.dot |= any_of(classes, kNibbleDot) << shift;
      m.hyphen |= any_of(classes, kNibbleHyphen) << shift;
      m.capital |= any_of(classes, kNibbleCapitalLow | kNibbleCapitalHigh) << shift;
      m.high |= sign_bits(v) << shift;
    }
    return m;
  }

  [[VELTAR_PII_AVX2_INLINE]] static __m256i is(__m256i v, unsigned char c) {
    return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(static_cast<char>(c)));
  }
  // low <= v <= high, unsigned.
  [[VELTAR_PII_AVX2_INLINE]] static __m256i in(__m256i v, unsigned char low, unsigned char high) {
    const __m256i offset = _mm256_sub_epi8(v, _mm256_set1_epi8(static_cast<char>(low)));
    return _mm256_cmpeq_epi8(
        _mm256_min_epu8(offset, _mm256_set1_epi8(static_cast<char>(high - low))), offset);
  }
  [[VELTAR_PII_AVX2_INLINE]] static __m256i both(__m256i a, __m256i b) {
    return _mm256_and_si256(a, b);
  }
  [[VELTAR_PII_AVX2_INLINE]] static __m256i either(__m256i a, __m256i b) {
    return _mm256_or_si256(a, b);
  }

  // Bit i: byte i of the 64 bytes at `block` may start an Nd digit or a
  // White_Space character beyond ASCII, judged by the byte and the two after
  // it (block[64] and block[65] must be readable). Every such character is
  // flagged (a test checks each of them); a few others are too, and the
  // caller decodes the flagged ones. Text in Cyrillic, Greek, Hebrew,
  // Arabic, Han, kana or Hangul letters, or Devanagari and Thai letters and
  // signs, flags next to nothing: the members beyond ASCII are U+0085,
  // U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
  // and the Nd digits, which lie in few places of few lead bytes.
  [[VELTAR_PII_AVX2_TARGET]] static std::uint64_t wide_leads(const unsigned char* block) {
    std::uint64_t leads = 0;
    for (unsigned half = 0; half < 2; ++half) {
      const unsigned char* at = block + 32 * half;
      const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
      const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 1));
      const __m256i b2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 2));
      // Two-byte characters: U+0085, U+00A0, U+0660-0669, U+06F0-06F9,
      // U+07C0-07C9.
      const __m256i two = either(
          either(both(is(b0, 0xC2), either(is(b1, 0x85), is(b1, 0xA0))),
                 both(is(b0, 0xD9), in(b1, 0xA0, 0xA9))),
          either(both(is(b0, 0xDB), in(b1, 0xB0, 0xB9)), both(is(b0, 0xDF), in(b1, 0x80, 0x89))));
      // U+0800-0FFF: the Indic and Thai digits lie at third bytes 0x90-0xAF
      // of odd second bytes, and U+0F20-0F29 under 0xBC.
      const __m256i indic = both(
          both(is(b0, 0xE0), in(b2, 0x90, 0xAF)),
          either(_mm256_cmpeq_epi8(_mm256_and_si256(b1, _mm256_set1_epi8(1)), _mm256_set1_epi8(1)),
                 is(b1, 0xBC)));
      // U+1000-1FFF: second bytes 0x81-0xB1 hold every digit and U+1680.
      const __m256i e1 = both(is(b0, 0xE1), in(b1, 0x81, 0xB1));
      // U+2000-207F: the spaces U+2000-200A, U+2028, U+2029, U+202F, U+205F.
      const __m256i punctuation = both(both(is(b0, 0xE2), in(b1, 0x80, 0x81)),
                                       either(either(in(b2, 0x80, 0x8A), in(b2, 0xA8, 0xA9)),
                                              either(is(b2, 0xAF), is(b2, 0x9F))));
      // U+3000; U+A620-ABFF (digits below the Hangul syllables at U+AC00);
      // U+FF10-FF19.
      const __m256i cjk = either(either(both(both(is(b0, 0xE3), is(b1, 0x80)), is(b2, 0x80)),
                                        both(is(b0, 0xEA), in(b1, 0x98, 0xAF))),
                                 both(both(is(b0, 0xEF), is(b1, 0xBC)), in(b2, 0x90, 0x99)));
      // Four-byte characters: all of them (digits of many scripts, few
      // characters of running text).
      const __m256i four = in(b0, 0xF0, 0xF4);
      const __m256i flagged =
          either(either(either(two, indic), either(e1, punctuation)), either(cjk, four));
      leads |= sign_bits(flagged) << (32 * half);
    }
    return leads;
  }

  // Inlined into append_regions_avx2, whose target makes it one instruction.
  [[gnu::always_inline]] static std::size_t count_ones(std::uint64_t x) {
    return static_cast<std::size_t>(__builtin_popcountll(x));
  }
};

bool avx2_available() {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") &&
           __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
  }();
  return supported;
}
#else
bool avx2_available() { return false; }
#endif

// Whether a character that starts at one of the `leads` bits of the block at
// `pos` is a member (an Nd digit or White_Space beyond ASCII).
[[gnu::always_inline]] inline bool has_wide_member(const unsigned char* bytes, std::size_t pos,
                                                   std::uint64_t leads, const WideKinds& kinds) {
  for (; leads != 0; leads &= leads - 1) {
    const auto i = static_cast<std::size_t>(__builtin_ctzll(leads));
    if (kinds(unicode::decode_utf8(bytes + pos + i).code_point) != WideKind::kOther) return true;
  }
  return false;
}

template <class Kernel>
[[gnu::always_inline]] inline void count_bits(Region& region, const BlockMasks& m, std::size_t from,
                                              std::size_t to) {
  const std::uint64_t range = bit_range(from, to);
  region.digits += Kernel::count_ones(m.digit & range);
  // Most regions hold no dot, hyphen or capital at all.
  if (((m.dot | m.hyphen | m.capital) & range) == 0) return;
  region.dots += Kernel::count_ones(m.dot & range);
  region.hyphens += Kernel::count_ones(m.hyphen & range);
  region.capitals += Kernel::count_ones(m.capital & range);
}

template <class Kernel>
[[gnu::always_inline]] inline void append_regions(std::string_view text, std::size_t begin,
                                                  std::size_t end, std::vector<Region>& regions,
                                                  std::size_t min_digits) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  // One pass in blocks of 64 bytes; a region may run on from block to
  // block. `region` is the open region while `open` holds.
  bool open = false;
  Region region;
  const auto close = [&](std::size_t at) {
    region.end = at;
    if (region.digits >= min_digits) regions.push_back(region);
    open = false;
  };
  const WideKinds kinds;
  std::size_t pos = begin;
  while (pos < end) {
    const std::size_t length = std::min<std::size_t>(64, end - pos);
    const BlockMasks m = length == 64 ? Kernel::classify(bytes + pos) : BlockMasks{};
    // Characters beyond ASCII that are not members only end runs, as the
    // bytes >= 0x80 that the masks leave out of every class do: the masks
    // serve unless a member beyond ASCII starts in the block.
    if (length < 64 ||
        (m.high != 0 && has_wide_member(bytes, pos,
                                        pos + 66 <= text.size() ? Kernel::wide_leads(bytes + pos)
                                                                : lead_bytes(bytes + pos),
                                        kinds))) {
      // A short last block, or members beyond ASCII: one character at a
      // time. The last may end past the block; the next block starts after.
      // A block after one read through its masks may start inside a
      // character, whose lead byte, outside every region, closed the open
      // one there.
      const std::size_t stop = pos + length;
      while (pos < stop && unicode::is_continuation(bytes[pos])) ++pos;
      while (pos < stop) {
        const Classified here = classify(bytes, pos, kinds);
        if (here.classes & kNumericMember) {
          if (!open) region = Region{pos, pos, 0, 0, 0, 0};
          open = true;
          count_into(region, here.classes);
        } else if (open) {
          close(pos);
        }
        pos += here.length;
      }
      continue;
    }
    std::size_t i = 0;
    while (i < 64) {
      if (!open) {
        // Only a run of members with a digit makes a region: go to the next
        // digit and back to the start of its run.
        const std::uint64_t digits = m.digit & ~bit_range(0, i);
        if (digits == 0) {
          // A run of members that ends the block may find its digit in the
          // next one.
          if ((m.member >> 63) != 0) {
            const std::uint64_t outside = ~m.member & ~bit_range(0, i);
            const std::size_t first =
                outside == 0 ? i : 64 - static_cast<std::size_t>(__builtin_clzll(outside));
            region = Region{pos + first, pos + first, 0, 0, 0, 0};
            count_bits<Kernel>(region, m, first, 64);
            open = true;
          }
          break;
        }
        const std::size_t digit = static_cast<std::size_t>(__builtin_ctzll(digits));
        // The members before `digit` hold no digit: a run that ends in this
        // block with too few digits from `digit` on is passed over whole.
        const std::uint64_t ends = ~m.member & ~bit_range(0, digit);
        if (ends != 0) {
          const auto stop = static_cast<std::size_t>(__builtin_ctzll(ends));
          if (Kernel::count_ones(m.digit & bit_range(digit, stop)) < min_digits) {
            i = stop + 1;
            continue;
          }
        }
        const std::uint64_t outside = ~m.member & bit_range(i, digit);
        i = outside == 0 ? i : 64 - static_cast<std::size_t>(__builtin_clzll(outside));
        region = Region{pos + i, pos + i, 0, 0, 0, 0};
        open = true;
      }
      const std::uint64_t stops = ~m.member & ~bit_range(0, i);
      const std::size_t stop = stops == 0 ? 64 : static_cast<std::size_t>(__builtin_ctzll(stops));
      count_bits<Kernel>(region, m, i, stop);
      if (stop == 64) break;
      close(pos + stop);
      i = stop + 1;
    }
    pos += 64;
  }
  if (open) close(end);
}

void append_regions_portable(std::string_view text, std::size_t begin, std::size_t end,
                             std::vector<Region>& regions, std::size_t min_digits) {
  append_regions<PortableKernel>(text, begin, end, regions, min_digits);
}

#if VELTAR_PII_AVX2
// The region walk compiled for the AVX2 kernel's instruction sets, with
// the block classification inlined into it (flatten inlines every call of
// the walk into this body, where the target allows it).
[[VELTAR_PII_AVX2_TARGET, gnu::flatten]] void append_regions_avx2(std::string_view text,
                                                                  std::size_t begin,
                                                                  std::size_t end,
                                                                  std::vector<Region>& regions,
                                                                  std::size_t min_digits) {
  append_regions<Avx2Kernel>(text, begin, end, regions, min_digits);
}
#endif

}  // namespace

void append_numeric_regions(std::string_view text, std::size_t begin, std::size_t end,
                            std::vector<Region>& regions, std::size_t min_digits) {
  min_digits = std::max<std::size_t>(1, min_digits);
#if VELTAR_PII_AVX2
  if (avx2_available()) {
    append_regions_avx2(text, begin, end, regions, min_digits);
    return;
  }
#endif
  append_regions_portable(text, begin, end, regions, min_digits);
}

bool is_inert_token(std::string_view token) {
  if (token.empty()) return false;
  for (char c : token) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || (kAsciiClasses[byte] & kDigit) != 0) return false;
  }
  const auto first = static_cast<unsigned char>(token.front());
  const auto last = static_cast<unsigned char>(token.back());
  return (kAsciiClasses[first] & kNumericMember) == 0 &&
         (kAsciiClasses[last] & kNumericMember) == 0;
}

namespace {

// Appends [begin, end) of `text` as one region, counted a character at a
// time, when it holds at least `min_digits` digits. Every character of it is
// a member and the characters around it are not (or are the text's ends):
// it is a whole run, which the block search would find as it is.
void append_whole_run(std::string_view text, std::size_t begin, std::size_t end,
                      std::vector<Region>& out, std::size_t min_digits) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  Region region{begin, end, 0, 0, 0, 0};
  const WideKinds kinds;
  for (std::size_t at = begin; at < end;) {
    const Classified here = classify(bytes, at, kinds);
    count_into(region, here.classes);
    at += here.length;
  }
  if (region.digits >= std::max<std::size_t>(1, min_digits)) out.push_back(region);
}

}  // namespace

void numeric_regions_after(std::string_view replaced_text, const std::vector<Region>& regions,
                           const std::vector<Span>& spans, std::string_view token,
                           std::vector<Region>& result, std::size_t min_digits) {
  result.clear();
  result.reserve(regions.size());
  // Old positions map to new ones by the growth of the stretches before them.
  std::ptrdiff_t shift = 0;
  const auto growth = static_cast<std::ptrdiff_t>(token.size());
  std::size_t next = 0;
  for (const Region& region : regions) {
    if (next == spans.size() || spans[next].begin >= region.end) {
      Region moved = region;
      moved.begin = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(region.begin) + shift);
      moved.end = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(region.end) + shift);
      result.push_back(moved);
      continue;
    }
    // The pieces of the region between its tokens are rescanned; the tokens
    // themselves hold no region with a digit and separate the pieces.
    std::size_t piece = region.begin;
    while (next < spans.size() && spans[next].begin < region.end) {
      const Span& span = spans[next];
      append_whole_run(replaced_text,
                       static_cast<std::size_t>(static_cast<std::ptrdiff_t>(piece) + shift),
                       static_cast<std::size_t>(static_cast<std::ptrdiff_t>(span.begin) + shift),
                       result, min_digits);
      shift += growth - static_cast<std::ptrdiff_t>(span.end - span.begin);
      piece = span.end;
      ++next;
    }
    append_whole_run(replaced_text,
                     static_cast<std::size_t>(static_cast<std::ptrdiff_t>(piece) + shift),
                     static_cast<std::size_t>(static_cast<std::ptrdiff_t>(region.end) + shift),
                     result, min_digits);
  }
}

bool next_email_region(std::string_view text, std::size_t from, Region& region) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  if (from >= text.size()) return false;
  const void* found = std::memchr(bytes + from, '@', text.size() - from);
  if (found == nullptr) return false;
  // Nothing before `from` belongs to a later region.
  std::size_t begin = static_cast<const unsigned char*>(found) - bytes;
  std::size_t end = begin + 1;
  std::size_t dots = 0;
  while (begin > from && is_email_member(bytes[begin - 1])) dots += bytes[--begin] == '.';
  while (end < text.size() && is_email_member(bytes[end])) dots += bytes[end++] == '.';
  region = Region{begin, end, 0, dots, 0, 0};
  return true;
}

std::size_t next_chunk(std::string_view text, std::size_t from, std::size_t size) {
  std::size_t at = from + size;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80 && (kAsciiClasses[byte] & kNumericMember) == 0) return at;
    ++at;
  }
  return text.size();
}

namespace {

// Two bits per code point below kWideTableLimit, taken once from the Unicode
// tables: a digit-heavy text asks for every character, and a search of the
// range tables costs a dozen unpredictable branches.
constexpr char32_t kWideTableLimit = WideKinds::kLimit;

struct WideTable {
  std::array<std::uint8_t, kWideTableLimit / 4> bits{};

  WideTable() {
    mark(unicode::decimal_number_ranges(), WideKind::kDigit);
    mark(unicode::white_space_ranges(), WideKind::kSpace);
  }

  void mark(std::span<const unicode::Range> ranges, WideKind kind) {
    for (const unicode::Range& range : ranges) {
      for (char32_t c = range.first; c <= range.last && c < kWideTableLimit; ++c) {
        bits[c / 4] |= static_cast<std::uint8_t>(static_cast<unsigned>(kind) << (2 * (c % 4)));
      }
    }
  }
};

const WideTable& wide_table() {
  static const WideTable table;
  return table;
}

}  // namespace

WideKind wide_kind(char32_t c) {
  if (c >= kWideTableLimit) {
    if (unicode::is_decimal_number(c)) return WideKind::kDigit;
    return unicode::is_white_space(c) ? WideKind::kSpace : WideKind::kOther;
  }
  return static_cast<WideKind>((wide_table().bits[c / 4] >> (2 * (c % 4))) & 3);
}

WideKinds::WideKinds() : bits_(wide_table().bits.data()) {}

std::size_t char_length_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  return unicode::decode_utf8(reinterpret_cast<const unsigned char*>(text.data()) + at).length;
}

std::size_t char_length_before(std::string_view text, std::size_t at) {
  if (at == 0) return 0;
  return at - unicode::char_start_before(text, at);
}

}  // namespace veltar::pii
