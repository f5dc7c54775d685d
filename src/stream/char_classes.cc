/*
 * Builds the lookup tables behind CharClasses from the detector shapes. For each detector up to
 * two required sets are chosen, the class bits of every ASCII character are precomputed, and
 * per-detector tables mark the bytes that may start a match. A greedy union of one required set
 * per detector gives the trigger bytes. Non-ASCII characters are classified on demand through a
 * small direct-mapped cache.
 */
#include "stream/char_classes.h"

#include <algorithm>

#include "common/fault.h"
#include "unicode/unicode.h"

namespace veltar::stream {
namespace {

// Counts ASCII code points and stops at the first range starting at 0x80 or above, so it relies on
// ranges in ascending order; [0x30-0x39] and [0x70-0x100] give 10 + 16 = 26.
std::size_t ascii_members(const regex::CharSet& set) {
  std::size_t count = 0;
  for (const unicode::Range& range : set.ranges()) {
    if (range.first >= 0x80) break;
    count += std::min<char32_t>(range.last, 0x7F) - range.first + 1;
  }
  return count;
}

}  // namespace

// The shapes vector is kept by pointer and read again later by classify_wide, so it must outlive
// this object.
CharClasses::CharClasses(const std::vector<DetectorShape>& shapes) : shapes_(&shapes) {
  if (shapes.size() > kMaxDetectors) throw Fault("too many detectors to stream");
  for (std::size_t d = 0; d < shapes.size(); ++d) {
    // The sets with the fewest ASCII members reject the most text.
    std::vector<std::size_t> order(shapes[d].required.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Ties on ASCII count fall back to total size; the stable sort keeps pattern order among exact
    // ties.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const std::size_t ma = ascii_members(shapes[d].required[a]);
      const std::size_t mb = ascii_members(shapes[d].required[b]);
      if (ma != mb) return ma < mb;
      return shapes[d].required[a].size() < shapes[d].required[b].size();
    });
    chosen_count_[d] = std::min(order.size(), kRequiredSets);
    for (std::size_t j = 0; j < chosen_count_[d]; ++j) {
      chosen_[d][j] = order[j];
      required_mask_[d] |= required(d, j);
    }
  }
  // ascii_ is filled only after chosen_ is final, because bits_of reads chosen_.
  for (char32_t c = 0; c < 0x80; ++c) ascii_[c] = bits_of(c);
  for (std::size_t d = 0; d < shapes.size(); ++d) {
    for (std::size_t byte = 0; byte < 0x100; ++byte) {
      // Bytes from 0x80 up are always allowed, since a single byte does not identify the non-ASCII
      // character it belongs to.
      may_start_[d][byte] = byte >= 0x80 || (ascii_[byte] & first(d)) != 0;
    }
  }

  // One required set per detector, reusing a set already taken where one is
  // covered by it, so that the union stays small.
  regex::CharSet triggers;
  for (const DetectorShape& shape : shapes) {
    const regex::CharSet* best = nullptr;
    bool covered = false;
    for (const regex::CharSet& set : shape.required) {
      covered = covered || set.subset_of(triggers);
      if (best == nullptr || ascii_members(set) < ascii_members(*best)) best = &set;
    }
    if (covered) continue;
    // A detector without a required set could match anywhere.
    if (best == nullptr) {
      trigger_.fill(true);
      return;
    }
    triggers.add(*best);
  }
  for (char32_t c = 0; c < 0x80; ++c) trigger_[c] = triggers.contains(c);
  // If the union reaches past ASCII, every byte from 0x80 up counts as a trigger, since any of
  // them may belong to a member.
  const bool wide =
      !triggers.subset_of(regex::CharSet::of_ranges(std::array<unicode::Range, 1>{{{0, 0x7F}}}));
  for (std::size_t byte = 0x80; byte < 0x100; ++byte) trigger_[byte] = wide;
}

std::uint32_t CharClasses::bits_of(char32_t c) const {
  std::uint32_t bits = 0;
  const std::vector<DetectorShape>& shapes = *shapes_;
  for (std::size_t d = 0; d < shapes.size(); ++d) {
    if (shapes[d].alphabet.contains(c)) bits |= alphabet(d);
    if (shapes[d].first.contains(c)) bits |= first(d);
    for (std::size_t j = 0; j < chosen_count_[d]; ++j) {
      if (shapes[d].required[chosen_[d][j]].contains(c)) bits |= required(d, j);
    }
  }
  return bits;
}

std::uint32_t CharClasses::classify_wide(const unsigned char* p, std::uint32_t& length) const {
  const unicode::Decoded decoded = unicode::decode_utf8(p);
  length = decoded.length;
  // The slot is the code point mod 64: U+00E9 (233) and U+0129 (297) both land in slot 41, so each
  // evicts the other.
  CacheEntry& entry = cache_[decoded.code_point % cache_.size()];
  if (entry.code_point != decoded.code_point) {
    entry.code_point = decoded.code_point;
    entry.bits = bits_of(decoded.code_point);
  }
  return entry.bits;
}

}  // namespace veltar::stream
