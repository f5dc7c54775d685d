/*
 * Classifies the 64 bytes at a position into six bit masks, one bit per byte: bytes at or above
 * 0x80, white space, special bytes (neither plain nor high), plain anchors, positions where a
 * keyword start may begin, and spaces whose neighbours may form a phrase. Three kernels compute
 * the same masks: a portable one with one byte-table lookup per byte, and AVX2 and AVX-512 ones
 * that AND two nibble-table lookups done by shuffles. The portable and AVX2 kernels read through
 * with_window, which pads the text's ends with zeros; the AVX-512 kernel gets the same zeros from
 * masked loads.
 */
#include "firewall/scan_kernels.h"

#include <algorithm>
#include <array>
#include <cstring>

#if VELTAR_X86_KERNELS
#include <immintrin.h>
#endif

namespace veltar::firewall {
namespace {

// How far the masks look around a byte: three bytes before a U+0020 for
// phrases, two after a word start for keywords.
constexpr int kBytesBefore = 3;
constexpr int kBytesAfter = 2;
// These keep every neighbour a kernel reads inside the kBytesBefore and kBytesAfter margins: the
// most negative phrase offset, the most positive one, and the last byte of a keyword start.
static_assert(-kSpacePhraseOffsets.front() <= kBytesBefore);
static_assert(kSpacePhraseOffsets.back() <= kBytesAfter);
static_assert(int(kKeywordStartBytes) - 1 <= kBytesAfter);

// Calls classify_window(w) with w[-kBytesBefore] to w[64 + kBytesAfter - 1]
// readable: the text itself, or at its ends a copy padded with zeros.
template <class ClassifyWindow>
BlockMasks with_window(const Byte* text, std::size_t size, std::size_t pos,
                       ClassifyWindow classify_window) {
  // In-place path when three bytes before pos and 66 from pos exist; pos must not exceed size, or
  // size - pos wraps.
  if (pos >= kBytesBefore && size - pos >= 64 + kBytesAfter) return classify_window(text + pos);
  Byte padded[kBytesBefore + 64 + kBytesAfter] = {};
  const std::size_t first = pos < kBytesBefore ? 0 : pos - kBytesBefore;
  const std::size_t last = std::min(size, pos + 64 + kBytesAfter);
  // Example: size 40, pos 32 gives first 29 and last 40, so 11 bytes land at padded[0], w[-3..7]
  // are text[29..39] and the rest stays zero; at pos 0 the copy lands at padded[3] and w[-3..-1]
  // stay zero.
  std::memcpy(padded + kBytesBefore - (pos - first), text + first, last - first);
  return classify_window(padded + kBytesBefore);
}

// Portable: the kernel for processors without AVX2 and for targets other
// than x86-64, one byte table lookup per byte and neighbour.
struct PortableKernel {
  static BlockMasks classify_window(const Byte* w) {
    BlockMasks m;
    for (unsigned i = 0; i < 64; ++i) {
      const Byte* const at = w + i;
      const Byte flags = kByteClasses[at[0]].flags;
      m.high |= std::uint64_t((flags & kByteHigh) != 0) << i;
      m.white |= std::uint64_t((flags & kByteWhite) != 0) << i;
      m.special |= std::uint64_t((flags & kByteSpecial) != 0) << i;
      m.plain_anchor |= std::uint64_t((flags & kByteAnchor) != 0) << i;

      // Each bit is a candidate whose j-th byte class holds at[j]; the AND keeps bits that every
      // byte allows. A following byte at or above 0x80 sets the position's bit regardless; the
      // first byte's own high bit goes into m.high instead.
      std::uint16_t keyword = kByteClasses[at[0]].keyword[0];
      Byte ahead_high = 0;
      for (std::size_t j = 1; j < kKeywordStartBytes; ++j) {
        keyword &= kByteClasses[at[j]].keyword[j];
        ahead_high |= at[j];
      }
      m.keyword |= std::uint64_t(keyword != 0 || ahead_high >= 0x80) << i;

      // Only U+0020 can carry a phrase bit, judged by its neighbours at kSpacePhraseOffsets the
      // same way, with any non-ASCII neighbour setting it.
      if (at[0] != ' ') continue;
      Byte phrase = 0xFF;
      Byte near_high = 0;
      for (std::size_t j = 0; j < kSpacePhraseOffsets.size(); ++j) {
        const Byte near = at[kSpacePhraseOffsets[j]];
        phrase &= kByteClasses[near].phrase[j];
        near_high |= near;
      }
      m.phrase_space |= std::uint64_t(phrase != 0 || near_high >= 0x80) << i;
    }
    return m;
  }
};

#if VELTAR_X86_KERNELS

// always_inline lets these helpers, compiled for avx2, fold into the avx2-targeted kernel that
// calls them.
#define VELTAR_AVX2 gnu::target("avx2"), gnu::always_inline

struct Nibbles {
  __m256i low;
  __m256i high;
};

[[VELTAR_AVX2]] inline __m256i load32(const Byte* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

[[VELTAR_AVX2]] inline Nibbles nibbles(__m256i v) {
  const __m256i low_bits = _mm256_set1_epi8(0x0F);
  // There is no 8-bit shift, so 16-bit lanes are shifted by 4 and the mask drops the bits pulled
  // in from the neighbouring byte; 0xE2 gives low 0x2 and high 0xE.
  return {_mm256_and_si256(v, low_bits), _mm256_and_si256(_mm256_srli_epi16(v, 4), low_bits)};
}

// A byte's class is low[low nibble] AND high[high nibble]. The shuffle indexes within each 128-bit
// lane, so each 16-entry table is broadcast to both lanes; nibble indexes are 0..15, so the
// shuffle's zeroing on index bit 7 never fires.
[[VELTAR_AVX2]] inline __m256i lookup(const NibbleTable& t, const Nibbles& n) {
  const __m256i low =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.low.data())));
  const __m256i high =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.high.data())));
  return _mm256_and_si256(_mm256_shuffle_epi8(low, n.low), _mm256_shuffle_epi8(high, n.high));
}

// movemask returns an int; going through uint32_t keeps bits 32..63 zero when byte 31 is set,
// which the shift by 32 in the kernel relies on.
[[VELTAR_AVX2]] inline std::uint64_t sign_bits(__m256i v) {
  return std::uint32_t(_mm256_movemask_epi8(v));
}

[[VELTAR_AVX2]] inline std::uint64_t nonzero(__m256i v) {
  return ~std::uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_setzero_si256())));
}

[[VELTAR_AVX2]] inline std::uint64_t any_bits(__m256i v, Byte bits) {
  return nonzero(_mm256_and_si256(v, _mm256_set1_epi8(char(bits))));
}

// AVX2: the kernel for x86-64 processors with AVX2 but not AVX-512 F and
// BW, classifying half a block per step by nibble shuffles.
struct Avx2Kernel {
  [[gnu::target("avx2")]] static BlockMasks classify_window(const Byte* w) {
    BlockMasks m;
    // Two halves of 32 bytes; half h fills mask bits 32h to 32h+31.
    for (unsigned half = 0; half < 2; ++half) {
      const Byte* q = w + 32 * half;
      const __m256i x = load32(q);
      const Nibbles nx = nibbles(x);

      const __m256i cls = lookup(kClassTable.table, nx);
      const std::uint64_t high = sign_bits(x);
      // Space is compared directly, ORed into white, and later limits phrase_space to spaces.
      const std::uint64_t space = sign_bits(_mm256_cmpeq_epi8(x, _mm256_set1_epi8(' ')));
      const std::uint64_t white = any_bits(cls, kClassTable.white) | space;
      const std::uint64_t plain = any_bits(cls, kClassTable.other_plain) | white;
      // starts[j] holds the nibbles of the bytes j ahead, read from q + j, inside with_window's
      // kBytesAfter margin.
      std::array<Nibbles, kKeywordStartBytes> starts{nx};
      __m256i start_high = _mm256_setzero_si256();
      for (std::size_t j = 1; j < kKeywordStartBytes; ++j) {
        const __m256i ahead = load32(q + j);
        starts[j] = nibbles(ahead);
        start_high = _mm256_or_si256(start_high, ahead);
      }
      __m256i keyword = _mm256_setzero_si256();
      // Each table set gives eight bits per byte; the per-set ANDs are ORed, so a position is
      // marked when any candidate in any set passes.
      for (const KeywordStartTables& t : kKeywordStarts) {
        __m256i all = lookup(t.at[0], starts[0]);
        for (std::size_t j = 1; j < kKeywordStartBytes; ++j) {
          all = _mm256_and_si256(all, lookup(t.at[j], starts[j]));
        }
        keyword = _mm256_or_si256(keyword, all);
      }
      __m256i phrase = _mm256_set1_epi8(char(0xFF));
      __m256i near_high = _mm256_setzero_si256();
      for (std::size_t j = 0; j < kSpacePhraseOffsets.size(); ++j) {
        const __m256i near = load32(q + kSpacePhraseOffsets[j]);
        phrase = _mm256_and_si256(phrase, lookup(kSpacePhraseTables.at[j], nibbles(near)));
        near_high = _mm256_or_si256(near_high, near);
      }

      const unsigned shift = 32 * half;
      m.high |= high << shift;
      m.white |= white << shift;
      // Negating a 64-bit value sets bits 32..63 too; the mask stops them landing in the second
      // half's bits after the shift.
      m.special |= (~plain & ~high & 0xFFFFFFFFu) << shift;
      m.plain_anchor |= any_bits(cls, kClassTable.anchor) << shift;
      m.keyword |= (nonzero(keyword) | sign_bits(start_high)) << shift;
      // Non-space bytes never keep a phrase bit, whatever their neighbours.
      m.phrase_space |= ((nonzero(phrase) | sign_bits(near_high)) & space) << shift;
    }
    return m;
  }
};

#define VELTAR_AVX512 gnu::target("avx512f,avx512bw"), gnu::always_inline

struct Nibbles512 {
  __m512i low;
  __m512i high;
};

[[VELTAR_AVX512]] inline Nibbles512 nibbles512(__m512i v) {
  const __m512i low_bits = _mm512_set1_epi8(0x0F);
  return {_mm512_and_si512(v, low_bits), _mm512_and_si512(_mm512_srli_epi16(v, 4), low_bits)};
}

// A nibble table repeated in each 16-byte lane, for 64-byte shuffles.
struct WideTable {
  // 64-byte alignment is required by the aligned _mm512_load_si512 in lookup512.
  alignas(64) std::array<Byte, 64> low{};
  alignas(64) std::array<Byte, 64> high{};
};

// _mm512_shuffle_epi8 indexes within each 16-byte lane, so the 16 entries are repeated four times;
// index i takes entry i % 16.
constexpr WideTable widen(const NibbleTable& t) {
  WideTable w;
  for (std::size_t i = 0; i < 64; ++i) {
    w.low[i] = t.low[i % 16];
    w.high[i] = t.high[i % 16];
  }
  return w;
}

template <std::size_t N>
constexpr std::array<WideTable, N> widen_all(const std::array<NibbleTable, N>& tables) {
  std::array<WideTable, N> wide{};
  for (std::size_t i = 0; i < N; ++i) wide[i] = widen(tables[i]);
  return wide;
}

// Built at compile time from the narrow tables; kWideKeywordStarts takes kKeywordStarts[0] and
// [1].
constexpr WideTable kWideClass = widen(kClassTable.table);
constexpr std::array<std::array<WideTable, kKeywordStartBytes>, 2> kWideKeywordStarts = {
    widen_all(kKeywordStarts[0].at), widen_all(kKeywordStarts[1].at)};
constexpr auto kWideSpacePhrases = widen_all(kSpacePhraseTables.at);

[[VELTAR_AVX512]] inline __m512i lookup512(const WideTable& t, const Nibbles512& n) {
  const __m512i low = _mm512_load_si512(t.low.data());
  const __m512i high = _mm512_load_si512(t.high.data());
  return _mm512_and_si512(_mm512_shuffle_epi8(low, n.low), _mm512_shuffle_epi8(high, n.high));
}

// Bytes of v holding any of `bits`.
[[VELTAR_AVX512]] inline std::uint64_t has_bits(__m512i v, Byte bits) {
  return _mm512_test_epi8_mask(v, _mm512_set1_epi8(char(bits)));
}

// The 64 bytes at text[start], zero where they fall outside [0, size). A
// masked load touches no memory outside the mask, so no copy is needed at
// the ends of the text (a copy would stall the wide loads that read it).
[[VELTAR_AVX512]] inline __m512i load_around(const Byte* text, std::size_t size,
                                             std::ptrdiff_t start) {
  // Plain load when all 64 bytes lie in the text; checking start <= size first keeps size - start
  // from wrapping.
  if (start >= 0 && std::size_t(start) <= size && size - std::size_t(start) >= 64) {
    return _mm512_loadu_si512(text + start);
  }
  // Example: size 70, start -3 gives from 3 and to 64, so lanes 3..63 read text[0..60]; start 40
  // gives from 0 and to 30, lanes 30..63 zero; start at or past size gives to <= from and all
  // zeros.
  const std::ptrdiff_t from = std::max<std::ptrdiff_t>(0, -start);
  const std::ptrdiff_t to = std::min<std::ptrdiff_t>(64, std::ptrdiff_t(size) - start);
  if (to <= from) return _mm512_setzero_si512();
  const __mmask64 lanes = bit_range(unsigned(from), unsigned(to));
  // Lanes below `from` lie before the text: the address is formed as an
  // integer, and those lanes are never read.
  const auto address =
      reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(text) + std::uintptr_t(start));
  return _mm512_maskz_loadu_epi8(lanes, address);
}

// AVX-512: the kernel for x86-64 processors with AVX-512 F and BW, the
// whole block in one step, read by masked loads instead of a padded copy.
struct Avx512Kernel {
  [[gnu::target("avx512f,avx512bw")]] static BlockMasks classify(const Byte* text, std::size_t size,
                                                                 std::size_t pos) {
    // Reads straight from the text at pos, without with_window's padded copy.
    const std::ptrdiff_t base = std::ptrdiff_t(pos);
    const __m512i x = load_around(text, size, base);
    const Nibbles512 nx = nibbles512(x);
    const __m512i cls = lookup512(kWideClass, nx);

    BlockMasks m;
    m.high = _mm512_movepi8_mask(x);
    const std::uint64_t space = _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8(' '));
    m.white = has_bits(cls, kClassTable.white) | space;
    // All 64 lanes are real bytes here, so the negation needs no mask.
    m.special = ~(has_bits(cls, kClassTable.other_plain) | m.white | m.high);
    m.plain_anchor = has_bits(cls, kClassTable.anchor);
    std::array<Nibbles512, kKeywordStartBytes> starts{nx};
    __m512i start_high = _mm512_setzero_si512();
    for (std::size_t j = 1; j < kKeywordStartBytes; ++j) {
      // Shifted by j, a load near the end reads zeros past the text, as the padded copy would.
      const __m512i ahead = load_around(text, size, base + std::ptrdiff_t(j));
      starts[j] = nibbles512(ahead);
      start_high = _mm512_or_si512(start_high, ahead);
    }
    __m512i keyword = _mm512_setzero_si512();
    for (const auto& t : kWideKeywordStarts) {
      __m512i all = lookup512(t[0], starts[0]);
      for (std::size_t j = 1; j < kKeywordStartBytes; ++j) {
        all = _mm512_and_si512(all, lookup512(t[j], starts[j]));
      }
      keyword = _mm512_or_si512(keyword, all);
    }
    m.keyword = _mm512_test_epi8_mask(keyword, keyword) | _mm512_movepi8_mask(start_high);
    __m512i phrase = _mm512_set1_epi8(char(0xFF));
    __m512i near_high = _mm512_setzero_si512();
    for (std::size_t j = 0; j < kSpacePhraseOffsets.size(); ++j) {
      // Negative offsets start below pos, and at pos 0 below the text, which load_around's from
      // lanes cover.
      const __m512i around = load_around(text, size, base + kSpacePhraseOffsets[j]);
      phrase = _mm512_and_si512(phrase, lookup512(kWideSpacePhrases[j], nibbles512(around)));
      near_high = _mm512_or_si512(near_high, around);
    }
    m.phrase_space =
        (_mm512_test_epi8_mask(phrase, phrase) | _mm512_movepi8_mask(near_high)) & space;
    return m;
  }
};

#endif

}  // namespace

// Each entry point returns the masks of the 64 bytes at pos for a text of size bytes.
BlockMasks classify_block_portable(const Byte* text, std::size_t size, std::size_t pos) {
  return with_window(text, size, pos, PortableKernel::classify_window);
}

#if VELTAR_X86_KERNELS
BlockMasks classify_block_avx2(const Byte* text, std::size_t size, std::size_t pos) {
  return with_window(text, size, pos, Avx2Kernel::classify_window);
}

// Needs no padding wrapper: load_around zeroes bytes outside the text itself.
BlockMasks classify_block_avx512(const Byte* text, std::size_t size, std::size_t pos) {
  return Avx512Kernel::classify(text, size, pos);
}
#endif

}  // namespace veltar::firewall
