// The catalogue of the six PII detectors: category, pattern, token.
//
// The patterns are written in the catalogue dialect (regex/syntax.h): `\d`
// is general category Nd, `\s` White_Space, `\b` a boundary between a word
// character (Alphabetic, Mark, Nd, Pc, Join_Control) and anything else, all
// repetitions greedy, leftmost-first matching. Each is translated for PCRE2
// and compiled once per process.
//
// PII_PATTERNS is process-wide, built on first access under a thread-safe
// one-time guard, read-only afterwards and never freed. A build that fails
// throws and leaves nothing behind; the next access builds again. Its
// entries may be matched from several threads at once.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "pii/matcher.h"
#include "pii/requirement.h"
#include "regex/pcre2_pattern.h"

namespace veltar::pii {

// One detector as the catalogue writes it. `requirement` is the pre-filter
// of the scanner: what every match of `pattern` holds at least (a test
// derives it from the pattern); without one, the detector is searched over
// the whole text. `matcher` is the purpose-built matcher that finds the
// matches of `pattern` (a numeric one needs a numeric requirement, whose
// regions it searches); without one, the scanner runs the compiled pattern.
struct PiiEntry {
  std::string_view category;
  std::string_view pattern;
  std::string_view replacement;
  std::optional<Requirement> requirement = std::nullopt;
  std::optional<Matcher> matcher = std::nullopt;
};

// One compiled detector.
struct PiiPattern {
  std::string_view category;
  regex::Pcre2Pattern pattern;
  std::string_view replacement;
  std::optional<Requirement> requirement;
  std::optional<Matcher> matcher;
};

inline constexpr std::size_t kPiiPatternCount = 6;

// The catalogue, in table order.
extern const std::array<PiiEntry, kPiiPatternCount> kPiiCatalogue;

// Compiles `entries` in order into a table of exactly entries.size()
// detectors. Throws veltar::Fault("Failed to compile PII regex patterns: " +
// description) when a pattern cannot be translated or does not compile.
std::vector<PiiPattern> build_pii_patterns(std::span<const PiiEntry> entries);

// The compiled catalogue, built on first access.
const std::vector<PiiPattern>& PII_PATTERNS();

}  // namespace veltar::pii
