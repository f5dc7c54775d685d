// One group of a term vector's hash index: sixteen tag bytes, tested at once.
//
// A tag byte is either seven bits of a term's hash (high bit clear) or
// kFreeTag. A group scan answers which slots may hold a given tag and which
// are free. With SSE2 the candidates are exact; the portable version, which
// works on two 64-bit words, may also report a slot just above a matching one
// (the borrow of its subtraction), so callers confirm every candidate.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/bytes.h"

namespace veltar::loop_breaker {

inline constexpr std::size_t kGroupSlots = 16;
inline constexpr std::uint8_t kFreeTag = 0x80;

// Bit i of each mask stands for slot i of the group.
struct GroupScan {
  std::uint32_t candidates;
  std::uint32_t free;
};

namespace detail {

// The high bit of every byte of `word` as bits 0 to 7, byte 0 first.
inline std::uint32_t pack_high_bits(std::uint64_t word) {
  const std::uint64_t bits = (word >> 7) & 0x0101010101010101ULL;
  return static_cast<std::uint32_t>((bits * 0x0102040810204080ULL) >> 56);
}

}  // namespace detail

inline GroupScan scan_group_portable(const std::uint8_t* tags, std::uint8_t tag) {
  constexpr std::uint64_t kLow = 0x0101010101010101ULL;
  GroupScan scan{0, 0};
  for (int half = 0; half < 2; ++half) {
    const std::uint64_t word = load_le64(tags + 8 * half);
    const std::uint64_t x = word ^ (kLow * tag);
    // A free byte has its high bit set, so x keeps it set and ~x clears it:
    // a free slot is never a candidate.
    const std::uint64_t equal = (x - kLow) & ~x & kHighBits;
    scan.candidates |= detail::pack_high_bits(equal) << (8 * half);
    scan.free |= detail::pack_high_bits(word & kHighBits) << (8 * half);
  }
  return scan;
}

inline GroupScan scan_group(const std::uint8_t* tags, std::uint8_t tag) {
#if defined(__SSE2__)
  const __m128i group = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tags));
  const __m128i equal = _mm_cmpeq_epi8(group, _mm_set1_epi8(static_cast<char>(tag)));
  return GroupScan{static_cast<std::uint32_t>(_mm_movemask_epi8(equal)),
                   static_cast<std::uint32_t>(_mm_movemask_epi8(group))};
#else
  return scan_group_portable(tags, tag);
#endif
}

}  // namespace veltar::loop_breaker
