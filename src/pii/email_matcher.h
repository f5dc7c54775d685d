// The exact matcher of the e-mail detector,
//   [a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,}
// run over the whole text, without regions.
//
// It finds the match a backtracking engine finds, from facts of the pattern:
// - the local part's class holds every e-mail character but "@", so from any
//   start it runs to the first "@" after it, and every start before that "@"
//   in the same run of local characters gives the same outcome: the leftmost
//   one that has an "@" whose domain matches wins, at the start of that run
//   (or at the search's start, if that is later);
// - the domain part takes the whole run of domain characters after the "@",
//   then gives characters back one at a time until a "." followed by two
//   letters comes next: the last such "." in the run (but not the run's first
//   character, which the domain part must keep), and the letters after it
//   taken to the last;
// - an "@" whose domain fails fails for every start before it, and no start
//   at an "@" can match, so the search goes on after it.
// Each "@" reads the local run before it and the domain run after it, and
// those of different "@"s do not overlap, so a search costs time linear in
// what it reads.
#pragma once

#include <cstddef>
#include <string_view>

namespace veltar::pii {

// The leftmost match that starts at byte `from` or later of `text`, as byte
// offsets [start, end); false for none. The matches hold ASCII characters
// only, so `text` may hold anything around them.
bool find_email(std::string_view text, std::size_t from, std::size_t& start, std::size_t& end);

// The same search, also giving `read_end`: the search read no byte at or
// after it (nor before `from`), so its answer depends only on the bytes
// [from, read_end). Successive searches, each from the end of the match
// before, read each byte a bounded number of times.
bool find_email(std::string_view text, std::size_t from, std::size_t& start, std::size_t& end,
                std::size_t& read_end);

}  // namespace veltar::pii
