#include "stream/stage.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "pii/email_matcher.h"
#include "unicode/utf8.h"

namespace veltar::stream {

std::uint64_t count_chars(std::string_view text) {
  // A continuation byte has its top bit set and the next one clear; eight
  // bytes are judged at a time.
  std::uint64_t continuation = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    const std::uint64_t word = load_le64(text.data() + i);
    // One bit per continuation byte, at the byte's bottom; the product sums
    // the eight bytes into the top one.
    const std::uint64_t ones = (word & ~(word << 1) & kHighBits) >> 7;
    continuation += (ones * 0x0101010101010101ULL) >> 56;
  }
  for (; i < text.size(); ++i) continuation += unicode::is_continuation(text[i]) ? 1 : 0;
  return text.size() - continuation;
}

namespace {

const unsigned char* bytes(const std::string& text, std::size_t at) {
  return reinterpret_cast<const unsigned char*>(text.data()) + at;
}

}  // namespace

Stage::Stage(std::size_t index, const DetectorShape& shape, const pii::PiiPattern& detector)
    : index_(index),
      shape_(&shape),
      detector_(&detector),
      alphabet_bit_(CharClasses::alphabet(index)),
      first_bit_(CharClasses::first(index)),
      required_bits_{0, 0} {}

void Stage::push(std::string_view text) { buf_.append(text); }

void Stage::count_held() {
  held_ += count_chars(std::string_view(buf_).substr(counted_));
  counted_ = buf_.size();
}

std::uint64_t Stage::held_chars() const {
  return held_ + count_chars(std::string_view(buf_).substr(counted_));
}

void Stage::release(std::size_t end) {
  if (end >= counted_) {
    held_ = 0;
    counted_ = end;
  } else {
    held_ -= count_chars(std::string_view(buf_).substr(pos_, end - pos_));
  }
  pos_ = end;
}

bool Stage::pass_through(const CharClasses& classes, std::string_view text, std::string& out,
                         std::uint64_t& scanned) {
  if (!drained()) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (classes.may_start(index_, p[i])) {
      scanned += i + 1;
      return false;
    }
  }
  scanned += text.size();
  // No character of `text` can start a match, and nothing before it is held.
  buf_.append(text);
  scanned_ = buf_.size();
  release(buf_.size());
  out.append(text);
  return true;
}

std::size_t Stage::context_start() const {
  return pos_ == 0 ? 0 : unicode::char_start_before(buf_, pos_);
}

void Stage::classify_to(const CharClasses& classes, std::size_t end, std::uint64_t& scanned) {
  for (std::size_t j = 0; j < CharClasses::kRequiredSets; ++j) {
    required_bits_[j] = classes.required_mask(index_) & CharClasses::required(index_, j);
  }
  scanned += end - std::min(end, scanned_);
  while (scanned_ < end) {
    std::uint32_t length = 0;
    const std::uint32_t bits = classes.classify(bytes(buf_, scanned_), length);
    scanned_ += length;
    if ((bits & alphabet_bit_) == 0) stop_end_ = scanned_;
    for (std::size_t j = 0; j < CharClasses::kRequiredSets; ++j) {
      if ((bits & required_bits_[j]) != 0) required_end_[j] = scanned_;
    }
  }
}

std::size_t Stage::next_first(const CharClasses& classes, std::size_t from, std::size_t to) const {
  while (from < to) {
    std::uint32_t length = 0;
    if ((classes.classify(bytes(buf_, from), length) & first_bit_) != 0) return from;
    from += length;
  }
  return to;
}

bool Stage::required_after(std::size_t at) const {
  for (std::size_t j = 0; j < CharClasses::kRequiredSets; ++j) {
    if (required_bits_[j] != 0 && required_end_[j] <= at) return false;
  }
  return true;
}

void Stage::emit(std::size_t end, std::string& out) {
  const std::string_view released = std::string_view(buf_).substr(pos_, end - pos_);
  out.append(released);
  release(end);
}

std::size_t Stage::back_chars(std::size_t from, std::size_t count) const {
  while (count > 0) {
    if (from == 0) return SIZE_MAX;
    from = unicode::char_start_before(buf_, from);
    --count;
  }
  return from;
}

std::size_t Stage::forward_chars(std::size_t from, std::size_t count) const {
  while (count > 0 && from < buf_.size()) {
    from = unicode::char_boundary_at_or_after(buf_, from + 1);
    --count;
  }
  return from;
}

void Stage::advance(const CharClasses& classes, std::size_t cap, bool finished, std::string& out,
                    std::uint64_t& scanned) {
  const std::size_t size = buf_.size();
  const bool bounded = shape_->max_length != kUnboundedLength;
  classify_to(classes, cap == kNoCap ? size : cap, scanned);

  // Every start before `decided` can be judged now, and the attempts from
  // those starts read nothing at or after `subject_end`. A cap is a wall:
  // no match holds it, and no match starts in its run of the alphabet, so
  // the search may stop there.
  std::size_t decided = size;
  std::size_t subject_end = size;
  if (cap != kNoCap) {
    decided = cap;
    subject_end = cap;
  } else if (!finished) {
    decided = std::max(stop_end_, pos_);
    if (bounded) {
      const std::size_t window = back_chars(size, shape_->max_length + 1);
      if (window != SIZE_MAX) decided = std::max(decided, forward_chars(window, 1));
    }
  }
  const std::size_t limit = std::min(decided, cap);
  if (!finished && cap == kNoCap) {
    subject_end = bounded ? forward_chars(limit, shape_->max_length) : std::max(stop_end_, limit);
  }

  const std::string_view subject = std::string_view(buf_).substr(0, subject_end);
  std::size_t from = pos_;
  while (true) {
    // A match may end past `limit`, and `from` with it.
    const std::size_t start = next_first(classes, from, limit);
    scanned += start - std::min(start, from);
    if (start >= limit || !required_after(start)) break;
    std::size_t match_start = 0;
    std::size_t match_end = 0;
    if (!find(subject, start, match_start, match_end, scanned) || match_start >= limit) break;
    emit(match_start, out);
    out.append(shape_->replacement);
    release(match_end);
    from = match_end;
    ++count_;
  }
  std::size_t release = std::max(pos_, limit);
  // A character that cannot start a match is final once every start before
  // it is decided.
  if (cap == kNoCap) release = next_first(classes, release, size);
  scanned += release - std::min(release, std::max(pos_, limit));
  emit(release, out);
}

bool Stage::find(std::string_view subject, std::size_t start, std::size_t& match_start,
                 std::size_t& match_end, std::uint64_t& scanned) const {
  if (detector_->matcher == pii::Matcher::kEmail) {
    std::size_t read_end = start;
    const bool found = pii::find_email(subject, start, match_start, match_end, read_end);
    scanned += read_end - start;
    return found;
  }
  const bool found = detector_->pattern.find(subject, start, match_start, match_end);
  // The search tried the starts up to the match, each attempt reading at
  // most the longest match and the character after it, and the character
  // before the start for look-behind.
  std::size_t read_end = subject.size();
  if (found && shape_->max_length != kUnboundedLength) {
    read_end = std::min(read_end, forward_chars(match_start, shape_->max_length + 1));
  }
  scanned += read_end - (start == 0 ? 0 : unicode::char_start_before(buf_, start));
  return found;
}

void Stage::release_to(std::size_t end) {
  release(end);
  scanned_ = std::max(scanned_, end);
}

void Stage::release_context(std::string_view context) {
  buf_.append(context);
  release(buf_.size());
  scanned_ = buf_.size();
  // Nothing up to here is held, so no start before it is left to decide.
  stop_end_ = buf_.size();
}

std::size_t Stage::compact() {
  // A buffer that stays this short is not worth moving.
  constexpr std::size_t kSmall = 256;
  if (pos_ <= kSmall) return 0;
  const std::size_t keep = context_start();
  // Dropping only once the released part is at least half of the buffer
  // keeps the cost of moving the held part proportional to the input.
  if (keep < buf_.size() - keep) return 0;
  buf_.erase(0, keep);
  pos_ -= keep;
  counted_ -= keep;
  scanned_ -= std::min(scanned_, keep);
  stop_end_ -= std::min(stop_end_, keep);
  for (std::size_t& end : required_end_) end -= std::min(end, keep);
  return keep;
}

Stage::Mark Stage::mark() const {
  return {buf_.size(), pos_,  scanned_, stop_end_, {required_end_[0], required_end_[1]},
          counted_,    held_, count_};
}

void Stage::rewind(const Mark& mark) {
  buf_.resize(mark.size);
  pos_ = mark.pos;
  scanned_ = mark.scanned;
  stop_end_ = mark.stop_end;
  required_end_[0] = mark.required_end[0];
  required_end_[1] = mark.required_end[1];
  counted_ = mark.counted;
  held_ = mark.held;
  count_ = mark.count;
}

}  // namespace veltar::stream
