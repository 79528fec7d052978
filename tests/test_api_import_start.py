"""Starting an import: the job's state, a late Plesk password, the selection and the worker."""
import json
import os
import stat
import subprocess
import time
import unittest
import warnings

import hx_common as hc
import standlib
from fixtures.aapanel_host import Host
from fixtures.api_jobs import RecordingLauncher, holding_worker_lock, job, jobs, SPOILED_LOCKS, spoiled_lock

MANIFEST = {"source": "cpanel", "sites": [{"key": "s1"}], "zones": [{"key": "z1"}]}
PLESK = {"source": "plesk_ssh", "host": "h", "port": "", "user": "", "password": "", "auth": "pw", "domains": []}


def dead_pid():
    ended = subprocess.Popen(["true"])
    ended.wait()
    return ended.pid


def concurrent_starts(jid, count):
    """The answers of `count` start_import requests for the job, made at once from as many
    processes (aaPanel may serve requests in several)."""
    go = "/tmp/hx-start-go-" + jid
    children = []
    for _ in range(count):
        reader, writer = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(reader)
            try:
                while not os.path.exists(go):
                    time.sleep(0.001)
                answer = Host().call("start_import", id=jid, selection='{"sites": ["s1"]}')
                os.write(writer, answer["msg"].encode())
            finally:
                os._exit(0)
        os.close(writer)
        children.append((pid, reader))
    open(go, "w").close()
    answers = []
    for pid, reader in children:
        with os.fdopen(reader, "rb") as f:
            answers.append(f.read().decode())
        os.waitpid(pid, 0)
    os.unlink(go)
    return answers


def read(jid, name):
    path = hc.job_dir(jid) + "/" + name
    with open(path) as f:
        return json.load(f), stat.S_IMODE(os.stat(path).st_mode)


@unittest.skipUnless(standlib.in_stand(), "starts workers; runs inside the stand")
class StartImportTest(unittest.TestCase):
    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        self.host = Host()
        self.launcher = RecordingLauncher().__enter__()
        self.addCleanup(self.launcher.__exit__)

    def start(self, jid, **args):
        return self.host.call("start_import", id=jid, **args)

    def started(self, jid, selection):
        answer = self.start(jid, selection=json.dumps(selection))
        self.assertEqual(answer, {"status": True, "msg": "Import started", "data": {"id": jid, "notes": []}})
        self.assertEqual(RecordingLauncher.started(jid), [[jid, "import"]])
        stored, mode = read(jid, "selection.json")
        self.assertEqual(stored, selection)
        self.assertEqual(list(stored), list(selection))
        self.assertNotEqual(mode, 0o600)

    def test_refusals(self):
        for jid in [None, "", "a/b", "a.b", "a b", "abc\n"]:
            with self.subTest(jid=jid):
                args = {} if jid is None else {"id": jid}
                self.assertEqual(self.host.call("start_import", selection='{"sites": ["s1"]}', **args),
                                 {"status": False, "msg": "bad job id"})
        before = jobs()
        self.assertEqual(self.start("20200101-000000-abcdef", selection='{"sites": ["s1"]}'),
                         {"status": False, "msg": "Run a scan first"})
        self.assertEqual(jobs(), before)
        self.assertEqual(self.start(job(state="queued"), selection='{"sites": ["s1"]}')["msg"], "Run a scan first")
        jid = job(state="scanned", manifest=MANIFEST)
        cases = [(None, "Nothing selected"), ("{}", "Nothing selected"), ("", "Bad selection"),
                 ("{bad", "Bad selection"),
                 ('{"dns_ip": {"from": "192.0.2.1", "to": "192.0.2.2"}}', "Nothing selected"),
                 ('{"sites": [], "databases": [], "ftp": [], "cron": [], "mailboxes": [], "zones": []}',
                  "Nothing selected"),
                 ('{"sites": null, "zones": [], "other": ["s1"]}', "Nothing selected"),
                 # JSON, but no record of choices.
                 ("[]", "Bad selection"), ('["s1"]', "Bad selection"), ("null", "Bad selection"),
                 ("1", "Bad selection"), ('"s1"', "Bad selection"), ("true", "Bad selection")]
        for selection, message in cases:
            with self.subTest(selection=selection):
                args = {} if selection is None else {"selection": selection}
                self.assertEqual(self.start(jid, **args), {"status": False, "msg": message})
        self.assertFalse(os.path.exists(hc.job_dir(jid) + "/selection.json"))
        self.assertEqual(RecordingLauncher.started(jid, seconds=0.3), [])

    def test_selection_values_are_checked(self):
        jid = job(state="scanned", manifest=MANIFEST)
        for selection in [{"sites": True}, {"sites": "s1"}, {"zones": [1]}, {"ftp": {"f1": 1}},
                          {"sites": ["s1"], "dns_ip": ["192.0.2.1"]},
                          {"sites": ["s1"], "dns_ip": {"from": "192.0.2.1", "to": "2001:db8::1"}},
                          {"sites": ["s1"], "dns_ip": {"from": "192.0.2.1; rm -rf /", "to": "192.0.2.2"}},
                          {"sites": ["s1"], "dns_ip": {"from": "192.0.2.1", "to": 5}}]:
            with self.subTest(selection=selection):
                self.assertEqual(self.start(jid, selection=json.dumps(selection)),
                                 {"status": False, "msg": "Bad selection"})
        self.assertFalse(os.path.exists(hc.job_dir(jid) + "/selection.json"))

    def test_starts(self):
        jid = job(state="scanned", manifest=MANIFEST)
        self.started(jid, {"zones": ["z9"], "other": {"kept": [1, 2]},
                           "dns_ip": {"from": " 192.0.2.1 ", "to": "192.0.2.2"}})
        for state in ("done", "failed", "scan_failed"):
            with self.subTest(state=state):
                jid = job(state=state, manifest=MANIFEST)
                self.started(jid, {"sites": ["s1"], "dns_ip": {"from": "2001:db8::1", "to": "2001:db8::2"}})
        self.assertEqual(self.start(job(state="scan_failed"), selection='{"sites": ["s1"]}')["msg"],
                         "Run a scan first")

    def test_running_jobs(self):
        jid = job(state="running", pid=os.getpid(), manifest=MANIFEST, params=dict(PLESK))
        with holding_worker_lock(jid):
            self.assertEqual(self.start(jid, selection='{"sites": ["s1"]}', password="late"),
                             {"status": False, "msg": "This job is already running"})
        self.assertEqual(read(jid, "params.json")[0]["password"], "")
        self.assertEqual(RecordingLauncher.started(jid, seconds=0.3), [])
        # A worker killed while "running" leaves a job that can be imported again, also when its
        # pid has since gone to another live process (here this one).
        for pid in (dead_pid(), os.getpid()):
            with self.subTest(pid=pid):
                jid = job(state="running", pid=pid, manifest=MANIFEST)
                self.started(jid, {"sites": ["s1"]})
        jid = job(state="running", manifest=MANIFEST)
        self.started(jid, {"sites": ["s1"]})

    def test_a_lock_that_cannot_be_opened_starts_nothing(self):
        for spoil in SPOILED_LOCKS:
            with self.subTest(lock=spoil):
                jid = job(state="scanned", manifest=MANIFEST, params=dict(PLESK, password=""))
                lock = hc.job_dir(jid) + "/worker.lock"
                with spoiled_lock(jid, spoil):
                    answer = self.start(jid, selection='{"sites": ["s1"]}', password="late")
                self.assertFalse(answer["status"])
                self.assertTrue(answer["msg"].startswith("The job's lock %s cannot be opened (" % lock), answer)
                self.assertFalse(os.path.exists(hc.job_dir(jid) + "/selection.json"))
                self.assertEqual(read(jid, "params.json")[0]["password"], "")
                self.assertEqual(RecordingLauncher.started(jid, seconds=0.3), [])

    def test_concurrent_starts_start_one_worker(self):
        for round_ in range(5):
            with self.subTest(round=round_):
                jid = job(state="scanned", manifest=MANIFEST)
                answers = concurrent_starts(jid, 4)
                self.assertEqual(answers.count("Import started"), 1, answers)
                self.assertEqual(set(answers), {"Import started", "This job is already running"}, answers)
                self.assertEqual(RecordingLauncher.started(jid, count=2, seconds=1), [[jid, "import"]])

    def test_one_start_at_a_time(self):
        jid = job(state="scanned", manifest=MANIFEST)
        self.started(jid, {"sites": ["s1"]})
        # The first worker has not written the status yet: a second start is refused.
        self.assertEqual(self.start(jid, selection='{"sites": ["s1", "s2"]}'),
                         {"status": False, "msg": "This job is already running"})
        self.assertEqual(read(jid, "selection.json")[0], {"sites": ["s1"]})
        # Once the worker has written the status (here it ended at once), a new start may follow.
        hc.set_status(jid, state="done", pid=dead_pid())
        answer = self.start(jid, selection='{"sites": ["s1", "s2"]}')
        self.assertEqual(answer["msg"], "Import started")
        # A worker that never wrote its status frees the job after a minute.
        with open(hc.job_dir(jid) + "/worker.starting") as f:
            mark = json.load(f)
        with open(hc.job_dir(jid) + "/worker.starting", "w") as f:
            json.dump(dict(mark, at=time.time() - 61), f)
        self.assertEqual(self.start(jid, selection='{"sites": ["s1"]}')["msg"], "Import started")

    def test_late_password(self):
        jid = job(state="scanned", manifest=MANIFEST, params=dict(PLESK))
        self.assertEqual(self.start(jid, selection="", password="late pw")["msg"], "Bad selection")
        self.assertEqual(read(jid, "params.json"), (dict(PLESK, password="late pw"), 0o600))
        self.assertEqual(self.start(jid, selection='{"sites": ["s1"]}', password="other")["msg"], "Import started")
        self.assertEqual(read(jid, "params.json")[0]["password"], "late pw")
        cpanel = {"source": "cpanel_ssh", "host": "h", "password": "", "auth": "pw", "account": "bob"}
        jid = job(state="scanned", manifest=MANIFEST, params=cpanel)
        self.start(jid, selection='{"sites": ["s1"]}', password="pw")
        self.assertEqual(read(jid, "params.json")[0], cpanel)
        # Without a manifest the password is stored all the same.
        jid = job(params=dict(PLESK))
        self.assertEqual(self.start(jid, password="pw2")["msg"], "Run a scan first")
        self.assertEqual(read(jid, "params.json")[0]["password"], "pw2")


if __name__ == "__main__":
    unittest.main()
