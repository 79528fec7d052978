// The errors of this subsystem beyond those of base/error.h: a failure towards the mail server
// with its fixed message (the host's RuntimeError), a value of the wrong kind in a record (the
// host's TypeError) and a record value that lacks the operation asked of it, such as text
// operations on a number (the host's AttributeError). The bindings translate all three.
#pragma once

#include <stdexcept>
#include <string>

#include "base/error.h"

namespace hx::maildns {

// An administrator's message like any hx::Error, raised as the host's RuntimeError.
class RuntimeError : public Error {
 public:
  using Error::Error;
};

class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AttributeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace hx::maildns
