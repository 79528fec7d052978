"""The import run loop: order, status, progress and resume, the failure of one item, the
web-server test and the final reload."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "import"))

import hx_common as hc  # noqa: E402
import hx_import as hi  # noqa: E402
import import_stand as st  # noqa: E402

LONG_COMMAND = "/usr/bin/php /home/acct/public_html/artisan schedule:run >/dev/null 2>&1"


def manifest():
    return {
        "source": "cpanel",
        "sites": [{"key": "s1", "domain": "Shop.Example.TEST", "docroot_src": "/home/acct/public_html//"},
                  {"key": "s2", "domain": "plain.test"}],
        "databases": [{"key": "d1", "name": "acct_db"}],
        "ftp": [{"key": "f1", "user": "acct_ftp", "site": "Shop.Example.Test"}],
        "cron": [{"key": "c1", "command": LONG_COMMAND}, {"key": "c2", "command": "echo two"}],
        "mailboxes": [{"key": "b1", "address": "info@shop.example.test"}],
        "zones": [{"key": "z1", "domain": "shop.example.test"}],
    }


class Recorder(object):
    """Stands in for the item operations; records each call with the job status at that time."""

    def __init__(self, imp, fail=()):
        self.imp, self.fail, self.calls = imp, set(fail), []
        for op in ("do_sites", "do_databases", "do_ftp", "do_cron", "do_mailbox", "do_zone"):
            setattr(imp, op, self.operation(op))

    def operation(self, op):
        def call(item):
            status = hc.get_status(self.imp.jid)
            self.calls.append((op, item["key"], status.get("progress"), status.get("current")))
            if item["key"] in self.fail:
                raise RuntimeError("boom " + item["key"])
            if op == "do_ftp":
                self.ftp_site_path = self.imp.site_path(item["site"])
        return call


class RunLoopTest(unittest.TestCase):
    def setUp(self):
        st.reset_panel()
        st.set_web_servers(nginx=True, apache=False)
        self.addCleanup(st.set_web_servers, nginx=True, apache=False)

    def importer(self, selection, m=None, progress=None):
        jid = st.new_job()
        if progress is not None:
            hc.write_json(hc.job_dir(jid) + "/progress.json", progress)
        return hi.Importer(jid, m or manifest(), selection, {})

    def test_nothing_chosen(self):
        imp = self.importer({})
        before = hc.get_status(imp.jid)
        report = imp.run()
        self.assertEqual(report, json.loads(json.dumps(hi.Importer(imp.jid, {"source": "x"}, {}, {}).report)))
        self.assertNotIn("current", hc.get_status(imp.jid))
        self.assertEqual(hc.get_status(imp.jid)["state"], before["state"])
        self.assertEqual(st.job_log(imp.jid), [])
        self.assertEqual(len(st.calls("serviceReload")), 1)

    def test_status_failure_and_resume(self):
        # aaPanel holds the site under a directory of its own choosing: that one is used again.
        site_id = st.add_panel_site("shop.example.test", "/www/wwwroot/shop_custom")
        selection = {"sites": ["s1"], "databases": ["d1"], "ftp": ["f1"], "cron": ["c1", "c2"],
                     "mailboxes": ["b1"]}
        imp = self.importer(selection, progress={"done": ["sites:s1"]})
        rec = Recorder(imp, fail={"c1"})
        report = imp.run()
        label = LONG_COMMAND[:40]
        self.assertEqual(rec.calls, [
            ("do_databases", "d1", 16, "databases: acct_db"),
            ("do_ftp", "f1", 33, "ftp: acct_ftp"),
            ("do_cron", "c1", 50, "cron: " + label),
            ("do_cron", "c2", 66, "cron: echo two"),
            ("do_mailbox", "b1", 83, "mailboxes: info@shop.example.test"),
        ])
        # The finished site is registered again, under aaPanel's lower-case name.
        self.assertEqual(imp.site_ids, {"shop.example.test": site_id})
        self.assertEqual(rec.ftp_site_path, "/www/wwwroot/shop_custom")
        self.assertEqual(imp.path_map, [("/home/acct/public_html", "/www/wwwroot/shop_custom")])
        log = st.job_log(imp.jid)
        self.assertEqual(log[0], "ERROR cron " + label + " failed: boom c1")
        self.assertEqual(log[1], "Traceback (most recent call last):")
        self.assertIn("RuntimeError: boom c1", log)
        with open(hc.job_dir(imp.jid) + "/job.log") as f:
            self.assertIn("RuntimeError: boom c1\n\n", f.read())
        self.assertEqual((report["errors"], report["warnings"]), (1, 0))
        self.assertEqual(hc.read_json(imp.progress_file)["done"],
                         ["sites:s1", "databases:d1", "ftp:f1", "cron:c2", "mailboxes:b1"])

        # A repeated import: only the failed item is tried again; the report is this attempt's.
        again = hi.Importer(imp.jid, manifest(), selection, {})
        rec2 = Recorder(again)
        report2 = again.run()
        self.assertEqual([c[:2] for c in rec2.calls], [("do_cron", "c1")])
        self.assertEqual((report2["errors"], report2["warnings"]), (0, 0))
        self.assertEqual(hc.read_json(imp.progress_file)["done"][-1], "cron:c1")

    def test_four_items_progress(self):
        imp = self.importer({"cron": ["c1", "c2"], "zones": ["z1"], "databases": ["d1"]})
        rec = Recorder(imp)
        imp.run()
        self.assertEqual([c[2] for c in rec.calls], [0, 25, 50, 75])
        self.assertEqual(rec.calls[-1][3], "zones: shop.example.test")

    def test_unsaved_progress_counts_as_failure(self):
        imp = self.importer({"databases": ["d1"]})
        Recorder(imp)
        imp.progress_file = "/nonexistent-dir/progress.json"
        report = imp.run()
        self.assertEqual(report["errors"], 1)
        self.assertTrue(st.job_log(imp.jid)[0].startswith("ERROR databases acct_db failed: "))

    def test_web_server_needed_for_sites_only(self):
        st.set_web_servers(nginx=False, apache=False)
        for name, progress in (("fresh", None), ("finished earlier", {"done": ["sites:s2"]})):
            with self.subTest(name):
                imp = self.importer({"sites": ["s2"], "databases": ["d1"]}, progress=progress)
                rec = Recorder(imp)
                with self.assertRaises(Exception) as caught:
                    imp.run()
                self.assertEqual(str(caught.exception),
                                 "No web server installed in aaPanel (install Nginx or Apache first).")
                self.assertEqual(rec.calls, [])
                self.assertEqual(st.calls("serviceReload"), [])
        imp = self.importer({"databases": ["d1"]})
        rec = Recorder(imp)
        imp.run()
        self.assertEqual([c[:2] for c in rec.calls], [("do_databases", "d1")])
        st.set_web_servers(nginx=False, apache=True)
        imp = self.importer({"sites": ["s2"]})
        rec = Recorder(imp)
        imp.run()
        self.assertEqual([c[:2] for c in rec.calls], [("do_sites", "s2")])

    def test_item_without_key_fails_before_anything(self):
        m = manifest()
        m["zones"].append({"domain": "nokey.test"})
        imp = self.importer({"databases": ["d1"]}, m=m)
        rec = Recorder(imp)
        with self.assertRaises(KeyError):
            imp.run()
        self.assertEqual(rec.calls, [])

    def test_operations_change_the_records_in_place(self):
        imp = self.importer({"databases": ["d1"], "cron": ["c1"]})
        report, progress, path_map = imp.report, imp.progress, imp.path_map
        self.assertIs(imp.site_ids, imp.site_ids)

        def do_databases(d):
            imp.report["databases"].append({"name": d["name"], "tables": "2", "users": []})
            imp.progress["created_dbs"].append(d["name"])
            imp.save_progress()
            self.assertEqual(hc.read_json(imp.progress_file)["created_dbs"], ["acct_db"])
            imp.progress["created_dbs"].remove(d["name"])
            imp.progress.setdefault("bm_new_domains", []).append("shop.example.test")
            imp.L("a warning", "warn")
            imp.site_ids["shop.example.test"] = 7

        def do_cron(c):
            imp.path_map.append(("/home/acct", imp.site_path("shop.example.test")))
            imp.report["cron"].append({"schedule": "* * * * *", "command": c["command"]})
            raise RuntimeError("crontab refused")

        imp.do_databases, imp.do_cron = do_databases, do_cron
        imp.site_paths["shop.example.test"] = "/www/wwwroot/shop"
        result = imp.run()
        self.assertIs(result, report)
        self.assertIs(imp.report, report)
        self.assertEqual((report["databases"], report["warnings"], report["errors"]),
                         ([{"name": "acct_db", "tables": "2", "users": []}], 1, 1))
        self.assertEqual(len(report["cron"]), 1)
        self.assertIs(imp.progress, progress)
        expected = {"done": ["databases:d1"], "created_dbs": [], "bm_new_domains": ["shop.example.test"]}
        self.assertEqual(progress, expected)
        self.assertEqual(hc.read_json(imp.progress_file), expected)
        self.assertIs(imp.path_map, path_map)
        self.assertEqual(path_map, [("/home/acct", "/www/wwwroot/shop")])
        self.assertEqual(imp.site_ids, {"shop.example.test": 7})

    def test_values_from_the_source_stay_on_their_line(self):
        # Each holds what would start a line of its own in the log or in its reader.
        values = [("line feed", "a\n[12:00:00] OK    forged", "a\\n[12:00:00] OK    forged"),
                  ("carriage return", "a\rb", "a\\rb"), ("NUL", "a\0b", "a\\x00b"),
                  ("vertical tab and separators", "a\x0b\x1c\x1d\x1e\x7fb", "a\\x0b\\x1c\\x1d\\x1e\\x7fb"),
                  ("unicode line breaks", "a\x85\u2028\u2029b", "a\\x85\\u2028\\u2029b"),
                  ("tab", "a\tb", "a\\tb"), ("plain text", "caf\u00e9 'x' \\n", "caf\u00e9 'x' \\n")]
        for name, value, shown in values:
            with self.subTest(name):
                m = manifest()
                m["mailboxes"] = [{"key": "b1", "address": value}, {"key": "b2", "address": "ok@shop.test"}]
                imp = self.importer({"mailboxes": ["b1", "b2"]}, m=m)

                def do_mailbox(box):
                    if box["key"] == "b1":
                        raise RuntimeError("no mailbox " + box["address"])
                    imp.L("Mailbox " + box["address"] + " imported, was " + value, "ok")

                imp.do_mailbox = do_mailbox
                imp.run()
                with open(hc.job_dir(imp.jid) + "/job.log", encoding="utf-8", newline="") as f:
                    lines = f.read().split("\n")
                stamped = [line for line in lines if line.startswith("[")]
                self.assertEqual([line[11:] for line in stamped], [
                    "ERROR mailboxes " + shown + " failed: no mailbox " + shown,
                    "Traceback (most recent call last):",
                    "OK    Mailbox ok@shop.test imported, was " + shown])
                # The trace keeps its own lines; its error line carries the value escaped.
                self.assertIn("RuntimeError: no mailbox " + shown, lines)
                self.assertEqual(lines[-1], "")
                self.assertEqual(hc.tail_log(imp.jid).count("\n"), len(lines) - 1)

    def test_reload_error_ignored(self):
        imp = self.importer({"databases": ["d1"]})
        Recorder(imp)

        class FailingPublic(object):
            def __getattr__(self, name):
                return getattr(st.public, name)

            def serviceReload(self):
                raise RuntimeError("reload failed")

        imp.public = FailingPublic()
        report = imp.run()
        self.assertEqual(report["errors"], 0)
        self.assertEqual(st.job_log(imp.jid), [])


if __name__ == "__main__":
    unittest.main()
