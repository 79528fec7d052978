// Finding and escaping control characters.
#include "base/control_chars.h"

#include <cstdio>

#include "base/utf8_chars.h"

namespace hx {

// Only single bytes are tested. Every byte of a multi-byte UTF-8 character is 0x80 or above, so a
// C1 control such as C2 85 passes this test.
bool has_control_byte(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

bool append_control_escape(std::string& out, unsigned char byte) {
  if (byte == '\n') {
    out += "\\n";
  } else if (byte == '\r') {
    out += "\\r";
  } else if (byte == '\t') {
    out += "\\t";
  } else if (byte < 0x20 || byte == 0x7F) {
    // Here the byte is below 0x20 or equal to 0x7F, so "\x" plus two hex digits plus NUL fill
    // exactly five bytes.
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    out += escaped;
  } else {
    return false;
  }
  return true;
}

void append_code_point_escape(std::string& out, uint32_t code_point) {
  // Eleven bytes fit the longest form: "\U", eight hex digits and the NUL.
  char escaped[11];
  if (code_point <= 0xFF)
    std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(code_point));
  else if (code_point <= 0xFFFF)
    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(code_point));
  else
    std::snprintf(escaped, sizeof escaped, "\\U%08x", static_cast<unsigned>(code_point));
  out += escaped;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    // A byte that starts no character reads as U+FFFD and stays as it is.
    uint32_t code_point = next_code_point(text, i);
    // ASCII controls are escaped and skip the copy below; other ASCII falls through to the final
    // branch.
    if (code_point < 0x80 && append_control_escape(out, static_cast<unsigned char>(code_point))) {
      continue;
    } else if ((code_point >= 0x80 && code_point <= 0x9F) || code_point == 0x2028 || code_point == 0x2029) {
      append_code_point_escape(out, code_point);
    } else {
      // Copies the original bytes from `start` to `i`, not a re-encoding, so each character keeps
      // its exact bytes.
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

std::string escape_controls_keep_end(std::string_view line) {
  // Only one final line feed is kept raw: "a\n\n" becomes "a\\n" followed by a real line feed.
  bool ended = !line.empty() && line.back() == '\n';
  if (ended) line.remove_suffix(1);
  return escape_controls(line) + (ended ? "\n" : "");
}

}  // namespace hx
