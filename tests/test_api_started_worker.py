"""A worker that the API has started and that has not taken its job yet: the poll says what the job
is queued for, the previous attempt's report is not passed off as this one's, and the job is
neither deleted nor started a second time under it."""
import json
import os
import subprocess
import time
import unittest
import warnings

import hx_common as hc
import standlib
from fixtures.aapanel_host import Host
from fixtures.api_jobs import RecordingLauncher, job

MANIFEST = {"source": "cpanel", "sites": []}
REPORT = {"sites": [{"domain": "a.test"}], "databases": [], "ftp": [], "cron": [], "mail": [], "zones": [],
          "errors": 0, "warnings": 0, "passwords": []}


def dead_pid():
    ended = subprocess.Popen(["true"])
    ended.wait()
    return ended.pid


@unittest.skipUnless(standlib.in_stand(), "starts workers; runs inside the stand")
class StartedWorkerTest(unittest.TestCase):
    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        self.host = Host()
        hc.ensure_dirs()
        self.launcher = RecordingLauncher().__enter__()
        self.addCleanup(self.launcher.__exit__)

    def poll(self, jid):
        answer = self.host.call("job", id=jid)
        self.assertTrue(answer["status"], answer)
        return answer["data"]

    def takes_the_job(self, jid, **status):
        """The started worker's first status write, as hx_worker.main makes it."""
        hc.set_status(jid, pid=dead_pid(), **status)

    def test_an_import_of_a_finished_job(self):
        jid = job(state="done", manifest=MANIFEST, progress=100)
        hc.write_json(hc.job_dir(jid) + "/report.json", REPORT, secret=True)
        self.assertNotIn("queued", self.poll(jid))
        answer = self.host.call("start_import", id=jid, selection='{"sites": ["s1"]}')
        self.assertEqual(answer["msg"], "Import started")
        self.assertEqual(RecordingLauncher.started(jid), [[jid, "import"]])
        # The status is still the last attempt's: the marker says it is not this one's.
        data = self.poll(jid)
        self.assertEqual((data["queued"], data["status"]["state"]), ("import", "done"))
        self.assertEqual(self.host.call("delete_job", id=jid), {"status": False, "msg": "Job is running"})
        self.assertEqual(self.host.call("start_import", id=jid, selection='{"sites": ["s1"]}')["msg"],
                         "This job is already running")
        self.assertTrue(os.path.isfile(hc.job_dir(jid) + "/manifest.json"))
        self.takes_the_job(jid, state="running", action="import", progress=0)
        data = self.poll(jid)
        self.assertNotIn("queued", data)
        self.assertEqual(data["status"]["state"], "running")
        self.takes_the_job(jid, state="done")
        self.assertEqual(self.host.call("delete_job", id=jid), {"status": True, "msg": "Deleted", "data": None})

    def test_a_new_scan(self):
        answer = self.host.call("start_scan", source="plesk_ssh", host="h")
        jid = answer["data"]["id"]
        self.assertEqual(RecordingLauncher.started(jid), [[jid, "scan"]])
        data = self.poll(jid)
        self.assertEqual((data["queued"], data["status"]["state"], data["report"]), ("scan", "queued", None))
        self.assertEqual(self.host.call("delete_job", id=jid), {"status": False, "msg": "Job is running"})
        self.assertEqual(self.host.call("start_import", id=jid, selection='{"sites": ["s1"]}')["msg"],
                         "This job is already running")
        self.takes_the_job(jid, state="running", action="scan", progress=0)
        self.assertNotIn("queued", self.poll(jid))
        self.assertEqual(self.host.call("delete_job", id=jid)["msg"], "Deleted")

    def test_a_worker_that_never_takes_the_job(self):
        # One that never writes its status (it failed to start) frees the job after a minute.
        answer = self.host.call("start_scan", source="plesk_ssh", host="h")
        jid = answer["data"]["id"]
        mark_path = hc.job_dir(jid) + "/worker.starting"
        with open(mark_path) as f:
            mark = json.load(f)
        self.assertEqual(mark["action"], "scan")
        with open(mark_path, "w") as f:
            json.dump(dict(mark, at=time.time() - 61), f)
        self.assertNotIn("queued", self.poll(jid))
        self.assertEqual(self.host.call("delete_job", id=jid)["msg"], "Deleted")


if __name__ == "__main__":
    unittest.main()
