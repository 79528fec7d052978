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

    def kill_during_load(self):
        """A worker killed while its database loads as the user: the job."""
        path = db.write_dump("/tmp/own_killed.sql", TABLE + "SELECT SLEEP(3600);\n")
        jid = st.new_job()
        worker = db.start_worker(jid, [db.database("d1", "own_killed", db.local(path))], [user(["own_killed"])])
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
        self.assertEqual(hc.read_json(hc.job_dir(jid) + "/progress.json")["mysql_own_loads"], [])

    def test_deleting_the_job_puts_the_password_back(self):
        jid = self.kill_during_load()
        self.assertEqual(Host().call("delete_job", id=jid), {"status": True, "msg": "Deleted", "data": None})
        self.assertFalse(os.path.lexists(hc.job_dir(jid)))
        self.assertTrue(logs_in())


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
        db.trust_function_creators(self)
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


if __name__ == "__main__":
    unittest.main()
