"""The start page's overview: offered archives, the local stack, the plug-in's key and the jobs."""
import json
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "import"))

import hx_common as hc  # noqa: E402
import hx_import as hi  # noqa: E402
import import_stand as st  # noqa: E402
import standlib  # noqa: E402
from fixtures.aapanel_host import Host  # noqa: E402
from fixtures.api_jobs import job  # noqa: E402


def make(path, size=0):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(size)
    return path


@unittest.skipUnless(standlib.in_stand(), "writes /root, /www/backup and /www/server; runs inside the stand")
class GetInfoTest(unittest.TestCase):
    def setUp(self):
        self.host = Host()
        hc.ensure_dirs()
        # Each test starts from places that hold no archive.
        for place in (hc.UPLOADS, "/www/backup", "/root"):
            for name in os.listdir(place):
                path = os.path.join(place, name)
                if ".tar.gz" in name.lower() or ".tgz" in name.lower():
                    if os.path.isdir(path) and not os.path.islink(path):
                        shutil.rmtree(path)
                    else:
                        os.unlink(path)

    def info(self):
        answer = self.host.call("get_info")
        self.assertEqual((answer["status"], answer["msg"]), (True, "ok"))
        self.assertEqual(list(answer["data"]), ["pubkey", "files", "upload_dir", "stack", "jobs"])
        return answer["data"]

    def test_offered_archives(self):
        self.assertEqual(self.info()["files"], [])
        offered = {make(hc.UPLOADS + "/site.tgz", 262144): 0.2,
                   make(hc.UPLOADS + "/any.tar.gz", 786432): 0.8,
                   make("/root/cpmove-bob.tar.gz", 3932160): 3.8,
                   make("/www/backup/backup-bob.tar.gz", 1100000): 1.0,
                   make("/root/x-cpmove.tar.gz"): 0.0}
        for path in ["/root/site.tar.gz", "/root/cpmove-bob.tgz", "/root/.cpmove-bob.tar.gz",
                     "/root/cpmove-bob.TAR.GZ", "/www/backup/site.tar.gz", hc.UPLOADS + "/.hidden.tgz",
                     hc.UPLOADS + "/site.TGZ", "/www/backup/backup-bob.tgz"]:
            make(path)
        files = self.info()["files"]
        self.assertEqual({f["path"]: f["size_mb"] for f in files}, offered)
        self.assertEqual([list(f) for f in files], [["path", "size_mb"]] * len(offered))
        self.assertIsInstance(files[-1]["size_mb"], float)
        # The upload directory's two patterns come first, then /www/backup, then /root.
        places = [f["path"].rsplit("/", 1)[0] for f in files]
        self.assertEqual(places, sorted(places, key=[hc.UPLOADS, "/www/backup", "/root"].index))
        self.assertEqual(self.info()["upload_dir"], "/www/backup/harbex/uploads")

    def test_stray_entries_are_skipped(self):
        # A dangling link, a directory and a file that is no archive do not break the page.
        os.symlink("/nonexistent/target", "/root/cpmove-x.tar.gz")
        os.makedirs("/root/cpmove-old.tar.gz")
        os.symlink("/root/cpmove-old.tar.gz", hc.UPLOADS + "/dir-link.tgz")
        kept = make("/root/cpmove-good.tar.gz", 1048576)
        linked = hc.UPLOADS + "/linked.tar.gz"
        os.symlink(kept, linked)
        files = self.info()["files"]
        self.assertEqual(sorted(f["path"] for f in files), sorted([kept, linked]))
        self.assertEqual({f["size_mb"] for f in files}, {1.0})

    def test_stack(self):
        shutil.rmtree("/www/server/php", ignore_errors=True)
        self.assertEqual(self.info()["stack"]["php"], [])
        for name in ["74", "82", "80", "common", "82.bak"]:
            make("/www/server/php/%s/bin/php" % name)
        # A version's folder without its PHP, as an uninstall leaves it, and a file.
        os.makedirs("/www/server/php/81/etc")
        make("/www/server/php/56")
        os.makedirs("/www/server/apache/bin", exist_ok=True)
        if os.path.lexists("/www/server/apache/bin/httpd"):
            os.unlink("/www/server/apache/bin/httpd")
        os.symlink("/nonexistent", "/www/server/apache/bin/httpd")
        stack = self.info()["stack"]
        self.assertEqual(list(stack), ["nginx", "apache", "mysql", "ftp", "php"])
        self.assertEqual(stack["php"], ["74", "80", "82"])
        # The import chooses among the versions that aaPanel lists: the same ones.
        st.reset_panel()
        imp = hi.Importer(st.new_job(), {"source": "cpanel", "sites": []}, {"sites": []}, {})
        self.assertEqual(imp.installed_php(), stack["php"])
        self.assertFalse(stack["apache"])
        self.assertTrue(stack["nginx"])
        os.unlink("/www/server/apache/bin/httpd")
        make("/www/server/apache/bin/httpd")
        self.assertTrue(self.info()["stack"]["apache"])

    def test_key_and_jobs(self):
        for path in (hc.KEY, hc.KEY + ".pub"):
            if os.path.exists(path):
                os.unlink(path)
        first = self.info()
        self.assertTrue(first["pubkey"].startswith("ssh-ed25519 "), first["pubkey"])
        jid = job(state="scanned")
        second = self.info()
        self.assertEqual(second["pubkey"], first["pubkey"])
        self.assertEqual(second["jobs"][0]["id"], jid)
        self.assertEqual(second["jobs"][0]["state"], "scanned")

    def test_each_job_is_labelled_without_its_secrets(self):
        cases = [({"source": "cpanel_file", "file": "/www/backup/harbex/uploads/cpmove-acme.tar.gz"},
                  "cpmove-acme.tar.gz"),
                 ({"source": "cpanel_ssh", "host": "src.example", "port": "22", "user": "root",
                   "password": "hunter2", "account": "acme"}, "acme on src.example"),
                 ({"source": "plesk_ssh", "host": "plesk.example", "password": "hunter2", "domains": []},
                  "plesk.example"),
                 ({"source": "plesk_ssh", "host": "plesk.example", "domains": ["a.test", "b.test"]},
                  "plesk.example (2 domains)"),
                 ({"source": "cpanel_ssh", "host": ["not", "text"], "account": 7}, "")]
        for params, label in cases:
            with self.subTest(params=params):
                jid = job(state="scanned", params=params)
                # Jobs of one second list in no set order: none is left for the tests after.
                self.addCleanup(shutil.rmtree, hc.job_dir(jid))
                listed = [j for j in self.info()["jobs"] if j["id"] == jid]
                self.assertEqual(listed[0]["label"], label)
                self.assertNotIn("hunter2", json.dumps(listed))


if __name__ == "__main__":
    unittest.main()
