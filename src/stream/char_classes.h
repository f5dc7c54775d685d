// Per-character class bits of the streaming redactor: for each detector,
// whether a character belongs to its alphabet, can start a match, or belongs
// to one of its two most selective required sets (see detector_shape.h).
//
// Not safe for concurrent use: the classes of recent non-ASCII characters are
// cached inside. Each stream owns its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "stream/detector_shape.h"

namespace veltar::stream {

class CharClasses {
 public:
  static constexpr std::size_t kMaxDetectors = 8;
  static constexpr std::size_t kRequiredSets = 2;

  static constexpr std::uint32_t alphabet(std::size_t d) { return 1u << (4 * d); }
  static constexpr std::uint32_t first(std::size_t d) { return 2u << (4 * d); }
  static constexpr std::uint32_t required(std::size_t d, std::size_t j) {
    return 4u << (4 * d + j);
  }

  // Throws Fault for more than kMaxDetectors detectors.
  explicit CharClasses(const std::vector<DetectorShape>& shapes);

  // The bits of the character starting at `p` (valid UTF-8); sets `length`
  // to its byte length.
  std::uint32_t classify(const unsigned char* p, std::uint32_t& length) const {
    if (*p < 0x80) {
      length = 1;
      return ascii_[*p];
    }
    return classify_wide(p, length);
  }

  // The required bits of detector `d` that a text must all show for `d` to
  // have a chance to match in it.
  std::uint32_t required_mask(std::size_t d) const { return required_mask_[d]; }

  std::size_t detectors() const { return shapes_->size(); }

  // Whether a text holding no byte for which this is true can hold a match
  // of no detector: for each detector one of its required sets is covered.
  bool trigger_byte(unsigned char byte) const { return trigger_[byte]; }

  // False when the character holding `byte` cannot start a match of
  // detector `d`; true for every byte of a non-ASCII character.
  bool may_start(std::size_t d, unsigned char byte) const { return may_start_[d][byte]; }

 private:
  std::uint32_t classify_wide(const unsigned char* p, std::uint32_t& length) const;
  std::uint32_t bits_of(char32_t c) const;

  const std::vector<DetectorShape>* shapes_;
  // Per detector, the indexes into `required` of the sets used (at most two).
  std::array<std::array<std::size_t, kRequiredSets>, kMaxDetectors> chosen_{};
  std::array<std::size_t, kMaxDetectors> chosen_count_{};
  std::array<std::uint32_t, kMaxDetectors> required_mask_{};
  std::array<std::uint32_t, 128> ascii_{};
  std::array<bool, 256> trigger_{};
  std::array<std::array<bool, 256>, kMaxDetectors> may_start_{};

  struct CacheEntry {
    char32_t code_point = 0;  // 0 never occurs here: only non-ASCII is cached
    std::uint32_t bits = 0;
  };
  mutable std::array<CacheEntry, 64> cache_{};
};

}  // namespace veltar::stream
