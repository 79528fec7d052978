"""The road of one migration through the plug-in host: a cPanel archive offered by the start
page, its scan followed to the manifest, the import followed to the report, and the deletion."""
import os
import sys
import time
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
import plesk_stand  # noqa: E402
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



class PleskRoadTest(unittest.TestCase):
    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        st.reset_panel()
        st.set_web_servers(nginx=True, apache=False)
        ws.use_flask(True)
        self.host = Host()
        self.src = standlib.source()
        os.makedirs(standlib.source_path("/usr/local/psa"), exist_ok=True)
        self.plesk = plesk_stand.PleskStand().start()
        self.addCleanup(self.plesk.stop)
        self.plesk.admin()
        root = "/var/www/vhosts/shop.test"
        self.plesk.sql("INSERT INTO domains (id, name, htype, webspace_id) VALUES (1, 'shop.test', 'vrt_hst', 0),"
                       " (2, 'other.test', 'vrt_hst', 0);"
                       "INSERT INTO sys_users (id, login, home) VALUES (1, 'shopuser', '%s');"
                       "INSERT INTO hosting (dom_id, www_root, php_handler_id, sys_user_id)"
                       " VALUES (1, '%s/httpdocs', 'plesk-php82-fpm', 1), (2, '%s/other', '', 1);"
                       % (root, root, root))
        self.plesk.system_user("shopuser", root, "!")
        self.plesk.file(root + "/httpdocs/index.php", b"<?php echo 'plesk';\n")

    def test_connect_scan_import_with_a_late_password(self):
        access = {"host": self.src.host, "port": str(self.src.port), "user": "root", "password": self.src.password}
        answer = self.host.call("connect", **access)
        self.assertEqual(answer["data"]["panel"], "plesk", answer)
        self.assertEqual([d["domain"] for d in answer["data"]["domains"]], ["other.test", "shop.test"])

        started = self.host.call("start_scan", source="plesk_ssh", domains='["shop.test"]', **access)
        jid = started["data"]["id"]
        data = self.host.wait_job(jid, ("scanned", "scan_failed"))
        self.assertEqual(data["status"]["state"], "scanned", data["log"])
        self.assertEqual([s["domain"] for s in data["manifest"]["sites"]], ["shop.test"])
        self.assertIs(data["needs_password"], False)
        self.assertNotIn(self.src.password, list(texts(data)))

        keys = '{"sites": ["%s"]}' % data["manifest"]["sites"][0]["key"]
        self.assertEqual(self.host.call("start_import", id=jid, selection=keys)["msg"], "Import started")
        data = self.host.wait_job(jid, ("done", "failed"))
        self.assertEqual(data["status"]["state"], "done", data["log"])
        self.assertEqual(data["report"]["errors"], 0, data["log"])
        path = public.M("sites").where("name=?", ("shop.test",)).getField("path")
        with open(path + "/index.php") as f:
            self.assertEqual(f.read(), "<?php echo 'plesk';\n")
        # The worker blanks the stored password as it ends: the next import needs it again.
        deadline = time.time() + 20
        while not self.host.call("job", id=jid)["data"]["needs_password"]:
            self.assertLess(time.time(), deadline)
            time.sleep(0.1)
        before = data["status"]
        self.assertEqual(self.host.call("start_import", id=jid, selection=keys, password=self.src.password)["msg"],
                         "Import started")
        data = self.host.wait_job(jid, ("done", "failed"), after=before)
        self.assertNotEqual(data["status"]["pid"], before["pid"])
        self.assertEqual(data["status"]["state"], "done", data["log"])
        self.assertEqual(data["status"]["errors"], 0, data["log"])


if __name__ == "__main__":
    unittest.main()
