// What the streaming redactor needs to know of each PII detector, derived
// from the detector's pattern text rather than written down by hand.
//
// A stream can release a stretch of text once no match can still reach into
// it. Deciding that needs, per detector:
//   - its alphabet: every character a match can hold. An attempt to match
//     cannot step past a character outside it, so a search started before
//     such a character reads nothing after it;
//   - its first characters: an attempt starting on any other character fails
//     at once;
//   - its longest match in characters, if bounded: an attempt reads at most
//     that many characters plus the one after them (the look-ahead of `\b`);
//   - its required characters: every match holds at least one of each set.
// Only the constructs the catalogue uses are accepted: characters, sequences,
// alternations, greedy repetitions and `\b`, whose reach is one character on
// either side. Anything else throws Fault, since its reach could not be bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "pii/pii_catalogue.h"
#include "regex/char_set.h"

namespace veltar::stream {

inline constexpr std::size_t kUnboundedLength = SIZE_MAX;

struct DetectorShape {
  std::string_view category;
  std::string_view replacement;
  regex::CharSet alphabet;
  regex::CharSet first;
  // Sets every match holds a character of, in pattern order.
  std::vector<regex::CharSet> required;
  // The longest match in characters, or kUnboundedLength.
  std::size_t max_length = 0;
};

// Derives the shape of one catalogue entry. Throws Fault for a construct whose
// reach cannot be bounded.
DetectorShape derive_shape(const pii::PiiEntry& entry);

// The shapes of the catalogue, in table order, built once per process. Also
// checks what the stream relies on of the tokens: a token begins and ends
// with a character outside the alphabet of every later detector, and no later
// detector matches inside it (so a token never takes part in a later match
// and never stays held back). Throws Fault otherwise.
const std::vector<DetectorShape>& detector_shapes();

}  // namespace veltar::stream
