// The dump filter: what of a source's SQL dump reaches the local mysql client, line by line.
// It rewrites the few schema lines this server may not accept, gives every view, trigger,
// routine and event of the dump one of the database's own users as DEFINER, and refuses client
// commands and the session settings that would let the server read the stream differently from
// this filter.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace hx::import {

// What the client receives first, before the dump's own lines.
inline constexpr std::string_view DUMP_OPENING = "SET FOREIGN_KEY_CHECKS=0;\n";

// The patterns of the schema rewrites, as the module shows them.
struct RewritePattern {
  const char* pattern;
  const char* replacement;  // Python's "\1" form
};
extern const RewritePattern MARIA_TYPE_PATTERNS[3];
extern const char* const COLLATION_FIX_PATTERN;
extern const char* const OLD_MODES_PATTERN;

// One dump line (with its line feed) as this server takes it: the same bytes, rewritten bytes,
// or nothing when the line is dropped. Row lines (INSERT and REPLACE) keep every byte.
std::optional<std::string> rewrite_dump_line(std::string_view line);

// The schema rewrites alone, whatever the line holds.
std::optional<std::string> rewrite_schema_line(std::string_view line);

// The filter of one import: keeps track of quotes, comments, versioned comments, the client's
// delimiter and the statements' session settings across lines. Each refusal raises hx::Error
// before the refused line is handed on.
class DumpFilter {
 public:
  // `definer_user`/`definer_host`: the account that every view, trigger, routine and event gets
  // (an empty user: the database has no user of its own, and such objects are refused).
  // `sandboxed`: the client runs in its sandbox mode, so the dump's sandbox marker may be dropped.
  DumpFilter(std::string definer_user, std::string definer_host, bool sandboxed);

  // Appends to `out` what the client gets of `line` (which ends with its line feed, except
  // perhaps the dump's last line). Lines of an unfinished SET statement are held back until
  // the statement has been checked.
  void feed(std::string_view line, std::string& out);
  // The end of the dump: what is still held back, once checked.
  void finish(std::string& out);

 private:
  enum class Mode { Code, Single, Double, Backtick, Block, Line };
  enum class Kind { Empty, Rows, Set, Create, Other };

  void scan(std::string_view line, std::string& out);
  void code_byte(std::string_view line, size_t& i, std::string& out);
  size_t definer_clause(std::string_view line, size_t at, std::string& out);
  void word_finished(std::string_view word, std::string* out);
  void end_statement();
  void check_set();
  void note_variable(std::string_view line, size_t& i, std::string& out);
  bool line_command(std::string_view line, std::string& out);
  [[noreturn]] void refuse(const std::string& what) const;

  std::string definer_;
  bool sandboxed_;

  Mode mode_ = Mode::Code;
  bool versioned_ = false;
  std::string delimiter_ = ";";
  long long line_number_ = 0;

  // The current statement.
  Kind kind_ = Kind::Empty;
  std::string code_;  // its code so far (comments as one blank), kept while it is needed
  size_t word_start_ = 0;          // where the last code word begins in the output
  bool after_security_ = false;    // that word was SECURITY
  bool create_algorithm_ = false;
  std::string held_;  // output held back while a SET statement is open

  // User variables that the dump set to a value fit for sql_mode (first) and for the client
  // character set (second).
  std::map<std::string, std::pair<bool, bool>> variable_fits_;
};

}  // namespace hx::import
