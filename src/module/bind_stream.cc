// PiiRedactionStream: streaming redaction as a Python class.
#include <cinttypes>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "module/binding.h"
#include "module/stream_classes.h"
#include "stream/pii_redaction_stream.h"

namespace veltar::py {

// The engine with the values its attributes read, refreshed after each call
// that changes the engine.
struct RedactionStream {
  stream::PiiRedactionStream engine;
  std::uint64_t pending = 0;
  std::uint64_t count = 0;
  // Rebuilt only when the match count changes, which spares copying the vector after a chunk that
  // found nothing new.
  std::vector<std::pair<std::string_view, std::size_t>> details;
  std::uint64_t bytes_scanned = 0;

  // Called only after a call the engine accepted; a refused call changes nothing, so the mirrored
  // values stay correct without it.
  void refresh() {
    pending = engine.pending();
    // Counts only grow: while their sum stays, so does every one of them.
    const std::uint64_t now = engine.count();
    if (now != count) details = engine.details();
    count = now;
    bytes_scanned = engine.bytes_scanned();
  }
};

namespace {

// `max_pending`: None or a non-negative int.
struct MaxPending {
  // Empty for None; handed unchanged to the engine's Options.
  std::optional<std::uint64_t> value;
};

// A chunk as converted before the stream is borrowed: its UTF-8 form, or,
// for an object that is not a str, the object itself, refused by the method,
// which knows the chunk's index.
struct Chunk {
  std::string_view text;
  // The argument itself, a borrowed reference that outlives the call because the caller holds it.
  PyObject* not_text = nullptr;
};

// What feed() and finish() hand back from under the borrow; the Python
// result, or the error, is made from it after the borrow is released.
struct Outcome {
  stream::Released released;
  // Copied under the borrow so the refusal message can quote the limit without touching the engine
  // again.
  std::optional<std::uint64_t> max_pending;
  PyObject* not_text = nullptr;
  std::uint64_t chunk_index = 0;
};

}  // namespace

template <>
struct FromPython<MaxPending> {
  static MaxPending convert(PyObject* object) {
    if (object == Py_None) return {};
    return {FromPython<std::uint64_t>::convert(object)};
  }
};

template <>
struct FromPython<Chunk> {
  static Chunk convert(PyObject* object) {
    // A non-str is kept rather than refused here, because its index comes from the engine, which
    // is only read under the borrow.
    if (!PyUnicode_Check(object)) return {{}, object};
    return {FromPython<std::string_view>::convert(object), nullptr};
  }
};

namespace {

// The default text "None" becomes Py_None, which converts to an empty MaxPending.
constexpr auto kNewParams = params("__new__", Param{"max_pending", "None"});
constexpr auto kFeedParams = params("feed", "text");

RedactionStream make_stream(MaxPending max_pending) {
  stream::PiiRedactionStream::Options options;
  options.max_pending = max_pending.value;
  // The mirrored values start at zero and empty; they are first refreshed by an accepted feed() or
  // finish().
  RedactionStream bound{stream::PiiRedactionStream(options), 0, 0, {}, 0};
  return bound;
}

Outcome feed(RedactionStream& bound, Chunk chunk) {
  // Nothing is fed: the engine's chunks() is read only to name the offending chunk, and the engine
  // is left as it was.
  if (chunk.not_text != nullptr) return {{}, {}, chunk.not_text, bound.engine.chunks()};
  Outcome outcome{bound.engine.feed(chunk.text), bound.engine.max_pending(), nullptr, 0};
  if (outcome.released.refusal == stream::Refusal::kNone) bound.refresh();
  return outcome;
}

Outcome finish(RedactionStream& bound) {
  Outcome outcome{bound.engine.finish(), bound.engine.max_pending(), nullptr, 0};
  if (outcome.released.refusal == stream::Refusal::kNone) bound.refresh();
  return outcome;
}

// Runs after the borrow is released, so the allocations for the error name or the result string
// cannot meet a borrow conflict.
PyObject* build_outcome(Outcome&& outcome) {
  if (outcome.not_text != nullptr) {
    // PyType_GetQualName returns a new reference, which %U formats and which is dropped right
    // after.
    PyObject* name = check(PyType_GetQualName(Py_TYPE(outcome.not_text)));
    PyErr_Format(PyExc_TypeError, "chunk %" PRIu64 " of the stream must be str, not %U",
                 outcome.chunk_index, name);
    Py_DECREF(name);
    return nullptr;
  }
  switch (outcome.released.refusal) {
    case stream::Refusal::kNone:
      return to_python(outcome.released.text);
    case stream::Refusal::kFinished:
      PyErr_SetString(PyExc_ValueError, "the stream is finished");
      return nullptr;
    // Any refusal other than kNone and kFinished is the max_pending one; value_or(0) only guards
    // the formatting when no limit is set.
    default:
      PyErr_Format(PyExc_ValueError,
                   "this chunk would hold back %" PRIu64
                   " characters, more than max_pending=%" PRIu64
                   "; it changed nothing, and finish() still ends the stream",
                   outcome.released.would_hold, outcome.max_pending.value_or(0));
      return nullptr;
  }
}

}  // namespace

template <>
const ClassDef& class_def<RedactionStream>() {
  // Both methods borrow the stream exclusively, so a feed() or finish() that overlaps another call
  // on the same stream raises the borrow conflict instead of interleaving.
  static const MethodEntry methods[] = {
      method<kFeedParams, Borrow::kExclusive, &feed, &build_outcome>(
          "Take the next chunk of the stream and return the redacted text that is now final "
          "(possibly empty).\n\nRaises TypeError for a chunk that is not a str, naming its index; "
          "ValueError after finish() or when more than max_pending characters would be held back. "
          "A refused chunk changes nothing, and finish() still ends the stream after it."),
      method_noargs<Borrow::kExclusive, &finish, &build_outcome>(
          "finish", "End the stream and return the rest of the redacted text."),
  };
  // Each read copies the mirrored field under a shared borrow and converts it after release, so a
  // read during an exclusive call raises the conflict rather than seeing a half-updated engine.
  static const AttributeEntry attributes[] = {
      engine_attribute<&RedactionStream::pending>("pending"),
      engine_attribute<&RedactionStream::count>("count"),
      engine_attribute<&RedactionStream::details>("details"),
      engine_attribute<&RedactionStream::bytes_scanned>("bytes_scanned"),
  };
  static const ClassDef def{
      "PiiRedactionStream",
      "Redacts PII in a text that arrives in chunks.\n\n"
      "Everything returned by feed() and finish(), joined, equals "
      "TamoPiiScanner().redact(text).redacted_text for the whole text, however it is cut, and "
      "after finish() `count` and `details` are those of that redaction. Text is held back only "
      "while a match could still reach into it: `pending` characters, at most the run of e-mail "
      "characters at the end plus the sum of hold_back_limits().",
      methods,
      attributes,
      constructor<kNewParams, &make_stream>(),
      &dealloc_instance<RedactionStream>,
      sizeof(Instance<RedactionStream>),
  };
  return def;
}

PyObject* hold_back_limits(PyObject*, PyObject*) {
  return guard([]() -> PyObject* {
    const std::vector<std::size_t> limits = stream::hold_back_limits();
    const std::vector<stream::DetectorShape>& shapes = stream::detector_shapes();
    PyObject* dict = check(PyDict_New());
    // Pairs the d-th limit with the d-th detector shape's category; a category that repeats keeps
    // the later limit, as PyDict_SetItem overwrites.
    for (std::size_t d = 0; d < shapes.size(); ++d) {
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      // If the key conversion throws, key is still null and XDECREF skips it; if the value
      // conversion throws, only the key exists. Either way the dict is dropped before guard sees
      // the exception.
      try {
        key = to_python(shapes[d].category);
        value = to_python(std::uint64_t{limits[d]});
      } catch (...) {
        Py_XDECREF(key);
        Py_DECREF(dict);
        throw;
      }
      // PyDict_SetItem does not steal references, so key and value are released whatever its
      // status; on failure the Python error is already set when PythonError is thrown.
      const int status = PyDict_SetItem(dict, key, value);
      Py_DECREF(key);
      Py_DECREF(value);
      if (status != 0) {
        Py_DECREF(dict);
        throw PythonError{};
      }
    }
    return dict;
  });
}

}  // namespace veltar::py
