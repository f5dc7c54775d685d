// Failures on the road of a call, and the guard that turns every one of them
// into a Python exception.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <exception>
#include <new>
#include <string_view>
#include <utility>

#include "common/fault.h"
#include "common/source_location.h"
#include "module/borrow.h"

namespace veltar::py {

// Thrown after a Python exception has been set (or should have been: the
// guard raises SystemError when none is).
struct PythonError {};

// Returns `object`, or throws PythonError when it is null.
inline PyObject* check(PyObject* object) {
  if (object == nullptr) throw PythonError{};
  return object;
}

// Raises TypeError "'<qualname of type(object)>' object cannot be converted to '<expected>'".
[[noreturn]] void raise_wrong_type(PyObject* object, const char* expected);

// Raises RuntimeError "Already borrowed" / "Already mutably borrowed".
[[noreturn]] void raise_borrow_conflict(Borrow wanted);

// Writes the fault's message and location to standard error and sets
// InternalFault with the message ("panic from Tamo code" when it is empty).
void set_internal_fault(std::string_view message, const SourceLocation& where);

// Sets the exception that corresponds to the C++ exception being handled.
// May run Python code (creating the exception can start a collection).
void set_from_current_exception();

// Ensures a failure leaves an exception set.
void ensure_error_set();

// Python code that a call runs (a sequence's __getitem__, an __index__, a
// finalizer started by an allocation) can end the thread: CPython ends a
// daemon thread that asks for the interpreter lock while the interpreter
// finalises with pthread_exit(), whose forced unwinding runs the cleanups of
// every native frame on the way up, without the interpreter lock and, from
// 3.12 on, without a thread state. So on every road between CPython and
// Python code the module calls:
//  - no frame is noexcept and no catch-all keeps the unwinding (a frame may
//    catch abi::__forced_unwind only to rethrow it): a destructor that may
//    run Python code is noexcept(false);
//  - a reference held by a native frame is given back through
//    release_reference(), which touches nothing of Python without the lock.

namespace detail {

#if PY_VERSION_HEX < 0x030C0000
// Before 3.12 the attached thread state is one per process (the lock's
// holder), so each call records its own on entry to tell it apart.
PyThreadState* enter_call();                  // returns the outer call's
void leave_call(PyThreadState* outer_state);  // restores it

class CallThreadState {
 public:
  CallThreadState() : outer_(enter_call()) {}
  ~CallThreadState() { leave_call(outer_); }
  CallThreadState(const CallThreadState&) = delete;
  CallThreadState& operator=(const CallThreadState&) = delete;

 private:
  PyThreadState* outer_;
};
#else
// From 3.12 on the attached thread state is per thread: a thread has one
// exactly while it holds the lock, and there is nothing to record.
struct CallThreadState {};
#endif

// Gives back a reference that may be the last one; see release_reference().
void release_last_reference(PyObject* object);

}  // namespace detail

// Whether the running thread holds the interpreter lock.
#if PY_VERSION_HEX >= 0x030D0000
inline bool holds_interpreter_lock() { return PyThreadState_GetUnchecked() != nullptr; }
#elif PY_VERSION_HEX >= 0x030C0000
inline bool holds_interpreter_lock() { return _PyThreadState_UncheckedGet() != nullptr; }
#else
bool holds_interpreter_lock();
#endif

// Gives back a reference held by a native frame (null is ignored). Without
// the interpreter lock (the thread is being ended) the reference is left to
// the dying process. The last reference to an object, whose release runs its
// deallocation and maybe Python code (a finalizer), is set aside while a C++
// exception unwinds, and given back by the guard that catches it: no Python
// code starts in the middle of an unwinding.
inline void release_reference(PyObject* object) {
  if (object == nullptr || !holds_interpreter_lock()) return;
  if (Py_REFCNT(object) > 1) {
    Py_DECREF(object);  // only counts down
    return;
  }
  detail::release_last_reference(object);
}

// Gives back the references set aside by release_reference().
void release_deferred_references();

// Runs `body` and returns its result, or null with the matching Python
// exception set if it failed in any way. Nothing escapes into CPython but the
// forced unwinding that ends the thread.
// The forced unwinding is no C++ object: catching it binds a reference to
// null, which the undefined-behaviour sanitizer would report.
#if defined(__clang__)
#define VELTAR_NO_SANITIZE_UNDEFINED __attribute__((no_sanitize("undefined")))
#else
#define VELTAR_NO_SANITIZE_UNDEFINED __attribute__((no_sanitize_undefined))
#endif
template <class Body>
VELTAR_NO_SANITIZE_UNDEFINED auto guard(Body&& body) -> decltype(body()) {
  [[maybe_unused]] detail::CallThreadState thread_state;
  try {
    auto result = body();
    if (result == nullptr) ensure_error_set();
    return result;
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended; it must be let through
  } catch (...) {
    release_deferred_references();
    set_from_current_exception();
    return nullptr;
  }
}

}  // namespace veltar::py
