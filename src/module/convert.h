// Conversions between Python objects and native values.
//
// Python to native: `convert_argument<T>(name, object)` converts one parsed
// argument; a TypeError of the conversion becomes "argument '<name>': ..."
// (its __cause__ is the conversion error's own cause, its __context__ the
// exception being handled, not suppressed), every other error passes
// unchanged.
//
// Native to Python: `to_python(value)` returns a new reference.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "module/errors.h"

namespace veltar::py {

// A str argument, read in place from the object's UTF-8 form.
using Text = std::string_view;

// An owned reference (or none), given back on scope exit through
// release_reference(). Giving it back may run Python code (a finalizer),
// which may end the thread, so the destructor lets that unwinding through.
class Owned {
 public:
  Owned() = default;
  explicit Owned(PyObject* object) : object_(check(object)) {}
  ~Owned() noexcept(false) { release_reference(object_); }
  Owned(Owned&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned& operator=(Owned&& other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  PyObject* get() const { return object_; }
  // Gives up the reference to the caller.
  PyObject* release() { return std::exchange(object_, nullptr); }

 private:
  PyObject* object_ = nullptr;
};

template <class T>
struct FromPython;

template <>
struct FromPython<std::string_view> {
  static std::string_view convert(PyObject* object) {
    // A compact ASCII str (most texts) holds its UTF-8 form in place.
    if (PyUnicode_Check(object) && PyUnicode_IS_COMPACT_ASCII(object)) {
      return {static_cast<const char*>(PyUnicode_DATA(object)),
              static_cast<std::size_t>(PyUnicode_GET_LENGTH(object))};
    }
    return convert_other(object);
  }
  static std::string_view convert_other(PyObject* object);
};
template <>
struct FromPython<bool> {
  static bool convert(PyObject* object);
};
template <>
struct FromPython<std::uint64_t> {
  static std::uint64_t convert(PyObject* object);
};
template <>
struct FromPython<std::uint32_t> {
  static std::uint32_t convert(PyObject* object);
};
template <>
struct FromPython<double> {
  static double convert(PyObject* object);
};

// Replaces the pending TypeError (exactly that class) by the argument error
// naming `name`; leaves any other pending error as it is. Always throws.
[[noreturn]] void rethrow_as_argument_error(const char* name);

template <class T>
T convert_argument(const char* name, PyObject* object) {
  try {
    return FromPython<T>::convert(object);
  } catch (const PythonError&) {
    rethrow_as_argument_error(name);
  }
}

// ---------------------------------------------------------------------------
// Native to Python

PyObject* to_python(std::string_view text);
inline PyObject* to_python(const std::string& text) { return to_python(std::string_view(text)); }
inline PyObject* to_python(const char* text) { return to_python(std::string_view(text)); }
PyObject* to_python(bool flag);
PyObject* to_python(double number);
PyObject* to_python(std::uint64_t number);
PyObject* to_python(std::int64_t number);
PyObject* to_python(std::uint32_t number);
inline PyObject* to_python(PyObject* object) { return check(object); }

template <class A, class B>
PyObject* to_python(const std::pair<A, B>& pair);

template <class T>
PyObject* to_python(const std::vector<T>& items) {
  Owned list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_python(items[i]));
  }
  return list.release();
}

template <class A, class B>
PyObject* to_python(const std::pair<A, B>& pair) {
  Owned first(to_python(pair.first));
  Owned second(to_python(pair.second));
  PyObject* tuple = check(PyTuple_New(2));
  PyTuple_SET_ITEM(tuple, 0, first.release());
  PyTuple_SET_ITEM(tuple, 1, second.release());
  return tuple;
}

// Builds a dict whose keys keep the order in which they are set.
class DictBuilder {
 public:
  DictBuilder() : dict_(PyDict_New()) {}

  template <class T>
  DictBuilder& set(const char* key, const T& value) {
    Owned object(to_python(value));
    if (PyDict_SetItemString(dict_.get(), key, object.get()) != 0) throw PythonError{};
    return *this;
  }

  // Gives up ownership of the finished dict.
  PyObject* release() { return dict_.release(); }

 private:
  Owned dict_;
};

}  // namespace veltar::py
