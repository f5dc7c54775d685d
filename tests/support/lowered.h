// Whole-string lower-casing for tests and fuzzing harnesses, which compare an
// engine's word-by-word work with a lower-cased copy of the text. The engines
// append into buffers they own and never need a fresh string.
#pragma once

#include <string>
#include <string_view>

#include "unicode/unicode.h"

namespace veltar::test_support {

inline std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  unicode::append_lower(out, text);
  return out;
}

}  // namespace veltar::test_support
