// Extension module objects: see module_entry.h.
#include "module/module_entry.h"

namespace veltar::py {
namespace {

// Appends `name` to the module's __all__ (creating the list if the module
// has none) and sets the attribute to `value`.
void add_under_name(PyObject* module, PyObject* name, PyObject* value) {
  PyObject* dict = PyModule_GetDict(module);              // borrowed
  PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
  if (all == nullptr) {
    Owned created(PyList_New(0));
    if (PyDict_SetItemString(dict, "__all__", created.get()) != 0) throw PythonError{};
    all = created.get();  // the module's dict holds it
  }
  if (PyList_Append(all, name) != 0 || PyObject_SetAttr(module, name, value) != 0) {
    throw PythonError{};
  }
}

// Whether CPython refuses a single-phase module in `interp`. 3.12 decides
// only after the init function returned, by the interpreter's
// check_multi_interp_extensions setting unless _imp's override says
// otherwise; from 3.13 on the init function runs in the main interpreter,
// whichever interpreter imports, and the refusal follows there.
bool refuses_single_phase_modules([[maybe_unused]] PyInterpreterState* interp) {
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
  if (interp == PyInterpreterState_Main()) return false;
  // The override is read by setting it and putting it back, as _imp offers
  // no other way.
  Owned imp(PyImport_ImportModule("_imp"));
  PyObject* found = PyObject_GetAttrString(imp.get(), "_override_multi_interp_extensions_check");
  if (found == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
    PyErr_Clear();
  } else {
    Owned override_check(found);
    Owned zero(PyLong_FromLong(0));
    Owned previous(PyObject_CallOneArg(override_check.get(), zero.get()));
    Owned restored(PyObject_CallOneArg(override_check.get(), previous.get()));
    const long value = PyLong_AsLong(previous.get());
    if (value == -1 && PyErr_Occurred()) throw PythonError{};
    if (value != 0) return value > 0;
  }
  return _PyInterpreterState_HasFeature(interp, Py_RTFLAGS_MULTI_INTERP_EXTENSIONS) != 0;
#else
  return false;
#endif
}

}  // namespace

void add_function(PyObject* module, PyMethodDef* def) {
  Owned module_name(PyModule_GetNameObject(module));
  Owned function(PyCFunction_NewEx(def, module, module_name.get()));
  Owned name(PyObject_GetAttrString(function.get(), "__name__"));
  if (!PyUnicode_Check(name.get())) {
    PyErr_SetString(PyExc_TypeError, "__name__ must be a str");
    throw PythonError{};
  }
  add_under_name(module, name.get(), function.get());
}

void add_class(PyObject* module, PyTypeObject* type) {
  Owned name(PyType_GetName(type));
  add_under_name(module, name.get(), reinterpret_cast<PyObject*>(type));
}

PyObject* initialise(ModuleEntry& entry) {
  PyInterpreterState* interp = PyInterpreterState_Get();
  // An interpreter that will refuse the module neither claims it nor makes
  // anything of it: objects it made would die with it, and its claim would
  // shut every other interpreter out.
  if (refuses_single_phase_modules(interp)) {
    PyErr_Format(PyExc_ImportError, "module %s does not support loading in subinterpreters",
                 entry.def->m_name);
    throw PythonError{};
  }
  const std::int64_t id = PyInterpreterState_GetID(interp);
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
  Owned module(PyModule_Create2(entry.def, PYTHON_API_VERSION));
  entry.fill(module.get());
  entry.module = Py_NewRef(module.get());
  return module.release();
}

}  // namespace veltar::py
