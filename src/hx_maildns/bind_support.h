// Shared pieces of hx_maildns's bindings: argument reading and how a plain class gets its
// methods.
// Header-only and included by module.cpp alone, like every bind_*.h of this directory.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/host_python.h"

namespace hx::maildns::bind {

namespace pybind = pybind11;
using namespace pybind::literals;
using hx::py::text;
using hx::py::to_json;
using hx::py::to_python;
using hx::py::utf8;

// A text argument, as the host's str methods would take it: anything but text is refused.
inline std::string text_argument(pybind::handle value, const char* name) {
  if (!PyUnicode_Check(value.ptr()))
    throw TypeError(std::string(name) + " must be str, not " + Py_TYPE(value.ptr())->tp_name);
  return utf8(value);
}

// An argument whose text form is used; None stands for the empty text.
inline std::string optional_text(pybind::handle value) {
  return value.is_none() ? std::string() : utf8(value);
}

inline pybind::list text_list(const std::vector<std::string>& items) {
  pybind::list out;
  for (const auto& item : items) out.append(text(item));
  return out;
}

// A class of the module without a base class of its own, as `class Name:` makes it. Its
// instances keep their fields in their own attribute dictionary.
inline pybind::object make_class(pybind::module_& m, const char* name, const char* doc) {
  pybind::dict body;
  body["__doc__"] = doc ? pybind::object(pybind::str(doc)) : pybind::object(pybind::none());
  body["__module__"] = m.attr("__name__");
  pybind::object type = pybind::reinterpret_borrow<pybind::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  pybind::object cls = type(name, pybind::tuple(), body);
  m.attr(name) = cls;
  return cls;
}

// A method of such a class: `f` takes the instance (a pybind::object) first, then the
// arguments that `extra` names (pybind::arg, defaults, a documentation text).
template <typename Func, typename... Extra>
void add_method(pybind::object& cls, const char* name, Func&& f, const Extra&... extra) {
  // pybind11 takes a function named __init__ or __setstate__ for the constructor of one of its
  // own classes, which this class is not: the method is made under another name and renamed.
  bool constructor_name = std::strcmp(name, "__init__") == 0 || std::strcmp(name, "__setstate__") == 0;
  const char* made_as = constructor_name ? "_hx_method" : name;
  pybind::cpp_function method(std::forward<Func>(f), pybind::name(made_as), pybind::is_method(cls),
                              pybind::sibling(pybind::getattr(cls, name, pybind::none())), extra...);
  if (constructor_name) {
    pybind::handle function = pybind::detail::get_function(method);
    auto record = pybind::reinterpret_borrow<pybind::capsule>(PyCFunction_GET_SELF(function.ptr()))
                      .get_pointer<pybind::detail::function_record>();
    char* placeholder = record->name;
    record->name = strdup(name);
    record->def->ml_name = record->name;
    std::free(placeholder);
  }
  cls.attr(name) = method;
}

// A static method of such a class, callable on the class and on its instances.
template <typename Func, typename... Extra>
void add_static_method(pybind::object& cls, const char* name, Func&& f, const Extra&... extra) {
  pybind::cpp_function function(std::forward<Func>(f), pybind::name(name), pybind::scope(cls),
                                pybind::sibling(pybind::getattr(cls, name, pybind::none())), extra...);
  cls.attr(name) = pybind::reinterpret_steal<pybind::object>(PyStaticMethod_New(function.ptr()));
}

}  // namespace hx::maildns::bind
