// Python-facing helpers for the bindings: records to and from Python objects, text in and out,
// and the translation of the subsystem's C++ errors into Python exceptions.
// Header-only, so that only a module's own bindings are compiled against the interpreter.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <string>

#include "base/error.h"
#include "base/json_file.h"

namespace hx::py {

namespace pybind = pybind11;

// Python text as UTF-8; what UTF-8 cannot hold (a lone surrogate) becomes "?".
inline std::string utf8(pybind::handle value) {
  if (PyUnicode_Check(value.ptr())) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (data) return std::string(data, size);
    PyErr_Clear();
    pybind::bytes encoded = pybind::reinterpret_steal<pybind::bytes>(
        PyUnicode_AsEncodedString(value.ptr(), "utf-8", "replace"));
    if (!encoded) throw pybind::error_already_set();
    return std::string(encoded);
  }
  if (PyBytes_Check(value.ptr())) return std::string(pybind::reinterpret_borrow<pybind::bytes>(value));
  return utf8(pybind::str(value));
}

// The text form of any value, as str() gives it.
inline std::string text_form(pybind::handle value) { return utf8(pybind::str(value)); }

inline pybind::str text(const std::string& value) {
  PyObject* object = PyUnicode_DecodeUTF8(value.data(), value.size(), "replace");
  if (!object) throw pybind::error_already_set();
  return pybind::reinterpret_steal<pybind::str>(object);
}

// Records and lists nested deeper than kMaxNesting are refused, as a list that holds itself is.
[[noreturn]] inline void raise_too_deep() {
  throw hx::ValueError("a value nested deeper than " + std::to_string(kMaxNesting) + " levels");
}

// A Python value as a record. Anything JSON cannot represent becomes its text form, as
// json.dumps(default=str) would write it. `depth` counts the records and lists around `value`.
inline json to_json(pybind::handle value, int depth = 0) {
  if (value.is_none()) return nullptr;
  if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
  if (PyLong_Check(value.ptr())) {
    int overflow = 0;
    long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (!overflow) return number;
    unsigned long long unsigned_number = PyLong_AsUnsignedLongLong(value.ptr());
    if (!PyErr_Occurred()) return unsigned_number;
    PyErr_Clear();
    return text_form(value);
  }
  if (PyFloat_Check(value.ptr())) return PyFloat_AsDouble(value.ptr());
  if (PyUnicode_Check(value.ptr())) return utf8(value);
  const bool container = PyDict_Check(value.ptr()) || PyList_Check(value.ptr()) || PyTuple_Check(value.ptr());
  if (container && depth >= kMaxNesting) raise_too_deep();
  if (PyDict_Check(value.ptr())) {
    json object = json::object();
    for (auto item : pybind::reinterpret_borrow<pybind::dict>(value)) {
      pybind::handle key = item.first;
      std::string name;
      if (PyUnicode_Check(key.ptr()))
        name = utf8(key);
      else if (key.is_none())
        name = "null";
      else if (PyBool_Check(key.ptr()))
        name = key.ptr() == Py_True ? "true" : "false";
      else
        name = text_form(key);
      object[name] = to_json(item.second, depth + 1);
    }
    return object;
  }
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    json array = json::array();
    for (auto item : value) array.push_back(to_json(item, depth + 1));
    return array;
  }
  return text_form(value);
}

inline pybind::object to_python(const json& value, int depth = 0) {
  if (value.is_structured() && depth >= kMaxNesting) raise_too_deep();
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return pybind::none();
    case json::value_t::boolean:
      return pybind::bool_(value.get<bool>());
    case json::value_t::number_integer:
      return pybind::int_(value.get<long long>());
    case json::value_t::number_unsigned:
      return pybind::int_(value.get<unsigned long long>());
    case json::value_t::number_float:
      return pybind::float_(value.get<double>());
    case json::value_t::string:
      return text(value.get_ref<const std::string&>());
    case json::value_t::array: {
      pybind::list list;
      for (const auto& item : value) list.append(to_python(item, depth + 1));
      return list;
    }
    case json::value_t::object: {
      pybind::dict dict;
      for (const auto& [key, item] : value.items()) dict[text(key)] = to_python(item, depth + 1);
      return dict;
    }
    case json::value_t::binary:
      break;
  }
  return pybind::none();
}

// Raises the Python exception that a C++ error of the subsystem stands for.
inline void raise_python(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const hx::TimeoutError& e) {
    pybind::module_ subprocess = pybind::module_::import("subprocess");
    pybind::object command;
    if (e.shell()) {
      command = text(e.command_text());
    } else {
      pybind::list argv;
      for (const auto& arg : e.argv()) argv.append(text(arg));
      command = std::move(argv);
    }
    pybind::object seconds = std::floor(e.seconds()) == e.seconds()
                                 ? pybind::object(pybind::int_(static_cast<long long>(e.seconds())))
                                 : pybind::object(pybind::float_(e.seconds()));
    pybind::object exception = subprocess.attr("TimeoutExpired")(command, seconds);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  } catch (const hx::OSError& e) {
    pybind::object exception =
        e.filename() ? pybind::reinterpret_borrow<pybind::object>(PyExc_OSError)(
                           e.number(), text(e.what()), text(*e.filename()))
                     : pybind::reinterpret_borrow<pybind::object>(PyExc_OSError)(e.number(), text(e.what()));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  } catch (const hx::KeyError& e) {
    PyErr_SetObject(PyExc_KeyError, text(e.key()).ptr());
  } catch (const hx::ValueError& e) {
    PyErr_SetObject(PyExc_ValueError, text(e.what()).ptr());
  } catch (const hx::TypeError& e) {
    PyErr_SetObject(PyExc_TypeError, text(e.what()).ptr());
  } catch (const hx::AttributeError& e) {
    PyErr_SetObject(PyExc_AttributeError, text(e.what()).ptr());
  } catch (const hx::RuntimeError& e) {
    PyErr_SetObject(PyExc_RuntimeError, text(e.what()).ptr());
  } catch (const hx::Error& e) {
    PyErr_SetObject(PyExc_Exception, text(e.what()).ptr());
  }
}

// Every module calls this once at load, before defining its functions.
inline void register_errors() { pybind::register_local_exception_translator(raise_python); }

}  // namespace hx::py
