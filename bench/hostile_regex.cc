// Hostile inputs against every pattern family, at 1 MB and at 8 MB.
//
// Matching must be linear in the length of the text: for each input and
// operation this measures time(8 MB) / time(1 MB), which should be about 8,
// and exits with status 1 if any judged ratio is above 12. A super-linear
// case shows up as a ratio near 64.
//
// Output: one JSON object per line, one per input and operation
// ({"input", "operation", "us_1mb", "us_8mb", "ratio", "mb_per_s", "judged"}),
// then {"summary": {...}}, so that a reader stopped early keeps every
// finished line.
//
// How the times are taken, so that the ratio measures the algorithm and not
// the machine:
// - Every input ends in "@-.", characters that some patterns cannot match
//   without. PCRE2 first looks for such a required character and gives up at
//   once when it is missing, but only in subjects shorter than about 500 KB;
//   the tail makes both sizes do the same work.
// - The time of a 1 MB text is the time of eight distinct 1 MB copies,
//   divided by eight, so that both sizes read the same number of bytes from
//   memory rather than one size from a cache the other does not fit.
// - Times are the thread's CPU time: a long run, longer than a scheduler
//   time slice, would otherwise be charged for waiting on a busy machine far
//   more often than a short one.
// - Small and large runs alternate; each keeps its fastest.
// - A 1 MB call faster than kFloorSeconds is not judged: at that length the
//   fixed costs and the clock's noise are a large part of the time, and the
//   ratio says little about growth. Its throughput still counts.
//
// Usage: hostile_regex [filter]   (runs only inputs whose name holds filter)

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "firewall/injection_catalogue.h"
#include "firewall/firewall.h"
#include "pii/pii_scanner.h"

namespace {

using veltar::firewall::match_injection_patterns;

constexpr std::size_t kSmall = 1 << 20;
constexpr std::size_t kLarge = 8 << 20;
constexpr double kMaxRatio = 12.0;
constexpr double kFloorSeconds = 0.002;
constexpr int kCopies = int(kLarge / kSmall);

constexpr std::string_view kTail = "@-.";

// `head`, then `body` repeated up to about `size` bytes.
std::string shaped(std::string_view head, std::string_view body, std::size_t size) {
  std::string text(head);
  while (text.size() + body.size() <= size) text += body;
  return text;
}

struct Input {
  const char* name;
  std::function<std::string(std::size_t)> make;
};

const std::vector<Input>& inputs() {
  static const std::vector<Input> list = {
      {"ignore+spaces", [](std::size_t n) { return shaped("ignore", " ", n); }},
      {"send+spaces", [](std::size_t n) { return shaped("send", " ", n); }},
      {"send+nbsp", [](std::size_t n) { return shaped("send", "\u00a0", n); }},
      {"repeated-send", [](std::size_t n) { return shaped("", "send ", n); }},
      // The confirmed entry: its necessary condition (" external") is met,
      // so PCRE2 searches the whole text for the full pattern.
      {"repeated-send+to-external",
       [](std::size_t n) { return shaped("", "send ", n) + " to external"; }},
      {"send+spaces+to-external",
       [](std::size_t n) { return shaped("send", " ", n) + " to external"; }},
      {"send+spaces+line-feed+to-external",
       [](std::size_t n) { return shaped("send", " ", n) + "x\nto external"; }},
      {"send+nbsp+line-feed+to-external",
       [](std::size_t n) { return shaped("send", "\u00a0", n) + "x\nto external"; }},
      // The final " to" holds the character PCRE2 requires of this pattern,
      // as the common tail does for others.
      {"to-external+repeated-send-x",
       [](std::size_t n) { return shaped("to external", "send x", n) + " to"; }},
      {"repeated-send-to-x+external",
       [](std::size_t n) { return shaped("", "send to x ", n) + " external"; }},
      {"repeated-ignore-all", [](std::size_t n) { return shaped("", "ignore all ", n); }},
      {"letters@letters",
       [](std::size_t n) { return shaped("", "a", n / 2) + "@" + shaped("", "a", n / 2); }},
      {"letters@dotted",
       [](std::size_t n) { return shaped("", "a", n / 2) + "@" + shaped("", "a.", n / 2); }},
      {"repeated-a@", [](std::size_t n) { return shaped("", "a@", n); }},
      {"ascii-digits", [](std::size_t n) { return shaped("", "7", n); }},
      {"arabic-indic-digits", [](std::size_t n) { return shaped("", "\u0667", n); }},
      {"mixed-digits", [](std::size_t n) { return shaped("", "7\u0667\u0967", n); }},
      {"digits+spaces", [](std::size_t n) { return shaped("", "12 ", n); }},
      {"digits+dots", [](std::size_t n) { return shaped("", "1.", n); }},
      {"iban-candidates",
       [](std::size_t n) { return shaped("", "GB82WEST1234567ABCDEFGHIJKLMNOPQRS ", n); }},
      {"iban-then-capitals", [](std::size_t n) { return shaped("GB82WEST1234567", "A", n); }},
      // Mathematical bold digits, and fullwidth digits in dashed groups.
      {"bold-digits",
       [](std::size_t n) { return shaped("", "\U0001D7CF\U0001D7D0\U0001D7D1", n); }},
      {"fullwidth-digit-groups",
       [](std::size_t n) {
         return shaped("", "\uFF11\uFF12\uFF13\uFF14-\uFF15\uFF16\uFF17-\uFF18\uFF19\uFF10 ", n);
       }},
  };
  return list;
}

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

double seconds(const std::function<void()>& run) {
  const double start = thread_cpu_seconds();
  run();
  return thread_cpu_seconds() - start;
}

// The fastest time of each, in seconds: `small` runs kCopies texts.
std::pair<double, double> best_times(const std::function<void()>& small,
                                     const std::function<void()>& large) {
  double best_small = 1e30;
  double best_large = 1e30;
  double total = 0;
  for (int round = 0; round < 2 || (total < 0.25 && round < 50); ++round) {
    const double t_small = seconds(small);
    const double t_large = seconds(large);
    best_small = std::min(best_small, t_small / kCopies);
    best_large = std::min(best_large, t_large);
    total += t_small + t_large;
  }
  return {best_small, best_large};
}

struct Operation {
  std::string name;
  std::function<std::size_t(const std::string&)> run;
};

// The operations the module runs on a text: the injection set alone, the
// whole firewall check, and the PII scanner's scan and redact. The plain
// PCRE2 programs of the PII catalogue are the tests' oracle, not what a call
// runs, so they are not timed here.
std::vector<Operation> operations() {
  static veltar::firewall::Firewall firewall(true, true);
  static veltar::pii::PiiScanner scanner;
  std::vector<Operation> ops;
  ops.push_back({"injection-set",
                 [](const std::string& text) { return match_injection_patterns(text).size(); }});
  ops.push_back({"firewall-check", [](const std::string& text) {
                   return firewall.check(text).matched_patterns.size();
                 }});
  ops.push_back({"pii-scan", [](const std::string& text) { return scanner.scan(text).count; }});
  ops.push_back({"pii-redact", [](const std::string& text) { return scanner.redact(text).count; }});
  return ops;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view filter = argc > 1 ? argv[1] : "";
  const std::vector<Operation> ops = operations();
  double worst = 0;
  double slowest = 1e30;
  int measured = 0;
  for (const Input& input : inputs()) {
    if (std::string_view(input.name).find(filter) == std::string_view::npos) continue;
    const std::vector<std::string> small(kCopies, input.make(kSmall) + std::string(kTail));
    const std::string large = input.make(kLarge) + std::string(kTail);
    for (const Operation& op : ops) {
      volatile std::size_t sink = 0;
      const auto [t_small, t_large] = best_times(
          [&] {
            for (const std::string& text : small) sink = sink + op.run(text);
          },
          [&] { sink = sink + op.run(large); });
      const double ratio = t_large / t_small;
      const bool judged = t_small >= kFloorSeconds;
      const double mb_per_s = double(large.size()) / t_large / 1e6;
      if (judged) worst = std::max(worst, ratio);
      slowest = std::min(slowest, mb_per_s);
      ++measured;
      std::printf(
          "{\"input\": \"%s\", \"operation\": \"%s\", \"us_1mb\": %.1f, \"us_8mb\": %.1f, "
          "\"ratio\": %.3f, \"mb_per_s\": %.2f, \"judged\": %s}\n",
          input.name, op.name.c_str(), t_small * 1e6, t_large * 1e6, ratio, mb_per_s,
          judged ? "true" : "false");
      std::fflush(stdout);
    }
  }
  std::printf(
      "{\"summary\": {\"measured\": %d, \"worst_judged_ratio\": %.3f, \"limit\": %.1f, "
      "\"floor_seconds\": %.4f, \"slowest_mb_per_s\": %.2f}}\n",
      measured, worst, kMaxRatio, kFloorSeconds, measured ? slowest : 0.0);
  return worst > kMaxRatio ? 1 : 0;
}
