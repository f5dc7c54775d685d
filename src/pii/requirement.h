// What a detector's matches must hold, and the stretches of text it is
// tested against before any regular expression runs.
//
// Each catalogue entry carries its requirement beside its pattern
// (pii_catalogue.h); candidate_regions.h cuts texts into regions and counts
// what the requirements test.
#pragma once

#include <cstddef>

namespace veltar::pii {

// A maximal run of one alphabet, with the counts the requirements test.
struct Region {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last byte
  std::size_t digits = 0;
  std::size_t dots = 0;
  std::size_t hyphens = 0;
  std::size_t capitals = 0;
};

// The characters a detector's matches are made of: kNumeric is Nd digits,
// White_Space, "-", ".", "(", ")", "+" and ASCII capitals; kEmail is ASCII
// letters, ASCII digits and "._%+-@".
enum class Alphabet { kEmail, kNumeric };

// What every match of a detector holds at least: Nd digits, ".", "-" and
// ASCII capitals. A region that holds fewer holds no match.
struct Requirement {
  Alphabet alphabet = Alphabet::kNumeric;
  std::size_t digits = 0;
  std::size_t dots = 0;
  std::size_t hyphens = 0;
  std::size_t capitals = 0;

  bool admits(const Region& region) const {
    return region.digits >= digits && region.dots >= dots && region.hyphens >= hyphens &&
           region.capitals >= capitals;
  }

  friend bool operator==(const Requirement&, const Requirement&) = default;
};

}  // namespace veltar::pii
