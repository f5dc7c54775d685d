// The purpose-built matchers of the PII detectors: each finds exactly the
// matches its detector's compiled pattern finds (the plain PCRE2 program
// stays the definition, and the tests compare the two), without a regular
// expression engine. The catalogue names each detector's matcher beside its
// pattern (pii_catalogue.h); email_matcher.h and numeric_matchers.h hold
// them.
#pragma once

namespace veltar::pii {

enum class Matcher { kEmail, kCreditCard, kSsn, kPhone, kIban, kIpAddress };

// Whether `matcher` searches the numeric regions (numeric_matchers.h); the
// e-mail matcher searches the text itself.
constexpr bool is_numeric_matcher(Matcher matcher) { return matcher != Matcher::kEmail; }

}  // namespace veltar::pii
