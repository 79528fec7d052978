"""Dumps streamed from the source: a Plesk server's mysqldump over the stand's sshd, a dump that
fails at its start, and the end of a dump process (a talkative one, one that lingers after its
output, one cut off because the client failed, one that cannot start)."""
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "import"))

import hx_common as hc  # noqa: E402
import import_stand as st  # noqa: E402
import db_stand as db  # noqa: E402
import plesk_stand  # noqa: E402
import standlib  # noqa: E402
from fixtures.processes import job_lock_path  # noqa: E402

ADMIN_PASSWORD = "Plesk-admin-1"
# The root of the stand's MySQL (scripts/mysql_root.sh), whose mysqldump is MySQL's own.
MYSQL_ROOT = os.environ.get("HARBEX_MYSQL_ROOT", "/opt/harbex/mysql-sid")


class PleskDumpTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.plesk = plesk_stand.PleskStand().start()
        src = standlib.source()
        cls.params = {"host": src.host, "port": src.port, "user": src.user, "password": src.password}
        # Plesk keeps its MySQL administrator's password in a file the dump command reads.
        cls.plesk.sql("CREATE USER 'admin'@'localhost' IDENTIFIED BY '%s';"
                      "GRANT ALL ON *.* TO 'admin'@'localhost';"
                      "CREATE DATABASE shop_src; USE shop_src;"
                      "CREATE TABLE goods (id INT PRIMARY KEY, name TEXT, picture BLOB) DEFAULT CHARSET=utf8mb4;"
                      "INSERT INTO goods VALUES (1, X'636166C3A9', 0x00FF5C27), (2, 'sql_mode ORACLE', NULL);"
                      "CREATE VIEW names AS SELECT name FROM goods;" % ADMIN_PASSWORD)
        code, out, err = standlib.source_sh(
            "umask 077 && printf '%%s' '%s' > /etc/psa/.psa.shadow && printf '[client]\\nsocket=%s\\n' > /root/.my.cnf"
            % (ADMIN_PASSWORD, plesk_stand.SOCKET))
        assert code == 0, err

    @classmethod
    def tearDownClass(cls):
        cls.plesk.stop()

    def setUp(self):
        db.reset()
        st.reset_panel()

    def test_remote_dump(self):
        user = {"user": "shop_user", "plugin": "mysql_native_password", "hash": db.native_hash("Shop-pass1"),
                "dbs": ["shop_db"]}
        imp = db.importer([db.database("d1", "shop_db", {"mode": "remote", "db": "shop_src"}, site="shop.test",
                                       size_mb=0.02)], [user], source="plesk", params=self.params)
        imp.run()
        self.assertEqual(imp.report["errors"], 0, st.job_log(imp.jid))
        self.assertEqual(db.rows("SELECT id, name, HEX(picture) FROM goods ORDER BY id", db="shop_db"),
                         [["1", "caf\u00e9", "00FF5C27"], ["2", "sql_mode ORACLE", "NULL"]])
        self.assertEqual(db.rows("SELECT DEFINER FROM information_schema.views WHERE table_schema='shop_db'"),
                         [["shop_user@localhost"]])
        self.assertEqual(imp.report["databases"], [{"name": "shop_db", "tables": "2", "users": ["shop_user"]}])
        import public
        self.assertEqual(public.M("databases").where("name=?", ("shop_db",)).getField("ps"), "Imported from plesk")

    @unittest.skipUnless(os.path.exists(MYSQL_ROOT + "/usr/bin/mysqldump"), "MySQL's mysqldump")
    def test_a_mysql_source_with_gtids(self):
        # The source's mysqldump is MySQL's, whose --help offers --set-gtid-purged: the dump is
        # asked for without its GTID state, and one that holds it (a real dump of a MySQL 9.7
        # with GTIDs on) imports too.
        standlib.stand_in_source_program(self, "/usr/bin/mysqldump", (
            "#!/bin/sh\n[ \"$1\" = --help ] && exec chroot %s /usr/bin/mysqldump --help\n"
            "echo \"$@\" > /root/dump-args\nexec cat /root/gtid.sql\n" % MYSQL_ROOT))
        shutil.copyfile(os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "import", "mysql97_gtid.sql"),
                        standlib.source_path("/root/gtid.sql"))
        imp = db.importer([db.database("d1", "gtid_db", {"mode": "remote", "db": "shop"})], source="plesk",
                          params=self.params)
        imp.run()
        self.assertEqual(imp.report["errors"], 0, st.job_log(imp.jid))
        with open(standlib.source_path("/root/dump-args")) as f:
            self.assertIn("--set-gtid-purged=OFF --single-transaction", f.read())
        self.assertEqual(db.rows("SELECT id, HEX(picture) FROM goods ORDER BY id", db="gtid_db"),
                         [["1", "00FF5C270A"], ["2", "NULL"], ["3", "FFFEFD"]])

    def test_stalled_dump_by_key_leaves_no_ssh_behind(self):
        # The source's mysqldump sends one line and then nothing. Once the item has failed, no ssh
        # of it runs here, in a job's worker or not, and its session on the source has closed.
        standlib.install_source_key(hc.pubkey())
        standlib.stand_in_source_program(self, "/usr/bin/mysqldump",
                                         "#!/bin/sh\necho '-- MySQL dump'\nexec sleep 600\n")
        os.environ["HX_IDLE_LIMIT"] = "2"
        self.addCleanup(os.environ.pop, "HX_IDLE_LIMIT")
        lock_path = job_lock_path()
        self.addCleanup(shutil.rmtree, os.path.dirname(lock_path))
        lock = os.open(lock_path, os.O_RDWR | os.O_CREAT, 0o600)
        self.addCleanup(os.close, lock)
        for job in (False, True):
            with self.subTest(job=job):
                if job:
                    os.environ["HX_JOB_LOCK_FD"] = str(lock)
                    self.addCleanup(os.environ.pop, "HX_JOB_LOCK_FD", None)
                db.reset()
                sessions = processes("sshd")
                imp = db.importer([db.database("d1", "stalled_db", {"mode": "remote", "db": "shop_src"})],
                                  source="plesk", params=dict(self.params, password=""))
                imp.run()
                self.assertIn("ERROR databases stalled_db failed: the dump stream sent nothing for 2 seconds and "
                              "was stopped", st.job_log(imp.jid))
                self.assertEqual(processes("ssh"), [])
                deadline = time.time() + 10
                while processes("sshd") != sessions:
                    self.assertLess(time.time(), deadline, (processes("sshd"), sessions))
                    time.sleep(0.1)

    def test_source_database_named_like_an_option(self):
        # mysqldump gets the name after "--": "-dash_src" is no list of options.
        self.plesk.sql("CREATE DATABASE `-dash_src`; CREATE TABLE `-dash_src`.kept (id INT);"
                       "INSERT INTO `-dash_src`.kept VALUES (7)")
        self.addCleanup(self.plesk.sql, "DROP DATABASE `-dash_src`")
        imp = db.importer([db.database("d1", "dash_db", {"mode": "remote", "db": "-dash_src"})], source="plesk",
                          params=self.params)
        imp.run()
        self.assertEqual(imp.report["errors"], 0, st.job_log(imp.jid))
        self.assertEqual(db.rows("SELECT id FROM kept", db="dash_db"), [["7"]])

    def test_dump_that_fails_at_its_start(self):
        imp = db.importer([db.database("d1", "gone_db", {"mode": "remote", "db": "no_such_db"})], source="plesk",
                          params=self.params)
        imp.run()
        failure = [line for line in st.job_log(imp.jid) if line.startswith("ERROR")]
        self.assertEqual(len(failure), 1)
        self.assertRegex(failure[0], r"^ERROR databases gone_db failed: dump on the source failed \(2\): "
                                     r".*Unknown database 'no_such_db'")
        self.assertEqual(imp.progress["created_dbs"], ["gone_db"])
        self.assertEqual(db.rows("SHOW TABLES", db="gone_db"), [])


def processes(name):
    """The pids of the running processes whose command name is `name`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid) as f:
                head, tail = f.read().rsplit(")", 1)
        except OSError:
            continue
        if head.split("(", 1)[1] == name and tail.split()[0] not in ("Z", "X"):
            found.append(int(pid))
    return sorted(found)


class FakeRemote(object):
    """A source whose dump command is a local shell script."""

    def __init__(self, script):
        self.script, self.commands = script, []

    def popen(self, cmd, **kw):
        self.commands.append(cmd)
        if self.script is None:
            raise OSError(2, "No such file or directory", "ssh")
        return subprocess.Popen(["sh", "-c", self.script], **kw)


class Collected(object):
    """A dump process whose exit status was already collected, and whose pid now names another
    process and its group (`other`), as a reused pid would."""

    def __init__(self, process, other):
        self.process, self.pid = process, other.pid

    def __getattr__(self, name):
        return getattr(self.process, name)


class CollectedRemote(FakeRemote):
    def __init__(self, script, other):
        FakeRemote.__init__(self, script)
        self.other = other

    def popen(self, cmd, **kw):
        process = FakeRemote.popen(self, cmd, **kw)
        process.wait()
        return Collected(process, self.other)


class DumpEndTest(unittest.TestCase):
    def setUp(self):
        db.reset()
        st.reset_panel()
        self.dump = db.write_dump("/tmp/remote.sql", "CREATE TABLE t (id INT);\nINSERT INTO t VALUES (1),(2);\n")

    def run_with(self, script, name="stream_db"):
        imp = db.importer([db.database("d1", name, {"mode": "remote", "db": "it's"})])
        imp.remote = FakeRemote(script)
        started = time.monotonic()
        imp.run()
        return imp, time.monotonic() - started

    def test_talkative_dump(self):
        # 3 MB on standard error before the first line of the dump: far more than a pipe holds.
        imp, _ = self.run_with("timeout 30 sh -c \"head -c 3000000 /dev/zero | tr '\\\\0' w >&2\" || exit 3; "
                               "cat /tmp/remote.sql")
        self.assertEqual(imp.report["errors"], 0, st.job_log(imp.jid))
        self.assertEqual(imp.remote.commands, [
            "gtid=; case $(mysqldump --help 2>/dev/null) in *--set-gtid-purged*) gtid=--set-gtid-purged=OFF;; esac; "
            "MYSQL_PWD=$(cat /etc/psa/.psa.shadow) mysqldump -uadmin $gtid --single-transaction --quick --routines "
            "--triggers --events --default-character-set=utf8mb4 -- 'it'\"'\"'s'"])
        self.assertEqual(db.rows("SELECT COUNT(*) FROM t", db="stream_db"), [["2"]])

    def test_dump_that_lingers_after_its_output(self):
        imp, _ = self.run_with("cat /tmp/remote.sql; exec >&-; sleep 2; exit 0")
        self.assertEqual(imp.report["errors"], 0, st.job_log(imp.jid))
        self.assertEqual(db.rows("SELECT COUNT(*) FROM t", db="stream_db"), [["2"]])

    def test_dump_that_fails_after_its_output(self):
        imp, _ = self.run_with("cat /tmp/remote.sql; echo 'mysqldump: Error 2013: Lost connection' >&2; exit 2")
        self.assertIn("ERROR databases stream_db failed: dump on the source failed (2): "
                      "mysqldump: Error 2013: Lost connection; its 1 loaded table is kept for the next attempt",
                      st.job_log(imp.jid))

    def test_client_failure_stops_the_dump(self):
        db.write_dump("/tmp/bad.sql", "SELECT * FROM missing;\n")
        imp, elapsed = self.run_with("cat /tmp/bad.sql; sleep 60; cat /tmp/remote.sql")
        self.assertLess(elapsed, 30)
        log = "\n".join(st.job_log(imp.jid))
        self.assertIn("ERROR databases stream_db failed: import error: ", log)
        self.assertIn("Table 'stream_db.missing' doesn't exist", log)
        self.assertEqual(db.client_processes(), [])

    def test_line_without_an_end(self):
        # 2.2 GB without a line feed: refused once the line passes the client's packet limit,
        # while this process holds little more than that limit.
        import resource
        imp, _ = self.run_with("head -c 2200000000 /dev/zero")
        self.assertIn("ERROR databases stream_db failed: the dump was refused at line 1: a line longer than the "
                      "client's packet limit of 1 GiB", st.job_log(imp.jid))
        self.assertLess(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024, 1.3 * 2 ** 30)
        self.assertEqual(db.client_processes(), [])
        self.assertEqual(db.loader_accounts(), [])

    def test_dump_that_stalls_fails_within_the_idle_limit(self):
        # A source that keeps the connection up but sends nothing more, silent or talking only on
        # its error output: the item fails, and the dump's session and the client are ended.
        os.environ["HX_IDLE_LIMIT"] = "2"
        self.addCleanup(os.environ.pop, "HX_IDLE_LIMIT")
        for stall in ("exec sleep 60", "exec sh -c 'while :; do echo . >&2; sleep 0.2; done'"):
            with self.subTest(stall=stall):
                db.reset()
                imp, elapsed = self.run_with("echo $$ > /tmp/stalled_dump; head -n 1 /tmp/remote.sql; " + stall)
                self.assertLess(elapsed, 20)
                self.assertIn("ERROR databases stream_db failed: the dump stream sent nothing for 2 seconds and "
                              "was stopped; its 1 loaded table is kept for the next attempt", st.job_log(imp.jid))
                with open("/tmp/stalled_dump") as f:
                    with self.assertRaises(ProcessLookupError):
                        os.kill(int(f.read()), 0)
                self.assertEqual(db.client_processes(), [])

    def test_a_collected_dump_is_never_signalled(self):
        db.write_dump("/tmp/bad.sql", "SELECT * FROM missing;\n")
        other = subprocess.Popen(["sleep", "60"], start_new_session=True)
        self.addCleanup(other.wait)
        self.addCleanup(other.kill)
        # The dump has ended; a program it left holds its output open, so the client's failure
        # cuts the stream short.
        script = "sleep 60 </dev/null 2>/dev/null & echo $! > /tmp/left.pid; cat /tmp/bad.sql"
        imp = db.importer([db.database("d1", "collected_db", {"mode": "remote", "db": "x"})])
        imp.remote = CollectedRemote(script, other)
        imp.run()
        with open("/tmp/left.pid") as f:
            left = int(f.read())
        os.kill(left, 9)
        self.assertIn("ERROR databases collected_db failed: import error: ", "\n".join(st.job_log(imp.jid)))
        self.assertIsNone(other.poll())

    def test_dump_that_cannot_start(self):
        imp, _ = self.run_with(None)
        self.assertIn("ERROR databases stream_db failed: [Errno 2] No such file or directory: 'ssh'",
                      st.job_log(imp.jid))
        self.assertEqual(db.client_processes(), [])
        self.assertEqual(db.loader_accounts(), [])

    def test_without_a_source_connection(self):
        imp = db.importer([db.database("d1", "nosource_db", {"mode": "remote", "db": "x"})])
        imp.run()
        self.assertIn("ERROR databases nosource_db failed: the dump of nosource_db is on the source server, but "
                      "this import has no connection to it", st.job_log(imp.jid))
        self.assertEqual(db.client_processes(), [])


if __name__ == "__main__":
    unittest.main()
