// A str argument as UTF-8, encoded by the binding itself when CPython holds
// no UTF-8 form of it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "module/convert.h"
#include "unicode/code_units.h"

namespace veltar::py {

// A str argument as UTF-8. Read in place when the str holds its UTF-8 form
// (an ASCII str, or one whose UTF-8 form CPython has kept), else encoded
// here from the str's own characters: most texts an engine sees are new
// objects, and CPython's conversion would encode them into a bytes object,
// copy that onto the str, and leave the engine to copy it once more.
// Anything else (a str subclass, a non-str, a str holding a lone surrogate)
// goes through FromPython<std::string_view>, so its errors are CPython's.
class Utf8Text {
 public:
  Utf8Text(const char* data, std::size_t size) : data_(data), size_(size) {}
  explicit Utf8Text(std::string owned) : owned_(std::move(owned)) {}
  std::string_view view() const {
    return owned_ ? std::string_view(*owned_) : std::string_view(data_, size_);
  }
  // Whether the text was encoded here, and the encoded text, once.
  bool owned() const { return owned_.has_value(); }
  std::string&& take() { return std::move(*owned_); }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  // Held only when encoded here, so that a text read in place moves and
  // dies without touching a string.
  std::optional<std::string> owned_;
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

}  // namespace veltar::py
