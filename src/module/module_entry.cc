// Extension module objects: see module_entry.h.
#include "module/module_entry.h"

namespace veltar::py {
namespace {

// Appends `name` to the module's __all__ (creating the list if the module
// has none) and sets the attribute. Steals `value`.
void add_under_name(PyObject* module, PyObject* name, PyObject* value) {
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  PyObject* all = PyDict_GetItemString(dict, "__all__");
  if (all == nullptr) {
    all = PyList_New(0);
    if (all == nullptr || PyDict_SetItemString(dict, "__all__", all) != 0) {
      Py_XDECREF(all);
      Py_DECREF(value);
      throw PythonError{};
    }
    Py_DECREF(all);  // the module's dict holds it
  }
  const bool ok = PyList_Append(all, name) == 0 && PyObject_SetAttr(module, name, value) == 0;
  Py_DECREF(value);
  if (!ok) throw PythonError{};
}

}  // namespace

void add_function(PyObject* module, PyMethodDef* def) {
  PyObject* module_name = check(PyModule_GetNameObject(module));
  PyObject* function = PyCFunction_NewEx(def, module, module_name);
  Py_DECREF(module_name);
  check(function);
  PyObject* name = PyObject_GetAttrString(function, "__name__");
  if (name == nullptr || !PyUnicode_Check(name)) {
    if (name != nullptr) PyErr_SetString(PyExc_TypeError, "__name__ must be a str");
    Py_XDECREF(name);
    Py_DECREF(function);
    throw PythonError{};
  }
  try {
    add_under_name(module, name, function);
  } catch (...) {
    Py_DECREF(name);
    throw;
  }
  Py_DECREF(name);
}

void add_class(PyObject* module, PyTypeObject* type) {
  PyObject* name = check(PyType_GetName(type));
  Py_INCREF(type);
  try {
    add_under_name(module, name, reinterpret_cast<PyObject*>(type));
  } catch (...) {
    Py_DECREF(name);
    throw;
  }
  Py_DECREF(name);
}

PyObject* initialise(ModuleEntry& entry) {
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) throw PythonError{};
  std::int64_t expected = -1;
  if (!entry.owner_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_Format(PyExc_ImportError,
                 "%s does not support sub-interpreters: it is already loaded in another "
                 "interpreter of this process",
                 entry.name);
    throw PythonError{};
  }
  if (entry.module != nullptr) return Py_NewRef(entry.module);

  ModuleInitialisation scope;
  PyObject* module = check(PyModule_Create2(entry.def, PYTHON_API_VERSION));
  try {
    entry.fill(module);
  } catch (...) {
    Py_DECREF(module);
    throw;
  }
  entry.module = Py_NewRef(module);
  return module;
}

}  // namespace veltar::py
