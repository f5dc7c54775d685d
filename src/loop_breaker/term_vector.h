// Term-frequency vectors of texts and their cosine similarity.
//
// A text's terms are the maximal runs of alphanumeric characters of its full
// lower-case form that are at least 2 UTF-8 bytes long; its vector maps each
// distinct term to (occurrences / number of terms). Everything here is plain
// computation: no state, no errors beyond std::bad_alloc, and every function
// is linear in the length of its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "loop_breaker/mapped_allocator.h"

namespace veltar::loop_breaker {

template <class F>
class VectorBuilder;

// Hash of a term or a session id: SipHash-1-3 under a key drawn once per
// process from the kernel's random source, so that a caller cannot choose
// texts whose terms all collide and turn a linear vectorising pass into a
// quadratic one. Equal inputs hash equally within one process.
std::uint64_t hash_term(std::string_view bytes);

// The largest value a narrow field of a TermVector holds (see below).
inline constexpr std::uint64_t kNarrowLimit = std::numeric_limits<std::uint32_t>::max();

// The term-frequency vector of one text: a map from term to weight.
//
// The entries keep the order in which their terms first occur in the text,
// so two vectors built from texts with the same term sequence are visited in
// the same order (see cosine_similarity). A vector is immutable once
// vectorize() returns it. Const member functions may be called concurrently.
//
// Layout: a vector is one heap block sized exactly to its terms. It holds the
// distinct terms back to back (an arena), the end offset of each term in the
// arena, each term's occurrence count, and a hash index over the entries
// (one tag byte and one entry number per slot, at most three quarters full),
// then eight zero bytes so that terms can be compared a word at a time.
// A weight is not stored: it is count / total, computed when it is read,
// which is the same one division vectorising would have made. Offsets,
// counts and entry numbers are 32 bits wide. None of them can exceed the
// length of the lower-cased text, so only the vector of a text longer than
// kNarrowLimit bytes (4 GiB) keeps them at 64 bits instead.
class TermVector {
 public:
  TermVector() noexcept = default;
  TermVector(const TermVector& other);
  TermVector(TermVector&&) noexcept = default;
  TermVector& operator=(const TermVector& other);
  TermVector& operator=(TermVector&&) noexcept = default;
  ~TermVector() = default;

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // The number of terms of the text, repetitions included (N).
  std::uint64_t total() const noexcept { return total_; }

  // The i-th entry in first-occurrence order; requires i < size().
  std::string_view term(std::size_t i) const noexcept;
  std::uint64_t count(std::size_t i) const noexcept;
  double weight(std::size_t i) const noexcept {
    return static_cast<double>(count(i)) / static_cast<double>(total_);
  }

  // The weight of `term`, or nothing when the vector does not contain it.
  std::optional<double> find(std::string_view term) const noexcept;

  // Whether offsets, counts and entry numbers are held at 64 bits.
  bool wide() const noexcept { return wide_; }

  // Bytes of the heap block that holds the vector.
  std::size_t storage_bytes() const noexcept;

 private:
  template <class F>
  friend class VectorBuilder;
  friend struct VectorAccess;

  std::unique_ptr<std::byte[]> block_;
  std::size_t size_ = 0;        // distinct terms
  std::size_t groups_ = 0;      // of the index, eight slots each
  std::size_t arena_size_ = 0;  // bytes of term text
  std::uint64_t total_ = 0;
  bool wide_ = false;
};

// A vector together with hash_term of each of its terms, in entry order, so
// that comparing it with several stored vectors hashes its terms only once.
struct HashedVector {
  TermVector vector;
  MappedVector<std::uint64_t> hashes;
};

// A text held as `count` fixed-width code units of `width` bytes (1, 2 or
// 4) at `data`, one character per unit, as a CPython str keeps its
// characters: none is a surrogate or beyond U+10FFFF.
struct CodeUnits {
  const void* data;
  std::size_t count;
  unsigned width;
};

// The terms of `text` in text order, repetitions kept. `text` must be valid
// UTF-8.
std::vector<std::string> tokenize(std::string_view text);

// The term-frequency vector of `text` (valid UTF-8). A text without terms
// gives an empty vector. Each weight is its term's count divided by the
// number of terms, both as doubles. A `narrow_limit` below kNarrowLimit
// makes the vectors of shorter texts take the wide layout (for tests); no
// result depends on the layout.
TermVector vectorize(std::string_view text, std::uint64_t narrow_limit = kNarrowLimit);
HashedVector vectorize_hashed(std::string_view text, std::uint64_t narrow_limit = kNarrowLimit);
// The same for a text held as code units: the result equals that of the
// text's UTF-8 form.
HashedVector vectorize_hashed(CodeUnits text, std::uint64_t narrow_limit = kNarrowLimit);

// Cosine similarity of a new vector `a` and a stored vector `b`: 0.0 when
// either is empty, otherwise D / (sqrt(A) * sqrt(B)) where, walking a's
// entries in order, A sums a(t)*a(t) and D sums a(t)*b(t) over the terms
// shared with b, and B sums b(t)*b(t) over b's entries in order. A and D are
// built from the same products in the same order, so a vector compared with
// one built from the same term sequence gives 1.0 within a few ulps (for
// example 0.9999999999999998 for two terms of weight 0.5, exactly 1.0 for four
// of weight 0.25). No tolerance is applied. Never negative, never NaN.
double cosine_similarity(const TermVector& a, const TermVector& b);

// The highest cosine_similarity(v, s) over `stored`, visited oldest (front)
// first; 0.0 when `v` or `stored` is empty.
double max_similarity(const TermVector& v, std::span<const TermVector> stored);
double max_similarity(const HashedVector& v, std::span<const TermVector> stored);

}  // namespace veltar::loop_breaker
