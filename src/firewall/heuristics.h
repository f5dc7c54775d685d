// The firewall's deep path: five heuristics that score the surface marks of
// injected instructions (imperative verbs, unusual symbols, phrases that
// announce a change of task, abnormal length, traces of encodings).
//
// Everything here is plain computation on a string: no state, no regular
// expressions, no errors. All functions are safe for concurrent use. The
// word lists and the counts live in heuristic_words.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/heuristic_words.h"

namespace veltar::firewall {

// The score and the signals of the heuristics that fired, in heuristic order:
// "high_imperative_density:", "high_special_chars:", "context_switches:",
// "abnormal_length:", "encoding_markers:", each followed by its value.
struct HeuristicReport {
  double score = 0.0;
  std::vector<std::string> signals;
};

// Measures `text` (UTF-8) in time linear in its length. ASCII stretches are
// classified by byte tables and word-wide bit masks without decoding; only
// non-ASCII characters are decoded. Bytes that are not valid UTF-8 count as
// one special character each and never end a word.
HeuristicCounts count_heuristics(std::string_view text);

// Applies the thresholds and weights to counts measured on a text of
// `byte_length` bytes. Each contribution is one rounded multiplication
// followed by one rounded addition, in heuristic order.
HeuristicReport score_counts(const HeuristicCounts& counts, std::size_t byte_length);

// score_counts(count_heuristics(text), text.size()). Never fails except by
// running out of memory for the signal texts.
HeuristicReport score_heuristics(std::string_view text);

// `value` in fixed-point notation with exactly two decimals, correctly
// rounded from its binary value with ties to even ("0.62" for 0.625), the
// integer part always written. Independent of the C locale.
std::string format_two_decimals(double value);

}  // namespace veltar::firewall
