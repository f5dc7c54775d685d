// The Python face of veltar_stream._native: its class and module function.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace veltar::py {

// The PiiRedactionStream class, created on first need; raises CPython's error
// when it cannot be created.
PyTypeObject* redaction_stream_type();

// hold_back_limits(): {category: characters} in table order.
PyObject* hold_back_limits(PyObject* module, PyObject* unused);

}  // namespace veltar::py
