// Generated passwords: letters and digits only where nothing asks more, so that they survive any
// configuration file; MySQL's also hold a mark, as validate_password and simple_password_check ask.
#include "hx_import/passwords.h"

#include <algorithm>
#include <string_view>

#include "base/random.h"

namespace hx::import {
namespace {

constexpr std::string_view LOWER = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view UPPER = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view DIGITS = "0123456789";
constexpr std::string_view MARKS = "-_.";

bool holds_one_of(const std::string& text, std::string_view kind) {
  return std::any_of(text.begin(), text.end(), [&](char c) { return kind.find(c) != std::string_view::npos; });
}

}  // namespace

std::string generated_password(size_t length) {
  return hx::random_choice("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", length);
}

std::string mysql_password(size_t length) {
  length = std::max<size_t>(length, 20);
  std::string alphabet = std::string(LOWER) + std::string(UPPER) + std::string(DIGITS) + std::string(MARKS);
  // Drawn again until every kind is in it: uniform over the passwords that have them all (at 20
  // characters one draw in four lacks a mark).
  for (;;) {
    std::string password = hx::random_choice(alphabet, length);
    if (holds_one_of(password, LOWER) && holds_one_of(password, UPPER) && holds_one_of(password, DIGITS) &&
        holds_one_of(password, MARKS))
      return password;
  }
}

}  // namespace hx::import
