// The mysql client's batch output, as `mysql -N` and `plesk db -N` write it, here and on a
// source server: one line per row, its fields separated by tabs, and in every field a backslash,
// tab, line feed and NUL written as \\, \t, \n and \0. A carriage return is written raw, and the
// SSH transport would read it as a line end; batch_print() has it written as \r on the source.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hx {

// The shell command that prints the shell variable `variable`, the captured output of a mysql
// client in batch mode, with every carriage return written as \r.
std::string batch_print(std::string_view variable);

// The shell command that runs `command` (a mysql client in batch mode) on the source and prints
// what it printed as batch_print() does, then ends with the command's status.
std::string batch_client_command(std::string_view command);

// A field back to its value. Backslashes that the client's escaping cannot have written stay as
// they are.
std::string batch_field(std::string_view field);

// The lines of a batch output: split at line feeds only, since the client escapes each line feed
// of a value and writes every other character raw. A final line feed yields no extra line.
std::vector<std::string> batch_lines(std::string_view output);

// One line as its decoded fields.
std::vector<std::string> batch_row(std::string_view line);

// Every line as its decoded fields.
std::vector<std::vector<std::string>> batch_rows(std::string_view output);

}  // namespace hx
