"""Each chosen item's outcome (done, skipped, failed, with its own log line), kept across attempts
in the job's items.json and answered by the poll as `items`; a retry of only the failed items."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "import"))

import hx_api  # noqa: E402
import hx_common as hc  # noqa: E402
import hx_import as hi  # noqa: E402
import import_stand as st  # noqa: E402


def manifest():
    return {
        "source": "cpanel",
        "sites": [{"key": "s1", "domain": "shop.test"}],
        "databases": [{"key": "d1", "name": "acct_db"}, {"key": "d2", "name": "acct_two"}],
        "ftp": [{"key": "f1", "user": "acct_ftp", "site": "shop.test"}],
    }


class Request(object):
    def __init__(self, **args):
        self.__dict__.update(args)

    def get(self, key, default=None):
        return getattr(self, key, default)


def poll_items(jid):
    answer = hx_api.Api().job(Request(id=jid))
    return [(item["key"], item["state"], item["message"]) for item in answer["data"]["items"]]


class ItemOutcomesTest(unittest.TestCase):
    def setUp(self):
        st.reset_panel()
        st.set_web_servers(nginx=True, apache=False)

    def start(self, jid, selection, fail=()):
        hc.write_json(hc.job_dir(jid) + "/selection.json", selection)
        imp = hi.Importer(jid, manifest(), selection, {})

        def database(item):
            if item["key"] in fail:
                raise RuntimeError("boom " + item["key"])
            imp.L("Database %s imported" % item["name"], "ok")

        def ftp(item):
            imp.L("FTP user waits", "info")
            imp.L("FTP user %s imported" % item["user"], "ok")

        imp.do_databases = database
        imp.do_ftp = ftp
        return imp

    def test_outcomes_poll_and_retry_of_the_failed(self):
        st.add_panel_site("shop.test", "/www/wwwroot/shop.test")
        jid = st.new_job()
        selection = {"sites": ["s1"], "databases": ["d1", "d2"], "ftp": ["f1"]}
        imp = self.start(jid, selection, fail={"d2"})
        # Chosen and not yet reached: pending.
        self.assertEqual(poll_items(jid), [("s1", "pending", ""), ("d1", "pending", ""), ("d2", "pending", ""),
                                           ("f1", "pending", "")])
        report = imp.run()
        skipped = "Site shop.test already exists in aaPanel, skipped (files not touched)"
        failed = "databases acct_two failed: boom d2"
        expected = [("s1", "skipped", skipped), ("d1", "done", "Database acct_db imported"), ("d2", "failed", failed),
                    ("f1", "done", "FTP user acct_ftp imported")]
        self.assertEqual(poll_items(jid), expected)
        # Each message is the item's own line of the log.
        log = st.job_log(jid)
        for key, state, message in expected:
            with self.subTest(item=key):
                self.assertTrue(any(line.endswith(message) for line in log), (message, log))
        self.assertEqual((report["errors"], report["warnings"]), (1, 1))

        # The retry chooses only what failed: it runs d2 alone, and the others keep their outcome.
        retry = {"databases": [key for key, state, _ in expected if state == "failed"]}
        self.assertEqual(retry, {"databases": ["d2"]})
        again = self.start(jid, retry)
        ran = []
        done_database = again.do_databases
        again.do_databases = lambda item: (ran.append(item["key"]), done_database(item))
        again.run()
        self.assertEqual(ran, ["d2"])
        self.assertEqual(poll_items(jid), [("d2", "done", "Database acct_two imported")])
        with open(hc.job_dir(jid) + "/items.json") as f:
            kept = json.load(f)
        self.assertEqual({tag: record["state"] for tag, record in kept.items()},
                         {"sites:s1": "skipped", "databases:d1": "done", "databases:d2": "done", "ftp:f1": "done"})

    def test_an_item_done_by_an_earlier_attempt_is_done(self):
        jid = st.new_job()
        hc.write_json(hc.job_dir(jid) + "/progress.json", {"done": ["databases:d1"]})
        imp = self.start(jid, {"databases": ["d1"]})
        self.assertEqual(poll_items(jid), [("d1", "done", "")])
        imp.run()
        self.assertEqual(poll_items(jid), [("d1", "done", "")])


if __name__ == "__main__":
    unittest.main()
