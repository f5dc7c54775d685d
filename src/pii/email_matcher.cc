#include "pii/email_matcher.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace veltar::pii {
namespace {

enum : std::uint8_t {
  kLocal = 1 << 0,   // [a-zA-Z0-9._%+\-]
  kDomain = 1 << 1,  // [a-zA-Z0-9.\-]
  kLetter = 1 << 2,  // [a-zA-Z]
};

constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[c] = kLocal | kDomain | kLetter;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = kLocal | kDomain | kLetter;
  for (int c = '0'; c <= '9'; ++c) table[c] = kLocal | kDomain;
  table['.'] = kLocal | kDomain;
  table['-'] = kLocal | kDomain;
  table['_'] = kLocal;
  table['%'] = kLocal;
  table['+'] = kLocal;
  return table;
}

constexpr std::array<std::uint8_t, 256> kClasses = make_classes();

}  // namespace

bool find_email(std::string_view text, std::size_t from, std::size_t& start, std::size_t& end) {
  std::size_t read_end = 0;
  return find_email(text, from, start, end, read_end);
}

bool find_email(std::string_view text, std::size_t from, std::size_t& start, std::size_t& end,
                std::size_t& read_end) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  const auto is = [&](std::size_t i, std::uint8_t bits) {
    return i < size && (kClasses[bytes[i]] & bits) != 0;
  };
  std::size_t pos = from;
  read_end = from;
  while (pos < size) {
    const void* found = std::memchr(bytes + pos, '@', size - pos);
    if (found == nullptr) {
      read_end = size;
      return false;
    }
    const std::size_t at =
        static_cast<std::size_t>(static_cast<const unsigned char*>(found) - bytes);
    read_end = at + 1;
    // The local part: the run of local characters before the "@", from
    // `pos` at the earliest.
    std::size_t local = at;
    while (local > pos && is(local - 1, kLocal)) --local;
    if (local < at) {
      // The domain part keeps its first character; the last "." after it
      // that two letters follow ends it.
      std::size_t run_end = at + 1;
      while (is(run_end, kDomain)) ++run_end;
      // The character that ends the run was read; nothing after it is.
      read_end = std::min(run_end + 1, size);
      for (std::size_t dot = run_end; dot-- > at + 2;) {
        if (bytes[dot] != '.' || !is(dot + 1, kLetter) || !is(dot + 2, kLetter)) continue;
        std::size_t letters_end = dot + 3;
        while (is(letters_end, kLetter)) ++letters_end;
        start = local;
        end = letters_end;
        return true;
      }
    }
    pos = at + 1;
  }
  return false;
}

}  // namespace veltar::pii
