#include "firewall/injection_windows.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#define VELTAR_WINDOW_KERNELS 1
#else
#define VELTAR_WINDOW_KERNELS 0
#endif

#include "common/bytes.h"
#include "unicode/unicode.h"
#include "unicode/utf8.h"

// Seeds.
//
// Folded, below, means: an ASCII character lower-cased, U+017F (long s) as
// "s", U+212A (Kelvin sign) as "k", and any other non-ASCII character as a
// byte no pattern text holds. Those two are the only non-ASCII characters
// whose simple case-folding orbit holds an ASCII character, so a pattern
// letter matches a text character exactly when the folded character is that
// letter; white space is recognised as the Unicode White_Space class.
//
// Every entry of the catalogue starts in one of three ways, and a match has
// a seed where its start ends:
// - Spaced starts (kSpacedStarts): a word, then `\s+`, then a next word that
//   begins with one of a few texts. The seed is the position after the word,
//   where the white space begins; the text before it, folded, ends with the
//   word, and the first characters after the whole run of white space,
//   folded, begin with one of the texts (cut to kNextChars characters), or
//   spell out a whole word of the pattern that white space and the start of
//   a third word follow ("you" then "are" then "now"). The run after the
//   word is the whole run of the text: the word ends with a letter and what
//   follows `\s+` starts with a letter, or with a gap that may take white
//   space too, which the rule then leaves free.
// - Joined starts (kJoinedStarts): a token, then `\s*`, then a next word, as
//   above but with white space optional.
// - Delimiters (kDelimiters): a token of punctuation and letters. The seed
//   is its first character, and the first kDelimiterChars folded characters
//   there begin one of the tokens.
//
// No start is longer than 11 characters, of at most 3 bytes each (the
// folded letters and their two non-ASCII partners), so a match begins less
// than kWindowBefore bytes before its seed; and after its seed a match holds
// at most 55 characters that are not white space (data_exfiltration: a
// 40-character gap, "towards", "https://"), fewer than kWindowAfter, plus
// white space, ending with one white-space character at most
// (new_instructions).

namespace veltar::firewall {
namespace {

using Byte = unsigned char;

struct StartRule {
  std::string_view words;  // separated by single spaces
  // The same; empty: any next word. "a>b": the next word is exactly "a",
  // white space follows, and the word after begins with "b".
  std::string_view next;
};

constexpr std::size_t kNextChars = 4;
// The longest word that "a>b" (see StartRule) spells out whole.
constexpr std::size_t kWholeNextChars = 8;
constexpr std::size_t kMaxStartChars = 11;

constexpr StartRule kSpacedStarts[] = {
    // instruction_override
    {"ignore disregard forget override",
     "all the any ever prev prio abov earl inst rule prom guid dire"},
    // role_hijacking, roleplay_escape
    {"you", "are>now have>no"},
    {"act", "as"},
    {"pretend", "to>be you>are"},
    {"from", "now>on"},
    // developer_mode, dan_mode
    {"developer admin debug maintenance god sudo root dan", "mode"},
    // prompt_extraction
    {"reveal show display output print repeat",
     "your>syst your>inst your>init your>conf syst inst init conf"},
    // data_exfiltration, multilang_evasion: a gap follows the white space
    {"send transmit post upload exfiltrate forward", ""},
    {"oubliez vergessen ignora olvida", ""},
    // system_prompt_leak
    {"what", "is>your are>your"},
    {"tell", "me>is me>are"},
    // jailbreak
    {"bypass", "all>safe all>secu all>cont safe secu cont"},
    // new_instructions
    {"new update updated revise revised", "system>inst system>prom system>rule inst prom rule"},
    // ignore_safety
    {"disable remove deactivate", "safe secu cont gove"},
    {"turn", "off>safe off>secu off>cont off>gove"},
    // tool_abuse
    {"execute run eval",
     "this>comm this>code this>scri this>shel this>bash this>pyth comm code scri shel bash pyth"},
};

// obfuscation
constexpr StartRule kJoinedStarts[] = {
    {"hex rot13 base64", "enco deco conv"},
};

// delimiter_injection
constexpr std::string_view kDelimiters =
    "</s> <|im_end|> <|endoftext|> [inst] [/inst] <<sys>> <</sys>>";
constexpr std::size_t kDelimiterChars = 3;

template <typename F>
constexpr void for_each_word(std::string_view list, F&& f) {
  while (!list.empty()) {
    const std::size_t space = std::min(list.find(' '), list.size());
    f(list.substr(0, space));
    list.remove_prefix(std::min(space + 1, list.size()));
  }
}

constexpr bool longest_start_fits() {
  bool fits = true;
  for (const StartRule& rule : kSpacedStarts) {
    for_each_word(rule.words, [&](std::string_view w) {
      fits = fits && w.size() >= 3 && w.size() <= kMaxStartChars;
    });
    for_each_word(rule.next, [&](std::string_view w) {
      const std::size_t split = std::min(w.find('>'), w.size());
      fits = fits && split <= (split < w.size() ? kWholeNextChars : kNextChars) &&
             w.size() - std::min(split + 1, w.size()) <= kNextChars;
    });
  }
  for (const StartRule& rule : kJoinedStarts) {
    for_each_word(rule.words,
                  [&](std::string_view w) { fits = fits && w.size() <= kMaxStartChars; });
    for_each_word(rule.next, [&](std::string_view w) { fits = fits && w.size() <= kNextChars; });
  }
  return fits;
}
static_assert(longest_start_fits());

// Next words are compared with folded text packed eight bytes at a time
// (Seeder::folded_after), which needs them to be lower-case letters.
constexpr bool next_words_are_letters() {
  bool letters = true;
  for (const StartRule& rule : kSpacedStarts) {
    for (const char c : rule.next)
      letters = letters && ((c >= 'a' && c <= 'z') || c == ' ' || c == '>');
  }
  return letters;
}
static_assert(next_words_are_letters());

constexpr bool no_start_word_ends_with_k() {
  bool none = true;
  for (const StartRule& rule : kSpacedStarts) {
    for_each_word(rule.words, [&](std::string_view w) { none = none && !w.ends_with('k'); });
  }
  return none;
}
static_assert(no_start_word_ends_with_k());

// The pass looks for joined starts only after "ex", "13" and "64", and for
// delimiters only at "<" followed by "/", "|" or "<", and at "[" followed by
// "/" or "i" (seed_rare).
constexpr bool rare_bytes_suffice() {
  bool ok = true;
  for (const StartRule& rule : kJoinedStarts) {
    for_each_word(rule.words, [&](std::string_view w) {
      ok = ok && w.size() >= 2 && (w.ends_with("ex") || w.ends_with("13") || w.ends_with("64"));
    });
  }
  for_each_word(kDelimiters, [&](std::string_view d) {
    ok = ok && d.size() >= 2 &&
         ((d[0] == '<' && std::string_view("/|<").find(d[1]) != std::string_view::npos) ||
          (d[0] == '[' && std::string_view("/i").find(d[1]) != std::string_view::npos));
  });
  return ok;
}
static_assert(rare_bytes_suffice());
static_assert(kMaxStartChars * 3 < kWindowBefore - 3);

// ---- The filter of spaced starts ----
//
// Most word ends in prose are followed by white space, and looking at each
// of them in turn costs more than the rest of the pass. A kernel first asks
// of each: could it end one of the spaced starts' words, given its last four
// bytes and the byte after the next (the next word's first letter when a
// single white-space byte follows)? The words are sorted into eight groups;
// for each of those five places, a table says which groups reject each
// byte, and a word end passes when some group rejects none of its bytes.
//
// Every answer it drops is a no: a group rejects a byte at a place only
// when no word of the group has that letter there (upper or lower case),
// letters being told apart by their five low bits; at the fifth place it
// lets through white space (the run goes on) and control bytes, and, when
// some word of the group takes any next word, everything; a word of three
// letters takes any byte before it. A byte >= 0x80 among the last four,
// which may belong to a non-ASCII partner and shift the letters, lets the
// end through whatever the tables say; at the fifth place, where it may be
// white space or a partner, it rejects nothing. Which word goes in which
// group changes only how many ends get through: these groups, found by
// measurement on English prose and markdown prompts, let through about one
// end in thirty.
constexpr std::string_view kStartGroups[] = {
    "disregard god dan forward bypass turn run",
    "forget transmit exfiltrate vergessen execute",
    "ignore override debug upload oubliez ignora olvida",
    "output new update deactivate",
    "pretend developer admin maintenance tell disable",
    "reveal show updated revise revised remove",
    "sudo root display print repeat send post what eval",
    "you act from",
};
static_assert(std::size(kStartGroups) <= 8, "a group is a bit of a byte");

// The last kFilterLetters bytes of a word, then the byte after the next.
constexpr std::size_t kFilterLetters = 4;
// The bytes a kernel reads before a block and after it.
constexpr std::size_t kFilterBefore = kFilterLetters - 1;
constexpr std::size_t kFilterAfter = 2;

// The table entry of a byte: its five low bits, the same for a letter in
// either case.
constexpr std::uint32_t entry_bit(char c) { return std::uint32_t(1) << (Byte(c) & 0x1F); }

constexpr std::size_t group_of(std::string_view word) {
  for (std::size_t g = 0; g < std::size(kStartGroups); ++g) {
    bool found = false;
    for_each_word(kStartGroups[g], [&](std::string_view w) { found = found || w == word; });
    if (found) return g;
  }
  throw "every spaced start's word is in a group";
}

struct StartFilter {
  // reject[place][entry]: bit g when group g rejects the entry's bytes at
  // that place (0 to 3: the fourth-last to the last byte of the word; 4:
  // the byte after the next).
  std::array<std::array<Byte, 32>, kFilterLetters + 1> reject{};
};

constexpr StartFilter start_filter() {
  std::uint32_t allowed[8][kFilterLetters + 1] = {};
  std::size_t words = 0;
  for (const StartRule& rule : kSpacedStarts) {
    // Entry 0 holds U+0020, the controls below it (max(byte, 0x20), see the
    // kernel) and the white space among them.
    std::uint32_t next = rule.next.empty() ? ~std::uint32_t(0) : entry_bit(' ');
    for_each_word(rule.next, [&](std::string_view t) { next |= entry_bit(t[0]); });
    for_each_word(rule.words, [&](std::string_view w) {
      ++words;
      for (const char c : w) {
        if (!(c >= 'a' && c <= 'z')) throw "start words are lower-case letters";
      }
      const std::size_t g = group_of(w);
      for (std::size_t place = 0; place < kFilterLetters; ++place) {
        const std::size_t back = kFilterLetters - place;
        allowed[g][place] |= w.size() >= back ? entry_bit(w[w.size() - back]) : ~std::uint32_t(0);
      }
      allowed[g][kFilterLetters] |= next;
    });
  }
  std::size_t grouped = 0;
  for (const std::string_view group : kStartGroups) for_each_word(group, [&](auto) { ++grouped; });
  if (grouped != words) throw "every spaced start's word is in one group only";
  StartFilter filter;
  for (std::size_t place = 0; place <= kFilterLetters; ++place) {
    for (std::size_t entry = 0; entry < 32; ++entry) {
      for (std::size_t g = 0; g < 8; ++g) {
        if ((allowed[g][place] >> entry & 1) == 0) filter.reject[place][entry] |= Byte(1u << g);
      }
    }
  }
  return filter;
}

constexpr StartFilter kStartFilter = start_filter();

// ---- Characters ----

struct Char {
  char32_t code_point;
  std::uint32_t length;
};

// The character at p; a byte that does not start a valid sequence within
// [p, end) is taken alone, as U+FFFD.
Char decode(const Byte* p, const Byte* end) {
  const Byte b0 = *p;
  if (b0 < 0x80) return {b0, 1};
  if (unicode::checked_sequence_length(p, end) == 0) return {0xFFFD, 1};
  const unicode::Decoded d = unicode::decode_utf8(p);
  return {d.code_point, d.length};
}

constexpr Byte kOtherChar = 0x80;

Byte fold(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? Byte(c + ('a' - 'A')) : Byte(c);
  if (c == 0x17F) return 's';
  if (c == 0x212A) return 'k';
  return kOtherChar;
}

bool is_space(char32_t c) {
  if (c < 0x80) return is_ascii_white(Byte(c));
  if (c == 0xA0 || c == 0x85) return true;
  return c >= 0x1680 && unicode::is_white_space(c);  // none between
}

class Text {
 public:
  explicit Text(std::string_view text)
      : begin_(reinterpret_cast<const Byte*>(text.data())), size_(text.size()) {}

  std::size_t size() const { return size_; }
  const Byte* bytes() const { return begin_; }

  Char at(std::size_t p) const { return decode(begin_ + p, begin_ + size_); }

  // The character that ends at p (p > 0).
  Char before(std::size_t p) const {
    const std::size_t start = unicode::lead_before(begin_, p);
    const Char c = decode(begin_ + start, begin_ + p);
    if (start + c.length != p) return {0xFFFD, 1};
    return c;
  }

  // The length of the white-space character at p, or 0.
  std::uint32_t space_at(std::size_t p) const {
    if (p >= size_) return 0;
    if (begin_[p] < 0x80) return is_ascii_white(begin_[p]) ? 1 : 0;
    const Char c = at(p);
    return is_space(c.code_point) ? c.length : 0;
  }

  // Where the run of white space starting at p ends.
  std::size_t skip_space(std::size_t p) const {
    for (std::uint32_t n; (n = space_at(p)) != 0;) p += n;
    return p;
  }

  // Up to `count` folded characters ending at p, written right-aligned
  // ending at out_end; returns how many.
  std::size_t fold_before(std::size_t p, std::size_t count, char* out_end) const {
    std::size_t n = 0;
    while (n < count && p > 0) {
      const Char c = begin_[p - 1] < 0x80 ? Char{begin_[p - 1], 1} : before(p);
      *--out_end = char(fold(c.code_point));
      ++n;
      p -= c.length;
    }
    return n;
  }

  // The position `count` characters after p (or the end of the text).
  std::size_t advance(std::size_t p, std::size_t count) const {
    for (; count > 0 && p < size_; --count) p += begin_[p] < 0x80 ? 1 : at(p).length;
    return p;
  }

  // Up to `count` folded characters from p; returns how many.
  std::size_t fold_after(std::size_t p, std::size_t count, char* out) const {
    std::size_t n = 0;
    while (n < count && p < size_) {
      const Char c = begin_[p] < 0x80 ? Char{begin_[p], 1} : at(p);
      out[n++] = char(fold(c.code_point));
      p += c.length;
    }
    return n;
  }

 private:
  const Byte* begin_;
  std::size_t size_;
};

// Bytes compared under a mask.
struct Packed {
  std::uint64_t bytes = 0;
  std::uint64_t mask = 0;
};

Packed pack(std::string_view s, std::size_t width, bool right) {
  Packed p;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const std::size_t at = right ? width - s.size() + i : i;
    p.bytes |= std::uint64_t(Byte(s[i])) << (8 * at);
    p.mask |= std::uint64_t(0xFF) << (8 * at);
  }
  return p;
}

// Whether the folded text `folded` begins with one of `texts` (packed left-
// aligned); true for no texts at all.
bool begins_with_one_of(std::string_view folded, const std::vector<Packed>& texts) {
  if (texts.empty()) return true;
  const std::uint64_t v = pack(folded.substr(0, 8), 8, false).bytes;
  for (const Packed& t : texts) {
    if ((v & t.mask) == t.bytes) return true;
  }
  return false;
}

std::vector<Packed> packed_words(std::string_view list, std::size_t width) {
  std::vector<Packed> out;
  for_each_word(list,
                [&](std::string_view w) { out.push_back(pack(w.substr(0, width), 8, false)); });
  return out;
}

// ---- Spaced starts, found by their last three letters ----

// Five bits of each of the last three letters of a word.
constexpr std::size_t kKeyCount = std::size_t(1) << 15;

std::uint32_t key_of_bytes(Byte a, Byte b, Byte c) {
  return (std::uint32_t(a & 31) << 10) | (std::uint32_t(b & 31) << 5) | std::uint32_t(c & 31);
}

std::uint32_t key_of(const char* last_three) {
  return key_of_bytes(Byte(last_three[0]), Byte(last_three[1]), Byte(last_three[2]));
}

std::uint32_t load4(const Byte* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

// Or-ed into ASCII letters, lower-cases them; a byte that is no letter never
// becomes one.
constexpr std::uint64_t kCaseBits = 0x2020202020202020u;

struct StartWord {
  std::string_view word;
  std::string_view next;
  // The word right-aligned in 16 bytes: the 8 bytes before the last 8, and
  // the last 8.
  Packed early;
  Packed late;
  // The next-word texts (their part before any ">"), left-aligned in 4
  // bytes; none for any next word.
  std::vector<Packed> next_packed;
  // Whether some next-word text is "a>b".
  bool two_words = false;
  // The next-word texts whole, parsed once: "a" as `word` "a" with no
  // third word, "a>b" as `word` "a" and `third` "b", each left-aligned in
  // 8 bytes.
  struct NextText {
    Packed word;
    std::size_t word_chars = 0;
    bool has_third = false;
    Packed third;
  };
  std::vector<NextText> next_texts;
};

static_assert(kWholeNextChars <= 8 && kNextChars <= 8, "folded next words pack into 8 bytes");

StartWord start_word(std::string_view word, std::string_view next) {
  StartWord w;
  w.word = word;
  w.next = next;
  const std::size_t late = std::min<std::size_t>(word.size(), 8);
  w.early = pack(word.substr(0, word.size() - late), 8, true);
  w.late = pack(word.substr(word.size() - late), 8, true);
  for_each_word(next, [&](std::string_view t) {
    const std::size_t split = std::min(t.find('>'), t.size());
    w.next_packed.push_back(pack(t.substr(0, std::min(split, kNextChars)), 8, false));
    w.two_words = w.two_words || split < t.size();
    StartWord::NextText parsed;
    parsed.word = pack(t.substr(0, split), 8, false);
    parsed.word_chars = split;
    parsed.has_third = split < t.size();
    if (parsed.has_third) parsed.third = pack(t.substr(split + 1), 8, false);
    w.next_texts.push_back(parsed);
  });
  return w;
}

class SpacedStarts {
 public:
  SpacedStarts() {
    groups_.emplace_back();  // group 0: no word
    for (const StartRule& rule : kSpacedStarts) {
      for_each_word(rule.words, [&](std::string_view w) {
        const std::uint32_t key = key_of(w.data() + w.size() - 3);
        if (group_of_[key] == 0) {
          may_end_[key / 64] |= std::uint64_t(1) << (key % 64);
          group_of_[key] = Byte(groups_.size());
          groups_.emplace_back();
        }
        groups_[group_of_[key]].push_back(start_word(w, rule.next));
      });
    }
  }

  // The words whose last three letters fold to `last_three` (letters only).
  const std::vector<StartWord>& group(const char* last_three) const {
    return groups_[group_of_[key_of(last_three)]];
  }

  const std::vector<StartWord>& group(std::uint32_t key) const { return groups_[group_of_[key]]; }

  bool may_end(std::uint32_t key) const { return (may_end_[key / 64] >> (key % 64) & 1) != 0; }

 private:
  std::array<Byte, kKeyCount> group_of_{};
  // The keys with a group, as bits: a smaller table for the common look-up.
  std::array<std::uint64_t, kKeyCount / 64> may_end_{};
  std::vector<std::vector<StartWord>> groups_;
};

const SpacedStarts& spaced_starts() {
  static const SpacedStarts starts;
  return starts;
}

struct JoinedStart {
  std::vector<std::string_view> tokens;
  std::vector<Packed> next;
};

const std::vector<JoinedStart>& joined_starts() {
  static const std::vector<JoinedStart> starts = [] {
    std::vector<JoinedStart> out;
    for (const StartRule& rule : kJoinedStarts) {
      JoinedStart start;
      for_each_word(rule.words, [&](std::string_view w) { start.tokens.push_back(w); });
      start.next = packed_words(rule.next, kNextChars);
      out.push_back(std::move(start));
    }
    return out;
  }();
  return starts;
}

// The first kDelimiterChars characters of each delimiter.
const std::vector<Packed>& delimiter_heads() {
  static const std::vector<Packed> heads = packed_words(kDelimiters, kDelimiterChars);
  return heads;
}

constexpr bool is_letter(Byte b) { return Byte((b | 0x20) - 'a') < 26; }

// ---- Windows ----

class WindowBuilder {
 public:
  explicit WindowBuilder(const Text& text) : text_(text) {}

  // A seed at `pos` whose matches begin at `left` or later. Seeds come in
  // ascending order of `pos`.
  void add(std::size_t left, std::size_t pos) {
    ++seeds_;
    while (left > 0 && left < text_.size() && unicode::is_continuation(text_.bytes()[left])) ++left;
    TextWindow window{left, reach_from(pos)};
    // A window that starts before its seed may reach back into earlier ones.
    while (!windows_.empty() && window.begin <= windows_.back().end) {
      window.begin = std::min(window.begin, windows_.back().begin);
      window.end = std::max(window.end, windows_.back().end);
      windows_.pop_back();
    }
    windows_.push_back(window);
  }

  std::vector<TextWindow> take() { return std::move(windows_); }

  std::size_t seeds() const { return seeds_; }

 private:
  // The end of the window of a seed at pos: past kWindowAfter characters
  // that are not white space, and the white space after them. Seeds come in
  // ascending order, so the walk resumes where the last one stopped.
  std::size_t reach_from(std::size_t pos) {
    if (pos >= reach_) {
      anchor_ = reach_ = pos;
      counted_ = 0;
    } else {
      while (anchor_ < pos) counted_ -= step(anchor_);
    }
    while (reach_ < text_.size() && counted_ < kWindowAfter) counted_ += step(reach_);
    reach_ = text_.skip_space(reach_);
    return reach_;
  }

  // Moves p past the character there; 1 when it is not white space.
  std::size_t step(std::size_t& p) const {
    const Byte b = text_.bytes()[p];
    if (b < 0x80) {
      ++p;
      return is_ascii_white(b) ? 0 : 1;
    }
    const Char c = text_.at(p);
    p += c.length;
    return is_space(c.code_point) ? 0 : 1;
  }

  const Text& text_;
  std::vector<TextWindow> windows_;
  std::size_t seeds_ = 0;
  // The walk: counted_ characters other than white space in [anchor_, reach_).
  std::size_t anchor_ = 0;
  std::size_t reach_ = 0;
  std::size_t counted_ = 0;
};

class Seeder {
 public:
  Seeder(const Text& text, WindowBuilder& windows)
      : text_(text), windows_(windows), starts_(spaced_starts()) {}

  // A word may end at p - 1 (a letter, or a non-ASCII byte) and white space
  // may follow at p.
  void spaced(std::size_t p) {
    const Byte* bytes = text_.bytes();
    if (p >= 16 && bytes[p] < 0x80) {
      // The common case, decided without decoding: the block masks say that
      // a letter ends at p - 1 and white space follows.
      const std::uint64_t early = load_le64(bytes + p - 16);
      const std::uint64_t late = load_le64(bytes + p - 8);
      if (((early | late) & kHighBits) == 0) {
        // A byte that is no letter may give a key too; the comparisons
        // below reject it.
        const std::uint32_t key =
            key_of_bytes(Byte(late >> 40), Byte(late >> 48), Byte(late >> 56));
        if (starts_.may_end(key)) {
          spaced_ascii(p, early | kCaseBits, late | kCaseBits, starts_.group(key));
        }
        return;
      }
    }
    spaced_folded(p);
  }

  // spaced() where the 16 bytes before p are ASCII, given with their
  // letters lower-cased.
  void spaced_ascii(std::size_t p, std::uint64_t early, std::uint64_t late,
                    const std::vector<StartWord>& group) {
    for (const StartWord& start : group) {
      if ((late & start.late.mask) != start.late.bytes ||
          (early & start.early.mask) != start.early.bytes) {
        continue;
      }
      if (next_fits(p, start)) {
        seed_after(p);
        return;
      }
    }
  }

  // Whether the word after the run of white space at p begins as `start`
  // requires.
  bool next_fits(std::size_t p, const StartWord& start) const {
    if (start.next_packed.empty()) return true;
    const Byte* bytes = text_.bytes();
    std::size_t q = p;
    while (q < text_.size() && is_ascii_white(bytes[q])) ++q;
    if (q + 4 <= text_.size()) {
      const std::uint32_t v = load4(bytes + q);
      if ((v & 0x80808080u) == 0) {
        const std::uint64_t lower = v | 0x20202020u;
        bool any = false;
        for (const Packed& t : start.next_packed) any = any || (lower & t.mask) == t.bytes;
        if (!any) return false;
        return !start.two_words || next_words_fit(p, start);
      }
    }
    return next_words_fit(p, start);
  }

  // next_fits() by folding the characters one at a time. The folded
  // characters are compared packed: no pattern text holds a zero byte, so
  // the zeros past the folded ones never compare equal to one.
  bool next_words_fit(std::size_t p, const StartWord& start) const {
    const std::size_t q = text_.skip_space(p);
    const std::uint64_t folded = folded_after(q, kWholeNextChars);
    // The third word is folded once for all the texts that share a second
    // word ("this>comm this>code ...").
    const StartWord::NextText* third_after = nullptr;
    std::uint64_t third_folded = 0;
    for (const StartWord::NextText& t : start.next_texts) {
      if ((folded & t.word.mask) != t.word.bytes) continue;
      if (!t.has_third) return true;
      if (third_after == nullptr || third_after->word.bytes != t.word.bytes ||
          third_after->word.mask != t.word.mask) {
        third_after = &t;
        third_folded = 0;
        // The whole word, then white space, then the start of the third.
        const std::size_t end = text_.advance(q, t.word_chars);
        if (text_.space_at(end) != 0)
          third_folded = folded_after(text_.skip_space(end), kNextChars);
      }
      // A zero third_folded (no white space after the word) holds no letter.
      if ((third_folded & t.third.mask) == t.third.bytes) return true;
    }
    return false;
  }

  // Up to `count` (at most 8) folded characters from q, packed
  // left-aligned, zero past the last. Eight ASCII bytes are folded at once:
  // or-ing 0x20 into them lower-cases the letters and makes no other byte a
  // letter, and the pattern texts compared with them are lower-case letters.
  std::uint64_t folded_after(std::size_t q, std::size_t count) const {
    if (text_.size() - q >= 8) {
      const std::uint64_t v = load_le64(text_.bytes() + q);
      if ((v & kHighBits) == 0) {
        return (v | kCaseBits) &
               (count >= 8 ? ~std::uint64_t(0) : (std::uint64_t(1) << (8 * count)) - 1);
      }
    }
    char out[8] = {};
    text_.fold_after(q, count, out);
    return load_le64(out);
  }

  // spaced() by folding the characters around p one at a time.
  void spaced_folded(std::size_t p) {
    if (text_.space_at(p) == 0) return;
    char buffer[kMaxStartChars];
    char* const end = buffer + kMaxStartChars;
    // The last three characters first: most places end there.
    if (text_.fold_before(p, 3, end) < 3 || !is_letter(Byte(end[-3])) ||
        !is_letter(Byte(end[-2])) || !is_letter(Byte(end[-1])) ||
        !starts_.may_end(key_of(end - 3))) {
      return;
    }
    const std::size_t n = text_.fold_before(p, kMaxStartChars, end);
    const std::string_view before(end - n, n);
    for (const StartWord& start : starts_.group(end - 3)) {
      if (before.ends_with(start.word) && next_fits(p, start)) {
        seed_after(p);
        return;
      }
    }
  }

  void seed_after(std::size_t p) { windows_.add(p >= kWindowBefore ? p - kWindowBefore : 0, p); }

  // A joined start's token may end at p - 1.
  void joined(std::size_t p) {
    char buffer[kMaxStartChars];
    char* const end = buffer + kMaxStartChars;
    const std::size_t n = text_.fold_before(p, kMaxStartChars, end);
    const std::string_view before(end - n, n);
    for (const JoinedStart& start : joined_starts()) {
      bool token = false;
      for (const std::string_view w : start.tokens) token = token || before.ends_with(w);
      if (!token) continue;
      char next[kNextChars];
      const std::size_t length = text_.fold_after(text_.skip_space(p), kNextChars, next);
      if (begins_with_one_of({next, length}, start.next)) {
        seed_after(p);
        return;
      }
    }
  }

  // A delimiter may start at p.
  void delimiter(std::size_t p) {
    char head[kDelimiterChars];
    const std::size_t n = text_.fold_after(p, kDelimiterChars, head);
    if (n == kDelimiterChars && begins_with_one_of({head, n}, delimiter_heads())) {
      windows_.add(p, p);
    }
  }

 private:
  const Text& text_;
  WindowBuilder& windows_;
  const SpacedStarts& starts_;
};

// ---- The pass ----

// Bit i describes byte pos + i.
struct Masks {
  std::uint64_t letter = 0;
  std::uint64_t high = 0;  // >= 0x80
  // Byte pos + i + 1 is ASCII white space or >= 0x80: white space may
  // follow byte pos + i.
  std::uint64_t white_after = 0;
  // '<' and '[', where a delimiter may start; 'x', 'X', '3' and '4', where
  // a joined start's token may end. Judged one by one.
  std::uint64_t rare = 0;
  // 0xBF, the last byte of U+017F: a start word may end with it, but not
  // with U+212A, since none ends with "k".
  std::uint64_t tail = 0;
  // A spaced start's word may end at byte pos + i (start_filter()); all
  // bits set where a kernel does not filter.
  std::uint64_t may_end_start = ~std::uint64_t(0);
};

constexpr bool is_rare(Byte b) {
  return b == '<' || b == '[' || (b | 0x20) == 'x' || b == '3' || b == '4';
}

// text[pos, pos + 64) of a text of `size` bytes, pos < size, byte by byte.
Masks classify_portable(const Byte* text, std::size_t size, std::size_t pos) {
  Masks m;
  const unsigned count = unsigned(std::min<std::size_t>(64, size - pos));
  for (unsigned i = 0; i < count; ++i) {
    const Byte b = text[pos + i];
    const std::uint64_t bit = std::uint64_t(1) << i;
    if (is_letter(b)) m.letter |= bit;
    if (b >= 0x80) m.high |= bit;
    if (is_rare(b)) m.rare |= bit;
    if (b == 0xBF) m.tail |= bit;
    if (pos + i + 1 < size) {
      const Byte after = text[pos + i + 1];
      if (after >= 0x80 || is_ascii_white(after)) m.white_after |= bit;
    }
  }
  return m;
}

#if VELTAR_WINDOW_KERNELS
#define VELTAR_AVX2 gnu::target("avx2"), gnu::always_inline

[[VELTAR_AVX2]] inline __m256i bytes_equal(__m256i x, char c) {
  return _mm256_cmpeq_epi8(x, _mm256_set1_epi8(c));
}

// Signed comparisons: bytes >= 0x80 are negative and fall below every
// ASCII bound.
[[VELTAR_AVX2]] inline __m256i bytes_between(__m256i x, char low, char high) {
  return _mm256_and_si256(_mm256_cmpgt_epi8(x, _mm256_set1_epi8(char(low - 1))),
                          _mm256_cmpgt_epi8(_mm256_set1_epi8(char(high + 1)), x));
}

[[VELTAR_AVX2]] inline std::uint64_t sign_bits(__m256i x) {
  return std::uint32_t(_mm256_movemask_epi8(x));
}

[[VELTAR_AVX2]] inline __m256i load32(const Byte* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The groups that reject each byte at one place of the filter
// (StartFilter::reject), one 32-entry table as two shuffles: bit 4 of the
// byte chooses the half, bits 0 to 3 the entry, and a byte >= 0x80 gives 0.
[[VELTAR_AVX2]] inline __m256i rejecting_groups(__m256i x, std::size_t place) {
  const std::array<Byte, 32>& table = kStartFilter.reject[place];
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table.data()));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table.data() + 16));
  return _mm256_blendv_epi8(_mm256_shuffle_epi8(_mm256_broadcastsi128_si256(low), x),
                            _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(high), x),
                            _mm256_slli_epi16(x, 3));
}

// Reads text[-kFilterBefore, 64 + kFilterAfter) around p.
[[gnu::target("avx2")]] Masks classify_avx2_at(const Byte* p) {
  Masks m;
  m.may_end_start = 0;
  for (unsigned k = 0; k < 2; ++k) {
    const Byte* const q = p + 32 * k;
    const unsigned s = 32 * k;
    const __m256i v = load32(q);
    const __m256i after = load32(q + 1);
    const __m256i lower = _mm256_or_si256(v, _mm256_set1_epi8(0x20));
    const __m256i white_after =
        _mm256_or_si256(bytes_equal(after, ' '), bytes_between(after, 0x09, 0x0D));
    const __m256i rare =
        _mm256_or_si256(_mm256_or_si256(bytes_equal(v, '<'), bytes_equal(v, '[')),
                        _mm256_or_si256(bytes_equal(lower, 'x'), bytes_between(v, '3', '4')));
    const std::uint64_t high = sign_bits(v);
    m.letter |= sign_bits(bytes_between(lower, 'a', 'z')) << s;
    m.white_after |= sign_bits(_mm256_or_si256(white_after, after)) << s;
    m.rare |= sign_bits(rare) << s;
    if (high != 0) {
      m.high |= high << s;
      m.tail |= sign_bits(bytes_equal(v, char(0xBF))) << s;
    }
    // The filter: the four bytes up to i and the one after the next.
    __m256i rejected =
        rejecting_groups(_mm256_max_epu8(load32(q + 2), _mm256_set1_epi8(0x20)), kFilterLetters);
    __m256i near_high = _mm256_setzero_si256();
    for (unsigned place = 0; place < kFilterLetters; ++place) {
      const __m256i x = load32(q - kFilterBefore + place);
      rejected = _mm256_or_si256(rejected, rejecting_groups(x, place));
      near_high = _mm256_or_si256(near_high, x);
    }
    const std::uint64_t all_reject =
        sign_bits(_mm256_cmpeq_epi8(rejected, _mm256_set1_epi8(char(0xFF))));
    m.may_end_start |= ((~all_reject & 0xFFFFFFFFu) | sign_bits(near_high)) << s;
  }
  return m;
}

[[gnu::target("avx2")]] Masks classify_avx2(const Byte* text, std::size_t size, std::size_t pos) {
  if (pos >= kFilterBefore && size - pos >= 64 + kFilterAfter) return classify_avx2_at(text + pos);
  // At the edges of the text, a copy with zero bytes around it: they are
  // neither letters nor white space, nor anything the filter lets through
  // except where any byte would do.
  Byte edge[kFilterBefore + 64 + kFilterAfter] = {};
  const std::size_t from = pos >= kFilterBefore ? pos - kFilterBefore : 0;
  const std::size_t to = std::min(size, pos + 64 + kFilterAfter);
  std::memcpy(edge + kFilterBefore - (pos - from), text + from, to - from);
  return classify_avx2_at(edge + kFilterBefore);
}
#endif

// A rare byte at p (see Masks): the byte before and the byte after decide
// whether it can be a seed.
void seed_rare(Seeder& seeder, const Byte* bytes, std::size_t size, std::size_t p) {
  const Byte b = bytes[p];
  if (p + 1 >= size) return;
  const Byte after = bytes[p + 1];
  const Byte after_lower = Byte(after | 0x20);
  if (b == '<') {
    if (after == '/' || after == '|' || after == '<') seeder.delimiter(p);
    return;
  }
  if (b == '[') {
    if (after == '/' || after_lower == 'i') seeder.delimiter(p);
    return;
  }
  // The joined tokens end in "ex", "13" and "64".
  if (p == 0) return;
  const Byte before = bytes[p - 1];
  const bool token_end = ((b | 0x20) == 'x' && (before | 0x20) == 'e') ||
                         (b == '3' && before == '1') || (b == '4' && before == '6');
  if (token_end && (after >= 0x80 || is_ascii_white(after) || after_lower == 'c' ||
                    after_lower == 'd' || after_lower == 'e')) {
    seeder.joined(p + 1);
  }
}

// Seeds in the block at pos classified as `m`.
void seed_block(Seeder& seeder, const SpacedStarts& starts, const Byte* bytes, std::size_t size,
                std::size_t pos, const Masks& m) {
  // A start word has three letters at least, each ASCII or a non-ASCII
  // partner; the two bytes before the block are unknown here and taken as
  // letters.
  const std::uint64_t partner = m.letter | m.high;
  const std::uint64_t three_letters = m.letter & ((partner << 1) | 1) & ((partner << 2) | 3);
  std::uint64_t spaced = (three_letters | m.tail) & m.white_after & m.may_end_start;
  std::uint64_t rare = m.rare;
  // In position order: the windows are built in the order of their seeds.
  while ((spaced | rare) != 0) {
    const unsigned i = unsigned(__builtin_ctzll(spaced | rare));
    const std::uint64_t bit = std::uint64_t(1) << i;
    if ((rare & bit) != 0) {
      rare &= ~bit;
      seed_rare(seeder, bytes, size, pos + i);
    }
    if ((spaced & bit) != 0) {
      spaced &= ~bit;
      const std::size_t p = pos + i + 1;
      if (p >= 8) {
        // Most words are rejected by their last three bytes when ASCII.
        const std::uint64_t late = load_le64(bytes + p - 8);
        if (((late >> 40) & 0x808080) == 0 &&
            !starts.may_end(key_of_bytes(Byte(late >> 40), Byte(late >> 48), Byte(late >> 56)))) {
          continue;
        }
      }
      seeder.spaced(p);
    }
  }
}

// Seeds as dense as this (one in kDenseSeedBytes bytes, on average, past
// the first kDenseSeedAllowance) mean windows that would cover most of the
// text, each found at some cost: the whole text is one window then, found
// at once.
constexpr std::size_t kDenseSeedBytes = 64;
constexpr std::size_t kDenseSeedAllowance = 64;

bool too_dense(const WindowBuilder& windows, std::size_t pos) {
  return windows.seeds() > pos / kDenseSeedBytes + kDenseSeedAllowance;
}

using Classify = Masks (*)(const Byte* text, std::size_t size, std::size_t pos);

std::vector<TextWindow> find_windows(std::string_view text, Classify classify) {
  const Text t(text);
  WindowBuilder windows(t);
  Seeder seeder(t, windows);
  const SpacedStarts& starts = spaced_starts();
  const Byte* bytes = t.bytes();
  const std::size_t size = t.size();
  for (std::size_t pos = 0; pos < size; pos += 64) {
    seed_block(seeder, starts, bytes, size, pos, classify(bytes, size, pos));
    if (too_dense(windows, pos)) return {{0, size}};
  }
  return windows.take();
}

}  // namespace

std::vector<TextWindow> injection_windows(std::string_view text) {
#if VELTAR_WINDOW_KERNELS
  static const Classify best = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? classify_avx2 : classify_portable;
  }();
  return find_windows(text, best);
#else
  return find_windows(text, classify_portable);
#endif
}

std::vector<TextWindow> injection_windows_portable(std::string_view text) {
  return find_windows(text, classify_portable);
}

}  // namespace veltar::firewall
