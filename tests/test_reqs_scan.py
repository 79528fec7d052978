"""Reading a site's requirement files on this server, its candidate roots, and its scan."""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest
import warnings

import hx_reqs as hr

WP = ["curl", "exif", "fileinfo", "gd", "imagick", "intl", "mbstring", "mysqli", "openssl", "zip"]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


class ReadLocalTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def test_reads_the_five_files_in_order(self):
        write(self.path("site", "wp-config.php"), "<?php define('WP_REDIS_HOST', 'x');")
        write(self.path("site", ".env"), "APP_NAME=caf\u00e9\n")
        write(self.path("site", "vendor", "composer", "platform_check.php"), b"bad \xff\xfe byte")
        write(self.path("site", "composer.json"), "")
        write(self.path("site", "wp-content", "object-cache.php"), "redis")
        write(self.path("site", "index.php"), "<?php")
        want = {"composer.json": "", "vendor/composer/platform_check.php": "bad \ufffd\ufffd byte",
                ".env": "APP_NAME=caf\u00e9\n", "wp-content/object-cache.php": "redis",
                "wp-config.php": "<?php define('WP_REDIS_HOST', 'x');"}
        for root in (self.path("site"), self.path("site") + "/", pathlib.Path(self.path("site"))):
            with self.subTest(root=root):
                texts = hr.read_local(root)
                self.assertEqual(texts, want)
                self.assertEqual(list(texts), hr.FILES)

    def test_read_limit_cuts_a_character(self):
        self.assertEqual(hr.MAX_READ, 200000)
        write(self.path("exact", ".env"), "a" * 199998 + "\u00e9")
        write(self.path("over", ".env"), "a" * 199999 + "\u00e9")
        self.assertEqual(hr.read_local(self.path("exact")), {".env": "a" * 199998 + "\u00e9"})
        self.assertEqual(hr.read_local(self.path("over")), {".env": "a" * 199999 + "\ufffd"})

    def test_only_regular_files_count(self):
        root = self.path("site")
        os.makedirs(self.path("site", "composer.json"))   # a directory of that name
        os.mkfifo(self.path("site", ".env"))               # would block an open without O_NONBLOCK
        write(self.path("site", "config", "config.php"), "WP_REDIS_HOST")
        os.symlink("config/config.php", self.path("site", "wp-config.php"))
        os.makedirs(self.path("site", "wp-content"))
        os.symlink(self.path("missing.php"), self.path("site", "wp-content", "object-cache.php"))
        with warnings.catch_warnings(record=True):
            self.assertEqual(hr.read_local(root), {"wp-config.php": "WP_REDIS_HOST"})
        self.assertEqual(hr.read_local(self.path("no-such-dir")), {})

    def test_links_out_of_the_site_and_devices_are_not_opened(self):
        # A link to a device, to a file elsewhere on this server, or out through a folder link.
        root = self.path("site")
        write(self.path("elsewhere", "composer.json"), '{"require": {"php": ">=8.3"}}')
        os.chmod(self.path("elsewhere", "composer.json"), 0o600)
        write(self.path("elsewhere", "composer", "platform_check.php"), "PHP_VERSION_ID >= 80300")
        os.makedirs(self.path("site", "vendor"))
        os.symlink("/dev/ptmx", self.path("site", ".env"))
        os.symlink(self.path("elsewhere", "composer.json"), self.path("site", "composer.json"))
        os.symlink("../../elsewhere/composer", self.path("site", "vendor", "composer"))
        os.makedirs(self.path("site", "wp-content"))
        os.mkfifo(self.path("site", "wp-content", "object-cache.php"))
        write(self.path("site", "wp-config.php"), "<?php")
        for shown in (root, root + "/"):
            with self.subTest(root=shown), warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                self.assertEqual(hr.read_local(shown), {"wp-config.php": "<?php"})
                prefix = root + "/"
                self.assertEqual([(w.category, str(w.message)) for w in caught], [
                    (RuntimeWarning, prefix + "composer.json: a link that leads out of the site, skipped"),
                    (RuntimeWarning, prefix + "vendor/composer/platform_check.php: a link that leads out of the site, "
                                              "skipped"),
                    (RuntimeWarning, prefix + ".env: a link that leads out of the site, skipped"),
                    (RuntimeWarning, prefix + "wp-content/object-cache.php: not a regular file, skipped")])

    def test_unreadable_file_is_left_out(self):
        # Root reads any file, so the reader runs here without the capabilities that let it.
        root = self.path("site")
        write(os.path.join(root, ".env"), "CACHE_DRIVER=redis")
        write(os.path.join(root, "wp-config.php"), "<?php")
        os.chmod(os.path.join(root, ".env"), 0)
        code = "import hx_reqs, sys; sys.stdout.write(repr(sorted(hx_reqs.read_local(%r))))" % root
        out = subprocess.run(["setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--",
                              sys.executable, "-c", code],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual((out.returncode, out.stdout.decode()), (0, "['wp-config.php']"), out.stderr.decode())

    def test_root_must_be_text(self):
        for root in (None, b"/tmp", 5):
            with self.subTest(root=root), self.assertRaises(TypeError):
                hr.read_local(root)


class RootsForTest(unittest.TestCase):
    def site(self, src, run_path=None, app=None):
        site = {"key": "k", "domain": "example.org", "files": {"mode": "local", "src": src}}
        if run_path is not None:
            site["run_path"] = run_path
        if app is not None:
            site["app"] = app
        return site

    def test_roots(self):
        cases = [
            ("/home/u/site", "/", "", ["/home/u/site"]),
            ("/home/u/site/", None, None, ["/home/u/site"]),
            ("/home/u/site", "", None, ["/home/u/site"]),
            ("/home/u/site", "/web", "laravel", ["/home/u/site", "/home/u/site/web"]),
            ("/home/u/public//", "/sub", None, ["/home/u/public", "/home/u/public/sub"]),
            ("/home/u/public", "/", None, ["/home/u/public", "/home/u"]),
            ("/home/u/public/", None, "", ["/home/u/public", "/home/u"]),
            ("/public", None, None, ["/public", "/"]),
            ("/home/u/app", None, "laravel", ["/home/u/app", "/home/u"]),
            ("/home/u/public_html", "/", "wordpress", ["/home/u/public_html"]),
        ]
        for src, run_path, app, roots in cases:
            with self.subTest(src=src, run_path=run_path, app=app):
                self.assertEqual(hr.roots_for(self.site(src, run_path, app)), roots)

    def test_site_without_source_directory(self):
        for site, key in (({"key": "k"}, "files"), ({"files": {"mode": "local"}}, "src")):
            with self.subTest(site=site):
                with self.assertRaises(KeyError) as caught:
                    hr.roots_for(site)
                self.assertEqual(caught.exception.args, (key,))


class ScanSiteTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def test_local_laravel_site_merges_both_roots(self):
        app = os.path.join(self.dir, "app")
        write(os.path.join(app, "composer.json"), '{"require": {"php": "^8.1", "ext-intl": "*"}}')
        write(os.path.join(app, ".env"), "CACHE_DRIVER=redis\n")
        write(os.path.join(app, "public", "wp-config.php"), "define('WP_REDIS_HOST', '127.0.0.1');")
        site = {"key": "k", "app": "laravel", "files": {"mode": "local", "src": os.path.join(app, "public")}}
        need = hr.scan_site(site)
        self.assertEqual(need, {
            "php_min": "81", "exts": ["intl", "redis"], "redis": True,
            "why": ["WordPress object cache uses Redis", "composer.json requires PHP ^8.1", ".env uses Redis"],
            "recommended": ["bcmath", "ctype", "curl", "fileinfo", "mbstring", "openssl", "pdo_mysql",
                            "tokenizer", "xml"]})

    def test_roots_without_files_give_the_application_needs(self):
        empty = os.path.join(self.dir, "empty")
        os.makedirs(empty)
        for mode in ("local", "remote"):
            with self.subTest(mode=mode):
                site = {"key": "k", "app": "wordpress", "files": {"mode": mode, "src": empty}}
                self.assertEqual(hr.scan_site(site), hr.analyse({}, "wordpress"))

    def test_remote_site_uses_the_answer_only(self):
        # Files of the same path on this server are never read for a remote site.
        src = os.path.join(self.dir, "srv", "site")
        write(os.path.join(src, ".env"), "CACHE_DRIVER=redis")
        site = {"key": "k", "app": "wordpress", "run_path": "/web", "files": {"mode": "remote", "src": src + "/"}}
        answer = {src: {"composer.json": '{"require": {"php": ">=7.4"}}'},
                  src + "/web": {"wp-content/object-cache.php": "Redis"},
                  src + "/": {".env": "CACHE_DRIVER=redis"}}
        cases = [
            (None, hr.analyse({}, "wordpress")),
            ({}, hr.analyse({}, "wordpress")),
            ({src + "/": {".env": "CACHE_DRIVER=redis"}}, hr.analyse({}, "wordpress")),
            (answer, {"php_min": "74", "exts": ["redis"], "redis": True,
                      "why": ["composer.json requires PHP >=7.4", "WordPress object cache uses Redis"],
                      "recommended": WP}),
        ]
        for remote_files, need in cases:
            with self.subTest(remote_files=remote_files):
                self.assertEqual(hr.scan_site(site, remote_files), need)
        self.assertEqual(hr.scan_site(site, remote_files=answer), cases[-1][1])

    def test_site_without_mode(self):
        site = {"key": "k", "files": {"src": self.dir}}
        with self.assertRaises(KeyError) as caught:
            hr.scan_site(site)
        self.assertEqual(caught.exception.args, ("mode",))
        with self.assertRaises(KeyError):
            hr.scan_site({"key": "k"})


if __name__ == "__main__":
    unittest.main()
