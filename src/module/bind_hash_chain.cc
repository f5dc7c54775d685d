// TamoHashChain: the forensic hash chain as a Python class.
#include "forensic/chain_verify.h"
#include "forensic/hash_chain.h"
#include "forensic/sha256.h"
#include "module/binding.h"
#include "module/classes.h"

namespace veltar::py {

using forensic::HashChain;

template <>
inline constexpr const char* kClassName<HashChain> = "TamoHashChain";

namespace {

constexpr ParamList<2> kRecordParams{"record", {"event_id", "data"}, 2};
constexpr ParamList<1> kVerifyParams{"verify_chain", {"chain"}, 1};
constexpr ParamList<1> kSha256Params{"sha256", {"data"}, 1};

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
forensic::ChainVerdict verify_chain(HashChain&, const TextPairs& chain) {
  return forensic::verify_chain(chain);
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
          "($self, event_id, data)",
          "Create a new hash-chained record.\n"
          "Returns dict with hash, previous_hash, sequence, timestamp."),
      // The conversion of `chain` may run the caller's Python code (its
      // sequence protocol); it does so under the shared borrow, so that code
      // can read this chain but not record on it.
      method<kVerifyParams, Borrow::kShared, &verify_chain, &verdict_dict, Conversion::kUnderBorrow>(
          "($self, chain)",
          "Verify a chain of records.\n"
          "Takes a list of (hash, previous_hash) tuples, returns (valid, broken_at)."),
      static_method<HashChain, kSha256Params, &sha256>("(data)",
                                                       "Compute SHA-256 hash of arbitrary data."),
      method_noargs<Borrow::kShared, &get_stats, &stats_dict>("get_stats", ""),
  };
  static const ClassDef def{
      "TamoHashChain",
      "()",
      "SHA-256 hash chain for forensic black box integrity.",
      methods,
      {},
      constructor<kNoParams, &make_chain>(),
      &dealloc_instance<HashChain>,
      sizeof(Instance<HashChain>),
  };
  return def;
}

PyTypeObject* hash_chain_type() { return ensure_type(TypeSlot<HashChain>::type, class_def<HashChain>()); }

}  // namespace veltar::py
