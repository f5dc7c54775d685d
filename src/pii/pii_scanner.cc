#include "pii/pii_scanner.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "pii/candidate_regions.h"
#include "pii/email_matcher.h"
#include "pii/numeric_matchers.h"
#include "pii/pii_catalogue.h"
#include "unicode/utf8.h"

namespace veltar::pii {
namespace {

// Texts are worked on in chunks of about this many bytes (see next_chunk),
// so that the regions and buffers of one chunk stay small and are reused.
constexpr std::size_t kChunkSize = 32 * 1024;

// Regions longer than kWindowStarts + kWindowReach bytes are searched in
// windows (see for_each_match_in_region).
constexpr std::size_t kWindowStarts = std::size_t(1) << 16;
constexpr std::size_t kWindowReach = 4 * 64;

// How one detector finds its matches: a numeric detector (one with a
// numeric requirement) over each numeric region, by its numeric matcher or
// else its compiled pattern; the e-mail matcher over the whole text; any
// other detector by its compiled pattern, over its regions or the whole text.
struct Finder {
  const PiiPattern* detector;
  const Requirement* requirement;
  bool numeric;      // is_numeric(requirement)
  bool has_matcher;  // `matcher` serves (see finders)
  Matcher matcher;
  bool inert_token;  // is_inert_token(detector->replacement)
};

bool is_numeric(const Requirement* requirement) {
  return requirement != nullptr && requirement->alphabet == Alphabet::kNumeric;
}

std::vector<Finder> make_finders(const std::vector<PiiPattern>& patterns) {
  std::vector<Finder> out;
  out.reserve(patterns.size());
  for (const PiiPattern& pattern : patterns) {
    Finder finder{&pattern,
                  pattern.requirement ? &*pattern.requirement : nullptr,
                  false,
                  false,
                  pattern.matcher.value_or(Matcher::kEmail),
                  is_inert_token(pattern.replacement)};
    finder.numeric = is_numeric(finder.requirement);
    // The numeric matchers search regions, so they serve only where the
    // regions are the numeric ones; the e-mail matcher needs none.
    finder.has_matcher =
        pattern.matcher.has_value() && is_numeric_matcher(finder.matcher) == finder.numeric;
    out.push_back(finder);
  }
  return out;
}

// The numeric detectors of a table, and what they require side by side, so
// that the detectors that admit a region are found without a branch for
// each (which region sizes would make unpredictable): a region's four counts
// and each requirement's are packed in 16-bit lanes, and one subtraction
// compares all four.
class NumericAdmission {
 public:
  explicit NumericAdmission(const std::vector<Finder>& all) {
    // kPiiPatternCount detectors fit the masks.
    static_assert(kPiiPatternCount <= 64);
    for (std::size_t i = 0; i < all.size() && i < 64; ++i) {
      if (!all[i].numeric) continue;
      numeric_ |= std::uint64_t(1) << i;
      const Requirement& requirement = *all[i].requirement;
      fewest_digits_ = std::min(fewest_digits_, requirement.digits);
      // A requirement beyond what a lane holds admits no region (a region
      // that large is counted as kLaneMax).
      const bool fits = requirement.digits <= kLaneMax && requirement.dots <= kLaneMax &&
                        requirement.hyphens <= kLaneMax && requirement.capitals <= kLaneMax;
      if (!fits || i >= kPiiPatternCount) {
        unpackable_.push_back({i, requirement});
        continue;
      }
      packable_ |= std::uint64_t(1) << i;
      packed_[i] =
          pack(requirement.digits, requirement.dots, requirement.hyphens, requirement.capitals);
    }
  }

  // Bit i: detector i is numeric.
  std::uint64_t numeric() const { return numeric_; }
  // The fewest digits any numeric detector requires (at least 1): regions
  // with fewer are of no use.
  std::size_t fewest_digits() const { return std::max<std::size_t>(1, fewest_digits_); }

  // Bit i: detector i is numeric and admits `region`. Inline: it is asked
  // about every region, some of them several times.
  [[gnu::always_inline]] std::uint64_t admitting(const Region& region) const {
    const std::uint64_t counts = (pack(lane(region.digits), lane(region.dots), lane(region.hyphens),
                                       lane(region.capitals))) |
                                 kBorrows;
    // Every slot is compared, in a loop of fixed length that unrolls; the
    // slots of detectors that are not packed are masked off.
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < kPiiPatternCount; ++i) {
      // A lane keeps its top bit exactly when the region's count is at
      // least the requirement's.
      const bool admits = ((counts - packed_[i]) & kBorrows) == kBorrows;
      mask |= std::uint64_t(admits) << i;
    }
    mask &= packable_;
    if (unpackable_.empty()) [[likely]]
      return mask;
    for (const Unpackable& entry : unpackable_) {
      mask |= std::uint64_t(entry.requirement.admits(region)) << entry.index;
    }
    return mask;
  }

 private:
  static constexpr std::size_t kLaneMax = 0x7FFF;
  static constexpr std::uint64_t kBorrows = 0x8000800080008000ULL;

  static std::uint64_t lane(std::size_t count) { return std::min(count, kLaneMax); }
  static std::uint64_t pack(std::uint64_t digits, std::uint64_t dots, std::uint64_t hyphens,
                            std::uint64_t capitals) {
    return digits | (dots << 16) | (hyphens << 32) | (capitals << 48);
  }

  struct Unpackable {
    std::size_t index;
    Requirement requirement;
  };
  // packed_[i]: the packed requirement of detector i, when bit i of
  // packable_ is set.
  std::array<std::uint64_t, kPiiPatternCount> packed_{};
  std::uint64_t packable_ = 0;
  std::vector<Unpackable> unpackable_;
  std::uint64_t numeric_ = 0;
  std::size_t fewest_digits_ = std::numeric_limits<std::size_t>::max();
};

// The counts of `region` less `matches` times those `requirement` names,
// never below 0.
Region without_matches(Region region, std::size_t matches, const Requirement& requirement) {
  const auto less = [matches](std::size_t& count, std::size_t each) {
    count -= std::min(count, matches * each);
  };
  less(region.digits, requirement.digits);
  less(region.dots, requirement.dots);
  less(region.hyphens, requirement.hyphens);
  less(region.capitals, requirement.capitals);
  return region;
}

// The room to reserve for what a run of numeric detectors makes of `size`
// bytes. No numeric token is more than twice as long as the shortest match
// it replaces (phone: 16 bytes for 8 digits), so twice the input holds the
// result, which then never grows by a copy; a large reservation costs only
// the pages written. A short text gets a quarter more, and grows in the
// rare case that it needs more.
constexpr std::size_t kLargeResult = std::size_t(1) << 20;
std::size_t result_capacity(std::size_t size) {
  return size >= kLargeResult ? 2 * size : size + size / 4;
}

// Bits [from, to) of a detector mask.
std::uint64_t detectors_between(std::size_t from, std::size_t to) {
  const std::uint64_t below_to = to >= 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << to) - 1;
  return below_to & ~((std::uint64_t(1) << from) - 1);
}

// The finders of PII_PATTERNS and their numeric admission, built once per
// process.
const std::vector<Finder>& finders() {
  static const std::vector<Finder> all = make_finders(PII_PATTERNS());
  return all;
}

const NumericAdmission& numeric_admission() {
  static const NumericAdmission admission(finders());
  return admission;
}

// Calls on_match(start, end) for every match in `region` (already read),
// in order, each search resuming at the end of the previous match.
template <class OnMatch>
void for_each_numeric_match(Matcher matcher, const RegionText& region, OnMatch on_match) {
  std::size_t from = 0;
  std::size_t start = 0;
  std::size_t end = 0;
  while (find_numeric(matcher, region, from, start, end)) {
    on_match(region.offset(start), region.offset(end));
    from = end;  // matches are never empty
  }
}

// Calls on_match(start, end) for every match in `region` of `text`, in
// order, each search resuming at the end of the previous match.
template <class OnMatch>
void for_each_match_in_region(const Finder& finder, std::string_view text, const Region& region,
                              RegionText& scratch, OnMatch on_match) {
  const bool numeric_matcher = finder.numeric && finder.has_matcher;
  if (numeric_matcher && region.end - region.begin <= kWindowStarts + kWindowReach) {
    if (!scratch.holds(text, region.begin, region.end))
      scratch.assign(text, region.begin, region.end);
    for_each_numeric_match(finder.matcher, scratch, on_match);
    return;
  }
  if (numeric_matcher) {
    // A long region is read a window at a time, so that its buffers stay
    // small: the starts of a window are its first kWindowStarts bytes, and
    // it reaches kWindowReach bytes further, 64 characters at least. No
    // matcher reads more than 40 characters past a start (the longest
    // match, the character after it, and the digit runs it measures), so
    // what a window finds from a start is what the whole region gives.
    std::size_t next = region.begin;  // the byte where the next search starts
    for (std::size_t first = region.begin; first < region.end;) {
      const std::size_t starts_end =
          unicode::char_boundary_at_or_after(text, std::min(region.end, first + kWindowStarts));
      const std::size_t window_end =
          unicode::char_boundary_at_or_after(text, std::min(region.end, starts_end + kWindowReach));
      scratch.assign(text, first, window_end);
      std::size_t from = scratch.index_of(next);
      std::size_t start = 0;
      std::size_t end = 0;
      while (find_numeric(finder.matcher, scratch, from, start, end) &&
             scratch.offset(start) < starts_end) {
        on_match(scratch.offset(start), scratch.offset(end));
        from = end;
        next = scratch.offset(end);
      }
      next = std::max(next, starts_end);
      first = starts_end;
    }
    scratch.forget();
    return;
  }
  // The character after the region is outside the alphabet, so no match
  // reaches it, but look-ahead at the region's end must still see it.
  const std::string_view subject = text.substr(0, region.end + char_length_at(text, region.end));
  finder.detector->pattern.for_each_match(subject, region.begin, region.end, on_match);
}

// Calls on_match(start, end) for every match that a search of the whole of
// `text` resuming at the end of each match would find among `regions`, in
// order. `regions` are regions of `text` (see candidate_regions.h for why
// searching them finds every match).
template <class OnMatch>
void for_each_match_in(const Finder& finder, std::string_view text,
                       const std::vector<Region>& regions, RegionText& scratch, OnMatch on_match) {
  for (const Region& region : regions) {
    if (finder.requirement != nullptr && !finder.requirement->admits(region)) continue;
    for_each_match_in_region(finder, text, region, scratch, on_match);
  }
}

// Adds to counts[i] the matches in the long `region` of `text` of every
// detector i of `admitted` (numeric detectors that admit it), reading each
// window once for all those with a matcher (see for_each_match_in_region
// for the windows); each detector resumes its own search where its last
// match ended.
void count_in_long_region(const std::vector<Finder>& all, std::uint64_t admitted,
                          std::string_view text, const Region& region, RegionText& scratch,
                          std::vector<std::size_t>& counts) {
  std::vector<std::size_t> next(all.size(), region.begin);
  for (std::size_t first = region.begin; first < region.end;) {
    const std::size_t starts_end =
        unicode::char_boundary_at_or_after(text, std::min(region.end, first + kWindowStarts));
    const std::size_t window_end =
        unicode::char_boundary_at_or_after(text, std::min(region.end, starts_end + kWindowReach));
    bool read = false;
    for (std::uint64_t left = admitted; left != 0; left &= left - 1) {
      const auto i = static_cast<std::size_t>(__builtin_ctzll(left));
      const Finder& finder = all[i];
      if (!finder.has_matcher) {
        // A numeric detector without a matcher searches the whole region
        // at once, on the first window.
        if (first == region.begin) {
          for_each_match_in_region(finder, text, region, scratch,
                                   [&](std::size_t, std::size_t) { ++counts[i]; });
        }
        continue;
      }
      if (!read) scratch.assign(text, first, window_end);
      read = true;
      std::size_t from = scratch.index_of(next[i]);
      std::size_t start = 0;
      std::size_t end = 0;
      while (find_numeric(finder.matcher, scratch, from, start, end) &&
             scratch.offset(start) < starts_end) {
        ++counts[i];
        from = end;
        next[i] = scratch.offset(end);
      }
      next[i] = std::max(next[i], starts_end);
    }
    first = starts_end;
  }
  scratch.forget();
}

// The same for a detector that is not numeric, over the whole of `text`:
// by the e-mail matcher, or its e-mail regions one by one, or the whole text
// as one region.
template <class OnMatch>
void for_each_match_of(const Finder& finder, std::string_view text, RegionText& scratch,
                       OnMatch on_match) {
  if (finder.has_matcher) {
    std::size_t from = 0;
    std::size_t start = 0;
    std::size_t end = 0;
    while (find_email(text, from, start, end)) {
      on_match(start, end);
      from = end;  // matches are never empty
    }
    return;
  }
  if (finder.requirement == nullptr) {
    for_each_match_in_region(finder, text, Region{0, text.size(), 0, 0, 0, 0}, scratch, on_match);
    return;
  }
  Region region;
  for (std::size_t from = 0; next_email_region(text, from, region); from = region.end) {
    if (finder.requirement->admits(region))
      for_each_match_in_region(finder, text, region, scratch, on_match);
  }
}

// Region buffers, kept from call to call on each thread unless a call
// needed more than kKeptCharacters characters of them.
constexpr std::size_t kKeptCharacters = kWindowStarts + kWindowReach;

// Per-thread objects are reached through calls that are not inlined: in a
// shared library the address of a thread_local is itself a library call,
// which an inlined accessor would repeat at every use of the object.
[[gnu::noinline]] RegionText& thread_scratch() {
  thread_local RegionText scratch;
  return scratch;
}

// The lists and buffers of one redact call, kept from call to call on each
// thread for their capacity, so that a short text costs no allocation for
// them; a list that grew past kKeptRegions entries is given back.
constexpr std::size_t kKeptRegions = 1024;

struct RedactBuffers {
  std::vector<std::size_t> counts;
  std::vector<Span> spans;
  std::vector<Region> regions;
  std::vector<Region> local;
  std::vector<Region> next_local;
  // One region's text, reused from region to region.
  std::string piece;
  std::string next_piece;

  void release_beyond() {
    if (regions.capacity() > kKeptRegions) std::vector<Region>().swap(regions);
    if (local.capacity() > kKeptRegions) std::vector<Region>().swap(local);
    if (next_local.capacity() > kKeptRegions) std::vector<Region>().swap(next_local);
    if (spans.capacity() > kKeptRegions) std::vector<Span>().swap(spans);
    if (piece.capacity() > kKeptCharacters) std::string().swap(piece);
    if (next_piece.capacity() > kKeptCharacters) std::string().swap(next_piece);
  }
};

[[gnu::noinline]] RedactBuffers& thread_buffers() {
  thread_local RedactBuffers buffers;
  return buffers;
}

// Writes `input` to `output` with the matches given to add(), in order,
// replaced by `token`. Records the replaced stretches in `spans` while there
// are at most kMaxSpans of them, and clears it when there are more: a text
// with that many replacements is cheaper to search for regions afresh than
// to keep a list that large.
constexpr std::size_t kMaxSpans = 4096;

class TokenWriter {
 public:
  TokenWriter(std::string_view input, std::string& output, std::vector<Span>& spans,
              std::string_view token)
      : input_(input), output_(output), spans_(spans), token_(token) {
    output_.clear();
    spans_.clear();
  }

  void add(std::size_t start, std::size_t end) {
    // Tokens may be longer than what they replace: leave some room.
    if (count_ == 0) output_.reserve(input_.size() + input_.size() / 2);
    ++count_;
    if (count_ <= kMaxSpans) spans_.push_back({start, end});
    output_.append(input_.substr(copied_, start - copied_));
    output_.append(token_);
    copied_ = end;
  }

  // The number of matches replaced; `output` is complete once this returns,
  // unless there were none (it is then left empty).
  std::size_t finish() {
    if (count_ == 0) return 0;
    output_.append(input_.substr(copied_));
    if (count_ > kMaxSpans) spans_.clear();
    return count_;
  }

 private:
  std::string_view input_;
  std::string& output_;
  std::vector<Span>& spans_;
  std::string_view token_;
  std::size_t count_ = 0;
  std::size_t copied_ = 0;
};

// Replaces the matches of `finder` in `input`, which find(on_match) reports
// in order, by its token, writing the result to `output` (see TokenWriter);
// returns the number replaced.
template <class Find>
std::size_t replace_in(const Finder& finder, std::string_view input, std::string& output,
                       std::vector<Span>& spans, Find find) {
  TokenWriter writer(input, output, spans, finder.detector->replacement);
  find([&writer](std::size_t start, std::size_t end) { writer.add(start, end); });
  return writer.finish();
}

void note_matches(PiiOutcome& outcome, const std::vector<PiiPattern>& patterns,
                  const std::vector<std::size_t>& counts) {
  const auto found = static_cast<std::size_t>(
      std::count_if(counts.begin(), counts.end(), [](std::size_t count) { return count > 0; }));
  outcome.categories.reserve(found);
  outcome.details.reserve(found);
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (counts[i] == 0) continue;
    outcome.categories.push_back(patterns[i].category);
    outcome.details.emplace_back(patterns[i].category, counts[i]);
    outcome.count += counts[i];
  }
}

}  // namespace

PiiScanner::PiiScanner() { PII_PATTERNS(); }

std::size_t PiiScanner::pattern_count() { return PII_PATTERNS().size(); }

PiiOutcome PiiScanner::scan(std::string_view text) const {
  PiiOutcome outcome = scan_counts(text);
  outcome.redacted_text.assign(text);
  return outcome;
}

PiiOutcome PiiScanner::scan_owned(std::string&& text) const {
  PiiOutcome outcome = scan_counts(text);
  outcome.redacted_text = std::move(text);
  return outcome;
}

PiiOutcome PiiScanner::redact_owned(std::string&& text) {
  PiiOutcome outcome = redact_replacing(text);
  // Unchanged, the result is a copy of the text: the text itself serves.
  if (outcome.count == 0) outcome.redacted_text = std::move(text);
  return outcome;
}

PiiOutcome PiiScanner::redact(std::string_view text) {
  PiiOutcome outcome = redact_replacing(text);
  if (outcome.count == 0) outcome.redacted_text.assign(text);
  return outcome;
}

PiiOutcome PiiScanner::scan_counts(std::string_view text) {
  const std::vector<PiiPattern>& patterns = PII_PATTERNS();
  const std::vector<Finder>& all = finders();
  const NumericAdmission& admission = numeric_admission();
  std::vector<std::size_t> counts(patterns.size(), 0);
  RegionText& scratch = thread_scratch();
  scratch.forget();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].numeric) continue;
    for_each_match_of(all[i], text, scratch, [&](std::size_t, std::size_t) { ++counts[i]; });
  }
  // Every numeric detector reads the same text: find each chunk's regions
  // once, read each region once and let all of them search it.
  std::vector<Region> regions;
  for (std::size_t begin = 0; admission.numeric() != 0 && begin < text.size();) {
    const std::size_t end = next_chunk(text, begin, kChunkSize);
    regions.clear();
    append_numeric_regions(text, begin, end, regions, admission.fewest_digits());
    for (const Region& region : regions) {
      const std::uint64_t admitted = admission.admitting(region);
      if (admitted == 0) continue;
      if (region.end - region.begin > kWindowStarts + kWindowReach) {
        count_in_long_region(all, admitted, text, region, scratch, counts);
        continue;
      }
      bool read = false;
      for (std::uint64_t left = admitted; left != 0; left &= left - 1) {
        const auto i = static_cast<std::size_t>(__builtin_ctzll(left));
        const Finder& finder = all[i];
        if (!finder.has_matcher) {
          for_each_match_in_region(finder, text, region, scratch,
                                   [&](std::size_t, std::size_t) { ++counts[i]; });
          continue;
        }
        if (!read) scratch.assign(text, region.begin, region.end);
        read = true;
        for_each_numeric_match(finder.matcher, scratch,
                               [&](std::size_t, std::size_t) { ++counts[i]; });
      }
    }
    begin = end;
  }
  scratch.release_beyond(kKeptCharacters);
  PiiOutcome outcome;
  note_matches(outcome, patterns, counts);
  return outcome;
}

PiiOutcome PiiScanner::redact_replacing(std::string_view text) {
  ++total_scans_;
  const std::vector<PiiPattern>& patterns = PII_PATTERNS();
  const std::vector<Finder>& all = finders();
  const NumericAdmission& admission = numeric_admission();
  RedactBuffers& buffers = thread_buffers();
  std::vector<std::size_t>& counts = buffers.counts;
  counts.assign(patterns.size(), 0);
  std::string current;  // the redacted text once a detector has matched
  bool replaced = false;
  std::string output;
  std::vector<Span>& spans = buffers.spans;
  std::vector<Region>& regions = buffers.regions;
  RegionText& scratch = thread_scratch();
  scratch.forget();
  std::string& piece = buffers.piece;
  std::string& next_piece = buffers.next_piece;

  for (std::size_t first = 0; first < all.size();) {
    const std::string_view input = replaced ? std::string_view(current) : text;
    if (!all[first].numeric) {
      counts[first] = replace_in(all[first], input, output, spans, [&](auto on_match) {
        for_each_match_of(all[first], input, scratch, on_match);
      });
      if (counts[first] > 0) {
        current.swap(output);
        replaced = true;
      }
      ++first;
      continue;
    }
    // A run of numeric detectors is applied region by region: each region
    // passes through every detector of the run in table order, which gives
    // the text that applying each detector to the whole text in turn gives,
    // since no match crosses a region's edge, and a replacement changes
    // only the inside of a region, never the characters around it, which
    // are all that \b reads outside it. A region is copied only when a
    // detector replaces something in it.
    std::size_t last = first;
    while (last < all.size() && all[last].numeric) ++last;
    const std::uint64_t run = detectors_between(first, last);
    std::string result;
    bool changed = false;
    std::size_t copied = 0;  // once changed, the input before this is in result
    std::vector<Region>& local = buffers.local;
    std::vector<Region>& next_local = buffers.next_local;
    // `input` stays as it is through the run: what scratch read of it stays
    // valid, but not what it read of the text of an earlier run.
    scratch.forget();
    for (std::size_t begin = 0; begin < input.size();) {
      const std::size_t end = next_chunk(input, begin, kChunkSize);
      regions.clear();
      append_numeric_regions(input, begin, end, regions, admission.fewest_digits());
      for (const Region& region : regions) {
        const std::uint64_t admitted = admission.admitting(region) & run;
        if (admitted == 0) continue;
        // Until a detector replaces something, the region is as it was, and
        // is searched where it stands in `input`. A detector after whose
        // matches no later detector can match in the region (the last that
        // admits it, or one whose matches leave too little for the later
        // ones) writes its tokens straight to the result when its token is
        // inert.
        bool region_changed = false;
        // Once a detector that is not the last may replace something: the
        // region with the characters around it, outside every region.
        bool framed = false;
        std::size_t from = 0;
        std::size_t head = 0;
        std::size_t tail = 0;
        std::string_view view;
        Region left = region;  // counts no lower than those of what is left of it
        for (std::size_t i = first; i < last; ++i) {
          if (!region_changed) {
            // While the region is as it was, only the detectors that admit
            // it can match: go to the next.
            const std::uint64_t next = admitted & detectors_between(i, last);
            if (next == 0) break;
            i = static_cast<std::size_t>(__builtin_ctzll(next));
          }
          std::size_t found = 0;
          if (!region_changed) {
            // Settled at the first match: whether this detector is alone,
            // that is whether, once it has replaced a match, no later one
            // admits the region or what can be left of it (see `left`).
            // Alone, its tokens go straight to the result; else the region
            // is framed and replaced into next_piece.
            bool alone = false;
            std::optional<TokenWriter> writer;  // into next_piece, once framed
            const std::string_view token = patterns[i].replacement;
            for_each_match_in_region(
                all[i], input, region, scratch, [&](std::size_t start, std::size_t end) {
                  if (found++ == 0) {
                    const std::uint64_t later = admitted & detectors_between(i + 1, last);
                    alone = all[i].inert_token &&
                            (later == 0 ||
                             (admission.admitting(without_matches(left, 1, *all[i].requirement)) &
                              later) == 0);
                    if (alone) {
                      if (!changed) result.reserve(result_capacity(input.size()));
                      changed = true;
                    } else if (!framed) {
                      from = region.begin - char_length_before(input, region.begin);
                      head = region.begin - from;
                      tail = char_length_at(input, region.end);
                      view = input.substr(from, region.end + tail - from);
                      local.assign(1, region);
                      local[0].begin = head;
                      local[0].end = head + (region.end - region.begin);
                      framed = true;
                    }
                    if (!alone) writer.emplace(view, next_piece, spans, token);
                  }
                  if (alone) {
                    result.append(input.substr(copied, start - copied));
                    result.append(token);
                    copied = end;
                    return;
                  }
                  writer->add(start - from, end - from);
                });
            // Without a match the region is as it was, for the detectors
            // after this one.
            if (found == 0) continue;
            if (alone) {
              counts[i] += found;
              break;
            }
            writer->finish();
          } else {
            found = replace_in(all[i], view, next_piece, spans, [&](auto on_match) {
              for_each_match_in(all[i], view, local, scratch, on_match);
            });
          }
          if (found == 0) continue;
          counts[i] += found;
          region_changed = true;
          piece.swap(next_piece);
          view = piece;
          scratch.forget();
          // The regions left in this one hold no more digits, dots, hyphens
          // or capitals than it did (an inert token joins no region), so a
          // later detector that did not admit it cannot match in them.
          // Each match replaced held at least what its detector requires,
          // so what is left of the region holds at most `left`: when no
          // later detector admits that, none admits a region left in it.
          if (all[i].inert_token) {
            left = without_matches(left, found, *all[i].requirement);
            if ((admission.admitting(left) & detectors_between(i + 1, last)) == 0) break;
          }
          if (all[i].inert_token && spans.size() == found) {
            numeric_regions_after(view, local, spans, patterns[i].replacement, next_local,
                                  admission.fewest_digits());
          } else {
            next_local.clear();
            append_numeric_regions(view, head, view.size() - tail, next_local,
                                   admission.fewest_digits());
          }
          local.swap(next_local);
        }
        if (!region_changed) continue;
        if (!changed && from == 0) {
          // The piece starts the text (the character before the region is
          // the text's first): it becomes the result, without a copy.
          piece.resize(piece.size() - tail);
          result = std::move(piece);
          result.reserve(result.size() + result_capacity(input.size() - region.end));
          changed = true;
          copied = region.end;
          continue;
        }
        if (!changed) result.reserve(result_capacity(input.size()));
        changed = true;
        result.append(input.substr(copied, region.begin - copied));
        result.append(view.substr(head, view.size() - head - tail));
        copied = region.end;
      }
      begin = end;
    }
    if (changed) {
      result.append(input.substr(copied));
      current = std::move(result);
      replaced = true;
    }
    first = last;
  }

  scratch.release_beyond(kKeptCharacters);
  buffers.release_beyond();
  PiiOutcome outcome;
  note_matches(outcome, patterns, counts);
  total_redactions_ += outcome.count;
  if (replaced) outcome.redacted_text = std::move(current);
  return outcome;
}

}  // namespace veltar::pii
