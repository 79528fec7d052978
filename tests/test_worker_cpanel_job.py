"""A cPanel archive job in real worker processes: the scan of a cpmove archive made by the
fixture generator (with no Flask anywhere), then the import of its sites into the stand's aaPanel,
after which the unpacked account stays for the import of the rest."""
import hashlib
import json
import os
import sys
import unittest
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "fixtures", "worker"))
sys.path.insert(0, os.path.join(HERE, "fixtures", "import"))
sys.path.insert(0, os.path.join(HERE, "fixtures", "cpanel"))

import standlib  # noqa: E402

if not standlib.in_stand():
    raise unittest.SkipTest("runs inside the test stand only")

import hx_common as hc  # noqa: E402
import import_stand as st  # noqa: E402
import make_cpmove  # noqa: E402
import public  # noqa: E402
import worker_stand as ws  # noqa: E402

KEPT = "The unpacked account stays in the job's work directory for a retry or an import of the rest."


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class CpanelArchiveJobTest(unittest.TestCase):
    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        st.reset_panel()
        st.set_web_servers(nginx=True, apache=False)

    def test_scan_and_import(self):
        hc.ensure_dirs()
        archive = make_cpmove.build(hc.UPLOADS, account="alice")
        before = digest(archive)
        p = {"source": "cpanel_file", "file": archive}
        jid = ws.new_job(p)
        ws.use_flask(False)
        status = ws.run_worker(jid, "scan")
        self.assertEqual(status["state"], "scanned", ws.raw_log(jid) + ws.worker_out(jid))
        self.assertEqual((status["progress"], status["current"]), (100, ""))
        self.assertEqual(digest(archive), before)
        path = ws.job_file(jid, "manifest.json")
        self.assertEqual(ws.mode(path), 0o600)
        with open(path) as f:
            m = json.load(f)
        self.assertEqual((m["source"], m["account"]), ("cpanel", "alice"))
        self.assertTrue(m["sites"])
        for site in m["sites"]:
            self.assertIn("needs", site)
            self.assertTrue(site["files"]["src"].startswith(ws.job_file(jid, "work") + "/"))
        lines = ws.log_lines(jid)
        mailboxes = len(m.get("mailboxes") or []) or len(m.get("mail") or [])
        self.assertEqual(lines, ["Extracting cpmove-alice.tar.gz ...",
                                 "OK    Scan finished: %d sites, %d databases, %d FTP, %d cron, %d mailboxes, "
                                 "%d DNS zones" % (len(m["sites"]), len(m["databases"]), len(m["ftp"]),
                                                   len(m["cron"]), mailboxes, len(m.get("zones") or []))]
                         + ["WARN  " + w for w in m.get("warnings", [])])
        self.assertGreater(mailboxes, 0)

        ws.use_flask(True)
        keys = [s["key"] for s in m["sites"]]
        hc.write_json(ws.job_file(jid, "selection.json"), {"sites": keys})
        status = ws.run_worker(jid, "import")
        self.assertEqual(status["state"], "done", ws.raw_log(jid) + ws.worker_out(jid))
        self.assertEqual(status["progress"], 100)
        with open(ws.job_file(jid, "report.json")) as f:
            report = json.load(f)
        self.assertEqual(ws.mode(ws.job_file(jid, "report.json")), 0o600)
        self.assertEqual((status["errors"], status["warnings"]), (report["errors"], report["warnings"]))
        self.assertEqual(len(report["sites"]), len(keys), ws.raw_log(jid))
        for site in m["sites"]:
            self.assertTrue(public.M("sites").where("name=?", (site["domain"].lower(),)).count(), site["domain"])
        lines = ws.log_lines(jid)
        self.assertEqual(lines[-2], "%sImport finished: %d sites, 0 databases, 0 FTP, 0 cron, 0 mailboxes, "
                                    "0 DNS zones - %d warning(s), %d error(s)"
                         % ("WARN  " if report["errors"] else "OK    ", len(keys), report["warnings"], report["errors"]))
        # Only the sites were chosen: the databases, mailboxes and the rest still need the files.
        self.assertEqual(lines[-1], KEPT)
        for site in m["sites"]:
            self.assertTrue(os.path.isdir(site["files"]["src"]))
        self.assertEqual(digest(archive), before)

    def test_a_link_out_of_a_site_is_not_imported(self):
        # The archive's site holds a link to another site's configuration, beside honest ones.
        victim = "/www/wwwroot/victim.test/wp-config.php"
        st.write_tree(os.path.dirname(victim), {"wp-config.php": "<?php define('DB_PASSWORD', 'secret');"})

        def links(root):
            web = os.path.join(root, "homedir", "public_html")
            os.makedirs(os.path.join(web, "storage", "app", "public"))
            os.makedirs(os.path.join(web, "public"))
            with open(os.path.join(web, "storage", "app", "public", "logo.txt"), "w") as f:
                f.write("logo")
            os.symlink(victim, os.path.join(web, "steal.txt"))
            os.symlink("../storage/app/public", os.path.join(web, "public", "storage"))
            os.symlink("/home/bob/public_html/storage/app/public/logo.txt", os.path.join(web, "logo.txt"))
        hc.ensure_dirs()
        archive = make_cpmove.build(hc.UPLOADS, account="bob", standard=False, extra=links)
        jid = ws.new_job({"source": "cpanel_file", "file": archive})
        status = ws.run_worker(jid, "scan")
        self.assertEqual(status["state"], "scanned", ws.raw_log(jid) + ws.worker_out(jid))
        with open(ws.job_file(jid, "manifest.json")) as f:
            m = json.load(f)
        self.assertEqual([s["domain"] for s in m["sites"]], ["bob.test"])
        hc.write_json(ws.job_file(jid, "selection.json"), {"sites": [m["sites"][0]["key"]]})
        ws.use_flask(True)
        status = ws.run_worker(jid, "import")
        self.assertEqual(status["state"], "done", ws.raw_log(jid) + ws.worker_out(jid))
        path = "/www/wwwroot/bob.test"
        self.assertFalse(os.path.lexists(path + "/steal.txt"))
        self.assertIn("WARN  bob.test: removed the symbolic link 'steal.txt' -> '%s', which leads out of the site"
                      % victim, ws.log_lines(jid))
        for rel in ("public/storage/logo.txt", "logo.txt"):
            with open(os.path.join(path, rel)) as f:
                self.assertEqual(f.read(), "logo", rel)
        self.assertEqual(os.readlink(path + "/logo.txt"), path + "/storage/app/public/logo.txt")


if __name__ == "__main__":
    unittest.main()
