#include "stream/pii_redaction_stream.h"

#include <algorithm>

#include "common/fault.h"
#include "pii/pii_catalogue.h"
#include "unicode/unicode.h"
#include "unicode/utf8.h"

namespace veltar::stream {
namespace {

const unsigned char* bytes(std::string_view text, std::size_t at) {
  return reinterpret_cast<const unsigned char*>(text.data()) + at;
}

// Below this length a stretch is looked over for a byte that a match needs
// before whole-text redaction is called on it.
constexpr std::size_t kShortStretch = 512;

std::size_t shifted(std::size_t offset, std::size_t dropped) {
  return offset > dropped ? offset - dropped : 0;
}

// Whether look-behind at `at` sees a word character; not at the start.
bool word_before(std::string_view text, std::size_t at) {
  if (at == 0) return false;
  const std::size_t start = unicode::char_start_before(text, at);
  return unicode::is_word(unicode::decode_utf8(bytes(text, start)).code_point);
}

// The classes of the catalogue's detectors, derived once per process. Only
// copies classify, so the cache of this one stays empty and every stream
// starts with an empty cache of its own.
const CharClasses& catalogue_classes() {
  static const CharClasses classes(detector_shapes());
  return classes;
}

}  // namespace

std::vector<std::size_t> hold_back_limits() {
  const std::vector<DetectorShape>& shapes = detector_shapes();
  std::vector<std::size_t> limits;
  for (std::size_t d = 0; d < shapes.size(); ++d)
    limits.push_back(d == 0 ? 0 : shapes[d].max_length);
  return limits;
}

PiiRedactionStream::PiiRedactionStream(Options options)
    : options_(options), shapes_(&detector_shapes()), classes_(catalogue_classes()) {
  const std::vector<pii::PiiPattern>& patterns = pii::PII_PATTERNS();
  stages_.reserve(shapes_->size());
  for (std::size_t d = 0; d < shapes_->size(); ++d) {
    stages_.emplace_back(d, (*shapes_)[d], patterns[d]);
    if (d > 0) others_alphabet_ |= CharClasses::alphabet(d);
    any_first_ |= CharClasses::first(d);
  }
  extra_counts_.assign(shapes_->size(), 0);
}

void PiiRedactionStream::find_open_run(std::size_t old_size) {
  const std::string_view raw = stages_[0].input();
  const std::uint32_t first_alphabet = CharClasses::alphabet(0);
  for (std::size_t at = raw.size(); at > old_size;) {
    const std::size_t start = unicode::char_start_before(raw, at);
    std::uint32_t length = 0;
    ++scanned_;
    if ((classes_.classify(bytes(raw, start), length) & first_alphabet) == 0) {
      walls_.open_run = at;
      return;
    }
    at = start;
  }
  // Every new character extends the open run, which may have been empty.
  walls_.open_run = std::min(walls_.open_run, old_size);
}

std::size_t PiiRedactionStream::last_wall_end(std::size_t from, std::size_t to) {
  const std::string_view raw = stages_[0].input();
  const std::uint32_t first_alphabet = CharClasses::alphabet(0);
  const std::uint32_t required = classes_.required_mask(0);
  std::size_t at = to;
  while (at > from) {
    std::size_t start = unicode::char_start_before(raw, at);
    std::uint32_t length = 0;
    std::uint32_t bits = classes_.classify(bytes(raw, start), length);
    ++scanned_;
    if ((bits & first_alphabet) == 0) {
      if ((bits & others_alphabet_) == 0) return at;
      at = start;
      continue;
    }
    // A closed run of the first alphabet: a wall if it lacks a required
    // character of the first detector (then it holds no match of it).
    std::size_t run_wall = 0;
    std::uint32_t seen = 0;
    std::size_t end = at;
    while (true) {
      seen |= bits & required;
      if ((bits & others_alphabet_) == 0 && run_wall == 0) run_wall = end;
      end = start;
      if (end == from) break;
      start = unicode::char_start_before(raw, end);
      bits = classes_.classify(bytes(raw, start), length);
      ++scanned_;
      if ((bits & first_alphabet) == 0) break;
    }
    if (run_wall != 0 && seen != required) return run_wall;
    at = end;
  }
  return 0;
}

std::size_t PiiRedactionStream::first_wall_end(std::size_t from, std::size_t to) {
  const std::string_view raw = stages_[0].input();
  const std::uint32_t first_alphabet = CharClasses::alphabet(0);
  const std::uint32_t required = classes_.required_mask(0);
  std::size_t at = from;
  while (at < to) {
    std::uint32_t length = 0;
    std::uint32_t bits = classes_.classify(bytes(raw, at), length);
    ++scanned_;
    if ((bits & first_alphabet) == 0) {
      at += length;
      if ((bits & others_alphabet_) == 0) return at;
      continue;
    }
    std::size_t run_wall = 0;
    std::uint32_t seen = 0;
    while (true) {
      seen |= bits & required;
      at += length;
      if ((bits & others_alphabet_) == 0 && run_wall == 0) run_wall = at;
      if (at == raw.size()) break;
      bits = classes_.classify(bytes(raw, at), length);
      ++scanned_;
      if ((bits & first_alphabet) == 0) break;
    }
    if (run_wall != 0 && seen != required) return run_wall;
  }
  throw Fault("no wall where one was found");
}

void PiiRedactionStream::cascade(std::size_t cap, bool finished, std::string& out) {
  if (!later_context_.empty()) {
    for (std::size_t d = 1; d < stages_.size(); ++d) stages_[d].release_context(later_context_);
    later_context_.clear();
  }
  std::string& piece = piece_;
  std::string& next = next_;
  piece.clear();
  stages_[0].advance(classes_, cap, finished, piece, scanned_);
  for (std::size_t d = 1; d < stages_.size(); ++d) {
    // A stage's decisions depend on its input alone: without new input it
    // has nothing new to release.
    if (piece.empty() && !finished) return;
    next.clear();
    if (finished || !stages_[d].pass_through(classes_, piece, next, scanned_)) {
      stages_[d].push(piece);
      stages_[d].advance(classes_, Stage::kNoCap, finished, next, scanned_);
    }
    piece.swap(next);
  }
  out.append(piece);
}

void PiiRedactionStream::redact_to_wall(std::size_t end, std::string& out) {
  Stage& front = stages_[0];
  const std::string_view raw = front.input();
  const std::size_t begin = front.position();
  const std::string_view stretch = raw.substr(begin, end - begin);
  // Short stretches are common with small chunks, where the call would cost
  // more than this look for a byte that any match needs.
  bool can_match = true;
  if (stretch.size() < kShortStretch) {
    can_match = false;
    for (const char byte : stretch)
      can_match = can_match || classes_.trigger_byte(static_cast<unsigned char>(byte));
    scanned_ += stretch.size();
  }
  if (can_match) {
    // The wall before the stretch is context for look-behind; `\b` is the
    // only look-around, so it matters only when it is a word character and
    // a match can start on the stretch's first character.
    std::size_t context = front.context_start();
    if (context < begin) {
      const auto wall = unicode::decode_utf8(bytes(raw, context));
      std::uint32_t length = 0;
      if (!unicode::is_word(wall.code_point) ||
          (classes_.classify(bytes(raw, begin), length) & any_first_) == 0) {
        context = begin;
      }
    }
    const std::size_t lead = begin - context;
    pii::PiiOutcome outcome = scanner_.redact(raw.substr(context, end - context));
    scanned_ += end - context;
    if (std::string_view(outcome.redacted_text).substr(0, lead) != raw.substr(context, lead)) {
      throw Fault("a wall was redacted");
    }
    if (lead == 0 && out.empty()) {
      out = std::move(outcome.redacted_text);
    } else {
      out.append(std::string_view(outcome.redacted_text).substr(lead));
    }
    // Both lists are in table order.
    std::size_t d = 0;
    for (const auto& [category, count] : outcome.details) {
      while (d < stages_.size() && (*shapes_)[d].category != category) ++d;
      if (d == stages_.size()) throw Fault("a category the stream does not know");
      extra_counts_[d] += count;
    }
  } else {
    out.append(stretch);
  }
  const std::size_t wall_start = unicode::char_start_before(raw, end);
  later_context_.assign(raw.substr(wall_start, end - wall_start));
  front.release_to(end);
}

bool PiiRedactionStream::ready_for_walls() const {
  for (std::size_t d = 1; d < stages_.size(); ++d) {
    if (!stages_[d].drained()) return false;
  }
  const Stage& front = stages_[0];
  if (front.position() == walls_.context_end) return true;
  // Elsewhere the first stage has decided every start before its position
  // and every other stage every start in all it took, so the redaction
  // splits there as well, provided look-behind sees the same before it in
  // every stage: no word character (a token may end where the first stage
  // stopped, so the characters before may differ).
  if (word_before(front.input(), front.position())) return false;
  if (!later_context_.empty()) return !word_before(later_context_, later_context_.size());
  for (std::size_t d = 1; d < stages_.size(); ++d) {
    if (word_before(stages_[d].input(), stages_[d].input().size())) return false;
  }
  return true;
}

std::size_t PiiRedactionStream::settled_end(std::size_t last) {
  const std::string_view raw = stages_[0].input();
  for (std::size_t at = last; at < walls_.open_run; ++at) {
    ++scanned_;
    std::uint32_t length = 0;
    if (static_cast<unsigned char>(raw[at]) >= 0x80 ||
        (classes_.classify(bytes(raw, at), length) & any_first_) != 0) {
      return last;
    }
  }
  return walls_.open_run;
}

bool PiiRedactionStream::cascade_idle() const {
  for (std::size_t d = 1; d < stages_.size(); ++d) {
    if (!stages_[d].drained()) return false;
  }
  const Stage& front = stages_[0];
  const std::string_view raw = front.input();
  if (front.position() != walls_.open_run) return false;
  if (walls_.open_run == raw.size()) return true;
  // An unbounded first detector decides no start in the open run, so its
  // stage releases none of it when its first character can start a match.
  if ((*shapes_)[0].max_length != kUnboundedLength) return false;
  std::uint32_t length = 0;
  return (classes_.classify(bytes(raw, walls_.open_run), length) & CharClasses::first(0)) != 0;
}

void PiiRedactionStream::compact() {
  const std::size_t dropped = stages_[0].compact();
  if (dropped > 0) {
    walls_.open_run = shifted(walls_.open_run, dropped);
    walls_.context_end = shifted(walls_.context_end, dropped);
  }
  for (std::size_t d = 1; d < stages_.size(); ++d) stages_[d].compact();
}

Released PiiRedactionStream::feed(std::string_view text) {
  Released released;
  if (finished_) {
    released.refusal = Refusal::kFinished;
    return released;
  }
  compact();
  std::vector<Stage::Mark> marks;
  std::vector<std::size_t> extra_counts;
  std::string later_context;
  if (options_.max_pending) {
    for (const Stage& stage : stages_) marks.push_back(stage.mark());
    extra_counts = extra_counts_;
    later_context = later_context_;
  }
  const Walls walls = walls_;

  if (!text.empty()) {
    const std::size_t old_size = stages_[0].input().size();
    stages_[0].push(text);
    if (options_.walls) {
      find_open_run(old_size);
      const std::size_t last = last_wall_end(stages_[0].position(), walls_.open_run);
      if (last != 0) {
        if (!ready_for_walls()) {
          const std::size_t first = first_wall_end(stages_[0].position(), last);
          cascade(first, false, released.text);
          walls_.context_end = first;
          if (!ready_for_walls()) throw Fault("the redaction cascade did not drain at a wall");
        }
        const std::size_t end = settled_end(last);
        if (end > stages_[0].position()) {
          redact_to_wall(end, released.text);
          walls_.context_end = end;
        }
      }
    }
    if (!options_.walls || !cascade_idle()) cascade(Stage::kNoCap, false, released.text);
    for (Stage& stage : stages_) stage.count_held();
  }

  if (options_.max_pending && pending() > *options_.max_pending) {
    const std::uint64_t would_hold = pending();
    for (std::size_t d = 0; d < stages_.size(); ++d) stages_[d].rewind(marks[d]);
    walls_ = walls;
    extra_counts_ = extra_counts;
    later_context_ = later_context;
    released = Released{};
    released.refusal = Refusal::kPendingLimit;
    released.would_hold = would_hold;
    return released;
  }
  ++chunks_;
  return released;
}

Released PiiRedactionStream::finish() {
  Released released;
  if (finished_) {
    released.refusal = Refusal::kFinished;
    return released;
  }
  cascade(Stage::kNoCap, true, released.text);
  for (Stage& stage : stages_) stage.count_held();
  finished_ = true;
  return released;
}

std::uint64_t PiiRedactionStream::pending() const {
  std::uint64_t held = 0;
  for (const Stage& stage : stages_) held += stage.held_chars();
  return held;
}

std::vector<std::uint64_t> PiiRedactionStream::held_by_stage() const {
  std::vector<std::uint64_t> held;
  for (const Stage& stage : stages_) held.push_back(stage.held_chars());
  return held;
}

std::size_t PiiRedactionStream::count() const {
  std::size_t total = 0;
  for (std::size_t d = 0; d < stages_.size(); ++d) total += stages_[d].matches() + extra_counts_[d];
  return total;
}

std::vector<std::pair<std::string_view, std::size_t>> PiiRedactionStream::details() const {
  std::vector<std::pair<std::string_view, std::size_t>> details;
  details.reserve(stages_.size());
  for (std::size_t d = 0; d < stages_.size(); ++d) {
    const std::size_t count = stages_[d].matches() + extra_counts_[d];
    if (count > 0) details.emplace_back((*shapes_)[d].category, count);
  }
  return details;
}

std::vector<std::string_view> PiiRedactionStream::categories() const {
  std::vector<std::string_view> categories;
  for (const auto& entry : details()) categories.push_back(entry.first);
  return categories;
}

}  // namespace veltar::stream
