#include "loop_breaker/term_vector.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>

#include "common/bytes.h"
#include "loop_breaker/tag_group.h"
#include "unicode/unicode.h"
#include "unicode/utf8.h"

namespace veltar::loop_breaker {
namespace {

using SipKey = std::array<std::uint64_t, 2>;

// The kernel's random source is a system call, not a file. Should it be
// unavailable, the key falls back to values an outside caller cannot read
// (addresses under ASLR and the clock), which still defeats precomputed
// collision sets.
SipKey make_key() {
  SipKey key{};
  if (getrandom(key.data(), sizeof key, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof key)) {
    return key;
  }
  const auto now =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  key[0] ^= now ^ reinterpret_cast<std::uintptr_t>(&key);
  key[1] ^= (now * 0x9E3779B97F4A7C15ULL) ^ reinterpret_cast<std::uintptr_t>(&make_key);
  return key;
}

const SipKey& process_key() {
  static const SipKey key = make_key();
  return key;
}

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// SipHash-1-3: one compression round per 8-byte word, three finalisation
// rounds. Words are read little-endian, as SipHash defines them. The last
// word holds the length and the remaining bytes, first byte lowest. With
// `padded`, the caller promises that a whole word can be read at the start
// of the remaining bytes, which are then loaded at once and the bytes past
// the end masked off; the hash is the same.
template <bool padded>
[[gnu::always_inline]] inline std::uint64_t siphash13(const SipKey& key, std::string_view bytes) {
  SipState s{key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL,
             key[0] ^ 0x6c7967656e657261ULL, key[1] ^ 0x7465646279746573ULL};
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  for (; left >= 8; p += 8, left -= 8) s.absorb(load_le64(p));
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size()) << 56;
  if constexpr (padded) {
    last |= left == 0 ? 0 : load_le64(p) & (~std::uint64_t{0} >> (64 - 8 * left));
  } else {
    for (std::size_t i = 0; i < left; ++i) {
      last |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    }
  }
  s.absorb(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint8_t ascii_bits(unsigned char c) { return unicode::kAsciiTable[c]; }

char ascii_lower(char c) {
  const auto u = static_cast<unsigned char>(c);
  return static_cast<char>(u | ((ascii_bits(u) & unicode::kAsciiUpper) ? 0x20 : 0));
}

// The high bit of every byte of `word` (eight ASCII bytes) that lies in
// [lo, hi]. No byte's sum carries into the next, since every byte and every
// addend is below 0x80.
constexpr std::uint64_t in_range(std::uint64_t word, unsigned lo, unsigned hi) {
  constexpr std::uint64_t kLow = 0x0101010101010101ULL;
  return (word + kLow * (0x80 - lo)) & ~(word + kLow * (0x7F - hi)) & (kLow * 0x80);
}

// Bit i set when byte i of the (at most 64) ASCII bytes at `p` is a letter or
// a digit; bytes past `n` count as separators.
std::uint64_t alphanumeric_mask(const char* p, std::size_t n) {
  std::uint64_t mask = 0;
  for (std::size_t k = 0; k < 64 && k < n; k += 8) {
    std::uint64_t word;
    if (n - k >= 8) {
      word = load_le64(p + k);
    } else {
      char tail[8] = {};
      std::memcpy(tail, p + k, n - k);
      word = load_le64(tail);
    }
    const std::uint64_t high =
        in_range(word, '0', '9') | in_range(word, 'A', 'Z') | in_range(word, 'a', 'z');
    mask |= static_cast<std::uint64_t>(detail::pack_high_bits(high)) << k;
  }
  return mask;
}

// ASCII text: cuts terms 64 bytes at a time from a mask of its alphanumeric
// bytes, so the work per byte has no branch; only each run's two ends do.
// Nothing is decoded and the text is not lower-cased first: each term reaches
// `sink` as the text's own bytes with `lower` true, since lower-casing ASCII
// is per byte and the sink can do it while it copies the term.
template <class Sink>
void scan_ascii(std::string_view text, Sink& sink) {
  const std::size_t n = text.size();
  bool in_run = false;
  std::size_t run_start = 0;
  const auto run_ends_at = [&](std::size_t end) {
    if (end - run_start >= 2) sink(text.substr(run_start, end - run_start), true);
  };
  constexpr std::uint64_t kAll = ~std::uint64_t{0};
  for (std::size_t base = 0; base < n; base += 64) {
    const std::uint64_t alnum = alphanumeric_mask(text.data() + base, n - base);
    std::uint64_t todo = kAll;  // bit positions not yet passed
    for (;;) {
      if (in_run) {
        const std::uint64_t separators = ~alnum & todo;
        if (separators == 0) break;
        const int end = std::countr_zero(separators);
        run_ends_at(base + end);
        in_run = false;
        todo = end == 63 ? 0 : kAll << (end + 1);
      } else {
        const std::uint64_t starts = alnum & todo;
        if (starts == 0) break;
        const int start = std::countr_zero(starts);
        run_start = base + start;
        in_run = true;
        todo = kAll << start;
      }
    }
  }
  if (in_run) run_ends_at(n);
}

// Room for the longest term of a text of `n` bytes once lower-cased: no
// character's lower-case form is longer than 1.5 times the character (U+0130,
// two bytes, becomes three), plus the 4-byte stores of lower_utf8.
constexpr std::size_t lowered_bound(std::size_t n) { return n + n / 2 + 8; }

// The same for `count` code units of `width` bytes: a unit is one character,
// of at most 2 UTF-8 bytes for width 1 and 4 otherwise, and no lower-case
// form is longer than 4 bytes.
constexpr std::size_t lowered_bound_units(std::size_t count, unsigned width) {
  return count * (width == 1 ? 3 : 4) + 8;
}

// Final_Sigma, the part after a capital sigma, on code units: whether no
// Cased character follows at `p` across Case_Ignorable ones.
template <class Unit>
bool nothing_cased_follows_units(const Unit* p, const Unit* end) {
  for (; p < end; ++p) {
    const std::uint8_t flags = unicode::lower_info(*p).flags;
    if (flags & unicode::kLowerCased) return false;
    if (!(flags & unicode::kLowerCaseIgnorable)) return true;
  }
  return true;
}

// Text with non-ASCII characters: lower-cases and cuts it in one pass, each
// character classified by one lookup of its LowerInfo. The text is UTF-8
// when `kUtf8` (Unit is then unsigned char), else one character per code
// unit, none a surrogate. Only the characters of terms are written, as
// UTF-8, into `buffer` (at least lowered_bound() of the text's size),
// which each term reuses once `sink` has had it. The result is the same as
// cutting the fully lower-cased text at its characters that are not
// alphanumeric: Final_Sigma is decided on the original text, as full
// lower-casing decides it.
template <class Unit, bool kUtf8, class Sink>
void scan_unicode(const Unit* p, const Unit* const end, char* buffer, Sink& sink) {
  char* out = buffer;
  // Final_Sigma's "before" condition at the current position.
  bool after_cased = false;
  const auto end_term = [&] {
    if (out - buffer >= 2) sink(std::string_view(buffer, std::size_t(out - buffer)), false);
    out = buffer;
  };
  const auto put = [&out](std::uint32_t utf8, std::size_t length) {
    std::memcpy(out, &utf8, 4);  // little-endian: the form's first byte first
    out += length;
  };
  // The first page holds ASCII, looked up without decoding.
  const unicode::LowerInfo* const ascii = &unicode::lower_info(0);
  while (p < end) {
    const unicode::LowerInfo* entry;
    if (*p < 0x80) {
      entry = ascii + *p;
      ++p;
    } else if constexpr (kUtf8) {
      const unicode::Decoded d = unicode::decode_utf8(p);
      p += d.length;
      entry = &unicode::lower_info(d.code_point);
    } else {
      entry = &unicode::lower_info(static_cast<char32_t>(*p));
      ++p;
    }
    const unicode::LowerInfo& info = *entry;
    const std::uint8_t flags = info.flags;
    if (flags & unicode::kLowerAlphanumeric) {
      if (flags & unicode::kLowerSigma) {
        // Capital sigma: final sigma (U+03C2) where Final_Sigma holds.
        bool final_form = after_cased;
        if constexpr (kUtf8) {
          final_form = final_form && unicode::nothing_cased_follows(p, end);
        } else {
          final_form = final_form && nothing_cased_follows_units(p, end);
        }
        put(final_form ? 0x82CFu : info.lower_utf8, info.lower_length);
      } else {
        put(info.lower_utf8, info.lower_length);
      }
    } else if (flags & unicode::kLowerSeveral) {
      // Each character of the form belongs to a term or separates.
      const std::uint32_t form = info.lower_utf8;
      unsigned char bytes[4];
      std::memcpy(bytes, &form, 4);
      for (std::size_t i = 0; i < info.lower_length;) {
        const unicode::Decoded part = unicode::decode_utf8(bytes + i);
        if (unicode::lower_info(part.code_point).flags & unicode::kLowerSelfAlphanumeric) {
          std::memcpy(out, bytes + i, part.length);
          out += part.length;
        } else {
          end_term();
        }
        i += part.length;
      }
    } else {
      end_term();
    }
    after_cased =
        (flags & unicode::kLowerCased) || (after_cased && (flags & unicode::kLowerCaseIgnorable));
  }
  end_term();
}

template <class Sink>
void scan_unicode(std::string_view text, char* buffer, Sink& sink) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  scan_unicode<unsigned char, true>(p, p + text.size(), buffer, sink);
}

// A buffer for scan_unicode of `need` bytes: on the stack for short texts.
class TermBuffer {
 public:
  explicit TermBuffer(std::size_t need) {
    if (need > sizeof local_) heap_.resize(need);
  }
  char* data() { return heap_.empty() ? local_ : heap_.data(); }

 private:
  char local_[4096];
  MappedVector<char> heap_;
};

// Calls sink(term, lower) for every term of `text` in text order; when
// `lower` is true the term's ASCII letters are still to be lower-cased. The
// views are valid only during the call.
template <class Sink>
void for_each_term(std::string_view text, Sink&& sink) {
  if (is_ascii(text)) {
    scan_ascii(text, sink);
    return;
  }
  TermBuffer buffer(lowered_bound(text.size()));
  scan_unicode(text, buffer.data(), sink);
}

// Every block ends with this many zero bytes after its terms, so that two of
// its terms can be compared a word at a time without reading past the block.
constexpr std::size_t kPadding = 8;

// Equality of two terms of n > 0 bytes that both lie in vectors' blocks or in
// a builder's arena, so that the padding (or the arena's room) makes the last
// word readable.
bool same_padded(const char* a, const char* b, std::size_t n) {
  for (; n > 8; n -= 8, a += 8, b += 8) {
    if (load_le64(a) != load_le64(b)) return false;
  }
  return ((load_le64(a) ^ load_le64(b)) << (8 * (8 - n))) == 0;
}

// The hash index: open addressing over groups of sixteen slots. A slot is a
// tag byte (seven bits of the term's hash, or kFreeTag) and an entry number.
// A term's probe sequence starts at a group picked by the hash's high bits
// and moves to the next group, wrapping around, until a group with a free
// slot ends it. A group's tags are tested at once (tag_group.h), so a lookup
// that fails usually reads sixteen bytes and compares no term.
constexpr std::size_t kEntriesPerGroup = 12;  // the index is at most 3/4 full
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Enough groups for `entries` entries; always leaves a free slot, so every
// probe sequence ends.
std::size_t groups_for(std::size_t entries) { return entries / kEntriesPerGroup + 1; }

std::uint8_t tag_of(std::uint64_t hash) { return static_cast<std::uint8_t>(hash & 0x7F); }

__extension__ typedef unsigned __int128 Product;

std::size_t home_group(std::uint64_t hash, std::size_t groups) {
  return static_cast<std::size_t>((static_cast<Product>(hash) * groups) >> 64);
}

std::size_t next_group(std::size_t g, std::size_t groups) { return g + 1 == groups ? 0 : g + 1; }

// The entry of the probe sequence of `hash` for which same(entry) holds, or
// kNone. When there is none and `free_slot` is given, it receives the slot
// where index_place would put a new entry of that hash: the first free slot
// of the group that ended the probe sequence.
template <class Slot, class Same>
[[gnu::always_inline]] inline std::size_t index_find(const std::uint8_t* tags, const Slot* slots,
                                                     std::size_t groups, std::uint64_t hash,
                                                     Same&& same,
                                                     std::size_t* free_slot = nullptr) {
  const std::uint8_t tag = tag_of(hash);
  for (std::size_t g = home_group(hash, groups);; g = next_group(g, groups)) {
    const GroupScan scan = scan_group(tags + g * kGroupSlots, tag);
    for (std::uint32_t m = scan.candidates; m != 0; m &= m - 1) {
      const auto entry = static_cast<std::size_t>(slots[g * kGroupSlots + std::countr_zero(m)]);
      if (same(entry)) return entry;
    }
    if (scan.free != 0) {
      if (free_slot != nullptr) *free_slot = g * kGroupSlots + std::countr_zero(scan.free);
      return kNone;
    }
  }
}

// Puts `entry` into the first free slot of the probe sequence of `hash`.
template <class Slot>
void index_place(std::uint8_t* tags, Slot* slots, std::size_t groups, std::uint64_t hash,
                 std::size_t entry) {
  for (std::size_t g = home_group(hash, groups);; g = next_group(g, groups)) {
    const std::uint32_t free = scan_group(tags + g * kGroupSlots, kFreeTag).free;
    if (free != 0) {
      const std::size_t k = g * kGroupSlots + std::countr_zero(free);
      tags[k] = tag_of(hash);
      slots[k] = static_cast<Slot>(entry);
      return;
    }
  }
}

// Counts below this take their weight from a table made per comparison.
constexpr std::size_t kSmallCounts = 8;

// One term of a new vector as the comparisons read it.
struct Probe {
  const char* bytes;
  std::size_t length;
  std::uint64_t hash;
  double weight;
};

}  // namespace

std::uint64_t hash_term(std::string_view bytes) { return siphash13<false>(process_key(), bytes); }

namespace {

// Copies the ASCII `term` to `out` lower-cased, a word at a time where whole
// words of the source can be read (before `source_end`); `out` must have 7
// bytes of room past the term.
void copy_lower(char* out, std::string_view term, const char* source_end) {
  const char* in = term.data();
  const std::size_t n = term.size();
  if (static_cast<std::size_t>(source_end - in) >= ((n + 7) & ~std::size_t{7})) {
    for (std::size_t i = 0; i < n; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, in + i, 8);
      word |= in_range(word, 'A', 'Z') >> 2;
      std::memcpy(out + i, &word, 8);
    }
    return;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = ascii_lower(in[i]);
}

// Copies `term` to `out` a word at a time where whole words of the source
// can be read (before `source_end`); `out` must have 7 bytes of room past
// the term.
void copy_words(char* out, std::string_view term, const char* source_end) {
  const char* in = term.data();
  const std::size_t n = term.size();
  if (static_cast<std::size_t>(source_end - in) >= ((n + 7) & ~std::size_t{7})) {
    for (std::size_t i = 0; i < n; i += 8) std::memcpy(out + i, in + i, 8);
    return;
  }
  std::memcpy(out, in, n);
}

}  // namespace

// Reads a vector's block, whose parts follow each other in this order: end
// offsets, counts and index entry numbers (each of width F), index tags, term
// bytes.
struct VectorAccess {
  template <class F>
  static const F* ends(const TermVector& v) {
    return reinterpret_cast<const F*>(v.block_.get());
  }
  template <class F>
  static const F* counts(const TermVector& v) {
    return ends<F>(v) + v.size_;
  }
  template <class F>
  static const F* slots(const TermVector& v) {
    return counts<F>(v) + v.size_;
  }
  template <class F>
  static const std::uint8_t* tags(const TermVector& v) {
    return reinterpret_cast<const std::uint8_t*>(slots<F>(v) + v.groups_ * kGroupSlots);
  }
  template <class F>
  static const char* arena(const TermVector& v) {
    return reinterpret_cast<const char*>(tags<F>(v) + v.groups_ * kGroupSlots);
  }

  template <class F>
  static std::size_t block_bytes(std::size_t size, std::size_t groups, std::size_t arena) {
    return sizeof(F) * (2 * size + groups * kGroupSlots) + groups * kGroupSlots + arena + kPadding;
  }

  template <class F>
  static std::string_view term(const TermVector& v, std::size_t i) {
    const F* e = ends<F>(v);
    const std::size_t start = i == 0 ? 0 : static_cast<std::size_t>(e[i - 1]);
    return std::string_view(arena<F>(v) + start, static_cast<std::size_t>(e[i]) - start);
  }

  template <class F>
  static std::size_t find(const TermVector& v, const char* bytes, std::size_t length,
                          std::uint64_t hash) {
    const F* e = ends<F>(v);
    const char* chars = arena<F>(v);
    return index_find(tags<F>(v), slots<F>(v), v.groups_, hash, [&](std::size_t k) {
      const std::size_t start = k == 0 ? 0 : static_cast<std::size_t>(e[k - 1]);
      return static_cast<std::size_t>(e[k]) - start == length &&
             same_bytes(chars + start, bytes, length);
    });
  }

  // cosine_similarity of the vector whose terms are `probes` (A being the sum
  // of their squared weights) and `b`, which is not empty.
  template <class F>
  static double similarity(std::span<const Probe> probes, double sum_a, const TermVector& b) {
    const F* end = ends<F>(b);
    const F* count = counts<F>(b);
    const F* slot = slots<F>(b);
    const std::uint8_t* tag = tags<F>(b);
    const char* chars = arena<F>(b);
    const std::size_t groups = b.groups_;
    const double total = static_cast<double>(b.total_);
    // Most counts are small: their weights are divided once here, into a
    // table, rather than once per entry and per shared term; each is the
    // same quotient count / total.
    double small[kSmallCounts];
    for (std::size_t c = 0; c < kSmallCounts; ++c) small[c] = static_cast<double>(c) / total;
    const auto weight = [&](F c) {
      return c < kSmallCounts ? small[c] : static_cast<double>(c) / total;
    };
    const auto lookup = [&](const Probe& p) {
      return index_find(tag, slot, groups, p.hash, [&](std::size_t e) {
        const std::size_t start = e == 0 ? 0 : static_cast<std::size_t>(end[e - 1]);
        return static_cast<std::size_t>(end[e]) - start == p.length &&
               same_padded(chars + start, p.bytes, p.length);
      });
    };
    // D and B are two independent chains of additions, each in its own
    // order; walking them side by side lets the processor overlap B's
    // additions with the lookups instead of waiting for each in turn.
    double dot = 0.0;
    double sum_b = 0.0;
    const std::size_t both = std::min(probes.size(), b.size_);
    for (std::size_t i = 0; i < both; ++i) {
      const double w = weight(count[i]);
      sum_b += w * w;
      const std::size_t k = lookup(probes[i]);
      if (k != kNone) dot += probes[i].weight * weight(count[k]);
    }
    for (std::size_t i = both; i < probes.size(); ++i) {
      const std::size_t k = lookup(probes[i]);
      if (k != kNone) dot += probes[i].weight * weight(count[k]);
    }
    // Without a shared term the result is 0.0 whatever B is.
    if (dot == 0.0) return 0.0;
    for (std::size_t i = both; i < b.size_; ++i) {
      const double w = weight(count[i]);
      sum_b += w * w;
    }
    const double denominator = std::sqrt(sum_a) * std::sqrt(sum_b);
    if (denominator == 0.0) return 0.0;
    return dot / denominator;
  }

  static double similarity(std::span<const Probe> probes, double sum_a, const TermVector& b) {
    if (b.empty()) return 0.0;
    return b.wide_ ? similarity<std::uint64_t>(probes, sum_a, b)
                   : similarity<std::uint32_t>(probes, sum_a, b);
  }
};

// Collects a text's terms into growing buffers, counting repeats through an
// index of the same kind as a vector's, then copies them into a vector's
// single block of exactly the size it needs. F is the width of the vector's
// offsets, counts and entry numbers; the builder uses it too, so it is only
// narrow for a text that no such value can outgrow.
template <class F>
class VectorBuilder {
 public:
  explicit VectorBuilder(std::size_t text_size) {
    // A term and the separator after it take at least 3 bytes. Texts of up to
    // a few kilobytes get an index that never grows; longer ones start there.
    const std::size_t expected = std::min<std::size_t>(text_size / 3 + 1, 2048);
    hashes_.reserve(expected);
    ends_.reserve(expected);
    counts_.reserve(expected);
    arena_.resize(std::min<std::size_t>(text_size, 16 * 1024) + kPadding);
    rebuild_index(groups_for(expected));
  }

  // The end of the text the terms come from: bytes before it may be read.
  void set_source_end(const char* end) { source_end_ = end; }

  // Counts one occurrence of `term`, lower-casing its ASCII letters first if
  // `lower` is true.
  // Inlined into the scans, so that a repeated short term costs no call.
  [[gnu::always_inline]] void add(std::string_view term, bool lower) {
    // The arena keeps kPadding bytes of room past the term being added, for
    // word-at-a-time copies and hashing.
    if (arena_.size() < used_ + term.size() + kPadding) [[unlikely]]
      grow_arena(term.size());
    char* bytes = arena_.data() + used_;
    if (lower) {
      copy_lower(bytes, term, source_end_);
    } else {
      copy_words(bytes, term, source_end_);
    }
    const std::string_view t(bytes, term.size());
    ++total_;
    // A short term seen lately is counted without hashing: its bytes, read
    // as one word (the room past it makes the word readable), pick a slot
    // of `recent_`. The slot only ever names a term that is the same, so a
    // text that keeps missing it costs a little more, never a wrong count.
    Recent* recent = nullptr;
    std::uint64_t word = 0;
    if (t.size() <= 8) {
      word = load_le64(bytes) & (~std::uint64_t{0} >> (64 - 8 * t.size()));
      recent = &recent_[((word + t.size()) * 0x9E3779B97F4A7C15ULL) >> (64 - kRecentBits)];
      if (recent->length == t.size() && recent->word == word) {
        ++counts_[recent->entry];
        return;
      }
    }
    add_hashed(t, recent, word);
  }

  HashedVector finish() {
    HashedVector out;
    const std::size_t size = hashes_.size();
    if (size == 0) return out;
    TermVector& v = out.vector;
    // The builder's index is kept when it is at most twice the size the
    // entries need, as it always is after it grew: placing every entry
    // again would cost a pass of random accesses over a large index. An
    // index made for a longer text than its terms fill is made anew.
    const bool keep_index = groups_ <= 2 * groups_for(size);
    const std::size_t groups = keep_index ? groups_ : groups_for(size);
    const std::size_t slot_count = groups * kGroupSlots;
    v.block_ = std::make_unique_for_overwrite<std::byte[]>(
        VectorAccess::block_bytes<F>(size, groups, used_));
    v.size_ = size;
    v.groups_ = groups;
    v.arena_size_ = used_;
    v.total_ = total_;
    v.wide_ = sizeof(F) > sizeof(std::uint32_t);
    auto* ends = reinterpret_cast<F*>(v.block_.get());
    F* counts = ends + size;
    F* slots = counts + size;
    auto* tags = reinterpret_cast<std::uint8_t*>(slots + slot_count);
    char* arena = reinterpret_cast<char*>(tags + slot_count);
    std::copy(ends_.begin(), ends_.end(), ends);
    std::copy(counts_.begin(), counts_.end(), counts);
    if (keep_index) {
      std::copy(slots_.begin(), slots_.end(), slots);
      std::memcpy(tags, tags_.data(), slot_count);
    } else {
      std::memset(tags, kFreeTag, slot_count);
      for (std::size_t e = 0; e < size; ++e) index_place(tags, slots, groups, hashes_[e], e);
    }
    std::memcpy(arena, arena_.data(), used_);
    std::memset(arena + used_, 0, kPadding);
    out.hashes = std::move(hashes_);
    return out;
  }

 private:
  // A term of at most 8 bytes that was added lately; length 0 is no term.
  struct Recent {
    std::uint64_t word;
    std::size_t length;
    std::size_t entry;
  };
  static constexpr int kRecentBits = 6;

  [[gnu::noinline]] void grow_arena(std::size_t term_size) {
    arena_.resize(std::max(2 * arena_.size(), used_ + term_size + kPadding));
  }

  // Counts the term `t`, which lies at the end of the arena, through the
  // index, and points `recent` (if any) at its entry, read as `word`.
  [[gnu::noinline]] void add_hashed(std::string_view t, Recent* recent, std::uint64_t word) {
    // hash_term of t: the room past it makes its last word readable.
    const std::uint64_t hash = siphash13<true>(key_, t);
    std::size_t free_slot = 0;
    const std::size_t k = index_find(
        tags_.data(), slots_.data(), groups_, hash,
        [&](std::size_t e) {
          if (hashes_[e] != hash) return false;
          const std::string_view stored = term_at(e);
          return stored.size() == t.size() && same_padded(stored.data(), t.data(), t.size());
        },
        &free_slot);
    if (k != kNone) {
      ++counts_[k];
      if (recent != nullptr) *recent = Recent{word, t.size(), k};
      return;
    }
    const std::size_t entry = hashes_.size();
    if (recent != nullptr) *recent = Recent{word, t.size(), entry};
    used_ += t.size();
    hashes_.push_back(hash);
    ends_.push_back(static_cast<F>(used_));
    counts_.push_back(1);
    if (entry == groups_ * kEntriesPerGroup) {
      rebuild_index(groups_ * 2);  // places the new entry too
    } else {
      tags_[free_slot] = tag_of(hash);
      slots_[free_slot] = static_cast<F>(entry);
    }
  }

  std::string_view term_at(std::size_t e) const {
    const std::size_t start = e == 0 ? 0 : static_cast<std::size_t>(ends_[e - 1]);
    return std::string_view(arena_.data() + start, static_cast<std::size_t>(ends_[e]) - start);
  }

  void rebuild_index(std::size_t groups) {
    tags_.assign(groups * kGroupSlots, kFreeTag);
    slots_.resize(groups * kGroupSlots);
    groups_ = groups;
    for (std::size_t e = 0; e < hashes_.size(); ++e) {
      index_place(tags_.data(), slots_.data(), groups_, hashes_[e], e);
    }
  }

  const SipKey key_ = process_key();
  std::array<Recent, std::size_t{1} << kRecentBits> recent_{};
  MappedVector<char> arena_;  // distinct terms, back to back, then room
  std::size_t used_ = 0;      // bytes of arena_ that hold terms
  const char* source_end_ = nullptr;
  MappedVector<std::uint64_t> hashes_;  // per entry, first-occurrence order
  MappedVector<F> ends_;
  MappedVector<F> counts_;
  MappedVector<std::uint8_t> tags_;
  MappedVector<F> slots_;
  std::size_t groups_ = 0;
  std::uint64_t total_ = 0;
};

namespace {

// Vectorises `text`. The builder's arena is sized from the text: its
// lower-case form, which is no longer than lowered_bound() says.
template <class F>
HashedVector build(std::string_view text, bool ascii) {
  VectorBuilder<F> builder(text.size());
  builder.set_source_end(text.data() + text.size());
  auto sink = [&builder](std::string_view t, bool lower) { builder.add(t, lower); };
  if (ascii) {
    scan_ascii(text, sink);
  } else {
    TermBuffer buffer(lowered_bound(text.size()));
    builder.set_source_end(buffer.data() + lowered_bound(text.size()));
    scan_unicode(text, buffer.data(), sink);
  }
  return builder.finish();
}

// Every offset, count and entry number of a vector is at most the length of
// the lower-cased text it was built from: the text's own length for ASCII,
// at most 1.5 times it otherwise.
HashedVector build(std::string_view text, std::uint64_t narrow_limit) {
  const bool ascii = is_ascii(text);
  const std::uint64_t lowered = ascii ? text.size() : text.size() + text.size() / 2;
  return lowered <= narrow_limit ? build<std::uint32_t>(text, ascii)
                                 : build<std::uint64_t>(text, ascii);
}

// Vectorises the `count` code units of type Unit at `units`.
template <class F, class Unit>
HashedVector build_units(const Unit* units, std::size_t count) {
  VectorBuilder<F> builder(count * sizeof(Unit));
  auto sink = [&builder](std::string_view t, bool lower) { builder.add(t, lower); };
  const std::size_t need = lowered_bound_units(count, sizeof(Unit));
  TermBuffer buffer(need);
  builder.set_source_end(buffer.data() + need);
  scan_unicode<Unit, false>(units, units + count, buffer.data(), sink);
  return builder.finish();
}

// As build(), with the bound of the lower-cased text taken from the units.
template <class Unit>
HashedVector build_units(const void* data, std::size_t count, std::uint64_t narrow_limit) {
  const auto* units = static_cast<const Unit*>(data);
  return lowered_bound_units(count, sizeof(Unit)) <= narrow_limit
             ? build_units<std::uint32_t>(units, count)
             : build_units<std::uint64_t>(units, count);
}

}  // namespace

namespace {

template <class F>
MappedVector<Probe> probes_of(const TermVector& v, std::span<const std::uint64_t> hashes,
                              double& sum_squares) {
  MappedVector<Probe> probes(v.size());
  sum_squares = 0.0;
  const F* count = VectorAccess::counts<F>(v);
  const double total = static_cast<double>(v.total());
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::string_view t = VectorAccess::term<F>(v, i);
    const double w = static_cast<double>(count[i]) / total;
    probes[i] = Probe{t.data(), t.size(), hashes.empty() ? hash_term(t) : hashes[i], w};
    sum_squares += w * w;
  }
  return probes;
}

double best_of(const TermVector& v, std::span<const std::uint64_t> hashes,
               std::span<const TermVector> stored) {
  double best = 0.0;
  if (v.empty() || stored.empty()) return best;
  double sum_a;
  const MappedVector<Probe> probes = v.wide() ? probes_of<std::uint64_t>(v, hashes, sum_a)
                                              : probes_of<std::uint32_t>(v, hashes, sum_a);
  for (const TermVector& s : stored) {
    const double similarity = VectorAccess::similarity(probes, sum_a, s);
    if (similarity > best) best = similarity;
  }
  return best;
}

}  // namespace

TermVector::TermVector(const TermVector& other)
    : size_(other.size_),
      groups_(other.groups_),
      arena_size_(other.arena_size_),
      total_(other.total_),
      wide_(other.wide_) {
  const std::size_t bytes = other.storage_bytes();
  if (bytes > 0) {
    block_ = std::make_unique_for_overwrite<std::byte[]>(bytes);
    std::memcpy(block_.get(), other.block_.get(), bytes);
  }
}

TermVector& TermVector::operator=(const TermVector& other) {
  if (this != &other) *this = TermVector(other);
  return *this;
}

std::string_view TermVector::term(std::size_t i) const noexcept {
  return wide_ ? VectorAccess::term<std::uint64_t>(*this, i)
               : VectorAccess::term<std::uint32_t>(*this, i);
}

std::uint64_t TermVector::count(std::size_t i) const noexcept {
  return wide_ ? VectorAccess::counts<std::uint64_t>(*this)[i]
               : VectorAccess::counts<std::uint32_t>(*this)[i];
}

std::optional<double> TermVector::find(std::string_view term) const noexcept {
  if (empty()) return std::nullopt;
  const std::uint64_t hash = hash_term(term);
  const std::size_t k =
      wide_ ? VectorAccess::find<std::uint64_t>(*this, term.data(), term.size(), hash)
            : VectorAccess::find<std::uint32_t>(*this, term.data(), term.size(), hash);
  if (k == kNone) return std::nullopt;
  return weight(k);
}

std::size_t TermVector::storage_bytes() const noexcept {
  if (empty()) return 0;
  return wide_ ? VectorAccess::block_bytes<std::uint64_t>(size_, groups_, arena_size_)
               : VectorAccess::block_bytes<std::uint32_t>(size_, groups_, arena_size_);
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> terms;
  for_each_term(text, [&terms](std::string_view t, bool lower) {
    std::string& term = terms.emplace_back(t);
    if (lower) {
      for (char& c : term) c = ascii_lower(c);
    }
  });
  return terms;
}

HashedVector vectorize_hashed(std::string_view text, std::uint64_t narrow_limit) {
  return build(text, std::min(narrow_limit, kNarrowLimit));
}

HashedVector vectorize_hashed(CodeUnits text, std::uint64_t narrow_limit) {
  narrow_limit = std::min(narrow_limit, kNarrowLimit);
  switch (text.width) {
    case 1:
      return build_units<std::uint8_t>(text.data, text.count, narrow_limit);
    case 2:
      return build_units<std::uint16_t>(text.data, text.count, narrow_limit);
    default:
      return build_units<std::uint32_t>(text.data, text.count, narrow_limit);
  }
}

TermVector vectorize(std::string_view text, std::uint64_t narrow_limit) {
  return std::move(vectorize_hashed(text, narrow_limit).vector);
}

double cosine_similarity(const TermVector& a, const TermVector& b) {
  return best_of(a, {}, std::span<const TermVector>(&b, 1));
}

double max_similarity(const TermVector& v, std::span<const TermVector> stored) {
  return best_of(v, {}, stored);
}

double max_similarity(const HashedVector& v, std::span<const TermVector> stored) {
  return best_of(v.vector, v.hashes, stored);
}

}  // namespace veltar::loop_breaker
