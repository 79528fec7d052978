// A value of the wrong kind in a record handed to hx_reqs (Python's TypeError at the surface).
#pragma once

#include <stdexcept>

namespace hx::reqs {

class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace hx::reqs
