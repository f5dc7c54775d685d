// TamoPiiScanner and PiiResult: PII scanning and redaction as Python classes.
#include "module/binding.h"
#include "module/classes.h"
#include "module/utf8_text.h"
#include "pii/pii_scanner.h"

namespace veltar::py {

using pii::PiiOutcome;
using pii::PiiScanner;

namespace {

// Each table yields the text signature "($self, text)"; the one parameter is required, so omitting
// it raises the missing-argument TypeError before the instance is checked.
constexpr auto kRedactParams = params("redact", "text");
constexpr auto kScanParams = params("scan", "text");

PiiScanner make_scanner() { return PiiScanner(); }

// When the converted text owns its UTF-8 buffer, take() moves that buffer into the engine's owned
// entry point; otherwise the engine reads the view, which stays valid for the call.
PiiOutcome redact(PiiScanner& scanner, Utf8Text text) {
  return text.owned() ? scanner.redact_owned(text.take()) : scanner.redact(text.view());
}

PiiOutcome scan(PiiScanner& scanner, Utf8Text text) {
  return text.owned() ? scanner.scan_owned(text.take()) : scanner.scan(text.view());
}

struct ScannerStats {
  std::uint64_t total_scans;
  std::uint64_t total_redactions;
};

// Runs under the shared borrow and copies the two counters into a plain struct, so stats_dict
// allocates only after the borrow is released.
ScannerStats get_stats(const PiiScanner& scanner) {
  return {scanner.total_scans(), scanner.total_redactions()};
}

// pattern_count() is a static of PiiScanner and needs no instance, so it is read here, outside the
// borrow.
PyObject* stats_dict(const ScannerStats& stats) {
  DictBuilder dict;
  dict.set("total_scans", stats.total_scans)
      .set("total_redactions", stats.total_redactions)
      .set("pattern_count", std::uint64_t{PiiScanner::pattern_count()})
      .set("engine", "tamo");
  return dict.release();
}

// Reads only three fields of the result; the per-item details are reached through the details
// attribute instead.
PyObject* to_dict(const PiiOutcome& result) {
  DictBuilder dict;
  dict.set("redacted_text", result.redacted_text)
      .set("count", std::uint64_t{result.count})
      .set("categories", result.categories);
  return dict.release();
}

}  // namespace

template <>
const ClassDef& class_def<PiiScanner>() {
  // redact borrows the scanner exclusively while scan and get_stats share it, so scans may overlap
  // one another, but a call that overlaps a redaction raises the borrow conflict.
  static const MethodEntry methods[] = {
      method<kRedactParams, Borrow::kExclusive, &redact, &wrap_result<PiiOutcome>>(
          "Scan text and redact all PII. Returns PiiResult."),
      method<kScanParams, Borrow::kShared, &scan, &wrap_result<PiiOutcome>>(
          "Scan only \u2014 detect PII without redacting."),
      method_noargs<Borrow::kShared, &get_stats, &stats_dict>("get_stats", ""),
  };
  static const ClassDef def{
      "TamoPiiScanner",
      "High-performance PII scanner using compiled Tamo regex.",
      methods,
      {},
      constructor<kNoParams, &make_scanner>(),
      &dealloc_instance<PiiScanner>,
      sizeof(Instance<PiiScanner>),
  };
  return def;
}

// no_constructor makes PiiResult() raise TypeError; instances are made by wrap_result from a scan
// or redaction outcome.
template <>
const ClassDef& class_def<PiiOutcome>() {
  static const MethodEntry methods[] = {
      result_method_noargs<&to_dict>("to_dict", ""),
  };
  // Each read converts the field afresh under a shared borrow, so two reads give two distinct
  // Python objects.
  static const AttributeEntry attributes[] = {
      attribute<&PiiOutcome::redacted_text>("redacted_text"),
      attribute<&PiiOutcome::count>("count"),
      attribute<&PiiOutcome::categories>("categories"),
      attribute<&PiiOutcome::details>("details"),
  };
  static const ClassDef def{
      "PiiResult",
      "Result of PII scanning.",
      methods,
      attributes,
      no_constructor<PiiOutcome>(),
      &dealloc_instance<PiiOutcome>,
      sizeof(Instance<PiiOutcome>),
  };
  return def;
}

}  // namespace veltar::py
