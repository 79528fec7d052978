"""A database moves with its source's default character set and collation (mapped to this server
as its tables' collations are), so that its routines compare their parameters with its columns as
on the source and a table made later gets the source's character set; a database that fails part
way stays out of its user's reach until a later attempt completes it."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "import"))

import hx_common as hc  # noqa: E402
import import_stand as st  # noqa: E402
import db_stand as db  # noqa: E402
from fixtures.aapanel_host import Host  # noqa: E402

PASSWORD = "Dflt-pass-1"
MYSQLDUMP = "/www/server/mysql/bin/mysqldump"

# ulogd's MAC look-up: a function whose string parameter is compared with a column, which the
# server refuses when the two take different collations of one character set (ERROR 1267).
SCHEMA = """ALTER DATABASE `{db}` CHARACTER SET {charset} COLLATE {collation};
CREATE TABLE mac (_mac_id INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, mac_saddr VARCHAR(32) NOT NULL,
  mac_protocol SMALLINT UNSIGNED NOT NULL, UNIQUE KEY mac_saddr (mac_saddr, mac_protocol));
INSERT INTO mac (mac_saddr, mac_protocol) VALUES ('00:11:22:33:44:55', 2048), ('aa:bb:cc:dd:ee:ff', 2048);
DELIMITER ;;
CREATE FUNCTION FIND_MAC(addr VARCHAR(32), proto SMALLINT UNSIGNED) RETURNS INT UNSIGNED READS SQL DATA
BEGIN
  DECLARE found INT UNSIGNED;
  SELECT _mac_id INTO found FROM mac WHERE mac_saddr = addr AND mac_protocol = proto;
  RETURN found;
END;;
DELIMITER ;
"""
CALLS = "SELECT FIND_MAC('aa:bb:cc:dd:ee:ff', 2048); SELECT FIND_MAC('AA:BB:CC:DD:EE:FF', 2048); SELECT FIND_MAC('x', 1)"
ANSWERS = "2\n2\nNULL\n"
TARGET = "mysql" if db.MYSQL_TARGET else "mariadb"


def user(name):
    return {"user": name + "_u", "hash": db.login_hash(PASSWORD),
            "plugin": "caching_sha2_password" if db.MYSQL_TARGET else "mysql_native_password", "dbs": [name]}


def mariadb_source_dump(name, charset, collation, path):
    """The real mariadb-dump of the schema in a database of that default."""
    db.make_dump(name, SCHEMA.format(db=name, charset=charset, collation=collation), path)
    db.source_sql("DROP DATABASE `%s`" % name)
    return path


def mysql_source_dump(name, path):
    """A MySQL 9 source's dump: its default is the server's own utf8mb4_0900_ai_ci. With MySQL as the
    target, the real mysqldump of the schema made there; otherwise mariadb-dump's of the same schema
    in MariaDB's collation of the same rules, written with MySQL's name for it, as MySQL's dump names
    its tables' and programs' collation."""
    if not db.MYSQL_TARGET:
        mariadb_source_dump(name, "utf8mb4", "utf8mb4_uca1400_nopad_ai_ci", path)
        with open(path, "rb") as f:
            text = f.read().replace(b"utf8mb4_uca1400_nopad_ai_ci", b"utf8mb4_0900_ai_ci")
        return db.write_dump(path, text)
    db.sql("DROP DATABASE IF EXISTS `%s`; CREATE DATABASE `%s`" % (name, name))
    subprocess.run([db.REAL_CLIENT, "-uroot", "--socket=" + os.environ["HX_MYSQL_SOCKET"], "--database=" + name],
                   input=SCHEMA.format(db=name, charset="utf8mb4", collation="utf8mb4_0900_ai_ci").encode(),
                   env=dict(os.environ, MYSQL_PWD=os.environ["HX_MYSQL_ROOT_PASSWORD"]), check=True)
    with open(path, "wb") as out:
        subprocess.check_call([MYSQLDUMP, "-uroot", "--socket=" + os.environ["HX_MYSQL_SOCKET"], "--routines",
                               "--triggers", "--events", "--set-gtid-purged=OFF", name], stdout=out,
                              env=dict(os.environ, MYSQL_PWD=os.environ["HX_MYSQL_ROOT_PASSWORD"]))
    db.sql("DROP DATABASE `%s`" % name)
    return path


def schema_default(name):
    return tuple(db.rows("SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA "
                         "WHERE SCHEMA_NAME='%s'" % name)[0])


class DefaultsTest(unittest.TestCase):
    # The database, its default as the scan read it, the dump, and the default it gets here.
    CASES = [
        ("dflt_latin1", ("latin1", "latin1_swedish_ci"),
         lambda path: mariadb_source_dump("dflt_latin1", "latin1", "latin1_swedish_ci", path),
         {"mariadb": ("latin1", "latin1_swedish_ci"), "mysql": ("latin1", "latin1_swedish_ci")}),
        ("dflt_utf8mb3", ("utf8mb3", "utf8mb3_general_ci"),
         lambda path: mariadb_source_dump("dflt_utf8mb3", "utf8mb3", "utf8mb3_general_ci", path),
         {"mariadb": ("utf8mb3", "utf8mb3_general_ci"), "mysql": ("utf8mb3", "utf8mb3_general_ci")}),
        ("dflt_0900", ("utf8mb4", "utf8mb4_0900_ai_ci"), lambda path: mysql_source_dump("dflt_0900", path),
         {"mariadb": ("utf8mb4", "utf8mb4_uca1400_nopad_ai_ci"), "mysql": ("utf8mb4", "utf8mb4_0900_ai_ci")}),
        ("dflt_uca1400", ("utf8mb4", "utf8mb4_uca1400_ai_ci"),
         lambda path: mariadb_source_dump("dflt_uca1400", "utf8mb4", "utf8mb4_uca1400_ai_ci", path),
         {"mariadb": ("utf8mb4", "utf8mb4_uca1400_ai_ci"), "mysql": ("utf8mb4", "utf8mb4_0900_ai_ci")}),
    ]

    def setUp(self):
        db.reset()
        st.reset_panel()

    def test_routines_and_later_tables_take_the_sources_default(self):
        items, users = [], []
        for number, (name, (charset, collation), make, _) in enumerate(self.CASES, 1):
            entry = db.database("d%d" % number, name, db.local(make("/tmp/%s.sql" % name)))
            entry.update(charset=charset, collation=collation)
            items.append(entry)
            users.append(user(name))
        imp = db.importer(items, users)
        imp.run()
        self.assertEqual(imp.report["errors"], 0, st.job_log(imp.jid))
        for name, _, _, expected in self.CASES:
            with self.subTest(database=name, target=TARGET):
                self.assertEqual(schema_default(name), expected[TARGET])
                code, out, err = db.login(name + "_u", PASSWORD, CALLS, db=name)
                self.assertEqual((out, err.strip()), (ANSWERS, ""))
                # A table that an application's upgrade makes later, naming no character set.
                code, out, err = db.login(name + "_u", PASSWORD, "CREATE TABLE later (v VARCHAR(8)); SELECT "
                                          "TABLE_COLLATION FROM information_schema.TABLES WHERE TABLE_SCHEMA='%s' AND "
                                          "TABLE_NAME='later'" % name, db=name)
                self.assertEqual((out.strip(), err.strip()), (expected[TARGET][1], ""))

    def test_a_default_without_one_is_the_imports_own(self):
        # A source that gave none; a character set without a collation takes this server's default of it.
        path = mariadb_source_dump("dflt_none", "utf8mb4", "utf8mb4_general_ci", "/tmp/dflt_none.sql")
        plain = db.database("d1", "dflt_none", db.local(path))
        named = dict(db.database("d2", "dflt_cs", db.local(path)), charset="LATIN1")
        imp = db.importer([plain, named], [user("dflt_none"), user("dflt_cs")])
        imp.run()
        self.assertEqual(imp.report["errors"], 0, st.job_log(imp.jid))
        self.assertEqual(schema_default("dflt_none"), ("utf8mb4", "utf8mb4_general_ci"))
        self.assertEqual(schema_default("dflt_cs"), ("latin1", "latin1_swedish_ci"))

    def test_a_default_this_server_cannot_take_fails_before_loading(self):
        path = db.write_dump("/tmp/dflt_bad.sql", "CREATE TABLE t (id INT);\n")
        cases = [({"charset": "nosuch"}, "this server has no character set nosuch, its default"),
                 ({"collation": "nosuch_ci"}, "its default collation nosuch_ci has no match on this server"),
                 ({"charset": "latin1", "collation": "utf8mb4_bin"},
                  "its default collation utf8mb4_bin is not one of its character set latin1"),
                 ({"charset": "utf8mb4; DROP DATABASE mysql"}, "its default charset is not a name that a server takes")]
        for fields, message in cases:
            with self.subTest(fields=fields):
                imp = db.importer([dict(db.database("d1", "dflt_bad", db.local(path)), **fields)])
                imp.run()
                self.assertIn("ERROR databases dflt_bad failed: " + message, st.job_log(imp.jid))
                self.assertEqual(db.rows("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE "
                                         "SCHEMA_NAME='dflt_bad'"), [["0"]])
        # A name longer than a server takes.
        imp = db.importer([db.database("d1", "d" * 65, db.local(path))])
        imp.run()
        self.assertEqual([line for line in st.job_log(imp.jid) if line.startswith("ERROR")],
                         ["ERROR databases %s failed: its name is longer than the 64 characters that a database name "
                          "may have here" % ("d" * 65)])

    def test_a_collation_this_server_lacks_takes_its_nearest_with_a_warning(self):
        path = db.write_dump("/tmp/dflt_near.sql", "CREATE TABLE t (id INT);\n")
        imp = db.importer([dict(db.database("d1", "dflt_near", db.local(path)), collation="latin1_nosuch_ci")])
        imp.run()
        self.assertEqual(imp.report["errors"], 0, st.job_log(imp.jid))
        self.assertEqual(schema_default("dflt_near"), ("latin1", "latin1_general_ci"))
        self.assertIn("WARN  Database dflt_near: this server has no collation latin1_nosuch_ci, its default; it is "
                      "created with latin1_general_ci, the nearest of the same case and accent rules",
                      st.job_log(imp.jid))


GOOD = ("CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(10));\nINSERT INTO t VALUES (1, 'caf\u00e9'), (2, 'x');\n"
        "CREATE TABLE t2 (id INT);\nINSERT INTO t2 VALUES (7);\nCREATE TABLE t3 (id INT);\n")
# The same dump with a statement that this server refuses after its second table.
BROKEN = GOOD.replace("CREATE TABLE t3", "INSERT INTO nowhere VALUES (1);\nCREATE TABLE t3")


def reading(name):
    return {"default": schema_default(name),
            "tables": db.rows("SELECT TABLE_NAME, TABLE_COLLATION FROM information_schema.TABLES WHERE "
                              "TABLE_SCHEMA='%s' ORDER BY 1" % name),
            "rows": [db.checksum(name, table) for table in ("t", "t2", "t3")]}


class HalfLoadedTest(unittest.TestCase):
    def setUp(self):
        db.reset()
        st.reset_panel()

    def reaches(self, name):
        code, out, err = db.login(name + "_u", PASSWORD, "SELECT COUNT(*) FROM `%s`.t" % name)
        return code == 0

    def import_half(self, name, jid=None):
        path = db.write_dump("/tmp/%s.sql" % name, BROKEN)
        entry = dict(db.database("d1", name, db.local(path)), charset="latin1", collation="latin1_swedish_ci")
        imp = db.importer([entry], [user(name)], jid=jid)
        imp.run()
        self.assertEqual(imp.report["errors"], 1)
        failure = [line for line in st.job_log(imp.jid) if line.startswith("ERROR databases %s failed" % name)]
        self.assertEqual(len(failure), 1, st.job_log(imp.jid))
        self.assertTrue(failure[0].endswith("; its 2 loaded tables are kept for the next attempt, and %s_u cannot "
                                            "reach them until it completes" % name), failure[0])
        # Its password is its own again, and the half-loaded copy is out of its reach.
        self.assertEqual(db.login(name + "_u", PASSWORD, "SELECT 1")[0], 0)
        self.assertFalse(self.reaches(name))
        return imp.jid, entry

    def test_a_later_attempt_completes_it_as_one_never_interrupted(self):
        jid, entry = self.import_half("half_db")
        db.write_dump(entry["dump"]["file"], GOOD)
        again = db.importer([entry], [user("half_db")], jid=jid)
        again.run()
        self.assertEqual(again.report["errors"], 0, st.job_log(jid))
        self.assertTrue(self.reaches("half_db"))
        whole_path = db.write_dump("/tmp/whole_db.sql", GOOD)
        whole = db.importer([dict(db.database("d1", "whole_db", db.local(whole_path)), charset="latin1",
                                  collation="latin1_swedish_ci")], [user("whole_db")])
        whole.run()
        self.assertEqual(whole.report["errors"], 0, st.job_log(whole.jid))
        self.assertEqual(reading("half_db"), reading("whole_db"))
        self.assertEqual(hc.read_json(hc.job_dir(jid) + "/progress.json")["created_dbs"], [])

    def test_deleting_the_job_names_what_it_leaves_half_loaded(self):
        jid, _ = self.import_half("half_left")
        answer = Host().call("delete_job", id=jid)
        self.assertEqual(answer, {"status": True, "data": None, "msg": "Deleted\nDatabase half_left did not load "
                                  "whole; it is left on this server as it is, and no MySQL user of the job has a grant "
                                  "on it"})
        self.assertFalse(self.reaches("half_left"))


if __name__ == "__main__":
    unittest.main()
