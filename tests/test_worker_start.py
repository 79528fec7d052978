"""Starting the worker of a job through the plug-in's launcher, and testing recorded process ids."""
import glob
import json
import os
import shutil
import subprocess
import time
import unittest
import warnings

import hx_common as hc
import standlib
from fixtures.popen_recorder import RecordedPopen

HERE = os.path.dirname(os.path.abspath(__file__))
LAUNCHER = hc.PLUGIN + "/worker.py"


def wait_for(predicate, seconds=20):
    deadline = time.time() + seconds
    while time.time() < deadline:
        result = predicate()
        if result:
            return result
        time.sleep(0.02)
    raise AssertionError("gave up waiting")


@unittest.skipUnless(standlib.in_stand(), "writes the plug-in's launcher; runs inside the stand")
class SpawnWorkerTest(unittest.TestCase):
    def setUp(self):
        # A started shell is left to the interpreter to reap, which Python reports in
        # development mode; that is the intended behaviour.
        warnings.simplefilter("ignore", ResourceWarning)
        self.saved = None
        if os.path.exists(LAUNCHER):
            self.saved = LAUNCHER + ".saved"
            os.rename(LAUNCHER, self.saved)
        shutil.copy(os.path.join(HERE, "fixtures", "recording_launcher.py"), LAUNCHER)
        self.jid = hc.new_job("scan", {})
        self.dir = hc.job_dir(self.jid)

    def tearDown(self):
        if os.path.exists(LAUNCHER):
            os.unlink(LAUNCHER)
        if self.saved:
            os.rename(self.saved, LAUNCHER)
        os.environ.pop("HX_LAUNCHER_MARKER", None)

    def records(self, count):
        def found():
            paths = sorted(glob.glob(self.dir + "/launcher-*.json"))
            return paths if len(paths) >= count else None
        records = []
        for path in wait_for(found):
            with open(path) as f:
                records.append(json.load(f))
        return records

    def test_line_and_child(self):
        os.environ["HX_LAUNCHER_MARKER"] = "from-caller"
        leaked = os.open("/dev/null", os.O_RDONLY)
        os.set_inheritable(leaked, True)
        try:
            with RecordedPopen() as popen:
                self.assertIsNone(hc.spawn_worker(self.jid, "scan"))
        finally:
            os.close(leaked)
        line, kw = popen.only().args, popen.only().kw
        self.assertEqual(line, "cd /www/server/panel && nohup /www/server/panel/pyenv/bin/python3 "
                               "/www/server/panel/plugin/harbex/worker.py %s scan >> "
                               "/www/backup/harbex/jobs/%s/worker.out 2>&1 &" % (self.jid, self.jid))
        self.assertTrue(kw.get("shell"))
        self.assertTrue(kw.get("close_fds"))
        record = self.records(1)[0]
        self.assertEqual(record["cmdline"], [hc.PY, LAUNCHER, self.jid, "scan"])
        self.assertEqual(record["cwd"], hc.PANEL)
        # Every child of the runner leads a session of its own: a panel that stops its own group or
        # session leaves the worker running.
        self.assertNotEqual(record["pgid"], os.getpgrp())
        self.assertNotEqual(record["sid"], os.getsid(0))
        self.assertTrue(record["hup_ignored"])
        self.assertEqual(record["marker"], "from-caller")
        self.assertNotIn(leaked, record["fds"])
        self.assertTrue({0, 1, 2} <= set(record["fds"]))
        # The status stays the job's own: the starter writes nothing into it.
        self.assertEqual(hc.get_status(self.jid)["state"], "queued")

    def test_returns_without_waiting_and_appends(self):
        open(self.dir + "/hold", "w").close()
        start = time.time()
        hc.spawn_worker(self.jid, "scan")
        hc.spawn_worker(self.jid, "import")
        self.assertLess(time.time() - start, 10)
        time.sleep(0.3)
        self.assertEqual(glob.glob(self.dir + "/launcher-*.json"), [])
        os.unlink(self.dir + "/hold")
        self.assertEqual(len(self.records(2)), 2)

        def both():
            with open(self.dir + "/worker.out") as f:
                text = f.read()
            return text if text.count("launcher") == 4 else None
        text = wait_for(both)
        for line in ("launcher out scan\n", "launcher err scan\n", "launcher out import\n",
                     "launcher err import\n"):
            self.assertIn(line, text)

    def test_bad_job_id_starts_nothing(self):
        for jid in ["a/b", "..", "a b", self.jid + "\n", "", None]:
            with self.subTest(jid=jid):
                with RecordedPopen() as popen:
                    with self.assertRaises(Exception) as caught:
                        hc.spawn_worker(jid, "scan")
                self.assertEqual(str(caught.exception), "bad job id")
                self.assertEqual(popen.calls, [])

    def test_missing_launcher(self):
        os.unlink(LAUNCHER)
        self.assertIsNone(hc.spawn_worker(self.jid, "scan"))

        def message():
            try:
                with open(self.dir + "/worker.out") as f:
                    return "worker.py" in f.read()
            except OSError:
                return False
        wait_for(message)
        self.assertEqual(hc.get_status(self.jid)["state"], "queued")


class PidAliveTest(unittest.TestCase):
    def test_values(self):
        ended = subprocess.Popen(["true"])
        ended.wait()
        me = os.getpid()
        cases = [(None, False), ("", False), ("abc", False), ("  ", False), ("4.2", False),
                 ([], False), (0, False), ("0", False), (-1, False), (" -1 ", False),
                 (2 ** 80, False), (ended.pid, False), (me, True), (" %d \n" % me, True),
                 (str(me), True), (float(me), True)]
        for pid, alive in cases:
            with self.subTest(pid=pid):
                self.assertIs(hc.pid_alive(pid), alive)

    def test_other_users_process_is_not_alive(self):
        # Signal 0 to a process of another user is refused, and counts as not alive.
        child = os.fork()
        if child == 0:
            try:
                os.setuid(65534)
                os._exit(0 if (not hc.pid_alive(1)) and hc.pid_alive(os.getpid()) else 1)
            finally:
                os._exit(2)
        self.assertEqual(os.waitpid(child, 0)[1], 0)


if __name__ == "__main__":
    unittest.main()
