// The database's own user as the account that loads its dump: where this job made that user and
// it holds this one database alone, the dump is loaded in its name, with a temporary password, so
// that the server records it as the owner of every view, trigger, routine and event the dump
// defines; its own password is restored afterwards.
#pragma once

#include <memory>
#include <string>

#include "base/json_file.h"

namespace hx::import {

class Importer;
class RootSession;

class OwnLoader {
 public:
  // The loader for `user`@localhost, with its temporary password set; nothing when the user may
  // not load `database` itself (not made by this job, or holding more than this database).
  static std::unique_ptr<OwnLoader> start(Importer& importer, const RootSession& root, const std::string& database,
                                          const std::string& user, bool mariadb);
  ~OwnLoader();
  OwnLoader(const OwnLoader&) = delete;
  OwnLoader& operator=(const OwnLoader&) = delete;

  // Gives the user its own password back; raises Error when the server refuses.
  void restore();

  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }

  // The users that an attempt which died while loading left with a temporary password get their
  // password set again.
  static void recover(Importer& importer);

 private:
  OwnLoader(Importer& importer, const RootSession& root, std::string user, bool mariadb)
      : importer_(importer), root_(root), user_(std::move(user)), mariadb_(mariadb) {}
  Importer& importer_;
  const RootSession& root_;
  std::string user_, password_, plugin_, stored_;
  bool mariadb_;
  bool restored_ = false;
};

}  // namespace hx::import
