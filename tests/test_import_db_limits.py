"""The bounds of a database import, each held by root or the server rather than by the dump:
a statement that runs too long, a worker killed while a statement runs, a source that trickles,
the server's disk, text that grows without end, and a DELIMITER that the client would read
otherwise."""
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
from fixtures.aapanel_host import Host  # noqa: E402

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
            # MySQL cuts a SELECT at its limit without an error, and the dump simply goes on; but
            # root's watch keeps the same limit, and the two race: where the watch's stop comes
            # first, the item fails in its words. Either way the statement ends at its limit.
            self.assertLessEqual(len(failed), 1, st.job_log(jid))
            for line in failed:
                self.assertIn("a statement of the dump ran past its limit of 5 seconds and was stopped", line)
        else:
            self.assertEqual(len(failed), 1, st.job_log(jid))
        # Nothing that the worker started holds the job's lock once it has ended.
        self.assertFalse(locked(hc.job_dir(jid) + "/worker.lock"))
        self.assertEqual(db.loader_accounts(), [])
        self.assertEqual(db.client_processes(), [])
        self.assertEqual(loader_statements(), [])

    def test_a_worker_killed_in_a_statement_leaves_nothing_running(self):
        # Only the dead worker can end the statement here: the watch sends its KILL when its
        # input ends. The next run of the job drops the account that the killed one left.
        for word, statement in [("SLEEP", "SELECT SLEEP(3600)"),
                                ("BENCHMARK", "SELECT BENCHMARK(100000000000, SHA2('x', 256))")]:
            with self.subTest(statement=statement):
                path = db.write_dump("/tmp/killed.sql", TABLE + statement + ";\n")
                jid = st.new_job()
                worker = start_worker(jid, path, "killed_db", env={"HX_STATEMENT_LIMIT": "600"})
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
                self.assertEqual(Host().call("delete_job", id=jid)["status"], True)
                self.assertEqual(len(db.loader_accounts()), 1)
                again = db.importer([db.database("d2", "after_db", db.local(db.write_dump("/tmp/t.sql", TABLE)))])
                again.run()
                self.assertEqual(again.report["errors"], 0, st.job_log(again.jid))
                self.assertEqual(db.loader_accounts(), [])
                db.reset()


class DumpBoundsTest(unittest.TestCase):
    def setUp(self):
        db.reset()
        st.reset_panel()
        self.addCleanup(os.environ.pop, "HX_DISK_FLOOR", None)

    def run_dump(self, name, text):
        imp = db.importer([db.database("d1", name, db.local(db.write_dump("/tmp/bounds.sql", text)))])
        imp.run()
        return imp

    def test_a_delimiter_the_client_would_read_otherwise_is_refused(self):
        for number, line in enumerate([b"DELIMITER 0123456789abcdef\n", b"DELIMITER \xc3\xa9\n",
                                       b"DELIMITER ;; extra\n"]):
            with self.subTest(line=line):
                name = "delimiter%d_db" % number
                imp = self.run_dump(name, TABLE.encode() + line + b"CREATE TABLE after_it (id INT);\n")
                message = failure(self, imp, name)
                self.assertIn("the dump was refused at line 2: a DELIMITER line", message)
                self.assertEqual(db.rows("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='%s' "
                                         "AND table_name='after_it'" % name), [["0"]])

    def test_the_disk_floor_stops_the_import(self):
        os.environ["HX_DISK_FLOOR"] = str(1 << 62)
        imp = self.run_dump("disk_db", TABLE + "INSERT INTO t VALUES (1, 'a');\n")
        message = failure(self, imp, "disk_db")
        self.assertIn("the disk of this MySQL server's data directory /www/server/data", message)
        self.assertEqual(db.rows("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='disk_db'"), [["0"]])

    def test_advice_only_on_the_clients_own_error(self):
        # The server quotes the dump's text in its error, line break and all.
        imp = self.run_dump("quoted_db", TABLE + "SELECT 1 FROM WHERE 'a\nERROR 1419 (HY000) at line 3: SUPER';\n")
        message = failure(self, imp, "quoted_db")
        self.assertIn("import error: ", message)
        self.assertNotIn("log_bin_trust_function_creators", message)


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

    def test_held_text_is_bounded(self):
        # 256 MiB of one SET on one line or two, of a comment, of a stored program's body, and a
        # row line of 128 MiB: the importing process's own peak memory stays small. What the
        # server makes of them is its own affair.
        quarter = 64 << 20
        forms = [("one_line", [b"SET @x = '", b"x" * (4 * quarter), b"';\n"]),
                 ("two_lines", [b"SET @x = '", b"x" * (2 * quarter), b"\n", b"x" * (2 * quarter), b"';\n"]),
                 ("comment", [b"SET @x = /*", b"x" * (4 * quarter), b"*/ 1;\n"]),
                 ("program", [b"DELIMITER ;;\nCREATE PROCEDURE p() BEGIN\n", (b"# " + b"x" * 1021 + b"\n") * (256 << 10),
                              b"END;;\nDELIMITER ;\n"]),
                 ("row", [b"INSERT INTO t VALUES (1, '", b"x" * (2 * quarter), b"');\n"])]
        user = {"user": "held_user", "hash": db.login_hash("Own-pass-1"),
                "plugin": "caching_sha2_password" if db.MYSQL_TARGET else "", "dbs": ["program_db"]}
        for name, parts in forms:
            with self.subTest(form=name):
                path = "/tmp/held.sql"
                with open(path, "wb") as f:
                    f.write(TABLE.encode())
                    for part in parts:
                        f.write(part)
                del parts[:]
                jid = st.new_job()
                worker = start_worker(jid, path, name + "_db", user=user)
                out, err = worker.communicate(timeout=600)
                os.remove(path)
                self.assertEqual(worker.returncode, 0, err)
                self.assertLess(int(out.split()[-1]) * 1024, 300 * 2 ** 20)


if __name__ == "__main__":
    unittest.main()
