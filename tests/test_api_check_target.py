"""check_target: what this server holds under each item's name and what the import does with it,
decided by the import's own code (the import's log lines equal its `why` texts), and whether the
chosen items fit the free space. Run on both database servers."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "import"))

import db_stand as db  # noqa: E402
import hx_api  # noqa: E402
import hx_common as hc  # noqa: E402
import hx_import as hi  # noqa: E402
import import_stand as st  # noqa: E402
import public  # noqa: E402
from fixtures.api_jobs import job  # noqa: E402


class Request(object):
    def __init__(self, **args):
        self.__dict__.update(args)

    def get(self, key, default=None):
        return getattr(self, key, default)


def check(jid):
    return hx_api.Api().check_target(Request(id=jid))


class CheckTargetTest(unittest.TestCase):
    def setUp(self):
        st.reset_panel()
        db.reset()
        public.M("ftps").delete()
        st.set_web_servers(nginx=True, apache=False)
        self.addCleanup(db.reset)

    def twins(self):
        """A manifest whose every item of these kinds has a twin on this server."""
        st.add_panel_site("shop.test", "/www/wwwroot/shop.test")
        os.makedirs("/www/wwwroot/blog.test", exist_ok=True)
        with open("/www/wwwroot/blog.test/index.html", "w") as f:
            f.write("someone else's\n")
        db.sql("CREATE DATABASE full_db; CREATE TABLE full_db.t (id INT)")
        db.sql("CREATE USER 'held_user'@'localhost' IDENTIFIED BY 'Xy-1234567890abcdefgh'")
        self.addCleanup(db.sql, "DROP USER IF EXISTS 'held_user'@'localhost'")
        public.M("ftps").add("pid,name,password,path,status,ps", (0, "acct_ftp", "x", "/www/wwwroot/shop.test", 1, ""))
        dump = os.path.join(hc.job_dir(st.new_job()), "new_db.sql")
        db.write_dump(dump, "CREATE TABLE t (id INT);\n")
        return {
            "source": "cpanel",
            "sites": [{"key": "s1", "domain": "shop.test", "size_mb": 1},
                      {"key": "s2", "domain": "blog.test", "size_mb": 1},
                      {"key": "s3", "domain": "fresh.test", "size_mb": 1}],
            "databases": [db.database("d1", "full_db", db.local("/nonexistent.sql")),
                          db.database("d2", "new_db", db.local(dump))],
            "db_users": [{"user": "held_user", "hash": db.native_hash("other"), "plugin": "mysql_native_password",
                          "dbs": ["new_db"]}],
            "ftp": [{"key": "f1", "user": "acct_ftp", "site": "shop.test", "hash": "$6$x$y"}],
        }

    def test_each_item_has_the_outcome_the_import_then_has(self):
        manifest = self.twins()
        jid = job(state="scanned", manifest=manifest)
        answer = check(jid)
        self.assertTrue(answer["status"], answer)
        items = {item["key"]: item for item in answer["data"]["items"]}
        expected = {
            "s1": ("site", True, "skip", "Site shop.test already exists in aaPanel, skipped (files not touched)"),
            "s2": ("site", True, "fail", "sites blog.test failed: /www/wwwroot/blog.test already exists and is not "
                                         "empty; move it away or delete it first"),
            "s3": ("site", False, "create", ""),
            "d1": ("database", True, "skip", "Database full_db already exists with tables, skipped"),
            "d2": ("database", False, "create", ""),
            "held_user": ("mysql_user", True, "keep", "MySQL user held_user already exists on this server and was not "
                                                      "created by this import: kept as is and granted nothing"),
            "f1": ("ftp", True, "skip", "FTP user acct_ftp already exists, skipped"),
        }
        self.assertEqual({key: (i["kind"], i["exists"], i["outcome"], i["why"]) for key, i in items.items()}, expected)
        # It wrote nothing into the job.
        self.assertFalse(os.path.exists(hc.job_dir(jid) + "/progress.json"))

        # The import of the same items logs exactly these lines.
        selection = {"sites": ["s1", "s2"], "databases": ["d1", "d2"], "ftp": ["f1"] if os.path.exists(hi.PUREPW) else []}
        hi.Importer(jid, manifest, selection, {}).run()
        log = st.job_log(jid)
        for key in ("s1", "s2", "d1", "held_user") + (("f1",) if selection["ftp"] else ()):
            with self.subTest(item=key):
                self.assertTrue(any(line.endswith(expected[key][3]) for line in log), (expected[key][3], log))
        # What that attempt finished, the next one passes over without a word.
        after = {item["key"]: (item["outcome"], item["why"]) for item in check(jid)["data"]["items"]}
        self.assertEqual((after["s1"], after["d2"], after["s2"]), (("skip", ""), ("skip", ""), expected["s2"][2:]))

    def test_a_job_that_does_not_fit_is_named_so(self):
        jid = job(state="scanned", manifest={"source": "cpanel",
                                             "sites": [{"key": "s1", "domain": "big.test", "size_mb": 10 ** 12}]})
        data = check(jid)["data"]
        self.assertFalse(data["fits"])
        held = [entry for entry in data["space"] if "sites" in entry["holds"]]
        self.assertEqual(len(held), 1)
        self.assertFalse(held[0]["fits"])
        self.assertEqual(held[0]["needed_mb"], 10 ** 12)
        small = job(state="done", manifest={"source": "cpanel", "sites": [{"key": "s1", "domain": "a.test", "size_mb": 1}]})
        self.assertTrue(check(small)["data"]["fits"])

    def test_refusals(self):
        for state in ("running", "queued", "scan_failed"):
            with self.subTest(state=state):
                answer = check(job(state=state, manifest={"source": "cpanel"}))
                self.assertFalse(answer["status"])
        self.assertEqual(check("no-such-job"), {"status": False, "msg": "Job not found"})
        self.assertEqual(check(job(state="scanned"))["msg"], "Run a scan first")


class MailAndZonesTest(unittest.TestCase):
    """A mailbox and a DNS zone that this server holds already: skipped, as the import does."""

    @classmethod
    def setUpClass(cls):
        import billionmail_stand as bms
        import dns_stand
        cls.bms, cls.dns_stand = bms, dns_stand
        cls.stand = bms.BillionMailStand()
        try:
            cls.stand.start()
        except BaseException:
            cls.stand.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stand.stop()
        cls.dns_stand.remove()

    def setUp(self):
        st.reset_panel()
        self.dns_stand.install(ns={"NS1": "ns1.panel.test.", "NS2": "ns2.panel.test."})
        self.stand.psql("delete from mailbox; delete from domain;")
        self.bms.docker_mode("running")

    def test_existing_mailbox_and_zone_are_skipped(self):
        import hx_maildns
        from ssl_dnsV2.dns_manager import DnsManager
        held = {"key": "m1", "address": "info@shop.test", "user": "info", "domain": "shop.test", "hash": "",
                "password": "", "quota_mb": 0, "size_mb": 3, "src": "", "mode": "local"}
        fresh = dict(held, key="m2", address="sales@shop.test", user="sales")
        bm = hx_maildns.BillionMail()
        bm.add_domain("shop.test")
        bm.add_mailbox(held)
        DnsManager().add_zone("shop.test", "ns1.panel.test", "ns2.panel.test", "ns1.panel.test", "192.0.2.1")
        manifest = {"source": "cpanel", "mailboxes": [held, fresh],
                    "zones": [{"key": "z1", "domain": "shop.test", "records": []},
                              {"key": "z2", "domain": "new.test", "records": []}]}
        jid = job(state="scanned", manifest=manifest)
        data = check(jid)["data"]
        outcomes = {item["key"]: (item["kind"], item["exists"], item["outcome"], item["why"]) for item in data["items"]}
        expected = {
            "m1": ("mailbox", True, "skip", "Mailbox info@shop.test already exists on the mail server, skipped"),
            "m2": ("mailbox", False, "create", ""),
            "z1": ("zone", True, "skip", "DNS zone shop.test already exists in aaPanel, skipped"),
            "z2": ("zone", False, "create", ""),
        }
        self.assertEqual(outcomes, expected)
        self.assertEqual([entry for entry in data["space"] if "mail" in entry["holds"]][0]["needed_mb"], 6)
        hi.Importer(jid, manifest, {"mailboxes": ["m1"], "zones": ["z1"]}, {}).run()
        log = st.job_log(jid)
        for key in ("m1", "z1"):
            with self.subTest(item=key):
                self.assertIn("WARN  " + expected[key][3], log)


if __name__ == "__main__":
    unittest.main()
