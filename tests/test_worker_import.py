"""The import action: the importer inside the panel substitute's request context, the report and
its summary, the selection it needs, and when and how the job's work directory is emptied."""
import json
import os
import subprocess
import sys
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "fixtures", "worker"))
sys.path.insert(0, os.path.join(HERE, "fixtures", "import"))

import worker_stand as ws  # noqa: E402

ws.use_flask(True)

import flask  # noqa: E402
import hx_common as hc  # noqa: E402
import hx_import  # noqa: E402
import hx_worker as hw  # noqa: E402

KINDS = ("sites", "databases", "ftp", "cron", "mailboxes", "zones")
MANIFEST = {"source": "cpanel", "sites": [{"key": "s1", "domain": "a.test"}, {"key": "s2", "domain": "b.test"}],
            "databases": [{"key": "d1"}], "ftp": [], "cron": [], "mailboxes": [{"key": "m1"}]}
EVERYTHING = {"sites": ["s1", "s2"], "databases": ["d1"], "mailboxes": ["m1"]}
CLEAN = "Temporary extracted files removed."
KEPT = "The unpacked account stays in the job's work directory for a retry or an import of the rest."


def report(**fields):
    r = {"sites": [], "databases": [], "ftp": [], "cron": [], "mail": [], "zones": [], "errors": 0, "warnings": 0,
         "passwords": []}
    r.update(fields)
    return r


class ImportTestCase(unittest.TestCase):
    def setUp(self):
        self.seen = []
        sys.modules.pop("BTPanel", None)
        self.addCleanup(sys.modules.pop, "BTPanel", None)
        self.addCleanup(sys.modules.__setitem__, "hx_import", hx_import)

    def stand_in_importer(self, result=None, error=None, fail=()):
        """An import engine whose Importer records what it sees and, like the real one, records
        every chosen item that did not fail in progress.json."""
        test = self

        class Importer(object):
            def __init__(self, jid, manifest, selection, params):
                test.seen.append(("init", jid, manifest, selection, params, flask.has_request_context()
                                  and flask.request.path))
                self.jid, self.m, self.sel = jid, manifest, selection

            def run(self):
                test.seen.append(("run", flask.request.path, sys.modules["BTPanel"].session))
                if error is not None:
                    raise error
                path = ws.job_file(self.jid, "progress.json")
                progress = hc.read_json(path, {"done": []})
                for kind in KINDS:
                    for item in self.m.get(kind) or []:
                        if item["key"] in (self.sel.get(kind) or []) and item["key"] not in fail:
                            progress["done"].append(kind + ":" + item["key"])
                hc.write_json(path, progress)
                return result if result is not None else report(errors=len(fail))

        module = types.ModuleType("hx_import")
        module.Importer = Importer
        sys.modules["hx_import"] = module

    def job(self, params, manifest=MANIFEST, selection=EVERYTHING, work_files=("acct/cp/acct",)):
        jid = ws.new_job(params)
        hc.write_json(ws.job_file(jid, "manifest.json"), manifest, True)
        if selection is not None:
            hc.write_json(ws.job_file(jid, "selection.json"), selection)
        for rel in work_files:
            path = ws.job_file(jid, "work/" + rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write("account file\n")
        return jid

    def work(self, jid):
        found = []
        for top, dirs, files in os.walk(ws.job_file(jid, "work")):
            found += [os.path.relpath(os.path.join(top, n), ws.job_file(jid, "work")) for n in files]
        return sorted(found)


class ImportActionTest(ImportTestCase):
    def test_report_and_summary(self):
        cases = [
            (report(sites=["a", "b"], databases=["d"], mail=["x", "y", "z"], zones=["z"], errors=1),
             "WARN  Import finished: 2 sites, 1 databases, 0 FTP, 0 cron, 3 mailboxes, 1 DNS zones - "
             "0 warning(s), 1 error(s)"),
            ({"sites": [], "databases": [], "ftp": ["f"], "cron": ["c", "d"], "warnings": 3, "errors": 0},
             "OK    Import finished: 0 sites, 0 databases, 1 FTP, 2 cron, 0 mailboxes, 0 DNS zones - "
             "3 warning(s), 0 error(s)"),
        ]
        for result, line in cases:
            with self.subTest(line=line):
                self.seen = []
                self.stand_in_importer(result)
                p = {"source": "plesk_ssh", "host": "h"}
                jid = self.job(p)
                self.assertIs(hw.do_import(jid, p), result)
                with open(ws.job_file(jid, "report.json")) as f:
                    self.assertEqual(json.load(f), result)
                self.assertEqual(ws.mode(ws.job_file(jid, "report.json")), 0o600)
                self.assertEqual(ws.log_lines(jid), [line])
                init, run = self.seen
                self.assertEqual(init, ("init", jid, MANIFEST, EVERYTHING, p, "/plugin"))
                self.assertEqual(run, ("run", "/plugin", {"login": True, "uid": 1, "username": "harbex"}))
                self.assertFalse(flask.has_request_context())

    def test_report_without_sites_fails_after_it_is_stored(self):
        self.stand_in_importer({"databases": [], "errors": 0, "warnings": 0})
        jid = self.job({"source": "cpanel_file"})
        with self.assertRaises(KeyError) as caught:
            hw.do_import(jid, {"source": "cpanel_file"})
        self.assertEqual(str(caught.exception), "'sites'")
        self.assertTrue(os.path.exists(ws.job_file(jid, "report.json")))
        self.assertEqual(ws.log_lines(jid), [])
        self.assertEqual(self.work(jid), ["acct/cp/acct"])

    def test_importer_failure_closes_the_context_and_keeps_everything(self):
        self.stand_in_importer(error=RuntimeError("No web server installed in aaPanel"))
        jid = self.job({"source": "cpanel_file"})
        hc.write_json(ws.job_file(jid, "report.json"), {"earlier": True})
        with self.assertRaises(RuntimeError):
            hw.do_import(jid, {"source": "cpanel_file"})
        self.assertFalse(flask.has_request_context())
        self.assertEqual(hc.read_json(ws.job_file(jid, "report.json")), {"earlier": True})
        self.assertEqual(ws.log_lines(jid), [])
        self.assertEqual(self.work(jid), ["acct/cp/acct"])

    def test_missing_or_broken_selection_fails_and_keeps_work(self):
        for text in (None, "", "{\"sites\": [\"s1\"", "[\"s1\"]", "null"):
            with self.subTest(selection=text):
                self.seen = []
                self.stand_in_importer()
                jid = self.job({"source": "cpanel_file"}, selection=None)
                if text is not None:
                    with open(ws.job_file(jid, "selection.json"), "w") as f:
                        f.write(text)
                with self.assertRaises(Exception) as caught:
                    hw.do_import(jid, {"source": "cpanel_file"})
                self.assertIn("selection", str(caught.exception))
                self.assertEqual(self.seen, [])
                self.assertEqual(self.work(jid), ["acct/cp/acct"])
                self.assertFalse(os.path.exists(ws.job_file(jid, "report.json")))

    def test_missing_manifest_fails_in_the_real_importer(self):
        jid = self.job({"source": "cpanel_file"})
        os.unlink(ws.job_file(jid, "manifest.json"))
        with self.assertRaises(Exception):
            hw.do_import(jid, {"source": "cpanel_file"})
        self.assertFalse(flask.has_request_context())
        self.assertFalse(os.path.exists(ws.job_file(jid, "report.json")))
        self.assertEqual(self.work(jid), ["acct/cp/acct"])


class WorkCleanUpTest(ImportTestCase):
    def test_who_gets_the_clean_up(self):
        cases = [
            ({"source": "plesk_ssh"}, False),
            ({}, False),
            ({"source": "cpanel_file", "keep_work": True}, False),
            ({"source": "cpanel_ssh", "keep_work": "yes"}, False),
            ({"source": "cpanel_file"}, True),
            ({"source": "cpanel_ssh", "keep_work": False}, True),
            ({"source": "cpanel_file", "keep_work": 0}, True),
            ({"source": "cpanel_file", "keep_work": ""}, True),
            ({"source": "cpanel_file", "keep_work": None}, True),
        ]
        for p, emptied in cases:
            with self.subTest(p=p):
                self.stand_in_importer()
                jid = self.job(p)
                hw.do_import(jid, p)
                lines = ws.log_lines(jid)
                self.assertTrue(lines[0].startswith("OK    Import finished: "))
                self.assertEqual(lines[1:], [CLEAN] if emptied else [])
                self.assertEqual(self.work(jid), [] if emptied else ["acct/cp/acct"])
                self.assertTrue(os.path.isdir(ws.job_file(jid, "work")))

    def test_missing_work_is_made_again(self):
        self.stand_in_importer()
        jid = self.job({"source": "cpanel_file"}, work_files=())
        os.rmdir(ws.job_file(jid, "work"))
        hw.do_import(jid, {"source": "cpanel_file"})
        self.assertTrue(os.path.isdir(ws.job_file(jid, "work")))
        self.assertEqual(ws.log_lines(jid)[-1], CLEAN)

    def test_work_stays_while_a_retry_or_the_rest_needs_it(self):
        p = {"source": "cpanel_file"}
        # A failed item: kept for the retry, which then finishes the job and empties work.
        self.stand_in_importer(fail=("s2",))
        jid = self.job(p)
        hw.do_import(jid, p)
        self.assertEqual(ws.log_lines(jid)[-1], KEPT)
        self.assertEqual(self.work(jid), ["acct/cp/acct"])
        self.stand_in_importer()
        hw.do_import(jid, p)
        self.assertEqual(ws.log_lines(jid)[-1], CLEAN)
        self.assertEqual(self.work(jid), [])
        # A part of what was scanned: kept for the import of the rest.
        self.stand_in_importer()
        jid = self.job(p, selection={"sites": ["s1"], "databases": ["d1"]})
        hw.do_import(jid, p)
        self.assertEqual(ws.log_lines(jid)[-1], KEPT)
        self.assertEqual(self.work(jid), ["acct/cp/acct"])
        hc.write_json(ws.job_file(jid, "selection.json"), {"sites": ["s2"], "mailboxes": ["m1"]})
        hw.do_import(jid, p)
        self.assertEqual(ws.log_lines(jid)[-1], CLEAN)
        # Errors counted by the report keep work even when every item was recorded.
        self.stand_in_importer(result=report(errors=2))
        jid = self.job(p)
        hw.do_import(jid, p)
        self.assertEqual(ws.log_lines(jid)[-1], KEPT)
        self.assertEqual(self.work(jid), ["acct/cp/acct"])

    @unittest.skipUnless(os.environ.get("HX_STAND"), "mounts inside the stand's machine")
    def test_removal_follows_no_link_and_stays_on_its_file_system(self):
        outside = "/www/backup/harbex/outside"
        os.makedirs(outside + "/bound", exist_ok=True)
        for name in ("keep.txt", "bound/keep.txt"):
            with open(os.path.join(outside, name), "w") as f:
                f.write("not the job's\n")
        self.stand_in_importer()
        jid = self.job({"source": "cpanel_file"}, work_files=("acct/cp/acct", "acct/homedir/public_html/index.php",
                                                                 "acct/deep/" + "d/" * 60 + "f"))
        work = ws.job_file(jid, "work")
        os.symlink("/", work + "/acct/root_link")
        os.symlink(outside, work + "/acct/homedir/outside_link")
        os.symlink(outside + "/keep.txt", work + "/file_link")
        os.makedirs(work + "/acct/mnt")
        os.makedirs(work + "/acct/tmp")
        subprocess.check_call(["mount", "--bind", outside + "/bound", work + "/acct/mnt"])
        self.addCleanup(subprocess.call, ["umount", "-l", work + "/acct/mnt"])
        subprocess.check_call(["mount", "-t", "tmpfs", "tmpfs", work + "/acct/tmp"])
        self.addCleanup(subprocess.call, ["umount", "-l", work + "/acct/tmp"])
        with open(work + "/acct/tmp/other_fs.txt", "w") as f:
            f.write("on another file system\n")
        hw.do_import(jid, {"source": "cpanel_file"})
        self.assertEqual(ws.log_lines(jid)[-1], CLEAN)
        for name in ("keep.txt", "bound/keep.txt"):
            with open(os.path.join(outside, name)) as f:
                self.assertEqual(f.read(), "not the job's\n")
        self.assertTrue(os.path.exists("/etc/passwd"))
        # Only the two mount points and what is on them are left.
        self.assertEqual(self.work(jid), ["acct/mnt/keep.txt", "acct/tmp/other_fs.txt"])
        self.assertFalse(os.path.lexists(work + "/acct/root_link"))
        self.assertFalse(os.path.lexists(work + "/file_link"))
        self.assertFalse(os.path.exists(work + "/acct/deep"))

    @unittest.skipUnless(os.environ.get("HX_STAND"), "mounts inside the stand's machine")
    def test_failed_clean_up_after_the_report_is_a_warning(self):
        self.stand_in_importer()
        p = {"source": "cpanel_file"}
        jid = self.job(p, work_files=())
        work = ws.job_file(jid, "work")
        os.rmdir(work)
        # A file mounted over "work" can be neither removed nor replaced by a directory.
        with open(work, "w") as f:
            f.write("busy\n")
        subprocess.check_call(["mount", "--bind", "/etc/hostname", work])
        self.addCleanup(subprocess.call, ["umount", "-l", work])
        saved_argv = sys.argv
        self.addCleanup(setattr, sys, "argv", saved_argv)
        sys.argv = ["worker.py", jid, "import"]
        hw.main()
        status = hc.get_status(jid)
        self.assertEqual((status["state"], status["errors"]), ("done", 0), ws.raw_log(jid))
        lines = ws.log_lines(jid)
        self.assertTrue(lines[0].startswith("OK    Import finished: "))
        self.assertRegex(lines[1], r"^WARN  Could not empty the work directory: \[Errno \d+\] .*work")
        self.assertEqual(len(lines), 2)
        self.assertTrue(os.path.exists(ws.job_file(jid, "report.json")))


if __name__ == "__main__":
    unittest.main()
