"""_yaml on hostile userdata files: each ends quickly in little memory with the safe loader's answer.

Every case runs in a child process with limits on its CPU time and memory, so that a loop or a
runaway copy fails its case instead of hanging the run. A load over the time bound runs again, up
to three times in all, so that a spike of a loaded machine fails nothing.
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import standlib

# Debian's PyYAML in its pure-Python form is the reference for what a safe loader gives.
sys.path.append("/usr/lib/python3/dist-packages")
import yaml  # noqa: E402

# Loads one file in a fresh interpreter under the limits and prints, as JSON, the CPU seconds
# and the growth of its peak memory that the load took, and the probe's repr.
CHILD = r"""
import json, resource, sys, time
import hx_cpanel
resource.setrlimit(resource.RLIMIT_CPU, (10, 10))
hard = resource.getrlimit(resource.RLIMIT_AS)[1]
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, hard))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.process_time()
value = hx_cpanel._yaml(sys.argv[1])
seconds = time.process_time() - start
grown_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
print(json.dumps({"seconds": seconds, "grown_mb": grown_kb / 1024, "probe": repr(eval(sys.argv[2]))}))
"""

SECONDS = 1.0
GROWN_MB = 64


def reference(data):
    try:
        value = yaml.load(data.decode("utf-8"), Loader=yaml.SafeLoader)
    except Exception:  # RecursionError too: the safe loader gives up on deep nesting
        return {}
    return value if value else {}


def alias_bomb(levels=9, width=10):
    """Each anchor repeats the one before `width` times: 10**9 strings when copied out."""
    lines = ["a: &a [" + ", ".join(["lol"] * width) + "]"]
    for level in range(1, levels):
        name, before = chr(ord("a") + level), chr(ord("a") + level - 1)
        lines.append("%s: &%s [%s]" % (name, name, ", ".join(["*" + before] * width)))
    return "\n".join(lines) + "\n"


def merge_bomb(levels=9, width=10):
    """Each mapping merges the one before `width` times."""
    lines = ["m0: &m0 {k: 1, j: 2}"]
    for level in range(1, levels):
        merged = ", ".join(["*m%d" % (level - 1)] * width)
        lines.append("m%d: &m%d {<<: [%s], l%d: %d}" % (level, level, merged, level, level))
    return "\n".join(lines) + "\n"


class HostileYamlTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def load(self, text, probe="value", seconds=SECONDS, grown_mb=GROWN_MB):
        path = os.path.join(self.tmp, "userdata")
        with open(path, "wb") as f:
            f.write(text.encode())

        def measure():
            try:
                done = subprocess.run([sys.executable, "-c", CHILD, path, probe], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, timeout=60)
            except subprocess.TimeoutExpired:
                self.fail("_yaml did not end")
            self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace")[-2000:])
            result = json.loads(done.stdout)
            return result["seconds"], result

        _, result = standlib.least_time(measure, seconds)
        self.assertLess(result["seconds"], seconds)
        self.assertLess(result["grown_mb"], grown_mb)
        return result["probe"]

    def test_broken_and_odd_documents_read_as_the_safe_loader_reads_them(self):
        deep = 100000
        documents = [
            ",", "a: ,\n", ", a\n", "[,]\n", "{,}\n", "a: [1,,2]\n", "- ,\n",
            "key: 'abc", 'key: "abc', "key: 'abc\n", "- 'a\n  b\n", 'a: "x\\', "a: 'it''s",
            "a: *nowhere\n", "a: &x 1\nb: &x 2\n", "&a [*a]\n", "a: &a {b: *a}\n", "&a {<<: *a}\n",
            "[" * deep + "]" * deep, "{a: " * deep + "}" * deep, "- " * 2000 + "x\n",
        ]
        for text in documents:
            with self.subTest(text=text[:40]):
                self.assertEqual(self.load(text), repr(reference(text.encode())))

    def test_tabs_tags_and_large_integers_read_as_the_safe_loader_reads_them(self):
        # The safe loader's scanner takes a tab only in a quoted scalar, a comment or a block
        # scalar's content; libyaml takes more.
        documents = [
            "a:\tx\n", "a: [1,\t2]\n", "a: x\t# c\n", "a: x\ty\n", "a: 1\t\n", "\ta: 1\n", "a: 1\n\t\n",
            "a: x#y\tz\n", "a: |\t\n  x\n", "a: |  # c\tc\n  x\n", "%YAML 1.1\t\n---\na: 1\n",
            "a: 'x\ty'\n", 'a: "x\ty"\n', "a: |\n  x\ty\n", "a: >\n  x\t\n  y\n", "a: 1 #\tc\n",
            "a: 1 # c\xc2\x85\tb: 2\n",
            "a: !!binary aGVsbG8=\n", "a: !!binary |\n  aGVs\n  bG8=\n", "a: !!binary aGVsbG8\n",
            "a: !!binary '\u00e9'\n", "a: !!set {x, y, ? z}\n", "a: !!set [x]\n", "a: !!omap [x: 1, y: 2]\n",
            "a: !!pairs [x: 1, x: 2]\n", "a: !!omap [x: 1, {y: 2, z: 3}]\n", "a: !!pairs [[1, 2]: 3]\n",
            "a: !!omap {x: 1}\n", "a: !!set {[1]: null}\n", "a: !!binary [1]\n",
            "a: 0x" + "f" * 40 + "\n", "a: -0x" + "f" * 40 + "\n", "a: 0" + "7" * 50 + "\n",
            "a: 0b" + "1" * 200 + "\n", "a: 0x" + "0" * 40 + "1\n",
            "&a {<<: *a}\n", "&a {b: 1, <<: *a}\n", "&a {<<: [*a, {c: 3}], b: 1}\n",
            "x: &x {a: 1, <<: *y}\ny: &y {b: 2, <<: *x}\n",
        ]
        # A set prints in an order of its own in each interpreter.
        normal = "{k: sorted(v) if isinstance(v, set) else v for k, v in value.items()} if isinstance(value, dict) else value"
        for text in documents:
            with self.subTest(text=text):
                expected = reference(text.encode())
                if isinstance(expected, dict):
                    expected = {k: sorted(v) if isinstance(v, set) else v for k, v in expected.items()}
                self.assertEqual(self.load(text, normal), repr(expected))

    def test_long_documents_load_in_linear_time(self):
        # A few seconds and some 60 MB for 100,000 values when linear; a search per key takes far
        # longer.
        keys = 100000
        cases = [
            ("".join("k%d: v\n" % n for n in range(keys)), {"k%d" % n: "v" for n in range(keys)}),
            ("a: [" + "x, " * 200000 + "]\n", {"a": ["x"] * 200000}),
        ]
        for text, expected in cases:
            with self.subTest(text=text[:40]):
                self.assertEqual(self.load(text, seconds=5, grown_mb=160), repr(expected))

    def test_tabs_in_deep_nesting_read_in_linear_time(self):
        # 1.6 MB of nested flow mappings with tabs inside, in each place a tab may take: far too
        # deep for the safe loader.
        levels = 1600000 // 10
        deep = [("after the opening brace", "{\ta: " * levels + "}" * levels),
                ("after the colon", "{a:\t" * levels + "}" * levels),
                ("before a comma", "{a: {b: 1\t, " * (levels // 2) + "}}" * (levels // 2)),
                ("six, in the middle", "{a: " * levels + "\t\t\t\t\t\t" + "}" * levels)]
        for label, text in deep:
            with self.subTest(label):
                self.assertEqual(self.load(text), repr(reference(text.encode())))

    def test_tabs_in_a_document_nested_almost_as_deep_as_it_goes(self):
        # Whose tabs stand in quoted scalars, and the same with a tab the safe loader refuses:
        # tabs are judged after the nesting, and still judged. The safe loader itself takes long
        # on these, so it judges the same shapes with a twentieth of the entries; the answer for
        # the whole is plain.
        def shapes(width, entries):
            wide = "{k: " * width + "{" + ", ".join("x%d: 'a\tb'" % n for n in range(entries)) + "}" + "}" * width
            refused = "{k: " * width + "{" + ", ".join("x%d: 1" % n for n in range(entries)) + ",\t}" + "}" * width
            return wide, refused

        small_wide, small_refused = shapes(300, 1000)
        self.assertEqual(reference(small_refused.encode()), {})
        expected = {"x%d" % n: "a\tb" for n in range(20000)}
        for _ in range(300):
            expected = {"k": expected}
        probe = "__import__('hashlib').sha256(repr(value).encode()).hexdigest()"
        digest = lambda value: repr(hashlib.sha256(repr(value).encode()).hexdigest())
        wide, refused = shapes(300, 20000)
        self.assertEqual(self.load(small_wide, probe), digest(reference(small_wide.encode())))
        self.assertEqual(self.load(wide, probe), digest(expected))
        self.assertEqual(self.load(refused), "{}")

    def test_aliases_are_the_objects_of_their_anchors(self):
        # Shared as the safe loader shares them: nine levels cost no more than one.
        probe = ("len(value), value['i'][0] is value['h'], value['i'][9] is value['h'], "
                 "value['b'][3] is value['a'], value['a'][0]")
        self.assertEqual(self.load(alias_bomb(), probe), "(9, True, True, True, 'lol')")

    def test_repeated_merges_do_not_copy_without_bound(self):
        probe = "value['m8'], value['m8']['k'] is value['m0']['k']"
        self.assertEqual(self.load(merge_bomb(), probe),
                         repr(({"k": 1, "j": 2, "l1": 1, "l2": 2, "l3": 3, "l4": 4, "l5": 5, "l6": 6, "l7": 7,
                                "l8": 8}, True)))
        small = merge_bomb(levels=3, width=3)
        self.assertEqual(self.load(small), repr(reference(small.encode())))


if __name__ == "__main__":
    unittest.main()
