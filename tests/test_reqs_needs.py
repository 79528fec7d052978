"""What a site needs from PHP and Redis, read from the texts of its requirement files."""
import os
import unittest

import hx_reqs as hr

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "reqs")


def fixture(name):
    with open(os.path.join(FIXTURES, name), encoding="utf-8") as f:
        return f.read()


PLATFORM_81 = fixture("platform_check_81.php")  # as Composer 2 writes it: >= 80100, mbstring, gd
WP = ["curl", "exif", "fileinfo", "gd", "imagick", "intl", "mbstring", "mysqli", "openssl", "zip"]
LARAVEL = ["bcmath", "ctype", "curl", "fileinfo", "mbstring", "openssl", "pdo_mysql", "tokenizer", "xml"]
ENV_REDIS = ".env uses Redis"
WP_REDIS = "WordPress object cache uses Redis"


class ConstantsTest(unittest.TestCase):
    def test_tables(self):
        self.assertEqual(hr.BASELINE, {"wordpress": WP, "laravel": LARAVEL})
        self.assertEqual(hr.CORE, {"core", "date", "filter", "hash", "json", "pcre", "random", "reflection",
                                   "spl", "standard", "libxml", "zlib", "session"})
        self.assertEqual(hr.REDIS_ENV.flags & 0x0A, 0x0A)  # re.I | re.M
        self.assertTrue(hr.REDIS_ENV.search("APP=x\n  Queue_Connection = 'redis\n"))


class VersionRulesTest(unittest.TestCase):
    def test_ver_code(self):
        for major, minor, code in ((8, 1, "81"), (7, 4, "74"), (10, 0, "100"), (8, 10, "810")):
            with self.subTest(major=major, minor=minor):
                self.assertEqual(hr._ver_code(major, minor), code)

    def test_min_from_constraint(self):
        cases = [
            ("^8.1|^8.2", "81"),
            (">=8.3", "83"),
            ("~7.4.0 || ^8.0", "74"),
            ("^8", "80"),
            ("~8", "80"),
            (">= 7", "70"),
            ("*", ""),
            ("", ""),
            (None, ""),
            ("dev-master", ""),
            ("<8.0", "80"),           # the operator is never looked at
            (">7.4", "74"),
            (">=7.2 <8.0", "72"),     # only the first dotted version of an alternative
            ("^7.3 | ^8.0", "73"),
            (">=10.0 || ^9.5", "95"),  # numbers compare as integers, not as text
            ("^8.10 || ^8.9", "89"),
            ("^08.01", "81"),
            ("^\u0668.\u0661", "81"),  # digits of any script, as int() reads them
            (8.1, "81"),              # a number is read in its text form
        ]
        for constraint, code in cases:
            with self.subTest(constraint=constraint):
                self.assertEqual(hr._min_from_constraint(constraint), code)


def composer(require):
    import json
    return json.dumps({"name": "acme/site", "require": require})


class AnalyseTest(unittest.TestCase):
    def test_empty_map_gives_the_application_baseline(self):
        for app, recommended in (("wordpress", WP), ("laravel", LARAVEL), ("", []), ("drupal", [])):
            with self.subTest(app=app):
                need = hr.analyse({}, app)
                self.assertEqual(need, {"php_min": "", "exts": [], "recommended": recommended,
                                        "redis": False, "why": []})
                self.assertEqual(list(need), ["php_min", "exts", "recommended", "redis", "why"])
        self.assertEqual(hr.analyse({})["recommended"], [])

    def test_php_minimum(self):
        cases = [
            ("platform check wins over composer.json",
             {"vendor/composer/platform_check.php": PLATFORM_81, "composer.json": composer({"php": "^7.4"})},
             "81", ["Composer requires PHP 8.1 or newer"]),
            ("composer.json constraint",
             {"composer.json": composer({"php": "~7.4.0 || ^8.0"})},
             "74", ["composer.json requires PHP ~7.4.0 || ^8.0"]),
            ("constraint without a version", {"composer.json": composer({"php": "*"})}, "", []),
            ("number as constraint", {"composer.json": '{"require": {"php": 8.1}}'},
             "81", ["composer.json requires PHP 8.1"]),
            ("six-digit version id", {"vendor/composer/platform_check.php": "PHP_VERSION_ID >= 100200"},
             "102", ["Composer requires PHP 10.2 or newer"]),
            ("empty composer.json", {"composer.json": ""}, "", []),
        ]
        for name, files, php_min, why in cases:
            with self.subTest(name):
                need = hr.analyse(files)
                self.assertEqual((need["php_min"], need["why"]), (php_min, why))

    def test_extensions(self):
        need = hr.analyse({"vendor/composer/platform_check.php": PLATFORM_81,
                           "composer.json": composer({"php": ">=8.0", "ext-GD": "*", "ext-json": "*",
                                                      "ext-Intl": "*", "laravel/framework": "^10"})})
        self.assertEqual(need["exts"], ["gd", "intl", "mbstring"])
        core_only = hr.analyse({"vendor/composer/platform_check.php": "extension_loaded( 'json' ) && "
                                "extension_loaded('SPL')", "composer.json": composer({"ext-json": "*"})})
        self.assertEqual(core_only["exts"], [])

    def test_composer_json_that_ends_its_step(self):
        # Whatever the platform check found stays; no reason 2, and predis is taken as not required.
        env = "CACHE_DRIVER=redis\n"
        for text in ("{not json", "[1, 2]", '{"require": "php >=7"}', '\ufeff{"require": {"php": "^7.0"}}',
                     '{"require": {"php": "^7.0", "predis/predis": "^2"}} trailing'):
            with self.subTest(text=text):
                need = hr.analyse({"vendor/composer/platform_check.php": PLATFORM_81, "composer.json": text,
                                   ".env": env})
                self.assertEqual(need["php_min"], "81")
                self.assertEqual(need["exts"], ["gd", "mbstring", "redis"])
                self.assertEqual(need["why"], ["Composer requires PHP 8.1 or newer", ENV_REDIS])
        # An empty "require" is no error: the rest of the file still counts.
        need = hr.analyse({"composer.json": '{"require": []}', ".env": env})
        self.assertEqual((need["exts"], need["why"]), (["redis"], [ENV_REDIS]))

    def test_laravel_env(self):
        predis = composer({"predis/predis": "^2.0"})
        cases = [
            # .env text, composer.json, redis used, "redis" extension needed
            ("CACHE_DRIVER=redis\n", None, True, True),
            ("CACHE_DRIVER=redis\n", predis, True, False),
            ("CACHE_DRIVER=redis\nREDIS_CLIENT=predis\n", None, True, False),
            ("SESSION_DRIVER=redis\nREDIS_CLIENT=phpredis\n", predis, True, True),
            ("SESSION_DRIVER=redis\nREDIS_CLIENT=\"Predis\"\n", None, True, False),
            ("SESSION_DRIVER=redis\nredis_client=predis\n", None, True, True),  # the client key is case-sensitive
            ('APP_NAME=x\ncache_store = "redis"\n', None, True, True),
            ("  BROADCAST_DRIVER=Redis\n", None, True, True),
            ("QUEUE_CONNECTION=redis-cluster\n", None, True, True),
            ("QUEUE_CONNECTION=redis_cluster\n", None, False, False),  # no word boundary after redis
            ("#CACHE_DRIVER=redis\n", None, False, False),
            ("CACHE_DRIVER=file\nREDIS_HOST=127.0.0.1\n", None, False, False),
            ("APP_KEY=x CACHE_DRIVER=redis\n", None, False, False),
        ]
        for env, composer_json, redis, extension in cases:
            with self.subTest(env=env, predis=composer_json is not None):
                files = {".env": env}
                if composer_json:
                    files["composer.json"] = composer_json
                need = hr.analyse(files, "laravel")
                self.assertEqual(need["redis"], redis)
                self.assertEqual(need["why"], [ENV_REDIS] if redis else [])
                self.assertEqual("redis" in need["exts"], extension)

    def test_wordpress_object_cache(self):
        cases = [
            # object-cache.php, wp-config.php, redis used, "redis" extension needed
            ("<?php // Redis Object Cache drop-in", None, True, True),
            ("<?php /* REDIS */", "define('WP_REDIS_CLIENT', 'predis');", True, False),
            (None, "define( 'WP_REDIS_HOST', '127.0.0.1' );", True, True),
            (None, "define( 'WP_REDIS_CLIENT', \"Credis\" );", True, False),
            (None, "define( 'WP_REDIS_CLIENT', 'phpredis' );", True, True),
            (None, "define( 'wp_redis_host', '127.0.0.1' );", False, False),  # the constant is case-sensitive
            ("<?php // Memcached drop-in", "define('WP_CACHE', true);", False, False),
        ]
        for object_cache, wp_config, redis, extension in cases:
            with self.subTest(object_cache=object_cache, wp_config=wp_config):
                files = {}
                if object_cache is not None:
                    files["wp-content/object-cache.php"] = object_cache
                if wp_config is not None:
                    files["wp-config.php"] = wp_config
                need = hr.analyse(files, "wordpress")
                self.assertEqual(need["redis"], redis)
                self.assertEqual(need["why"], [WP_REDIS] if redis else [])
                self.assertEqual(need["exts"], ["redis"] if extension else [])

    def test_env_and_wordpress_cache_together(self):
        need = hr.analyse({".env": "CACHE_DRIVER=redis", "wp-content/object-cache.php": "redis",
                           "composer.json": composer({"ext-gd": "*"})}, "wordpress")
        self.assertEqual(need["why"], [ENV_REDIS, WP_REDIS])
        self.assertEqual(need["exts"], ["gd", "redis"])
        # A required name is never also recommended.
        self.assertEqual(need["recommended"], [n for n in WP if n != "gd"])

    def test_bad_file_map(self):
        with self.assertRaises(TypeError):
            hr.analyse({".env": None})
        with self.assertRaises(TypeError):
            hr.analyse(["composer.json"])


class MergeTest(unittest.TestCase):
    def need(self, php_min="", exts=(), redis=False, why=(), recommended=()):
        return {"php_min": php_min, "exts": list(exts), "recommended": list(recommended), "redis": redis,
                "why": list(why)}

    def test_merge(self):
        a = self.need("74", ["mbstring"], False, ["r1", "r2"], ["curl", "gd", "zip"])
        b = self.need("81", ["gd", "bcmath"], True, ["r2", "r3"], ["curl", "xml"])
        before = (dict(a), dict(b))
        merged = hr.merge(a, b)
        self.assertEqual(merged, {"php_min": "81", "exts": ["bcmath", "gd", "mbstring"], "redis": True,
                                  "why": ["r1", "r2", "r3"], "recommended": ["curl", "xml", "zip"]})
        self.assertEqual(list(merged), ["php_min", "exts", "redis", "why", "recommended"])
        self.assertEqual((a, b), before)

    def test_php_min_text_order(self):
        for first, second, want in (("74", "81", "81"), ("81", "74", "81"), ("", "80", "80"), ("80", "", "80"),
                                    ("", "", "")):
            with self.subTest(first=first, second=second):
                self.assertEqual(hr.merge(self.need(first), self.need(second))["php_min"], want)

    def test_missing_key(self):
        partial = self.need()
        del partial["why"]
        for a, b in ((partial, self.need()), (self.need(), partial)):
            with self.assertRaises(KeyError) as caught:
                hr.merge(a, b)
            self.assertEqual(caught.exception.args, ("why",))


if __name__ == "__main__":
    unittest.main()
