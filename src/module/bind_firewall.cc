// TamoFirewall and FirewallResult: the injection firewall as Python classes.
#include "firewall/firewall.h"
#include "module/binding.h"
#include "module/classes.h"
#include "module/utf8_text.h"

namespace veltar::py {

using firewall::Firewall;
using firewall::FirewallOutcome;

namespace {

// Defaults are given as Python source text, so a caller who omits either flag gets both the fast
// and the deep path enabled.
constexpr auto kNewParams =
    params("__new__", Param{"fast_path", "True"}, Param{"deep_path", "True"});
constexpr auto kCheckParams = params("check", "text");

Firewall make_firewall(bool fast_path, bool deep_path) { return Firewall(fast_path, deep_path); }

// The firewall is taken non-const, which is why its method entry below asks for the exclusive
// borrow rather than the shared one that get_stats uses.
FirewallOutcome check_text(Firewall& firewall, Utf8Text text) {
  return firewall.check(text.view());
}

// A plain-value snapshot read under the shared borrow, so stats_dict builds the dict without
// touching the firewall.
struct FirewallStats {
  std::uint64_t checks_total;
  std::uint64_t injections_detected;
  bool fast_path;
  bool deep_path;
};

FirewallStats get_stats(const Firewall& firewall) {
  return {firewall.checks_total(), firewall.injections_detected(), firewall.fast_path(),
          firewall.deep_path()};
}

PyObject* stats_dict(const FirewallStats& stats) {
  DictBuilder dict;
  dict.set("checks_total", stats.checks_total)
      .set("injections_detected", stats.injections_detected)
      .set("fast_path_enabled", stats.fast_path)
      .set("deep_path_enabled", stats.deep_path)
      .set("pattern_count", std::uint64_t{Firewall::pattern_count()})
      .set("engine", "tamo");
  return dict.release();
}

// The keys match the attribute names registered for FirewallResult, so to_dict and attribute
// access report the same fields.
PyObject* to_dict(const FirewallOutcome& result) {
  DictBuilder dict;
  dict.set("is_injection", result.is_injection)
      .set("risk_level", result.risk_level)
      .set("matched_patterns", result.matched_patterns)
      .set("heuristic_score", result.heuristic_score)
      .set("heuristic_signals", result.heuristic_signals);
  return dict.release();
}

}  // namespace

template <>
const ClassDef& class_def<Firewall>() {
  // Both tables are function-local statics, built once on the first call and shared by every
  // instance afterwards.
  static const MethodEntry methods[] = {
      method<kCheckParams, Borrow::kExclusive, &check_text, &wrap_result<FirewallOutcome>>(
          "Check text for injection patterns. Returns FirewallResult."),
      method_noargs<Borrow::kShared, &get_stats, &stats_dict>("get_stats", ""),
  };
  static const ClassDef def{
      "TamoFirewall",
      "Fast regex + heuristic injection firewall.",
      methods,
      {},
      constructor<kNewParams, &make_firewall>(),
      &dealloc_instance<Firewall>,
      sizeof(Instance<Firewall>),
  };
  return def;
}

template <>
const ClassDef& class_def<FirewallOutcome>() {
  static const MethodEntry methods[] = {
      result_method_noargs<&to_dict>("to_dict", ""),
  };
  static const AttributeEntry attributes[] = {
      attribute<&FirewallOutcome::is_injection>("is_injection"),
      attribute<&FirewallOutcome::risk_level>("risk_level"),
      attribute<&FirewallOutcome::matched_patterns>("matched_patterns"),
      attribute<&FirewallOutcome::heuristic_score>("heuristic_score"),
      attribute<&FirewallOutcome::heuristic_signals>("heuristic_signals"),
  };
  static const ClassDef def{
      "FirewallResult",
      "Result of a firewall check.",
      methods,
      attributes,
      no_constructor<FirewallOutcome>(),
      &dealloc_instance<FirewallOutcome>,
      sizeof(Instance<FirewallOutcome>),
  };
  return def;
}

}  // namespace veltar::py
