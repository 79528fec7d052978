"""Root's watch over honest imports: raw binary rows and 4-byte characters in the running
statement, a client of the watch that is killed mid-import, and a run of short statements that
the client sends from one read, timed each on its own while one long statement is still ended."""
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "import"))

import import_stand as st  # noqa: E402
import db_stand as db  # noqa: E402

EMOJI = "\U0001F600"


def watch_clients():
    """The processes of root's client that answers the watch's questions."""
    return db.client_processes(lambda args: b"-uroot" in args and b"--force" in args and
                               os.path.basename(args[0]) in (b"mysql", b"mariadb"))


def imported(test, name, text, runs=1):
    for run in range(runs):
        with test.subTest(run=run):
            db.reset()
            imp = db.importer([db.database("d1", name, db.local(db.write_dump("/tmp/watch.sql", text)))])
            imp.run()
            test.assertEqual(imp.report["errors"], 0, "\n".join(st.job_log(imp.jid)))


class HonestStatementsTest(unittest.TestCase):
    def setUp(self):
        db.reset()
        st.reset_panel()

    def test_a_raw_binary_statement_imports_every_time(self):
        # Both dump tools write BLOBs as raw bytes; the watch looks while such a statement runs.
        text = (b"CREATE TABLE b (id INT, v LONGBLOB);\n"
                b"INSERT INTO b VALUES (1, CONCAT(_binary'\xff\xfe\x00\x80', SLEEP(3)));\n")
        imported(self, "binary_db", text, runs=6)
        self.assertEqual(db.rows("SELECT id, HEX(v) FROM b", db="binary_db"), [["1", "FFFE008030"]])

    def test_a_four_byte_character_in_every_title_imports(self):
        rows = ",".join("(%d, 'post %d %s')" % (n, n, EMOJI) for n in range(2000))
        text = ("CREATE TABLE posts (id INT PRIMARY KEY, title VARCHAR(100)) DEFAULT CHARSET=utf8mb4;\n"
                "INSERT INTO posts VALUES %s;\n"
                "INSERT INTO posts VALUES (5000, CONCAT('%s', SLEEP(3)));\n" % (rows, EMOJI))
        imported(self, "emoji_db", text, runs=3)
        self.assertEqual(db.rows("SELECT COUNT(*), SUM(HEX(title) LIKE '%F09F9880') FROM posts", db="emoji_db"),
                         [["2001", "2000"]])

    def test_a_killed_watch_client_is_replaced(self):
        path = db.write_dump("/tmp/watch.sql", "CREATE TABLE t (id INT);\n" + "INSERT INTO t SELECT SLEEP(1);\n" * 8)
        jid = st.new_job()
        worker = db.start_worker(jid, [db.database("d1", "replaced_db", db.local(path))])
        self.addCleanup(worker.kill)
        deadline = time.time() + 60
        while not watch_clients():
            self.assertLess(time.time(), deadline, worker.poll())
            time.sleep(0.1)
        [first] = watch_clients()
        os.kill(first, signal.SIGKILL)
        out, err = worker.communicate(timeout=120)
        self.assertEqual(worker.returncode, 0, err)
        log = st.job_log(jid)
        self.assertIn("OK    Database replaced_db imported (1 tables, users: -)", log)
        self.assertEqual(db.rows("SELECT COUNT(*) FROM t", db="replaced_db"), [["8"]])


class StatementClockTest(unittest.TestCase):
    def setUp(self):
        db.reset()
        st.reset_panel()
        os.environ["HX_STATEMENT_LIMIT"] = "5"
        self.addCleanup(os.environ.pop, "HX_STATEMENT_LIMIT", None)

    def test_short_statements_in_a_row_import_and_a_long_one_is_ended(self):
        # Only performance_schema tells the statements of one read apart: without it (MariaDB's
        # default, as aaPanel runs it) the watch reads such a run as one statement.
        if db.sql("SELECT @@GLOBAL.performance_schema").strip() == "1":
            imported(self, "short_db", "CREATE TABLE t (id INT);\n" + "DO SLEEP(2);\n" * 6 + "INSERT INTO t VALUES (1);\n")
            self.assertEqual(db.rows("SELECT COUNT(*) FROM t", db="short_db"), [["1"]])
        # MariaDB's own limit, set for the session as a first line, is lifted: root's watch ends it.
        lift = "" if db.MYSQL_TARGET else "SET SESSION max_statement_time=0;\n"
        imp = db.importer([db.database("d1", "long_db", db.local(db.write_dump(
            "/tmp/watch.sql", "CREATE TABLE t (id INT);\n" + lift + "DO SLEEP(1);\nDO SLEEP(60);\n")))])
        started = time.monotonic()
        imp.run()
        self.assertLess(time.monotonic() - started, 1 + 5 + 8)
        self.assertIn("ERROR databases long_db failed: a statement of the dump ran past its limit of 5 seconds "
                      "and was stopped; its 1 loaded table is kept for the next attempt", st.job_log(imp.jid))


if __name__ == "__main__":
    unittest.main()
