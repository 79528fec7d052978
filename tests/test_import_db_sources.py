"""Dumps of real sources as they come: a mysqldump of MySQL 9.7 with GTIDs on (its statements
about the source's binary log), and on MariaDB routines, triggers and events made under
MariaDB's own modes (ORACLE, NO_AUTO_CREATE_USER), which keep their stored sql_mode."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "import"))

import import_stand as st  # noqa: E402
import db_stand as db  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
# A real mysqldump 9.7 of a server with GTIDs on and two sources in its GTID set; its tables are
# in collations that MariaDB has too.
GTID_DUMP = os.path.join(HERE, "fixtures", "import", "mysql97_gtid.sql")
# The names as UTF-8 ("caf\u00e9", "Gr\u00fcsse \U0001F600", "plain") and the pictures' bytes.
GOODS = [["1", "636166C3A9", "00FF5C270A"], ["2", "4772C3BC73736520F09F9880", "NULL"], ["3", "706C61696E", "FFFEFD"]]


class GtidDumpTest(unittest.TestCase):
    def setUp(self):
        db.reset()
        st.reset_panel()

    def live_dump(self):
        """The target's own MySQL 9.7 (GTIDs on) dumped by its real mysqldump."""
        db.sql("CREATE DATABASE shop DEFAULT CHARACTER SET utf8mb4; USE shop; "
               "CREATE TABLE goods (id INT PRIMARY KEY, name VARCHAR(100), picture BLOB); "
               "CREATE TABLE notes (id INT PRIMARY KEY AUTO_INCREMENT, body TEXT) DEFAULT CHARSET=latin1; "
               "INSERT INTO goods VALUES (1, CONCAT('caf', CHAR(0xC3A9 USING utf8mb4)), 0x00FF5C270A), "
               "(2, CONCAT('Gr', CHAR(0xC3BC USING utf8mb4), 'sse ', CHAR(0xF09F9880 USING utf8mb4)), NULL), "
               "(3, 'plain', 0xFFFEFD); INSERT INTO notes (body) VALUES ('one'), ('two'), ('three')")
        path = "/tmp/live_gtid.sql"
        with open(path, "wb") as out:
            subprocess.check_call(["/www/server/mysql/bin/mysqldump", "-uroot", "--socket=" + os.environ["HX_MYSQL_SOCKET"],
                                   "--single-transaction", "--routines", "--triggers", "--events", "shop"], stdout=out,
                                  stderr=subprocess.DEVNULL,
                                  env=dict(os.environ, MYSQL_PWD=os.environ["HX_MYSQL_ROOT_PASSWORD"]))
        db.sql("DROP DATABASE shop")
        with open(path, "rb") as f:
            self.assertIn(b"SET @@GLOBAL.GTID_PURGED=", f.read())
        return path

    def test_a_gtid_dump_imports_with_every_row(self):
        dumps = [("fixture", GTID_DUMP)] + ([("live", self.live_dump())] if db.MYSQL_TARGET else [])
        for number, (kind, path) in enumerate(dumps):
            with self.subTest(dump=kind):
                name = "gtid%d_db" % number
                imp = db.importer([db.database("d1", name, db.local(path))])
                imp.run()
                self.assertEqual(imp.report["errors"], 0, "\n".join(st.job_log(imp.jid)))
                self.assertEqual(db.rows("SELECT id, HEX(CONVERT(name USING utf8mb4)), HEX(picture) FROM goods ORDER BY id", db=name), GOODS)
                self.assertEqual(db.rows("SELECT GROUP_CONCAT(body ORDER BY id) FROM notes", db=name),
                                 [["one,two,three"]])

    def test_the_clients_line_numbers_stay_the_dumps(self):
        # The dropped statements leave their lines: the error names the dump's line 5 (plus the
        # opening line).
        text = ("SET @MYSQLDUMP_TEMP_LOG_BIN = @@SESSION.SQL_LOG_BIN;\nSET @@SESSION.SQL_LOG_BIN= 0;\n"
                "SET @@GLOBAL.GTID_PURGED=/*!80000 '+'*/ '2ba62398-f9fb-11f1-a9be-02fc00000001:1-7,\n"
                "4f1c2a6e-0b7d-11ef-9a3e-525400a1b2c3:1-1234';\nSELECT * FROM missing;\n")
        imp = db.importer([db.database("d1", "lines_db", db.local(db.write_dump("/tmp/lines.sql", text)))])
        imp.run()
        self.assertIn("at line 6: Table 'lines_db.missing' doesn't exist", "\n".join(st.job_log(imp.jid)))


# Made under MariaDB's own modes: a procedure and a function in Oracle's dialect, a trigger and an
# event under a mode with NO_AUTO_CREATE_USER.
ORACLE_SOURCE = """
CREATE TABLE t (id INT);
SET sql_mode = 'ORACLE';
DELIMITER //
CREATE PROCEDURE add_row(n IN INT) AS BEGIN INSERT INTO t VALUES (n); END;
//
CREATE FUNCTION twice(n INT) RETURN INT DETERMINISTIC AS BEGIN RETURN n * 2; END;
//
DELIMITER ;
SET sql_mode = 'STRICT_TRANS_TABLES,NO_AUTO_CREATE_USER,NO_ENGINE_SUBSTITUTION';
CREATE TRIGGER t_keep BEFORE INSERT ON t FOR EACH ROW SET NEW.id = NEW.id + 0;
CREATE EVENT tidy ON SCHEDULE EVERY 1 DAY DISABLE DO DELETE FROM t WHERE id < 0;
"""


def stored_modes(schema):
    return (db.rows("SELECT ROUTINE_NAME, SQL_MODE FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA='%s' "
                    "ORDER BY 1" % schema)
            + db.rows("SELECT TRIGGER_NAME, SQL_MODE FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA='%s' "
                      "ORDER BY 1" % schema)
            + db.rows("SELECT EVENT_NAME, SQL_MODE FROM information_schema.EVENTS WHERE EVENT_SCHEMA='%s' "
                      "ORDER BY 1" % schema))


@unittest.skipIf(db.MYSQL_TARGET, "MariaDB's own modes, on MariaDB")
class MariaModesTest(unittest.TestCase):
    def setUp(self):
        db.reset()
        st.reset_panel()

    def test_an_oracle_mode_routine_imports_and_keeps_its_mode(self):
        path = db.make_dump("ora_src", ORACLE_SOURCE, "/tmp/oracle.sql")
        user = {"user": "ora_user", "hash": db.native_hash("Ora-pass-1"), "dbs": ["ora_db"]}
        imp = db.importer([db.database("d1", "ora_db", db.local(path))], [user])
        imp.run()
        self.assertEqual(imp.report["errors"], 0, "\n".join(st.job_log(imp.jid)))
        self.assertEqual(stored_modes("ora_db"), stored_modes("ora_src"))
        self.assertIn("ORACLE", dict(stored_modes("ora_db"))["add_row"])
        code, out, err = db.login("ora_user", "Ora-pass-1", "CALL add_row(7); SELECT twice(21), COUNT(*) FROM t",
                                  db="ora_db")
        self.assertEqual((code, out), (0, "42\t1\n"), err)


if __name__ == "__main__":
    unittest.main()
