// The module entry: initialisation, the two module functions and the
// registration of the classes.
#include <string_view>
#include <vector>

#include "module/binding.h"
#include "module/classes.h"
#include "module/module_entry.h"

namespace veltar::py {
namespace {

// One version string, so version() and the "version" key of engine_info() always agree.
constexpr const char* kVersion = "0.9.0";

PyObject* version(PyObject*, PyObject*) {
  return guard([]() -> PyObject* { return to_python(kVersion); });
}

PyObject* engine_info(PyObject*, PyObject*) {
  return guard([]() -> PyObject* {
    // Built on the first call and kept for the process; later calls only copy it into a new dict.
    static const std::vector<std::string_view> modules = {"firewall", "pii", "loop_breaker",
                                                          "forensic"};
    DictBuilder dict;
    dict.set("engine", "tamo").set("version", kVersion).set("modules", modules);
    return dict.release();
  });
}

PyMethodDef version_def =
    module_function("version", &version, "Returns the version of the Tamo core engine.");
PyMethodDef engine_info_def =
    module_function("engine_info", &engine_info, "Returns engine info for diagnostics.");

// An m_size of 0 and no slots make this a single-phase module, the kind initialise() claims for
// one interpreter.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "veltar_core",
    "Veltar Core Python module.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// initialise() calls this once per module object; each add appends to __all__, so it lists the two
// functions, then the classes, in this order.
void fill(PyObject* module) {
  add_function(module, &version_def);
  add_function(module, &engine_info_def);
  add_class(module, type_of<firewall::Firewall>());
  add_class(module, type_of<firewall::FirewallOutcome>());
  add_class(module, type_of<pii::PiiScanner>());
  add_class(module, type_of<pii::PiiOutcome>());
  add_class(module, type_of<loop_breaker::LoopBreaker>());
  add_class(module, type_of<forensic::HashChain>());
}

// Process-wide: it keeps the owning interpreter and the module, so a repeated import there returns
// the same object.
ModuleEntry entry{&module_def, "veltar_core", &fill};

}  // namespace
}  // namespace veltar::py

// CPython finds this by the module name, so it must stay PyInit_ followed by "veltar_core".
PyMODINIT_FUNC PyInit_veltar_core() {
  return veltar::py::guard([]() -> PyObject* { return veltar::py::initialise(veltar::py::entry); });
}
