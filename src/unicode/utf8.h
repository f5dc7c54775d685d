// How the bytes of valid UTF-8 text make up its characters: the one place
// that knows lead and continuation bytes. Every function assumes valid
// UTF-8 unless it says otherwise.
#pragma once

#include <cstddef>
#include <string_view>

namespace veltar::unicode {

// Whether `byte` continues a character (10xxxxxx) rather than starting one.
constexpr bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }
constexpr bool is_continuation(char byte) {
  return is_continuation(static_cast<unsigned char>(byte));
}

// The byte length of the character whose lead byte is `lead`. A
// continuation byte counts as 1, so that a caller stepping by it always
// moves on.
constexpr std::size_t sequence_length(unsigned char lead) {
  return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// The start of the character that ends at byte `at` (0 < at <= size).
inline std::size_t char_start_before(std::string_view text, std::size_t at) {
  --at;
  while (at > 0 && is_continuation(text[at])) --at;
  return at;
}

// The first character boundary at or after byte `at` (the text's size at
// the latest).
inline std::size_t char_boundary_at_or_after(std::string_view text, std::size_t at) {
  while (at < text.size() && is_continuation(text[at])) ++at;
  return at;
}

// The last character boundary at or before byte `at` (<= size).
inline std::size_t char_boundary_at_or_before(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && is_continuation(text[at])) --at;
  return at;
}

// For text that may not be valid UTF-8: the length of the character at `p`
// when [p, end) starts with a lead byte that can begin a sequence (ASCII or
// 0xC2 to 0xF4) followed by all its continuation bytes; 0 otherwise. Overlong
// three- and four-byte forms and surrogates pass; a caller that must reject
// them checks the decoded value.
inline std::size_t checked_sequence_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = p[0];
  if (lead < 0x80) return 1;
  if (lead < 0xC2 || lead > 0xF4) return 0;
  const std::size_t length = sequence_length(lead);
  if (static_cast<std::size_t>(end - p) < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if (!is_continuation(p[i])) return 0;
  }
  return length;
}

// For text that may not be valid UTF-8: where the character that ends at
// byte `at` (> 0) would start, stepping back over at most three continuation
// bytes. The caller checks that a whole character starts there and ends at
// `at`.
inline std::size_t lead_before(const unsigned char* bytes, std::size_t at) {
  std::size_t start = at - 1;
  while (start > 0 && at - start < 4 && is_continuation(bytes[start])) --start;
  return start;
}

}  // namespace veltar::unicode
