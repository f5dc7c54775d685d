// Extension module objects: the single-phase initialisation shared by every
// extension module of the distribution, and the registration of functions
// and classes under names listed in the module's __all__.
#pragma once

#include <atomic>
#include <cstdint>

#include "module/binding.h"

namespace veltar::py {

// One extension module. Its type objects are process-wide, so the module
// belongs to the first interpreter whose import of it succeeds: importing it
// again in that interpreter returns the same module object, and an import in
// any other interpreter raises ImportError "<name> does not support
// sub-interpreters: it is already loaded in another interpreter of this
// process". An interpreter that refuses single-phase modules (an isolated
// sub-interpreter) gets CPython's ImportError "module <name> does not support
// loading in subinterpreters" before anything is claimed or made.
struct ModuleEntry {
  PyModuleDef* def;
  const char* name;
  // Adds the module's functions and classes; raises on failure.
  void (*fill)(PyObject* module);
  // The interpreter that first initialised the module (-1: none yet), and the
  // module object once an initialisation has completed. Both live for the
  // process.
  std::atomic<std::int64_t> owner_interpreter{-1};
  PyObject* module = nullptr;
};

// Initialises `entry`'s module as described above, inside a
// ModuleInitialisation scope. Returns a new reference or raises.
PyObject* initialise(ModuleEntry& entry);

// Binds `def` to `module` as a builtin function and adds it under its
// __name__, appended to __all__. Raises on failure.
void add_function(PyObject* module, PyMethodDef* def);

// Adds `type` under its name, appended to __all__. Raises on failure.
void add_class(PyObject* module, PyTypeObject* type);

}  // namespace veltar::py
