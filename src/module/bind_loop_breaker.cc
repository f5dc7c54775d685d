// TamoLoopBreaker: per-session loop detection as a Python class.
#include "loop_breaker/loop_breaker.h"
#include "module/binding.h"
#include "module/classes.h"
#include "unicode/code_units.h"

namespace veltar::py {

using loop_breaker::LoopBreaker;

// The content of a check. A str with characters beyond ASCII is read as its
// own code units, which the engine lower-cases and cuts directly, so the text
// is never encoded to UTF-8 as a whole: only its terms are, as the engine
// writes them. An ASCII str is its own UTF-8 form, read in place.
struct Content {
  std::string_view utf8;
  loop_breaker::CodeUnits units{nullptr, 0, 0};
};

template <>
struct FromPython<Content> {
  static Content convert(PyObject* object) {
    if (PyUnicode_Check(object) && PyUnicode_IS_COMPACT(object) && !PyUnicode_IS_ASCII(object)) {
      const void* data = PyUnicode_DATA(object);
      const auto count = static_cast<std::size_t>(PyUnicode_GET_LENGTH(object));
      const unsigned width = PyUnicode_KIND(object);
      if (unicode::units_have_utf8_form(data, count, width)) {
        return Content{{}, {data, count, width}};
      }
      // A lone surrogate: CPython's conversion raises its error.
    }
    return Content{FromPython<std::string_view>::convert(object), {nullptr, 0, 0}};
  }
};

namespace {

constexpr auto kNewParams =
    params("__new__", Param{"window_size", "10"}, Param{"similarity_threshold", "0.85"},
           Param{"max_consecutive", "3"});
constexpr auto kCheckParams = params("check", "session_id", "content");
constexpr auto kResetParams = params("reset_session", "session_id");

LoopBreaker make_breaker(std::uint64_t window_size, double similarity_threshold,
                         std::uint32_t max_consecutive) {
  return LoopBreaker(window_size, similarity_threshold, max_consecutive);
}

loop_breaker::LoopCheck check_request(LoopBreaker& breaker, Text session_id, Content content) {
  if (content.units.data != nullptr) return breaker.check(session_id, content.units);
  return breaker.check(session_id, content.utf8);
}

PyObject* check_dict(const loop_breaker::LoopCheck& outcome) {
  DictBuilder dict;
  dict.set("is_loop", outcome.is_loop)
      .set("similarity", outcome.similarity)
      .set("consecutive_similar", outcome.consecutive_similar)
      .set("window_size", outcome.window_size)
      .set("engine", "tamo");
  return dict.release();
}

void reset_session(LoopBreaker& breaker, Text session_id) { breaker.reset_session(session_id); }

struct BreakerStats {
  std::uint64_t total_checks;
  std::uint64_t loops_detected;
  std::uint64_t active_sessions;
  std::uint64_t window_size;
  double similarity_threshold;
};

BreakerStats get_stats(const LoopBreaker& breaker) {
  return {breaker.total_checks(), breaker.loops_detected(), breaker.active_sessions(),
          breaker.window_size(), breaker.similarity_threshold()};
}

PyObject* stats_dict(const BreakerStats& stats) {
  DictBuilder dict;
  dict.set("total_checks", stats.total_checks)
      .set("loops_detected", stats.loops_detected)
      .set("active_sessions", stats.active_sessions)
      .set("window_size", stats.window_size)
      .set("similarity_threshold", stats.similarity_threshold)
      .set("engine", "tamo");
  return dict.release();
}

}  // namespace

template <>
const ClassDef& class_def<LoopBreaker>() {
  static const MethodEntry methods[] = {
      method<kCheckParams, Borrow::kExclusive, &check_request, &check_dict>(
          "Check if a request is part of a reasoning loop.\n"
          "Returns dict with is_loop, similarity, consecutive_count."),
      method<kResetParams, Borrow::kExclusive, &reset_session>("Reset a session's window."),
      method_noargs<Borrow::kShared, &get_stats, &stats_dict>("get_stats", ""),
  };
  static const ClassDef def{
      "TamoLoopBreaker",
      "Loop detection via TF-IDF cosine similarity on sliding window.",
      methods,
      {},
      constructor<kNewParams, &make_breaker>(),
      &dealloc_instance<LoopBreaker>,
      sizeof(Instance<LoopBreaker>),
  };
  return def;
}

}  // namespace veltar::py
