"""The cPanel module's frame and its readers of cPanel's own files: _kv and _yaml."""
import os
import shutil
import sys
import tempfile
import unittest

import hx_cpanel as cp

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


if __name__ == "__main__":
    unittest.main()
