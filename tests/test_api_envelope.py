"""The API module as aaPanel loads it: the entry file, the Api object, the envelope and _arg."""
import json
import os
import subprocess
import sys
import unittest

import hx_api
import hx_common as hc
from fixtures.aapanel_host import Host, HostError, Request

METHODS = ["check_target", "connect", "delete_job", "get_info", "install_exts", "job", "start_import", "start_scan",
           "stop_job"]


class EnvelopeTest(unittest.TestCase):
    def test_ok_and_err(self):
        self.assertEqual(hx_api._ok(), {"status": True, "msg": "ok", "data": None})
        data = {"id": "J"}
        answer = hx_api._ok(data, "Scan started")
        self.assertEqual(list(answer), ["status", "msg", "data"])
        self.assertIs(answer["data"], data)
        self.assertEqual(hx_api._ok(msg="x", data=[1]), {"status": True, "msg": "x", "data": [1]})
        failed = hx_api._err(Exception("bad job id"))
        self.assertEqual(failed, {"status": False, "msg": "bad job id"})
        self.assertNotIn("data", failed)
        self.assertEqual(hx_api._err("Job not found"), {"status": False, "msg": "Job not found"})
        self.assertIsNot(hx_api._ok(), hx_api._ok())

    def test_arg(self):
        class Both(object):
            attr = None

            def get(self, name, default):
                return {"attr": "from get", "blank": " x "}.get(name, default)

        class RaisingAttr(object):
            def __getattr__(self, name):
                raise RuntimeError("no attributes here")

            def get(self, name, default):
                return "via get"

        class RaisingEverything(object):
            def __getattribute__(self, name):
                raise RuntimeError("broken")

        cases = [(Request(domains=""), "domains", "[]", ""),
                 (Request(), "domains", "[]", "[]"),
                 (Request(), "missing", None, ""),
                 (RaisingAttr(), "id", "d", "via get"),
                 (Both(), "attr", "d", "from get"),
                 (Both(), "blank", "d", " x "),
                 (Both(), "other", "d", "d"),
                 (RaisingEverything(), "id", "d", "d"),
                 (object(), "id", "d", "d"),
                 ({"id": "dict value"}, "id", "d", "dict value")]
        for get, name, default, expected in cases:
            with self.subTest(get=type(get).__name__, name=name):
                if default is None:
                    self.assertEqual(hx_api._arg(get, name), expected)
                else:
                    self.assertEqual(hx_api._arg(get, name, default), expected)

    def test_module_surface(self):
        self.assertIs(hx_api.C, hc)
        self.assertIn("s=<method>", hx_api.__doc__)
        self.assertEqual(hx_api._public_manifest.__doc__.strip().splitlines()[-1],
                         "Strip secrets (hashes, keys, certs) before sending to the browser.")
        public = sorted(n for n in dir(hx_api.Api) if not n.startswith("_"))
        self.assertEqual(public, METHODS)

    def test_loads_only_hx_common(self):
        # The other deliverables load in the methods that need them.
        code = ("import sys, hx_api; hx_api.Api(); "
                "print(sorted(m for m in sys.modules if m.startswith('hx_')))")
        out = subprocess.check_output([sys.executable, "-c", code], universal_newlines=True)
        self.assertEqual(out.strip(), "['hx_api', 'hx_common']")


class EntryFileTest(unittest.TestCase):
    def test_host_calls_the_nine_methods(self):
        host = Host()
        self.assertEqual(host.methods(), METHODS)
        for name in ("_ok", "__init__", "ensure", "Api"):
            with self.subTest(name=name):
                with self.assertRaises(HostError):
                    host.request(name)
        answer = json.loads(host.request("job", id="a/b"))
        self.assertEqual(answer, {"status": False, "msg": "bad job id"})

    def test_construction_makes_the_directories(self):
        for path in (hc.JOBS, hc.UPLOADS, hc.PLUGIN + "/data"):
            if os.path.isdir(path):
                os.rmdir(path) if not os.listdir(path) else None
        Host().call("delete_job", id="20260101-000000-abcdef")
        for path in (hc.JOBS, hc.UPLOADS, hc.PLUGIN + "/data"):
            with self.subTest(path=path):
                self.assertTrue(os.path.isdir(path))

    def test_uncaught_error_reaches_the_host(self):
        # A manifest whose site is no record is not answered; the host reports the error itself.
        jid = hc.new_job("cpanel_file", {"source": "cpanel_file"})
        hc.write_json(hc.job_dir(jid) + "/manifest.json", {"source": "cpanel", "sites": [1]})
        with self.assertRaises(Exception) as caught:
            Host().call("job", id=jid)
        self.assertNotIsInstance(caught.exception, HostError)


if __name__ == "__main__":
    unittest.main()
