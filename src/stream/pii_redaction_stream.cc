#include "stream/pii_redaction_stream.h"

#include <algorithm>

#include "common/fault.h"
#include "pii/pii_catalogue.h"

namespace veltar::stream {
namespace {

const unsigned char* bytes(std::string_view text, std::size_t at) {
  return reinterpret_cast<const unsigned char*>(text.data()) + at;
}

std::size_t shifted(std::size_t offset, std::size_t dropped) {
  return offset > dropped ? offset - dropped : 0;
}

}  // namespace

std::vector<std::size_t> hold_back_limits() {
  const std::vector<DetectorShape>& shapes = detector_shapes();
  std::vector<std::size_t> limits;
  for (std::size_t d = 0; d < shapes.size(); ++d) limits.push_back(d == 0 ? 0 : shapes[d].max_length);
  return limits;
}

PiiRedactionStream::PiiRedactionStream(Options options)
    : options_(options), shapes_(&detector_shapes()), classes_(*shapes_) {
  const std::vector<pii::PiiPattern>& patterns = pii::PII_PATTERNS();
  stages_.reserve(shapes_->size());
  for (std::size_t d = 0; d < shapes_->size(); ++d) {
    stages_.emplace_back(d, (*shapes_)[d], patterns[d]);
    if (d > 0) others_alphabet_ |= CharClasses::alphabet(d);
  }
  extra_counts_.assign(shapes_->size(), 0);
}

void PiiRedactionStream::note_wall(std::size_t end) {
  if (walls_.first_end == 0) walls_.first_end = end;
  walls_.last_end = end;
}

void PiiRedactionStream::scan_walls() {
  const std::string_view raw = stages_[0].input();
  const std::uint32_t first_alphabet = CharClasses::alphabet(0);
  const std::uint32_t required = classes_.required_mask(0);
  scanned_ += raw.size() - walls_.scanned;
  while (walls_.scanned < raw.size()) {
    std::uint32_t length = 0;
    const std::uint32_t bits = classes_.classify(bytes(raw, walls_.scanned), length);
    const std::size_t end = walls_.scanned + length;
    const bool other = (bits & others_alphabet_) != 0;
    if ((bits & first_alphabet) != 0) {
      if (!walls_.in_run) {
        walls_.in_run = true;
        walls_.run_required = 0;
        walls_.run_wall_end = 0;
      }
      walls_.run_required |= bits & required;
      if (!other) walls_.run_wall_end = end;
    } else {
      // A closed run that lacks a required character holds no match of the
      // first detector.
      if (walls_.in_run && walls_.run_wall_end != 0 && walls_.run_required != required) {
        note_wall(walls_.run_wall_end);
      }
      walls_.in_run = false;
      if (!other) note_wall(end);
    }
    walls_.scanned = end;
  }
}

void PiiRedactionStream::cascade(std::size_t cap, bool finished, std::string& out) {
  std::string piece;
  stages_[0].advance(classes_, cap, finished, piece, scanned_);
  std::string next;
  for (std::size_t d = 1; d < stages_.size(); ++d) {
    stages_[d].push(piece);
    next.clear();
    stages_[d].advance(classes_, Stage::kNoCap, finished, next, scanned_);
    piece.swap(next);
  }
  out.append(piece);
}

void PiiRedactionStream::redact_to_wall(std::size_t end, std::string& out) {
  Stage& front = stages_[0];
  const std::string_view raw = front.input();
  const std::size_t begin = front.position();
  const std::size_t context = front.context_start();
  std::uint32_t seen = 0;
  std::uint64_t chars = 0;
  std::size_t wall = begin;
  for (std::size_t at = begin; at < end; ++chars) {
    std::uint32_t length = 0;
    seen |= classes_.classify(bytes(raw, at), length);
    wall = at;
    at += length;
  }
  scanned_ += end - begin;
  bool can_match = false;
  for (std::size_t d = 0; d < stages_.size(); ++d) {
    can_match = can_match || (seen & classes_.required_mask(d)) == classes_.required_mask(d);
  }
  if (can_match) {
    const std::size_t lead = begin - context;
    const pii::PiiOutcome outcome = scanner_.redact(raw.substr(context, end - context));
    scanned_ += end - context;
    if (std::string_view(outcome.redacted_text).substr(0, lead) != raw.substr(context, lead)) {
      throw Fault("a wall was redacted");
    }
    out.append(std::string_view(outcome.redacted_text).substr(lead));
    for (const auto& [category, count] : outcome.details) {
      for (std::size_t d = 0; d < stages_.size(); ++d) {
        if ((*shapes_)[d].category == category) extra_counts_[d] += count;
      }
    }
  } else {
    out.append(raw.substr(begin, end - begin));
  }
  const std::string context_char(raw.substr(wall, end - wall));
  front.release_to(end, chars);
  for (std::size_t d = 1; d < stages_.size(); ++d) stages_[d].release_context(context_char);
}

bool PiiRedactionStream::ready_for_walls() const {
  if (stages_[0].position() != walls_.context_end) return false;
  for (std::size_t d = 1; d < stages_.size(); ++d) {
    if (!stages_[d].drained()) return false;
  }
  return true;
}

void PiiRedactionStream::compact() {
  const std::size_t dropped = stages_[0].compact();
  if (dropped > 0) {
    walls_.scanned = shifted(walls_.scanned, dropped);
    walls_.run_wall_end = shifted(walls_.run_wall_end, dropped);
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
  if (options_.max_pending) {
    for (const Stage& stage : stages_) marks.push_back(stage.mark());
  }
  const Walls walls = walls_;
  const std::vector<std::size_t> extra_counts = extra_counts_;

  if (!text.empty()) {
    stages_[0].push(text);
    if (options_.walls) {
      walls_.first_end = 0;
      walls_.last_end = 0;
      scan_walls();
      if (walls_.last_end != 0) {
        if (!ready_for_walls()) {
          cascade(walls_.first_end, false, released.text);
          walls_.context_end = walls_.first_end;
          if (!ready_for_walls()) throw Fault("the redaction cascade did not drain at a wall");
        }
        if (walls_.last_end > stages_[0].position()) {
          redact_to_wall(walls_.last_end, released.text);
          walls_.context_end = walls_.last_end;
        }
      }
    }
    cascade(Stage::kNoCap, false, released.text);
  }

  if (options_.max_pending && pending() > *options_.max_pending) {
    const std::uint64_t would_hold = pending();
    for (std::size_t d = 0; d < stages_.size(); ++d) stages_[d].rewind(marks[d]);
    walls_ = walls;
    extra_counts_ = extra_counts;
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
