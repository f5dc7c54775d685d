// The entry of veltar_stream._native: the PiiRedactionStream class and
// hold_back_limits().
#include <atomic>
#include <cstdint>

#include "module/binding.h"
#include "module/stream_classes.h"

namespace veltar::py {
namespace {

// As for veltar_core: the type objects are process-wide, so the module
// belongs to the first interpreter that imports it.
std::atomic<std::int64_t> owner_interpreter{-1};
PyObject* initialised_module = nullptr;

PyMethodDef hold_back_limits_def = module_function(
    "hold_back_limits", &hold_back_limits,
    "The most characters each detector can hold back beyond the run of e-mail characters at the "
    "end of a stream, by category, in table order.");

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "veltar_stream._native",
    "Streaming PII redaction.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* initialise() {
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) throw PythonError{};
  std::int64_t expected = -1;
  if (!owner_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "veltar_stream does not support sub-interpreters: it is already loaded in "
                    "another interpreter of this process");
    throw PythonError{};
  }
  if (initialised_module != nullptr) return Py_NewRef(initialised_module);

  ModuleInitialisation scope;
  PyObject* module = check(PyModule_Create2(&module_def, 1013));
  try {
    PyObject* name = check(PyModule_GetNameObject(module));
    PyObject* function = PyCFunction_NewEx(&hold_back_limits_def, module, name);
    Py_DECREF(name);
    check(function);
    const int added = PyModule_AddObjectRef(module, "hold_back_limits", function);
    Py_DECREF(function);
    if (added != 0) throw PythonError{};
    PyTypeObject* type = type_of<RedactionStream>();
    if (PyModule_AddObjectRef(module, "PiiRedactionStream", reinterpret_cast<PyObject*>(type)) !=
        0) {
      throw PythonError{};
    }
  } catch (...) {
    Py_DECREF(module);
    throw;
  }
  initialised_module = Py_NewRef(module);
  return module;
}

}  // namespace
}  // namespace veltar::py

PyMODINIT_FUNC PyInit__native() {
  return veltar::py::guard([]() -> PyObject* { return veltar::py::initialise(); });
}
