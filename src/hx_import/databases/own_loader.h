// The MySQL users that this job made, while their databases load, and the own load: a user that
// this job made loads the dumps of its databases itself, so that the server records it as the
// owner of every view, trigger, routine and event they define.
//
// From its creation (or, on a later attempt, from the first of its databases) until the last of
// its databases in the attempt has loaded or failed, such a user holds a password that only the
// import knows; then it gets its own: the source's hash, or the password that the report lists.
// What it must get back is recorded in the job's progress before its password changes, so that
// a worker that dies in between leaves nothing that the next import of any job, or the job's
// deletion, does not put back.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_file.h"
#include "hx_import/databases/account_hash.h"

namespace hx::import {

class Importer;
class Panel;
class RootSession;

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

// Puts back what the job `jid` left, before the job is removed; the caller holds the job's worker
// lock. Every record goes: one whose user no longer exists is dropped, and one that the server
// refuses has its hash kept in a root-only file beside the jobs folder. The lines that tell of
// those two, for the answer.
std::vector<std::string> put_back_job(Panel& panel, const std::string& jid);

// Records that this job created `database`: its users may load it as themselves.
void note_job_database(Importer& importer, const std::string& database);

class OwnLoader {
 public:
  // The loader of `database` as `user`: nothing unless this job made `user`, holds it now, and
  // it holds nothing but USAGE and databases that this job created.
  static std::unique_ptr<OwnLoader> start(Importer& importer, const RootSession& root, const std::string& database,
                                          const std::string& user);
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }

 private:
  OwnLoader(std::string user, std::string password) : user_(std::move(user)), password_(std::move(password)) {}
  std::string user_, password_;
};

}  // namespace hx::import
