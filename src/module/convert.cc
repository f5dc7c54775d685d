#include "module/convert.h"

#include <limits>

namespace veltar::py {
namespace {

// Whether `object` is an instance of numpy's boolean scalar type. Only the
// real type counts, found in the numpy module if it is loaded; numpy is never
// imported here, and while it is not loaded none of its scalars can exist.
bool is_numpy_bool(PyObject* object) {
  Owned name(PyUnicode_InternFromString("numpy"));
  PyObject* numpy = PyImport_GetModule(name.get());
  if (numpy == nullptr) {
    if (PyErr_Occurred()) throw PythonError{};
    return false;
  }
  Owned module(numpy);
  PyObject* type = PyObject_GetAttrString(module.get(), "bool_");
  if (type == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
    PyErr_Clear();
    return false;
  }
  Owned bool_type(type);
  return PyType_Check(type) && Py_IS_TYPE(object, reinterpret_cast<PyTypeObject*>(type));
}

}  // namespace

std::string_view FromPython<std::string_view>::convert_other(PyObject* object) {
  if (!PyUnicode_Check(object)) raise_wrong_type(object, "PyString");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) throw PythonError{};
  return {data, static_cast<std::size_t>(size)};
}

bool FromPython<bool>::convert(PyObject* object) {
  if (object == Py_True) return true;
  if (object == Py_False) return false;
  if (is_numpy_bool(object)) {
    const int truth = PyObject_IsTrue(object);
    if (truth < 0) throw PythonError{};
    return truth != 0;
  }
  raise_wrong_type(object, "PyBool");
}

std::uint64_t FromPython<std::uint64_t>::convert(PyObject* object) {
  Owned index(PyNumber_Index(object));
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError{};
  return value;
}

std::uint32_t FromPython<std::uint32_t>::convert(PyObject* object) {
  Owned index(PyNumber_Index(object));
  const long value = PyLong_AsLong(index.get());
  if (value == -1 && PyErr_Occurred()) throw PythonError{};
  if (value < 0 || static_cast<unsigned long>(value) > std::numeric_limits<std::uint32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    throw PythonError{};
  }
  return static_cast<std::uint32_t>(value);
}

double FromPython<double>::convert(PyObject* object) {
  if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) throw PythonError{};
  return value;
}

void rethrow_as_argument_error(const char* name) {
  if (!PyErr_Occurred() || !PyErr_ExceptionMatches(PyExc_TypeError)) throw PythonError{};
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (type != PyExc_TypeError) {  // a subclass passes unchanged
    PyErr_Restore(type, value, traceback);
    throw PythonError{};
  }
  PyObject* cause = value != nullptr ? PyException_GetCause(value) : nullptr;
  PyObject* message = value != nullptr ? PyObject_Str(value) : nullptr;
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  if (message == nullptr) {
    Py_XDECREF(cause);
    throw PythonError{};
  }
  PyObject* text = PyUnicode_FromFormat("argument '%s': %U", name, message);
  Py_DECREF(message);
  PyObject* error = text != nullptr ? PyObject_CallOneArg(PyExc_TypeError, text) : nullptr;
  Py_XDECREF(text);
  if (error == nullptr) {
    Py_XDECREF(cause);
    throw PythonError{};
  }
  if (cause != nullptr) {
    PyException_SetCause(error, cause);  // steals `cause`
    // Setting a cause also hides the context, as `raise ... from` does; the
    // exception being handled stays visible, as with CPython's own TypeErrors.
    reinterpret_cast<PyBaseExceptionObject*>(error)->suppress_context = 0;
  }
  // Raised here, the error takes the exception being handled as its context.
  PyErr_SetObject(PyExc_TypeError, error);
  Py_DECREF(error);
  throw PythonError{};
}

PyObject* to_python(std::string_view text) {
  return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyObject* to_python(bool flag) { return Py_NewRef(flag ? Py_True : Py_False); }

PyObject* to_python(double number) { return check(PyFloat_FromDouble(number)); }

PyObject* to_python(std::uint64_t number) { return check(PyLong_FromUnsignedLongLong(number)); }

PyObject* to_python(std::int64_t number) { return check(PyLong_FromLongLong(number)); }

PyObject* to_python(std::uint32_t number) { return check(PyLong_FromUnsignedLong(number)); }

}  // namespace veltar::py
