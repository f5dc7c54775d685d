#include "module/binding.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace veltar::py {
namespace {

std::string display_name(const ParseTarget& target) {
  std::string name;
  if (target.class_name != nullptr) {
    name += target.class_name;
    name += '.';
  }
  name += target.method;
  name += "()";
  return name;
}

[[noreturn]] void raise_type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  throw PythonError{};
}

[[noreturn]] void raise_too_many(const ParseTarget& target, Py_ssize_t given) {
  std::string message = display_name(target) + " takes ";
  if (target.required == target.count) {
    message += std::to_string(target.count);
  } else {
    message += "from " + std::to_string(target.required) + " to " + std::to_string(target.count);
  }
  message += " positional arguments but " + std::to_string(given) +
             (given == 1 ? " was" : " were") + " given";
  raise_type_error(message);
}

// Places one keyword argument; `name` is a str (CPython guarantees it).
void place_keyword(const ParseTarget& target, PyObject* name, PyObject* value, PyObject** slots) {
  for (std::size_t i = 0; i < target.count; ++i) {
    if (PyUnicode_CompareWithASCIIString(name, target.params[i].name) == 0) {
      if (slots[i] != nullptr) {
        raise_type_error(display_name(target) + " got multiple values for argument '" +
                         target.params[i].name + "'");
      }
      slots[i] = value;
      return;
    }
  }
  // The name is the caller's text: quoted whole, whatever characters it
  // holds (a NUL, a lone surrogate), and never a reason for another error.
  PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'",
               display_name(target).c_str(), name);
  throw PythonError{};
}

void check_required(const ParseTarget& target, PyObject* const* slots) {
  // Every call passes here: the names are gathered only once one is missing.
  const auto given = [&](std::size_t i) { return slots[i] != nullptr; };
  std::size_t first = 0;
  while (first < target.required && given(first)) ++first;
  if (first == target.required) return;
  std::deque<const char*> missing;
  for (std::size_t i = first; i < target.required; ++i) {
    if (!given(i)) missing.push_back(target.params[i].name);
  }
  std::string message = display_name(target) + " missing " + std::to_string(missing.size()) +
                        " required positional argument" + (missing.size() == 1 ? "" : "s") + ": ";
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) {
      if (missing.size() == 2) {
        message += " and ";
      } else {
        message += i + 1 == missing.size() ? ", and " : ", ";
      }
    }
    message += '\'';
    message += missing[i];
    message += '\'';
  }
  raise_type_error(message);
}

// Docstrings and method tables handed to CPython must outlive the types.
// The object a default text makes: None, True, False, an int or a float.
// Made once per text and kept for the process, as the types are.
PyObject* default_object(const char* text) {
  static auto* made = new std::map<std::string, PyObject*, std::less<>>();
  const std::string_view wanted(text);
  if (wanted == "None") return Py_None;
  if (wanted == "True") return Py_True;
  if (wanted == "False") return Py_False;
  if (const auto found = made->find(wanted); found != made->end()) return found->second;
  PyObject* object = nullptr;
  if (wanted.find_first_of(".eE") == std::string_view::npos) {
    object = check(PyLong_FromString(text, nullptr, 10));
  } else {
    PyObject* digits = check(PyUnicode_FromString(text));
    object = PyFloat_FromString(digits);
    Py_DECREF(digits);
    check(object);
  }
  made->emplace(wanted, object);
  return object;
}

void apply_defaults(const ParseTarget& target, PyObject** slots) {
  for (std::size_t i = target.required; i < target.count; ++i) {
    if (slots[i] == nullptr) slots[i] = default_object(target.params[i].default_text);
  }
}

std::deque<std::string>& kept_strings() {
  static auto* strings = new std::deque<std::string>();
  return *strings;
}

const char* keep(std::string text) { return kept_strings().emplace_back(std::move(text)).c_str(); }

const char* combined_doc(const char* name, const char* signature, const char* body) {
  return keep(std::string(name) + signature + "\n--\n\n" + body);
}

}  // namespace

void parse_fastcall(const ParseTarget& target, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** slots) {
  const Py_ssize_t positional = PyVectorcall_NARGS(nargs);
  if (static_cast<std::size_t>(positional) > target.count) raise_too_many(target, positional);
  for (Py_ssize_t i = 0; i < positional; ++i) slots[i] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
      place_keyword(target, PyTuple_GET_ITEM(kwnames, k), args[positional + k], slots);
    }
  }
  check_required(target, slots);
  apply_defaults(target, slots);
}

void parse_tuple_dict(const ParseTarget& target, PyObject* args, PyObject* kwargs,
                      PyObject** slots) {
  const Py_ssize_t positional = PyTuple_GET_SIZE(args);
  if (static_cast<std::size_t>(positional) > target.count) raise_too_many(target, positional);
  for (Py_ssize_t i = 0; i < positional; ++i) slots[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &position, &name, &value)) {
      place_keyword(target, name, value, slots);
    }
  }
  check_required(target, slots);
  apply_defaults(target, slots);
}

PyMethodDef module_function(const char* name, PyCFunction function, const char* body) {
  return {name, function, METH_NOARGS, combined_doc(name, "()", body)};
}

namespace {

// Initialisation may nest (an import during an import runs another module's
// initialisation on the same thread), so the scope restores what it found.
thread_local bool initialising = false;

PyTypeObject* create_type(const ClassDef& def) {
  // Kept for the life of the type once it exists; freed if it cannot be made.
  auto methods = std::make_unique<PyMethodDef[]>(def.methods.size() + 1);
  for (std::size_t i = 0; i < def.methods.size(); ++i) {
    const MethodEntry& entry = def.methods[i];
    methods[i] = {entry.name, entry.function, entry.flags,
                  combined_doc(entry.name, entry.signature, entry.body)};
  }
  auto attributes = std::make_unique<PyGetSetDef[]>(def.attributes.size() + 1);
  for (std::size_t i = 0; i < def.attributes.size(); ++i) {
    attributes[i] = {def.attributes[i].name, def.attributes[i].get, nullptr, nullptr, nullptr};
  }
  const char* doc = def.constructor.signature != nullptr
                        ? combined_doc(def.name, def.constructor.signature, def.body)
                        : keep(def.body);
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(doc)},
      {Py_tp_new, reinterpret_cast<void*>(def.constructor.function)},
      {Py_tp_dealloc, reinterpret_cast<void*>(def.dealloc)},
      {Py_tp_methods, methods.get()},
      {Py_tp_getset, attributes.get()},
      {0, nullptr},
  };
  // Immutable, as CPython's own extension types: no class attribute can be
  // replaced or deleted, so nothing (a replaced __new__, say) can make an
  // instance whose engine state its constructor did not build.
  PyType_Spec spec = {keep(std::string("builtins.") + def.name), static_cast<int>(def.basic_size),
                      0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
  auto* type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&spec)));
  methods.release();
  attributes.release();
  return type;
}

}  // namespace

ModuleInitialisation::ModuleInitialisation() : outer_(std::exchange(initialising, true)) {}

ModuleInitialisation::~ModuleInitialisation() { initialising = outer_; }

PyTypeObject* detail::make_type(PyTypeObject*& slot, const ClassDef& def) {
  if (slot != nullptr) return slot;
  if (initialising) return slot = create_type(def);
  try {
    return slot = create_type(def);
  } catch (const PythonError&) {
    PyErr_Print();
    throw Fault(std::string("failed to create type object for ") + def.name);
  }
}

}  // namespace veltar::py
