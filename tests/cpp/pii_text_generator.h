// Generated texts for the PII tests: PII shapes, near misses and the
// characters around them, strung together at random.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace veltar::test_texts {

inline const std::vector<std::string> kPieces = {
    "0",
    "1",
    "4",
    "5",
    "9",
    "12",
    "255",
    "256",
    "4111",
    "123",
    "45",
    "6789",
    "\u0661\u0662",
    "\u0966",
    "\U0001D7CE",
    " ",
    " ",
    "-",
    "-",
    ".",
    ".",
    "(",
    ")",
    "+",
    "\u00a0",
    "\u2003",
    "\n",
    "\x1c",
    "A",
    "GB",
    "DE89",
    "WEST",
    "x",
    "_",
    "\u00e9",
    ",",
    "@",
    "a@b.co",
    "jane.doe",
    "@example.com",
    "[CC_REDACTED]",
    "]",
    "\u0301",
    "Z9",
    "%",
    "K",
};

inline std::string generate(std::mt19937& rng, std::size_t pieces) {
  std::string text;
  std::uniform_int_distribution<std::size_t> pick(0, kPieces.size() - 1);
  for (std::size_t i = 0; i < pieces; ++i) text += kPieces[pick(rng)];
  return text;
}

}  // namespace veltar::test_texts
