"""The cPanel module's frame and its readers of cPanel's own files: _kv and _yaml."""
import json
import os
import resource
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "fixtures", "cpanel"))

import hx_cpanel as cp  # noqa: E402
import make_cpmove  # noqa: E402
import standlib  # noqa: E402

# Debian's PyYAML in its pure-Python form is the reference for what a safe loader gives.
sys.path.append("/usr/lib/python3/dist-packages")
import yaml  # noqa: E402


def reference(data):
    try:
        value = yaml.load(data.decode("utf-8"), Loader=yaml.SafeLoader)
    except Exception:
        return {}
    return value if value else {}


class ModuleTest(unittest.TestCase):
    def test_frame(self):
        self.assertEqual(cp.__doc__, "cPanel source: list accounts over SSH, fetch pkgacct archives, "
                                     "parse cpmove backups into a manifest.")
        self.assertEqual(cp.KNOWN_HOME, {
            "public_html", "www", "mail", "etc", "tmp", "logs", "ssl", "access-logs", "public_ftp", "perl5",
            "cache", "lscache", "cpanel3-skel", "quarantine", "softaculous_backups", "nodevenv", "virtualenv"})


class ReaderCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def file(self, data, name="f"):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        return path


class KvTest(ReaderCase):
    def test_lines(self):
        cases = [
            ("DNS=a.test\nUSER=u\n", {"DNS": "a.test", "USER": "u"}),
            ("#DNS=x\n  #KEY=v\n", {"  #KEY": "v"}),
            ("KEY = value \n", {"KEY ": " value "}),
            ("A=b=c\nE=\n", {"A": "b=c", "E": ""}),
            ("A=1\r\nB=2\rC=3", {"A": "1", "B": "2", "C": "3"}),
            ("A=1\nA=2\n", {"A": "2"}),
            ("no separator\n\nD=\xe9\n", {"D": "\xe9"}),
            (b"D=\xff\xfex\n", {"D": "\ufffd\ufffdx"}),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(cp._kv(self.file(text)), expected)

    def test_missing_and_unreadable(self):
        self.assertEqual(cp._kv(os.path.join(self.tmp, "none")), {})
        os.symlink(os.path.join(self.tmp, "none"), os.path.join(self.tmp, "dangling"))
        self.assertEqual(cp._kv(os.path.join(self.tmp, "dangling")), {})
        with self.assertRaises(IsADirectoryError):
            cp._kv(self.tmp)


class YamlTest(ReaderCase):
    def test_same_values_as_a_safe_loader(self):
        documents = [
            "main_domain: a.test\naddon_domains:\n  shop.test: shop.a.test\nparked_domains:\n  - p.test\n"
            "sub_domains: []\n",
            "documentroot: /home/u/public_html\nserveralias: www.a.test   mail.a.test\nphpversion: ea-php81\n",
            "a: 1\nb: 1.5\nc: yes\nd: ~\ne: 2024-01-02\nf: 2001-12-14 21:59:43.10 -5\ng: 0x1F\nh: 017\n"
            "i: 1_000\nj: 1:30\nk: -.inf\nl: 'quoted: yes'\nm: [a, b]\nn: {x: 1}\no: 1e5\np: 1.5e+3\nq: +12\n"
            "r: 0b101\ns: Off\nt: ''\nu: \"2024-01-02\"\nv: null\nw: 2001-12-14t21:59:43Z\nx: 8.1\ny: 1.\n",
            "base: &b {a: 1, b: 2}\nm:\n  <<: *b\n  b: 3\nn:\n  <<: [{c: 1}, {c: 2, d: 2}]\n",
            "a: 1\na: 2\nb: 3\n",
            "1: one\n2.5: two\ntrue: three\n~: four\n",
            "a: |\n  x\n  y\nb: >\n  folded\n  text\n",
            "", "--- ~\n", "[]\n", "- one\n", "0\n", "false\n", "plain text\n", "{}\n", "--- {a: 1}\n...\n",
            "---\na: 1\n---\nb: 2\n",
            "a: [1, 2\n",
            "a: !foo x\n",
            "a: !!python/object:os.system x\n",
            "a: 2024-02-30\n",
            "key: =\n",
            "a: \x01\n",
            "a: !!str 12\nb: !!int '7'\nc: !!float '2'\n",
            "a: 123456789012345678901234567890\n",
            "a: ._1\nb: .5_0\n=: 1\n",
            "a: &x 2024-01-02\nb: *x\nc: [*x, &y [*y]]\n",
        ]
        for text in documents:
            with self.subTest(text=text):
                data = text.encode()
                got, want = cp._yaml(self.file(data)), reference(data)
                self.assertEqual(repr(got), repr(want))

    def test_failures_are_an_empty_mapping(self):
        self.assertEqual(cp._yaml(os.path.join(self.tmp, "none")), {})
        self.assertEqual(cp._yaml(self.tmp), {})
        self.assertEqual(cp._yaml(self.file(b"a: \xff\n")), {})


# Runs one call in a child with bounded time and memory, so that a reader that hangs or floods
# fails the test instead of the test run. Prints the call's repr, or its OSError, and its time.
PROBE = """
import json, sys, time
import hx_cpanel as cp
start = time.monotonic()
try:
    value = repr(eval(sys.argv[1]))
except OSError as e:
    value = "%s(%d)" % (type(e).__name__, e.errno)
print(json.dumps({"value": value, "seconds": time.monotonic() - start}))
"""


def limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))


def probe(call):
    done = subprocess.run([sys.executable, "-c", PROBE, call], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=60, preexec_fn=limit_memory)
    if done.returncode != 0:
        raise AssertionError("%s failed: %s" % (call, done.stderr.decode(errors="replace")[-2000:]))
    return json.loads(done.stdout.decode())


def zero_device(path):
    os.mknod(path, stat.S_IFCHR | 0o644, os.makedev(1, 5))


def too_large(path):
    with open(path, "w") as f:
        f.truncate(64 * 1048576 + 1)


def special(path, make):
    """Puts what `make` creates at `path` in place of whatever is there."""
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.unlink(path)
    make(path)


class SpecialFilesTest(ReaderCase):
    """Only regular files within the read limit are read; a FIFO or a device neither hangs nor floods."""

    def test_readers_refuse_them_at_once(self):
        for label, make in (("fifo", os.mkfifo), ("zero device", zero_device), ("beyond 64 MB", too_large)):
            path = os.path.join(self.tmp, label.replace(" ", "_"))
            make(path)
            error = "OSError(27)" if make is too_large else "OSError(22)"
            for call, expected in (("cp._kv(%r)" % path, error), ("cp._yaml(%r)" % path, "{}")):
                with self.subTest(call):
                    answer = probe(call)
                    self.assertEqual(answer["value"], expected)
                    self.assertLess(answer["seconds"], 1)

    def test_parse_skips_them_with_a_warning(self):
        fifo, zero, large = os.mkfifo, zero_device, too_large
        # In the order the parser reaches them.
        skipped = {
            "cp/alice": fifo,
            "homedir_paths": fifo,
            "userdata/alice.test": zero,
            "apache_tls/alice.test": fifo,
            "mysql.sql": large,
            "shadow": zero,
            "proftpdpasswd": fifo,
            "homedir/etc/alice.test/passwd": fifo,
            "homedir/etc/shop.test/shadow": zero,
            "dnszones/alice.test.db": fifo,
            "dnszones/shop.test.db": large,
        }

        def plant(root):
            for rel, make in skipped.items():
                special(os.path.join(root, rel), make)
        root = make_cpmove.build_tree(self.tmp, extra=plant)
        # The parse as a whole runs du and openssl; that it ends at all, within the probe's
        # bound and memory, is what shows that none of these was waited on or read.
        manifest = eval(probe("cp.parse('j', %r)" % root)["value"])
        expected = ["%s: %s, skipped" % (rel, "larger than 64 MB" if make is large else "not a regular file")
                    for rel, make in skipped.items()]
        self.assertEqual([w for w in manifest["warnings"] if w.endswith(", skipped")], expected)
        # What the skipped files held is absent, as if they were missing; the rest is read.
        self.assertEqual(manifest["home"], "/home/alice")
        self.assertEqual(manifest["label"], "cPanel account alice (alice.test)")
        self.assertIsNone(manifest["sites"][0]["ssl"])
        self.assertEqual((manifest["ftp"], manifest["db_users"]), ([], []))
        self.assertEqual([b["address"] for b in manifest["mailboxes"]], ["orders@shop.test"])
        self.assertEqual(manifest["mailboxes"][0]["hash"], "")
        self.assertEqual(manifest["zones"], [])

    def test_a_skipped_account_overview(self):
        def plant(root):
            os.makedirs(root + "/userdata")
            zero_device(root + "/userdata/main")
        root = make_cpmove.build_tree(self.tmp, standard=False, extra=plant)
        manifest = eval(probe("cp.parse('j', %r)" % root)["value"])
        self.assertEqual(manifest["warnings"], ["userdata/main: not a regular file, skipped"])
        self.assertEqual([s["domain"] for s in manifest["sites"]], ["alice.test"])


# Parses an account in a child and prints, as JSON, its error (None when it parsed) and the CPU
# seconds of that process alone.
PARSE_CHILD = r"""
import json, sys, time
import hx_cpanel as cp
start = time.process_time()
try:
    cp.parse("j", sys.argv[1])
    error = None
except Exception as caught:
    error = str(caught)
print(json.dumps({"seconds": time.process_time() - start, "error": error}))
"""


class UserdataBoundsTest(ReaderCase):
    """A userdata file far beyond what cPanel writes fails the parse, naming the file, at once."""

    def test_large_or_deep_userdata(self):
        site = "documentroot: /home/alice/public_html\n"
        main = "main_domain: alice.test\n"
        large = "userdata/%s is larger than 1 MiB: not a userdata file that cPanel writes"
        deep = "userdata/%s is nested deeper than 64 flow levels: not a userdata file that cPanel writes"
        cases = [
            ("17 MiB", "main", main + "x: " + "y" * (17 << 20) + "\n", large % "main"),
            ("490 flow levels", "alice.test", site + "x: " + "[" * 490 + "]" * 490 + "\n", deep % "alice.test"),
            ("1 MiB of items 490 flow levels deep", "alice.test",
             site + "x: " + "[" * 490 + "a, " * 340000 + "]" * 490 + "\n", deep % "alice.test"),
            ("65 flow levels", "main", main + "x: " + "{a: " * 65 + "}" * 65 + "\n", deep % "main"),
            ("64 flow levels", "alice.test", site + "x: " + "[" * 32 + "{a: " * 32 + "}" * 32 + "]" * 32 + "\n", None),
            ("1 MiB", "alice.test", site + "#" * ((1 << 20) - len(site) - 1) + "\n", None),
        ]
        for label, name, text, error in cases:
            with self.subTest(label):
                options = {"main": text} if name == "main" else {"userdata": {name: text}}
                root = make_cpmove.build_tree(tempfile.mkdtemp(dir=self.tmp), standard=False, **options)

                def measure():
                    done = subprocess.run([sys.executable, "-c", PARSE_CHILD, root], stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, timeout=60, preexec_fn=limit_memory)
                    self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace")[-2000:])
                    result = json.loads(done.stdout)
                    return result["seconds"], result

                seconds, result = standlib.least_time(measure, 2)
                self.assertLess(seconds, 2)
                self.assertEqual(result["error"], error)


if __name__ == "__main__":
    unittest.main()
