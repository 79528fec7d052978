// The dump filter: what of a source's SQL dump reaches the local mysql client, line by line.
// It adapts the dump to this server: it rewrites the few schema lines this server may not
// accept, gives every view, trigger, routine and event of the dump one of the database's own
// users as DEFINER, drops the sandbox line, and refuses client commands and a DELIMITER that the
// client would read otherwise, and tables that a server folding names to lower case would merge.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hx_import/databases/dump_output.h"
#include "hx_import/databases/server_version.h"

namespace hx::import {

// What the client receives first, before the dump's own lines.
inline constexpr std::string_view DUMP_OPENING = "SET FOREIGN_KEY_CHECKS=0;\n";

// The longest dump line the client can send: its packet limit (1 GiB) and room for a statement's
// own end. A line is held whole until its line feed, so a longer one is refused unread.
inline constexpr size_t DUMP_LINE_LIMIT = (size_t{1} << 30) + (size_t{1} << 20);

// An sql_mode word under which the server reads quotes and backslashes as the filter starts out
// reading them (not NO_BACKSLASH_ESCAPES, ANSI_QUOTES, nor a mode that includes one of them).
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
// collation that this server has no such match for. The old sql_mode words are removed where
// the server refuses them, or wherever the server is not known.
std::optional<std::string> rewrite_schema_line(std::string_view line, const ServerVersion* server = nullptr);

// What the filter knows of a value that a SET gives sql_mode, the client character set or a user
// variable.
struct KnownValue {
  std::optional<bool> backslashes;  // an sql_mode it can name; whether backslashes escape in quotes
  std::optional<bool> charset;      // a client character set it reads; whether a single-byte one
};

// The longest line that the filter reads whole, so that the schema rewrites see it; a longer
// one goes to it in parts as it streams, so that no line is held whole.
inline constexpr size_t DUMP_LINE_WINDOW = size_t(16) << 20;

// A dump whose tables or views differ only in case, refused on a server that reads them as one.
class NameCaseError : public Error {
 public:
  using Error::Error;
};

// The filter of one import: keeps track of quotes, comments, versioned comments, the client's
// delimiter and the session's settings across lines, so that it adapts what it must. It bounds
// nothing (the loading account's grants and root's watch do); the few dumps it cannot adapt, or
// whose DELIMITER the client would read otherwise, it refuses with an hx::Error before the
// refused line is handed on.
class DumpFilter {
 public:
  // `definer_user`/`definer_host`: the account that every view, trigger, routine and event gets
  // (an empty user: the database has no user of its own, and such objects are refused).
  // `server`: which versioned comments the server reads as code.
  DumpFilter(std::string definer_user, std::string definer_host, ServerVersion server);

  // Appends to `out` what the client gets of `line` (which ends with its line feed, except
  // perhaps the dump's last line), or of the rest of a line that feed_part began. What it passes
  // as it is goes to `out` as runs of `line`, wherever `line` lies in out's input.
  void feed(std::string_view line, DumpOutput& out);
  // A part of a line longer than DUMP_LINE_WINDOW, without its line feed: appends what the
  // client gets of it and returns how many of its bytes were read (the rest begins the next part).
  size_t feed_part(std::string_view part, DumpOutput& out);
  // The end of the dump.
  void finish(DumpOutput& out);
  // Views, triggers, routines and events are defined as CURRENT_USER: the dump is loaded by the
  // database's own user, who becomes their owner.
  void define_as_current_user() { definer_ = "CURRENT_USER"; }
  // Runs `hook` as each CREATE TRIGGER or CREATE FUNCTION begins, before any of it is handed on.
  void on_program(std::function<void()> hook) { on_program_ = std::move(hook); }
  // Refuses the dump of `database` before the CREATE TABLE or VIEW of a name that differs only in
  // case from one created before, on a server that reads both as one name.
  void keep_names_apart(std::string database) { database_ = std::move(database); }
  // The triggers and functions that the filter has passed on so far ("trigger name").
  const std::vector<std::string>& defined_programs() const { return programs_; }
  // Refuses the dump when the line that is still without its line feed has passed
  // DUMP_LINE_LIMIT with `bytes` more.
  void check_unfinished_line(size_t bytes) const;

 private:
  // Skipped: a versioned comment that the server does not run, read as a plain comment.
  enum class Mode { Code, Single, Double, Backtick, Block, Skipped, Line };
  enum class Kind { Empty, Rows, Set, Create, Other };

  bool line_begins(std::string_view line);
  // Reads `line` up to `limit` (a part's end less its margin); returns where it stopped.
  size_t scan(std::string_view line, DumpOutput& out, size_t limit);
  // False when a word at the end of a part waits for the next part.
  bool code_byte(std::string_view line, size_t& i, DumpOutput& out);
  size_t row_code(std::string_view line, size_t i, size_t limit);
  void versioned_comment(std::string_view line, size_t& i, size_t marker, DumpOutput& out);
  size_t definer_clause(std::string_view line, size_t at, DumpOutput& out);
  void word_finished(std::string_view word, DumpOutput* out);
  void note_program(std::string_view word, bool quoted);
  void note_table(const std::string& name);
  void end_statement();
  void check_set();
  void forget_variable(const std::string& name);
  void note_variable(std::string_view line, size_t& i, DumpOutput& out);
  bool line_command(std::string_view line, DumpOutput& out);
  bool binary_log_line(std::string_view line, DumpOutput& out);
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
  // A line read in parts: its bytes read so far, whether it is a dropped one, and whether the
  // last part ended in a word too long to hold back.
  bool line_open_ = false, dropping_ = false, word_continues_ = false;
  size_t line_bytes_ = 0;
  size_t limit_ = 0;  // of the current scan
  bool statement_start_ = false;  // the current line began a statement
  // In mysqldump's GTID_PURGED statement, whose GTID set runs on over further lines.
  bool in_gtid_set_ = false;

  // The current statement.
  Kind kind_ = Kind::Empty;
  std::string code_;  // a SET's code so far (comments as one blank), up to its bound
  size_t word_start_ = 0;          // where the last code word begins in the output
  bool after_security_ = false;    // that word was SECURITY
  bool create_algorithm_ = false;
  bool definer_given_ = false;     // the CREATE statement's DEFINER clause was read
  // The object word (TRIGGER, FUNCTION) whose name is the next word of the statement.
  std::string naming_;
  bool create_statement_ = false, named_ = false;
  std::string name_;  // the backquoted name being read for naming_
  std::vector<std::string> programs_;
  // With keep_names_apart: the database, and its tables and views so far, by their lowered names.
  std::string database_;
  std::map<std::string, std::string> tables_;
  std::function<void()> on_program_;

  // The values the dump gave its user variables, by their names folded as the server folds them.
  std::map<std::string, KnownValue> variables_;
  // The session's sql_mode lets backslashes escape in quotes (no NO_BACKSLASH_ESCAPES), as the
  // client also reads them.
  bool backslash_escapes_ = true;
  // The client character set is a single-byte one, in which the server may read a byte above
  // 0x7f as a blank or a symbol where this filter reads part of a word: while it is, such a byte
  // outside quotes and comments is refused.
  bool single_byte_client_ = false;
};

}  // namespace hx::import
