"""The website import of one site: the existing-site test, the PHP choice and its warnings, the
target directory and its clean-up; installed_php, pick_php and site_path."""
import os
import subprocess
import sys
import types
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "import"))

import hx_common as hc  # noqa: E402
import hx_import as hi  # noqa: E402
import import_stand as st  # noqa: E402


class SiteTestCase(unittest.TestCase):
    def setUp(self):
        st.reset_panel()
        self.created = []

    def importer(self, sites=(), php=None, jid=None):
        m = {"source": "cpanel", "sites": list(sites)}
        imp = hi.Importer(jid or st.new_job(), m, {"sites": [s["key"] for s in sites]}, {})
        if php is not None:
            imp._php = php
        return imp

    def record_creation(self, imp, fail=None, register=False):
        def create(s, domain, path, php):
            self.created.append((domain, path, php))
            if register:
                st.add_panel_site(domain, path)
            if fail:
                raise fail
        imp._create_site = create

    def warnings(self, imp):
        return [line[6:] for line in st.job_log(imp.jid) if line.startswith("WARN  ")]


class PhpChoiceTest(SiteTestCase):
    def test_choice_and_warnings(self):
        d = "php.test"
        cases = [
            (["74", "80"], "81", "", "80", [d + ": PHP 81 is not installed, using PHP 80"]),
            (["74", "80", "82"], "74", "81", "82",
             [d + ": source used PHP 74, but its Composer packages need 8.1 or newer; using PHP 82"]),
            (["74"], "74", "81", "74",
             [d + ": needs PHP 8.1 or newer, but the newest installed is 74; the site may not run until you install it"]),
            (["74", "80"], "83", "81", "80",
             [d + ": needs PHP 8.1 or newer, but the newest installed is 80; the site may not run until you install it",
              d + ": PHP 83 is not installed, using PHP 80"]),
            ([], "82", "", "00", [d + ": PHP 82 is not installed, using PHP 00"]),
            ([], "", "", "00", []),
            ([], None, "81", "00", []),
            (["80", "74"], "80", "", "80", []),
        ]
        for installed, source, minimum, expected, warnings in cases:
            with self.subTest(installed=installed, source=source, minimum=minimum):
                st.reset_panel()
                self.created = []
                site = st.site_entry("s1", d, "/nonexistent", php=source, needs={"php_min": minimum})
                imp = self.importer([site], php=installed)
                self.record_creation(imp)
                imp.do_sites(site)
                self.assertEqual(self.created, [(d, "/www/wwwroot/" + d, expected)])
                self.assertEqual(self.warnings(imp), warnings)

    def test_copying_line(self):
        for size, shown in ((12, "12"), (None, "?")):
            with self.subTest(size=size):
                st.reset_panel()
                site = st.site_entry("s1", "size.test", "/nonexistent", needs=None)
                if size is None:
                    del site["size_mb"]
                else:
                    site["size_mb"] = size
                imp = self.importer([site], php=["80"])
                self.record_creation(imp)
                imp.do_sites(site)
                self.assertEqual(st.job_log(imp.jid), ["size.test: copying files (%s MB) ..." % shown])


class DomainAndDirectoryTest(SiteTestCase):
    def test_domain_must_be_plain_host_name(self):
        for domain in ("", "a/b.test", "a b.test", "a..b.test", "...", ".a.test", "a.test.", "a.*.test",
                       "x.test\n", "../etc", None, 42):
            with self.subTest(domain=domain):
                site = st.site_entry("s1", domain, "/nonexistent")
                imp = self.importer([site], php=["80"])
                self.record_creation(imp)
                with self.assertRaises(Exception) as caught:
                    imp.do_sites(site)
                self.assertIn(str(domain), str(caught.exception))
                self.assertEqual(os.listdir(st.WWWROOT), [])
                self.assertEqual(self.created, [])
        site = st.site_entry("s1", "*.wild.test", "/nonexistent")
        imp = self.importer([site], php=["80"])
        self.record_creation(imp)
        imp.do_sites(site)
        self.assertEqual(self.created, [("*.wild.test", "/www/wwwroot/*.wild.test", "80")])

    def test_existing_site_keeps_its_own_directory(self):
        site_id = st.add_panel_site("exist.test", "/www/wwwroot/custom_dir")
        for domain in ("exist.test", "Exist.TEST"):
            with self.subTest(domain=domain):
                site = st.site_entry("s1", domain, "/nonexistent")
                imp = self.importer([site], php=["80"])
                self.record_creation(imp)
                imp.do_sites(site)
                self.assertEqual(self.created, [])
                self.assertEqual(self.warnings(imp),
                                 ["Site exist.test already exists in aaPanel, skipped (files not touched)"])
                self.assertEqual(imp.site_ids, {"exist.test": site_id})
                # The directory aaPanel has for the site, not one guessed from its name.
                self.assertEqual(imp.site_paths, {"exist.test": "/www/wwwroot/custom_dir"})
                self.assertEqual(imp.site_path(domain), "/www/wwwroot/custom_dir")
                self.assertEqual((imp.path_map, imp.report["sites"]), ([], []))
                self.assertEqual(os.listdir(st.WWWROOT), [])

    def test_target_directory(self):
        path = "/www/wwwroot/dir.test"
        site = st.site_entry("s1", "dir.test", "/nonexistent")
        os.makedirs(path)
        imp = self.importer([site], php=["80"])
        self.record_creation(imp)
        imp.do_sites(site)  # an empty directory is used
        self.assertEqual(len(self.created), 1)
        with open(path + "/.hidden", "w") as f:
            f.write("x")
        with self.assertRaises(Exception) as caught:
            imp.do_sites(site)
        self.assertEqual(str(caught.exception),
                         path + " already exists and is not empty; move it away or delete it first")
        self.assertEqual(os.listdir(path), [".hidden"])
        self.assertEqual(len(self.created), 1)

    def test_folder_of_a_killed_copy_is_resumed(self):
        path = "/www/wwwroot/resume.test"
        site = st.site_entry("s1", "resume.test", "/nonexistent")
        imp = self.importer([site], php=["80"])
        at_kill = {}

        def copy_then_killed(s, domain, path, php):
            with open(path + "/index.php", "w") as f:
                f.write("part")
            # What a SIGKILL here would leave: the progress record on disk as it is now.
            at_kill.update(hc.read_json(imp.progress_file))
            raise KeyboardInterrupt
        imp._create_site = copy_then_killed
        with self.assertRaises(KeyboardInterrupt):
            imp.do_sites(site)
        self.assertEqual(at_kill["site_dirs"], [path])
        # The kill ran no clean-up: the part-filled folder, with the temporary file of the copy
        # that was under way, and that record are what the retry finds.
        os.makedirs(path + "/img", exist_ok=True)
        for name in ("index.php", "img/.logo.png.Xy12Ab", "img/.keep.png.x", ".env"):
            with open(os.path.join(path, name), "w") as f:
                f.write("part")
        # And the link that was taking another's place, beside one whose name is not of that form.
        os.symlink("../index.php", path + "/img/.hx-link-0123456789ab")
        os.symlink("../index.php", path + "/img/.hx-link-0123456789")
        hc.write_json(imp.progress_file, at_kill)
        again = self.importer([site], php=["80"], jid=imp.jid)
        self.record_creation(again, register=True)
        again.do_sites(site)
        self.assertEqual(self.created, [("resume.test", path, "80")])
        self.assertEqual(sorted(os.listdir(path)), [".env", "img", "index.php"])
        self.assertEqual(sorted(os.listdir(path + "/img")), [".hx-link-0123456789", ".keep.png.x"])
        self.assertEqual(hc.read_json(imp.progress_file)["site_dirs"], [])

    def test_a_leftover_that_cannot_be_removed_is_a_warning(self):
        path = "/www/wwwroot/stuck.test"
        site = st.site_entry("s1", "stuck.test", "/nonexistent")
        jid = st.new_job()
        hc.write_json(hc.job_dir(jid) + "/progress.json", {"site_dirs": [path]})
        st.write_tree(path, {"index.php": "part", ".a.php.Xy12Ab": "part", "sub/.b.php.Zz34Cd": "part"})
        leftover = path + "/sub/.b.php.Zz34Cd"
        subprocess.check_call(["chattr", "+i", leftover])
        self.addCleanup(subprocess.call, ["chattr", "-i", leftover])
        imp = self.importer([site], php=["80"], jid=jid)
        self.record_creation(imp, register=True)
        imp.do_sites(site)
        self.assertEqual(len(self.created), 1)
        self.assertFalse(os.path.exists(path + "/.a.php.Xy12Ab"))
        self.assertEqual(self.warnings(imp), [
            "stuck.test: the interrupted copy's unfinished files could not all be removed (1 failure(s)): "
            "[Errno 1] Operation not permitted: '%s'" % leftover])

    def test_clean_up_after_failed_creation(self):
        path = "/www/wwwroot/fail.test"
        site = st.site_entry("s1", "fail.test", "/nonexistent")
        for name, existed, register in (("before AddSite", False, False), ("before AddSite, dir existed", True, False),
                                        ("after AddSite", False, True)):
            with self.subTest(name):
                st.reset_panel()
                if existed:
                    os.makedirs(path)
                imp = self.importer([site], php=["80"])
                error = ValueError("copy broke")
                self.record_creation(imp, fail=error, register=register)
                with self.assertRaises(ValueError) as caught:
                    imp.do_sites(site)
                self.assertIs(caught.exception, error)
                self.assertEqual(os.path.isdir(path), register)

    @unittest.skipUnless(os.environ.get("HX_STAND"), "mounts inside the stand's machine")
    def test_a_folder_that_cannot_all_be_removed_stays_ours(self):
        # A mount inside is not entered: the folder stays, said in the log and kept in the job's
        # record, so that the next attempt may fill it rather than refuse it.
        path = "/www/wwwroot/mount.test"
        site = st.site_entry("s1", "mount.test", "/nonexistent")
        imp = self.importer([site], php=["80"])

        def mount_then_fail(s, domain, path, php):
            os.makedirs(path + "/mnt")
            subprocess.check_call(["mount", "-t", "tmpfs", "tmpfs", path + "/mnt"])
            self.addCleanup(subprocess.call, ["umount", "-l", path + "/mnt"])
            raise ValueError("copy broke")
        imp._create_site = mount_then_fail
        with self.assertRaises(ValueError):
            imp.do_sites(site)
        self.assertTrue(os.path.isdir(path + "/mnt"))
        self.assertEqual(hc.read_json(imp.progress_file)["site_dirs"], [path])
        warnings = [line for line in st.job_log(imp.jid) if line.startswith("WARN  mount.test: the failed site's folder")]
        self.assertEqual(len(warnings), 1, st.job_log(imp.jid))


class PhpListTest(SiteTestCase):
    def test_installed_php_from_panel(self):
        imp = self.importer()

        class Answers(object):
            def GetPHPVersion(self, get):
                return [{"version": "00"}, {"version": "74"}, {"version": "other"}, {"version": "82"}]

        imp.panelSite = types.SimpleNamespace(panelSite=Answers)
        self.assertEqual(imp.installed_php(), ["74", "82"])

    def test_installed_php_fallback(self):
        imp = self.importer()

        class Broken(object):
            def GetPHPVersion(self, get):
                raise RuntimeError("panel broke")

        class Odd(object):
            def GetPHPVersion(self, get):
                return [{"name": "no version"}]

        os.makedirs("/www/server/php/not-a-version", exist_ok=True)
        listed = [n for n in os.listdir("/www/server/php") if n.isdigit()]
        for fake in (Broken, Odd):
            with self.subTest(fake.__name__):
                imp.panelSite = types.SimpleNamespace(panelSite=fake)
                self.assertEqual(imp.installed_php(), listed)
        os.rename("/www/server/php", "/www/server/php.away")
        try:
            self.assertEqual(imp.installed_php(), [])
        finally:
            os.rename("/www/server/php.away", "/www/server/php")

    def test_do_sites_fills_php_once(self):
        site = st.site_entry("s1", "once.test", "/nonexistent", php="")
        imp = self.importer([site])
        calls = []
        imp.installed_php = lambda: calls.append(1) or ["81"]
        self.record_creation(imp)
        imp.do_sites(site)
        st.reset_panel()
        imp.do_sites(site)
        self.assertEqual((calls, imp._php), ([1], ["81"]))
        self.assertEqual([c[2] for c in self.created], ["81", "81"])

    def test_pick_php(self):
        imp = self.importer()
        cases = [("", ["80", "74"], "74"), (None, ["80", "74"], "74"), ("81", ["74", "80"], "80"),
                 ("73", ["74", "80"], "74"), ("83", ["74", "80"], "80"), ("80", ["74", "80"], "80"),
                 ("74", [], "00")]
        for want, have, expected in cases:
            with self.subTest(want=want, have=have):
                self.assertEqual(imp.pick_php(want, have), expected)


class SitePathTest(SiteTestCase):
    def test_site_path(self):
        st.add_panel_site("panel.test", "/www/wwwroot/panel_dir")
        public = st.public
        public.M("sites").add("name,path", ("nopath.test", ""))
        imp = self.importer()
        imp.site_paths = {"mine.test": "/www/wwwroot/mine.test"}
        cases = [("mine.test", "/www/wwwroot/mine.test"), ("panel.test", "/www/wwwroot/panel_dir"),
                 ("nopath.test", None), ("unknown.test", None)]
        for domain, expected in cases:
            with self.subTest(domain=domain):
                self.assertEqual(imp.site_path(domain), expected)


if __name__ == "__main__":
    unittest.main()
