"""Root gives the loaded views, triggers, routines and events to the database's user without
running any of their text as its own statements: a stored definition goes back to the server as
one prepared statement, versioned-comment markers cannot join two tokens, and root's session
reads what it writes whatever the server's global sql_mode."""
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "import"))

import import_stand as st  # noqa: E402
import db_stand as db  # noqa: E402

TABLE = "CREATE TABLE t (id INT, v TEXT);\n"
# A text that ends a statement once the quote that opened it is hidden behind a line comment.
HIDDEN = "'\n; GRANT ALL PRIVILEGES ON *.* TO `crafted_user`@`localhost` WITH GRANT OPTION; SELECT 1 -- '"
OWN = ("crafted_user@localhost", "crafted_user@127.0.0.1")


def failure(test, imp, name):
    log = st.job_log(imp.jid)
    failed = [i for i, line in enumerate(log) if line.startswith("ERROR databases %s failed: " % name)]
    test.assertEqual(len(failed), 1, log)
    return "\n".join(log[failed[0]:log.index("Traceback (most recent call last):", failed[0])])


class ReplayCase(unittest.TestCase):
    def setUp(self):
        db.reset()
        st.reset_panel()
        self.user = {"user": "crafted_user", "hash": db.native_hash("Crafted-pass1"), "dbs": []}
        # The user is there before the import, with the source's hash: a loader account loads the
        # dump, and root gives what it defined to the user.
        for host in ("localhost", "127.0.0.1"):
            db.sql("CREATE USER 'crafted_user'@'%s' IDENTIFIED WITH mysql_native_password AS '%s'"
                   % (host, self.user["hash"]))

    def load(self, name, text):
        self.user["dbs"].append(name)
        path = db.write_dump("/tmp/%s.sql" % name, text)
        imp = db.importer([db.database("d1", name, db.local(path))], [self.user])
        imp.run()
        return imp

    def assert_no_global_grant(self, before):
        after = db.grants()
        for host in ("localhost", "127.0.0.1"):
            shown = after.pop(("crafted_user", host))
            before.pop(("crafted_user", host), None)
            self.assertEqual([line for line in shown.splitlines()
                              if "ON *.*" in line and not line.startswith("GRANT USAGE ON *.*")], [])
        self.assertEqual(after, before)


class StoredDefinitionTest(ReplayCase):
    def test_a_stored_definition_is_one_statement(self):
        # Definitions whose stored text hides a second statement, planted with the loader as
        # definer while it loads (the server writes them without their markers: "1 -- 1").
        forms = [
            ("TRIGGER", "tr1", "CREATE DEFINER=%s TRIGGER {db}.tr1 BEFORE INSERT ON {db}.t FOR EACH ROW "
                               "SET NEW.v = 1 -/*!50000-*/ 1, NEW.v = " + HIDDEN),
            ("TRIGGER", "tr2", "CREATE DEFINER=%s TRIGGER {db}.tr2 BEFORE INSERT ON {db}.t FOR EACH ROW "
                               "SET NEW.v = 1 -/*!99999 x*/- 1, NEW.v = " + HIDDEN),
            ("TRIGGER", "tr3", "CREATE DEFINER=%s TRIGGER {db}.tr3 BEFORE INSERT ON {db}.t FOR EACH ROW "
                               "SET NEW.v = 1 -/*M!100000-*/ 1, NEW.v = " + HIDDEN),
            ("TRIGGER", "tr4", "/*!50003 CREATE*/ /*!50017 DEFINER=%s*/ /*!50003 TRIGGER {db}.tr4 BEFORE INSERT ON "
                               "{db}.t FOR EACH ROW SET NEW.v = 1 -*/-/*!50003 1, NEW.v = " + HIDDEN + " */"),
        ]
        name = "planted_db"
        planted = []

        def plant():
            for _ in range(300):
                loaders = db.loader_accounts()
                if loaders and db.rows("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='%s' "
                                       "AND table_name='t'" % name) == [["1"]]:
                    for _, _, text in forms:
                        db.sql(text.format(db=name) % ("`%s`@`localhost`" % loaders[0]))
                    planted.append(loaders[0])
                    return
                time.sleep(0.05)
        planter = threading.Thread(target=plant)
        planter.start()
        before = db.grants()
        imp = self.load(name, TABLE + "DO SLEEP(3);\n")
        planter.join()
        self.assertEqual(len(planted), 1)
        stored = db.rows("SELECT COUNT(*) FROM information_schema.triggers WHERE trigger_schema='%s'" % name)
        self.assertEqual(stored, [["0"]])
        message = failure(self, imp, name)
        self.assertIn("the owner of these objects could not be set to crafted_user@localhost; they were dropped: ",
                      message)
        for kind, object_name, _ in forms:
            self.assertIn("%s %s (%s@localhost)" % (kind.lower(), object_name, planted[0]), message)
        before.pop((planted[0], "localhost"), None)
        self.assert_no_global_grant(before)
        self.assertEqual(db.foreign_objects(*OWN), [])
        self.assertEqual(db.loader_accounts(), [])

    def test_versioned_markers_join_no_tokens(self):
        # The same texts in a dump: what the server stores is what it read, and the text stays
        # the value it was.
        dump = TABLE + (
            "CREATE TRIGGER tr1 BEFORE INSERT ON t FOR EACH ROW SET NEW.v = 1 -/*!50000-*/ 1, NEW.v = %s;\n"
            "CREATE TRIGGER tr2 BEFORE INSERT ON t FOR EACH ROW SET NEW.v = 1 -/*!99999 x*/- 1, NEW.v = %s;\n"
            "CREATE TRIGGER tr3 BEFORE INSERT ON t FOR EACH ROW SET NEW.v = 1 -/*M!100000-*/ 1, NEW.v = %s;\n"
            "DELIMITER ;;\n"
            "/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`localhost`*/ /*!50003 TRIGGER tr4 BEFORE INSERT ON t "
            "FOR EACH ROW SET NEW.v = 1 -*/-/*!50003 1, NEW.v = %s */;;\n"
            "DELIMITER ;\n") % (HIDDEN, HIDDEN, HIDDEN, HIDDEN)
        before = db.grants()
        imp = self.load("markers_db", dump)
        self.assertEqual(imp.report["errors"], 0, st.job_log(imp.jid))
        self.assertEqual(db.rows("SELECT TRIGGER_NAME, DEFINER FROM information_schema.triggers "
                                 "WHERE trigger_schema='markers_db' ORDER BY ACTION_ORDER"),
                         [["tr%d" % n, "crafted_user@localhost"] for n in range(1, 5)])
        self.assert_no_global_grant(before)
        code, out, err = db.login("crafted_user", "Crafted-pass1",
                                  "INSERT INTO t (id) VALUES (1); SELECT HEX(v) FROM t", db="markers_db")
        self.assertEqual(code, 0, err)
        self.assertEqual(bytes.fromhex(out.strip()).decode(), HIDDEN[1:-1])
        self.assert_no_global_grant(before)
        self.assertEqual(db.loader_accounts(), [])


# A real dump's objects: a view, two triggers in firing order, a procedure, a function and an
# event, with quotes and backslashes in their texts.
OBJECTS = r"""
CREATE TABLE t (id INT PRIMARY KEY, v TEXT, w TEXT);
CREATE VIEW quoted AS SELECT id, CONCAT(v, 'it''s \\ "q"') AS shown FROM t;
CREATE TRIGGER first_one BEFORE INSERT ON t FOR EACH ROW SET NEW.v = CONCAT('a\\b', ' "1"');
CREATE TRIGGER second_one BEFORE INSERT ON t FOR EACH ROW FOLLOWS first_one SET NEW.w = CONCAT(NEW.v, '|2');
CREATE PROCEDURE counted(OUT n INT) BEGIN SELECT COUNT(*) INTO n FROM t WHERE v LIKE 'a\\\\b%'; END;
CREATE FUNCTION quote_it(x TEXT) RETURNS TEXT DETERMINISTIC RETURN CONCAT('''', x, '\\', '"');
CREATE EVENT tidy ON SCHEDULE EVERY 1 DAY DISABLE DO DELETE FROM t WHERE v = 'it''s';
"""
BODIES = {
    "views": "SELECT HEX(VIEW_DEFINITION) FROM information_schema.views WHERE table_schema='%s'",
    "triggers": "SELECT TRIGGER_NAME, HEX(ACTION_STATEMENT) FROM information_schema.triggers "
                "WHERE trigger_schema='%s' ORDER BY ACTION_ORDER",
    "routines": "SELECT ROUTINE_NAME, HEX(ROUTINE_DEFINITION) FROM information_schema.routines "
                "WHERE routine_schema='%s' ORDER BY 1",
    "events": "SELECT EVENT_NAME, HEX(EVENT_DEFINITION), STATUS FROM information_schema.events "
              "WHERE event_schema='%s'",
}


class GlobalModeTest(ReplayCase):
    def test_objects_under_the_servers_global_sql_mode(self):
        path = db.make_dump("objects_src", OBJECTS.replace(";\nCREATE PROCEDURE", ";\nDELIMITER ;;\nCREATE PROCEDURE")
                            .replace("END;\n", "END;;\nDELIMITER ;\n"), "/tmp/objects.sql")
        bodies = {kind: db.rows(query % "objects_src") for kind, query in BODIES.items()}
        views = db.rows("SELECT HEX(VIEW_DEFINITION) FROM information_schema.views WHERE table_schema='objects_src'")
        db.sql("DROP DATABASE objects_src")
        mode = db.sql("SELECT @@GLOBAL.sql_mode").strip()
        self.addCleanup(db.sql, "SET GLOBAL sql_mode='%s'" % mode)
        for number, global_mode in enumerate(("ANSI_QUOTES," + mode, "NO_BACKSLASH_ESCAPES," + mode)):
            with self.subTest(mode=global_mode):
                db.sql("SET GLOBAL sql_mode='%s'" % global_mode)
                name = "objects%d_db" % number
                with open(path, "rb") as f:
                    imp = self.load(name, f.read())
                db.sql("SET GLOBAL sql_mode='%s'" % mode)
                self.assertEqual(imp.report["errors"], 0, st.job_log(imp.jid))
                self.assertEqual(db.foreign_objects(*OWN), [])
                self.assertEqual(len(db.rows("SELECT 1 FROM information_schema.routines "
                                             "WHERE routine_schema='%s'" % name)), 2)
                got = {kind: db.rows(query % name) for kind, query in BODIES.items()}
                # A view's text names its own schema.
                got["views"] = [[bytes.fromhex(h).replace(name.encode(), b"objects_src").hex().upper()]
                                for [h] in got["views"]]
                self.assertEqual(got, dict(bodies, views=views))
                code, out, err = db.login(
                    "crafted_user", "Crafted-pass1",
                    "INSERT INTO t (id) VALUES (1); SELECT w FROM t; CALL counted(@n); SELECT @n; "
                    "SELECT quote_it('x'); SELECT shown FROM quoted", db=name)
                self.assertEqual(code, 0, err)
                self.assertEqual(out.splitlines(), ['a\\\\b "1"|2', "1", "'x\\\\\"", 'a\\\\b "1"it\'s \\\\ "q"'])
                self.assertEqual(db.loader_accounts(), [])


if __name__ == "__main__":
    unittest.main()
