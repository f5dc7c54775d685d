/*
 * Feeds the pairs to a ChainWalk in order, stops at the first break, and returns the walk's
 * verdict.
 */
#include "forensic/chain_verify.h"

namespace veltar::forensic {

ChainVerdict verify_chain(std::span<const std::pair<std::string, std::string>> pairs) noexcept {
  ChainWalk walk;
  for (const auto& [hash, previous_hash] : pairs) {
    if (walk.add(hash, previous_hash)) break;
  }
  ChainVerdict verdict = walk.verdict();
  // The loop stops at a break, so the walk's count can fall short of the full number of pairs.
  verdict.length = pairs.size();
  return verdict;
}

}  // namespace veltar::forensic
