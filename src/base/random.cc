// Random values through getrandom(2).
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "base/error.h"

namespace hx {

std::string random_bytes(size_t count) {
  std::string out(count, '\0');
  size_t done = 0;
  while (done < count) {
    // getrandom() may fill fewer bytes than asked, so the loop asks again for the rest. With flags
    // 0 it reads the urandom source and blocks only until that source is first initialized.
    ssize_t n = getrandom(out.data() + done, count - done, 0);
    if (n < 0) {
      // A call cut short by a signal is simply repeated.
      if (errno == EINTR) continue;
      raise_errno("getrandom");
    }
    done += n;
  }
  return out;
}

std::string random_hex(size_t length) {
  static const char digits[] = "0123456789abcdef";
  // Each byte gives two digits, so an odd length rounds up and resize() drops the extra digit:
  // length 5 takes 3 bytes, 6 digits, and keeps 5.
  std::string bytes = random_bytes((length + 1) / 2);
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  out.resize(length);
  return out;
}

std::string random_choice(std::string_view alphabet, size_t length) {
  std::string out;
  // Rejection sampling keeps every character equally likely.
  const unsigned limit = 256 - 256 % alphabet.size();
  while (out.size() < length) {
    // Each round asks only for as many bytes as characters are still missing; rejected bytes lead
    // to another round.
    for (unsigned char b : random_bytes(length - out.size())) {
      if (b < limit && out.size() < length) out += alphabet[b % alphabet.size()];
    }
  }
  return out;
}

}  // namespace hx
