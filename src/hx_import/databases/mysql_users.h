// The MySQL users of the imported databases, and the life of each through the items of its
// databases: made with the source's password hash where it can be reused, else with a generated
// password that the report lists; found where this server holds it already; and, where this job
// made it, held while its databases load.
//
// A user that this job made loads the dumps of its databases itself, so that the server records
// it as the owner of every view, trigger, routine and event they define. From its creation (or, on
// a later attempt, from the first of its databases) until the last of its databases in the attempt
// has loaded or failed, such a user holds a password that only the import knows; then it gets its
// own: the source's hash, or the password that the report lists. What it must get back is recorded
// in the job's progress before its password changes, so that a worker that dies in between leaves
// nothing that the next import of any job, or the job's deletion, does not put back.
#pragma once

#include <cstddef>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_file.h"
#include "hx_import/databases/server_version.h"

namespace hx::import {

class Importer;
class Panel;
class RootSession;
struct AfterDatabase;

// Both accounts of every user, in this order.
inline const std::vector<std::string> MYSQL_HOSTS = {"localhost", "127.0.0.1"};

// Before a database's item, once for each: what earlier attempts left is put right. The loader
// accounts that no running job holds are dropped; the databases that an earlier attempt of this
// job left half-loaded (but `database`, which this item loads) stay out of its users' reach until
// an attempt completes them, before any user gets its password back; and the users that attempts
// which died left held get their own back (OwnUsers::sweep); then log_bin_trust_function_creators
// is set back where a killed worker left it set (settle_binlog_trust).
void settle_earlier_attempts(Importer& importer, const RootSession& root, const std::string& database);

// One database's item as its users' life sees it: what the item does itself between their steps.
class DatabaseLoad {
 public:
  virtual ~DatabaseLoad() = default;
  // Loads the dump once, as `user` with `password`; `own`: the user is the database's own, which
  // then defines all of the dump as itself. `definer`: whether the database has a user at all.
  virtual void load(const std::string& user, const std::string& password, bool own, bool definer) = 0;
  // After a load whose objects were given to the database's user (or dropped): whether the
  // database must be loaded again.
  virtual bool load_again() = 0;
  // Makes the database empty again for the next load.
  virtual void reload() = 0;
  // Once the last load is done, before any user gets the database: raises the failure of the
  // load, else `owners_failed` (that of giving what it defined to the database's user).
  virtual void judge(const std::exception_ptr& owners_failed) = 0;
  // The server, as the last load saw it.
  virtual const ServerVersion& server() const = 0;
};

// What the users of a loaded database came to.
struct DatabaseUsers {
  std::vector<std::string> users;   // those granted it, in the manifest's order
  std::vector<std::string> shared;  // those of them that existed with the source's hash already
  std::string tables;               // how many tables it holds, as the server counts them
};

// The users of `database` through its item, in their order: each made or found (and held, where
// this job made it); the dump loaded for them by the database's own user, or by a loader account;
// what it defined given to that user; the users granted the database once it loaded whole, the
// held ones given their own passwords back (`end_holds`), the new passwords reported. Raises
// Error at the first step that fails; `end_holds` puts back what is held then.
DatabaseUsers load_for_users(Importer& importer, const RootSession& root, const std::string& database,
                             DatabaseLoad& load, AfterDatabase& end_holds);

// Makes sure the user of the DbUserEntry `user` exists and returns the hosts of the accounts that
// may be granted its databases: none for a reserved account, for an account that exists here
// and was neither created by this job nor holds the source's hash, and for a user whose creation
// failed earlier in the run, and for a name that is refused (empty, or a loader account's form)
// with a warning naming `database`. Raises Error when a new password cannot be set. `hold`: a
// user that this job makes, or made in an earlier attempt, is held for the load of its databases
// (OwnUsers), and gets the source's hash only afterwards. `root`: the session of the database item
// that needs the user, whose client then makes it; else a session of its own.
std::vector<std::string> ensure_user(Importer& importer, const json& user, bool hold = false,
                                     const std::string& database = "", const RootSession* root = nullptr);

// What the import does with the user `name` that this server already holds (`existing`: each
// account's host and stored hash), of which `ours` says whether this job created it and `hash` is
// the source's: the hosts that may be granted its databases, and the warning that it logs.
struct ExistingUser {
  std::vector<std::string> hosts;
  std::string why;
};
ExistingUser existing_user(const std::string& name, const std::vector<std::pair<std::string, std::string>>& existing,
                           bool ours, const std::string& hash);

// Whether this job created the accounts of `user` (in this attempt or an earlier one).
bool user_created_by_job(Importer& importer, const std::string& user);

// -- The account that loads one dump where the database's own user may not: it holds that
// database and nothing else, so the server itself refuses whatever of the dump reaches further,
// and every object the dump defines is its own. Each is recorded in its job's progress before it
// is created and removed from it once dropped, so an account on the server that a running job
// does not list is left over from a worker that was killed.

// Whether `name` has the form of a loader account's name ("hx_load_" and hexadecimal digits),
// which any import drops once no running job lists it.
bool loader_account_name(const std::string& name);

class Loader {
 public:
  // Records the account in the job's progress, then creates it with the password it is given.
  Loader(Importer& importer, const RootSession& root, const std::string& database);
  ~Loader();
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  // Drops the account and runs `then` in the same client call; its output.
  std::string drop_then(const std::string& then);

  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // The account as the server writes a definer: user@host.
  std::string definer() const { return user_ + "@localhost"; }

  // Drops the loader accounts on this server that no running job holds: those that an earlier
  // attempt of this job left, and those of other jobs whose worker is gone.
  static void drop_leftovers(Importer& importer, const RootSession& root);

 private:
  void drop();
  Importer& importer_;
  const RootSession& root_;
  std::string user_, password_;
  bool dropped_ = false;
};

// -- A stored hash, and the clause that gives it to an account again in the form that the
// server's grammar takes.

// What an account authenticates with: its plugin and the hash's bytes as the server stores them.
struct StoredHash {
  std::string plugin;
  std::string bytes;
};

// Whether `hash` has the form its plugin writes, where the server would refuse any other:
// mysql_native_password's "*" and 40 hexadecimal digits (or nothing, for no password), and
// caching_sha2_password's "$A$", its rounds in three hexadecimal digits (5 to 0xFFF, the
// thousands of rounds that the server takes), "$", a salt of 20 bytes and a digest of 43
// characters of crypt's base64. Other plugins' hashes are taken as the server stored them.
bool well_formed(const StoredHash& hash);

// " IDENTIFIED WITH plugin AS value": a hash of printable ASCII as a quoted string, which every
// server takes; any other hash as a hexadecimal literal, which only MySQL from 8.0.17 on reads
// there. Nothing where the server has no form for the hash.
std::optional<std::string> hash_clause(const StoredHash& hash, const ServerVersion& server);

// `bytes` as hexadecimal digits, and back.
std::string to_hex(const std::string& bytes);
// The bytes of a hexadecimal text; nothing when it is not one.
std::optional<std::string> from_hex(const std::string& text);

// The stored hash of `user`@`host`; nothing when the account does not exist.
std::optional<StoredHash> stored_hash(const RootSession& root, const std::string& user, const std::string& host);

// This server's version, as VERSION() gives it; raises Error when it cannot be read.
ServerVersion this_server(const RootSession& root);

// -- The local server's password policy, read before a password is drawn, and the passwords
// drawn to it: MySQL's validate_password, MariaDB's simple_password_check and
// cracklib_password_check.

// What the policy asks of a password (each count at least what the import's own passwords hold).
struct PasswordPolicy {
  size_t length = 24;
  size_t lower = 1, upper = 1, digits = 1, marks = 1;
  // The settings as the server shows them ("name=value"), for a refusal's message.
  std::vector<std::string> settings;
};

// The longest password drawn: MySQL's caching_sha2_password takes none longer.
inline constexpr size_t MAX_MYSQL_PASSWORD = 256;

// The policy of this server as its variables say now; the import's own minimum where it has none
// or they cannot be read.
PasswordPolicy password_policy(const RootSession& root);

// A password of a-z, A-Z, 0-9 and "-", "_", "." with at least the counts `policy` asks, drawn by
// the kernel's random source and of the policy's length (at most MAX_MYSQL_PASSWORD).
std::string policy_password(const PasswordPolicy& policy);

// policy_password(password_policy(root)).
std::string policy_password(const RootSession& root);

// "(this server's password policy: ...; the import's passwords have ...)" for a refusal.
std::string policy_note(const PasswordPolicy& policy);

// The users that this job made, while their databases load: each holds a password of the
// import's own until the last of its databases in the attempt has loaded or failed.
class OwnUsers {
 public:
  explicit OwnUsers(Importer& importer) : importer_(importer) {}
  // Puts back what is still held.
  ~OwnUsers();
  OwnUsers(const OwnUsers&) = delete;
  OwnUsers& operator=(const OwnUsers&) = delete;

  // Records that both accounts of `user` get `hash` once its databases have loaded, then creates
  // them with the import's own password. Raises Error when the server refuses.
  void create(const RootSession& root, const std::string& user, const StoredHash& hash);
  // A user whose accounts hold the password that the report lists: it loads with that one, and
  // nothing is put back.
  void created_with(const std::string& user, const std::string& password);
  // A user of an earlier attempt of this job: records what its accounts hold, then gives them the
  // import's own password; nothing changes where this server could not take the hash back.
  void hold(const RootSession& root, const std::string& user);
  // This server's version, read once an attempt.
  const ServerVersion& server(const RootSession& root);
  // The password `user` logs in with while held.
  std::optional<std::string> password(const std::string& user) const;
  // Gives its own back to every held user whose last database in this attempt is `database`.
  // Raises Error naming each user to which no password could be given, and the server's refusal.
  void after_database(const RootSession& root, const std::string& database);
  // Once an attempt: puts back what attempts that died left, this job's and those of every job
  // that no worker runs.
  void sweep(const RootSession& root);

 private:
  // Whether the hash went back.
  bool put_back(const RootSession& root, const std::string& user);
  void hold_again(const RootSession& root, const std::string& user);
  // The chosen databases not done yet that come after `after` (all of them for "").
  std::vector<std::string> databases_left(const std::string& after) const;
  // Whether the manifest gives `user` one of `databases`.
  bool holds_any(const std::string& user, const std::vector<std::string>& databases) const;
  Importer& importer_;
  std::map<std::string, std::string> held_;  // user, the password it holds meanwhile
  bool swept_ = false;
  std::optional<ServerVersion> server_;
};

// At the end of a database's item, whatever its outcome: OwnUsers::after_database. A load that
// succeeded calls finish() before the item counts as done, so that its failure fails the item.
struct AfterDatabase {
  Importer& importer;
  const RootSession& root;
  std::string database;
  bool finished = false;
  void finish();
  ~AfterDatabase();
};

// The importer's OwnUsers, made at first use.
OwnUsers& own_users(Importer& importer);

// Records that this job created `database`: its users may load it as themselves.
void note_job_database(Importer& importer, const std::string& database);

// The databases of a job that have not loaded whole (created by its import, not yet done): the
// users that the job made hold no grant on them, so that nothing logs in to a half-loaded copy
// before a later attempt completes it. The job's databases that its import created and has not completed, from its progress record.
std::vector<std::string> half_loaded(const json& progress);

// Revokes every grant that a user this job made holds on a half-loaded database of `progress`
// other than `loading` (the one an item is about to load). Raises Error when the server cannot
// be asked or refuses.
void withdraw_half_loaded(const RootSession& root, const json& progress, const std::string& loading = "");

// Lists the new password of `user` in the report, with the warning that its source hash (made by
// `plugin`) could not be reused.
void report_new_password(Importer& importer, const std::string& user, const std::string& password,
                         const std::string& plugin);

// The client's own error lines of `err` ("ERROR ..."), on one line; all of it when it has none.
std::string client_error_lines(const std::string& err);

// The server's error text for a refused password, without the password; where its password
// policy refused it (ERROR 1819), the policy's settings are named.
std::string password_refusal(const RootSession& root, const std::string& err, const std::string& password);

// Gives both accounts of the DbUserEntry `user` their source hash again, where this server takes
// it, else a new password that the report lists (with a warning). Raises Error when neither can
// be set. Through `root`'s client.
void set_password_again(Importer& importer, const RootSession& root, const json& user);

// Puts back what the job `jid` left, before the job is removed; the caller holds the job's worker
// lock. Every record goes: one whose user no longer exists is dropped, and one that the server
// refuses has its hash kept in a root-only file beside the jobs folder. The lines that tell of
// those two, for the answer.
std::vector<std::string> put_back_job(Panel& panel, const std::string& jid);

}  // namespace hx::import
