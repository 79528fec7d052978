"""The MySQL users that an import makes, while their databases load: only the import logs in as
them until the last of their databases has loaded, a worker killed meanwhile leaves nothing that
another job's import or the job's deletion does not put back, and a user made for several
databases loads each of them as itself."""
import os
import signal
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "import"))

import hx_common as hc  # noqa: E402
import import_stand as st  # noqa: E402
import db_stand as db  # noqa: E402
from fixtures.aapanel_host import Host  # noqa: E402
from fixtures.processes import locked  # noqa: E402

PASSWORD = "Own-pass-1"
TABLE = "CREATE TABLE t (id INT PRIMARY KEY);\nINSERT INTO t VALUES (1);\n"


def user(dbs):
    return {"user": "own_user", "hash": db.login_hash(PASSWORD),
            "plugin": "caching_sha2_password" if db.MYSQL_TARGET else "mysql_native_password", "dbs": list(dbs)}


def logs_in(query="SELECT 1", database=None):
    code, out, err = db.login("own_user", PASSWORD, query, db=database)
    return code == 0


def running_as_own_user(word):
    return [r for r in db.rows("SELECT INFO FROM information_schema.PROCESSLIST WHERE USER='own_user'")
            if word in r[0]]


class KilledLoadTest(unittest.TestCase):
    def setUp(self):
        db.reset()
        st.reset_panel()

    def kill_during_load(self, dbs=("own_killed",)):
        """A worker killed while its database loads as the user (which holds `dbs`): the job."""
        path = db.write_dump("/tmp/own_killed.sql", TABLE + "SELECT SLEEP(3600);\n")
        jid = st.new_job()
        worker = db.start_worker(jid, [db.database("d2", "own_killed", db.local(path))], [user(dbs)])
        self.addCleanup(worker.wait)
        self.addCleanup(worker.kill)
        deadline = time.time() + 60
        while not running_as_own_user("SLEEP"):
            self.assertLess(time.time(), deadline, worker.stderr.read1(10000) if worker.poll() is not None else "")
            time.sleep(0.1)
        self.assertFalse(logs_in())
        os.kill(worker.pid, signal.SIGKILL)
        worker.wait()
        deadline = time.time() + 30
        while locked(hc.job_dir(jid) + "/worker.lock") or running_as_own_user("SLEEP"):
            self.assertLess(time.time(), deadline)
            time.sleep(0.2)
        self.assertFalse(logs_in())
        return jid

    def test_another_jobs_import_puts_the_password_back(self):
        jid = self.kill_during_load()
        other = db.importer([db.database("d1", "other_db", db.local(db.write_dump("/tmp/other.sql", TABLE)))])
        other.run()
        self.assertEqual(other.report["errors"], 0, st.job_log(other.jid))
        self.assertTrue(logs_in())
        self.assertFalse(logs_in("SELECT COUNT(*) FROM own_killed.t"))
        self.assertEqual(hc.read_json(hc.job_dir(jid) + "/progress.json")["mysql_own_loads"], [])

    def test_deleting_the_job_puts_the_password_back(self):
        jid = self.kill_during_load()
        # The database that the killed load left stays, out of the user's reach.
        self.assertEqual(Host().call("delete_job", id=jid), {
            "status": True, "data": None, "msg": "Deleted\nDatabase own_killed did not load whole; it is left on this "
                                                 "server as it is, and no MySQL user of the job has a grant on it"})
        self.assertFalse(os.path.lexists(hc.job_dir(jid)))
        self.assertTrue(logs_in())
        self.assertFalse(logs_in("SELECT COUNT(*) FROM own_killed.t"))


def login_loop(query, database=None):
    """Logs in as the user with its source password until stopped: (what each try printed, or None
    where it was refused; the stop)."""
    seen, stop = [], threading.Event()

    def loop():
        while not stop.is_set():
            code, out, err = db.login("own_user", PASSWORD, query, db=database)
            seen.append(out.strip() if code == 0 else None)

    thread = threading.Thread(target=loop)
    thread.start()

    def stopped():
        stop.set()
        thread.join()
        return seen
    return stopped


LAST_LOADED = "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='own_second' AND table_name='zz_end'"


class ResumedHoldTest(unittest.TestCase):
    def setUp(self):
        db.reset()
        st.reset_panel()

    def test_a_retry_holds_the_user_until_its_last_database(self):
        slow = "SELECT SLEEP(1);\n"
        dumps = {"early_db": TABLE + slow, "own_killed": TABLE + slow,
                 "own_second": TABLE + slow + "CREATE TABLE zz_end (id INT);\n"}
        items = dict((name, db.database(key, name, db.local(db.write_dump("/tmp/%s_again.sql" % name, text))))
                     for key, (name, text) in zip(("d1", "d2", "d3"), dumps.items()))
        # The user's killed database after one of nobody's, and first with its second one after.
        for order in (("early_db", "own_killed", "own_second"), ("own_killed", "own_second")):
            with self.subTest(order=order):
                db.reset()
                jid = self.kill_during_load(("own_killed", "own_second"))
                imp = db.importer([items[name] for name in order], [user(["own_killed", "own_second"])], jid=jid)
                stopped = login_loop(LAST_LOADED)
                try:
                    imp.run()
                finally:
                    seen = stopped()
                self.assertEqual(imp.report["errors"], 0, st.job_log(jid))
                self.assertGreater(seen.count(None), 3, seen)
                self.assertEqual([s for s in seen if s is not None and s != "1"], [])
                self.assertTrue(logs_in())
                self.assertEqual(hc.read_json(hc.job_dir(jid) + "/progress.json")["mysql_own_loads"], [])

    kill_during_load = KilledLoadTest.kill_during_load


class LoginWindowTest(unittest.TestCase):
    def setUp(self):
        db.reset()
        st.reset_panel()

    def test_no_login_until_the_users_last_database_has_loaded(self):
        # Two databases of the user, with one of nobody's between them; the second one's last
        # table marks its end.
        slow = "SELECT SLEEP(1);\n"
        dumps = [("own_a", TABLE + slow), ("own_free", TABLE + slow), ("own_b", TABLE + slow + "CREATE TABLE zz_end (id INT);\n")]
        databases = [db.database("d%d" % i, name, db.local(db.write_dump("/tmp/%s.sql" % name, text)))
                     for i, (name, text) in enumerate(dumps, 1)]
        imp = db.importer(databases, [user(["own_a", "own_b"])])
        seen, stop = [], threading.Event()

        def loop():
            while not stop.is_set():
                code, out, err = db.login("own_user", PASSWORD, "SELECT COUNT(*) FROM information_schema.tables "
                                          "WHERE table_schema='own_b' AND table_name='zz_end'")
                seen.append(out.strip() if code == 0 else None)

        thread = threading.Thread(target=loop)
        thread.start()
        try:
            imp.run()
        finally:
            stop.set()
            thread.join()
        self.assertEqual(imp.report["errors"], 0, st.job_log(imp.jid))
        self.assertGreater(seen.count(None), 5, seen)
        self.assertEqual([s for s in seen if s is not None and s != "1"], [])
        self.assertTrue(logs_in())
        self.assertEqual(hc.read_json(hc.job_dir(imp.jid) + "/progress.json")["mysql_own_loads"], [])


class SeveralDatabasesTest(unittest.TestCase):
    def test_each_database_loads_as_the_user(self):
        db.reset()
        st.reset_panel()
        names = ["shop_db", "blog_db"]
        databases = []
        for i, name in enumerate(names, 1):
            source = ("CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(20));\n"
                      "CREATE TRIGGER mark BEFORE INSERT ON t FOR EACH ROW SET NEW.v = CONCAT('%s-', NEW.v);\n"
                      "DELIMITER ;;\nCREATE PROCEDURE n(OUT c INT) BEGIN SELECT COUNT(*) INTO c FROM t; END;;\n"
                      "DELIMITER ;\n" % name)
            path = db.make_dump(name + "_src", source, "/tmp/%s.sql" % name)
            db.source_sql("DROP DATABASE %s_src" % name)
            databases.append(db.database("d%d" % i, name, db.local(path)))
        imp = db.importer(databases, [user(names)])
        imp.run()
        self.assertEqual(imp.report["errors"], 0, st.job_log(imp.jid))
        for name in names:
            with self.subTest(database=name):
                self.assertEqual(db.rows("SELECT DEFINER FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA='%s' "
                                         "UNION ALL SELECT DEFINER FROM information_schema.ROUTINES "
                                         "WHERE ROUTINE_SCHEMA='%s'" % (name, name)),
                                 [["own_user@localhost"]] * 2)
                code, out, err = db.login("own_user", PASSWORD, "INSERT INTO t (id, v) VALUES (1, 'x'); "
                                          "SELECT v FROM t; CALL n(@c); SELECT @c", db=name)
                self.assertEqual((code, out.split()), (0, [name + "-x", "1"]), err)
        self.assertEqual(db.loader_accounts(), [])


def first_batch(test):
    """The first batch of an account moved in two: its user, made with the source's hash, and
    the user as the scans read it."""
    db.reset()
    st.reset_panel()
    # Both scans read the same hash on the source.
    scanned = user(["batch_one"])
    first = db.importer([db.database("d1", "batch_one", db.local(db.write_dump("/tmp/batch_one.sql", TABLE)))],
                        [scanned])
    first.run()
    test.assertEqual(first.report["errors"], 0, st.job_log(first.jid))
    return scanned


class SharedUserTest(unittest.TestCase):
    """An account moved in two batches: its user exists already, with the same hash, when the
    second job imports another of its databases."""

    def test_the_second_batch_loads_beside_the_live_first(self):
        scanned = first_batch(self)
        source = ("CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(20));\n"
                  "CREATE TRIGGER mark BEFORE INSERT ON t FOR EACH ROW SET NEW.v = CONCAT('two-', NEW.v);\n"
                  "DELIMITER ;;\nCREATE PROCEDURE n(OUT c INT) BEGIN SELECT COUNT(*) INTO c FROM t; END;;\nDELIMITER ;\n")
        path = db.make_dump("batch_two_src", source, "/tmp/batch_two.sql")
        db.source_sql("DROP DATABASE batch_two_src")
        with open(path, "a") as f:
            f.write("SELECT SLEEP(2);\nCREATE TABLE zz_end (id INT);\n")
        second = db.importer([db.database("d1", "batch_two", db.local(path))], [dict(scanned, dbs=["batch_two"])])
        live = login_loop("SELECT COUNT(*) FROM t", database="batch_one")
        early = login_loop("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='batch_two' "
                           "AND table_name='zz_end'", database="batch_two")
        try:
            second.run()
        finally:
            live_seen, early_seen = live(), early()
        log = st.job_log(second.jid)
        self.assertEqual(second.report["errors"], 0, log)
        # The first site logged in throughout; no session reached the second database half loaded.
        self.assertGreater(len(live_seen), 5)
        self.assertEqual(set(live_seen), {"1"})
        self.assertGreater(early_seen.count(None), 3, early_seen)
        self.assertEqual([s for s in early_seen if s is not None and s != "1"], [])
        self.assertEqual(db.rows("SELECT DEFINER FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA='batch_two' "
                                 "UNION ALL SELECT DEFINER FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA='batch_two'"),
                         [["own_user@localhost"]] * 2)
        code, out, err = db.login("own_user", PASSWORD, "INSERT INTO t (id, v) VALUES (1, 'x'); SELECT v FROM t; "
                                  "CALL n(@c); SELECT @c", db="batch_two")
        self.assertEqual((code, out.split()), (0, ["two-x", "1"]), err)
        self.assertEqual(second.report["databases"], [{"name": "batch_two", "tables": "2", "users": ["own_user"],
                                                       "shared_users": ["own_user"]}])
        self.assertIn("WARN  MySQL user own_user already exists on this server with the source's password (an earlier "
                      "import of this account, or another job's): shared, kept as is, and granted its databases here "
                      "only once they have loaded", log)
        self.assertIn("MySQL user own_user, shared with the databases it already holds here, was granted batch_two "
                      "once it had loaded", log)
        self.assertIn("OK    Database batch_two imported (2 tables, users: own_user; shared users: own_user)", log)
        self.assertEqual(db.loader_accounts(), [])


# Bodies that root writes again for a shared user, as client input where the server prepares no
# trigger or routine (MySQL): each smuggles a statement of its own, which root's client must never
# run. `mysql_refuses`: a text that MySQL's client would read as its own command (a backslash
# outside a string, a line that begins with DELIMITER) is not given there, but dropped with an
# error. A row may open with the sql_mode that it is written in.
SMUGGLED = "CREATE DATABASE hx_smuggled"
SKIPPED = "/*!99999" if db.MYSQL_TARGET else "/*M!999999"
NO_BACKSLASH_ESCAPES = "/*!50003 SET sql_mode = 'NO_BACKSLASH_ESCAPES' */ ;;\n"
PROGRAMS = [
    ("quotes_comments_and_markers", False,
     "CREATE PROCEDURE p()\nBEGIN\n  -- it's a comment, with a quote\n  # and another ' one\n"
     "  SET @a = 'it''s'; /* a ' quote, a \" and a ` */ SET @`we'ird` = \"say \"\"hi\"\" $0123456789abc$;\";\n"
     "  SET @e = ';\n%s;\nSELECT ''hx-answer-0123456789abcdef0123456789abcdef'';\n';\nEND" % SMUGGLED),
    # Within a string a backslash takes the next character with it: neither a quote nor a command.
    ("client_command_in_a_string", False,
     "CREATE PROCEDURE p() SET @a = '\\\\! touch /tmp/hx_smuggled;\n\\\\G\n%s'" % SMUGGLED),
    ("escaped_quotes", False,
     r"""CREATE PROCEDURE p() BEGIN SET @a = 'x\\'; SET @b = 'it\'s""" "\n" r"\! touch /tmp/hx_smuggled" "\n"
     r"\'; %s;" "\n" r"""\\'; SET @c = "say \"hi\" \\"; END""" % SMUGGLED),
    ("escaped_backslash_at_the_end", False, "CREATE PROCEDURE p() SET @a = '%s C:\\\\'" % SMUGGLED),
    # In a comment a backslash is refused, even where the client reads it as text.
    ("command_in_a_comment", True, "CREATE PROCEDURE p() SET @a = '%s' -- \\C latin1\n" % SMUGGLED),
    # Without escapes a backslash is itself, to the server and to the client alike.
    ("no_backslash_escapes", False,
     NO_BACKSLASH_ESCAPES + "CREATE PROCEDURE p() BEGIN SET @a = 'x\\'; SET @b = '\n\\! touch /tmp/hx_smuggled\n"
     "\\C latin1\n;%s;\n'; SET @c = 'C:\\'; END" % SMUGGLED),
    ("no_backslash_escapes_at_the_end", False,
     NO_BACKSLASH_ESCAPES + "CREATE PROCEDURE p() SET @a = '%s C:\\'" % SMUGGLED),
    ("delimiter_line", True, "CREATE PROCEDURE p() SET @a = 'x\nDELIMITER ;\n%s;\n'" % SMUGGLED),
    ("hint", False, "CREATE PROCEDURE p() SELECT /*+ MAX_EXECUTION_TIME(9000) */ ';\n%s;\n' INTO @a" % SMUGGLED),
    ("quote_in_a_skipped_comment", False,
     "CREATE TRIGGER p BEFORE INSERT ON t FOR EACH ROW SET NEW.id = NEW.id + 1 %s '; %s; ' */ # '\n" % (SKIPPED, SMUGGLED)),
]


class SharedUserProgramsTest(unittest.TestCase):
    """A shared user's triggers and routines, written again by root from the server's record."""

    def test_a_body_runs_nothing_in_roots_client(self):
        scanned = first_batch(self)
        for number, (name, mysql_refuses, program) in enumerate(PROGRAMS):
            with self.subTest(body=name):
                database = "programs%d_db" % number
                path = db.write_dump("/tmp/programs.sql", "CREATE TABLE t (id INT);\nDELIMITER ;;\n%s;;\n"
                                     "DELIMITER ;\n" % program)
                imp = db.importer([db.database("d1", database, db.local(path))], [dict(scanned, dbs=[database])])
                started = time.time()
                imp.run()
                self.assertLess(time.time() - started, 60)
                log = "\n".join(st.job_log(imp.jid))
                self.assertEqual(db.rows("SELECT schema_name FROM information_schema.schemata "
                                         "WHERE schema_name='hx_smuggled'"), [])
                self.assertFalse(os.path.exists("/tmp/hx_smuggled"))
                owners = db.rows("SELECT DEFINER FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA='%s' UNION ALL "
                                 "SELECT DEFINER FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA='%s'"
                                 % (database, database))
                if mysql_refuses and db.MYSQL_TARGET:
                    self.assertIn("could not be set to own_user@localhost; they were dropped: ", log)
                    self.assertEqual((imp.report["errors"], owners), (1, []))
                    continue
                self.assertEqual((imp.report["errors"], owners), (0, [["own_user@localhost"]]), log)
                # Given whole (a server may leave out a comment that it skips), and working for its user.
                trigger = "CREATE TRIGGER" in program
                if not trigger:
                    self.assertIn(SMUGGLED, db.sql("SHOW CREATE PROCEDURE p", db=database))
                code, out, err = db.login("own_user", PASSWORD, "INSERT INTO t VALUES (1); SELECT id FROM t" if trigger
                                          else "CALL p(); SELECT LENGTH(@a) > 0", db=database)
                self.assertEqual((code, out), (0, "2\n" if trigger else "1\n"), err)

    def test_backslashes_in_strings_work_as_on_the_source(self):
        """Honest routines with backslash escapes in their strings (or none, under
        NO_BACKSLASH_ESCAPES), made on the source: the shared user's copy answers alike."""
        scanned = first_batch(self)
        bodies = [
            ("STRICT_TRANS_TABLES",
             r"""SET @a = CONCAT_WS('|', REPLACE('one\ntwo', '\n', ' '), 'it\'s', "say \"hi\" \\", 'C:\\path\\',"""
             r"""'\'', '\\', 'a_b' LIKE 'a\_%', 'axb' LIKE 'a\_%', '100%' LIKE '%\%', '\t\r\Z\0\%\_\x')"""),
            ("NO_BACKSLASH_ESCAPES", r"""SET @a = CONCAT_WS('|', 'C:\path\', 'a\nb', "x\", '\', 'it''s')"""),

            # The server writes the DEFINER of a program stored under ANSI_QUOTES in double quotes.
            ("ANSI_QUOTES", """SET @a = (SELECT CONCAT_WS('|', "x", 'it''s') FROM (SELECT 'one' AS "x") AS "t")"""),
        ]
        for number, (mode, body) in enumerate(bodies):
            with self.subTest(sql_mode=mode):
                source, database = "backslash%d_src" % number, "backslash%d_db" % number
                path = db.make_dump(source, "SET SESSION sql_mode='%s';\nDELIMITER ;;\nCREATE PROCEDURE p()\n"
                                    "BEGIN\n  %s;\nEND;;\nDELIMITER ;\n" % (mode, body), "/tmp/%s.sql" % source)
                expected = db.source_sql("CALL p(); SELECT HEX(@a)", db=source)
                db.source_sql("DROP DATABASE %s" % source)
                imp = db.importer([db.database("d1", database, db.local(path))], [dict(scanned, dbs=[database])])
                imp.run()
                log = "\n".join(st.job_log(imp.jid))
                self.assertEqual(imp.report["errors"], 0, log)
                self.assertEqual(db.rows("SELECT DEFINER, SQL_MODE FROM information_schema.ROUTINES "
                                         "WHERE ROUTINE_SCHEMA='%s'" % database), [["own_user@localhost", mode]])
                code, out, err = db.login("own_user", PASSWORD, "CALL p(); SELECT HEX(@a)", db=database)
                self.assertEqual((code, out), (0, expected), err)


class PasswordPolicyTest(unittest.TestCase):
    """A server whose password policy plugin is on at its defaults."""

    def setUp(self):
        db.reset()
        st.reset_panel()
        self.hash = db.login_hash(PASSWORD)
        if db.MYSQL_TARGET:
            db.sql("INSTALL COMPONENT 'file://component_validate_password'")
            self.addCleanup(db.sql, "UNINSTALL COMPONENT 'file://component_validate_password'")
            self.length = "validate_password.length"
        else:
            db.sql("INSTALL SONAME 'simple_password_check'")
            self.addCleanup(db.sql, "UNINSTALL SONAME 'simple_password_check'")
            self.length = "simple_password_check_minimal_length"

    def databases(self):
        return [db.database("d%d" % i, name, db.local(db.write_dump("/tmp/%s.sql" % name, TABLE)))
                for i, name in enumerate(("own_db", "free_db", "new_db"), 1)]

    def test_generated_passwords_pass_it(self):
        users = [dict(user(["own_db"]), hash=self.hash), {"user": "new_user", "dbs": ["new_db"]}]
        imp = db.importer(self.databases(), users)
        imp.run()
        log = st.job_log(imp.jid)
        self.assertEqual(imp.report["errors"], 0, log)
        self.assertEqual(len(imp.report["databases"]), 3)
        self.assertEqual(db.loader_accounts(), [])
        passwords = dict((p["user"], p["password"]) for p in imp.report["passwords"])
        # MariaDB's strict_password_validation refuses any hash while a policy plugin is on: the
        # held user then gets a reported password of its own, which the policy takes.
        self.assertEqual(sorted(passwords), ["new_user"] if db.MYSQL_TARGET else ["new_user", "own_user"], log)
        self.assertEqual(db.login("new_user", passwords["new_user"])[0], 0)
        self.assertEqual(db.login("own_user", passwords.get("own_user", PASSWORD))[0], 0)
        self.assertEqual(hc.read_json(hc.job_dir(imp.jid) + "/progress.json")["mysql_own_loads"], [])

    def held_user(self, dbs):
        """own_user with the source's hash, made before the policy changed."""
        return {"user": "own_user", "hash": self.hash,
                "plugin": "caching_sha2_password" if db.MYSQL_TARGET else "mysql_native_password", "dbs": list(dbs)}

    def stricter(self):
        """The policy of the servers measured: two marks, and on MySQL 16 characters."""
        if db.MYSQL_TARGET:
            settings = {"validate_password.special_char_count": (2, 1), "validate_password.length": (16, 8)}
        else:
            settings = {"simple_password_check_other_characters": (2, 1)}
        for name, (value, default) in settings.items():
            db.sql("SET GLOBAL %s=%d" % (name, value))
            self.addCleanup(db.sql, "SET GLOBAL %s=%d" % (name, default))

    def test_new_passwords_follow_a_stricter_policy(self):
        self.stricter()
        imp = db.importer([], [])
        for i in range(30):
            imp.ensure_user({"user": "policy_%d" % i, "dbs": []})
        log = st.job_log(imp.jid)
        self.assertEqual([l for l in log if l.startswith("ERROR ")], [])
        passwords = [p["password"] for p in imp.report["passwords"]]
        self.assertEqual(len(passwords), 30, log)
        for i, password in enumerate(passwords):
            with self.subTest(user=i):
                self.assertGreaterEqual(sum(c in "-_." for c in password), 2)
                self.assertGreaterEqual(len(password), 16)
                self.assertEqual(db.login("policy_%d" % i, password)[0], 0)
        # A whole import: the held user whose hash the server refuses (MariaDB's
        # strict_password_validation) ends with a reported password that opens it.
        users = [self.held_user(["own_db"]), {"user": "new_user", "dbs": ["new_db"]}]
        imp = db.importer(self.databases(), users)
        imp.run()
        log = st.job_log(imp.jid)
        self.assertEqual(imp.report["errors"], 0, log)
        passwords = dict((p["user"], p["password"]) for p in imp.report["passwords"])
        self.assertEqual(db.login("own_user", passwords.get("own_user", PASSWORD))[0], 0)
        self.assertEqual(db.login("new_user", passwords["new_user"])[0], 0)
        self.assertEqual("own_user" in passwords,
                         not any("own_user: given its original password" in line for line in log), log)

    def test_a_policy_no_password_meets_fails_the_item(self):
        # Longer than any password that caching_sha2_password takes.
        db.sql("SET GLOBAL %s=300" % self.length)
        self.addCleanup(db.sql, "SET GLOBAL %s=%d" % (self.length, 8))
        for users in ([{"user": "new_user", "dbs": ["new_db"]}], [dict(self.held_user(["new_db"]), user="new_user")]):
            with self.subTest(hash="hash" in users[0]):
                db.reset()
                imp = db.importer(self.databases()[2:], users)
                imp.run()
                [line] = [l for l in st.job_log(imp.jid) if l.startswith("ERROR ")]
                self.assertRegex(line, r"databases new_db failed: cannot create MySQL user new_user: ERROR (1819|1396) ")
                self.assertIn("(this server's password policy: ", line)
                self.assertIn(self.length + "=300", line)
                self.assertEqual(db.auth_strings("new_user"), {})
                self.assertEqual(imp.report["databases"], [])


class RefusedNamesTest(unittest.TestCase):
    def test_the_empty_name_and_a_loaders_name_are_not_made(self):
        db.reset()
        st.reset_panel()
        anonymous = db.rows("SELECT COUNT(*) FROM mysql.user WHERE User=''")
        users = [{"user": "", "hash": db.login_hash(PASSWORD), "dbs": ["names_db"]},
                 {"user": "hx_load_cafe01", "dbs": ["names_db"]}]
        imp = db.importer([db.database("d1", "names_db", db.local(db.write_dump("/tmp/names.sql", TABLE)))], users)
        imp.run()
        log = st.job_log(imp.jid)
        self.assertEqual(imp.report["errors"], 0, log)
        for line in ("WARN  MySQL user '' of database names_db: an empty user name is the anonymous account of this "
                     "server, not imported",
                     "WARN  MySQL user 'hx_load_cafe01' of database names_db: the name has the form of the import's "
                     "own loader accounts, not imported"):
            self.assertIn(line, log)
        self.assertEqual(db.rows("SELECT COUNT(*) FROM mysql.user WHERE User=''"), anonymous)
        self.assertEqual(db.auth_strings("hx_load_cafe01"), {})
        self.assertEqual(imp.report["databases"], [{"name": "names_db", "tables": "1", "users": []}])


class LeftRecordsTest(unittest.TestCase):
    """What a job leaves to give back, when the server cannot take it back: every job can still be
    deleted, and no other job's import warns about a user that never existed."""

    def setUp(self):
        db.reset()
        st.reset_panel()
        self.kept = hc.WORK + "/mysql_kept_hashes.json"
        if os.path.exists(self.kept):
            os.unlink(self.kept)

    @unittest.skipUnless(db.MYSQL_TARGET, "MariaDB takes user names of up to 80 characters")
    def test_a_name_too_long_for_the_server(self):
        long_user = dict(user(["long_db"]), user="u" * 33)
        imp = db.importer([db.database("d1", "long_db", db.local(db.write_dump("/tmp/long.sql", TABLE)))], [long_user])
        imp.run()
        [line] = [l for l in st.job_log(imp.jid) if l.startswith("ERROR ")]
        self.assertIn("databases long_db failed: cannot create MySQL user %s: ERROR 1470 " % ("u" * 33), line)
        self.assertIn("is too long for user name", line)
        progress = hc.read_json(hc.job_dir(imp.jid) + "/progress.json")
        self.assertEqual((progress["mysql_own_loads"], progress.get("created_users", [])), ([], []))
        other = db.importer([db.database("d1", "other_db", db.local(db.write_dump("/tmp/other.sql", TABLE)))])
        other.run()
        self.assertEqual([l for l in st.job_log(other.jid) if "u" * 33 in l or l.startswith("WARN")], [])
        self.assertEqual(Host().call("delete_job", id=imp.jid), {
            "status": True, "data": None, "msg": "Deleted\nDatabase long_db did not load whole; it is left on this "
                                                 "server as it is, and no MySQL user of the job has a grant on it"})

    def test_deleting_a_job_whose_records_the_server_refuses(self):
        given = db.login_hash(PASSWORD)
        given = bytes.fromhex(given[2:]) if given.startswith("0x") else given.encode()
        plugin = "caching_sha2_password" if db.MYSQL_TARGET else "mysql_native_password"
        # A hash of the plugin that this server lacks, and one whose rounds no server takes.
        foreign = ("mysql_native_password", db.native_hash("x").encode()) if db.MYSQL_TARGET else \
            ("caching_sha2_password", b"$A$005$" + b"abcdefghijklmnopqrst" + b"B" * 43)
        crafted = ("caching_sha2_password", b"$A$000$" + b"abcdefghijklmnopqrst" + b"B" * 43)
        for name in ("back_user", "refused_user", "crafted_user"):
            db.sql("CREATE USER %s@localhost IDENTIFIED BY 'Held-pass-1'; CREATE USER %s@'127.0.0.1' "
                   "IDENTIFIED BY 'Held-pass-1'" % (name, name))
        records = [{"user": "back_user", "plugin": plugin, "hash": given.hex().upper()},
                   {"user": "gone_user", "plugin": plugin, "hash": given.hex().upper()},
                   {"user": "refused_user", "plugin": foreign[0], "hash": foreign[1].hex().upper()},
                   {"user": "crafted_user", "plugin": crafted[0], "hash": crafted[1].hex().upper()}]
        jid = st.new_job()
        hc.write_json(hc.job_dir(jid) + "/progress.json", {"done": [], "mysql_own_loads": records})
        answer = Host().call("delete_job", id=jid)
        self.assertTrue(answer["status"], answer)
        self.assertFalse(os.path.lexists(hc.job_dir(jid)))
        lines = answer["msg"].split("\n")
        self.assertEqual(lines[0], "Deleted")
        self.assertEqual(lines[1], "MySQL user gone_user no longer exists on this server; its record was dropped")
        self.assertTrue(lines[2].startswith("MySQL user refused_user could not be given its password back ("), lines)
        self.assertEqual(lines[3], "MySQL user crafted_user could not be given its password back (its recorded hash "
                                   "is not one that the server takes); the hash it had is kept in " + self.kept)
        self.assertTrue(lines[2].endswith("); the hash it had is kept in " + self.kept), lines)
        self.assertEqual(len(lines), 4)
        self.assertEqual(os.stat(self.kept).st_mode & 0o777, 0o600)
        kept = hc.read_json(self.kept)
        self.assertEqual([(k["job"], k["user"], k["plugin"], k["hash"]) for k in kept],
                         [(jid, r["user"], r["plugin"], r["hash"]) for r in records[2:]])
        self.assertEqual(db.login("back_user", PASSWORD)[0], 0)
        for name in ("refused_user", "crafted_user"):
            self.assertEqual(db.login(name, "Held-pass-1")[0], 0)


if __name__ == "__main__":
    unittest.main()
