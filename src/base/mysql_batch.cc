// Reading the mysql client's batch output.
#include "base/mysql_batch.h"

namespace hx {

// Inside the shell's double quotes each pair of backslashes becomes one, so sed gets a doubled
// backslash and r, and writes a backslash and an r for each carriage return that $(printf '\r')
// puts into its pattern.
std::string batch_print(std::string_view variable) {
  // POSIX sed has no \r in a pattern; the C locale keeps it to bytes whatever the text holds.
  return "printf '%s\\n' \"$" + std::string(variable) + "\" | LC_ALL=C sed \"s/$(printf '\\r')/\\\\\\\\r/g\"";
}

std::string batch_client_command(std::string_view command) {
  // Command substitution drops every trailing line feed of the client's output, and printf '%s\n'
  // adds exactly one back. The client's status is saved in s before that printing, and (exit $s)
  // makes it the status of the whole line.
  return "r=$(" + std::string(command) + "); s=$?; " + batch_print("r") + "; (exit $s)";
}

std::string batch_field(std::string_view field) {
  std::string value;
  value.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // A backslash as the last byte of a field has nothing after it to decode, so it is copied as
    // it is.
    if (field[i] != '\\' || i + 1 == field.size()) {
      value += field[i];
      continue;
    }
    switch (field[i + 1]) {
      case '\\': value += '\\'; break;
      case 't': value += '\t'; break;
      case 'n': value += '\n'; break;
      case '0': value += '\0'; break;
      case 'r': value += '\r'; break;
      // An unknown escape keeps its backslash, and continue skips the ++i below, so the next
      // character is read on its own: "a\xb" stays "a\xb".
      default: value += field[i]; continue;
    }
    // Steps over the escape letter. "a\tb" (backslash, t) gives a, a tab and b.
    ++i;
  }
  return value;
}

std::vector<std::string> batch_lines(std::string_view output) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    lines.emplace_back(output.substr(start, end - start));
    // Empty output gives no lines, and an empty line in the middle is kept: "a\n\nb" gives "a", ""
    // and "b".
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> batch_row(std::string_view line) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    // Fields are split at raw tabs before decoding, so an escaped \t inside a value never splits
    // it. An empty line gives one empty field, and "a\t" gives "a" and "".
    fields.push_back(batch_field(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start)));
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

std::vector<std::vector<std::string>> batch_rows(std::string_view output) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : batch_lines(output)) rows.push_back(batch_row(line));
  return rows;
}

}  // namespace hx
