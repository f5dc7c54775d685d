// Byte helpers shared by the engines: ASCII classes, eight bytes at a time,
// and short comparisons.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace veltar {

// The high bit of each of eight bytes; a word of ASCII bytes has none set.
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// The eight bytes at `p` as a little-endian word (byte 0 lowest) on any
// machine.
inline std::uint64_t load_le64(const void* p) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// Whether `byte` is ASCII White_Space: U+0009 to U+000D or U+0020.
constexpr bool is_ascii_white(unsigned char byte) {
  return byte == ' ' || (byte >= 0x09 && byte <= 0x0D);
}

// Whether every byte of `text` is below 0x80.
inline bool is_ascii(std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  std::uint64_t high = 0;
  for (; left >= 8; p += 8, left -= 8) high |= load_le64(p);
  for (; left > 0; ++p, --left) high |= static_cast<unsigned char>(*p);
  return (high & kHighBits) == 0;
}

// Whether a[0, n) equals b[0, n). The callers compare a few bytes at a
// time, where an inline loop beats a library call.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Whether a[0, b.size()) equals b.
inline bool same_bytes(const char* a, std::string_view b) {
  return same_bytes(a, b.data(), b.size());
}

}  // namespace veltar
