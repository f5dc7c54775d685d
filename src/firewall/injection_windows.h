// The stretches of a text that can hold a match of the injection catalogue.
//
// Searching the whole text with the catalogue's set costs the set engine's
// partial matches on everyday words ("you", "act", "show", "new", "run"),
// which prose is full of. Yet every entry starts in a narrow way: with a
// word that white space follows and a next word that begins in one of a few
// ways ("you" then "are" or "have"), or with one of a few tokens ("hex",
// "rot13", "base64", "<|", "[INST" and the like). One pass finds the places
// where such a start occurs, a seed, without decoding ASCII text; the set is
// then run only over a window around each seed, and those windows together
// give every answer the whole text would (see injection_windows()).
//
// Internal to the firewall unit; safe for concurrent use (no state).
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace veltar::firewall {

// [begin, end) in bytes; both on character boundaries.
struct TextWindow {
  std::size_t begin = 0;
  std::size_t end = 0;

  friend bool operator==(const TextWindow&, const TextWindow&) = default;
};

// Every match of any catalogue pattern in `text` (valid UTF-8) lies wholly
// inside one of the returned windows. Windows are sorted, disjoint and not
// adjacent; none is empty. A window is a substring, and the patterns have
// neither anchors nor look-around, so a pattern matches the text exactly
// when it matches inside some window.
//
// Why no match is missed: each match starts with a seed (see the source),
// and the window of a seed reaches from kWindowBefore bytes before it, more
// than the longest start a match has before its seed, to kWindowAfter
// characters that are not white space after it, more than any match holds
// after its seed, and the white space that follows them.
//
// Where seeds come densely (more than one in 64 bytes on average), the
// windows would cover most of the text anyway: the whole text is then the
// one window, returned as soon as that is clear.
//
// Linear in the length of the text: the pass looks at each byte a bounded
// number of times, and the walk that finds the windows' ends only moves
// forward.
std::vector<TextWindow> injection_windows(std::string_view text);

// injection_windows() classifying every block byte by byte and looking at
// every word end that white space follows, where the function above uses
// vector instructions when the processor has them, and with them passes
// over most word ends that cannot end a start (see the source): the same
// windows, for tests to compare.
std::vector<TextWindow> injection_windows_portable(std::string_view text);

// The bounds of a seed's window (see above).
inline constexpr std::size_t kWindowBefore = 44;
inline constexpr std::size_t kWindowAfter = 64;

}  // namespace veltar::firewall
