"""The scan action's way through the three kinds of source, with stand-ins for the cPanel and
Plesk readers (their own behaviour is tested with them): what is called with what and in which
order, the manifest it stores, the summary and warnings it logs, and its failures."""
import json
import os
import socket
import sys
import types
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "worker"))

import hx_common as hc  # noqa: E402
import worker_stand as ws  # noqa: E402

CALLS = []
cpanel = types.ModuleType("hx_cpanel")
plesk = types.ModuleType("hx_plesk")
# The worker binds the source modules when it loads: these stand in for them in this process.
saved_modules = {name: sys.modules.get(name) for name in ("hx_cpanel", "hx_plesk")}
sys.modules.update(hx_cpanel=cpanel, hx_plesk=plesk)
try:
    import hx_worker as hw  # noqa: E402
finally:
    for name, module in saved_modules.items():
        if module is None:
            sys.modules.pop(name)
        else:
            sys.modules[name] = module

SSH = {"host": "127.0.0.1", "port": "2222", "user": "admin", "password": "pw"}


def manifest(work, **fields):
    m = {"source": "cpanel", "sites": [{"key": "s1", "domain": "a.test",
                                        "files": {"mode": "local", "src": work + "/acct/homedir/public_html"},
                                        "run_path": "/", "app": "wordpress"}],
         "databases": [{"key": "d1"}, {"key": "d2"}], "ftp": [{"key": "f1"}], "cron": []}
    m.update(fields)
    return m


class ScanTest(unittest.TestCase):
    def setUp(self):
        del CALLS[:]
        self.result = None
        cpanel.extract = self.extract
        cpanel.parse = self.parse
        cpanel.fetch_account = self.fetch_account
        plesk.scan = self.plesk_scan
        self.addCleanup(setattr, hw, "add_needs", hw.add_needs)
        # The sources here are the stand-ins above: none is asked whether it answers.
        self.addCleanup(setattr, hw, "reach_source", hw.reach_source)
        hw.reach_source = lambda jid, p: None

    def extract(self, jid, archive, work):
        CALLS.append(("extract", jid, archive, work))
        if getattr(self, "extract_error", None):
            os.makedirs(work + "/partly/acct/cp")  # what tar unpacked before it failed
            raise self.extract_error
        os.makedirs(work + "/acct/cp", exist_ok=True)
        os.makedirs(work + "/acct/homedir/public_html", exist_ok=True)
        return work + "/acct"

    def parse(self, jid, root):
        CALLS.append(("parse", jid, root, sorted(os.listdir(os.path.dirname(root)))))
        return self.result or manifest(os.path.dirname(root))

    def fetch_account(self, jid, remote, user, dest_dir):
        CALLS.append(("fetch_account", jid, (remote.host, remote.port, remote.user, remote.password), user,
                      dest_dir))
        path = dest_dir + "/cpmove-" + user + ".tar.gz"
        if getattr(self, "package_is_dir", False):
            os.makedirs(path)
        else:
            with open(path, "wb") as f:
                f.write(b"package")
        return path

    def plesk_scan(self, jid, remote, only_domains):
        CALLS.append(("plesk.scan", jid, remote.host, only_domains))
        return self.result or {"source": "plesk", "label": "Plesk server " + remote.host, "sites": [],
                               "databases": [], "ftp": [], "cron": []}

    def stored(self, jid):
        path = ws.job_file(jid, "manifest.json")
        self.assertEqual(ws.mode(path), 0o600)
        with open(path) as f:
            return json.load(f)

    def archive_job(self):
        archive = "/www/backup/cpmove-acct.tar.gz"
        with open(archive, "wb") as f:
            f.write(b"\x1f\x8barchive bytes")
        p = {"source": "cpanel_file", "file": archive}
        return archive, p, ws.new_job(p)

    def test_cpanel_archive(self):
        archive, p, jid = self.archive_job()
        work = ws.job_file(jid, "work")
        self.result = manifest(work, warnings=["Skipped addon x", "Unknown PHP handler"], zones=[{"key": "z1"}],
                               mailboxes=[{"key": "m%d" % i} for i in range(4)], mail=["a@b"] * 6)
        self.assertIsNone(hw.scan(jid, p))
        self.assertEqual(CALLS, [("extract", jid, archive, work), ("parse", jid, work + "/acct", ["acct"])])
        with open(archive, "rb") as f:
            self.assertEqual(f.read(), b"\x1f\x8barchive bytes")
        stored = self.stored(jid)
        self.assertEqual(stored["databases"], [{"key": "d1"}, {"key": "d2"}])
        self.assertIn("needs", stored["sites"][0])
        self.assertEqual(ws.log_lines(jid), [
            "OK    Scan finished: 1 sites, 2 databases, 1 FTP, 0 cron, 4 mailboxes, 1 DNS zones",
            "WARN  Skipped addon x", "WARN  Unknown PHP handler"])

    def test_warnings_naming_outside_values_stay_one_line_each(self):
        _, p, jid = self.archive_job()
        self.result = manifest(ws.job_file(jid, "work"), warnings=[
            "FTP account x\n[12:00:00] OK    forged (home /h\r) is outside every website, skipped",
            "Site a\u2028b\x00: skipped"])
        hw.scan(jid, p)
        raw = ws.raw_log(jid)
        self.assertTrue(all(ws.LOG_LINE.match(line) for line in raw.split("\n")[:-1]), raw)
        self.assertEqual(ws.log_lines(jid)[1:], [
            "WARN  FTP account x\\n[12:00:00] OK    forged (home /h\\r) is outside every website, skipped",
            "WARN  Site a\\u2028b\\x00: skipped"])

    def test_mailbox_and_zone_counts(self):
        cases = [({"mailboxes": [], "mail": ["a"] * 6}, "6 mailboxes, 0 DNS zones"),
                 ({"mail": ["a"] * 6, "zones": []}, "6 mailboxes, 0 DNS zones"),
                 ({"mailboxes": None, "mail": [], "zones": [{}, {}]}, "0 mailboxes, 2 DNS zones"),
                 ({}, "0 mailboxes, 0 DNS zones")]
        for fields, tail in cases:
            with self.subTest(fields=fields):
                p = {"source": "cpanel_file", "file": "/x.tar.gz"}
                jid = ws.new_job(p)
                self.result = manifest(ws.job_file(jid, "work"), **fields)
                hw.scan(jid, p)
                self.assertEqual(ws.log_lines(jid),
                                 ["OK    Scan finished: 1 sites, 2 databases, 1 FTP, 0 cron, " + tail])

    def test_cpanel_over_ssh(self):
        p = dict(SSH, source="cpanel_ssh", account="acct")
        jid = ws.new_job(p)
        work = ws.job_file(jid, "work")
        package = work + "/cpmove-acct.tar.gz"
        hw.scan(jid, p)
        self.assertEqual(CALLS, [("fetch_account", jid, ("127.0.0.1", 2222, "admin", "pw"), "acct", work),
                                 ("extract", jid, package, work),
                                 ("parse", jid, work + "/acct", ["acct"])])
        self.assertFalse(os.path.exists(package))
        self.assertEqual(self.stored(jid)["source"], "cpanel")

    def test_cpanel_over_ssh_failures_keep_what_was_fetched(self):
        p = dict(SSH, source="cpanel_ssh", account="acct")
        jid = ws.new_job(p)
        self.extract_error = RuntimeError("tar failed: broken")
        with self.assertRaises(RuntimeError):
            hw.scan(jid, p)
        self.assertEqual(os.listdir(ws.job_file(jid, "work")), ["cpmove-acct.tar.gz"])
        self.assertFalse(os.path.exists(ws.job_file(jid, "manifest.json")))
        # A package that cannot be removed fails the scan before parsing.
        self.extract_error = None
        self.package_is_dir = True
        del CALLS[:]
        jid = ws.new_job(p)
        with self.assertRaises(OSError):
            hw.scan(jid, p)
        self.assertEqual([c[0] for c in CALLS], ["fetch_account", "extract"])
        self.assertFalse(os.path.exists(ws.job_file(jid, "manifest.json")))

    def test_a_failed_cpanel_scan_leaves_nothing_unpacked(self):
        def failing_parse(jid, root):
            raise RuntimeError("unreadable userdata")
        cpanel.parse = failing_parse
        for p in ({"source": "cpanel_file", "file": "/x.tar.gz"}, dict(SSH, source="cpanel_ssh", account="acct")):
            with self.subTest(p["source"]):
                jid = ws.new_job(p)
                with self.assertRaises(RuntimeError):
                    hw.scan(jid, p)
                self.assertEqual(os.listdir(ws.job_file(jid, "work")), [])
        # Also when the step after the parse fails.
        cpanel.parse = self.parse
        p = {"source": "cpanel_file", "file": "/x.tar.gz"}
        jid = ws.new_job(p)
        self.result = {"source": "cpanel", "databases": []}
        with self.assertRaises(KeyError):
            hw.scan(jid, p)
        self.assertEqual(os.listdir(ws.job_file(jid, "work")), [])

    def test_plesk_domain_filter(self):
        for domains, passed in (("absent", None), (None, None), ([], None), (["a.test"], ["a.test"])):
            with self.subTest(domains=domains):
                p = dict(SSH, source="plesk_ssh")
                if domains != "absent":
                    p["domains"] = domains
                jid = ws.new_job(p)
                del CALLS[:]
                hw.scan(jid, p)
                self.assertEqual(CALLS, [("plesk.scan", jid, "127.0.0.1", passed)])
                self.assertEqual(os.listdir(ws.job_file(jid, "work")), [])
                self.assertEqual(self.stored(jid)["label"], "Plesk server 127.0.0.1")

    def test_parameter_errors_come_before_any_work(self):
        cases = [({"file": "/x.tar.gz"}, KeyError, "'source'"),
                 ({"source": "CPANEL_FILE"}, Exception, "unknown source CPANEL_FILE"),
                 ({"source": ""}, Exception, "unknown source "),
                 ({"source": "cpanel_file"}, KeyError, "'file'"),
                 (dict(SSH, source="cpanel_ssh"), KeyError, "'account'"),
                 (dict(SSH, source="cpanel_ssh", account="a", host="bad host"), Exception, "Invalid host"),
                 (dict(SSH, source="plesk_ssh", host=""), Exception, "Invalid host"),
                 (dict(SSH, source="plesk_ssh", port="twenty"), ValueError, None)]
        for p, kind, message in cases:
            with self.subTest(p=p):
                jid = ws.new_job(p)
                del CALLS[:]
                with self.assertRaises(kind) as caught:
                    hw.scan(jid, p)
                if message is not None:
                    self.assertEqual(str(caught.exception), message)
                self.assertEqual(CALLS, [])
                self.assertEqual(ws.log_lines(jid), [])

    def test_manifest_without_sites_is_stored_and_fails_the_summary(self):
        p = {"source": "cpanel_file", "file": "/x.tar.gz"}
        jid = ws.new_job(p)
        self.result = {"source": "cpanel", "databases": [], "ftp": [], "cron": []}
        with self.assertRaises(KeyError) as caught:
            hw.scan(jid, p)
        self.assertEqual(str(caught.exception), "'sites'")
        self.assertEqual(self.stored(jid), self.result)
        self.assertEqual(ws.log_lines(jid), ["WARN  Could not check PHP/Redis requirements: 'sites'"])

    def test_needs_step_is_looked_up_and_its_warning_comes_first(self):
        p = {"source": "cpanel_file", "file": "/x.tar.gz"}
        jid = ws.new_job(p)
        seen = []

        def add_needs(jid_, m, p_):
            seen.append((jid_, m["source"], p_))
            m["sites"][0]["needs"] = {"php_min": "74"}
            hc.log(jid_, "Could not check PHP/Redis requirements: boom", "warn")
        hw.add_needs = add_needs
        hw.scan(jid, p)
        self.assertEqual(seen, [(jid, "cpanel", p)])
        self.assertEqual(self.stored(jid)["sites"][0]["needs"], {"php_min": "74"})
        self.assertEqual(ws.log_lines(jid)[0], "WARN  Could not check PHP/Redis requirements: boom")
        self.assertTrue(ws.log_lines(jid)[1].startswith("OK    Scan finished: "))

    def test_a_scan_loads_neither_the_import_engine_nor_flask(self):
        p = {"source": "cpanel_file", "file": "/x.tar.gz"}
        hw.scan(ws.new_job(p), p)
        self.assertNotIn("flask", sys.modules)
        self.assertNotIn("hx_import", sys.modules)


class UnreachableSourceTest(unittest.TestCase):
    """A real worker, with the real source modules, whose source does not answer."""

    def closed_port(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            return s.getsockname()[1]

    def test_one_line_says_why(self):
        port = self.closed_port()
        for p in [{"source": "cpanel_ssh", "account": "acct", "password": ""},
                  {"source": "plesk_ssh", "domains": [], "password": "pw"}]:
            with self.subTest(source=p["source"]):
                p.update(host="127.0.0.1", port=str(port), user="root")
                jid = ws.new_job(p)
                status = ws.run_worker(jid, "scan")
                message = ("The source 127.0.0.1 cannot be reached over SSH: ssh: connect to host 127.0.0.1 port %d: "
                           "Connection refused." % port)
                self.assertEqual((status["state"], status["error"]), ("scan_failed", message))
                self.assertEqual(ws.log_lines(jid), ["ERROR FAILED: " + message])
                self.assertEqual(os.listdir(ws.job_file(jid, "work")), [])


if __name__ == "__main__":
    unittest.main()
