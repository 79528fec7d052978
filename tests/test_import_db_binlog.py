"""Triggers and functions on a server that logs binary changes with log_bin_trust_function_creators
off, as aaPanel runs MySQL and MariaDB: the import sets it while such a database loads, counts
the loads of every job, and sets it back once none is left, also after a worker was killed
during the load; the administrator's own setting stays as it is; the poll says so beforehand."""
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "import"))

import hx_common as hc  # noqa: E402
import import_stand as st  # noqa: E402
import db_stand as db  # noqa: E402
from fixtures.aapanel_host import Host  # noqa: E402
from fixtures.processes import locked  # noqa: E402

PASSWORD = "Trust-pass-1"
PROGRAMS = ("CREATE TABLE t (id INT PRIMARY KEY, n INT);\nINSERT INTO t VALUES (1, 1);\n"
            "CREATE TRIGGER t_bump BEFORE INSERT ON t FOR EACH ROW SET NEW.n = NEW.n + 1;\n"
            "CREATE FUNCTION twice(x INT) RETURNS INT DETERMINISTIC RETURN x * 2;\n")
PLAIN = "CREATE TABLE p (id INT PRIMARY KEY);\nINSERT INTO p VALUES (1);\n"


def trusted():
    return db.sql("SELECT @@GLOBAL.log_bin_trust_function_creators").strip()


def user(name, dbs):
    return {"user": name, "hash": db.login_hash(PASSWORD),
            "plugin": "caching_sha2_password" if db.MYSQL_TARGET else "mysql_native_password", "dbs": list(dbs)}


def import_of(name, text, job=None):
    path = db.write_dump("/tmp/%s.sql" % name, text)
    return db.importer([db.database("d1", name, db.local(path))], [user(name + "_u", [name])], jid=job)


def trust_lines(log):
    return [line for line in log if "log_bin_trust_function_creators" in line]


class BinlogTrustTest(unittest.TestCase):
    def setUp(self):
        db.reset()
        st.reset_panel()
        self.assertEqual(db.sql("SELECT @@GLOBAL.log_bin").strip(), "1")
        self.assertEqual(trusted(), "0")

    def test_set_while_programs_load_and_back_after(self):
        imp = import_of("prog_db", PROGRAMS)
        imp.run()
        log = st.job_log(imp.jid)
        self.assertEqual(imp.report["errors"], 0, log)
        self.assertEqual(trust_lines(log), [
            "Database prog_db: this server logs binary changes; log_bin_trust_function_creators is 1 while its "
            "triggers and functions load (each still runs with its own account's rights)",
            "Database prog_db: log_bin_trust_function_creators set back to 0"])
        self.assertEqual(trusted(), "0")
        self.assertFalse(os.path.lexists(db.BINLOG_TRUST))
        code, out, err = db.login("prog_db_u", PASSWORD, "INSERT INTO t VALUES (2, 5); SELECT n FROM t WHERE id=2; "
                                  "SELECT twice(4)", db="prog_db")
        self.assertEqual((code, out.split()), (0, ["6", "8"]), err)
        # A database without triggers or functions leaves it alone.
        imp = import_of("plain_db", PLAIN)
        imp.run()
        self.assertEqual(trust_lines(st.job_log(imp.jid)), [])

    def test_the_administrators_setting_stays(self):
        db.sql("SET GLOBAL log_bin_trust_function_creators=1")
        imp = import_of("prog_db", PROGRAMS)
        imp.run()
        log = st.job_log(imp.jid)
        self.assertEqual(imp.report["errors"], 0, log)
        self.assertEqual(trust_lines(log), [])
        self.assertEqual(trusted(), "1")
        self.assertFalse(os.path.lexists(db.BINLOG_TRUST))

    def start_held_load(self, name):
        """A worker that has met the trigger of `name` and then loads on (a statement that sleeps)."""
        path = db.write_dump("/tmp/%s.sql" % name, PROGRAMS + "SELECT SLEEP(3600);\n")
        jid = st.new_job()
        worker = db.start_worker(jid, [db.database("d1", name, db.local(path))], [user(name + "_u", [name])])
        self.addCleanup(worker.wait)
        self.addCleanup(worker.kill)
        deadline = time.time() + 60
        while not db.rows("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP(3600)%'"):
            self.assertLess(time.time(), deadline, worker.stderr.read1(10000) if worker.poll() is not None else "")
            time.sleep(0.1)
        self.assertEqual(trusted(), "1")
        return jid, worker

    def kill(self, jid, worker):
        os.kill(worker.pid, signal.SIGKILL)
        worker.wait()
        deadline = time.time() + 30
        while locked(hc.job_dir(jid) + "/worker.lock") or db.rows(
                "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP(3600)%'"):
            self.assertLess(time.time(), deadline)
            time.sleep(0.2)

    def test_loads_of_several_jobs_are_counted(self):
        held, worker = self.start_held_load("held_db")
        # Another job's load ends while the first one still needs it.
        imp = import_of("prog_db", PROGRAMS)
        imp.run()
        log = st.job_log(imp.jid)
        self.assertEqual(imp.report["errors"], 0, log)
        self.assertIn("Database prog_db: log_bin_trust_function_creators stays 1 while other imports load triggers "
                      "and functions; the last of them sets it back", log)
        self.assertEqual(trusted(), "1")
        # Killed during its load: its job's deletion sets it back.
        self.kill(held, worker)
        self.assertEqual(trusted(), "1")
        self.assertEqual(Host().call("delete_job", id=held)["status"], True)
        self.assertEqual(trusted(), "0")
        self.assertFalse(os.path.lexists(db.BINLOG_TRUST))

    def test_a_killed_workers_setting_is_put_back(self):
        for later in ("the next attempt", "another job"):
            with self.subTest(later=later):
                db.reset()
                jid, worker = self.start_held_load("held_db")
                self.kill(jid, worker)
                self.assertEqual(trusted(), "1")
                imp = import_of("plain_db", PLAIN, job=jid if later == "the next attempt" else None)
                imp.run()
                log = st.job_log(imp.jid)
                self.assertIn("log_bin_trust_function_creators set back to 0, which an import that did not end had "
                              "left at 1", log)
                self.assertEqual(trusted(), "0")
                self.assertFalse(os.path.lexists(db.BINLOG_TRUST))

    def test_the_poll_says_so_before_the_import(self):
        jid = st.new_job()
        manifest = {"source": "cpanel", "sites": [], "db_users": [],
                    "databases": [{"key": "d%d" % i, "name": "db%d" % i, "site": "shop.test"} for i in (1, 2)]}
        hc.write_json(hc.job_dir(jid) + "/manifest.json", manifest)
        data = Host().call("job", id=jid)["data"]
        self.assertEqual(data["manifest"]["mysql_note"], "this server logs binary changes: the import will allow "
                         "trigger and function creation while it loads 2 databases")


if __name__ == "__main__":
    unittest.main()
