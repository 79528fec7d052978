// The errors of this subsystem beyond those of base/error.h: a value of the wrong kind in a
// record (the host's TypeError) and a record value that lacks the operation asked of it, such as
// text operations on a number (the host's AttributeError). The bindings translate both.
#pragma once

#include <stdexcept>
#include <string>

namespace hx::maildns {

class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AttributeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace hx::maildns
