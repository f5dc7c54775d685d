#include "module/errors.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace veltar::py {
namespace {

constexpr const char* kInternalFaultDoc =
    "Raised when the native code called from Python faults.\n"
    "\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so\n"
    "that it is not caught by generic handlers and usually propagates to the\n"
    "top and ends the interpreter. Its one argument is the fault's message.";

// Created on the first fault of the process and kept.
PyObject* internal_fault_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc("veltar_core.InternalFault", kInternalFaultDoc,
                                     PyExc_BaseException, nullptr);
  }
  return type;
}

// References set aside while a C++ exception unwinds, for the guard that
// catches it.
thread_local std::vector<PyObject*> deferred_references;

}  // namespace

#if PY_VERSION_HEX < 0x030C0000
namespace {
// The thread state of the innermost call on this thread. Read on every
// release of a reference: initial-exec keeps that one instruction.
thread_local PyThreadState* call_thread_state __attribute__((tls_model("initial-exec"))) = nullptr;
}  // namespace

PyThreadState* detail::enter_call() {
  return std::exchange(call_thread_state, _PyThreadState_UncheckedGet());
}

void detail::leave_call(PyThreadState* outer_state) { call_thread_state = outer_state; }

bool holds_interpreter_lock() {
  // Outside any call (a deallocator, say) CPython called in with the lock.
  return call_thread_state == nullptr || _PyThreadState_UncheckedGet() == call_thread_state;
}
#endif

void detail::release_last_reference(PyObject* object) {
  if (std::uncaught_exceptions() > 0) {
    try {
      deferred_references.push_back(object);
    } catch (const std::bad_alloc&) {
      // Left alive: a leak is better than a finalizer amid the unwinding.
    }
    return;
  }
  Py_DECREF(object);
}

void release_deferred_references() {
  // A release may run Python code that calls in and sets more aside; each is
  // taken off the list before it is released.
  while (!deferred_references.empty()) {
    PyObject* object = deferred_references.back();
    deferred_references.pop_back();
    Py_DECREF(object);
  }
}

void raise_wrong_type(PyObject* object, const char* expected) {
  PyObject* name = PyType_GetQualName(Py_TYPE(object));
  if (name != nullptr) {
    PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", name, expected);
    Py_DECREF(name);
  }
  throw PythonError{};
}

void raise_borrow_conflict(Borrow wanted) {
  PyErr_SetString(PyExc_RuntimeError,
                  wanted == Borrow::kExclusive ? "Already borrowed" : "Already mutably borrowed");
  throw PythonError{};
}

void set_internal_fault(std::string_view message, const SourceLocation& where) {
  const std::string text =
      message.empty() ? std::string("panic from Tamo code") : std::string(message);
  std::fprintf(stderr, "veltar_core: internal fault at %s:%u in %s: %s\n", where.file_name(),
               static_cast<unsigned>(where.line()), where.function_name(), text.c_str());
  std::fflush(stderr);
  PyObject* type = internal_fault_type();
  if (type == nullptr) return;  // the creation error stays set
  PyObject* value =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (value == nullptr) return;
  PyErr_SetObject(type, value);
  Py_DECREF(value);
}

void set_from_current_exception() {
  try {
    throw;
  } catch (const PythonError&) {
    ensure_error_set();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const Fault& fault) {
    set_internal_fault(fault.message(), fault.where());
  } catch (const std::exception& error) {
    set_internal_fault(error.what(), SourceLocation::current());
  } catch (...) {
    set_internal_fault("", SourceLocation::current());
  }
}

void ensure_error_set() {
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
}

}  // namespace veltar::py
