"""The limits of a database import, each held by the server or the clock rather than by the dump:
a statement that runs too long, a source that trickles, a worker killed while a statement runs,
and a held statement that grows without end."""
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "import"))

import hx_common as hc  # noqa: E402
import import_stand as st  # noqa: E402
import db_stand as db  # noqa: E402
from fixtures.processes import locked  # noqa: E402

TABLE = "CREATE TABLE t (id INT, v TEXT);\n"


def loader_statements():
    """Statements that a loader account runs on the server now."""
    return db.rows("SELECT ID, INFO FROM information_schema.PROCESSLIST WHERE USER LIKE 'hx\\_load\\_%' "
                   "AND COMMAND <> 'Sleep'")


def failure(test, imp, name):
    log = st.job_log(imp.jid)
    failed = [line for line in log if line.startswith("ERROR databases %s failed: " % name)]
    test.assertEqual(len(failed), 1, log)
    return failed[0]


class FakeRemote(object):
    """A source whose dump command is a local shell script."""

    def __init__(self, script):
        self.script = script

    def popen(self, cmd, **kw):
        return subprocess.Popen(["sh", "-c", self.script], **kw)


def start_worker(jid, path, name, env=(), user=None):
    return db.start_worker(jid, [db.database("d1", name, db.local(path))], [user] if user else [], env)


class StatementLimitTest(unittest.TestCase):
    def setUp(self):
        db.reset()
        st.reset_panel()
        self.addCleanup(os.environ.pop, "HX_STATEMENT_LIMIT", None)

    def test_a_long_statement_fails_its_item(self):
        path = db.write_dump("/tmp/sleep.sql", TABLE + "INSERT INTO t VALUES (1, 'a');\nSELECT SLEEP(3600);\n")
        jid = st.new_job()
        started = time.monotonic()
        worker = start_worker(jid, path, "sleep_db", env={"HX_STATEMENT_LIMIT": "5"})
        out, err = worker.communicate(timeout=60)
        self.assertEqual(worker.returncode, 0, err)
        self.assertLess(time.monotonic() - started, 20)
        failed = [line for line in st.job_log(jid) if line.startswith("ERROR databases sleep_db failed: ")]
        if db.MYSQL_TARGET:
            # MySQL cuts a SELECT at its limit without an error: the dump simply goes on.
            self.assertEqual(failed, [], st.job_log(jid))
        else:
            self.assertEqual(len(failed), 1, st.job_log(jid))
            self.assertIn("max_statement_time", failed[0])
        # Nothing that the worker started holds the job's lock once it has ended.
        self.assertFalse(locked(hc.job_dir(jid) + "/worker.lock"))
        self.assertEqual(db.loader_accounts(), [])
        self.assertEqual(db.client_processes(), [])
        self.assertEqual(loader_statements(), [])

    def test_the_dump_cannot_lift_the_limit(self):
        os.environ["HX_STATEMENT_LIMIT"] = "5"
        for number, text in enumerate(("SET SESSION max_statement_time = 0;\n",
                                       "SET @@max_statement_time := 0;\n",
                                       "/*!40101 SET max_execution_time = 0 */;\n",
                                       "SET STATEMENT max_statement_time = 0 FOR SELECT SLEEP(3600);\n")):
            with self.subTest(text=text):
                name = "lift%d_db" % number
                path = db.write_dump("/tmp/lift.sql", TABLE + text + "SELECT SLEEP(3600);\n")
                imp = db.importer([db.database("d1", name, db.local(path))])
                started = time.monotonic()
                imp.run()
                self.assertLess(time.monotonic() - started, 20)
                message = failure(self, imp, name)
                self.assertTrue("time limit" in message or "SET STATEMENT" in message, message)

    def test_a_routine_that_lifts_the_limit_is_stopped_all_the_same(self):
        # The server's limit is the session's, and a routine may change it (MySQL's covers SELECT
        # alone); the stream's own watch on the client ends the statement a little after the limit.
        os.environ["HX_STATEMENT_LIMIT"] = "3"
        user = {"user": "lift_user", "hash": db.login_hash("Lift-pass1"),
                "plugin": "caching_sha2_password" if db.MYSQL_TARGET else "", "dbs": ["lifted_db"]}
        lift = "" if db.MYSQL_TARGET else ("DELIMITER ;;\nCREATE PROCEDURE lift() BEGIN SET SESSION "
                                           "max_statement_time = 0; END;;\nDELIMITER ;\nCALL lift();\n")
        path = db.write_dump("/tmp/lifted.sql", TABLE + lift + "DO SLEEP(3600);\n")
        imp = db.importer([db.database("d1", "lifted_db", db.local(path))], [user])
        started = time.monotonic()
        imp.run()
        self.assertLess(time.monotonic() - started, 3 + 30 + 15)
        self.assertIn("a statement of the dump ran past its limit of 3 seconds and was stopped",
                      failure(self, imp, "lifted_db"))
        self.assertEqual(loader_statements(), [])
        self.assertEqual(db.loader_accounts(), [])

    def test_a_worker_killed_in_a_statement_leaves_nothing_running(self):
        # The server ends a SLEEP by itself once its client is gone; a statement that only works
        # (BENCHMARK) is ended by the guard session.
        for word, statement in [("SLEEP", "SELECT SLEEP(3600)"),
                                ("BENCHMARK", "SELECT BENCHMARK(100000000000, SHA2('x', 256))")]:
            with self.subTest(statement=statement):
                path = db.write_dump("/tmp/killed.sql", TABLE + statement + ";\n")
                jid = st.new_job()
                worker = start_worker(jid, path, "killed_db")
                self.addCleanup(worker.wait)
                self.addCleanup(worker.kill)
                deadline = time.time() + 60
                while not [r for r in loader_statements() if word in r[1]]:
                    self.assertLess(time.time(), deadline,
                                    worker.stderr.read1(10000) if worker.poll() is not None else "")
                    time.sleep(0.1)
                os.kill(worker.pid, signal.SIGKILL)
                worker.wait()
                lock = hc.job_dir(jid) + "/worker.lock"
                deadline = time.time() + 30
                while locked(lock) or loader_statements():
                    self.assertLess(time.time(), deadline, loader_statements())
                    time.sleep(0.2)
                self.assertEqual(db.client_processes(), [])
                # The next run of the job drops the account that the killed one left.
                self.assertEqual(len(db.loader_accounts()), 1)
                again = db.importer([db.database("d2", "after_db", db.local(db.write_dump("/tmp/t.sql", TABLE)))],
                                    jid=jid)
                again.run()
                self.assertEqual(again.report["errors"], 0, st.job_log(jid))
                self.assertEqual(db.loader_accounts(), [])
                db.reset()


class DumpLimitTest(unittest.TestCase):
    def setUp(self):
        db.reset()
        st.reset_panel()
        os.environ["HX_DUMP_LIMIT"] = "10"
        self.addCleanup(os.environ.pop, "HX_DUMP_LIMIT", None)

    def test_a_trickling_source_fails_within_the_limit(self):
        db.write_dump("/tmp/remote.sql", TABLE)
        imp = db.importer([db.database("d1", "trickle_db", {"mode": "remote", "db": "x"})])
        imp.remote = FakeRemote("echo $$ > /tmp/trickle.pid; cat /tmp/remote.sql; while :; do echo; sleep 1; done")
        started = time.monotonic()
        imp.run()
        self.assertLess(time.monotonic() - started, 20)
        self.assertIn("the dump stream ran past its limit of 10 seconds and was stopped",
                      failure(self, imp, "trickle_db"))
        with open("/tmp/trickle.pid") as f:
            with self.assertRaises(ProcessLookupError):
                os.kill(int(f.read()), 0)
        self.assertEqual(db.client_processes(), [])
        self.assertEqual(db.loader_accounts(), [])


class HeldTextTest(unittest.TestCase):
    def setUp(self):
        db.reset()
        st.reset_panel()

    def test_a_held_statement_is_bounded(self):
        # 256 MiB of one SET, spread over lines as a string, a block comment or line comments:
        # refused once past its bound, with the importing process's own peak memory small.
        line = b"x" * 1023 + b"\n"
        forms = [("string", b"SET @x = '", b"';\n", "an overlong SET statement"),
                 ("block_comment", b"SET @x = /*", b"*/ 1;\n", "an overlong SET statement"),
                 ("line_comments", b"SET @x = 1\n", b";\n", "an overlong SET statement"),
                 # A server that does not take the definition whole gets it as it streams, and
                 # refuses it past its own packet limit.
                 ("program", b"DELIMITER ;;\nCREATE PROCEDURE p() BEGIN\n", b"END;;\n",
                  "max_allowed_packet" if db.MYSQL_TARGET else "a stored program longer than 16 MiB")]
        user = {"user": "held_user", "hash": db.login_hash("Held-pass1"),
                "plugin": "caching_sha2_password" if db.MYSQL_TARGET else "", "dbs": ["program_db"]}
        for name, head, tail, message in forms:
            with self.subTest(form=name):
                path = "/tmp/held.sql"
                body = b"# " + line if name in ("line_comments", "program") else line
                with open(path, "wb") as f:
                    f.write(TABLE.encode() + head)
                    for _ in range(256 * 1024):
                        f.write(body)
                    f.write(tail)
                jid = st.new_job()
                worker = start_worker(jid, path, name + "_db", user=user)
                out, err = worker.communicate(timeout=600)
                os.remove(path)
                self.assertEqual(worker.returncode, 0, err)
                self.assertLess(int(out.split()[-1]) * 1024, 300 * 2 ** 20)
                self.assertTrue(any("ERROR databases %s_db failed: " % name in l and message in l
                                    for l in st.job_log(jid)), st.job_log(jid)[-5:])


if __name__ == "__main__":
    unittest.main()
