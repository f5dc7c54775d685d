// Redaction of a text that arrives in pieces, exactly as
// pii::PiiScanner::redact redacts the whole text, releasing each stretch as
// soon as no match can still reach into it.
//
// The detectors run as a cascade of stages (stage.h), each on the output of
// the one before, as redact runs them on the progressively redacted text. A
// stage holds back at most its detector's longest match, except the first
// (e-mail), whose matches are unbounded: it holds the run of its alphabet at
// the end of the stream (the open run). So after every feed
//     pending() <= open run + sum of hold_back_limits().
//
// Most text never needs the cascade. A wall is a character no match can hold
// under any detector and no earlier replacement can change: outside every
// alphabet but the first detector's, and outside every possible match of the
// first detector (its run of the first alphabet holds no required character
// of it). Redaction of a text splits at a wall, so the stretch between two
// walls is redacted in one call of PiiScanner::redact, with the wall before
// it as context. It splits as well after a wall followed by characters no
// match can start on, and wherever the first stage stopped while every other
// stage released all it took, if look-behind sees no word character there:
// so a feed usually goes on from where the last one stopped, without running
// the cascade over the characters in between. Every byte passes a bounded
// number of scans, however the text is cut; bytes_scanned() counts them.
//
// Not safe for concurrent use: feed and finish change the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pii/pii_scanner.h"
#include "stream/char_classes.h"
#include "stream/stage.h"

namespace veltar::stream {

// Why a feed or finish was refused; the stream is then as it was.
enum class Refusal { kNone, kFinished, kPendingLimit };

struct Released {
  std::string text;
  Refusal refusal = Refusal::kNone;
  // With kPendingLimit: the characters the feed would have held back.
  std::uint64_t would_hold = 0;
};

// The most characters each detector's stage can hold back beyond the open
// run, in table order: 0 for the first detector, the longest match for the
// others (SIZE_MAX where unbounded).
std::vector<std::size_t> hold_back_limits();

class PiiRedactionStream {
 public:
  struct Options {
    // Refuse a feed that would hold back more characters than this.
    std::optional<std::uint64_t> max_pending;
    // false: every byte goes through the cascade, never through whole-stretch
    // redaction (the plain program, for comparison).
    bool walls = true;
  };

  // Builds PII_PATTERNS if this is the first use in the process (a failure
  // throws veltar::Fault).
  PiiRedactionStream() : PiiRedactionStream(Options{}) {}
  explicit PiiRedactionStream(Options options);

  // Takes the next piece (valid UTF-8) and returns the redacted text that has
  // become final. Refused (kFinished) after finish(); refused (kPendingLimit)
  // when more than max_pending characters would be held back. A refused feed
  // changes nothing.
  Released feed(std::string_view text);

  // Returns the rest of the redacted text; refused (kFinished) if called
  // before. Afterwards count() and details() are those of redact on the whole.
  Released finish();

  // Characters taken and not yet returned.
  std::uint64_t pending() const;
  std::size_t count() const;
  std::vector<std::pair<std::string_view, std::size_t>> details() const;
  std::vector<std::string_view> categories() const;
  std::uint64_t chunks() const { return chunks_; }
  bool finished() const { return finished_; }
  std::optional<std::uint64_t> max_pending() const { return options_.max_pending; }
  // Bytes read by the scans so far: every classification, every look for a
  // byte a match needs, every whole-stretch redaction (the bytes handed to
  // it) and every search as far as it can have read.
  std::uint64_t bytes_scanned() const { return scanned_; }
  // Characters held by each stage, in table order.
  std::vector<std::uint64_t> held_by_stage() const;

 private:
  void find_open_run(std::size_t old_size);
  // The end of the last wall in [from, to), or 0; `to` is the open run's
  // start, so every run of the first alphabet before it is closed.
  std::size_t last_wall_end(std::size_t from, std::size_t to);
  // The end of the first wall at or after `from`; one exists before `to`.
  std::size_t first_wall_end(std::size_t from, std::size_t to);
  // `last` ends a wall before the open run. When no character between them
  // can start a match of any detector, every stage would release them as
  // they come and the redaction splits at the open run: returns its start;
  // otherwise `last`.
  std::size_t settled_end(std::size_t last);
  void cascade(std::size_t cap, bool finished, std::string& out);
  // Whether a cascade before the end would release nothing: the first stage
  // holds no more than the open run, which starts on a character that can
  // start a match of the first detector, and every other stage is drained.
  bool cascade_idle() const;
  void redact_to_wall(std::size_t end, std::string& out);
  // Whether whole-stretch redaction may go on from the first stage's
  // position: every other stage is drained and the redaction splits there.
  bool ready_for_walls() const;
  void compact();

  Options options_;
  const std::vector<DetectorShape>* shapes_;
  CharClasses classes_;
  pii::PiiScanner scanner_;
  std::vector<Stage> stages_;
  std::vector<std::size_t> extra_counts_;  // matches found by whole-stretch redaction

  // Offsets into the first stage's input.
  struct Walls {
    // Where the open run starts (the input's end when there is none).
    std::size_t open_run = 0;
    // The first stage is released up to here, the end of a wall or of text
    // no match can start in: whole-stretch redaction may go on from it once
    // the other stages are drained.
    std::size_t context_end = 0;
  };
  Walls walls_;
  // The character before the end of the last whole-stretch redaction, not
  // yet appended as context to the stages after the first: they need it for
  // look-behind only once a cascade gives them input, so it waits for one.
  std::string later_context_;
  std::uint32_t others_alphabet_ = 0;  // alphabet bits of every detector but the first
  std::uint32_t any_first_ = 0;        // first bits of every detector

  // Buffers of cascade(), kept for their capacity.
  std::string piece_;
  std::string next_;

  std::uint64_t chunks_ = 0;
  std::uint64_t scanned_ = 0;
  bool finished_ = false;
};

}  // namespace veltar::stream
