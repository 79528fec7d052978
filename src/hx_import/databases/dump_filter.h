// The dump filter: what of a source's SQL dump reaches the local mysql client, line by line.
// It rewrites the few schema lines this server may not accept, gives every view, trigger,
// routine and event of the dump one of the database's own users as DEFINER, and refuses client
// commands and the session settings that would let the server read the stream differently from
// this filter.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hx_import/databases/server_version.h"

namespace hx::import {

// What the client receives first, before the dump's own lines.
inline constexpr std::string_view DUMP_OPENING = "SET FOREIGN_KEY_CHECKS=0;\n";

// The longest dump line the client can send: its packet limit (1 GiB) and room for a statement's
// own end. A line is held whole until its line feed, so a longer one is refused unread.
inline constexpr size_t DUMP_LINE_LIMIT = (size_t{1} << 30) + (size_t{1} << 20);

// An sql_mode word under which the server still reads quotes and backslashes as the filter does
// (not NO_BACKSLASH_ESCAPES, ANSI_QUOTES, nor a mode that includes one of them).
bool sql_mode_word_fits(std::string_view word);

// The patterns of the schema rewrites, as the module shows them.
struct RewritePattern {
  const char* pattern;
  const char* replacement;  // Python's "\1" form
};
extern const RewritePattern MARIA_TYPE_PATTERNS[3];
extern const char* const OLD_MODES_PATTERN;

// One dump line (with its line feed) as this server takes it: the same bytes, rewritten bytes,
// or nothing when the line is dropped. Row lines (INSERT and REPLACE) keep every byte.
std::optional<std::string> rewrite_dump_line(std::string_view line);

// The schema rewrites alone, whatever the line holds. With the `server` known, each uca1400
// collation becomes this server's collation that keeps apart all that it keeps apart (the same
// one, where the server has it); without it, the charset's unicode_ci. Raises Error for a
// collation that this server has no such match for.
std::optional<std::string> rewrite_schema_line(std::string_view line, const ServerVersion* server = nullptr);

// What the filter knows of a value that a SET gives sql_mode, the client character set or a user
// variable.
struct KnownValue {
  bool modes = false;           // an sql_mode made only of words it knows and that fit
  std::optional<bool> charset;  // a client character set that fits; whether a single-byte one
};

// The filter of one import: keeps track of quotes, comments, versioned comments, the client's
// delimiter and the statements' session settings across lines. Each refusal raises hx::Error
// before the refused line is handed on.
class DumpFilter {
 public:
  // `definer_user`/`definer_host`: the account that every view, trigger, routine and event gets
  // (an empty user: the database has no user of its own, and such objects are refused).
  // `server`: which versioned comments the server reads as code.
  // On a server that prepares stored programs, each one defined under a DELIMITER of the dump's
  // own reaches it as one prepared statement, its body as the server stores it.
  DumpFilter(std::string definer_user, std::string definer_host, ServerVersion server);

  // Appends to `out` what the client gets of `line` (which ends with its line feed, except
  // perhaps the dump's last line). Lines of an unfinished SET statement are held back until
  // the statement has been checked.
  void feed(std::string_view line, std::string& out);
  // The end of the dump: what is still held back, once checked.
  void finish(std::string& out);
  // Views, triggers, routines and events are defined as CURRENT_USER: the dump is loaded by the
  // database's own user, who becomes their owner.
  void define_as_current_user() { definer_ = "CURRENT_USER"; }
  // The triggers and functions that the filter has passed on so far ("trigger name").
  const std::vector<std::string>& defined_programs() const { return programs_; }
  // Refuses the dump when the line that is still without its line feed has passed
  // DUMP_LINE_LIMIT `bytes`.
  void check_unfinished_line(size_t bytes) const;

 private:
  // Skipped: a versioned comment that the server does not run, read as a plain comment.
  enum class Mode { Code, Single, Double, Backtick, Block, Skipped, Line };
  // Program: a stored program's definition under a DELIMITER of the dump's own, held whole and
  // handed to the server as one prepared statement.
  enum class Kind { Empty, Rows, Set, Create, Program, Other };

  void scan(std::string_view line, std::string& out);
  void code_byte(std::string_view line, size_t& i, std::string& out);
  void versioned_comment(std::string_view line, size_t& i, size_t marker, std::string& out);
  size_t definer_clause(std::string_view line, size_t at, std::string& out);
  void word_finished(std::string_view word, std::string* out);
  void note_program(std::string_view word, bool quoted);
  void end_statement();
  // A statement ends inside the client's chunk (a ";" under another DELIMITER).
  void end_part();
  void check_set();
  void forget_variable(const std::string& name);
  // What the dump's stored code may have changed, once a statement may have run it.
  void forget_program_variables();
  void hold(std::string& out);
  void end_program(std::string& out);
  [[nodiscard]] bool holding() const { return kind_ == Kind::Set || kind_ == Kind::Program; }
  void note_variable(std::string_view line, size_t& i, std::string& out);
  bool line_command(std::string_view line, std::string& out);
  [[noreturn]] void refuse(const std::string& what) const;

  std::string definer_;
  ServerVersion server_;

  Mode mode_ = Mode::Code;
  bool versioned_ = false;
  // In a skipped versioned comment: the quote that the mysql client, which reads the inside of
  // every versioned comment as code, takes to be open (0 for none).
  char client_quote_ = 0;
  std::string delimiter_ = ";";
  long long line_number_ = 0;

  // The current statement.
  Kind kind_ = Kind::Empty;
  std::string code_;  // its code so far (comments as one blank), kept while it is needed
  size_t word_start_ = 0;          // where the last code word begins in the output
  bool after_security_ = false;    // that word was SECURITY
  bool create_algorithm_ = false;
  bool definer_given_ = false;     // the CREATE statement's DEFINER clause was read
  std::string first_word_;         // the statement's first word, in capitals
  bool selects_ = false;           // it holds the word SELECT
  bool defines_ = false;           // it defines a view, trigger, routine or event
  std::string held_;  // output held back while a SET statement or a stored program is open
  // Where the held statement begins: in the current line's output (statement_mark_, when it
  // began in this line) and in held_ (program_in_held_, for a program begun on an earlier line).
  size_t line_start_ = 0;
  std::optional<size_t> statement_mark_;
  std::optional<size_t> program_in_held_;
  size_t held_bytes_ = 0;  // of the held statement, in earlier lines
  // The object word (TRIGGER, FUNCTION) whose name is the next word of the statement.
  std::string naming_;
  bool create_statement_ = false, named_ = false;
  std::string name_;  // the backquoted name being read for naming_
  std::vector<std::string> programs_;

  // The values the dump gave its user variables, by their names folded as the server folds them.
  std::map<std::string, KnownValue> variables_;
  // The dump defined a trigger, routine or event: a statement may now run its code, which may give
  // the user variables it names any value.
  bool stored_code_ = false;
  // The statement, or the client's chunk, defines a stored program whose body the filter reads.
  bool in_program_ = false;
  // The user variables that the bodies read so far name (folded), and whether a body named one
  // that cannot be folded here or went to the server unread, so that it may set any.
  std::set<std::string> program_variables_;
  bool program_variables_unknown_ = false;
  // The client character set is a single-byte one, in which the server may read a byte above
  // 0x7f as a blank or a symbol where this filter reads part of a word: while it is, such a byte
  // outside quotes and comments is refused.
  bool single_byte_client_ = false;
};

}  // namespace hx::import
