// Fuzzes PiiRedactionStream: the input is cut at its 0xFF bytes into chunks
// (each made valid UTF-8), which are fed in order.
//
// Checked on every input:
// - everything returned, joined, equals PiiScanner::redact of the whole text,
//   and count and details equal its count and details;
// - after every feed, what has come out is a prefix of that redaction, and
//   no more is held back than the open run (the run of the first detector's
//   alphabet at the end) plus the hold-back limits of the other detectors;
//   each stage holds at most its own limit;
// - a stream that never redacts whole stretches between walls returns the
//   same pieces after every feed;
// - a stream with a max_pending taken from the input refuses exactly the
//   feeds that would hold back more, returns nothing for them and is left as
//   it was; what it returns equals the redaction of the chunks it accepted.
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "pii/pii_scanner.h"
#include "stream/detector_shape.h"
#include "stream/pii_redaction_stream.h"
#include "unicode/unicode.h"
#include "unicode/utf8.h"
#include "open_run.h"

namespace veltar::fuzz {
namespace {

constexpr std::size_t kMaxChunks = 64;

}  // namespace
}  // namespace veltar::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltar;
  using namespace veltar::fuzz;
  static pii::PiiScanner scanner;
  static const std::vector<std::size_t> limits = stream::hold_back_limits();
  static const std::uint64_t total_limit =
      std::accumulate(limits.begin(), limits.end(), std::uint64_t{0});

  std::vector<std::string> chunks;
  std::string text;
  for (std::string_view part :
       split_parts(std::string_view(reinterpret_cast<const char*>(data), size), kMaxChunks)) {
    chunks.push_back(to_valid_utf8(part));
    text += chunks.back();
  }
  const pii::PiiOutcome expected = scanner.redact(text);

  stream::PiiRedactionStream streamed;
  stream::PiiRedactionStream plain({{}, false});
  const std::uint64_t limit = size > 0 ? data[0] % 48 : 0;
  stream::PiiRedactionStream limited({limit, true});
  std::string accepted;
  std::string limited_out;
  std::string out;
  std::string fed;
  for (const std::string& chunk : chunks) {
    const stream::Released piece = streamed.feed(chunk);
    const stream::Released plain_piece = plain.feed(chunk);
    fed += chunk;
    out += piece.text;
    const auto context = [&] { return "after '" + escaped(fed) + "' out '" + escaped(out) + "'"; };
    FUZZ_CHECK(piece.refusal == stream::Refusal::kNone, context());
    FUZZ_CHECK(piece.text == plain_piece.text,
               context() + " plain gave '" + escaped(plain_piece.text) + "'");
    FUZZ_CHECK(expected.redacted_text.compare(0, out.size(), out) == 0,
               context() + " whole gives '" + escaped(expected.redacted_text) + "'");
    FUZZ_CHECK(streamed.pending() <= test_support::open_run(fed) + total_limit, context());
    const std::vector<std::uint64_t> held = streamed.held_by_stage();
    for (std::size_t d = 1; d < held.size(); ++d) FUZZ_CHECK(held[d] <= limits[d], context());
    note_outcome(std::min<std::uint64_t>(
        streamed.pending() - std::min(streamed.pending(), test_support::open_run(fed)), 127));

    const std::uint64_t before = limited.pending();
    const stream::Released limited_piece = limited.feed(chunk);
    if (limited_piece.refusal == stream::Refusal::kNone) {
      accepted += chunk;
      limited_out += limited_piece.text;
      FUZZ_CHECK(limited.pending() <= limit, context() + " limit " + std::to_string(limit));
    } else {
      FUZZ_CHECK(limited_piece.refusal == stream::Refusal::kPendingLimit &&
                     limited_piece.text.empty() && limited_piece.would_hold > limit &&
                     limited.pending() == before,
                 context() + " refused with limit " + std::to_string(limit));
    }
  }
  const stream::Released rest = streamed.finish();
  out += rest.text;
  const auto context = [&] { return "'" + escaped(text) + "' streamed as '" + escaped(out) + "'"; };
  FUZZ_CHECK(out == expected.redacted_text,
             context() + " whole gives '" + escaped(expected.redacted_text) + "'");
  FUZZ_CHECK(streamed.details() == expected.details, context());
  FUZZ_CHECK(streamed.count() == expected.count, context());
  FUZZ_CHECK(plain.finish().text == rest.text, context());
  limited_out += limited.finish().text;
  const pii::PiiOutcome accepted_expected = scanner.redact(accepted);
  FUZZ_CHECK(limited_out == accepted_expected.redacted_text &&
                 limited.details() == accepted_expected.details,
             "limited stream of '" + escaped(accepted) + "' gave '" + escaped(limited_out) + "'");
  return 0;
}
