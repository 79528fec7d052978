"""Whole jobs in real worker processes, started by spawn_worker through the launcher: an import
into the stand's aaPanel inside the panel substitute, as aaPanel's classes see it."""
import json
import os
import sys
import types
import unittest
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "fixtures", "worker"))
sys.path.insert(0, os.path.join(HERE, "fixtures", "import"))

import standlib  # noqa: E402

if not standlib.in_stand():
    raise unittest.SkipTest("runs inside the test stand only")

import worker_stand as ws  # noqa: E402

ws.use_flask(True)

import flask  # noqa: E402
import hx_common as hc  # noqa: E402
import hx_worker as hw  # noqa: E402
import import_stand as st  # noqa: E402
import public  # noqa: E402

SUBSTITUTE_SESSION = {"login": True, "uid": 1, "username": "harbex"}


class ImportJobTest(unittest.TestCase):
    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        st.reset_panel()
        st.set_web_servers(nginx=True, apache=False)

    def cpanel_job(self, domain):
        p = {"source": "cpanel_file", "file": "/www/backup/cpmove-acct.tar.gz"}
        jid = ws.new_job(p)
        work = ws.job_file(jid, "work")
        docroot = work + "/acct/homedir/public_html"
        st.write_tree(docroot, {"index.php": "<?php echo 'hello';\n", "img/logo.txt": "logo\n"})
        site = st.site_entry("s1", domain, docroot, docroot_src="/home/acct/public_html")
        m = {"source": "cpanel", "label": "cPanel account acct", "account": "acct", "home": "/home/acct",
             "sites": [site], "databases": [], "db_users": [], "ftp": [], "cron": [], "warnings": []}
        hc.write_json(ws.job_file(jid, "manifest.json"), m, True)
        hc.write_json(ws.job_file(jid, "selection.json"), {"sites": ["s1"]})
        return jid, work

    def test_cpanel_import_in_a_worker_process(self):
        jid, work = self.cpanel_job("proc.test")
        status = ws.run_worker(jid, "import")
        self.assertEqual(status["state"], "done", ws.raw_log(jid) + ws.worker_out(jid))
        self.assertEqual((status["progress"], status["current"], status["errors"], status["warnings"]),
                         (100, "", 0, 0))
        path = public.M("sites").where("name=?", ("proc.test",)).getField("path")
        with open(path + "/index.php") as f:
            self.assertEqual(f.read(), "<?php echo 'hello';\n")
        # The panel's class saw the substitute's session inside the "/plugin" request.
        self.assertEqual(st.calls("panel_env"), [{"session": SUBSTITUTE_SESSION, "path": "/plugin"}])
        with open(ws.job_file(jid, "report.json")) as f:
            report = json.load(f)
        self.assertEqual(ws.mode(ws.job_file(jid, "report.json")), 0o600)
        self.assertEqual(report["errors"], 0)
        lines = ws.log_lines(jid)
        self.assertEqual(lines[-2:], ["OK    Import finished: 1 sites, 0 databases, 0 FTP, 0 cron, 0 mailboxes, "
                                      "0 DNS zones - 0 warning(s), 0 error(s)", "Temporary extracted files removed."])
        self.assertEqual(os.listdir(work), [])

    def test_loaded_web_module_is_the_one_the_panel_sees(self):
        jid, work = self.cpanel_job("loaded.test")
        loaded = types.ModuleType("BTPanel")
        loaded.session = {"login": True, "uid": 9, "username": "admin"}
        loaded.request = flask.request
        sys.modules["BTPanel"] = loaded
        self.addCleanup(sys.modules.pop, "BTPanel", None)
        report = hw.do_import(jid, {"source": "cpanel_file"})
        self.assertEqual(report["errors"], 0, ws.raw_log(jid))
        self.assertIs(sys.modules["BTPanel"], loaded)
        self.assertEqual([n for n in vars(loaded) if not n.startswith("__")], ["session", "request"])
        self.assertEqual(st.calls("panel_env"), [{"session": loaded.session, "path": "/plugin"}])


if __name__ == "__main__":
    unittest.main()
