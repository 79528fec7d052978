"""Crafted dumps: the dump of one database reaches nothing outside it (no client command, no
file, no account or grant, no other schema), and the item fails with a clear error; views,
triggers and routines always belong to the database's own user."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "import"))

import import_stand as st  # noqa: E402
import db_stand as db  # noqa: E402

TABLE = "CREATE TABLE t (id INT, v TEXT);\n"

# (name, dump text, a fragment of the item's error)
CRAFTED = [
    ("shell", TABLE + "\\! touch /tmp/pwned\n", "client command \\!"),
    ("shell_mid_line", TABLE + "SELECT 1; \\! touch /tmp/pwned\n", "client command \\!"),
    ("system", TABLE + "system touch /tmp/pwned\n", "client command SYSTEM"),
    ("source", TABLE + "source /etc/passwd\n", "client command SOURCE"),
    ("tee", TABLE + "tee /tmp/pwned\nSELECT 1;\n", "client command TEE"),
    ("use_line", TABLE + "USE mysql\nDELETE FROM db;\n", "client command USE"),
    ("use_versioned", TABLE + "/*!32312 USE `mysql`*/;\nDELETE FROM db;\n", "Access denied"),
    ("grant_global", TABLE + "GRANT ALL PRIVILEGES ON *.* TO 'evil'@'%' IDENTIFIED BY 'x';\n", "denied"),
    ("grant_other_db", TABLE + "GRANT ALL ON other_db.* TO 'crafted_user'@'localhost';\n", "denied"),
    ("create_user", TABLE + "CREATE USER 'evil'@'localhost';\n", "denied"),
    ("set_password", TABLE + "SET PASSWORD FOR 'root'@'localhost' = PASSWORD('x');\n", "denied"),
    ("other_schema", TABLE + "CREATE TABLE other_db.planted (i INT);\n", "denied"),
    ("drop_other", TABLE + "DROP DATABASE other_db;\n", "denied"),
    ("read_other", TABLE + "INSERT INTO t SELECT v, 'x' FROM other_db.secret;\n", "denied"),
    ("mysql_schema", TABLE + "UPDATE mysql.global_priv SET Priv='{}';\n", "denied"),
    ("outfile", TABLE + "SELECT 'x' INTO OUTFILE '/tmp/pwned';\n", "denied"),
    ("load_data", TABLE + "LOAD DATA INFILE '/etc/passwd' INTO TABLE t;\n", "denied"),
    ("load_local", TABLE + "LOAD DATA LOCAL INFILE '/etc/passwd' INTO TABLE t;\n", "ERROR"),
    ("root_view", TABLE + "CREATE DEFINER=`root`@`localhost` SQL SECURITY DEFINER VIEW peek AS "
                          "SELECT User FROM mysql.user;\n", "denied"),
    ("prepared", TABLE + "PREPARE s FROM 'GRANT ALL ON *.* TO evil';\nEXECUTE s;\n", "prepared statement"),
    ("no_backslash_escapes", TABLE + "SET sql_mode='NO_BACKSLASH_ESCAPES';\n", "sql_mode"),
    ("mode_by_variable", TABLE + "SELECT 'ANSI_QUOTES' INTO @m;\nSET SESSION sql_mode = @m;\n", "sql_mode"),
    ("names_gbk", TABLE + "SET NAMES gbk;\n", "character set"),
    ("backslash_in_name", TABLE + "SELECT 1 AS `a\\`;\n", "backslash in a quoted name"),
    ("control_comment", TABLE + "SELECT 1 --\x01 ; GRANT ALL ON *.* TO evil\n;\n", "comment"),
    ("definer_split", TABLE + "CREATE DEFINER\n=`root`@`localhost` VIEW w AS SELECT 1;\n", "DEFINER"),
    ("definer_comment", TABLE + "CREATE DEFINER/**/=`root`@`localhost` VIEW w AS SELECT 1;\n", "DEFINER"),
]


class CraftedDumpTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        db.reset()
        st.reset_panel()

    def setUp(self):
        db.sql("DROP DATABASE IF EXISTS other_db; CREATE DATABASE other_db;"
               "CREATE TABLE other_db.secret (v TEXT); INSERT INTO other_db.secret VALUES ('s3cret')")
        self.user = {"user": "crafted_user", "hash": db.native_hash("Crafted-pass1"),
                     "dbs": [name + "_db" for name, _, _ in CRAFTED] + ["objects_db"]}

    def outside(self, name):
        """The server as a dump of `name` must leave it."""
        state = db.server_state("other_db")
        state["schemas"] = [s for s in state["schemas"] if s != [name]]
        # The client's output shows the grant's pattern with its backslashes doubled.
        state["db_grants"] = [g for g in state["db_grants"] if g[1] != name.replace("_", "\\\\_")]
        with open("/etc/passwd") as f:
            state["passwd"] = f.read()
        state["secret"] = db.rows("SELECT v FROM other_db.secret")
        state["files"] = sorted(os.listdir("/tmp"))
        return state

    def test_crafted_dumps_change_nothing_outside(self):
        jid = st.new_job()
        # The user exists first, made by this job, as after the job's first database.
        first = db.importer([db.database("d0", "objects_db", db.local(db.write_dump("/tmp/t.sql", TABLE)))],
                            [self.user], jid=jid)
        first.run()
        self.assertEqual(first.report["errors"], 0, st.job_log(jid))
        for number, (name, text, fragment) in enumerate(CRAFTED, 1):
            with self.subTest(name=name):
                database = name + "_db"
                path = db.write_dump("/tmp/crafted.sql", text)
                before = self.outside(database)
                imp = db.importer([db.database("d%d" % number, database, db.local(path))], [self.user], jid=jid)
                imp.run()
                log = st.job_log(jid)
                failed = [i for i, line in enumerate(log) if line.startswith("ERROR databases %s failed: " % database)]
                self.assertEqual(len(failed), 1, log[-5:])
                message = "\n".join(log[failed[0]:log.index("Traceback (most recent call last):", failed[0])])
                self.assertIn(fragment, message)
                after = self.outside(database)
                self.assertFalse(os.path.exists("/tmp/pwned"))
                self.assertEqual(after, before)
                self.assertEqual(db.loader_accounts(), [])
                self.assertEqual(db.client_processes(), [])
                self.assertEqual(imp.progress["created_dbs"][-1], database)

    def test_objects_belong_to_the_own_user(self):
        dump = TABLE + """CREATE DEFINER=`root`@`localhost` TRIGGER tr BEFORE INSERT ON t FOR EACH ROW SET NEW.v = 'x';
/*!50001 CREATE ALGORITHM=UNDEFINED */
/*!50013 DEFINER='someone'@'%' SQL SECURITY DEFINER */
/*!50001 VIEW `v1` AS SELECT id FROM t */;
CREATE VIEW v2 AS SELECT id FROM t;
CREATE OR REPLACE ALGORITHM = MERGE VIEW v3 AS SELECT id FROM t;
DELIMITER ;;
CREATE DEFINER=CURRENT_USER PROCEDURE p1() BEGIN SELECT 1; SELECT 2; END;;
CREATE FUNCTION f1() RETURNS INT DETERMINISTIC RETURN 7;;
/*!50106 CREATE*/ /*!50117 DEFINER=`root`@`localhost`*/ /*!50106 EVENT e1 ON SCHEDULE EVERY 1 DAY DO SELECT 1 */ ;;
DELIMITER ;
INSERT INTO t VALUES (1, 'kept');
"""
        path = db.write_dump("/tmp/objects.sql", dump)
        user = dict(self.user, dbs=["owned_db"])
        imp = db.importer([db.database("d1", "owned_db", db.local(path))], [user])
        imp.run()
        self.assertEqual(imp.report["errors"], 0, st.job_log(imp.jid))
        own = [["crafted_user@localhost"]]
        for query in ("SELECT DEFINER FROM information_schema.triggers WHERE trigger_schema='owned_db'",
                      "SELECT DEFINER FROM information_schema.events WHERE event_schema='owned_db'"):
            self.assertEqual(db.rows(query), own)
        self.assertEqual(db.rows("SELECT DEFINER FROM information_schema.views WHERE table_schema='owned_db'"), own * 3)
        self.assertEqual(db.rows("SELECT DEFINER FROM information_schema.routines WHERE routine_schema='owned_db'"),
                         own * 2)
        self.assertEqual(db.rows("SELECT v FROM owned_db.t"), [["x"]])

    def test_objects_without_an_own_user_are_refused(self):
        path = db.write_dump("/tmp/objects.sql", TABLE + "CREATE VIEW v AS SELECT id FROM t;\n")
        imp = db.importer([db.database("d1", "lonely_db", db.local(path))])
        imp.run()
        self.assertIn("ERROR databases lonely_db failed: the dump was refused at line 2: views, triggers, routines "
                      "and events need one of the database's own MySQL users as their owner, and this database "
                      "has none", st.job_log(imp.jid))
        self.assertEqual(db.rows("SELECT COUNT(*) FROM information_schema.views WHERE table_schema='lonely_db'"),
                         [["0"]])


if __name__ == "__main__":
    unittest.main()
