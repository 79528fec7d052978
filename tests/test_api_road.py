"""The road of one migration through the plug-in host: a cPanel archive offered by the start
page, its scan followed to the manifest, the import followed to the report, and the deletion."""
import os
import sys
import unittest
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
for fixtures in ("worker", "import", "cpanel"):
    sys.path.insert(0, os.path.join(HERE, "fixtures", fixtures))

import standlib  # noqa: E402

if not standlib.in_stand():
    raise unittest.SkipTest("runs inside the test stand only")

import hx_common as hc  # noqa: E402
import import_stand as st  # noqa: E402
import make_cpmove  # noqa: E402
import public  # noqa: E402
import worker_stand as ws  # noqa: E402
from fixtures.aapanel_host import Host  # noqa: E402


def texts(value):
    if isinstance(value, dict):
        for key, item in value.items():
            yield key
            for inner in texts(item):
                yield inner
    elif isinstance(value, list):
        for item in value:
            for inner in texts(item):
                yield inner
    elif isinstance(value, str):
        yield value


class CpanelArchiveRoadTest(unittest.TestCase):
    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        st.reset_panel()
        st.set_web_servers(nginx=True, apache=False)
        # The import's panel substitute needs Flask in the workers this process starts.
        ws.use_flask(True)
        self.host = Host()

    def test_archive_from_scan_to_deletion(self):
        hc.ensure_dirs()
        archive = make_cpmove.build(hc.UPLOADS, account="alice")
        info = self.host.call("get_info")["data"]
        self.assertIn(archive, [f["path"] for f in info["files"]])

        started = self.host.call("start_scan", source="cpanel_file", file=archive)
        self.assertEqual(started["msg"], "Scan started")
        jid = started["data"]["id"]
        data = self.host.wait_job(jid, ("scanned", "scan_failed"))
        self.assertEqual(data["status"]["state"], "scanned", data["log"])
        public_manifest = data["manifest"]
        self.assertEqual((public_manifest["source"], public_manifest["account"]), ("cpanel", "alice"))
        self.assertTrue(public_manifest["sites"])
        for site in public_manifest["sites"]:
            self.assertIn("check", site)
            self.assertEqual(list(site["files"]), ["src", "exclude"])
        self.assertIn("php_installed", public_manifest)
        # Nothing of the stored manifest's secrets is on the page.
        stored = hc.read_json(hc.job_dir(jid) + "/manifest.json")
        secrets = [s["ssl"][k] for s in stored["sites"] if s.get("ssl") for k in ("key", "cert", "chain")
                   if s["ssl"].get(k)]
        secrets += [e["hash"] for e in stored.get("db_users", []) + stored.get("ftp", []) if e.get("hash")]
        secrets += [b[k] for b in stored.get("mailboxes", []) for k in ("hash", "password") if b.get(k)]
        self.assertTrue(secrets)
        page = list(texts(data))
        for secret in secrets:
            self.assertFalse([text for text in page if secret in text], secret)
        self.assertIs(data["needs_password"], False)
        self.assertEqual(self.host.call("get_info")["data"]["jobs"][0]["id"], jid)

        keys = [s["key"] for s in public_manifest["sites"]]
        answer = self.host.call("start_import", id=jid, selection='{"sites": %s}' % str(keys).replace("'", '"'))
        self.assertEqual(answer, {"status": True, "msg": "Import started", "data": {"id": jid, "notes": []}})
        data = self.host.wait_job(jid, ("done", "failed"))
        self.assertEqual(data["status"]["state"], "done", data["log"])
        self.assertEqual(len(data["report"]["sites"]), len(keys), data["log"])
        self.assertEqual(data["selection"], {"sites": keys})
        self.assertIn("Import finished", data["log"])
        for site in public_manifest["sites"]:
            self.assertTrue(public.M("sites").where("name=?", (site["domain"].lower(),)).count(), site["domain"])

        self.assertEqual(self.host.call("delete_job", id=jid), {"status": True, "msg": "Deleted", "data": None})
        self.assertFalse(os.path.lexists(hc.job_dir(jid)))
        self.assertTrue(os.path.isfile(archive))
        self.assertEqual(self.host.call("job", id=jid), {"status": False, "msg": "Job not found"})


if __name__ == "__main__":
    unittest.main()
