// The owners of a loaded database's objects. The loader holds no privilege to name another
// definer, so what it defined is its own; root then writes each object again from the server's
// own record of it, where the server has written the definer clause itself, with the database's
// user in its place. Routines keep their SQL SECURITY and run with that user's rights. The text
// that the server gives back may hold what the dump wrote, so it goes back to the server only as
// one prepared statement (RootSession::run_definition), or, on a server that prepares no trigger
// or routine, as one query that the server's own parser has read as one statement first
// (RootSession::run_program).
#include "hx_import/databases/object_owners.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/mysql_batch.h"
#include "base/text.h"
#include "hx_import/databases/mysql_client.h"
#include "hx_import/databases/root_session.h"

namespace hx::import {
namespace {

struct Object {
  std::string type;  // VIEW, TRIGGER, PROCEDURE, FUNCTION, EVENT (or another routine type)
  std::string name;
  std::string definer;
  std::string status;  // an event's
  std::string label() const { return to_lower_ascii(type) + " " + name + " (" + definer + ")"; }
};

// Every object of `database` that has a definer; triggers in the order the server fires them.
std::vector<Object> objects(const RootSession& root, const std::string& database) {
  std::string schema = sql_string(database);
  RawResult listed = root.query_raw(
      "SELECT 'VIEW', TABLE_NAME, DEFINER, '', '' FROM information_schema.VIEWS WHERE TABLE_SCHEMA=" + schema +
          " UNION ALL SELECT 'TRIGGER', TRIGGER_NAME, DEFINER, '', CONCAT(EVENT_OBJECT_TABLE, ' ', ACTION_TIMING, "
          "' ', EVENT_MANIPULATION, ' ', LPAD(ACTION_ORDER, 12, '0')) FROM information_schema.TRIGGERS "
          "WHERE TRIGGER_SCHEMA=" + schema +
          " UNION ALL SELECT ROUTINE_TYPE, ROUTINE_NAME, DEFINER, '', '' FROM information_schema.ROUTINES "
          "WHERE ROUTINE_SCHEMA=" + schema +
          " UNION ALL SELECT 'EVENT', EVENT_NAME, DEFINER, STATUS, '' FROM information_schema.EVENTS "
          "WHERE EVENT_SCHEMA=" + schema + " ORDER BY 1, 5;\n");
  if (listed.code != 0)
    throw Error("cannot read the views, triggers, routines and events of " + database + ": " +
                strip(decode_replace(listed.err)));
  std::vector<Object> found;
  for (auto& row : batch_rows(listed.out)) {
    if (row.size() != 5) throw Error("cannot read the views, triggers, routines and events of " + database);
    found.push_back({row[0], row[1], row[2], row[3]});
  }
  return found;
}

// The server's CREATE statement of `object`, with `owner` in place of its definer clause `loader`.
std::optional<std::string> owned_definition(const RootSession& root, const std::string& database, const Object& object,
                                            const std::string& loader_clause, const std::string& owner_clause,
                                            std::string& sql_mode, std::string& collation) {
  RawResult shown =
      root.query_raw("SHOW CREATE " + object.type + " " + sql_name(database) + "." + sql_name(object.name) + ";\n");
  std::vector<std::vector<std::string>> rows = batch_rows(shown.out);
  if (shown.code != 0 || rows.size() != 1) return std::nullopt;
  const std::vector<std::string>& row = rows[0];
  // Views: name, statement, client character set, collation; the others: name, sql_mode,
  // statement, ... (an event has its time zone before the statement).
  size_t at_statement = object.type == "VIEW" ? 1 : object.type == "EVENT" ? 3 : 2;
  if (row.size() < at_statement + 3) return std::nullopt;
  std::string text = row[at_statement];
  sql_mode = object.type == "VIEW" ? "" : row[1];
  collation = row[at_statement + 2];
  // CREATE [ALGORITHM=name ]DEFINER=`user`@`host` ...
  size_t at = 7;
  if (!starts_with(text, "CREATE ")) return std::nullopt;
  if (object.type == "VIEW") {
    if (text.compare(at, 10, "ALGORITHM=") != 0) return std::nullopt;
    at = text.find(' ', at);
    if (at == std::string::npos) return std::nullopt;
    ++at;
  }
  // The server writes a program's text with the quotes of its own sql_mode: under ANSI_QUOTES
  // the DEFINER's names stand in double quotes. The loader's names are ours and hold neither
  // quote, so the clause reads alike in both.
  std::string shown_clause = loader_clause;
  if (("," + sql_mode + ",").find(",ANSI_QUOTES,") != std::string::npos)
    std::replace(shown_clause.begin(), shown_clause.end(), '`', '"');
  if (text.compare(at, shown_clause.size(), shown_clause) != 0) return std::nullopt;
  text.replace(at, shown_clause.size(), owner_clause);
  // ALTER VIEW is no statement that MySQL prepares; this one replaces the view in place.
  if (object.type == "VIEW") text.replace(0, 6, "CREATE OR REPLACE");
  return text;
}

bool give(const RootSession& root, const std::string& database, const Object& object, const std::string& loader_clause,
          const std::string& owner_clause, bool prepares_programs) {
  std::string sql_mode, collation;
  std::optional<std::string> text =
      owned_definition(root, database, object, loader_clause, owner_clause, sql_mode, collation);
  if (!text) return false;
  if (object.type == "EVENT") {
    // An event keeps all it has when only its status is altered: root's statement holds no text
    // of the event's own.
    std::string status = object.status == "ENABLED"              ? "ENABLE"
                         : object.status == "DISABLED"           ? "DISABLE"
                         : object.status == "SLAVESIDE_DISABLED" ? "DISABLE ON SLAVE"
                                                                 : "";
    if (status.empty()) return false;
    return root.run("SET SESSION sql_mode=" + sql_string(sql_mode) + ";\nALTER " + owner_clause + " EVENT " +
                        sql_name(database) + "." + sql_name(object.name) + " " + status,
                    true)
               .code == 0;
  }
  if (object.type == "VIEW") sql_mode = ROOT_SQL_MODE;
  std::string name = sql_name(database) + "." + sql_name(object.name);
  if (object.type != "VIEW" && !prepares_programs)
    return root.run_program(database, "DROP " + object.type + " " + name, *text, sql_mode, collation).code == 0;
  std::string drop =
      object.type == "VIEW" ? "" : "DROP " + object.type + " " + sql_name(database) + "." + sql_name(object.name) + ";\n";
  return root.run_definition(database, drop, *text, sql_mode, collation).code == 0;
}

void drop(const RootSession& root, const std::string& database, const Object& object) {
  root.run("DROP " + object.type + " IF EXISTS " + sql_name(database) + "." + sql_name(object.name));
}

}  // namespace

void give_objects(const RootSession& root, const std::string& database, const std::string& loader,
                  const std::string& owner_user, const std::string& owner_host, bool prepares_routines) {
  size_t at = loader.rfind('@');
  std::string loader_clause = "DEFINER=" + sql_name(loader.substr(0, at)) + "@" + sql_name(loader.substr(at + 1)) + " ";
  std::string owner_clause = "DEFINER=" + sql_name(owner_user) + "@" + sql_name(owner_host);
  std::string owner = owner_user + "@" + owner_host;
  std::vector<std::string> foreign, failed, given;
  for (const Object& object : objects(root, database)) {
    // Loaded by the owner itself: what it defined is its own already.
    if (object.definer == owner && loader == owner && !owner_user.empty()) continue;
    if (object.definer != loader || owner_user.empty()) {
      foreign.push_back(object.label());
      drop(root, database, object);
    } else if (give(root, database, object, loader_clause, owner_clause + " ", prepares_routines)) {
      given.push_back(object.type + " " + object.name);
    } else {
      failed.push_back(object.label());
    }
  }
  // What the server holds now, whatever the statements above answered: each object given, and
  // given to the owner.
  std::vector<Object> now = objects(root, database);
  for (const Object& object : now) {
    if (object.definer == owner && !owner_user.empty()) continue;
    if (std::find(failed.begin(), failed.end(), object.label()) == failed.end()) failed.push_back(object.label());
    drop(root, database, object);
  }
  for (const std::string& name : given) {
    bool there = false;
    for (const Object& object : now) there = there || object.type + " " + object.name == name;
    if (!there) failed.push_back(to_lower_ascii(name.substr(0, name.find(' '))) + name.substr(name.find(' ')));
  }
  if (!foreign.empty())
    throw Error("the dump defined objects that belong to another account; they were dropped: " + join(foreign, ", "));
  if (!failed.empty())
    throw Error("the owner of these objects could not be set to " + owner + "; they were dropped: " +
                join(failed, ", "));
}

}  // namespace hx::import
