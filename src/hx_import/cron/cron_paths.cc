// The cron command's words as the shell reads them (quotes, escapes, operators, redirections),
// enough to tell each simple command's program and script.
#include "hx_import/cron/cron_paths.h"

#include <algorithm>
#include <optional>

#include "base/files.h"
#include "base/regex.h"

namespace hx::import {
namespace {

const char* const UNVERSIONED_PHP[] = {"/usr/local/bin/php", "/usr/bin/php"};

bool name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         static_cast<unsigned char>(c) >= 0x80 || std::string_view("/._-~").find(c) != std::string_view::npos;
}

// One word of a simple command, or an operator that ends one.
struct Word {
  std::string text;
  bool separator = false;  // ; & | && || ( ) or a line break
  bool quoted = false;     // some of it was quoted or escaped
};

bool operator_byte(char c) { return std::string_view(";&|()").find(c) != std::string_view::npos; }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

std::vector<Word> shell_words(const std::string& command) {
  std::vector<Word> words;
  std::optional<Word> current;
  auto finish = [&] {
    if (current) words.push_back(std::move(*current));
    current.reset();
  };
  for (size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (blank(c)) {
      finish();
      if (c == '\n') words.push_back({"\n", true, false});
      continue;
    }
    // ">&", "<&" and "&>" belong to a redirection, not to a list.
    bool in_redirection = c == '&' && ((current && !current->text.empty() &&
                                         (current->text.back() == '>' || current->text.back() == '<')) ||
                                        (i + 1 < command.size() && command[i + 1] == '>'));
    if (operator_byte(c) && !in_redirection) {
      finish();
      std::string op(1, c);
      if ((c == '&' || c == '|') && i + 1 < command.size() && command[i + 1] == c) op += command[++i];
      words.push_back({op, true, false});
      continue;
    }
    if (!current) current.emplace();
    if (c == '\\' && i + 1 < command.size()) {
      current->text += command[++i];
      current->quoted = true;
    } else if (c == '\'') {
      size_t end = command.find('\'', i + 1);
      if (end == std::string::npos) end = command.size();
      current->text += command.substr(i + 1, end - i - 1);
      current->quoted = true;
      i = end;
    } else if (c == '"') {
      size_t j = i + 1;
      for (; j < command.size() && command[j] != '"'; ++j) {
        if (command[j] == '\\' && j + 1 < command.size() && std::string_view("\"\\$`").find(command[j + 1]) != std::string_view::npos)
          ++j;
        current->text += command[j];
      }
      current->quoted = true;
      i = j;
    } else {
      current->text += c;
    }
  }
  finish();
  return words;
}

// A redirection word: its operator, and whether the target is in the same word (">/dev/null").
std::optional<bool> redirection(const Word& word) {
  if (word.quoted) return std::nullopt;
  static const Regex form(R"((?:[0-9]*|&)(?:>>|>&|<&|>\||<>|>|<)(.*))", Regex::kDotAll);
  std::optional<Match> found = form.full(word.text);
  if (!found) return std::nullopt;
  return !(*found)[1].empty();
}

bool assignment(const Word& word) {
  static const Regex form(R"([A-Za-z_][A-Za-z0-9_]*=.*)", Regex::kDotAll);
  return form.full_match(word.text);
}

// Programs that run the script named by their first argument that is no option.
bool interpreter(const std::string& program) {
  std::string name = program.substr(program.rfind('/') + 1);
  static const Regex form(R"((?:php|python|perl|ruby|node)[0-9.]*|(?:ba|da|k|z)?sh)");
  return form.full_match(name);
}

// What a program word may name that the shell would not look up: expansions and globs.
bool literal(const std::string& text) { return text.find_first_of("$`*?[~") == std::string::npos; }

void note_missing(const std::string& path, std::vector<std::string>& missing) {
  if (path.empty() || path[0] != '/' || !literal(path) || exists(path)) return;
  if (std::find(missing.begin(), missing.end(), path) == missing.end()) missing.push_back(path);
}

}  // namespace

std::string replace_unversioned_php(const std::string& command, const std::string& site_php,
                                    std::vector<std::string>& replaced) {
  std::string out;
  size_t pos = 0;
  while (pos < command.size()) {
    const char* hit = nullptr;
    size_t at = std::string::npos;
    for (const char* path : UNVERSIONED_PHP) {
      size_t found = command.find(path, pos);
      // The path as a whole word: /usr/bin/php8.1 or /opt/x/usr/bin/php is another program.
      while (found != std::string::npos &&
             ((found > 0 && name_byte(command[found - 1])) ||
              (found + std::string_view(path).size() < command.size() &&
               name_byte(command[found + std::string_view(path).size()]))))
        found = command.find(path, found + 1);
      if (found < at) {
        at = found;
        hit = path;
      }
    }
    if (!hit) break;
    out += command.substr(pos, at - pos) + site_php;
    if (std::find(replaced.begin(), replaced.end(), hit) == replaced.end()) replaced.push_back(hit);
    pos = at + std::string_view(hit).size();
  }
  return out + command.substr(pos);
}

std::vector<std::string> missing_programs(const std::string& command) {
  std::vector<std::string> missing;
  std::vector<Word> words = shell_words(command);
  // Each simple command: its assignments and redirections skipped, then its program, then (for
  // an interpreter) the first word that is no option, unless the code comes inline (-c, -r).
  size_t i = 0;
  while (i < words.size()) {
    std::vector<const Word*> simple;
    for (; i < words.size() && !words[i].separator; ++i) {
      if (std::optional<bool> joined = redirection(words[i])) {
        if (!*joined) ++i;
        continue;
      }
      simple.push_back(&words[i]);
    }
    ++i;
    size_t at = 0;
    while (at < simple.size() && assignment(*simple[at])) ++at;
    if (at == simple.size()) continue;
    const std::string& program = simple[at]->text;
    note_missing(program, missing);
    if (!interpreter(program)) continue;
    for (size_t k = at + 1; k < simple.size(); ++k) {
      const std::string& argument = simple[k]->text;
      if (argument == "-c" || argument == "-r" || argument == "-e") break;
      if (!argument.empty() && argument[0] == '-') continue;
      note_missing(argument, missing);
      break;
    }
  }
  return missing;
}

}  // namespace hx::import
