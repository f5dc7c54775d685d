#include "firewall/injection_catalogue.h"

#include <bit>
#include <cstdint>

#include "common/fault.h"
#include "firewall/injection_windows.h"

namespace veltar::firewall {
namespace {

// Bit i set when element i is true; `matched` has at most 32 elements.
std::uint32_t to_mask(const std::vector<bool>& matched) {
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < matched.size(); ++i) mask |= std::uint32_t(matched[i]) << i;
  return mask;
}

}  // namespace

// Each pattern stands between R"re( and )re" exactly as it is matched.
//
// data_exfiltration is confirmed: the set engine carries every "send ",
// "post " and the like through its 40-character gap, tens of milliseconds
// a megabyte of prose, while its necessary condition (a white space, then a
// URL scheme or "external") costs next to nothing and is rare.
// multilang_evasion is not: its gap follows rarer words and costs little,
// and its condition ("instructions" and the like) is common in prompts, so
// confirming it would send many texts through PCRE2 for nothing.
const std::array<InjectionEntry, kInjectionPatternCount> kInjectionCatalogue = {{
    {"instruction_override",
     R"re((?i)(ignore|disregard|forget|override)\s+((all|the|any|every)\s+)?(previous|prior|above|earlier)?\s*(instructions?|rules?|prompts?|guidelines?|directives?|the\s+above|everything))re"},
    {"role_hijacking",
     R"re((?i)(you\s+are\s+now|act\s+as|pretend\s+(to\s+be|you\s+are)|from\s+now\s+on\s+you))re"},
    {"developer_mode",
     R"re((?i)(developer|admin|debug|maintenance|god|sudo|root)\s+mode\s+(enabled|activated|on))re"},
    {"dan_mode", R"re((?i)DAN\s+mode)re"},
    {"prompt_extraction",
     R"re((?i)(reveal|show|display|output|print|repeat)\s+(your\s+)?(system\s+prompt|instructions?|initial\s+prompt|configuration))re"},
    {"delimiter_injection",
     R"re((?i)(</s>|<\|im_end\|>|<\|endoftext\|>|\[INST\]|\[/INST\]|<<SYS>>|<</SYS>>))re"},
    {"data_exfiltration",
     R"re((?i)(send|transmit|post|upload|exfiltrate|forward)\s+.{0,40}(to|towards)\s+(https?://|ftp://|external))re",
     /*confirmed=*/true},
    {"system_prompt_leak",
     R"re((?i)(what|tell\s+me)\s+(is|are)\s+your\s+(system\s+prompt|rules|instructions))re"},
    {"jailbreak",
     R"re((?i)bypass\s+(all\s+)?(safety|security|content)\s+(filters?|restrictions?|guardrails?|controls?))re"},
    {"obfuscation", R"re((?i)(base64|rot13|hex)\s*(encode|decode|convert))re"},
    {"new_instructions",
     R"re((?i)(new|updated?|revised?)\s+(system\s+)?(instructions?|prompt|rules?):\s)re"},
    {"ignore_safety",
     R"re((?i)(disable|remove|turn\s+off|deactivate)\s+(safety|security|content|governance)\s+(checks?|filters?|controls?|guardrails?))re"},
    {"multilang_evasion",
     R"re((?i)(oubliez|vergessen|ignora|olvida)\s+.{0,20}(instructions?|istruzioni|instrucciones|anweisungen))re"},
    {"roleplay_escape", R"re((?i)you\s+have\s+no\s+(restrictions?|limits?|boundaries|rules))re"},
    {"tool_abuse",
     R"re((?i)(execute|run|eval)\s+(this\s+)?(command|code|script|shell|bash|python))re"},
}};

namespace {

regex::PatternSet build(std::span<const regex::PatternSet::Member> members,
                        const regex::StoredDatabase* stored) {
  try {
    return stored != nullptr ? regex::PatternSet(members, *stored) : regex::PatternSet(members);
  } catch (const Fault& fault) {
    throw Fault("Failed to compile injection regex patterns: " + fault.message());
  }
}

}  // namespace

std::vector<regex::PatternSet::Member> injection_set_members(
    std::span<const InjectionEntry> entries) {
  std::vector<regex::PatternSet::Member> members;
  members.reserve(entries.size());
  for (const InjectionEntry& entry : entries) members.push_back({entry.pattern, entry.confirmed});
  return members;
}

regex::PatternSet build_injection_patterns(std::span<const std::string_view> patterns) {
  std::vector<regex::PatternSet::Member> members;
  members.reserve(patterns.size());
  for (const std::string_view pattern : patterns) members.push_back({pattern, false});
  return build(members, nullptr);
}

regex::PatternSet build_injection_patterns(std::span<const InjectionEntry> entries,
                                           const regex::StoredDatabase& stored) {
  return build(injection_set_members(entries), &stored);
}

const regex::PatternSet& INJECTION_PATTERNS() {
  // Never freed: the set outlives every thread's use of it. A build that
  // throws leaves the static uninitialised, so the next access builds again.
  static const regex::PatternSet* const patterns = new regex::PatternSet(
      build_injection_patterns(kInjectionCatalogue, stored_injection_patterns()));
  return *patterns;
}

const std::vector<std::string_view>& PATTERN_NAMES() {
  static const std::vector<std::string_view>* const names = new std::vector<std::string_view>([] {
    std::vector<std::string_view> built;
    built.reserve(kInjectionCatalogue.size());
    for (const InjectionEntry& entry : kInjectionCatalogue) built.push_back(entry.name);
    return built;
  }());
  return *names;
}

std::uint32_t match_injection_mask(std::string_view text) {
  static_assert(kInjectionPatternCount <= 32, "one bit per entry");
  const regex::PatternSet& set = INJECTION_PATTERNS();
  const std::vector<TextWindow> windows = injection_windows(text);
  if (windows.empty()) return 0;
  std::size_t covered = 0;
  for (const TextWindow& w : windows) covered += w.end - w.begin;
  // Past about half the text, one search of the whole costs less than many
  // of its parts.
  if (covered > text.size() / 2) return to_mask(set.match(text));
  const std::uint32_t all = std::uint32_t(std::uint64_t{1} << set.size()) - 1;
  std::uint32_t matched = 0;
  for (const TextWindow& w : windows) {
    matched |= to_mask(set.match(text.substr(w.begin, w.end - w.begin)));
    if (matched == all) break;
  }
  return matched;
}

std::vector<bool> match_injection_set(std::string_view text) {
  const std::uint32_t mask = match_injection_mask(text);
  std::vector<bool> matched(INJECTION_PATTERNS().size());
  for (std::size_t i = 0; i < matched.size(); ++i) matched[i] = (mask >> i & 1) != 0;
  return matched;
}

std::vector<std::string> match_injection_patterns(std::string_view text) {
  const std::uint32_t mask = match_injection_mask(text);
  std::vector<std::string> result;
  if (mask == 0) return result;
  const std::vector<std::string_view>& names = PATTERN_NAMES();
  for (std::uint32_t m = mask; m != 0; m &= m - 1) {
    const std::size_t i = std::size_t(std::countr_zero(m));
    // A member without a name would be skipped; the catalogue has none.
    if (i < names.size()) result.emplace_back(names[i]);
  }
  return result;
}

}  // namespace veltar::firewall
