// The binding layer's failure paths, driven from an embedded interpreter.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <new>
#include <string>
#include <string_view>

#include "common/fault.h"
#include "module/binding.h"

// The module's init function, registered below as a built-in so that importing veltar_core inside
// the embedded interpreter runs it.
extern "C" PyObject* PyInit_veltar_core();

namespace veltar::py {
namespace {

// Starts one interpreter for the whole test program and finalises it after every test has run;
// each test relies on it being live.
class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override {
    // The built-in must be added before the interpreter starts, since CPython reads its table of
    // built-in modules during initialisation; the 0 skips installing signal handlers.
    PyImport_AppendInittab("veltar_core", &PyInit_veltar_core);
    Py_InitializeEx(0);
  }
  void TearDown() override { Py_FinalizeEx(); }
};

// Registered during static initialisation; gtest takes ownership of the environment and calls
// SetUp before the first test.
const auto* const interpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

// The pending exception as (type name, message); clears it.
std::pair<std::string, std::string> take_error() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // PyErr_Fetch hands the three references to this function and clears the error indicator;
  // normalising turns a bare type and value into an exception instance, so that str() of the value
  // gives the message. With no pending error both strings stay empty.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  std::pair<std::string, std::string> result;
  if (type != nullptr) result.first = reinterpret_cast<PyTypeObject*>(type)->tp_name;
  if (value != nullptr) {
    PyObject* text = PyObject_Str(value);
    result.second = PyUnicode_AsUTF8(text);
    Py_DECREF(text);
  }
  // Each fetched reference is owned here; Py_XDECREF tolerates the null ones.
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return result;
}

// A Fault thrown in the callable gives null with an InternalFault set, derived from BaseException
// but not from Exception, so an ordinary except Exception handler does not catch it, plus a report
// on stderr carrying the message and the throwing file's name.
TEST(Guard, FaultBecomesInternalFault) {
  testing::internal::CaptureStderr();
  PyObject* result = guard([]() -> PyObject* { throw Fault("invariant broken"); });
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, nullptr);
  ASSERT_TRUE(PyErr_Occurred());
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_BaseException));
  EXPECT_FALSE(PyErr_ExceptionMatches(PyExc_Exception));
  EXPECT_EQ(take_error(),
            std::make_pair(std::string("InternalFault"), std::string("invariant broken")));
  EXPECT_NE(report.find("invariant broken"), std::string::npos);
  // The Fault is constructed inside the lambda in this file, so its recorded location names
  // binding_test.cc.
  EXPECT_NE(report.find("binding_test.cc"), std::string::npos);
}

// An empty Fault message and a thrown value that is not a standard exception (here an int) both
// get the fixed default text; a std::exception passes its what() text through.
TEST(Guard, FaultWithoutTextAndUnknownExceptions) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(guard([]() -> PyObject* { throw Fault(""); }), nullptr);
  EXPECT_EQ(take_error().second, "panic from Tamo code");
  EXPECT_EQ(guard([]() -> PyObject* { throw 42; }), nullptr);
  EXPECT_EQ(take_error(),
            std::make_pair(std::string("InternalFault"), std::string("panic from Tamo code")));
  EXPECT_EQ(guard([]() -> PyObject* { throw std::runtime_error("odd"); }), nullptr);
  EXPECT_EQ(take_error().second, "odd");
  testing::internal::GetCapturedStderr();
}

// Two faults must share one InternalFault type object, whose docstring mentions BaseException and
// whose base is BaseException itself. The fetched references belong to the test, hence the loop at
// the end.
TEST(Guard, InternalFaultTypeIsCreatedOnceAndDocumented) {
  testing::internal::CaptureStderr();
  guard([]() -> PyObject* { throw Fault("a"); });
  PyObject *type1, *value1, *tb1;
  PyErr_Fetch(&type1, &value1, &tb1);
  guard([]() -> PyObject* { throw Fault("b"); });
  PyObject *type2, *value2, *tb2;
  PyErr_Fetch(&type2, &value2, &tb2);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(type1, type2);
  const char* doc = reinterpret_cast<PyTypeObject*>(type1)->tp_doc;
  ASSERT_NE(doc, nullptr);
  EXPECT_NE(std::string(doc).find("BaseException"), std::string::npos);
  EXPECT_EQ(reinterpret_cast<PyTypeObject*>(type1)->tp_base,
            reinterpret_cast<PyTypeObject*>(PyExc_BaseException));
  for (PyObject* o : {type1, value1, tb1, type2, value2, tb2}) Py_XDECREF(o);
}

TEST(Guard, BadAllocBecomesMemoryError) {
  EXPECT_EQ(guard([]() -> PyObject* { throw std::bad_alloc(); }), nullptr);
  EXPECT_EQ(take_error().first, "MemoryError");
}

// A null result with no exception set, and a PythonError thrown with none set, both leave a
// SystemError saying that no exception was found.
TEST(Guard, FailureWithoutExceptionIsSystemError) {
  EXPECT_EQ(guard([]() -> PyObject* { return nullptr; }), nullptr);
  EXPECT_EQ(take_error(),
            std::make_pair(std::string("SystemError"),
                           std::string("attempted to fetch exception but none was set")));
  EXPECT_EQ(guard([]() -> PyObject* { throw PythonError{}; }), nullptr);
  EXPECT_EQ(take_error().second, "attempted to fetch exception but none was set");
}

// PythonError signals that a Python exception is already pending; the guard leaves that exception
// as it is.
TEST(Guard, PythonErrorKeepsTheSetException) {
  EXPECT_EQ(guard([]() -> PyObject* {
              PyErr_SetString(PyExc_KeyError, "k");
              throw PythonError{};
            }),
            nullptr);
  EXPECT_EQ(take_error().first, "KeyError");
}

// The last reference to an object held by a frame that an exception unwinds
// is given back by the guard, after the unwinding, so that the object's
// finalizer does not run amid it; on a normal exit, at once.
TEST(Guard, LastReferencesOfUnwoundFramesAreReleasedAfterTheUnwinding) {
  PyObject* globals = PyDict_New();
  PyObject* ran = PyRun_String(
      "finalized = []\n"
      "class Noted:\n"
      "    def __del__(self):\n"
      "        finalized.append(1)\n",
      Py_file_input, globals, globals);
  ASSERT_NE(ran, nullptr);
  Py_DECREF(ran);
  // Both lookups return borrowed references, kept alive by globals until it is released at the
  // end.
  PyObject* finalized = PyDict_GetItemString(globals, "finalized");
  PyObject* noted = PyDict_GetItemString(globals, "Noted");
  Py_ssize_t seen = -1;
  // Records how many finalizers have run at the moment the probe is destroyed. It is declared
  // before held in each lambda, so it is destroyed after held, and the value shows whether
  // releasing held ran the finalizer at once.
  struct Probe {
    PyObject* finalized;
    Py_ssize_t& seen;
    ~Probe() { seen = PyList_GET_SIZE(finalized); }
  };
  EXPECT_EQ(guard([&]() -> PyObject* {
              Probe probe{finalized, seen};  // destroyed after `held`
              Owned held(PyObject_CallNoArgs(noted));
              PyErr_SetString(PyExc_KeyError, "k");
              throw PythonError{};
            }),
            nullptr);
  // 0 here and 1 just after guard returned: the Noted instance outlived the frame's destructors,
  // so its last reference was released after the unwinding.
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(PyList_GET_SIZE(finalized), 1);
  EXPECT_EQ(take_error().first, "KeyError");
  EXPECT_EQ(guard([&]() -> PyObject* {
              Probe probe{finalized, seen};
              Owned held(PyObject_CallNoArgs(noted));
              return Py_NewRef(Py_None);
            }),
            Py_None);
  // 2 is the first call's finalizer plus this call's, so on a normal return held's last reference
  // went at once, before probe's destructor ran.
  EXPECT_EQ(seen, 2);
  Py_DECREF(globals);
}

// A thread ended by pthread_exit() inside a call, after it gave up the
// interpreter lock (as CPython ends a daemon thread at exit): the unwinding
// passes the guard, and the reference its frame held is left alone.
struct EndedThread {
  // Borrowed from the test; the thread takes one more reference to it and never gives it back.
  PyObject* object;
  // Set by a local destructor in the thread, which shows that the forced unwinding ran destructors
  // on its way through guard.
  bool unwound_past = false;
};

void* end_inside_a_call(void* argument) {
  auto* ended = static_cast<EndedThread*>(argument);
  struct Mark {
    bool& flag;
    ~Mark() { flag = true; }
  } mark{ended->unwound_past};
  // The thread takes the interpreter lock to make its reference, then gives it up with
  // PyEval_SaveThread before pthread_exit, so the unwinding passes guard while the thread holds no
  // lock and guard must not call into Python.
  PyGILState_Ensure();
  guard([&]() -> PyObject* {
    Owned held(Py_NewRef(ended->object));
    PyEval_SaveThread();
    pthread_exit(nullptr);
  });
  return nullptr;
}

TEST(Guard, ForcedUnwindingPassesWithoutTouchingPython) {
  EndedThread ended{PyList_New(0)};
  // The reference count before the thread runs; the thread adds exactly one.
  const Py_ssize_t base = Py_REFCNT(ended.object);
  pthread_t thread;
  // The main thread gives up the interpreter lock so the new thread can take it; the join waits
  // inside that window.
  Py_BEGIN_ALLOW_THREADS;
  ASSERT_EQ(pthread_create(&thread, nullptr, &end_inside_a_call, &ended), 0);
  pthread_join(thread, nullptr);
  Py_END_ALLOW_THREADS;
  EXPECT_TRUE(ended.unwound_past);
  EXPECT_EQ(Py_REFCNT(ended.object), base + 1);  // left to the process
}

// Any number of shared borrows may be held together; an exclusive one needs none held, and while
// it is held no other borrow of either kind succeeds. Each acquire that succeeded is matched by
// one release of the same kind.
TEST(BorrowFlag, SharedAndExclusiveExcludeEachOther) {
  BorrowFlag flag;
  EXPECT_TRUE(flag.acquire(Borrow::kShared));
  EXPECT_TRUE(flag.acquire(Borrow::kShared));
  EXPECT_FALSE(flag.acquire(Borrow::kExclusive));
  flag.release(Borrow::kShared);
  flag.release(Borrow::kShared);
  EXPECT_TRUE(flag.acquire(Borrow::kExclusive));
  EXPECT_FALSE(flag.acquire(Borrow::kShared));
  EXPECT_FALSE(flag.acquire(Borrow::kExclusive));
  flag.release(Borrow::kExclusive);
  EXPECT_TRUE(flag.acquire(Borrow::kShared));
}

// The argument is the borrow that was refused: an exclusive request reports "Already borrowed" and
// a shared one "Already mutably borrowed", both as RuntimeError.
TEST(BorrowConflict, Messages) {
  EXPECT_EQ(guard([]() -> PyObject* { raise_borrow_conflict(Borrow::kExclusive); }), nullptr);
  EXPECT_EQ(take_error(),
            std::make_pair(std::string("RuntimeError"), std::string("Already borrowed")));
  EXPECT_EQ(guard([]() -> PyObject* { raise_borrow_conflict(Borrow::kShared); }), nullptr);
  EXPECT_EQ(take_error(),
            std::make_pair(std::string("RuntimeError"), std::string("Already mutably borrowed")));
}

// A parameter list gives the text signature, made at compile time, and how
// many leading parameters are required.
constexpr auto kSampleParams =
    params("sample", "first", Param{"second", "0.5"}, Param{"third", "None"});
// Only first lacks a default, so one leading parameter is required.
static_assert(kSampleParams.required() == 1);
static_assert(kSampleParams.defaults_trail());
// The method form puts $self first, the marker CPython text signatures use for the bound object.
static_assert(std::string_view(kSampleParams.method_signature.data()) ==
              "($self, first, second=0.5, third=None)");
static_assert(std::string_view(kSampleParams.plain_signature.data()) ==
              "(first, second=0.5, third=None)");
static_assert(std::string_view(kNoParams.plain_signature.data()) == "()");
static_assert(std::string_view(kNoParams.method_signature.data()) == "($self)");
// A parameter without a default after one with a default breaks the trailing-defaults rule.
static_assert(!params("broken", Param{"first", "1"}, "second").defaults_trail());

// Only its address is needed to fill the attribute table.
PyObject* no_getter(PyObject*, void*) { return nullptr; }

// Classes CPython refuses to make: an attribute name that is not UTF-8.
struct Unmakeable {};
// A second class with the same broken table, so each of the two tests below starts with its own
// TypeSlot still unset.
struct UnmakeableWhileInitialising {};

// A lone 0xFF byte is never valid UTF-8, so CPython fails to decode this attribute name when it
// builds the type.
const AttributeEntry kBrokenAttributes[] = {{"\xff", &no_getter}};

}  // namespace

template <>
const ClassDef& class_def<Unmakeable>() {
  static const ClassDef def{"Unmakeable", "", {}, kBrokenAttributes, {}, nullptr, sizeof(PyObject)};
  return def;
}

template <>
const ClassDef& class_def<UnmakeableWhileInitialising>() {
  static const ClassDef def{
      "UnmakeableWhileInitialising", "", {}, kBrokenAttributes, {}, nullptr, sizeof(PyObject)};
  return def;
}

namespace {

// Outside module initialisation, a failed type creation becomes an InternalFault naming the class,
// and the cached type stays null.
TEST(TypeObject, CreationFailureIsInternalFault) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(
      guard([&]() -> PyObject* { return reinterpret_cast<PyObject*>(type_of<Unmakeable>()); }),
      nullptr);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(take_error(),
            std::make_pair(std::string("InternalFault"),
                           std::string("failed to create type object for Unmakeable")));
  EXPECT_EQ(detail::TypeSlot<Unmakeable>::type, nullptr);
}

// Inside a ModuleInitialisation scope the same failure keeps CPython's own error, here
// UnicodeDecodeError from the attribute name, and nothing is written to stderr; the streamed
// message helps diagnose a mismatch.
TEST(TypeObject, CreationFailureWhileInitialisingIsCPythonsError) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(guard([&]() -> PyObject* {
              ModuleInitialisation scope;
              return reinterpret_cast<PyObject*>(type_of<UnmakeableWhileInitialising>());
            }),
            nullptr);
  const std::string report = testing::internal::GetCapturedStderr();
  const auto [type, message] = take_error();
  EXPECT_EQ(type, "UnicodeDecodeError") << message;
  EXPECT_EQ(report, "");
  EXPECT_EQ(detail::TypeSlot<UnmakeableWhileInitialising>::type, nullptr);
}

// Importing runs the init function once; calling it again must return the same module object. Both
// results are new references, released at the end.
TEST(Module, InitialisesOnceAndReturnsTheSameModule) {
  PyObject* first = PyImport_ImportModule("veltar_core");
  ASSERT_NE(first, nullptr);
  PyObject* second = PyInit_veltar_core();
  EXPECT_EQ(first, second);
  Py_XDECREF(first);
  Py_XDECREF(second);
}

}  // namespace
}  // namespace veltar::py
