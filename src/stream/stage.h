// One detector's step of the redaction cascade, applied to a stream.
//
// A stage receives its input (the original text for the first detector, the
// output of the stage before it otherwise) piece by piece and releases the
// redacted form of every prefix that no match can still reach into. It
// replaces exactly the matches a search of the whole input, resuming after
// each match, would replace.
//
// A start position is decided once the attempt to match there cannot read
// past the known input: when a character outside the detector's alphabet
// follows it (no attempt steps past one, and `\b` reads only the character
// after a match), or when the longest match and one more character fit
// before the end. A start whose character cannot begin a match fails at once
// and is decided too. Text before the first undecided start is final.
//
// So the text held back is at most the longest match, or, for an unbounded
// detector, the run of its alphabet at the end of the input.
//
// The input only grows during a feed; mark() and rewind() undo a feed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pii/pii_catalogue.h"
#include "stream/char_classes.h"
#include "stream/detector_shape.h"

namespace veltar::stream {

// The number of characters of valid UTF-8 `text`.
std::uint64_t count_chars(std::string_view text);

class Stage {
 public:
  static constexpr std::size_t kNoCap = SIZE_MAX;

  Stage(std::size_t index, const DetectorShape& shape, const pii::PiiPattern& detector);

  // Appends `text` to the input. Its characters are counted later, by
  // count_held, and only those still held then: text released before is
  // never counted.
  void push(std::string_view text);

  // When nothing is held and no character of `text` can start a match,
  // takes `text` as released, appends it to `out` and returns true; else
  // changes nothing and returns false. A shortcut for push and advance. Adds
  // the bytes it looked at to `scanned`.
  bool pass_through(const CharClasses& classes, std::string_view text, std::string& out,
                    std::uint64_t& scanned);

  // Appends to `out` the redacted form of every prefix of the input that is
  // now final, but none past the input offset `cap`, kNoCap for none. A cap
  // ends a wall: a character no match holds, in a run of the alphabet where
  // no match starts; the caller knows every start before it is decided.
  // `finished`: no more input will come. Adds the bytes the classifier and
  // the searches read to `scanned`.
  void advance(const CharClasses& classes, std::size_t cap, bool finished, std::string& out,
               std::uint64_t& scanned);

  // Marks the input up to `end` as released by someone else (the whole-text
  // redaction of a stretch that no match straddles).
  void release_to(std::size_t end);
  // Appends `context` to the input as already released: the character before
  // the next input, for look-behind.
  void release_context(std::string_view context);

  // Drops released input, keeping the character before the first held one.
  // Returns the number of bytes dropped from the front: offsets shift by it.
  std::size_t compact();

  std::string_view input() const { return buf_; }
  std::size_t position() const { return pos_; }
  // Where the character before position() starts (position() at the start).
  std::size_t context_start() const;
  bool drained() const { return pos_ == buf_.size(); }
  // Counts the characters held and not yet counted. Every byte is counted
  // at most once and uncounted at most once, so calling this after every
  // feed keeps the counting linear.
  void count_held();
  // The characters held: constant time after count_held, otherwise it
  // counts what was pushed since.
  std::uint64_t held_chars() const;
  std::uint64_t matches() const { return count_; }

  struct Mark {
    std::size_t size, pos, scanned, stop_end, required_end[CharClasses::kRequiredSets], counted;
    std::uint64_t held, count;
  };
  Mark mark() const;
  void rewind(const Mark& mark);

 private:
  void classify_to(const CharClasses& classes, std::size_t end, std::uint64_t& scanned);
  // The first offset in [from, to) whose character can start a match, or `to`.
  std::size_t next_first(const CharClasses& classes, std::size_t from, std::size_t to) const;
  bool required_after(std::size_t at) const;
  // The detector's first match at or after `start` in `subject`, a prefix of
  // the input. Adds to `scanned` the bytes the search can have read: the
  // e-mail detector, whose attempts may read far, is searched by its exact
  // matcher, which reports what it read; the others by the compiled pattern,
  // whose attempts read at most the longest match and one character more.
  bool find(std::string_view subject, std::size_t start, std::size_t& match_start,
            std::size_t& match_end, std::uint64_t& scanned) const;
  void emit(std::size_t end, std::string& out);
  // Moves position() forward to `end`, keeping the held count.
  void release(std::size_t end);
  std::size_t back_chars(std::size_t from, std::size_t count) const;
  std::size_t forward_chars(std::size_t from, std::size_t count) const;

  std::size_t index_;
  const DetectorShape* shape_;
  const pii::PiiPattern* detector_;
  std::uint32_t alphabet_bit_;
  std::uint32_t first_bit_;
  std::uint32_t required_bits_[CharClasses::kRequiredSets];

  std::string buf_;
  std::size_t pos_ = 0;       // everything before it is released
  std::size_t scanned_ = 0;   // classified up to here
  std::size_t stop_end_ = 0;  // end of the last character outside the alphabet
  std::size_t required_end_[CharClasses::kRequiredSets] = {};  // end of the last of each set
  // The characters of [pos_, counted_), where pos_ <= counted_; the input
  // from counted_ on is not counted yet.
  std::size_t counted_ = 0;
  std::uint64_t held_ = 0;
  std::uint64_t count_ = 0;
};

}  // namespace veltar::stream
