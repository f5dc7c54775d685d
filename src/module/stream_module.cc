// The entry of veltar_stream._native: the PiiRedactionStream class and
// hold_back_limits().
#include "module/binding.h"
#include "module/module_entry.h"
#include "module/stream_classes.h"

namespace veltar::py {
namespace {

PyMethodDef hold_back_limits_def = module_function(
    "hold_back_limits", &hold_back_limits,
    "The most characters each detector can hold back beyond the run of e-mail characters at the "
    "end of a stream, by category, in table order.");

// The full dotted name, as the package imports it; entry below names only "veltar_stream" in its
// ImportError.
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

// __all__ ends up as hold_back_limits, then the stream class.
void fill(PyObject* module) {
  add_function(module, &hold_back_limits_def);
  add_class(module, type_of<RedactionStream>());
}

ModuleEntry entry{&module_def, "veltar_stream", &fill};

}  // namespace
}  // namespace veltar::py

// The init symbol takes the last part of the dotted name, hence PyInit__native.
PyMODINIT_FUNC PyInit__native() {
  return veltar::py::guard([]() -> PyObject* { return veltar::py::initialise(veltar::py::entry); });
}
