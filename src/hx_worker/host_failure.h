// An error that ends a worker's action, as the job log shows it: its message and its trace.
// Header-only, compiled into the bindings.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <string>

#include "base/control_chars.h"
#include "base/host_python.h"

namespace hx::worker::py {

namespace pybind = pybind11;

struct Failure {
  std::string message;  // str() of the Python exception
  std::string trace;    // several lines, ending with the exception's kind and message
};

// Describes an ordinary error (an Exception in Python terms, or any C++ error of our own code,
// seen as the Python exception it becomes). Anything else, such as KeyboardInterrupt or
// SystemExit, is rethrown unchanged.
inline Failure describe(std::exception_ptr error, const std::string& where) {
  pybind::object type, value, trace;
  try {
    std::rethrow_exception(error);
  } catch (pybind::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    type = e.type();
    value = e.value();
    trace = e.trace();
  } catch (const std::exception& e) {
    try {
      hx::py::raise_python(error);
    } catch (...) {
    }
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, e.what());
    pybind::error_already_set fetched;
    type = fetched.type();
    value = fetched.value();
    trace = fetched.trace();
  }
  pybind::module_ traceback = pybind::module_::import("traceback");
  std::string text = "Traceback (most recent call last):\n  " + where + "\n";
  if (trace && !trace.is_none())
    for (auto line : traceback.attr("format_tb")(trace)) text += hx::py::utf8(line);
  // The error's own line carries its message, whose values from outside stay on that line.
  for (auto line : traceback.attr("format_exception_only")(type, value))
    text += hx::escape_controls_keep_end(hx::py::utf8(line));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return {hx::py::text_form(value), text};
}

}  // namespace hx::worker::py
