"""The panel environment substitute: the private Flask application and the BTPanel module that
stands in for aaPanel's web module in a worker process."""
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

import cachelib  # noqa: E402
import flask  # noqa: E402
import hx_common as hc  # noqa: E402
import hx_worker as hw  # noqa: E402
import import_stand as st  # noqa: E402

ATTRIBUTES = ["app", "request", "session", "cache", "Response", "send_file", "redirect", "json_header", "hooks"]


class PanelContextTest(unittest.TestCase):
    def setUp(self):
        sys.modules.pop("BTPanel", None)
        self.addCleanup(sys.modules.pop, "BTPanel", None)

    def test_substitute_is_registered_with_its_names(self):
        app = hw.panel_context()
        self.assertIsInstance(app, flask.Flask)
        self.assertEqual(app.import_name, "harbex")
        self.assertIsInstance(app.secret_key, bytes)
        self.assertEqual(len(app.secret_key), 16)
        import BTPanel
        self.assertIs(BTPanel, sys.modules["BTPanel"])
        self.assertIsInstance(BTPanel, types.ModuleType)
        self.assertEqual(BTPanel.__name__, "BTPanel")
        self.assertEqual([name for name in vars(BTPanel) if not name.startswith("__")], ATTRIBUTES)
        self.assertIs(BTPanel.app, app)
        self.assertIs(BTPanel.request, flask.request)
        self.assertIs(BTPanel.Response, flask.Response)
        self.assertIs(BTPanel.send_file, flask.send_file)
        self.assertIs(BTPanel.redirect, flask.redirect)
        self.assertIs(type(BTPanel.session), dict)
        self.assertEqual(BTPanel.session, {"login": True, "uid": 1, "username": "harbex"})
        self.assertIs(type(BTPanel.session["uid"]), int)
        self.assertIsInstance(BTPanel.cache, cachelib.SimpleCache)
        self.assertIsNone(BTPanel.cache.get("anything"))
        self.assertEqual(BTPanel.json_header, {"Content-Type": "application/json; charset=utf-8"})
        self.assertEqual([n for n in vars(BTPanel.hooks)], ["call"])
        for args, kw in (((), {}), ((1, "two"), {}), ((), {"event": "site_add", "x": None}), ((1,), {"a": 2})):
            with self.subTest(args=args, kw=kw):
                self.assertIsNone(BTPanel.hooks.call(*args, **kw))
        self.assertEqual([name for name in vars(BTPanel) if not name.startswith("__")], ATTRIBUTES)
        with app.test_request_context("/plugin"):
            self.assertEqual(BTPanel.request.path, "/plugin")
            self.assertEqual(BTPanel.session, {"login": True, "uid": 1, "username": "harbex"})

    def test_second_call_makes_a_new_application_and_keeps_the_first_substitute(self):
        first = hw.panel_context()
        substitute = sys.modules["BTPanel"]
        second = hw.panel_context()
        self.assertIsNot(second, first)
        self.assertNotEqual(second.secret_key, first.secret_key)
        self.assertIs(sys.modules["BTPanel"], substitute)
        self.assertIs(substitute.app, first)

    def test_loaded_web_module_is_left_untouched(self):
        loaded = types.ModuleType("BTPanel")
        loaded.session = {"uid": 7}
        sys.modules["BTPanel"] = loaded
        app = hw.panel_context()
        self.assertIsInstance(app, flask.Flask)
        self.assertIs(sys.modules["BTPanel"], loaded)
        self.assertEqual([name for name in vars(loaded) if not name.startswith("__")], ["session"])
        self.assertEqual(loaded.session, {"uid": 7})

    def test_without_flask_nothing_is_registered(self):
        path = ":".join(p for p in os.environ["PYTHONPATH"].split(":") if p != ws.FLASK_DIR)
        code = ("import sys, hx_worker\n"
                "try:\n    hx_worker.panel_context()\nexcept ImportError as e:\n    print(type(e).__name__, e.name)\n"
                "print('BTPanel' in sys.modules, 'flask' in sys.modules)\n")
        out = subprocess.check_output([sys.executable, "-c", code], env=dict(os.environ, PYTHONPATH=path),
                                      universal_newlines=True)
        self.assertEqual(out.split("\n")[-2], "False False")
        self.assertIn("ModuleNotFoundError", out)



@unittest.skipUnless(os.environ.get("HX_STAND"), "runs the launcher in the stand's aaPanel")
class LauncherTest(unittest.TestCase):
    def test_import_finds_the_panel_as_the_panel_does(self):
        # Started from another folder, with no folder of the panel's on the module path: the
        # launcher works in the panel's folder, where its classes find the panel's database, and
        # the import loads the DNS manager from class_v2 and the sealed domain service through
        # the panel's own loader.
        import dns_stand
        st.reset_panel()
        dns_stand.install(ns={"NS1": "ns1.panel.test.", "NS2": "ns2.panel.test."}, provider_id=5)
        self.addCleanup(dns_stand.remove)
        src = "/tmp/launcher-src"
        st.write_tree(src, {"index.php": "<?php\n"})
        self.addCleanup(st.remove_site_dir, src)
        manifest = {"source": "cpanel", "sites": [st.site_entry("s1", "launch.test", src + "/")],
                    "zones": [{"key": "z1", "domain": "launch.test", "records": []}]}
        jid = ws.new_job({"source": "cpanel_file"})
        hc.write_json(ws.job_file(jid, "manifest.json"), manifest, True)
        hc.write_json(ws.job_file(jid, "selection.json"), {"sites": ["s1"], "zones": ["z1"]})
        path = [ws.FLASK_DIR] + [p for p in os.environ["PYTHONPATH"].split(":")
                                 if p and not p.startswith("/www/server/panel")]
        done = subprocess.run([sys.executable, "/www/server/panel/plugin/harbex/worker.py", jid, "import"],
                              cwd="/tmp", env=dict(os.environ, PYTHONPATH=":".join(path)), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, universal_newlines=True, timeout=300)
        self.assertEqual(hc.get_status(jid).get("state"), "done", done.stdout)
        log = ws.log_lines(jid)
        self.assertIn("OK    Site launch.test imported", log)
        self.assertIn("OK    DNS zone launch.test imported (0 records)", log)
        self.assertEqual(st.public.M("sites").where("name=?", ("launch.test",)).count(), 1)
        self.assertEqual(st.calls("sync.sync_dns_domains"), [{"provider_id": 5, "force": False}])


if __name__ == "__main__":
    unittest.main()
