// The binding layer: the one road by which every Python call reaches an engine.
//
// A Python class is described by tables (methods, attributes, constructor)
// whose entries are made from plain C++ functions taking the engine and native
// arguments and returning native values. The templates below parse the
// arguments, check the instance, convert each parameter, borrow the instance
// only while the function runs, build the Python result after the borrow is
// released and give everything back on every exit path. No class binding
// touches argument parsing or error handling itself.
//
// Why the borrow is held so briefly: any allocation of a Python object may
// start a garbage-collector pass, whose finalizers run Python code and may
// release the interpreter lock; that code, or another thread, may call the
// same object. Converting arguments and building results allocate, so they
// happen outside the borrow, and a conflict means a real overlap of two
// operations on one engine, never an unlucky collection.
//
// This is the only directory of the project that includes Python.h.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <new>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "module/borrow.h"
#include "module/convert.h"
#include "module/errors.h"

namespace veltar::py {

// ---------------------------------------------------------------------------
// Parameter lists

// One parameter: its name and, for a parameter that may be omitted, the
// Python text of its default ("10", "0.85", "True", "None"). The parser
// applies the default, and the text signature shows it as written here.
struct Param {
  constexpr Param(const char* name, const char* default_text = nullptr)
      : name(name), default_text(default_text) {}
  const char* name;
  const char* default_text;  // nullptr: required
};

// Room for a text signature, the closing NUL included.
inline constexpr std::size_t kSignatureCapacity = 128;
using SignatureText = std::array<char, kSignatureCapacity>;

// The text signature of `params`: "($self, a, b=1)" with `with_self` (a
// method), "(a, b=1)" without (a static method or a constructor). A text
// longer than the room stops compilation.
template <std::size_t N>
constexpr SignatureText signature_text(const std::array<Param, N>& params, bool with_self) {
  SignatureText text{};
  std::size_t at = 0;
  const auto append = [&](const char* part) {
    for (std::size_t i = 0; part[i] != '\0'; ++i) {
      if (at + 1 >= text.size()) throw "a text signature is longer than kSignatureCapacity";
      text[at++] = part[i];
    }
  };
  append("(");
  if (with_self) append("$self");
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0 || with_self) append(", ");
    append(params[i].name);
    if (params[i].default_text != nullptr) {
      append("=");
      append(params[i].default_text);
    }
  }
  append(")");
  return text;
}

// The parameters of one callable in positional order. `method` is the method
// name, "__new__" for a constructor; with the class name it makes the display
// name of messages. The required parameters lead.
template <std::size_t N>
struct ParamList {
  const char* method;
  std::array<Param, N> params;
  // Held in this table object, its unit's own, so no other unit's text can merge with it.
  SignatureText method_signature;
  SignatureText plain_signature;

  constexpr std::size_t required() const {
    std::size_t count = 0;
    while (count < N && params[count].default_text == nullptr) ++count;
    return count;
  }
  constexpr bool defaults_trail() const {
    for (std::size_t i = required(); i < N; ++i) {
      if (params[i].default_text == nullptr) return false;
    }
    return true;
  }
};

// params("check", "session_id", Param{"window_size", "10"}): a bare name is a
// required parameter.
template <class... P>
constexpr ParamList<sizeof...(P)> params(const char* method, P... each) {
  const std::array<Param, sizeof...(P)> list{Param(each)...};
  return {method, list, signature_text(list, true), signature_text(list, false)};
}

// When a method converts its arguments. Normally before it borrows the
// instance (after the instance's type is checked); a method whose conversion
// is part of the operation the borrow covers converts under it.
enum class Conversion { kBeforeBorrow, kUnderBorrow };

// Places positional and keyword arguments into `slots` (borrowed references).
// An omitted parameter gets the object its default text makes, made once and
// kept for the process, so no slot is left empty. Raises the argument-parsing
// TypeErrors.
struct ParseTarget {
  const char* class_name;  // nullptr for a module function
  const char* method;
  const Param* params;
  std::size_t count;
  std::size_t required;
};
void parse_fastcall(const ParseTarget& target, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** slots);
void parse_tuple_dict(const ParseTarget& target, PyObject* args, PyObject* kwargs,
                      PyObject** slots);

// A module function without parameters, for PyCFunction_NewEx: its docstring
// carries the text signature "()" after the name. The docstring is kept for
// the process.
PyMethodDef module_function(const char* name, PyCFunction function, const char* body);

// ---------------------------------------------------------------------------
// Classes

// Instance layout: the object header, the engine state, the borrow flag.
template <class Engine>
struct Instance {
  PyObject_HEAD Engine engine;
  BorrowFlag borrow;
};

struct MethodEntry {
  const char* name;
  PyCFunction function;
  int flags;
  const char* signature;  // text signature, e.g. "($self, text)"
  const char* body;       // docstring body; "" for none
};

struct AttributeEntry {
  const char* name;
  getter get;
};

struct ConstructorEntry {
  newfunc function;       // nullptr: CPython's own refusal
  const char* signature;  // text signature, nullptr for a class without a constructor
};

// Everything CPython needs to make one heap type.
struct ClassDef {
  const char* name;  // the class name
  const char* body;  // class docstring body
  std::span<const MethodEntry> methods;
  std::span<const AttributeEntry> attributes;
  ConstructorEntry constructor;
  destructor dealloc;
  Py_ssize_t basic_size;
};

// Each engine type bound to Python describes its class by specialising this;
// the class name is the one of the description.
template <class Engine>
const ClassDef& class_def();

// While a module initialises, a type that cannot be made fails the
// initialisation with CPython's own error. At any other time the failure is
// the binding's fault: CPython's error is printed and InternalFault "failed to
// create type object for <name>" is raised. One scope per initialisation.
class ModuleInitialisation {
 public:
  ModuleInitialisation();
  ~ModuleInitialisation();
  ModuleInitialisation(const ModuleInitialisation&) = delete;
  ModuleInitialisation& operator=(const ModuleInitialisation&) = delete;

 private:
  bool outer_;
};

namespace detail {

// Makes the immutable heap type "builtins.<name>" (no subclassing, no
// __dict__) into `slot` unless it is already there; raises as described above.
PyTypeObject* make_type(PyTypeObject*& slot, const ClassDef& def);

template <class Engine>
struct TypeSlot {
  static inline PyTypeObject* type = nullptr;
};

}  // namespace detail

// The process-wide type object of the class bound to `Engine`, made on first
// need and kept for the life of the process (a borrowed reference).
template <class Engine>
PyTypeObject* type_of() {
  return detail::make_type(detail::TypeSlot<Engine>::type, class_def<Engine>());
}

template <class Engine>
void dealloc_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* instance = reinterpret_cast<Instance<Engine>*>(self);
  instance->borrow.~BorrowFlag();
  instance->engine.~Engine();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(&PyBaseObject_Type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// Allocates an instance of `type` and moves `engine` into it. On allocation
// failure `engine` is left to its owner to destroy and the error is raised.
template <class Engine>
PyObject* new_instance(PyTypeObject* type, Engine&& engine) {
  PyObject* self = check(PyType_GenericAlloc(type, 0));
  auto* instance = reinterpret_cast<Instance<Engine>*>(self);
  new (&instance->engine) Engine(std::move(engine));
  new (&instance->borrow) BorrowFlag();
  return self;
}

// Wraps a native result in a new instance of its result class.
template <class Result>
PyObject* wrap_result(Result&& result) {
  return new_instance<Result>(type_of<Result>(), std::move(result));
}

// ---------------------------------------------------------------------------
// The road of one call

namespace detail {

template <class F>
struct FnTraits;
template <class R, class... A>
struct FnTraits<R (*)(A...)> {
  using Result = R;
  using Args = std::tuple<A...>;
};

template <class Args>
using FirstArg = std::remove_cvref_t<std::tuple_element_t<0, Args>>;

// `self` as an instance of the class bound to `Engine`; raises the wrong-type
// TypeError (naming the class) for any other object.
template <class Engine>
Instance<Engine>* instance_of(PyObject* self) {
  if (!PyObject_TypeCheck(self, type_of<Engine>()))
    raise_wrong_type(self, class_def<Engine>().name);
  return reinterpret_cast<Instance<Engine>*>(self);
}

// A borrow of an instance with a reference to it, given back by release()
// or on destruction, whichever comes first. The flag is atomic, so the borrow
// ends even when the thread is being ended; the reference follows
// release_reference().
template <class Engine, Borrow kind>
class Borrowed {
 public:
  explicit Borrowed(Instance<Engine>* instance) : instance_(instance) {
    if (!instance_->borrow.acquire(kind)) raise_borrow_conflict(kind);
    Py_INCREF(reinterpret_cast<PyObject*>(instance_));
  }
  ~Borrowed() noexcept(false) { release(); }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;

  Engine& engine() { return instance_->engine; }

  void release() {
    if (instance_ == nullptr) return;
    instance_->borrow.release(kind);
    release_reference(reinterpret_cast<PyObject*>(std::exchange(instance_, nullptr)));
  }

 private:
  Instance<Engine>* instance_;
};

// The Python form of a native result: `Build(value)` when the table entry
// names a builder, else the plain conversion of convert.h.
template <auto Build, class R>
PyObject* build_result(R&& value) {
  if constexpr (std::is_same_v<decltype(Build), std::nullptr_t>) {
    return to_python(std::forward<R>(value));
  } else {
    return check(Build(std::forward<R>(value)));
  }
}

// Runs `operation` on the borrowed engine, releases the borrow, and only then
// builds the Python result from the native one. Operations return native
// values that own their data (or view the call's arguments), so nothing the
// result is built from can change once the borrow is gone.
template <auto Build, class Engine, Borrow kind, class Operation>
PyObject* run_borrowed(Borrowed<Engine, kind>& held, Operation&& operation) {
  using R = decltype(operation(held.engine()));
  static_assert(!std::is_same_v<std::remove_cvref_t<R>, PyObject*>,
                "an operation returns native values; its Python result is built after the "
                "borrow is released");
  if constexpr (std::is_void_v<R>) {
    operation(held.engine());
    held.release();
    return Py_NewRef(Py_None);
  } else {
    R result = operation(held.engine());
    held.release();
    return build_result<Build>(std::move(result));
  }
}

// Converts slots[I] to the native type of parameter I + Skip of Fn, in
// positional order (braced initialisation is evaluated left to right).
template <auto Fn, std::size_t Skip, const auto& P, std::size_t... I>
auto convert_slots(PyObject* const* slots, std::index_sequence<I...>) {
  using Args = typename FnTraits<decltype(Fn)>::Args;
  using Converted = std::tuple<std::remove_cvref_t<std::tuple_element_t<I + Skip, Args>>...>;
  return Converted{convert_argument<std::remove_cvref_t<std::tuple_element_t<I + Skip, Args>>>(
      P.params[I].name, slots[I])...};
}

template <auto Fn>
constexpr std::size_t arity = std::tuple_size_v<typename FnTraits<decltype(Fn)>::Args>;

template <class Engine, const auto& P>
ParseTarget parse_target() {
  static_assert(P.defaults_trail(),
                "a parameter with a default is followed only by such parameters");
  return {class_def<Engine>().name, P.method, P.params.data(), P.params.size(), P.required()};
}

// Methods taking parameters: fast call with keywords.
template <const auto& P, Borrow kind, auto Fn, auto Build, Conversion when>
PyObject* fastcall_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  using Engine = FirstArg<typename FnTraits<decltype(Fn)>::Args>;
  constexpr std::size_t n = P.params.size();
  static_assert(arity<Fn> == n + 1, "a method takes the engine and one native value per parameter");
  return guard([&]() -> PyObject* {
    std::array<PyObject*, n> slots{};
    parse_fastcall(parse_target<Engine, P>(), args, nargs, kwnames, slots.data());
    Instance<Engine>* instance = instance_of<Engine>(self);
    const auto operation = [](auto& converted) {
      return [&converted](Engine& engine) {
        return std::apply([&](auto&... values) { return Fn(engine, std::move(values)...); },
                          converted);
      };
    };
    if constexpr (when == Conversion::kBeforeBorrow) {
      auto converted = convert_slots<Fn, 1, P>(slots.data(), std::make_index_sequence<n>{});
      Borrowed<Engine, kind> held(instance);
      return run_borrowed<Build>(held, operation(converted));
    } else {
      // `converted` may view what it converted; it dies after the borrow is
      // released and the result is built.
      Borrowed<Engine, kind> held(instance);
      auto converted = convert_slots<Fn, 1, P>(slots.data(), std::make_index_sequence<n>{});
      return run_borrowed<Build>(held, operation(converted));
    }
  });
}

// Static methods: fast call with keywords, no instance.
template <class Engine, const auto& P, auto Fn, auto Build>
PyObject* fastcall_static(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr std::size_t n = P.params.size();
  static_assert(arity<Fn> == n, "a static method takes one native value per parameter");
  return guard([&]() -> PyObject* {
    std::array<PyObject*, n> slots{};
    parse_fastcall(parse_target<Engine, P>(), args, nargs, kwnames, slots.data());
    auto converted = convert_slots<Fn, 0, P>(slots.data(), std::make_index_sequence<n>{});
    return build_result<Build>(std::apply(Fn, std::move(converted)));
  });
}

// Methods without parameters: CPython rejects any argument itself.
template <Borrow kind, auto Fn, auto Build>
PyObject* noargs_method(PyObject* self, PyObject*) {
  using Engine = FirstArg<typename FnTraits<decltype(Fn)>::Args>;
  return guard([&]() -> PyObject* {
    Borrowed<Engine, kind> held(instance_of<Engine>(self));
    return run_borrowed<Build>(held, [](Engine& engine) { return Fn(engine); });
  });
}

// Methods of result objects without parameters. A result object never
// changes after it is made and is never borrowed exclusively, so, like an
// attribute getter, it builds its answer from its fields under the shared
// borrow.
template <auto Fn>
PyObject* result_noargs_method(PyObject* self, PyObject*) {
  using Result = FirstArg<typename FnTraits<decltype(Fn)>::Args>;
  return guard([&]() -> PyObject* {
    Borrowed<Result, Borrow::kShared> held(instance_of<Result>(self));
    return check(Fn(held.engine()));
  });
}

template <auto Member>
struct MemberTraits;
template <class C, class T, T C::*M>
struct MemberTraits<M> {
  using Owner = C;
};

// Attribute getters of result objects: a fresh conversion on every read.
// The conversion reads the field, so it runs under the shared borrow; result
// objects are never borrowed exclusively, so code run meanwhile cannot meet
// a conflict.
template <auto Member>
PyObject* attribute_getter(PyObject* self, void*) {
  using Engine = typename MemberTraits<Member>::Owner;
  return guard([&]() -> PyObject* {
    Borrowed<Engine, Borrow::kShared> held(instance_of<Engine>(self));
    return to_python(held.engine().*Member);
  });
}

// Attribute getters of an engine, which its methods may borrow exclusively:
// the field is copied under the shared borrow and its Python value built
// after the borrow is released, as a method builds its result, so that code
// run by that allocation may call the object.
template <auto Member, auto Build>
PyObject* engine_attribute_getter(PyObject* self, void*) {
  using Engine = typename MemberTraits<Member>::Owner;
  return guard([&]() -> PyObject* {
    Borrowed<Engine, Borrow::kShared> held(instance_of<Engine>(self));
    return run_borrowed<Build>(held, [](Engine& engine) { return engine.*Member; });
  });
}

// Constructors: parse, convert, build the complete engine, then allocate.
template <const auto& P, auto Make>
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  using Engine = std::remove_cvref_t<typename FnTraits<decltype(Make)>::Result>;
  constexpr std::size_t n = P.params.size();
  return guard([&]() -> PyObject* {
    std::array<PyObject*, n> slots{};
    parse_tuple_dict(parse_target<Engine, P>(), args, kwargs, slots.data());
    auto converted = convert_slots<Make, 0, P>(slots.data(), std::make_index_sequence<n>{});
    Engine engine = std::apply(Make, std::move(converted));
    return new_instance<Engine>(type, std::move(engine));
  });
}

template <class Engine>
PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", class_def<Engine>().name);
  return nullptr;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Table entries
//
// `Fn` runs under the borrow and returns a native value (or nothing, which
// gives None); `Build`, when given, makes the Python result from it after the
// borrow is released, else the conversion of convert.h does.

inline constexpr ParamList<0> kNoParams = params("__new__");

template <const auto& P, Borrow kind, auto Fn, auto Build = nullptr,
          Conversion when = Conversion::kBeforeBorrow>
constexpr MethodEntry method(const char* body) {
  return {P.method,
          reinterpret_cast<PyCFunction>(
              reinterpret_cast<void (*)()>(&detail::fastcall_method<P, kind, Fn, Build, when>)),
          METH_FASTCALL | METH_KEYWORDS, P.method_signature.data(), body};
}

template <class Engine, const auto& P, auto Fn, auto Build = nullptr>
constexpr MethodEntry static_method(const char* body) {
  return {P.method,
          reinterpret_cast<PyCFunction>(
              reinterpret_cast<void (*)()>(&detail::fastcall_static<Engine, P, Fn, Build>)),
          METH_FASTCALL | METH_KEYWORDS | METH_STATIC, P.plain_signature.data(), body};
}

template <Borrow kind, auto Fn, auto Build = nullptr>
constexpr MethodEntry method_noargs(const char* name, const char* body) {
  return {name, &detail::noargs_method<kind, Fn, Build>, METH_NOARGS, "($self)", body};
}

template <auto Fn>
constexpr MethodEntry result_method_noargs(const char* name, const char* body) {
  return {name, &detail::result_noargs_method<Fn>, METH_NOARGS, "($self)", body};
}

template <auto Member>
constexpr AttributeEntry attribute(const char* name) {
  return {name, &detail::attribute_getter<Member>};
}

// An attribute of an engine class (see engine_attribute_getter); `Build`
// as for methods.
template <auto Member, auto Build = nullptr>
constexpr AttributeEntry engine_attribute(const char* name) {
  return {name, &detail::engine_attribute_getter<Member, Build>};
}

template <const auto& P, auto Make>
constexpr ConstructorEntry constructor() {
  return {&detail::construct<P, Make>, P.plain_signature.data()};
}

template <class Engine>
constexpr ConstructorEntry no_constructor() {
  return {&detail::no_constructor<Engine>, nullptr};
}

}  // namespace veltar::py
