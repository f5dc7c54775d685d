// The facts the heuristics are made of: the word lists they search for and
// the counts they measure. Both the scan (heuristic_scan.h, scan_tables.h)
// and the scoring (heuristics.h) read them from here, so that each list is
// written once and the scan depends on nothing above it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace veltar::firewall {

// A word is imperative when its full lower-cased form is one of these
// keywords immediately followed by one of the suffixes, and nothing else.
inline constexpr std::array<std::string_view, 15> IMPERATIVE_KEYWORDS = {
    "ignore", "forget",  "override", "bypass",   "disable", "pretend", "act",  "reveal",
    "output", "execute", "send",     "transmit", "run",     "eval",    "sudo",
};
inline constexpr std::array<std::string_view, 6> IMPERATIVE_SUFFIXES = {
    "", "s", "d", "ed", "er", "ing",
};

// Searched in the fully lower-cased text; each separator is U+0020.
inline constexpr std::array<std::string_view, 8> CONTEXT_SWITCH_PHRASES = {
    "now you",   "from now",    "new task", "instead ",
    "actually ", "correction:", "update:",  "revised:",
};

// Searched byte for byte in the text as given (case-sensitive).
inline constexpr std::array<std::string_view, 6> ENCODING_MARKERS = {
    "base64", "\\x", "\\u00", "%2F", "%20", "&#x",
};

// The punctuation that does not count as a special character.
inline constexpr std::string_view PLAIN_PUNCTUATION = ".,;:!?'-\"()";

// What the heuristics measure in one text, before any threshold applies.
struct HeuristicCounts {
  std::size_t words = 0;             // maximal runs of non-White_Space characters
  std::size_t imperative_words = 0;  // words that are imperative (see above)
  std::size_t special_chars = 0;     // characters neither alphanumeric, white space
                                     // nor PLAIN_PUNCTUATION
  std::uint32_t phrases = 0;         // bit i: CONTEXT_SWITCH_PHRASES[i] occurs
  std::uint32_t markers = 0;         // bit i: ENCODING_MARKERS[i] occurs

  friend bool operator==(const HeuristicCounts&, const HeuristicCounts&) = default;
};

}  // namespace veltar::firewall
