"""The worker's entry: the job states from "running" to the end state, the failure record with
its trace, the stored SSH password's fate, and the worker started as a real process."""
import json
import os
import sys
import unittest
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "worker"))

import hx_common as hc  # noqa: E402
import hx_worker as hw  # noqa: E402
import worker_stand as ws  # noqa: E402
from fixtures.api_jobs import holding_worker_lock  # noqa: E402

SSH = {"host": "127.0.0.1", "port": "22", "user": "root", "password": "s3cret pw", "auth": "pw"}


def params(source, **more):
    p = {"source": source}
    if source != "cpanel_file":
        p.update(SSH)
    p.update(more)
    return p


class EntryTest(unittest.TestCase):
    """main() in this process, with stand-ins for the two actions."""

    def setUp(self):
        self.saved_argv = sys.argv
        self.addCleanup(setattr, sys, "argv", self.saved_argv)
        for name in ("scan", "do_import"):
            self.addCleanup(setattr, hw, name, getattr(hw, name))
        self.seen = []

    def main(self, *args):
        sys.argv = ["/www/server/panel/plugin/harbex/worker.py"] + list(args)
        return hw.main()

    def stand_in(self, name, result=None, error=None, progress=None):
        def action(jid, p):
            self.seen.append((name, jid, dict(p), hc.get_status(jid)))
            if progress is not None:
                hc.set_status(jid, progress=progress, current="sites: a.test")
            if error is not None:
                raise error
            return result
        setattr(hw, name, action)

    def stored(self, jid):
        with open(ws.job_file(jid, "params.json")) as f:
            return json.load(f)

    def test_scan_ends_scanned_and_keeps_the_password_a_later_import_needs(self):
        for source, blanked in (("plesk_ssh", False), ("cpanel_file", False), ("cpanel_ssh", True)):
            with self.subTest(source=source):
                p = params(source, password="s3cret pw")
                jid = ws.new_job(p)
                self.stand_in("scan")
                self.assertIsNone(self.main(jid, "scan", "ignored"))
                name, seen_jid, seen_p, during = self.seen[-1]
                self.assertEqual((name, seen_jid, seen_p), ("scan", jid, p))
                self.assertEqual((during["state"], during["action"], during["progress"], during["pid"]),
                                 ("running", "scan", 0, os.getpid()))
                status = hc.get_status(jid)
                self.assertEqual((status["state"], status["progress"], status["current"]), ("scanned", 100, ""))
                self.assertNotIn("error", status)
                # A cPanel-over-SSH job reads the source only in its scan.
                self.assertEqual(self.stored(jid)["password"], "" if blanked else "s3cret pw")
                self.assertEqual(ws.mode(ws.job_file(jid, "params.json")), 0o600)
                self.assertEqual(ws.log_lines(jid), [])

    def test_import_ends_done_with_the_report_counts_and_no_password(self):
        jid = ws.new_job(params("plesk_ssh"))
        self.stand_in("do_import", result={"errors": 2, "warnings": 5, "sites": []}, progress=40)
        self.main(jid, "import")
        during = self.seen[-1][3]
        self.assertEqual((during["state"], during["action"], during["progress"]), ("running", "import", 0))
        status = hc.get_status(jid)
        self.assertEqual({k: status[k] for k in ("state", "progress", "current", "errors", "warnings", "action")},
                         {"state": "done", "progress": 100, "current": "", "errors": 2, "warnings": 5,
                          "action": "import"})
        stored = self.stored(jid)
        self.assertEqual(stored, dict(params("plesk_ssh"), password=""))
        self.assertEqual(ws.mode(ws.job_file(jid, "params.json")), 0o600)

    def test_import_without_a_stored_password_leaves_params_alone(self):
        for p in (params("plesk_ssh", password=""), {"source": "cpanel_file", "file": "/x.tar.gz"}):
            with self.subTest(p=p):
                jid = ws.new_job(p)
                path = ws.job_file(jid, "params.json")
                os.utime(path, (1, 1))
                self.stand_in("do_import", result={"errors": 0, "warnings": 0})
                self.main(jid, "import")
                self.assertEqual(hc.get_status(jid)["state"], "done")
                self.assertEqual(os.stat(path).st_mtime, 1)

    def test_failures_end_the_job_with_the_error_and_its_trace(self):
        cases = [
            ("scan", {"error": RuntimeError("pkgacct failed: no space")}, "scan_failed", "pkgacct failed: no space",
             "RuntimeError: pkgacct failed: no space"),
            ("scan", {"error": KeyError("source")}, "scan_failed", "'source'", "KeyError: 'source'"),
            ("import", {"error": Exception("No web server installed")}, "failed", "No web server installed",
             "Exception: No web server installed"),
            ("import", {"result": {"warnings": 1}}, "failed", "'errors'", "KeyError: 'errors'"),
            ("import", {"result": {"errors": 1}}, "failed", "'warnings'", "KeyError: 'warnings'"),
        ]
        for action, behaviour, state, message, last in cases:
            with self.subTest(action=action, message=message):
                jid = ws.new_job(params("plesk_ssh"))
                self.stand_in("scan" if action == "scan" else "do_import", progress=37, **behaviour)
                self.assertIsNone(self.main(jid, action))
                status = hc.get_status(jid)
                self.assertEqual((status["state"], status["error"], status["current"], status["progress"]),
                                 (state, message, "", 37))
                raw = ws.raw_log(jid)
                lines = raw.split("\n")
                self.assertRegex(lines[0], r"^\[\d\d:\d\d:\d\d\] ERROR FAILED: ")
                self.assertTrue(lines[0].endswith("FAILED: " + message))
                self.assertRegex(lines[1], r"^\[\d\d:\d\d:\d\d\] Traceback \(most recent call last\):$")
                self.assertEqual(lines[-1], "")
                self.assertEqual(lines[-2], last)
                self.assertTrue(all(not ws.LOG_LINE.match(line) for line in lines[2:]))
                if "error" in behaviour:
                    self.assertIn("in action", raw)  # the stand-in's own frame
                self.assertEqual(self.stored(jid)["password"], "s3cret pw" if action == "scan" else "")

    def test_failure_naming_outside_values_stays_on_its_lines(self):
        message = "no site a\n[12:00:00] OK    forged\r\x00"
        shown = "no site a\\n[12:00:00] OK    forged\\r\\x00"
        jid = ws.new_job(params("plesk_ssh"))
        self.stand_in("scan", error=RuntimeError(message))
        self.main(jid, "scan")
        self.assertEqual(hc.get_status(jid)["error"], message)
        lines = ws.raw_log(jid).split("\n")
        self.assertTrue(lines[0].endswith("] ERROR FAILED: " + shown), lines)
        self.assertEqual(lines[-2:], ["RuntimeError: " + shown, ""])
        self.assertEqual([line for line in lines if ws.LOG_LINE.match(line)], lines[:2])

    def test_repeated_import_keeps_the_old_error_beside_the_new_states(self):
        jid = ws.new_job(params("plesk_ssh"))
        self.stand_in("do_import", error=RuntimeError("first attempt broke"))
        self.main(jid, "import")
        self.stand_in("do_import", result={"errors": 0, "warnings": 0})
        self.main(jid, "import")
        self.assertEqual(self.seen[-1][3]["state"], "running")
        self.assertEqual(self.seen[-1][3]["error"], "first attempt broke")
        status = hc.get_status(jid)
        self.assertEqual((status["state"], status["error"]), ("done", "first attempt broke"))

    def test_bad_arguments_write_nothing(self):
        jid = ws.new_job(params("plesk_ssh"))
        before = hc.get_status(jid)
        with self.assertRaises(IndexError):
            self.main(jid)
        with self.assertRaises(IndexError):
            self.main()
        for bad in ("a/b", "../" + jid, jid + "\n", "a b"):
            with self.subTest(jid=bad):
                with self.assertRaises(Exception) as caught:
                    self.main(bad, "scan")
                self.assertEqual(str(caught.exception), "bad job id")
        self.assertEqual(hc.get_status(jid), before)
        self.assertEqual(sorted(os.listdir(hc.job_dir(jid))), ["params.json", "status.json", "work"])

    def test_a_second_worker_of_a_job_leaves_it_alone(self):
        jid = ws.new_job(params("plesk_ssh"))
        hc.set_status(jid, state="running", action="import", pid=12345)
        before = hc.get_status(jid)
        self.stand_in("do_import", result={"errors": 0, "warnings": 0})
        with holding_worker_lock(jid):
            self.assertIsNone(self.main(jid, "import"))
        self.assertEqual(self.seen, [])
        self.assertEqual(hc.get_status(jid), before)
        self.assertEqual(self.stored(jid)["password"], "s3cret pw")
        self.assertEqual(ws.log_lines(jid), [])
        # Once the lock is free, the next worker runs the job.
        self.main(jid, "import")
        self.assertEqual(len(self.seen), 1)
        self.assertEqual(hc.get_status(jid)["state"], "done")

    def test_an_interruption_passes_through_after_the_clean_up(self):
        jid = ws.new_job(params("plesk_ssh"))
        self.stand_in("do_import", error=KeyboardInterrupt())
        with self.assertRaises(KeyboardInterrupt):
            self.main(jid, "import")
        self.assertEqual(hc.get_status(jid)["state"], "running")
        self.assertEqual(ws.log_lines(jid), [])
        self.assertEqual(self.stored(jid)["password"], "")

    def test_scan_without_params_fails_on_the_missing_source(self):
        jid = ws.new_job({})
        os.unlink(ws.job_file(jid, "params.json"))
        self.main(jid, "scan")
        status = hc.get_status(jid)
        self.assertEqual((status["state"], status["error"]), ("scan_failed", "'source'"))
        self.assertFalse(os.path.exists(ws.job_file(jid, "params.json")))


@unittest.skipUnless(ws.hc and os.environ.get("HX_STAND"), "starts workers in the stand")
class WorkerProcessTest(unittest.TestCase):
    """The real launcher, started by spawn_worker as the API starts it."""

    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)

    def test_scan_failure_in_a_worker_process(self):
        jid = ws.new_job({"source": "CPANEL_FILE", "file": "/x.tar.gz"})
        status = ws.run_worker(jid, "scan")
        self.assertEqual((status["state"], status["error"], status["action"]),
                         ("scan_failed", "unknown source CPANEL_FILE", "scan"))
        self.assertNotEqual(status["pid"], os.getpid())
        self.assertEqual(ws.log_lines(jid)[0], "ERROR FAILED: unknown source CPANEL_FILE")
        self.assertEqual(ws.log_lines(jid)[-1], "Exception: unknown source CPANEL_FILE")

    def test_import_failure_in_a_worker_process_blanks_the_password(self):
        ws.use_flask(True)
        jid = ws.new_job(params("plesk_ssh"))
        hc.write_json(ws.job_file(jid, "selection.json"), {"sites": ["s1"]})
        status = ws.run_worker(jid, "import")
        self.assertEqual(status["state"], "failed", ws.worker_out(jid))
        with open(ws.job_file(jid, "params.json")) as f:
            self.assertEqual(json.load(f)["password"], "")


if __name__ == "__main__":
    unittest.main()
