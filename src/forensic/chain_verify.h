// Verification of a stored chain of (hash, previous hash) pairs.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace veltar::forensic {

struct ChainVerdict {
  bool valid;
  std::size_t length;         // number of pairs; meaningful when valid
  std::size_t broken_at;      // first pair whose previous hash does not match
                              // (at least 1); meaningful when !valid
  std::string_view expected;  // pairs[broken_at - 1].first when !valid
  std::string_view found;     // pairs[broken_at].second when !valid
};

// The walk of verify_chain taken one pair at a time, for a caller that
// obtains the pairs one by one and need not keep them all: feeding pairs
// 0 .. n-1 in order and then reading verdict() gives verify_chain's verdict
// over them. The walk keeps views, which must stay valid: the hash of the
// pair fed last until the next add(), and, once add() has returned true, the
// hash of the pair before the break and the previous hash of the pair at the
// break until the verdict has been read.
class ChainWalk {
 public:
  // Feeds the next pair; returns true when it is the first break. After the
  // first break the pairs fed are only counted.
  bool add(std::string_view hash, std::string_view previous_hash) noexcept {
    const std::size_t index = count_++;
    if (broken_) return false;
    if (index > 0 && previous_hash != last_hash_) {
      broken_ = true;
      broken_at_ = index;
      found_ = previous_hash;
      return true;
    }
    last_hash_ = hash;
    return false;
  }

  bool broken() const noexcept { return broken_; }

  ChainVerdict verdict() const noexcept {
    if (!broken_)
      return {.valid = true, .length = count_, .broken_at = 0, .expected = {}, .found = {}};
    return {.valid = false,
            .length = count_,
            .broken_at = broken_at_,
            .expected = last_hash_,
            .found = found_};
  }

 private:
  std::size_t count_ = 0;
  bool broken_ = false;
  std::size_t broken_at_ = 0;
  std::string_view last_hash_;  // after a break: the expected hash
  std::string_view found_;
};

// Walks `pairs` (each: a record's hash, then its previous hash) in order and
// compares, for i = 1 .. n-1, pairs[i].second with pairs[i-1].first byte for
// byte. Stops at the first mismatch. Pair 0's previous hash is compared with
// nothing, so an empty or one-pair chain is valid. Copies no text: `expected`
// and `found` view into `pairs` and live as long as it does.
ChainVerdict verify_chain(std::span<const std::pair<std::string, std::string>> pairs) noexcept;

}  // namespace veltar::forensic
