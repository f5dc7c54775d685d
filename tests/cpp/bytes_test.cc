/*
 * Checks the byte helpers against plain byte-by-byte loops on pseudo-random data from generated().
 * load_le64 must put the byte at the lowest address into the lowest eight bits at every offset,
 * and is_ascii must agree at every start and length, empty pieces included. is_ascii_white must
 * hold just the six ASCII white-space bytes among all 256, and both overloads of same_bytes must
 * match string_view equality.
 */
#include "common/bytes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace veltar {
namespace {

// Random bytes, about one in eight at or above 0x80.
std::string generated(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string text(size, '\0');
  for (char& c : text) {
    // random() % 8 == 0 happens about once in eight draws and then picks a byte from 0x80 to 0xFF;
    // otherwise the byte is ASCII.
    const unsigned byte = random() % 8 == 0 ? 0x80 + random() % 0x80 : random() % 0x80;
    c = static_cast<char>(byte);
  }
  return text;
}

TEST(Bytes, LoadLe64PutsTheFirstByteLowest) {
  const std::string text = generated(64, 1);
  for (std::size_t at = 0; at + 8 <= text.size(); ++at) {
    std::uint64_t expected = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      expected |= std::uint64_t(static_cast<unsigned char>(text[at + i])) << (8 * i);
    }
    EXPECT_EQ(load_le64(text.data() + at), expected) << at;
  }
}

TEST(Bytes, IsAsciiMatchesAByteByByteCheckAtEveryOffsetAndLength) {
  for (unsigned seed = 0; seed < 20; ++seed) {
    const std::string text = generated(40, seed);
    for (std::size_t from = 0; from <= text.size(); ++from) {
      for (std::size_t length = 0; from + length <= text.size(); ++length) {
        const std::string_view piece(text.data() + from, length);
        bool expected = true;
        for (char c : piece) expected = expected && static_cast<unsigned char>(c) < 0x80;
        EXPECT_EQ(is_ascii(piece), expected) << seed << " " << from << " " << length;
      }
    }
  }
}

TEST(Bytes, IsAsciiWhiteHoldsTheSixAsciiWhiteSpaceBytesOnly) {
  const std::string_view white = " \t\n\v\f\r";
  for (unsigned b = 0; b < 256; ++b) {
    EXPECT_EQ(is_ascii_white(static_cast<unsigned char>(b)),
              white.find(static_cast<char>(b)) != std::string_view::npos)
        << b;
  }
}

TEST(Bytes, SameBytesMatchesStringComparison) {
  const std::string a = generated(24, 3);
  for (std::size_t at = 0; at < a.size(); ++at) {
    std::string b = a;
    // Flipping the lowest bit of byte at makes the prefixes differ exactly when n > at; with at 3,
    // for example, n 3 compares equal and n 4 does not.
    b[at] = static_cast<char>(b[at] ^ 1);
    for (std::size_t n = 0; n <= a.size(); ++n) {
      const bool expected = std::string_view(a.data(), n) == std::string_view(b.data(), n);
      EXPECT_EQ(same_bytes(a.data(), b.data(), n), expected) << at << " " << n;
      EXPECT_EQ(same_bytes(a.data(), std::string_view(b.data(), n)), expected) << at << " " << n;
    }
  }
}

}  // namespace
}  // namespace veltar
