"""The importer's construction, progress record, log with counts, selection filter and request
builder."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "import"))

import hx_common as hc  # noqa: E402
import hx_import as hi  # noqa: E402
import import_stand as st  # noqa: E402


class ConstructionTest(unittest.TestCase):
    def test_fields_after_construction(self):
        jid = st.new_job()
        manifest, selection, params = {"source": "cpanel"}, {"sites": []}, {"host": "10.0.0.1", "password": "x"}
        imp = hi.Importer(jid, manifest, selection, params)
        self.assertEqual(imp.jid, jid)
        self.assertIs(imp.m, manifest)
        self.assertIs(imp.sel, selection)
        self.assertIs(imp.p, params)
        self.assertIsNone(imp.remote)  # only a Plesk manifest builds a Remote
        self.assertEqual((imp.site_ids, imp.site_paths, imp.path_map), ({}, {}, []))
        self.assertIsNone(imp._bm)
        self.assertEqual(imp.public.__name__, "public")
        self.assertEqual(imp.panelSite.__name__, "panelSite")
        self.assertEqual(imp.progress_file, hc.job_dir(jid) + "/progress.json")
        self.assertEqual(imp.progress, {"done": [], "created_dbs": []})
        self.assertFalse(os.path.exists(imp.progress_file))
        self.assertFalse(hasattr(imp, "_php"))
        self.assertEqual(json.dumps(imp.report),
                         '{"sites": [], "databases": [], "ftp": [], "cron": [], "mail": [], "zones": [], '
                         '"errors": 0, "warnings": 0, "passwords": []}')
        self.assertEqual(hi.WWWROOT, "/www/wwwroot")
        self.assertEqual(list(hi.TEXT_EXT), [".php", ".ini", ".json", ".yml", ".yaml", ".env", ".conf",
                                             ".htaccess", ".xml", ".txt", ".inc", ".cfg"])

    def test_plesk_builds_remote(self):
        src = {"host": "127.0.0.1", "port": "2222", "user": "admin", "password": "pw"}
        imp = hi.Importer(st.new_job(), {"source": "plesk"}, {}, src)
        self.assertIsInstance(imp.remote, hc.Remote)
        self.assertEqual((imp.remote.host, imp.remote.port, imp.remote.user), ("127.0.0.1", 2222, "admin"))
        with self.assertRaises(Exception) as caught:
            hi.Importer(st.new_job(), {"source": "plesk"}, {}, {"host": "bad host"})
        self.assertEqual(str(caught.exception), "Invalid host")

    def test_construction_errors(self):
        with self.assertRaises(KeyError) as caught:
            hi.Importer(st.new_job(), {"sites": []}, {}, {})
        self.assertEqual(str(caught.exception), "'source'")
        with self.assertRaises(Exception) as caught:
            hi.Importer("../etc", {"source": "cpanel"}, {}, {})
        self.assertEqual(str(caught.exception), "bad job id")

    def test_progress_file_read(self):
        cases = [
            ("missing", None, {"done": [], "created_dbs": []}),
            ("empty object", "{}", {"done": [], "created_dbs": []}),
            ("null", "null", {"done": [], "created_dbs": []}),
            ("unreadable", "{not json", {"done": [], "created_dbs": []}),
            ("kept keys", '{"done": ["sites:s1"], "bm_new_domains": ["a.test"], "x": 1}',
             {"done": ["sites:s1"], "bm_new_domains": ["a.test"], "x": 1, "created_dbs": []}),
        ]
        for name, content, expected in cases:
            with self.subTest(name):
                jid = st.new_job()
                path = hc.job_dir(jid) + "/progress.json"
                if content is not None:
                    with open(path, "w") as f:
                        f.write(content)
                imp = hi.Importer(jid, {"source": "cpanel"}, {}, {})
                self.assertEqual(imp.progress, expected)
                imp.save_progress()
                with open(path) as f:
                    text = f.read()
                self.assertEqual(json.loads(text), expected)
                self.assertEqual(text, json.dumps(expected, indent=1))
                self.assertFalse(os.path.exists(path + ".tmp"))

    def test_save_progress_failure_propagates(self):
        imp = hi.Importer(st.new_job(), {"source": "cpanel"}, {}, {})
        imp.progress_file = "/nonexistent-dir/progress.json"
        with self.assertRaises(OSError):
            imp.save_progress()


class LogTest(unittest.TestCase):
    def test_levels_and_counts(self):
        jid = st.new_job()
        imp = hi.Importer(jid, {"source": "cpanel"}, {}, {})
        imp.L("plain")
        imp.L("fine", "ok")
        imp.L("careful", level="warn")
        imp.L("careful again", "warn")
        imp.L("broken", "err")
        self.assertEqual(st.job_log(jid), ["plain", "OK    fine", "WARN  careful", "WARN  careful again",
                                           "ERROR broken"])
        self.assertEqual((imp.report["errors"], imp.report["warnings"]), (1, 2))


class ChosenTest(unittest.TestCase):
    def setUp(self):
        self.manifest = {"source": "cpanel",
                         "sites": [{"key": "s1"}, {"key": "s2"}, {"key": "s3"}],
                         "zones": [{"key": "z1"}]}

    def chosen(self, selection, kind, manifest=None):
        imp = hi.Importer(st.new_job(), manifest or self.manifest, selection, {})
        return [item["key"] for item in imp.chosen(kind)]

    def test_selection_filter(self):
        cases = [
            ("manifest order, unknown ignored", {"sites": ["s3", "s1", "s9", "s1"]}, "sites", ["s1", "s3"]),
            ("kind not in selection", {"sites": ["s1"]}, "zones", []),
            ("empty list", {"zones": []}, "zones", []),
            ("null list", {"zones": None}, "zones", []),
            ("kind not in manifest", {"cron": ["c1"]}, "cron", []),
        ]
        for name, selection, kind, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.chosen(selection, kind), expected)

    def test_item_without_key(self):
        manifest = {"source": "cpanel", "ftp": [{"key": "f1"}, {"user": "nokey"}]}
        for selection in ({"ftp": ["f1"]}, {}):
            with self.subTest(selection=selection):
                with self.assertRaises(KeyError) as caught:
                    self.chosen(selection, "ftp", manifest)
                self.assertEqual(str(caught.exception), "'key'")


class GetTest(unittest.TestCase):
    def test_request_object(self):
        imp = hi.Importer(st.new_job(), {"source": "cpanel"}, {}, {})
        get = imp.get(b="2", a=1)
        self.assertIsInstance(get, imp.public.dict_obj)
        self.assertEqual(list(vars(get).items()), [("b", "2"), ("a", 1)])
        self.assertEqual(vars(imp.get()), {})


if __name__ == "__main__":
    unittest.main()
