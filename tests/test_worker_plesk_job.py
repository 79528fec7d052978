"""A Plesk job in real worker processes: the scan over SSH of the stand's Plesk source (with no
Flask anywhere), then the import of its site into the stand's aaPanel."""
import json
import os
import sys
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
import plesk_stand  # noqa: E402
import public  # noqa: E402
import worker_stand as ws  # noqa: E402

ROOT = "/var/www/vhosts/shop.test"
COMPOSER = json.dumps({"require": {"php": ">=7.4", "ext-intl": "*"}})


class PleskJobTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.plesk = plesk_stand.PleskStand().start()
        cls.plesk.admin()
        cls.plesk.sql("INSERT INTO domains (id, name, htype, webspace_id) VALUES (1, 'shop.test', 'vrt_hst', 0);"
                      "INSERT INTO sys_users (id, login, home) VALUES (1, 'shopuser', '%s');"
                      "INSERT INTO hosting (dom_id, www_root, php_handler_id, sys_user_id)"
                      " VALUES (1, '%s/httpdocs', 'plesk-php82-fpm', 1);" % (ROOT, ROOT))
        # The system user whose rights the site's files are read with.
        cls.plesk.system_user("shopuser", ROOT, "!")
        cls.plesk.file(ROOT + "/httpdocs/index.php", b"<?php echo 'plesk';\n")
        cls.plesk.file(ROOT + "/httpdocs/composer.json", COMPOSER.encode())

    @classmethod
    def tearDownClass(cls):
        cls.plesk.stop()

    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        st.reset_panel()
        st.set_web_servers(nginx=True, apache=False)

    def test_scan_and_import(self):
        src = standlib.source()
        p = {"source": "plesk_ssh", "host": src.host, "port": str(src.port), "user": src.user,
             "password": src.password, "auth": "pw", "domains": []}
        jid = ws.new_job(p)
        ws.use_flask(False)
        status = ws.run_worker(jid, "scan")
        self.assertEqual(status["state"], "scanned", ws.raw_log(jid) + ws.worker_out(jid))
        self.assertEqual((status["progress"], status["current"]), (100, ""))
        path = ws.job_file(jid, "manifest.json")
        self.assertEqual(ws.mode(path), 0o600)
        with open(path) as f:
            m = json.load(f)
        self.assertEqual((m["source"], m["label"]), ("plesk", "Plesk server " + src.host))
        self.assertEqual([s["domain"] for s in m["sites"]], ["shop.test"])
        self.assertEqual(m["sites"][0]["needs"]["php_min"], "74")
        self.assertIn("intl", m["sites"][0]["needs"]["exts"])
        lines = ws.log_lines(jid)
        self.assertEqual(lines[0], "Reading Plesk configuration from %s ..." % src.host)
        summary = lines.index("OK    Scan finished: 1 sites, 0 databases, 0 FTP, 0 cron, 0 mailboxes, 0 DNS zones")
        self.assertEqual(lines[summary + 1:], ["WARN  " + w for w in m.get("warnings", [])])
        with open(ws.job_file(jid, "params.json")) as f:
            self.assertEqual(json.load(f)["password"], src.password)
        self.assertEqual(os.listdir(ws.job_file(jid, "work")), [])

        ws.use_flask(True)
        hc.write_json(ws.job_file(jid, "selection.json"), {"sites": ["s1"]})
        status = ws.run_worker(jid, "import")
        self.assertEqual(status["state"], "done", ws.raw_log(jid) + ws.worker_out(jid))
        self.assertEqual((status["progress"], status["errors"]), (100, 0), ws.raw_log(jid))
        site_path = public.M("sites").where("name=?", ("shop.test",)).getField("path")
        with open(site_path + "/index.php") as f:
            self.assertEqual(f.read(), "<?php echo 'plesk';\n")
        self.assertEqual(ws.log_lines(jid)[-1], "OK    Import finished: 1 sites, 0 databases, 0 FTP, 0 cron, "
                                                "0 mailboxes, 0 DNS zones - 0 warning(s), 0 error(s)")
        self.assertEqual(ws.mode(ws.job_file(jid, "report.json")), 0o600)
        with open(ws.job_file(jid, "params.json")) as f:
            self.assertEqual(json.load(f)["password"], "")
        self.assertEqual(ws.mode(ws.job_file(jid, "params.json")), 0o600)
        self.assertEqual(os.listdir(ws.job_file(jid, "work")), [])

    def test_an_rsync_without_the_fixes_is_named_by_the_scan_and_starts_no_import(self):
        # This server's rsync names itself 3.2.7, and nobody has confirmed its fixes.
        standin = "/usr/local/bin/rsync"
        with open(standin, "w") as f:
            f.write('#!/bin/sh\n[ "$1" = --version ] && { echo "rsync  version 3.2.7  protocol version 31"; '
                    'exit 0; }\nexec /usr/bin/rsync "$@"\n')
        os.chmod(standin, 0o755)
        self.addCleanup(os.unlink, standin)
        src = standlib.source()
        p = {"source": "plesk_ssh", "host": src.host, "port": str(src.port), "user": src.user,
             "password": src.password, "auth": "pw", "domains": []}
        jid = ws.new_job(p)
        ws.use_flask(False)
        status = ws.run_worker(jid, "scan")
        self.assertEqual(status["state"], "scanned", ws.raw_log(jid) + ws.worker_out(jid))
        with open(ws.job_file(jid, "manifest.json")) as f:
            m = json.load(f)
        said = [w for w in m["warnings"] if w.startswith("Site copies from this source cannot start: ")]
        self.assertEqual(len(said), 1, m["warnings"])
        self.assertIn("rsync is 3.2.7", said[0])
        self.assertIn("WARN  " + said[0], ws.log_lines(jid))

        ws.use_flask(True)
        hc.write_json(ws.job_file(jid, "selection.json"), {"sites": ["s1"]})
        before = sorted(os.listdir(hc.job_dir(jid)))
        log_before = ws.log_lines(jid)
        status = ws.run_worker(jid, "import")
        self.assertEqual(status["state"], "failed", ws.raw_log(jid) + ws.worker_out(jid))
        self.assertTrue(status["error"].startswith("Nothing was imported, since this import copies files from the "
                                                   "source server: This server's rsync is 3.2.7"), status["error"])
        # Nothing was written: no site, no folder, no progress or report, only the failure's lines.
        self.assertEqual(public.M("sites").where("name=?", ("shop.test",)).count(), 0)
        self.assertFalse(os.path.exists(st.WWWROOT + "/shop.test"))
        self.assertEqual(sorted(os.listdir(hc.job_dir(jid))), before)
        self.assertEqual(ws.log_lines(jid)[len(log_before)], "ERROR FAILED: " + status["error"])


if __name__ == "__main__":
    unittest.main()
