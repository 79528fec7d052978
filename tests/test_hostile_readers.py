"""Readers of outside data end quickly on hostile input: no quadratic search, no crash on nesting.

Each case runs in a child process of its own with a CPU, wall-clock and memory limit, so that a
loop, a stack overflow or a quadratic search fails the case rather than the test run; the child
times the reader call alone, in CPU time so that a busy machine does not count, and the case asks
for well under a second. A case over the bound runs again, up to three times in all, so that a
spike of a loaded machine fails nothing that is quick on another try.
"""
import os
import subprocess
import sys
import textwrap
import unittest

import standlib

HERE = os.path.dirname(os.path.abspath(__file__))
SECONDS = 0.5       # the CPU time one reader call may take
CPU_SECONDS = 20    # the child as a whole, imports and the making of its input included
WALL_SECONDS = 120  # the same on a machine shared with other work
MEMORY = 1 << 30    # address space of the child

# Every child starts with this: the modules, the account-tree builder and a timer around the
# reader call, whose time is the child's last line of output.
PRELUDE = """
import os, sys, tempfile, time
sys.path.insert(0, os.path.join({here!r}, "fixtures", "cpanel"))
import hx_common as hc, hx_cpanel as cp, hx_import as hi, hx_maildns as hm, hx_reqs as hr
import make_cpmove

class timed(object):
    def __enter__(self):
        self.start = time.process_time()
    def __exit__(self, *exc):
        print(time.process_time() - self.start)

def deep_list(levels):
    value = []
    for _ in range(levels):
        value = [value]
    return value

def account_with(mysql_sql):
    return make_cpmove.build_tree(tempfile.mkdtemp(), standard=False, mysql_sql=mysql_sql)
""".format(here=HERE)

# name: the child's code after the prelude; it makes its input, then runs the reader under timed().
CASES = {
    # Zone files: parentheses join every line into one logical line, the tokens of one long line.
    "zone, 200 KB in one logical line": """
        text = "@ IN TXT (\\n" + '"abc" "def"\\n' * 17000 + ")\\n"
        with timed():
            records = hm.parse_bind(text, "example.com")
        assert len(records) == 1 and len(records[0]["value"]) == 17000 * 6
    """,
    "zone, 200 KB physical line": """
        text = "@ IN TXT " + "x " * 100000 + "\\n"
        with timed():
            hm.parse_bind(text, "example.com")
    """,
    "zone, quotes never closed": """
        text = "".join('@ IN TXT "' + "a\\\\\\" " * 20000 + "\\n" for _ in range(5))
        with timed():
            hm.parse_bind(text, "example.com")
    """,
    # PEM bundles: many whole blocks, BEGIN markers that no END closes, labels without end.
    "pem, 1.1 MB of blocks": """
        block = "-----BEGIN CERTIFICATE-----\\n" + "A" * 64 + "\\n-----END CERTIFICATE-----\\n"
        text = block * (1100000 // len(block))
        with timed():
            key, cert, chain = hc.split_pem(text)
        assert cert == block[:-1] and chain.count("BEGIN") == 1100000 // len(block) - 1
    """,
    "pem, 160 KB of unterminated BEGIN": """
        text = "-----BEGIN CERTIFICATE-----\\nAAAA\\n" * 5000
        with timed():
            parts = hc.split_pem(text)
        assert parts == ("", "", ""), parts
    """,
    "pem, BEGIN markers run into each other": """
        text = "-----BEGIN A-----BEGIN B" * 20000 + "-----"
        with timed():
            parts = hc.split_pem(text)
        assert parts == ("", "", ""), parts
    """,
    "pem, one long label": """
        text = "-----BEGIN " + "A" * 300000 + "-----x-----END " + "A" * 299999 + "B-----"
        with timed():
            parts = hc.split_pem(text)
        assert parts == ("", "", ""), parts
    """,
    # The grants of an account's mysql.sql: a large file of grants, and one long line with many
    # GRANTs that no ON follows.
    "grants, 3.3 MB mysql.sql": """
        grants = "".join("GRANT ALL PRIVILEGES ON `alice\\\\_db%d`.* TO 'alice_u%d'@'localhost';\\n" % (i, i % 50)
                         for i in range(53000))
        root = account_with(grants)
        with timed():
            cp.parse("j", root)
    """,
    "grants, one long line without ON": """
        # The next line holds what the pattern needs, so that no quick check of required text ends it.
        root = account_with("GRANT SELECT " * 100000 + "\\n ON `a`.* TO 'u'@'h';\\n")
        with timed():
            cp.parse("j", root)
    """,
    "grants, ON followed by no closing quote": """
        root = account_with("GRANT ALL ON `a`.* TO 'u" * 40000 + "\\n")
        with timed():
            cp.parse("j", root)
    """,
    # The .env Redis check: blank lines and unfinished assignments.
    ".env, 60 KB of blank lines": """
        files = {".env": "\\n" * 30000 + " \\n" * 15000 + "APP_NAME=redis\\n"}
        with timed():
            needs = hr.analyse(files, "laravel")
        assert needs["redis"] is False
    """,
    ".env, keys without values": """
        files = {".env": "CACHE_DRIVER\\n\\n" * 10000 + "REDIS_CLIENT \\n" * 10000}
        with timed():
            needs = hr.analyse(files, "laravel")
        assert needs["redis"] is False
    """,
    # One schema line of a dump through the filter.
    "dump, one 1.1 MB schema line": """
        line = b"  `c` varchar(10) COLLATE utf8mb4_uca1400_ai_ci," * 22900
        with timed():
            out = hi._rewrite_dump_line(line)
        assert out.count(b"utf8mb4_unicode_ci") == 22900
    """,
    "dump, one 500 KB sql_mode line": """
        line = b"/*!50003 SET sql_mode = '" + b"ORACLE,MSSQL," * 40000 + b"' */;"
        with timed():
            out = hi._rewrite_dump_line(line)
        assert b"ORACLE" not in out
    """,
    # Nesting: JSON files and Python values far deeper than any record.
    "read_json of 200,000 levels": """
        path = os.path.join(tempfile.mkdtemp(), "deep.json")
        with open(path, "w") as f:
            f.write("[" * 200000 + "]" * 200000)
        default = {}
        with timed():
            assert hc.read_json(path, default) is default
    """,
    "read_json of 200,000 objects": """
        path = os.path.join(tempfile.mkdtemp(), "deep.json")
        with open(path, "w") as f:
            f.write('{"a":' * 200000 + "1" + "}" * 200000)
        with timed():
            assert hc.read_json(path) is None
    """,
    "write_json of 200,000 levels": """
        value = deep_list(200000)
        path = os.path.join(tempfile.mkdtemp(), "deep.json")
        with timed():
            try:
                hc.write_json(path, value)
                raise AssertionError("written")
            except ValueError:
                pass
        assert not os.path.exists(path)
    """,
    "write_json of a list that holds itself": """
        value = []
        value.append(value)
        path = os.path.join(tempfile.mkdtemp(), "loop.json")
        with timed():
            try:
                hc.write_json(path, {"a": value})
                raise AssertionError("written")
            except ValueError:
                pass
    """,
    "composer.json with a deep PHP constraint": """
        files = {"composer.json": '{"require": {"php": ' + "[" * 90000 + "]" * 90000 + "}}"}
        with timed():
            hr.analyse(files, "")
    """,
    "composer.json with a PHP constraint of one long digit run": """
        constraints = ("1" * 80000 + ".", "^" + "1" * 80000 + "x || 2" + "2" * 80000 + ".")
        files = [{"composer.json": '{"require": {"php": "%s"}}' % constraint} for constraint in constraints]
        with timed():
            needs = [hr.analyse(one, "") for one in files]
        assert [one["php_min"] for one in needs] == ["", ""], needs
    """,
    "a deep Python value into a record": """
        # Made and held outside the timing: freeing 200,000 levels is the interpreter's own work.
        deep = {"php_min": "", "exts": [], "redis": False, "why": deep_list(200000)}
        with timed():
            try:
                hr.merge(deep, {"php_min": "", "exts": [], "redis": False, "why": []})
                raise AssertionError("converted")
            except ValueError:
                pass
    """,
}

# What the nesting cases must still accept: a value at the limit.
AT_THE_LIMIT = """
    path = os.path.join(tempfile.mkdtemp(), "limit.json")
    hc.write_json(path, deep_list(999))
    with timed():
        value = hc.read_json(path)
    depth = 1
    while value:
        value, depth = value[0], depth + 1
    assert depth == 1000, depth
"""


def limit_child():
    import resource
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY, MEMORY))
    resource.setrlimit(resource.RLIMIT_CPU, (CPU_SECONDS, CPU_SECONDS))
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class HostileReaderTest(unittest.TestCase):
    def run_case(self, code):
        program = PRELUDE + textwrap.dedent(code)

        def measure():
            try:
                child = subprocess.run([sys.executable, "-c", program], stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, timeout=WALL_SECONDS, preexec_fn=limit_child,
                                       universal_newlines=True)
            except subprocess.TimeoutExpired:
                self.fail("no end within %d seconds" % WALL_SECONDS)
            self.assertEqual(child.returncode, 0, child.stderr[-2000:])
            return float(child.stdout.split()[-1]), None

        seconds, _ = standlib.least_time(measure, SECONDS)
        self.assertLess(seconds, SECONDS)

    def test_hostile_inputs(self):
        for name, code in CASES.items():
            with self.subTest(name):
                self.run_case(code)

    def test_nesting_at_the_limit_still_reads(self):
        self.run_case(AT_THE_LIMIT)


@unittest.skipUnless(standlib.in_stand(), "polls a job of the stand's aaPanel")
class HostileJobFileTest(unittest.TestCase):
    def test_deep_job_files_read_as_none(self):
        code = """
            sys.path.insert(0, os.getcwd())
            from fixtures.aapanel_host import Host
            from fixtures.api_jobs import job
            jid = job(state="scanned")
            for name in ("manifest.json", "report.json", "selection.json"):
                with open(hc.job_dir(jid) + "/" + name, "w") as f:
                    f.write("[" * 200000 + "]" * 200000)
            host = Host()
            with timed():
                data = host.call("job", id=jid)["data"]
            assert (data["manifest"], data["report"], data["selection"]) == (None, None, None), data
        """
        HostileReaderTest.run_case(self, code)


if __name__ == "__main__":
    unittest.main()
