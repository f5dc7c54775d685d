// TamoHashChain: the forensic hash chain as a Python class.
#include <string_view>

#include "forensic/chain_verify.h"
#include "forensic/hash_chain.h"
#include "forensic/sha256.h"
#include "module/binding.h"
#include "module/classes.h"

namespace veltar::py {

using forensic::HashChain;

namespace {

// The `chain` argument, a sequence of (hash, previous hash) tuples of str.
// Its pairs are converted one at a time, in order, and fed to the chain walk
// as they are converted: no text is copied and nothing is stored per pair.
// The walk only compares, and its verdict is read once every pair has been
// converted, so a conversion failure anywhere in the sequence ends the call
// with that failure, exactly as if all pairs were converted before the
// first comparison.
//
// The walk views the UTF-8 forms of the texts of at most three items, and
// this object holds a reference to each: the item fed last and, after the
// first break, the two items around it. A tuple's elements cannot be
// replaced, so the views stay valid while the references are held.
class WalkedChain {
 public:
  const forensic::ChainWalk& walk() const { return walk_; }

  // Converts `item` and feeds it to the walk; takes over the reference.
  void add(Owned item);

 private:
  forensic::ChainWalk walk_;
  // Owned, not std::optional<Owned>: the optional's destructor may be noexcept.
  Owned last_;
  Owned before_break_;
  Owned at_break_;
};

void WalkedChain::add(Owned item) {
  if (!PyTuple_Check(item.get())) raise_wrong_type(item.get(), "PyTuple");
  const Py_ssize_t size = PyTuple_GET_SIZE(item.get());
  if (size != 2) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd", size);
    throw PythonError{};
  }
  const std::string_view hash =
      FromPython<std::string_view>::convert(PyTuple_GET_ITEM(item.get(), 0));
  const std::string_view previous =
      FromPython<std::string_view>::convert(PyTuple_GET_ITEM(item.get(), 1));
  if (walk_.add(hash, previous)) {
    before_break_ = std::move(last_);
    at_break_ = std::move(item);
  } else if (!walk_.broken()) {
    last_ = std::move(item);
  }
}

}  // namespace

template <>
struct FromPython<WalkedChain> {
  // The pairs of a long chain are scattered objects, each a cache miss
  // away: the tuples some steps ahead of the walk are requested, and the
  // texts (header and first bytes) of those a little closer.
  static constexpr Py_ssize_t kPrefetchTuples = 16;
  static constexpr Py_ssize_t kPrefetchTexts = 8;

  static void prefetch(PyObject* const* items, Py_ssize_t at, Py_ssize_t size) {
    if (at + kPrefetchTuples < size) __builtin_prefetch(items[at + kPrefetchTuples]);
    if (at + kPrefetchTexts >= size) return;
    PyObject* ahead = items[at + kPrefetchTexts];
    if (!PyTuple_Check(ahead) || PyTuple_GET_SIZE(ahead) != 2) return;
    for (Py_ssize_t k = 0; k < 2; ++k) {
      const char* text = reinterpret_cast<const char*>(PyTuple_GET_ITEM(ahead, k));
      __builtin_prefetch(text);
      __builtin_prefetch(text + 64);
    }
  }

  static WalkedChain convert(PyObject* object) {
    if (PyUnicode_Check(object)) {
      PyErr_SetString(PyExc_TypeError,
                      "a str cannot be taken as a list of (hash, previous_hash) pairs");
      throw PythonError{};
    }
    if (!PySequence_Check(object)) raise_wrong_type(object, "Sequence");
    // The length is asked before the first item, as the sequence protocol
    // of this call has it, but only as a size hint, which a walk storing
    // nothing per pair does not need: no answer of __len__ can make the call
    // fail. A failing __len__ is forgotten, except for an interrupt or an
    // exit request (anything outside Exception), which is not the
    // sequence's to swallow.
    if (PySequence_Size(object) < 0) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PythonError{};
      PyErr_Clear();
    }
    WalkedChain chain;
    if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
      // What their iterators do, by index: the size and the item array are
      // read anew at every step.
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(object); ++i) {
        PyObject* const* items = PySequence_Fast_ITEMS(object);
        prefetch(items, i, PySequence_Fast_GET_SIZE(object));
        chain.add(Owned(Py_NewRef(items[i])));
      }
      return chain;
    }
    Owned iterator(PyObject_GetIter(object));
    while (PyObject* item = PyIter_Next(iterator.get())) chain.add(Owned(item));
    if (PyErr_Occurred()) throw PythonError{};
    return chain;
  }
};

namespace {

constexpr auto kRecordParams = params("record", "event_id", "data");
constexpr auto kVerifyParams = params("verify_chain", "chain");
constexpr auto kSha256Params = params("sha256", "data");

HashChain make_chain() { return HashChain(); }

// A record made under the borrow, with the argument its dict repeats.
struct Recorded {
  forensic::ChainRecord made;
  Text event_id;
};

Recorded record(HashChain& chain, Text event_id, Text data) {
  return {chain.record(event_id, data), event_id};
}

PyObject* record_dict(const Recorded& recorded) {
  const forensic::ChainRecord& made = recorded.made;
  DictBuilder dict;
  dict.set("hash", made.hash)
      .set("previous_hash", made.previous_hash)
      .set("sequence", made.sequence)
      .set("event_id", recorded.event_id)
      .set("timestamp_iso", made.timestamp_iso)
      .set("timestamp_ms", made.timestamp_ms)
      .set("engine", "tamo");
  return dict.release();
}

// The verdict views into `chain`, which outlives the building of its dict.
forensic::ChainVerdict verify_chain(HashChain&, const WalkedChain& chain) {
  return chain.walk().verdict();
}

PyObject* verdict_dict(const forensic::ChainVerdict& verdict) {
  DictBuilder dict;
  if (verdict.valid) {
    dict.set("valid", true).set("length", std::uint64_t{verdict.length});
  } else {
    dict.set("valid", false)
        .set("broken_at", std::uint64_t{verdict.broken_at})
        .set("expected", verdict.expected)
        .set("found", verdict.found);
  }
  return dict.release();
}

std::string sha256(Text data) { return forensic::sha256_hex(data); }

struct ChainStats {
  std::uint64_t total_records;
  std::uint64_t current_sequence;
};

ChainStats get_stats(const HashChain& chain) {
  return {chain.total_records(), chain.current_sequence()};
}

PyObject* stats_dict(const ChainStats& stats) {
  DictBuilder dict;
  dict.set("total_records", stats.total_records)
      .set("current_sequence", stats.current_sequence)
      .set("engine", "tamo");
  return dict.release();
}

}  // namespace

template <>
const ClassDef& class_def<HashChain>() {
  static const MethodEntry methods[] = {
      method<kRecordParams, Borrow::kExclusive, &record, &record_dict>(
          "Create a new hash-chained record.\n"
          "Returns dict with hash, previous_hash, sequence, timestamp."),
      // The conversion of `chain` may run the caller's Python code (its
      // sequence protocol); it does so under the shared borrow, so that code
      // can read this chain but not record on it.
      method<kVerifyParams, Borrow::kShared, &verify_chain, &verdict_dict,
             Conversion::kUnderBorrow>(
          "Verify a chain of records.\n"
          "Takes a list of (hash, previous_hash) tuples, returns (valid, broken_at)."),
      static_method<HashChain, kSha256Params, &sha256>("Compute SHA-256 hash of arbitrary data."),
      method_noargs<Borrow::kShared, &get_stats, &stats_dict>("get_stats", ""),
  };
  static const ClassDef def{
      "TamoHashChain",
      "SHA-256 hash chain for forensic black box integrity.",
      methods,
      {},
      constructor<kNoParams, &make_chain>(),
      &dealloc_instance<HashChain>,
      sizeof(Instance<HashChain>),
  };
  return def;
}

}  // namespace veltar::py
