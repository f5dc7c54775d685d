// The open run of a streamed text, as the streaming tests and the fuzzing
// harness define it: the number of characters at the end of `text` that the
// first detector's pattern can still hold, counted one character at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "regex/char_set.h"
#include "stream/detector_shape.h"
#include "unicode/unicode.h"
#include "unicode/utf8.h"

namespace veltar::test_support {

inline std::uint64_t open_run(std::string_view text) {
  const regex::CharSet& alphabet = stream::detector_shapes()[0].alphabet;
  std::uint64_t run = 0;
  std::size_t at = text.size();
  while (at > 0) {
    const std::size_t start = unicode::char_start_before(text, at);
    const auto decoded =
        unicode::decode_utf8(reinterpret_cast<const unsigned char*>(text.data()) + start);
    if (!alphabet.contains(decoded.code_point)) break;
    ++run;
    at = start;
  }
  return run;
}

}  // namespace veltar::test_support
