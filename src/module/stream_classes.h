// The Python face of veltar_stream._native: its class and module function.
#pragma once

#include "module/binding.h"

namespace veltar::py {

// The state behind one PiiRedactionStream (bind_stream.cc).
struct RedactionStream;

template <>
const ClassDef& class_def<RedactionStream>();

// hold_back_limits(): {category: characters} in table order.
PyObject* hold_back_limits(PyObject* module, PyObject* unused);

}  // namespace veltar::py
