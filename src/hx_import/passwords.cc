// Generated passwords: letters and digits only, so that they survive any configuration file
// (MySQL's follow the server's policy: databases/password_policy).
#include "hx_import/passwords.h"

#include "base/random.h"

namespace hx::import {

std::string generated_password(size_t length) {
  return hx::random_choice("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", length);
}

}  // namespace hx::import
