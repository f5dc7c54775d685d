#include "unicode/code_units.h"

#include <array>
#include <cstdint>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VELTAR_UNITS_AVX2 1
#else
#define VELTAR_UNITS_AVX2 0
#endif

namespace veltar::unicode {
namespace {

// The UTF-8 length of the units: every unit counts 1, and 1 more from each
// of the thresholds it reaches. A loop the compiler vectorises.
template <class Unit>
[[gnu::always_inline]] inline std::size_t utf8_length(const Unit* units, std::size_t count) {
  std::size_t length = count;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t u = units[i];
    length += std::size_t(u >= 0x80) + std::size_t(u >= 0x800) + std::size_t(u >= 0x10000);
  }
  return length;
}

// Writes the units from `out` on, which has room for their UTF-8 length;
// false at a unit that has no UTF-8 form.
template <class Unit>
bool encode(const Unit* units, std::size_t count, unsigned char* out) {
  std::size_t i = 0;
  while (i < count) {
    // Runs of ASCII go several units at a time.
    while (i + 4 <= count && (units[i] | units[i + 1] | units[i + 2] | units[i + 3]) < 0x80) {
      out[0] = static_cast<unsigned char>(units[i]);
      out[1] = static_cast<unsigned char>(units[i + 1]);
      out[2] = static_cast<unsigned char>(units[i + 2]);
      out[3] = static_cast<unsigned char>(units[i + 3]);
      out += 4;
      i += 4;
    }
    if (i == count) break;
    const std::uint32_t u = units[i++];
    if (u < 0x80) {
      *out++ = static_cast<unsigned char>(u);
    } else if (u < 0x800) {
      out[0] = static_cast<unsigned char>(0xC0 | (u >> 6));
      out[1] = static_cast<unsigned char>(0x80 | (u & 0x3F));
      out += 2;
    } else if (u < 0x10000) {
      if (u >= 0xD800 && u <= 0xDFFF) return false;
      out[0] = static_cast<unsigned char>(0xE0 | (u >> 12));
      out[1] = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
      out[2] = static_cast<unsigned char>(0x80 | (u & 0x3F));
      out += 3;
    } else {
      if (u > 0x10FFFF) return false;
      out[0] = static_cast<unsigned char>(0xF0 | (u >> 18));
      out[1] = static_cast<unsigned char>(0x80 | ((u >> 12) & 0x3F));
      out[2] = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
      out[3] = static_cast<unsigned char>(0x80 | (u & 0x3F));
      out += 4;
    }
  }
  return true;
}

#if VELTAR_UNITS_AVX2
// Eight units at a time: each becomes its UTF-8 bytes in a 32-bit lane
// (lead byte lowest), and one byte shuffle per four lanes packs them.
// kPack[index] is the shuffle of four lanes whose lengths less one are the
// index's 2-bit fields, lowest first.
struct Pack {
  std::array<std::array<std::uint8_t, 16>, 256> shuffle{};
  std::array<std::uint8_t, 256> length{};
};

constexpr Pack make_pack() {
  Pack pack;
  for (unsigned index = 0; index < 256; ++index) {
    unsigned at = 0;
    for (unsigned lane = 0; lane < 4; ++lane) {
      const unsigned bytes = ((index >> (2 * lane)) & 3) + 1;
      for (unsigned b = 0; b < bytes; ++b) pack.shuffle[index][at++] = std::uint8_t(4 * lane + b);
    }
    pack.length[index] = std::uint8_t(at);
    for (; at < 16; ++at) pack.shuffle[index][at] = 0x80;  // zero
  }
  return pack;
}

constexpr Pack kPack = make_pack();

#define VELTAR_UNITS_TARGET gnu::target("avx2,bmi2")

// The OR of the four 32-bit lanes of `v`.
[[VELTAR_UNITS_TARGET]] inline unsigned fold(__m128i v) {
  v = _mm_or_si128(v, _mm_srli_si128(v, 8));
  v = _mm_or_si128(v, _mm_srli_si128(v, 4));
  return static_cast<unsigned>(_mm_cvtsi128_si32(v));
}

// Writes the UTF-8 of the eight code points in `u` (none a surrogate, none
// beyond U+10FFFF) at `out`, which has 32 bytes of room; returns the bytes
// written.
[[VELTAR_UNITS_TARGET]] inline std::size_t encode_lanes(__m256i u, unsigned char* out) {
  const __m256i low6 = _mm256_set1_epi32(0x3F);
  const __m256i cont = _mm256_set1_epi32(0x80);
  const __m256i b_last = _mm256_or_si256(_mm256_and_si256(u, low6), cont);
  const __m256i b_6 = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(u, 6), low6), cont);
  const __m256i b_12 = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(u, 12), low6), cont);
  const __m256i two =
      _mm256_or_si256(_mm256_or_si256(_mm256_srli_epi32(u, 6), _mm256_set1_epi32(0xC0)),
                      _mm256_slli_epi32(b_last, 8));
  const __m256i three =
      _mm256_or_si256(_mm256_or_si256(_mm256_srli_epi32(u, 12), _mm256_set1_epi32(0xE0)),
                      _mm256_or_si256(_mm256_slli_epi32(b_6, 8), _mm256_slli_epi32(b_last, 16)));
  const __m256i four = _mm256_or_si256(
      _mm256_or_si256(_mm256_or_si256(_mm256_srli_epi32(u, 18), _mm256_set1_epi32(0xF0)),
                      _mm256_slli_epi32(b_12, 8)),
      _mm256_or_si256(_mm256_slli_epi32(b_6, 16), _mm256_slli_epi32(b_last, 24)));
  const __m256i at_least2 = _mm256_cmpgt_epi32(u, _mm256_set1_epi32(0x7F));
  const __m256i at_least3 = _mm256_cmpgt_epi32(u, _mm256_set1_epi32(0x7FF));
  const __m256i at_least4 = _mm256_cmpgt_epi32(u, _mm256_set1_epi32(0xFFFF));
  __m256i bytes = _mm256_blendv_epi8(u, two, at_least2);
  bytes = _mm256_blendv_epi8(bytes, three, at_least3);
  bytes = _mm256_blendv_epi8(bytes, four, at_least4);
  // Length less one per lane, then the two 8-bit shuffle indexes.
  const __m256i extra = _mm256_sub_epi32(
      _mm256_setzero_si256(), _mm256_add_epi32(_mm256_add_epi32(at_least2, at_least3), at_least4));
  const __m256i placed = _mm256_sllv_epi32(extra, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6));
  const __m128i low_half = _mm256_castsi256_si128(placed);
  const __m128i high_half = _mm256_extracti128_si256(placed, 1);
  const unsigned first = fold(low_half);
  const unsigned second = fold(high_half);
  const __m256i shuffle = _mm256_setr_m128i(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(kPack.shuffle[first].data())),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(kPack.shuffle[second].data())));
  const __m256i packed = _mm256_shuffle_epi8(bytes, shuffle);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
  const std::size_t first_length = kPack.length[first];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + first_length),
                   _mm256_extracti128_si256(packed, 1));
  return first_length + kPack.length[second];
}

template <class Unit>
[[VELTAR_UNITS_TARGET]] inline __m256i load_lanes(const Unit* units) {
  if constexpr (sizeof(Unit) == 1) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(units)));
  } else if constexpr (sizeof(Unit) == 2) {
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(units)));
  } else {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(units));
  }
}

// As encode, eight units a step while 32 bytes of room are left in `out`
// (which ends at `end`), the rest by encode.
template <class Unit>
[[VELTAR_UNITS_TARGET]] bool encode_avx2(const Unit* units, std::size_t count, unsigned char* out,
                                         unsigned char* end) {
  std::size_t i = 0;
  while (i + 8 <= count && end - out >= 32) {
    // Runs of ASCII, which most texts beyond ASCII hold too, are narrowed
    // 32 or 16 units a step.
    if constexpr (sizeof(Unit) == 1) {
      if (i + 32 <= count) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(units + i));
        if (_mm256_movemask_epi8(v) == 0) {
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
          out += 32;
          i += 32;
          continue;
        }
      }
    } else if constexpr (sizeof(Unit) == 2) {
      if (i + 16 <= count) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(units + i));
        if (_mm256_testz_si256(v, _mm256_set1_epi16(static_cast<short>(0xFF80)))) {
          const __m128i narrow =
              _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out), narrow);
          out += 16;
          i += 16;
          continue;
        }
      }
    } else {
      if (i + 16 <= count) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(units + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(units + i + 8));
        if (_mm256_testz_si256(_mm256_or_si256(a, b), _mm256_set1_epi32(~0x7F))) {
          // packus interleaves the 128-bit halves; the permute puts them in order.
          const __m256i wide = _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
          const __m128i narrow =
              _mm_packus_epi16(_mm256_castsi256_si128(wide), _mm256_extracti128_si256(wide, 1));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out), narrow);
          out += 16;
          i += 16;
          continue;
        }
      }
    }
    const __m256i u = load_lanes(units + i);
    if constexpr (sizeof(Unit) > 1) {
      // Surrogates, and units beyond U+10FFFF, have no UTF-8 form.
      const __m256i surrogate = _mm256_cmpeq_epi32(_mm256_and_si256(u, _mm256_set1_epi32(~0x7FF)),
                                                   _mm256_set1_epi32(0xD800));
      const __m256i beyond = _mm256_cmpgt_epi32(u, _mm256_set1_epi32(0x10FFFF));
      if (!_mm256_testz_si256(_mm256_or_si256(surrogate, beyond), _mm256_set1_epi32(-1)))
        return false;
    }
    out += encode_lanes(u, out);
    i += 8;
  }
  return encode(units + i, count - i, out);
}

// utf8_length vectorised for AVX2: eight four-byte units a step rather
// than four.
template <class Unit>
[[VELTAR_UNITS_TARGET]] std::size_t utf8_length_avx2(const Unit* units, std::size_t count) {
  return utf8_length(units, count);
}

bool avx2_available() {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
  }();
  return supported;
}
#endif

template <class Unit>
bool append(std::string& out, const void* data, std::size_t count) {
  const auto* units = static_cast<const Unit*>(data);
  const std::size_t start = out.size();
  auto* at = reinterpret_cast<unsigned char*>(out.data());
#if VELTAR_UNITS_AVX2
  if (avx2_available()) {
    const std::size_t length = utf8_length_avx2(units, count);
    out.resize(start + length + 32);  // the last step's stores reach past the end
    at = reinterpret_cast<unsigned char*>(out.data()) + start;
    const bool done = encode_avx2(units, count, at, at + length + 32);
    out.resize(start + length);
    return done;
  }
#endif
  const std::size_t length = utf8_length(units, count);
  out.resize(start + length);
  at = reinterpret_cast<unsigned char*>(out.data()) + start;
  return encode(units, count, at);
}

// A loop without an early exit, in the units' own width, so that the
// compiler vectorises it. A unit minus 0xD800, wrapped to the width, is
// below 0x800 exactly for a surrogate.
template <class Unit>
bool all_encodable(const Unit* units, std::size_t count) {
  Unit bad = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const Unit u = units[i];
    bad |= static_cast<Unit>(static_cast<Unit>(u - 0xD800u) < 0x800u);
    if constexpr (sizeof(Unit) == 4) bad |= static_cast<Unit>(u > 0x10FFFFu);
  }
  return bad == 0;
}

}  // namespace

bool units_have_utf8_form(const void* units, std::size_t count, unsigned width) {
  switch (width) {
    case 1:
      return true;
    case 2:
      return all_encodable(static_cast<const std::uint16_t*>(units), count);
    default:
      return all_encodable(static_cast<const std::uint32_t*>(units), count);
  }
}

bool append_utf8_from_units(std::string& out, const void* units, std::size_t count,
                            unsigned width) {
  switch (width) {
    case 1:
      return append<std::uint8_t>(out, units, count);
    case 2:
      return append<std::uint16_t>(out, units, count);
    default:
      return append<std::uint32_t>(out, units, count);
  }
}

}  // namespace veltar::unicode
