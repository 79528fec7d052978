"""This server against a site's needs: installed PHP versions, their extensions, Redis, the PHP
version a site gets and its check.

The target carries aaPanel's PHP layout from the stand's tree: 74 and 80 are stand-in
executables with fixed `php -m` listings, 82 is Debian's real PHP, 81 has no bin/php and 82.bak
is not a version code.
"""
import os
import shutil
import unittest

import standlib

if not standlib.in_stand():
    raise unittest.SkipTest("runs inside the test stand only")

import hx_reqs as hr  # noqa: E402

PHP = "/www/server/php"
REDIS = "/www/server/redis"
LISTING_74 = {"core", "date", "mysqli", "opcache"}


def install_php(code, script, mode=0o755):
    """A stand-in PHP of this run; removed again when the test ends."""
    path = os.path.join(PHP, code, "bin", "php")
    os.makedirs(os.path.dirname(path))
    with open(path, "w") as f:
        f.write(script)
    os.chmod(path, mode)
    return os.path.join(PHP, code)


def counting_php(code):
    """A stand-in that notes every run in its directory's file "runs" and lists Core and gd."""
    log = os.path.join(PHP, code, "runs")
    return install_php(code, "#!/bin/sh\necho run >> %s\nprintf 'Core\\ngd\\n'\n" % log), log


def runs(log):
    if not os.path.exists(log):
        return 0
    with open(log) as f:
        return len(f.read().split())


class InstalledPhpTest(unittest.TestCase):
    def test_installed_versions(self):
        self.assertEqual(hr.installed_php(), ["74", "80", "82"])

    def test_without_php_directory(self):
        os.rename(PHP, PHP + ".away")
        self.addCleanup(os.rename, PHP + ".away", PHP)
        self.assertEqual(hr.installed_php(), [])
        with open(PHP, "w"):
            pass  # a file in its place is no directory either
        self.addCleanup(os.unlink, PHP)
        self.assertEqual(hr.installed_php(), [])


class PhpModulesTest(unittest.TestCase):
    def test_stand_in_listing(self):
        # Headings, blank lines, blanks around names, "Zend OPcache" twice, exit status 255.
        mods = hr.php_modules("74")
        self.assertIsInstance(mods, set)
        self.assertEqual(mods, LISTING_74)

    def test_real_php(self):
        mods = hr.php_modules("82")
        self.assertTrue({"core", "date", "pcre", "standard"} <= mods, mods)
        self.assertEqual([m for m in mods if m != m.lower() or m.startswith("[") or not m], [])
        self.assertNotIn("zend opcache", mods)

    def test_cache_is_filled_in_place(self):
        top, log = counting_php("85")
        self.addCleanup(shutil.rmtree, top)
        cache = {}
        first = hr.php_modules("85", cache)
        self.assertEqual(first, {"core", "gd"})
        self.assertIs(cache["85"], first)
        self.assertIs(hr.php_modules("85", cache), first)
        self.assertEqual(runs(log), 1)
        self.assertEqual(hr.php_modules("85"), {"core", "gd"})  # no cache: listed again
        self.assertEqual(runs(log), 2)
        # What the caller put in the cache is taken as it stands.
        kept = {"sentinel"}
        self.assertIs(hr.php_modules("74", {"74": kept}), kept)

    def test_missing_executable_gives_and_caches_an_empty_set(self):
        cache = {}
        for code in ("81", "99"):
            with self.subTest(code=code):
                self.assertEqual(hr.php_modules(code, cache), set())
                self.assertEqual(cache[code], set())

    def test_executable_that_cannot_start(self):
        self.addCleanup(shutil.rmtree, install_php("86", "#!/bin/sh\necho Core\n", mode=0o644))
        with self.assertRaises(PermissionError):
            hr.php_modules("86")


class RedisTest(unittest.TestCase):
    def test_redis_server_file(self):
        self.assertFalse(os.path.exists(REDIS))
        self.assertFalse(hr.redis_installed())
        self.addCleanup(shutil.rmtree, REDIS)
        for sub in ("bin", "src"):
            with self.subTest(sub=sub):
                path = os.path.join(REDIS, sub, "redis-server")
                os.makedirs(os.path.dirname(path))
                open(path, "w").close()  # existence alone counts, not being runnable
                self.assertTrue(hr.redis_installed())
                shutil.rmtree(os.path.join(REDIS, sub))
                self.assertFalse(hr.redis_installed())


class PickPhpTest(unittest.TestCase):
    def test_pick(self):
        cases = [
            (None, ["74", "80", "82"], "", "74"),
            ("", ["74", "80", "82"], None, "74"),
            ("80", ["74", "80", "82"], "", "80"),
            ("81", ["74", "80", "82"], "", "82"),
            ("83", ["74", "80", "82"], "", "82"),
            ("74", ["74", "82"], "80", "82"),
            ("82", ["74", "82"], "74", "82"),
            (None, ["74", "80"], "81", "80"),
            ("56", ["82", "74"], None, "74"),
            ("80", [], "74", "00"),
            ("80", None, "", "00"),
        ]
        for want, have, php_min, code in cases:
            with self.subTest(want=want, have=have, php_min=php_min):
                self.assertEqual(hr.pick_php(want, have, php_min), code)
        self.assertEqual(hr.pick_php("81", ["74", "80", "82"]), "82")


class CheckTest(unittest.TestCase):
    KEYS = ["php", "php_min", "why", "php_too_old", "missing", "recommended_missing", "redis_server_missing",
            "installable"]

    def need(self, php_min="", exts=(), recommended=(), redis=False, why=()):
        return {"php_min": php_min, "exts": list(exts), "redis": redis, "why": list(why),
                "recommended": list(recommended)}

    def test_site_without_needs(self):
        for site in ({"php": "74"}, {"php": "74", "needs": None}, {"php": "74", "needs": {}}):
            with self.subTest(site=site):
                self.assertIsNone(hr.check(site, ["74"]))

    def test_check_against_listings(self):
        site = {"php": "74", "needs": self.need("", ["gd", "imagick", "mysqli"], ["redis", "intl", "opcache"],
                                                why=["r"])}
        result = hr.check(site, hr.installed_php())
        self.assertEqual(list(result), self.KEYS)
        self.assertEqual(result, {"php": "74", "php_min": "", "why": ["r"], "php_too_old": False,
                                  "missing": ["gd", "imagick"], "recommended_missing": ["redis", "intl"],
                                  "redis_server_missing": False, "installable": ["imagick", "redis"]})

    def test_wordpress_site_on_stand_in_80(self):
        need = hr.analyse({"wp-config.php": "define('WP_REDIS_HOST', '127.0.0.1');"}, "wordpress")
        result = hr.check({"php": "80", "needs": need}, ["74", "80", "82"])
        self.assertEqual(result["php"], "80")
        self.assertEqual(result["missing"], [])
        self.assertEqual(result["recommended_missing"], ["exif", "fileinfo", "imagick"])
        self.assertEqual(result["installable"], ["exif", "fileinfo", "imagick"])
        self.assertTrue(result["redis_server_missing"])
        self.assertEqual(result["why"], ["WordPress object cache uses Redis"])

    def test_php_too_old(self):
        cases = [
            (self.need("81"), ["80"], "80", True),
            (self.need("81"), [], "00", True),
            (self.need("", ["gd"]), [], "00", False),
            (self.need("80"), ["74", "80"], "80", False),
            (self.need("81"), ["74", "80"], "80", True),
        ]
        for need, have, php, too_old in cases:
            with self.subTest(need=need, have=have):
                result = hr.check({"needs": need}, have)
                self.assertEqual((result["php"], result["php_too_old"]), (php, too_old))
        # No PHP: every required extension is missing.
        self.assertEqual(hr.check({"needs": self.need("", ["gd", "redis"])}, [])["missing"], ["gd", "redis"])

    def test_needs_with_missing_keys(self):
        result = hr.check({"needs": {"redis": True}}, ["74"])
        self.assertEqual(result, {"php": "74", "php_min": "", "why": [], "php_too_old": False, "missing": [],
                                  "recommended_missing": [], "redis_server_missing": True, "installable": []})

    def test_redis_server_missing(self):
        need = self.need(redis=True)
        self.assertTrue(hr.check({"needs": need}, ["74"])["redis_server_missing"])
        path = os.path.join(REDIS, "src", "redis-server")
        os.makedirs(os.path.dirname(path))
        self.addCleanup(shutil.rmtree, REDIS)
        open(path, "w").close()
        self.assertFalse(hr.check({"needs": need}, ["74"])["redis_server_missing"])
        self.assertFalse(hr.check({"needs": self.need()}, ["74"])["redis_server_missing"])

    def test_cache_serves_one_request(self):
        top, log = counting_php("87")
        self.addCleanup(shutil.rmtree, top)
        have = ["74", "87"]
        cache = {}
        sites = [{"php": "87", "needs": self.need("", ["gd", "intl"])},
                 {"php": "87", "needs": self.need("", ["redis"])},
                 {"php": "74", "needs": self.need("", ["gd"])},
                 {"php": "87", "needs": self.need("87", ["gd"])}]
        results = [hr.check(site, have, cache) for site in sites]
        self.assertEqual([r["missing"] for r in results], [["intl"], ["redis"], ["gd"], []])
        self.assertEqual(runs(log), 1)
        self.assertEqual(cache, {"87": {"core", "gd"}, "74": LISTING_74})
        self.assertEqual(hr.check(sites[0], have, cache=cache)["php"], "87")
        self.assertEqual(runs(log), 1)

    def test_listing_that_cannot_start_is_not_caught(self):
        self.addCleanup(shutil.rmtree, install_php("88", "#!/bin/sh\n", mode=0o600))
        with self.assertRaises(OSError):
            hr.check({"php": "88", "needs": self.need("", ["gd"])}, ["88"], {})


if __name__ == "__main__":
    unittest.main()
