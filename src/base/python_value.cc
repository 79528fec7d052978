// Truth and text forms of record values, as Python gives them for json.loads results.
#include "base/python_value.h"

#include "base/control_chars.h"
#include "base/utf8_chars.h"

namespace hx {
namespace {

std::string item_repr(const json& value) {
  // Inside a container, strings are shown by repr() and every other value by its str(), which for
  // None, booleans, numbers and nested containers is what Python's repr() gives as well.
  return value.is_string() ? python_repr(value.get_ref<const std::string&>()) : python_str(value);
}

}  // namespace

std::string python_repr(const std::string& text) {
  // Double quotes are used only when the text has a single quote and no double quote: it's becomes
  // "it's". With both kinds present, single quotes are used and each ' is escaped.
  bool single = text.find('\'') == std::string::npos || text.find('"') != std::string::npos;
  char quote = single ? '\'' : '"';
  std::string out(1, quote);
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    // A byte that starts no character reads as U+FFFD and stays as it is.
    uint32_t code_point = next_code_point(text, i);
    // Only the backslash and the chosen quote are escaped; the other quote stays as it is.
    if (code_point == '\\' || code_point == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += static_cast<char>(code_point);
    } else if (code_point < 0x80 && append_control_escape(out, static_cast<unsigned char>(code_point))) {
    } else if (!is_python_printable(code_point)) {
      append_code_point_escape(out, code_point);
    } else {
      // A printable character is copied as its original bytes, not encoded again.
      out.append(text, start, i - start);
    }
  }
  out += quote;
  return out;
}

bool python_truth(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return false;
    case json::value_t::boolean:
      return value.get<bool>();
    case json::value_t::number_integer:
      return value.get<long long>() != 0;
    case json::value_t::number_unsigned:
      return value.get<unsigned long long>() != 0;
    case json::value_t::number_float:
      // -0.0 compares equal to 0 and so is false, as in Python; NaN compares unequal and is true,
      // as in Python.
      return value.get<double>() != 0;
    case json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
      return !value.empty();
    case json::value_t::binary:
      return !value.get_binary().empty();
  }
  // Reached only for a type value outside the cases above.
  return false;
}

std::string python_str(const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      return value.get<std::string>();
    case json::value_t::null:
    case json::value_t::discarded:
      return "None";
    case json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case json::value_t::array: {
      std::string out = "[";
      // ["a", 1] gives ['a', 1].
      for (size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + item_repr(value[i]);
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        // ordered_json keeps the keys in the order they were read, so the text follows that order,
        // as a Python dict does.
        out += (first ? "" : ", ") + python_repr(key) + ": " + item_repr(item);
        first = false;
      }
      return out + "}";
    }
    default:
      // Numbers are shown as dump() writes them.
      return value.dump();
  }
}

}  // namespace hx
