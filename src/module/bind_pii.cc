// TamoPiiScanner and PiiResult: PII scanning and redaction as Python classes.
#include "module/binding.h"
#include "module/classes.h"
#include "pii/pii_scanner.h"
#include "unicode/code_units.h"

namespace veltar::py {

// A str argument as UTF-8. Read in place when the str holds its UTF-8 form
// (an ASCII str, or one whose UTF-8 form CPython has kept), else encoded
// here from the str's own characters: most texts a scanner sees are new
// objects, and CPython's conversion would encode them into a bytes object,
// copy that onto the str, and leave the scanner to copy it once more.
class Utf8Text {
 public:
  Utf8Text(const char* data, std::size_t size) : data_(data), size_(size) {}
  explicit Utf8Text(std::string owned) : owned_(std::move(owned)), is_owned_(true) {}
  std::string_view view() const {
    return is_owned_ ? std::string_view(owned_) : std::string_view(data_, size_);
  }
  // Whether the text was encoded here, and the encoded text, once.
  bool owned() const { return is_owned_; }
  std::string&& take() { return std::move(owned_); }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  std::string owned_;
  bool is_owned_ = false;
};

template <>
struct FromPython<Utf8Text> {
  static Utf8Text convert(PyObject* object) {
    if (PyUnicode_Check(object) && PyUnicode_IS_COMPACT(object) && !PyUnicode_IS_ASCII(object) &&
        reinterpret_cast<PyCompactUnicodeObject*>(object)->utf8 == nullptr) {
      std::string owned;
      if (unicode::append_utf8_from_units(owned, PyUnicode_DATA(object),
                                          static_cast<std::size_t>(PyUnicode_GET_LENGTH(object)),
                                          PyUnicode_KIND(object))) {
        return Utf8Text(std::move(owned));
      }
      // A lone surrogate: CPython's conversion raises its error.
    }
    const std::string_view text = FromPython<std::string_view>::convert(object);
    return Utf8Text(text.data(), text.size());
  }
};

using pii::PiiOutcome;
using pii::PiiScanner;

namespace {

constexpr auto kRedactParams = params("redact", "text");
constexpr auto kScanParams = params("scan", "text");

PiiScanner make_scanner() { return PiiScanner(); }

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

ScannerStats get_stats(const PiiScanner& scanner) {
  return {scanner.total_scans(), scanner.total_redactions()};
}

PyObject* stats_dict(const ScannerStats& stats) {
  DictBuilder dict;
  dict.set("total_scans", stats.total_scans)
      .set("total_redactions", stats.total_redactions)
      .set("pattern_count", std::uint64_t{PiiScanner::pattern_count()})
      .set("engine", "tamo");
  return dict.release();
}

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

template <>
const ClassDef& class_def<PiiOutcome>() {
  static const MethodEntry methods[] = {
      result_method_noargs<&to_dict>("to_dict", ""),
  };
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
