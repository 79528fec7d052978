// The database import, one database's item from top to bottom: its name checked, what earlier
// attempts left put right, what this server holds under its name, the database made with the
// source's default, then its users' life around the load of its dump (load_for_users, with
// DumpLoad), and its row in aaPanel and the report. The dump is loaded by an account that holds
// this one database and nothing else, so that the server itself keeps a crafted dump inside it.
#include "hx_import/databases/database_import.h"

#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/python_value.h"
#include "base/regex.h"
#include "base/text.h"
#include "hx_import/databases/database_default.h"
#include "hx_import/databases/dump_filter.h"
#include "hx_import/databases/dump_load.h"
#include "hx_import/databases/mysql_client.h"
#include "hx_import/databases/mysql_users.h"
#include "hx_import/databases/root_session.h"
#include "hx_import/existing_names.h"
#include "hx_import/importer.h"
#include "hx_import/item_outcomes.h"
#include "hx_import/progress_lists.h"
#include "hx_import/record.h"

namespace hx::import {
namespace {

bool in_list(const json& list, const std::string& name) {
  if (!list.is_array()) return false;
  for (const auto& item : list)
    if (item == name) return true;
  return false;
}

void remove_from(Importer& importer, const char* key, const std::string& name) {
  unlist(importer.progress, key, name);
  importer.save_progress();
}

std::string table_count(const RootSession& root, const std::string& name) {
  return strip(root.run("select count(*) from information_schema.tables where table_schema='" + name + "'").out);
}

json site_id(Importer& importer, const std::string& site) {
  if (importer.site_ids.contains(site) && python_truth(importer.site_ids[site])) return importer.site_ids[site];
  json id = importer.panel->field("sites", "name=?", site, "id");
  if (python_truth(id)) return id;
  return 0;
}

std::string local_time() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %X", &parts);
  return text;
}

// The longest database name that both servers take.
constexpr size_t DATABASE_NAME_LIMIT = 64;

// The users that the manifest gives `database`.
std::vector<std::string> manifest_users(const Importer& importer, const std::string& database) {
  std::vector<std::string> names;
  if (!importer.m.contains("db_users") || !importer.m["db_users"].is_array()) return names;
  for (const json& u : importer.m["db_users"])
    if (u.is_object() && u.contains("dbs") && in_list(u["dbs"], database) && u.contains("user") && u["user"].is_string())
      names.push_back(u["user"].get<std::string>());
  return names;
}

// What the failure of a database that loaded in part leaves, for its error: the tables kept
// and the users that cannot reach them; nothing where no table loaded.
std::string half_loaded_note(Importer& importer, const RootSession& root, const std::string& database) {
  std::string tables;
  try {
    tables = table_count(root, database);
  } catch (const std::exception&) {
  }
  // Where nothing loaded, the failure's own text says all.
  if (tables.empty() || tables == "0") return "";
  std::vector<std::string> users = manifest_users(importer, database);
  std::string note = "; " + (tables == "1" ? std::string("its 1 loaded table is") : "its " + tables + " loaded tables are") +
                     " kept for the next attempt";
  if (!users.empty()) note += ", and " + join(users, ", ") + " cannot reach " + (tables == "1" ? "it" : "them") + " until it completes";
  return note;
}

void import_database(Importer& importer, const json& d, const std::string& name, const RootSession& root,
                     AfterDatabase& end_holds);

}  // namespace

void do_databases(Importer& importer, const json& d) {
  if (access(MYSQL.c_str(), F_OK) != 0) throw Error("MySQL is not installed in aaPanel");
  std::string name = python_str(require(d, "name"));
  // A name that begins with "-" would be an option to a client that is handed it bare.
  static const Regex pattern(R"([A-Za-z0-9_$][A-Za-z0-9_\-$]*)");
  if (!require(d, "name").is_string() || !pattern.full_match(name)) throw Error("unsupported database name");

  if (name.size() > DATABASE_NAME_LIMIT)
    throw Error("its name is longer than the " + std::to_string(DATABASE_NAME_LIMIT) + " characters that a database "
                "name may have here");

  RootSession root(importer);
  settle_earlier_attempts(importer, root, name);
  AfterDatabase end_holds{importer, root, name};
  try {
    import_database(importer, d, name, root, end_holds);
  } catch (const std::exception& e) {
    if (!in_list(importer.progress["created_dbs"], name)) throw;
    // Created and not completed: its users lose what they were granted on it before the held
    // ones get their passwords back (end_holds, after this).
    try {
      withdraw_half_loaded(root, importer.progress);
    } catch (const Error& withdrawn) {
      importer.L(std::string(withdrawn.what()), "warn");
    }
    // A source that this server cannot hold apart: none of it is kept, an attempt again fails alike.
    if (dynamic_cast<const NameCaseError*>(&e)) {
      drop_incomplete_copy(root, name);
      remove_from(importer, "created_dbs", name);
      throw;
    }
    if (dynamic_cast<const Error*>(&e)) throw Error(std::string(e.what()) + half_loaded_note(importer, root, name));
    throw;
  }
}

namespace {

void import_database(Importer& importer, const json& d, const std::string& name, const RootSession& root,
                     AfterDatabase& end_holds) {
  bool ours = in_list(importer.progress["created_dbs"], name);
  if (ours) {
    drop_incomplete_copy(root, name);
    importer.L(database_outcome(name, true, "", true).why);
  }
  // Whether the schema exists without tables is left to the CREATE below to find.
  std::string tables = table_count(root, name);
  ExistingOutcome existing = database_outcome(name, ours, tables, false);
  if (existing.outcome == "skip") {
    skip_item(importer, existing.why);
    return;
  }

  // The source's default, or the reason this server cannot take it, before anything exists.
  DatabaseDefault made_with = database_default(d, root, own_users(importer).server(root));
  // Only a database that this job created is ever dropped on a later attempt: it is recorded
  // once the server has created it, and one that exists already is not taken over.
  CommandResult created = root.run("CREATE DATABASE `" + name + "`" + made_with.clause() +
                                   "; SELECT @@GLOBAL.sql_mode, VERSION(), @@datadir, @@tmpdir, "
                                   "@@lower_case_table_names");
  if (created.code != 0) {
    if (ours) remove_from(importer, "created_dbs", name);
    if (created.err.find("1007") != std::string::npos)
      throw Error(database_taken(name));
    throw Error("cannot create database " + name + ": " + strip(created.err));
  }
  if (!ours) importer.progress["created_dbs"].push_back(name);
  importer.save_progress();
  if (!made_with.note.empty())
    importer.L("Database " + name + ": " + made_with.note, made_with.warning ? "warn" : "info");

  DumpLoad load(importer, d, name, root, made_with.clause(), created.out);

  DatabaseUsers users = load_for_users(importer, root, name, load, end_holds);

  if (importer.panel->count("databases", "name=?", name) == 0) {
    std::string owner = users.users.empty() ? "root" : users.users[0];
    json added = importer.panel->add("databases", "pid,name,username,password,accept,ps,addtime,db_type,sid,type",
                        json::array({site_id(importer, python_str(require(d, "site"))), name, owner, "", "127.0.0.1",
                                     "Imported from " + python_str(require(importer.m, "source")), local_time(), 0, 0,
                                     "MySQL"}));
    // aaPanel answers a failed insert with its error text instead of the new row's id.
    if (!added.is_number_integer())
      throw Error("aaPanel's databases table could not be written: " + python_str(added));
  }
  remove_from(importer, "created_dbs", name);
  json item = {{"name", name}, {"tables", users.tables}, {"users", users.users}};
  if (!users.shared.empty()) item["shared_users"] = users.shared;
  importer.report["databases"].push_back(item);
  importer.L("Database " + name + " imported (" + users.tables + " tables, users: " +
                 (users.users.empty() ? "-" : join(users.users, ", ")) +
                 (users.shared.empty() ? "" : "; shared users: " + join(users.shared, ", ")) + ")",
             "ok");
}

}  // namespace

}  // namespace hx::import
