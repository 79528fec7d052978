// The dump filter. The schema rewrites work on one line; the tracker follows the stream the
// way the mysql client splits it (quotes, comments, the delimiter) and the way the server reads
// it (versioned comments are code), so that it finds the DEFINER clauses to adapt. It bounds
// nothing: the loading account's grants and root's watch do. Where it cannot know how the
// server reads on (a mode or character set it cannot name), it goes on as it read before, and a
// misreading can fail only this dump's own item.
#include "hx_import/databases/dump_filter.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "base/byte_search.h"
#include "base/error.h"
#include "base/regex.h"
#include "base/text.h"
#include "hx_import/databases/collations.h"
#include "hx_import/databases/mysql_client.h"

namespace hx::import {

const RewritePattern MARIA_TYPE_PATTERNS[3] = {
    {R"(^(\s+`[^`]+` )uuid\b)", R"(\1char(36))"},
    {R"(^(\s+`[^`]+` )inet6\b)", R"(\1varchar(39))"},
    {R"(^(\s+`[^`]+` )inet4\b)", R"(\1varchar(15))"},
};
bool sql_mode_word_fits(std::string_view word) {
  static const std::set<std::string> unfit = {"NO_BACKSLASH_ESCAPES", "ANSI_QUOTES", "ANSI", "ORACLE",
                                              "DB2", "MAXDB", "MSSQL", "POSTGRESQL"};
  std::string name;
  for (char c : strip(std::string(word))) name += static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return unfit.count(name) == 0;
}

const char* const OLD_MODES_PATTERN =
    R"(,?\b(NO_AUTO_CREATE_USER|NO_FIELD_OPTIONS|NO_KEY_OPTIONS|NO_TABLE_OPTIONS|MYSQL323|MYSQL40|DB2|MAXDB|MSSQL|ORACLE|POSTGRESQL)\b,?)";

namespace {

constexpr std::string_view DROP_MARKER = "/*M!999999";
constexpr size_t SET_LIMIT = 65536;

struct Patterns {
  Regex type0{MARIA_TYPE_PATTERNS[0].pattern};
  Regex type1{MARIA_TYPE_PATTERNS[1].pattern};
  Regex type2{MARIA_TYPE_PATTERNS[2].pattern};
  const Regex* types[3] = {&type0, &type1, &type2};
  Regex old_modes{OLD_MODES_PATTERN};
};

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The classes of a byte, looked up once per byte of every row the dump holds.
enum : unsigned char { kIdent = 1, kSpecial = 2 };

struct ByteClasses {
  unsigned char of[256] = {};
  constexpr ByteClasses() {
    for (int c = 0; c < 256; ++c) {
      bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      if (alnum || c == '_' || c == '$' || c >= 0x80) of[c] |= kIdent;
    }
    // The bytes that may begin something other than plain code: a quote, a comment, a variable,
    // a client command.
    for (char c : {'\\', '\'', '"', '`', '#', '@', '-', '/', '*'}) of[static_cast<unsigned char>(c)] |= kSpecial;
  }
};
constexpr ByteClasses kClasses;

bool ident_char(unsigned char c) { return kClasses.of[c] & kIdent; }
bool special(unsigned char c) { return kClasses.of[c] & kSpecial; }

// Hands on `count` bytes of `line` from `at` (fewer where the line ends first) as they are.
void keep_bytes(DumpOutput& out, std::string_view line, size_t at, size_t count) {
  out.keep(line.data() + at, std::min(count, line.size() - at));
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return out;
}

// The first word of a line, after blanks, in capitals; "" when the line starts otherwise.
std::string first_word(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  size_t start = i;
  while (i < line.size() && isalpha(static_cast<unsigned char>(line[i]))) ++i;
  if (i < line.size() && ident_char(line[i])) return "";
  return upper(line.substr(start, i - start));
}

bool row_line(std::string_view line) {
  std::string word = first_word(line);
  return word == "INSERT" || word == "REPLACE";
}

std::string remove_old_modes(const std::string& text) {
  std::string out;
  size_t last = 0;
  for (const Match& m : patterns().old_modes.find_all(text)) {
    out.append(text, last, m.start - last);
    const std::string& matched = m[0];
    if (matched.size() > 1 && matched.front() == ',' && matched.back() == ',') out += ',';
    last = m.end;
  }
  out.append(text, last);
  return out;
}

// Character sets in which a quote or a backslash byte is always that character.
bool charset_fits(std::string value) {
  static const std::set<std::string> fits = {
      "utf8",   "utf8mb3", "utf8mb4", "latin1",   "latin2",  "latin5", "latin7", "ascii",   "binary",
      "cp1250", "cp1251",  "cp1256",  "cp1257",   "cp850",   "cp852",  "cp866",  "koi8r",   "koi8u",
      "greek",  "hebrew",  "armscii8", "geostd8", "keybcs2", "macce",  "macroman", "swe7", "dec8",
      "hp8",    "tis620",  "euckr",   "ujis",     "eucjpms"};
  value = to_lower_ascii(value);
  return fits.count(value) != 0;
}

// Character sets in which every byte above 0x7f belongs to a multi-byte character (or is
// invalid), so that the server reads it, as this filter does, as part of a word.
bool multi_byte_charset(const std::string& value) {
  static const std::set<std::string> multi = {"utf8", "utf8mb3", "utf8mb4", "ascii", "binary"};
  return multi.count(to_lower_ascii(value)) != 0;
}

// Under a single-byte client character set: a byte that such sets read as a letter, as the filter
// reads it (part of a word). Their blanks, signs and symbols lie in 0x80 to 0xBF, with the
// multiplication and division signs.
bool single_byte_letter(unsigned char c) { return c < 0x80 || (c >= 0xC0 && c != 0xD7 && c != 0xF7); }

// The sql_mode words that MariaDB and MySQL know.
bool known_mode(const std::string& word) {
  static const std::set<std::string> known = {
      "REAL_AS_FLOAT", "PIPES_AS_CONCAT", "ANSI_QUOTES", "IGNORE_SPACE", "IGNORE_BAD_TABLE_OPTIONS",
      "ONLY_FULL_GROUP_BY", "NO_UNSIGNED_SUBTRACTION", "NO_DIR_IN_CREATE", "POSTGRESQL", "ORACLE", "MSSQL", "DB2",
      "MAXDB", "NO_KEY_OPTIONS", "NO_TABLE_OPTIONS", "NO_FIELD_OPTIONS", "MYSQL323", "MYSQL40", "ANSI",
      "NO_AUTO_VALUE_ON_ZERO", "NO_BACKSLASH_ESCAPES", "STRICT_TRANS_TABLES", "STRICT_ALL_TABLES", "NO_ZERO_IN_DATE",
      "NO_ZERO_DATE", "ALLOW_INVALID_DATES", "ERROR_FOR_DIVISION_BY_ZERO", "TRADITIONAL", "NO_AUTO_CREATE_USER",
      "HIGH_NOT_PRECEDENCE", "NO_ENGINE_SUBSTITUTION", "PAD_CHAR_TO_FULL_LENGTH", "EMPTY_STRING_IS_NULL",
      "SIMULTANEOUS_ASSIGNMENT", "TIME_ROUND_FRACTIONAL", "TIME_TRUNCATE_FRACTIONAL"};
  return known.count(word) != 0;
}

// Whether a list of sql_mode words leaves backslashes as escapes in quotes; nothing when it holds a
// number or a word that the filter cannot name.
std::optional<bool> backslash_escapes(const std::string& value) {
  std::string word;
  bool escapes = true;
  for (char c : upper(value) + ",") {
    if (c != ',') {
      word += c;
      continue;
    }
    if (!word.empty() && !known_mode(word)) return std::nullopt;
    if (word == "NO_BACKSLASH_ESCAPES") escapes = false;
    word.clear();
  }
  return escapes;
}

// One token of a SET statement.
struct Token {
  enum Type { Word, String, UserVar, SysVar, Punct } type;
  std::string text;
};

std::vector<Token> set_tokens(const std::string& code) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < code.size()) {
    unsigned char c = code[i];
    if (isspace(c)) {
      ++i;
    } else if (c == '\'' || c == '"' || c == '`') {
      std::string value;
      ++i;
      while (i < code.size()) {
        if (code[i] == '\\' && c != '`' && i + 1 < code.size()) {
          value += code[i + 1];
          i += 2;
        } else if (code[i] == static_cast<char>(c)) {
          if (i + 1 < code.size() && code[i + 1] == static_cast<char>(c)) {
            value += code[i];
            i += 2;
          } else {
            ++i;
            break;
          }
        } else {
          value += code[i++];
        }
      }
      tokens.push_back({c == '`' ? Token::Word : Token::String, value});
    } else if (c == '@') {
      bool system = i + 1 < code.size() && code[i + 1] == '@';
      i += system ? 2 : 1;
      std::string name;
      if (!system && i < code.size() && (code[i] == '\'' || code[i] == '"' || code[i] == '`')) {
        char quote = code[i++];
        while (i < code.size() && code[i] != quote) name += code[i++];
        ++i;
      } else {
        while (i < code.size() && (ident_char(code[i]) || code[i] == '.')) name += code[i++];
      }
      tokens.push_back({system ? Token::SysVar : Token::UserVar, name});
    } else if (ident_char(c)) {
      size_t start = i;
      while (i < code.size() && ident_char(code[i])) ++i;
      tokens.push_back({Token::Word, code.substr(start, i - start)});
    } else if (c == ':' && i + 1 < code.size() && code[i + 1] == '=') {
      tokens.push_back({Token::Punct, ":="});
      i += 2;
    } else {
      tokens.push_back({Token::Punct, std::string(1, static_cast<char>(c))});
      ++i;
    }
  }
  return tokens;
}

std::string system_name(std::string name) {
  name = to_lower_ascii(name);
  for (const char* scope : {"session.", "local.", "global."})
    if (starts_with(name, scope)) return name.substr(strlen(scope));
  return name;
}

// A system variable read for this session's value ("@@x", "@@session.x"), not the global one.
bool session_value(const std::string& name) { return !starts_with(to_lower_ascii(name), "global."); }

// A user variable's name as the server compares it. The server folds names by a collation that
// also equates accented letters with plain ones; a name with a byte above 0x7f is not folded here
// (nothing: no value of it is known, and setting it may set any other).
std::optional<std::string> variable_key(const std::string& name) {
  for (unsigned char c : name)
    if (c >= 0x80) return std::nullopt;
  return to_lower_ascii(name);
}

// What a SET's value is, when it is one the filter can name: a string or a bare word of sql_mode
// words or of a character set's name, this session's sql_mode or client character set, or a
// user variable whose value it knows.
KnownValue known_value(const std::vector<Token>& value, const std::map<std::string, KnownValue>& variables,
                       bool backslashes, bool single_byte_client) {
  KnownValue known;
  if (value.size() != 1) return known;
  const Token& t = value[0];
  if (t.type == Token::String || (t.type == Token::Word && !isdigit(static_cast<unsigned char>(t.text[0])) &&
                                  upper(t.text) != "DEFAULT")) {
    known.backslashes = backslash_escapes(t.text);
    if (charset_fits(t.text)) known.charset = !multi_byte_charset(t.text);
  } else if (t.type == Token::SysVar && session_value(t.text)) {
    std::string name = system_name(t.text);
    if (name == "sql_mode") known.backslashes = backslashes;
    if (name == "character_set_client") known.charset = single_byte_client;
  } else if (t.type == Token::UserVar) {
    std::optional<std::string> key = variable_key(t.text);
    if (key && variables.count(*key)) known = variables.at(*key);
  }
  return known;
}

// A line past DUMP_LINE_WINDOW is read in parts, each but the last short of its end by this
// many bytes: room for the longest look ahead (a delimiter of 15 bytes, a version marker).
constexpr size_t PART_MARGIN = 32;
// A word cut at the end of a part is held back for the next part up to this length; a longer
// one is no keyword and goes on as the same word.
constexpr size_t WORD_HOLD = 64;

}  // namespace

std::optional<std::string> rewrite_schema_line(std::string_view line, const ServerVersion* server) {
  if (starts_with(line, DROP_MARKER)) return std::nullopt;
  std::string out(line);
  if (starts_with(out, "  `") && (contains(out, " uuid") || contains(out, " inet"))) {
    std::string text = decode_replace(out);
    for (size_t i = 0; i < 3; ++i) text = patterns().types[i]->replace_all(text, i == 0 ? "$1char(36)" : i == 1 ? "$1varchar(39)" : "$1varchar(15)");
    out = text;
  }
  if (contains(out, "uca1400") || contains(out, "sql_mode")) {
    std::string text = rewrite_collations(decode_replace(out), server);
    // Only a server that refuses them loses them: MariaDB keeps a stored program's dialect.
    if (contains(text, "sql_mode") && (!server || server->refuses_old_modes())) text = remove_old_modes(text);
    out = text;
  }
  if (server && server->mariadb && contains(out, "utf8mb4_0900_")) out = rewrite_mysql_collations(out, *server);
  return out;
}

std::optional<std::string> rewrite_dump_line(std::string_view line) {
  if (row_line(line)) return std::string(line);
  return rewrite_schema_line(line);
}

DumpFilter::DumpFilter(std::string definer_user, std::string definer_host, ServerVersion server) : server_(server) {
  if (!definer_user.empty()) definer_ = sql_name(definer_user) + "@" + sql_name(definer_host);
}

void DumpFilter::refuse(const std::string& what) const {
  throw Error("the dump was refused at line " + std::to_string(line_number_) + ": " + what);
}

// The start of a dump line: what only a line's beginning decides. False when the line is dropped.
bool DumpFilter::line_begins(std::string_view line) {
  ++line_number_;
  line_bytes_ = 0;
  statement_start_ = mode_ == Mode::Code && !versioned_ && kind_ == Kind::Empty;
  if (statement_start_ && starts_with(line, DROP_MARKER)) {
    // The line asks the client for its sandbox mode. The loader's client runs with its commands
    // off (--binary-mode) whether or not it offers that mode, so the line is dropped on every
    // server.
    return false;
  }
  return true;
}

void DumpFilter::feed(std::string_view line, DumpOutput& out) {
  if (line_open_) {
    // The rest of a line read in parts.
    line_open_ = false;
    if (!dropping_) scan(line, out, line.size());
    dropping_ = false;
    return;
  }
  if (!line_begins(line)) return;
  if ((in_gtid_set_ || statement_start_) && binary_log_line(line, out)) return;
  // Inside a row statement, or inside a text that runs on from an earlier line, the line is data.
  bool rows = kind_ == Kind::Rows || (statement_start_ && row_line(line)) || starts_with(line, DROP_MARKER);
  std::optional<std::string> rewritten;
  std::string_view text = line;
  if (!rows) {
    try {
      rewritten = rewrite_schema_line(line, &server_);
    } catch (const Error& e) {
      refuse(e.what());
    }
    text = *rewritten;
  }
  if (!(statement_start_ && line_command(text, out))) scan(text, out, text.size());
}

size_t DumpFilter::feed_part(std::string_view part, DumpOutput& out) {
  if (part.size() <= PART_MARGIN + WORD_HOLD) return 0;
  if (!line_open_) {
    if (in_gtid_set_) refuse("a GTID_PURGED statement the import cannot read");
    line_open_ = true;
    dropping_ = !line_begins(part);
    // The schema rewrites need the whole line; no line that they rewrite is this long. A client
    // command is refused as on a line of any length, and no DELIMITER is this long.
    DumpOutput ignored;
    if (!dropping_ && statement_start_ && line_command(part, ignored))
      refuse("a DELIMITER line the client would read otherwise");
  }
  size_t used = dropping_ ? part.size() - PART_MARGIN : scan(part, out, part.size() - PART_MARGIN);
  line_bytes_ += used;
  return used;
}

void DumpFilter::finish(DumpOutput&) {
  if (in_gtid_set_) refuse("a GTID_PURGED statement the import cannot read");
  if (mode_ == Mode::Line) mode_ = Mode::Code;
  // The client runs what is left at the end of its input as a last statement.
  if (kind_ == Kind::Set) check_set();
}

// A client command on a line of its own; true when the line is a DELIMITER line (passed on). The
// client takes a DELIMITER of at most 15 bytes, and reads a quoted one, a backslash, or more
// words on its line in ways of its own: such a line, or a byte above 0x7f, which the client may
// read as part of a character, is refused, so that the delimiter is the client's.
bool DumpFilter::line_command(std::string_view line, DumpOutput& out) {
  static const std::set<std::string> refused = {"SYSTEM", "SOURCE", "TEE",  "PAGER", "CONNECT",
                                                "USE",    "CHARSET", "EDIT", "EXIT",  "QUIT"};
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  size_t start = i;
  while (i < line.size() && isalpha(static_cast<unsigned char>(line[i]))) ++i;
  std::string word = upper(line.substr(start, i - start));
  bool ends = i == line.size() || line[i] == ' ' || line[i] == '\t' || line[i] == '\n' || line[i] == '\r' ||
              line[i] == ';';
  if (word.empty() || !ends) return false;
  if (refused.count(word)) refuse("it holds the client command " + word);
  if (word != "DELIMITER") return false;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  size_t arg = i;
  while (i < line.size() && !isspace(static_cast<unsigned char>(line[i]))) ++i;
  std::string delimiter(line.substr(arg, i - arg));
  size_t rest = i;
  while (rest < line.size() && isspace(static_cast<unsigned char>(line[rest]))) ++rest;
  bool high = false;
  for (unsigned char c : delimiter) high = high || c >= 0x80;
  if (delimiter.empty() || delimiter.size() > 15 || high || rest != line.size() ||
      delimiter.find_first_of("\\'\"`") != std::string::npos)
    refuse("a DELIMITER line the client would read otherwise (" + std::to_string(delimiter.size()) +
           " bytes, at most 15 of ASCII without quotes or backslashes, alone on its line)");
  delimiter_ = delimiter;
  out.keep(line.data(), line.size());
  return true;
}

// The statements of mysqldump about the source's binary log (a source with GTIDs on): they set
// nothing that the import of one database needs, and a server refuses them to an account
// without SUPER. Each is dropped in the exact form mysqldump writes it (the GTID set runs on
// over lines), a line feed left for each of its lines so that the client's line numbers stay
// the dump's; any other form reaches the server as written.
bool DumpFilter::binary_log_line(std::string_view line, DumpOutput& out) {
  static constexpr std::string_view whole[] = {"SET @MYSQLDUMP_TEMP_LOG_BIN = @@SESSION.SQL_LOG_BIN;\n",
                                               "SET @@SESSION.SQL_LOG_BIN= 0;\n",
                                               "SET @@SESSION.SQL_LOG_BIN = @MYSQLDUMP_TEMP_LOG_BIN;\n"};
  std::string_view rest = line;
  if (!in_gtid_set_) {
    for (std::string_view form : whole)
      if (line == form) {
        out.add("\n");
        return true;
      }
    constexpr std::string_view purged = "SET @@GLOBAL.GTID_PURGED=", plus = "/*!80000 '+'*/ ";
    if (!starts_with(rest, purged)) return false;
    rest.remove_prefix(purged.size());
    if (starts_with(rest, plus)) rest.remove_prefix(plus.size());
    if (!starts_with(rest, "'")) return false;
    rest.remove_prefix(1);
  }
  // A GTID set: source UUIDs, tags, numbers and ranges, a comma and a line break between sources.
  constexpr std::string_view marks = ":,_-";
  size_t i = 0;
  while (i < rest.size() && (isalnum(static_cast<unsigned char>(rest[i])) || marks.find(rest[i]) != marks.npos)) ++i;
  std::string_view end = rest.substr(i);
  if (end == "';\n" || end == "';" || end == "\n") {
    in_gtid_set_ = end == "\n";
    out.add("\n");
    return true;
  }
  if (in_gtid_set_) refuse("a GTID_PURGED statement the import cannot read");
  return false;
}

size_t DumpFilter::scan(std::string_view line, DumpOutput& out, size_t limit) {
  size_t i = 0;
  const size_t n = line.size();
  limit_ = limit;
  while (i < limit) {
    // A SET past its bound is no longer read: its effects on the session stay unknown.
    if (kind_ == Kind::Set && code_.size() > SET_LIMIT) {
      kind_ = Kind::Other;
      code_.clear();
    }
    if (!ident_char(line[i]) || mode_ != Mode::Code) word_continues_ = false;
    switch (mode_) {
      case Mode::Single:
      case Mode::Double: {
        const char quote = mode_ == Mode::Single ? '\'' : '"';
        size_t start = i;
        // The text up to its closing quote (or the end of what is read) at once: an escape or a
        // doubled quote keeps it open.
        while (true) {
          i = find_either(line, i, limit, quote, '\\');
          if (i >= limit) break;
          if (line[i] == '\\') {
            i = backslash_escapes_ ? std::min(n, i + 2) : i + 1;
          } else if (i + 1 < n && line[i + 1] == quote) {
            i += 2;
          } else {
            ++i;
            mode_ = Mode::Code;
            break;
          }
        }
        keep_bytes(out, line, start, i - start);
        if (kind_ == Kind::Set) code_.append(line, start, i - start);
        break;
      }
      case Mode::Backtick: {
        size_t start = i;
        while (i < limit && line[i] != '`') ++i;
        if (i < limit) {
          if (i + 1 < n && line[i + 1] == '`') {
            i += 2;
          } else {
            ++i;
            mode_ = Mode::Code;
          }
        }
        keep_bytes(out, line, start, i - start);
        if (kind_ == Kind::Set) code_.append(line, start, i - start);
        if (!naming_.empty()) {
          name_.append(line, start, i - start);
          if (mode_ == Mode::Code) note_program(name_.substr(0, name_.size() - 1), true);
        }
        break;
      }
      case Mode::Block: {
        size_t end = line.find("*/", i);
        size_t stop = end == std::string_view::npos ? limit : end + 2;
        if (end != std::string_view::npos) mode_ = Mode::Code;
        keep_bytes(out, line, i, stop - i);
        i = stop;
        break;
      }
      case Mode::Skipped: {
        size_t start = i;
        bool escaped = false;
        for (; i < limit; ++i) {
          char c = line[i];
          if (c == '*' && i + 1 < n && line[i + 1] == '/') {
            mode_ = Mode::Code;
            break;
          }
          if (client_quote_) {
            if (escaped)
              escaped = false;
            else if (c == '\\' && client_quote_ != '`' && backslash_escapes_)
              escaped = true;
            else if (c == client_quote_)
              client_quote_ = 0;
            continue;
          }
          if (c == '/' && i + 1 < n && line[i + 1] == '*') refuse("a comment inside a versioned comment");
          if (c == '\\') refuse("a client command in a versioned comment");
          if (c == '\'' || c == '"' || c == '`') client_quote_ = c;
        }
        // The server ends the comment at the first "*/", quoted or not; the client would read on
        // in its quote, and the two would part.
        if (mode_ == Mode::Code && client_quote_)
          refuse("a quote in a versioned comment that this server skips");
        keep_bytes(out, line, start, i - start);
        if (mode_ == Mode::Code) {
          out.add(" */ ");
          i += 2;
        }
        break;
      }
      case Mode::Line: {
        size_t end = line.find('\n', i);
        size_t stop = end == std::string_view::npos ? limit : end;
        keep_bytes(out, line, i, stop - i);
        i = stop;
        if (end != std::string_view::npos) mode_ = Mode::Code;
        break;
      }
      case Mode::Code:
        if (kind_ == Kind::Rows && !word_continues_ && !single_byte_client_) {
          size_t end = row_code(line, i, limit);
          if (end > i) {
            keep_bytes(out, line, i, end - i);
            i = end;
            break;
          }
        }
        if (!code_byte(line, i, out)) return i;
        break;
    }
  }
  return i;
}

// The code of a row statement between its texts (numbers, commas, parentheses, hex words) read
// at once, as code_byte reads it there: in such a statement no word but the last one's SECURITY
// matters, and nothing is rewritten. Stops at the delimiter, at what code_byte must read, and
// after a quote that opens a text. Returns where it stopped.
size_t DumpFilter::row_code(std::string_view line, size_t i, size_t limit) {
  const size_t n = line.size();
  const char first = delimiter_[0];
  const bool delimiter_in_words = ident_char(first);
  while (i < limit) {
    const unsigned char c = line[i];
    if (c == first) return i;
    if (ident_char(c)) {
      if (delimiter_in_words) return i;
      size_t end = i + 1;
      while (end < n && ident_char(line[end])) ++end;
      if (end == n) return i;  // perhaps cut at a part's end
      after_security_ = end - i == 8 && upper(line.substr(i, 8)) == "SECURITY";
      i = end;
    } else if (!special(c)) {
      ++i;
    } else if (c == '\'' || c == '"') {
      mode_ = c == '\'' ? Mode::Single : Mode::Double;
      return i + 1;
    } else {
      return i;
    }
  }
  return i;
}

bool DumpFilter::code_byte(std::string_view line, size_t& i, DumpOutput& out) {
  const size_t n = line.size();
  const size_t limit = limit_;
  const char c = line[i];
  auto keep = [&](size_t count) {
    keep_bytes(out, line, i, count);
    if (kind_ == Kind::Set) code_.append(line, i, count);
    i += count;
  };
  auto at_delimiter = [&](size_t k) { return line[k] == delimiter_[0] && line.compare(k, delimiter_.size(), delimiter_) == 0; };
  if (at_delimiter(i)) {
    end_statement();
    keep_bytes(out, line, i, delimiter_.size());  // the delimiter's own bytes
    i += delimiter_.size();
    // The client also takes a DELIMITER command that follows a statement on its line.
    size_t next = i;
    while (next < n && (line[next] == ' ' || line[next] == '\t')) ++next;
    if (n - next >= 10 && upper(line.substr(next, 10)) == "DELIMITER ")
      refuse("a DELIMITER line the client would read otherwise (after a statement on the same line)");
    return true;
  }
  if (ident_char(c)) {
    size_t end = i;
    // The client ends a statement at its delimiter wherever it stands, in a word too.
    const bool delimiter_in_words = ident_char(delimiter_[0]);
    while (end < n && ident_char(line[end]) && !(delimiter_in_words && at_delimiter(end))) ++end;
    bool cut = end == n && limit < n;
    // A word at the end of a part: held back for the next, unless it is too long for a keyword.
    if (cut && !word_continues_ && end - i <= WORD_HOLD) return false;
    if (cut) end = std::max(i + 1, std::min(end, limit));
    if (single_byte_client_)
      for (size_t k = i; k < end; ++k)
        if (!single_byte_letter(static_cast<unsigned char>(line[k])))
          refuse("a byte above 0x7f outside quotes after a single-byte client character set, which the server "
                 "may read as a blank");
    if (word_continues_ || cut) {
      keep(end - i);
      word_continues_ = cut;
      return true;
    }
    word_start_ = out.size();
    // Only a CREATE statement's own DEFINER clause names an owner; in a body it is a word.
    if (end - i == 7 && (c == 'D' || c == 'd') && (kind_ == Kind::Empty || kind_ == Kind::Create) &&
        upper(line.substr(i, 7)) == "DEFINER") {
      i = definer_clause(line, i, out);
      return true;
    }
    std::string_view word = line.substr(i, end - i);
    keep(end - i);
    if (!naming_.empty()) {
      note_program(word, false);
      return true;
    }
    // The first TRIGGER or FUNCTION of a CREATE statement names the object that follows (a
    // DEFINER before it may already have ended the statement's own tracking).
    if (create_statement_ && !named_ && word.size() >= 4 && word.size() <= 8) {
      std::string object = upper(word);
      if (object == "TRIGGER" || object == "FUNCTION") {
        naming_ = to_lower_ascii(object);
        named_ = true;
        // Before the client has any of the statement's text.
        if (on_program_) on_program_();
      } else if ((object == "TABLE" || object == "VIEW") && !database_.empty() && server_.lower_case_names != 0) {
        naming_ = to_lower_ascii(object);
        named_ = true;
      }
    }
    word_finished(word, &out);
    return true;
  }
  if (!special(c) && c != delimiter_[0]) {
    size_t end = i + 1;
    while (end < limit && !special(line[end]) && !ident_char(line[end]) && line[end] != delimiter_[0]) ++end;
    keep(end - i);
    return true;
  }
  switch (c) {
    case '\\':
      refuse(std::string("it holds the client command \\") + (i + 1 < n ? std::string(1, line[i + 1]) : ""));
    case '\'':
      mode_ = Mode::Single;
      keep(1);
      return true;
    case '"':
      mode_ = Mode::Double;
      keep(1);
      return true;
    case '`':
      mode_ = Mode::Backtick;
      keep(1);
      name_.clear();
      return true;
    case '#':
      mode_ = Mode::Line;
      if (kind_ == Kind::Set) code_ += ' ';
      return true;
    case '@':
      note_variable(line, i, out);
      return true;
    case '-':
      if (i + 1 < n && line[i + 1] == '-') {
        unsigned char next = i + 2 < n ? line[i + 2] : ' ';
        if (next == ' ' || next == '\t' || next == '\n' || next == '\r') {
          mode_ = Mode::Line;
          if (kind_ == Kind::Set) code_ += ' ';
          return true;
        }
        // The server also takes "--" and any other control byte for a comment, the client not.
        if (next < 0x20 || next == 0x7f) refuse("a comment that the client and the server would read differently");
      }
      break;
    case '/':
      if (i + 1 < n && line[i + 1] == '*') {
        size_t marker = 0;
        if (i + 2 < n && line[i + 2] == '!') marker = 3;
        if (i + 3 < n && line[i + 2] == 'M' && line[i + 3] == '!') marker = 4;
        if (marker) {
          versioned_comment(line, i, marker, out);
          return true;
        }
        if (versioned_) refuse("a comment inside a versioned comment");
        mode_ = Mode::Block;
        if (kind_ == Kind::Set) code_ += ' ';
        keep_bytes(out, line, i, 2);
        i += 2;
        return true;
      }
      break;
    case '*':
      if (versioned_ && i + 1 < n && line[i + 1] == '/') {
        versioned_ = false;
        out.add(" */ ");
        if (kind_ == Kind::Set) code_ += ' ';
        i += 2;
        return true;
      }
      break;
    default:
      break;
  }
  keep(1);
  return true;
}

// "/*!" or "/*M!" and the version: code when this server runs what follows, else a comment.
void DumpFilter::versioned_comment(std::string_view line, size_t& i, size_t marker, DumpOutput& out) {
  if (versioned_) refuse("a versioned comment inside another");
  const size_t n = line.size();
  bool maria_form = marker == 4;
  size_t end = i + marker;
  while (end < n && isdigit(static_cast<unsigned char>(line[end]))) ++end;
  size_t digits = end - i - marker;
  bool code;
  if (maria_form && !server_.mariadb) {
    code = false;  // MySQL reads "/*M!" as the start of a plain comment
  } else {
    // MariaDB reads five or six digits, MySQL five; fewer (or more) make the rest of them code.
    if (digits < 5 || digits > (server_.mariadb ? 6u : 5u)) refuse("a versioned comment the import cannot read");
    long number = std::stol(std::string(line.substr(i + marker, digits)));
    code = number <= server_.number;
    // MariaDB skips MySQL's own comments of versions 5.7 to 9.
    if (server_.mariadb && !maria_form && number >= 50700 && number <= 99999) code = false;
  }
  // A server that stores the text without its markers cannot join the code on either side of
  // them into one token (1 -/*!50000-*/ 1 would become a line comment).
  out.add(" ");
  keep_bytes(out, line, i, end - i);
  out.add(" ");
  if (kind_ == Kind::Set) code_ += ' ';
  i = end;
  if (code) {
    versioned_ = true;
  } else {
    mode_ = Mode::Skipped;
    client_quote_ = 0;
  }
}

// DEFINER = user [@ host], on one line: the user becomes the database's own.
size_t DumpFilter::definer_clause(std::string_view line, size_t at, DumpOutput& out) {
  const size_t n = line.size();
  size_t i = at + 7;
  auto blanks = [&] {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
  };
  auto name = [&](const char* extra) -> bool {
    if (i >= n) return false;
    char quote = line[i];
    if (quote == '`' || quote == '\'' || quote == '"') {
      for (++i; i < n; ++i) {
        if (line[i] == '\\' && quote != '`') return false;
        if (line[i] == quote) {
          if (i + 1 < n && line[i + 1] == quote) {
            ++i;
            continue;
          }
          ++i;
          return true;
        }
        if (line[i] == '\n') return false;
      }
      return false;
    }
    size_t start = i;
    while (i < n && (ident_char(line[i]) || strchr(extra, line[i]))) ++i;
    return i > start;
  };
  blanks();
  bool assigned = i < n && line[i] == '=';
  if (!assigned) {
    // Only SQL SECURITY DEFINER is no clause; a clause across lines or around a comment is one
    // whose owner the filter cannot put in (and the server would refuse the account it names).
    if (!after_security_) refuse("a DEFINER clause the import cannot read");
    keep_bytes(out, line, at, 7);
    if (kind_ == Kind::Set) code_.append(line, at, 7);
    word_finished(line.substr(at, 7), &out);
    return at + 7;
  }
  if (definer_.empty())
    refuse("views, triggers, routines and events need one of the database's own MySQL users as their owner, "
           "and this database has none");
  ++i;
  blanks();
  size_t user_start = i;
  if (!name(".-")) refuse("a DEFINER clause the import cannot read");
  std::string user = upper(line.substr(user_start, i - user_start));
  if (user == "CURRENT_USER") {
    size_t after = i;
    blanks();
    if (i + 1 < n && line[i] == '(' && line[i + 1] == ')')
      i += 2;
    else
      i = after;
  } else {
    size_t after = i;
    blanks();
    if (i < n && line[i] == '@') {
      ++i;
      blanks();
      if (!name(".-%:")) refuse("a DEFINER clause the import cannot read");
    } else {
      i = after;
    }
  }
  out.add("DEFINER=" + definer_);
  definer_given_ = true;
  if (kind_ == Kind::Empty) kind_ = Kind::Other;
  return i;
}

void DumpFilter::note_variable(std::string_view line, size_t& i, DumpOutput& out) {
  const size_t n = line.size();
  size_t start = i;
  if (i + 1 < n && line[i + 1] == '@') {
    keep_bytes(out, line, i, 2);
    if (kind_ == Kind::Set) code_ += "@@";
    i += 2;
    return;
  }
  ++i;
  std::string name;
  if (i < n && (line[i] == '\'' || line[i] == '"' || line[i] == '`')) {
    char quote = line[i];
    size_t end = line.find(quote, i + 1);
    if (end == std::string_view::npos || line.substr(i + 1, end - i - 1).find_first_of("\\\n") != std::string_view::npos)
      refuse("a user variable name the import cannot read");
    name = line.substr(i + 1, end - i - 1);
    i = end + 1;
  } else {
    while (i < n && (ident_char(line[i]) || line[i] == '.')) name += line[i++];
  }
  keep_bytes(out, line, start, i - start);
  if (kind_ == Kind::Set)
    code_.append(line, start, i - start);
  else
    forget_variable(name);  // it may get any value here (SELECT ... INTO)
}

void DumpFilter::forget_variable(const std::string& name) {
  std::optional<std::string> key = variable_key(name);
  if (key)
    variables_.erase(*key);
  else
    variables_.clear();
}

void DumpFilter::word_finished(std::string_view code_word, DumpOutput* out) {
  after_security_ = code_word.size() == 8 && upper(code_word) == "SECURITY";
  if (kind_ != Kind::Empty && kind_ != Kind::Create) return;
  std::string word = upper(code_word);
  if (kind_ == Kind::Empty) {
    if (word == "INSERT" || word == "REPLACE") {
      kind_ = Kind::Rows;
    } else if (word == "SET") {
      kind_ = Kind::Set;
      code_ = "SET";
    } else if (word == "CREATE") {
      kind_ = Kind::Create;
      create_statement_ = true;
      create_algorithm_ = false;
    } else {
      kind_ = Kind::Other;
    }
    return;
  }
  if (kind_ != Kind::Create) return;
  // CREATE [OR REPLACE] [ALGORITHM = name] [DEFINER = ...] [SQL SECURITY ...] VIEW, TRIGGER, ...
  static const std::set<std::string> objects = {"SQL",      "AGGREGATE", "VIEW",  "TRIGGER",
                                                "PROCEDURE", "FUNCTION", "EVENT", "PACKAGE"};
  if (word == "OR" || word == "REPLACE") return;
  if (word == "ALGORITHM") {
    create_algorithm_ = true;
    return;
  }
  if (create_algorithm_) {
    create_algorithm_ = false;  // the algorithm's name
    return;
  }
  if (objects.count(word)) {
    // No DEFINER: the object would belong to the account that loads the dump.
    if (definer_.empty())
      refuse("views, triggers, routines and events need one of the database's own MySQL users as their owner, "
             "and this database has none");
    if (!out) refuse("an unfinished CREATE statement");
    if (!definer_given_) out->insert(word_start_, "DEFINER=" + definer_ + " ");
  }
  kind_ = Kind::Other;
}

// The name after TRIGGER or FUNCTION (IF NOT EXISTS skipped), as written or unquoted.
void DumpFilter::note_program(std::string_view word, bool quoted) {
  std::string name(word);
  if (!quoted) {
    std::string upper_word = upper(word);
    if (upper_word == "IF" || upper_word == "NOT" || upper_word == "EXISTS") return;
  } else {
    for (size_t at = name.find("``"); at != std::string::npos; at = name.find("``", at + 1)) name.erase(at, 1);
  }
  if (naming_ == "table" || naming_ == "view")
    note_table(name);
  else
    programs_.push_back(naming_ + " " + name);
  naming_.clear();
  name_.clear();
}

// Tables and views share one namespace; a view's stand-in table comes first under its own name.
void DumpFilter::note_table(const std::string& name) {
  auto [known, added] = tables_.emplace(to_lower_ascii(name), name);
  if (added || known->second == name) return;
  throw NameCaseError("database " + database_ + " holds the tables " + known->second + " and " + name +
              ", which this server (lower_case_table_names=" + std::to_string(server_.lower_case_names) +
              ") reads as one name");
}

void DumpFilter::end_statement() {
  if (kind_ == Kind::Set) check_set();
  versioned_ = false;
  kind_ = Kind::Empty;
  code_.clear();
  create_algorithm_ = false;
  definer_given_ = false;
  naming_.clear();
  create_statement_ = named_ = false;
}

void DumpFilter::check_unfinished_line(size_t bytes) const {
  if (line_bytes_ + bytes > DUMP_LINE_LIMIT)
    throw Error("the dump was refused at line " + std::to_string(line_open_ ? line_number_ : line_number_ + 1) +
                ": a line longer than the client's packet limit of 1 GiB");
}

// What a finished SET tells of how the server reads on: its sql_mode's backslashes, its client
// character set, and the user variables that a later SET may read them from. What it cannot
// name leaves the reading as it was.
void DumpFilter::check_set() {
  std::vector<Token> tokens = set_tokens(code_);
  // Split after SET at the top-level commas.
  std::vector<std::vector<Token>> assignments(1);
  int depth = 0;
  for (size_t k = 1; k < tokens.size(); ++k) {
    const Token& t = tokens[k];
    if (t.type == Token::Punct && t.text == "(") ++depth;
    if (t.type == Token::Punct && t.text == ")") --depth;
    if (t.type == Token::Punct && t.text == "," && depth == 0) {
      assignments.emplace_back();
      continue;
    }
    assignments.back().push_back(t);
  }
  auto word_is = [](const Token& t, const char* word) { return t.type == Token::Word && upper(t.text) == word; };
  // SET STATEMENT ... FOR sets nothing for the statements after it.
  if (!assignments[0].empty() && word_is(assignments[0][0], "STATEMENT")) return;

  auto value_of = [&](const std::vector<Token>& value) {
    return known_value(value, variables_, backslash_escapes_, single_byte_client_);
  };
  auto set_charset = [&](const std::vector<Token>& value) {
    KnownValue known = value_of(value);
    if (known.charset) single_byte_client_ = *known.charset;
  };

  for (std::vector<Token> a : assignments) {
    if (a.empty()) continue;
    if (word_is(a[0], "SESSION") || word_is(a[0], "LOCAL") || word_is(a[0], "GLOBAL")) a.erase(a.begin());
    if (a.empty()) continue;
    std::vector<Token> charset;
    if (word_is(a[0], "NAMES") || word_is(a[0], "CHARSET")) {
      charset.assign(a.begin() + 1, a.end());
    } else if (a.size() > 1 && word_is(a[0], "CHARACTER") && word_is(a[1], "SET")) {
      charset.assign(a.begin() + 2, a.end());
    }
    if (!charset.empty() || word_is(a[0], "NAMES") || word_is(a[0], "CHARSET")) {
      // NAMES x [COLLATE y]
      if (charset.size() >= 3 && word_is(charset[1], "COLLATE")) charset.resize(1);
      set_charset(charset);
      continue;
    }
    if (a.size() < 2 || a[1].type != Token::Punct || (a[1].text != "=" && a[1].text != ":=")) continue;
    std::vector<Token> value(a.begin() + 2, a.end());
    if (a[0].type == Token::UserVar) {
      std::optional<std::string> key = variable_key(a[0].text);
      if (key)
        variables_[*key] = value_of(value);
      else
        variables_.clear();
      continue;
    }
    std::string name = a[0].type == Token::SysVar ? system_name(a[0].text)
                       : a[0].type == Token::Word ? to_lower_ascii(a[0].text)
                                                  : "";
    if (name == "sql_mode") {
      std::optional<bool> escapes = value_of(value).backslashes;
      if (escapes) backslash_escapes_ = *escapes;
    }
    if (name == "character_set_client") set_charset(value);
  }
}

}  // namespace hx::import
