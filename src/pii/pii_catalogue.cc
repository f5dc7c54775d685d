#include "pii/pii_catalogue.h"

#include "common/fault.h"
#include "regex/translate.h"

namespace veltar::pii {

// Each pattern stands between R"re( and )re" exactly as it is matched. The
// requirement beside it counts what its shortest matches hold: email a "."
// before its final letters; credit_card 16 digits; ssn 9 digits and 2 "-";
// phone 2 + 3 + 3 digits; iban 2 capitals and 2 + 7 digits; ip_address one
// digit per octet and 3 ".". Last comes the matcher that finds the
// pattern's matches (matcher.h).
const std::array<PiiEntry, kPiiPatternCount> kPiiCatalogue = {{
    {"email", R"re([a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,})re", "[EMAIL_REDACTED]",
     Requirement{Alphabet::kEmail, 0, 1, 0, 0}, Matcher::kEmail},
    {"credit_card", R"re(\b(?:\d{4}[\s\-]?){3}\d{4}\b)re", "[CC_REDACTED]",
     Requirement{Alphabet::kNumeric, 16, 0, 0, 0}, Matcher::kCreditCard},
    {"ssn", R"re(\b\d{3}-\d{2}-\d{4}\b)re", "[SSN_REDACTED]",
     Requirement{Alphabet::kNumeric, 9, 0, 2, 0}, Matcher::kSsn},
    {"phone", R"re((?:\+?\d{1,3}[\s\-.]?)?\(?\d{2,4}\)?[\s\-.]?\d{3,4}[\s\-.]?\d{3,4}\b)re",
     "[PHONE_REDACTED]", Requirement{Alphabet::kNumeric, 8, 0, 0, 0}, Matcher::kPhone},
    {"iban", R"re(\b[A-Z]{2}\d{2}[A-Z0-9]{4}\d{7}([A-Z0-9]?){0,16}\b)re", "[IBAN_REDACTED]",
     Requirement{Alphabet::kNumeric, 9, 0, 0, 2}, Matcher::kIban},
    {"ip_address",
     R"re(\b(?:(?:25[0-5]|2[0-4]\d|[01]?\d\d?)\.){3}(?:25[0-5]|2[0-4]\d|[01]?\d\d?)\b)re",
     "[IP_REDACTED]", Requirement{Alphabet::kNumeric, 4, 3, 0, 0}, Matcher::kIpAddress},
}};

std::vector<PiiPattern> build_pii_patterns(std::span<const PiiEntry> entries) {
  std::vector<PiiPattern> table;
  table.reserve(entries.size());
  try {
    for (const PiiEntry& entry : entries) {
      table.push_back({entry.category,
                       regex::Pcre2Pattern(regex::translate(entry.pattern, regex::Engine::kPcre2)),
                       entry.replacement, entry.requirement, entry.matcher});
    }
  } catch (const Fault& fault) {
    throw Fault("Failed to compile PII regex patterns: " + fault.message());
  }
  return table;
}

const std::vector<PiiPattern>& PII_PATTERNS() {
  // Never freed: the table outlives every thread's use of it. A build that
  // throws leaves the static uninitialised, so the next access builds again.
  static const std::vector<PiiPattern>* const table =
      new std::vector<PiiPattern>(build_pii_patterns(kPiiCatalogue));
  return *table;
}

}  // namespace veltar::pii
