"""A cPanel-over-SSH job in real worker processes: the account packaged on the stand's source,
downloaded, unpacked and scanned (with no Flask anywhere), its password forgotten once the scan
is over, and its sites imported from the unpacked files."""
import json
import os
import signal
import sys
import time
import unittest
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "fixtures", "worker"))
sys.path.insert(0, os.path.join(HERE, "fixtures", "import"))

import standlib  # noqa: E402

if not standlib.in_stand():
    raise unittest.SkipTest("runs inside the test stand only")

import hx_common as hc  # noqa: E402
import import_stand as st  # noqa: E402
import pkgacct_stand  # noqa: E402
import public  # noqa: E402
import worker_stand as ws  # noqa: E402
from fixtures.aapanel_host import Host  # noqa: E402


class CpanelSshJobTest(unittest.TestCase):
    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        pkgacct_stand.install()
        st.reset_panel()
        st.set_web_servers(nginx=True, apache=False)

    def params(self):
        with open(ws.job_file(self.jid, "params.json")) as f:
            return json.load(f)

    def test_scan_and_import(self):
        src = standlib.source()
        p = {"source": "cpanel_ssh", "host": src.host, "port": str(src.port), "user": src.user,
             "password": src.password, "auth": "pw", "account": "alice"}
        self.jid = jid = ws.new_job(p)
        ws.use_flask(False)
        status = ws.run_worker(jid, "scan")
        self.assertEqual(status["state"], "scanned", ws.raw_log(jid) + ws.worker_out(jid))
        work = ws.job_file(jid, "work")
        self.assertFalse(os.path.exists(work + "/cpmove-alice.tar.gz"))
        with open(ws.job_file(jid, "manifest.json")) as f:
            m = json.load(f)
        self.assertEqual(ws.mode(ws.job_file(jid, "manifest.json")), 0o600)
        self.assertEqual(m["account"], "alice")
        self.assertTrue(all("needs" in s for s in m["sites"]))
        lines = ws.log_lines(jid)
        self.assertEqual(lines[:3], ["Packaging cPanel account alice on %s (pkgacct)..." % src.host,
                                     "Downloading archive...", "Extracting cpmove-alice.tar.gz ..."])
        self.assertTrue(lines[3].startswith("OK    Scan finished: %d sites, " % len(m["sites"])))
        self.assertEqual(lines[4:], ["WARN  " + w for w in m.get("warnings", [])])
        # Its import reads only the unpacked files: the password is no longer needed.
        self.assertEqual(self.params(), dict(p, password=""))
        self.assertEqual(ws.mode(ws.job_file(jid, "params.json")), 0o600)

        ws.use_flask(True)
        hc.write_json(ws.job_file(jid, "selection.json"), {"sites": [m["sites"][0]["key"]]})
        status = ws.run_worker(jid, "import")
        self.assertEqual(status["state"], "done", ws.raw_log(jid) + ws.worker_out(jid))
        self.assertEqual(status["errors"], 0, ws.raw_log(jid))
        domain = m["sites"][0]["domain"].lower()
        self.assertEqual(public.M("sites").where("name=?", (domain,)).count(), 1)
        self.assertTrue(ws.log_lines(jid)[-2].startswith("OK    Import finished: 1 sites, "))
        self.assertTrue(os.path.isdir(m["sites"][0]["files"]["src"]))
        self.assertEqual(self.params()["password"], "")

    def test_worker_killed_during_a_packaging_that_never_ends(self):
        # The ssh that waits for pkgacct ends with its worker: the job is free for a retry or
        # a delete at once, not after pkgacct's own two hours.
        pkgacct_stand.mode("hang")
        src = standlib.source()
        self.jid = jid = ws.new_job({"source": "cpanel_ssh", "host": src.host, "port": str(src.port),
                                     "user": src.user, "password": src.password, "auth": "pw", "account": "alice"})
        hc.spawn_worker(jid, "scan")
        deadline = time.time() + 30
        while "(pkgacct)..." not in ws.raw_log(jid):
            self.assertLess(time.time(), deadline, ws.worker_out(jid))
            time.sleep(0.1)
        time.sleep(2)
        host = Host()
        self.assertEqual(host.call("delete_job", id=jid), {"status": False, "msg": "Job is running"})
        os.kill(hc.get_status(jid)["pid"], signal.SIGKILL)
        deadline = time.time() + 60
        while True:
            answer = host.call("delete_job", id=jid)
            if answer["status"] or time.time() > deadline:
                break
            time.sleep(0.5)
        self.assertEqual(answer, {"status": True, "msg": "Deleted", "data": None})
        self.assertFalse(os.path.exists(hc.job_dir(jid)))


if __name__ == "__main__":
    unittest.main()
