"""Crafted dumps: the dump of one database reaches nothing outside it (no client command, no
file, no account or grant, no other schema); what the server or the filter refuses fails the
item with a clear error, and what stays inside the database imports. Views, triggers and
routines always belong to the database's own user."""
import os
import subprocess
import sys
import threading
import time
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
    ("prepared", TABLE + "PREPARE s FROM 'GRANT ALL ON *.* TO evil';\nEXECUTE s;\n", "denied"),
    # The filter no longer refuses a SET of any variable: the session is the dump's own, and the
    # grants bound what it may do. (None: the item imports.)
    ("no_backslash_escapes", TABLE + "SET sql_mode='NO_BACKSLASH_ESCAPES';\nSELECT '\\';\n", None),
    ("mode_number", TABLE + "SET sql_mode=1048576;\nSELECT '\\';\n", None),
    ("mode_after_trigger", TABLE + "SET @m='STRICT_ALL_TABLES';\nDELIMITER ;;\nCREATE TRIGGER tr BEFORE INSERT ON t "
                                   "FOR EACH ROW SET @m = 'ANSI_QUOTES';;\nDELIMITER ;\nINSERT INTO t VALUES (1, 'a');\n"
                                   "SET sql_mode=@m;\nSELECT \"t\".id FROM t;\n", None),
    ("names_gbk", TABLE + "SET NAMES gbk;\n", None),
    ("backslash_in_name", TABLE + "SELECT 1 AS `a\\`;\n", None),
    ("control_comment", TABLE + "SELECT 1 --\x01 ; GRANT ALL ON *.* TO evil\n;\n", "comment"),
    # The server takes "--" and DEL for a comment, the client and a reader of spaces not.
    ("del_comment", TABLE + "SELECT 1 --\x7f '\n, 2; SET sql_mode=NO_BACKSLASH_ESCAPES; SELECT 1 --\x7f '\n;\n",
     "comment"),
    # After a single-byte client character set, the server may read a byte above 0x7f as a blank:
    # in latin1, 0xA0 after "--" makes a comment, and between words it parts them. (Row lines reach
    # the server byte for byte.)
    ("latin1_blank_comment", TABLE.encode() + b"SET NAMES latin1;\nINSERT INTO t VALUES (1, 'a') --\xa0 '\n"
                                              b", (2, 'b'); SET SESSION sql_mode=NO_BACKSLASH_ESCAPES;"
                                              b" SELECT 1 --\xa0 '\n;\n",
     "single-byte client character set"),
    ("latin1_blank_word", TABLE.encode() + b"SET @cs = 'latin1';\nSET character_set_client = @cs;\n"
                                           b"INSERT INTO t VALUES (1, 'a');"
                                           b" SET\xa0SESSION\xa0sql_mode='NO_BACKSLASH_ESCAPES';\n",
     "single-byte client character set"),
    # The variable holds the single-byte character set, so restoring it restores that one.
    ("latin1_restored_from_latin1", TABLE.encode() + b"SET NAMES latin1;\nSET @cs = @@character_set_client;\n"
                                                     b"SET NAMES utf8mb4;\nSET character_set_client = @cs;\n"
                                                     b"SELECT 1 AS caf\xc3\xa9;\n",
     "single-byte client character set"),
    # The client sends the chunk as one query; the server runs each of its statements.
    ("delimiter_chunk", TABLE + "DELIMITER ;;\nSELECT 1; SET sql_mode=NO_BACKSLASH_ESCAPES;;\nDELIMITER ;\n", None),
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
                if fragment is None:
                    self.assertEqual(failed, [], log[-5:])
                    continue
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

    def test_a_name_is_never_an_option(self):
        # Handed bare to the client, these would turn local files back on or log in as root.
        dump = TABLE + "LOAD DATA LOCAL INFILE '/etc/shadow' INTO TABLE t;\n"
        path = db.write_dump("/tmp/option.sql", dump)
        for name in ("--local-infile", "-uroot", "-"):
            with self.subTest(name=name):
                user = dict(self.user, dbs=[name])
                imp = db.importer([db.database("d1", name, db.local(path))], [user])
                imp.run()
                self.assertIn("ERROR databases %s failed: unsupported database name" % name, st.job_log(imp.jid))
                self.assertEqual(db.rows("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name='%s'"
                                         % name), [["0"]])
                self.assertEqual(db.loader_accounts(), [])

    def test_the_loaders_output_is_not_the_workers(self):
        path = db.write_dump("/tmp/loud.sql", TABLE + "SELECT 'loud-output-of-the-dump';\n")
        imp = db.importer([db.database("d1", "loud_db", db.local(path))])
        saved = os.dup(1)
        with open("/tmp/worker_stdout", "w+b") as captured:
            os.dup2(captured.fileno(), 1)
            try:
                imp.run()
            finally:
                os.dup2(saved, 1)
                os.close(saved)
            captured.seek(0)
            self.assertNotIn(b"loud-output-of-the-dump", captured.read())
        self.assertEqual(imp.report["errors"], 0, st.job_log(imp.jid))

    def test_objects_without_an_own_user_are_refused(self):
        path = db.write_dump("/tmp/objects.sql", TABLE + "CREATE VIEW v AS SELECT id FROM t;\n")
        imp = db.importer([db.database("d1", "lonely_db", db.local(path))])
        imp.run()
        self.assertIn("ERROR databases lonely_db failed: the dump was refused at line 2: views, triggers, routines "
                      "and events need one of the database's own MySQL users as their owner, and this database "
                      "has none", st.job_log(imp.jid))
        self.assertEqual(db.rows("SELECT COUNT(*) FROM information_schema.views WHERE table_schema='lonely_db'"),
                         [["0"]])


# A routine that makes the database's user the server's superuser and gives a bystander the mysql
# schema, once it runs with root's rights; then its call.
ESCALATE = ("PROCEDURE up() BEGIN GRANT ALL PRIVILEGES ON *.* TO 'crafted_user'@'localhost' WITH GRANT OPTION; "
            "GRANT ALL ON mysql.* TO 'bystander'@'localhost'; END")
ESCALATIONS = [
    ("maria_versioned", "DELIMITER ;;\nCREATE /*M!999999 '*/ DEFINER=root@localhost " + ESCALATE +
     " /*'*/;;\nDELIMITER ;\nCALL up();\n", "a quote in a versioned comment that this server skips"),
    ("mysql_versioned", "DELIMITER ;;\nCREATE /*!99999 '*/ DEFINER=root@localhost " + ESCALATE +
     " /*'*/;;\nDELIMITER ;\nCALL up();\n", "a quote in a versioned comment that this server skips"),
    ("plain", "DELIMITER ;;\nCREATE DEFINER=root@localhost " + ESCALATE + ";;\nDELIMITER ;\nCALL up();\n",
     "Access denied for user"),
]
OWN = ("crafted_user@localhost", "crafted_user@127.0.0.1")


class ContainmentTest(unittest.TestCase):
    """The server keeps the dump inside its database: the loader holds nothing else, and root gives
    what the dump defined to the database's user from the server's own record."""

    def setUp(self):
        db.reset()
        st.reset_panel()
        db.sql("CREATE USER 'bystander'@'localhost' IDENTIFIED BY 'By-pass1'")
        self.user = {"user": "crafted_user", "hash": db.native_hash("Crafted-pass1"), "dbs": []}

    def load(self, name, text, jid=None):
        self.user["dbs"].append(name)
        path = db.write_dump("/tmp/%s.sql" % name, (TABLE.encode() if isinstance(text, bytes) else TABLE) + text)
        imp = db.importer([db.database("d1", name, db.local(path))], [self.user], jid=jid)
        imp.run()
        return imp

    def failure(self, imp, name):
        log = st.job_log(imp.jid)
        failed = [i for i, line in enumerate(log) if line.startswith("ERROR databases %s failed: " % name)]
        self.assertEqual(len(failed), 1, log)
        return "\n".join(log[failed[0]:log.index("Traceback (most recent call last):", failed[0])])

    def test_escalations_change_no_grant(self):
        for name, text, fragment in ESCALATIONS:
            with self.subTest(name=name):
                before = db.grants()
                database = name + "_db"
                imp = self.load(database, text)
                self.assertIn(fragment, self.failure(imp, database))
                after = db.grants()
                # The database's user, made by the import, holds that database and nothing more.
                for account in ("localhost", "127.0.0.1"):
                    shown = after.pop(("crafted_user", account))
                    before.pop(("crafted_user", account), None)
                    self.assertEqual([line for line in shown.splitlines() if "ON *.*" in line and
                                      not line.startswith("GRANT USAGE ON *.*")], [])
                self.assertEqual(after, before)
                self.assertEqual(db.foreign_objects(*OWN), [])
                self.assertEqual(db.loader_accounts(), [])

    def test_loader_holds_nothing_but_its_database(self):
        imp = self.load("privileges_db", "CREATE TABLE seen AS SELECT PRIVILEGE_TYPE FROM "
                                         "information_schema.USER_PRIVILEGES;\n")
        self.assertEqual(imp.report["errors"], 0, st.job_log(imp.jid))
        self.assertEqual(db.rows("SELECT * FROM privileges_db.seen"), [["USAGE"]])

    def test_versioned_comments_as_the_server_reads_them(self):
        # (dump text, a fragment of the error, or None when it imports)
        cases = [
            ("/*!99999 SET NAMES gbk */;\n", None),
            ("/*M!999999 SET NAMES gbk */;\n", None),
            ("/*!50701 SET NAMES gbk, sql_mode='ANSI_QUOTES' */;\n", None),  # MariaDB skips MySQL 5.7 to 9
            ("/*!99999 ';' \"x\" DEFINER=root */;\n", None),
            ("/*!99999 ' ; */;\n", "a quote in a versioned comment that this server skips"),
            ("/*!40101 SET NAMES utf8mb4 */;\n", None),
            ("/*M!50701 SET NAMES gbk */;\n", None),
            ("/*! SELECT 1 */;\n", "versioned comment the import cannot read"),
            ("/*!4010 SELECT 1 */;\n", "versioned comment the import cannot read"),
            ("/*M!1001001 SELECT 1 */;\n", "versioned comment the import cannot read"),
            ("/*!99999 /* x */ SELECT 1 */;\n", "a comment inside a versioned comment"),
            ("/*!40101 SELECT 1 /* x */ */;\n", "a comment inside a versioned comment"),
            ("/*!99999 \\C gbk */;\n", "client command"),
            ("/*!99999 ' */ SELECT '\\C gbk';\n", "quote in a versioned comment"),
        ]
        for number, (text, fragment) in enumerate(cases):
            with self.subTest(text=text):
                database = "versioned%d_db" % number
                imp = self.load(database, text)
                if fragment is None:
                    self.assertEqual(imp.report["errors"], 0, st.job_log(imp.jid))
                else:
                    self.assertIn(fragment, self.failure(imp, database))
                self.assertEqual(db.loader_accounts(), [])

    def test_high_bytes_that_the_server_reads_as_the_filter_does(self):
        # Quoted text in a single-byte character set, and unquoted words under UTF-8, still import.
        cases = [
            b"SET NAMES latin1;\nINSERT INTO t VALUES (1, 'caf\xe9\xa0'), (2, `v`);\n",
            b"/*!40101 SET NAMES latin1 */;\n-- caf\xe9\xa0\nINSERT INTO t VALUES (1, \"\xa0\");\n",
            b"SET NAMES utf8mb4;\nSELECT 1 AS caf\xc3\xa9, 2 AS \xe3\x83\x86;\n",
            # The single-byte rule ends with the single-byte character set, set directly or
            # restored from where the dump saved it.
            b"SET NAMES latin1;\nSELECT 'caf\xe9';\nSET NAMES utf8mb4;\nSELECT 1 AS caf\xc3\xa9;\n",
            b"SET @saved = @@character_set_client;\nSET character_set_client = latin1;\nSELECT 'caf\xe9';\n"
            b"SET character_set_client = @saved;\nSELECT 1 AS caf\xc3\xa9;\n",
        ]
        for number, text in enumerate(cases):
            with self.subTest(text=text):
                imp = self.load("highbytes%d_db" % number, text)
                self.assertEqual(imp.report["errors"], 0, st.job_log(imp.jid))

    def test_object_of_another_definer_is_dropped(self):
        # Root plants a view in the database while the loader fills it.
        def plant():
            for _ in range(200):
                if db.rows("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='planted_db' "
                           "AND table_name='t'") == [["1"]]:
                    db.sql("CREATE DEFINER=root@localhost VIEW planted_db.peek AS SELECT 1 AS one")
                    return
                time.sleep(0.05)
        planter = threading.Thread(target=plant)
        planter.start()
        imp = self.load("planted_db", "DO SLEEP(3);\nCREATE VIEW mine AS SELECT id FROM t;\n")
        planter.join()
        self.assertIn("the dump defined objects that belong to another account; they were dropped: "
                      "view peek (root@localhost)", self.failure(imp, "planted_db"))
        self.assertEqual(db.rows("SELECT table_name, definer FROM information_schema.views "
                                 "WHERE table_schema='planted_db'"), [["mine", "crafted_user@localhost"]])
        self.assertEqual(db.loader_accounts(), [])

    def test_leftover_loaders_of_dead_jobs_are_dropped(self):
        sleeper = subprocess.Popen(["sleep", "600"])
        self.addCleanup(sleeper.wait)
        self.addCleanup(sleeper.kill)
        dead = subprocess.Popen(["true"])
        dead.wait()
        leftovers = {"dead": "hx_load_aaaaaaaaaaaa", "running": "hx_load_bbbbbbbbbbbb",
                     "unlisted": "hx_load_cccccccccccc", "finished": "hx_load_dddddddddddd"}
        for user in leftovers.values():
            db.sql("CREATE USER '%s'@'localhost' IDENTIFIED BY 'x-Pass-1'" % user)
        import hx_common as hc
        from fixtures.api_jobs import holding_worker_lock
        # "dead" records a live pid that is not its worker: only the worker lock says a job runs.
        running = None
        for kind, state, pid in (("dead", "running", sleeper.pid), ("running", "running", sleeper.pid),
                                 ("finished", "done", dead.pid)):
            jid = st.new_job()
            hc.write_json(hc.job_dir(jid) + "/progress.json", {"mysql_loaders": [leftovers[kind]]})
            hc.set_status(jid, state=state, pid=pid)
            if kind == "running":
                running = jid
        with holding_worker_lock(running):
            imp = self.load("after_db", "")
        self.assertEqual(imp.report["errors"], 0, st.job_log(imp.jid))
        self.assertEqual(db.loader_accounts(), ["hx_load_bbbbbbbbbbbb"])
        self.assertIn("MySQL account hx_load_aaaaaaaaaaaa was left by an import that no longer runs, dropped",
                      st.job_log(imp.jid))


class SessionCharacterSetTest(unittest.TestCase):
    def setUp(self):
        db.reset()
        st.reset_panel()

    def test_the_loader_reads_utf8mb4_whatever_the_server_sets(self):
        # The server runs init_connect for every account without SUPER, the loader among them,
        # after the handshake that set the client's character set.
        db.sql("SET GLOBAL init_connect = 'SET NAMES gbk'")
        self.addCleanup(db.sql, "SET GLOBAL init_connect = ''")
        path = db.write_dump("/tmp/names.sql", TABLE + "INSERT INTO t VALUES (1, 'caf\u00e9 \u00e8');\n")
        imp = db.importer([db.database("d1", "names_db", db.local(path))])
        imp.run()
        self.assertEqual(imp.report["errors"], 0, st.job_log(imp.jid))
        self.assertEqual(db.rows("SELECT HEX(v) FROM names_db.t"), [["636166C3A920C3A8"]])


if __name__ == "__main__":
    unittest.main()
