"""Reading the requirement files of many sites from the source server over SSH."""
import base64
import os
import shutil
import socket
import subprocess
import unittest

import standlib

if not standlib.in_stand():
    raise unittest.SkipTest("runs inside the test stand only")

import hx_common  # noqa: E402
import hx_reqs as hr  # noqa: E402

BASE = "/srv/hx-reqs"
AWKWARD = ['q"uote', "dol$lar", "back`tick", "back\\slash", "per%cent", "pi|pe", "sp ace'quote",
           "%s%n$(id)`id`|'\"\\"]
READER = "hxreader"
LIMIT = 100 * 1024


def on_source(path):
    return standlib.source_path(path)


def put(path, data, mode=0o644):
    """Writes a file on the source; text is UTF-8."""
    local = on_source(path)
    os.makedirs(os.path.dirname(local), exist_ok=True)
    with open(local, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)
    os.chmod(local, mode)


def b64(data):
    return base64.b64encode(data.encode() if isinstance(data, str) else data).decode()


class Recorder(object):
    """A remote that hands each command on to `remote` and keeps the commands and time-outs."""

    def __init__(self, remote, fail_after=None):
        self.remote = remote
        self.calls = []
        self.fail_after = fail_after

    def run(self, cmd, timeout=600):
        self.calls.append((cmd, timeout))
        if self.fail_after is not None and len(self.calls) > self.fail_after:
            raise subprocess.TimeoutExpired(["ssh"], timeout)
        return self.remote.run(cmd, timeout=timeout)


class Canned(object):
    """A remote whose command prints a fixed answer."""

    def __init__(self, code, out, err=""):
        self.result = (code, out, err)
        self.calls = 0

    def run(self, cmd, timeout=600):
        self.calls += 1
        return self.result


class ReadRemoteTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        src = standlib.source()
        cls.remote = hx_common.Remote(src.host, src.port, src.user, src.password)
        cls.expected = {}
        for i, name in enumerate(AWKWARD):
            d = BASE + "/" + name
            put(d + "/composer.json", '{"name": "site-%d"}' % i)
            put(d + "/wp-content/object-cache.php", "<?php // Redis drop-in \u00e9 %d" % i)
            cls.expected[d] = {"composer.json": '{"name": "site-%d"}' % i,
                               "wp-content/object-cache.php": "<?php // Redis drop-in \u00e9 %d" % i}
        big = BASE + "/big"
        put(big + "/composer.json", "a" * 199998 + "\u00e9")   # exactly 200000 bytes
        put(big + "/.env", "b" * 199999 + "\u00e9")            # 200001: the cut halves the last character
        put(big + "/wp-config.php", "")
        put(big + "/vendor/composer/platform_check.php", b"x\xff\xfey")
        cls.expected[big] = {"composer.json": "a" * 199998 + "\u00e9",
                             "vendor/composer/platform_check.php": "x\ufffd\ufffdy",
                             ".env": "b" * 199999 + "\ufffd", "wp-config.php": ""}
        put(BASE + "/new\nline/composer.json", "{}")
        put(BASE + "/linked/target.php", "<?php define('WP_REDIS_HOST', 'x');")
        os.symlink("target.php", on_source(BASE + "/linked/wp-config.php"))
        os.makedirs(on_source(BASE + "/linked/composer.json"))  # a directory is not read
        cls.expected[BASE + "/linked"] = {"wp-config.php": "<?php define('WP_REDIS_HOST', 'x');"}
        put("/.env", "TOP=1\n")
        cls.expected["/"] = {".env": "TOP=1\n"}

    def read(self, roots):
        recorder = Recorder(self.remote)
        answer = hr.read_remote(recorder, roots)
        return answer, recorder.calls

    def test_awkward_directory_names(self):
        roots = {"site-%d" % i: [BASE + "/" + name] for i, name in enumerate(AWKWARD)}
        roots['key "$`\\%'] = [BASE + "/" + AWKWARD[0]]
        answer, calls = self.read(roots)
        want = {"site-%d" % i: {BASE + "/" + name: self.expected[BASE + "/" + name]}
                for i, name in enumerate(AWKWARD)}
        want['key "$`\\%'] = {BASE + "/" + AWKWARD[0]: self.expected[BASE + "/" + AWKWARD[0]]}
        self.assertEqual(answer, want)
        self.assertEqual(len(calls), 1)
        self.assertEqual(calls[0][1], 300)
        self.assertTrue(calls[0][0].endswith("; true"))

    def test_directories_as_requested(self):
        awk = BASE + "/" + AWKWARD[3]
        roots = {
            "big": [BASE + "/big"],
            "slash": [awk + "//"],
            "twice": [awk, BASE + "/missing", awk],
            "missing": [BASE + "/missing", BASE + "/also-missing"],
            "newline": [BASE + "/new\nline"],
            "linked": [BASE + "/linked"],
            "top": ["/"],
            "none": [],
        }
        answer, calls = self.read(roots)
        self.assertEqual(answer, {
            "big": {BASE + "/big": self.expected[BASE + "/big"]},
            "slash": {awk + "//": self.expected[awk]},
            "twice": {awk: self.expected[awk]},
            "linked": {BASE + "/linked": self.expected[BASE + "/linked"]},
            "top": {"/": self.expected["/"]},
        })
        self.assertEqual(list(answer["big"][BASE + "/big"]), [f for f in hr.FILES if f != "wp-content/object-cache.php"])
        self.assertEqual(len(calls), 1)

    def test_unreadable_file_through_a_user_login(self):
        code, _, err = standlib.source_sh(
            "id %s >/dev/null 2>&1 || useradd -m -s /bin/sh %s && echo '%s:reader-pw-1' | chpasswd"
            % (READER, READER, READER))
        self.assertEqual(code, 0, err)
        private = BASE + "/private"
        put(private + "/.env", "CACHE_DRIVER=redis\n", mode=0o600)
        put(private + "/composer.json", '{"require": {"php": "^8.1"}}')
        src = standlib.source()
        reader = hx_common.Remote(src.host, src.port, READER, "reader-pw-1")
        self.assertEqual(reader.run("id -un", timeout=60)[:2], (0, READER + "\n"))
        # The file exists but its data line comes back empty: present with the empty text.
        self.assertEqual(hr.read_remote(reader, {"p": [private]}),
                         {"p": {private: {"composer.json": '{"require": {"php": "^8.1"}}', ".env": ""}}})

    def test_many_sites_are_read_in_as_few_commands_as_fit(self):
        roots = {}
        want = {}
        for i in range(150):
            key = "site-%03d" % i
            main = "%s/many/%s-%s" % (BASE, key, "d" * 60)
            extra = main + "/public/" + AWKWARD[i % len(AWKWARD)]
            roots[key] = [main, extra]
            # Each file read costs the source two processes: only some sites hold files.
            if i % 4 == 0:
                put(main + "/composer.json", '{"name": "%s"}' % key)
                want.setdefault(key, {})[main] = {"composer.json": '{"name": "%s"}' % key}
            if i % 6 == 0:
                put(extra + "/.env", "CACHE_DRIVER=redis # %d\n" % i)
                want.setdefault(key, {})[extra] = {".env": "CACHE_DRIVER=redis # %d\n" % i}
        answer, calls = self.read(roots)
        self.assertEqual(answer, want)
        self.assertEqual(list(answer), list(want))
        commands = [cmd for cmd, _ in calls]
        self.assertGreaterEqual(len(commands), 3)
        self.assertEqual({timeout for _, timeout in calls}, {300})
        for i, cmd in enumerate(commands):
            self.assertLessEqual(len(cmd.encode()), LIMIT)
            self.assertTrue(cmd.endswith("; true"))
            if i + 1 < len(commands):
                # The command could not have taken the next one's first fragment as well.
                first = commands[i + 1].split("; test -f ")[0]
                self.assertGreater(len(cmd.encode()) + len(first.encode()) + 2, LIMIT)
        self.assertEqual(sum(cmd.count("test -f ") for cmd in commands), 150 * 2 * 5)

    def test_time_out_of_a_later_command_gives_no_partial_answer(self):
        roots = {"site-%03d" % i: ["%s/many/x%03d-%s" % (BASE, i, "e" * 200)] for i in range(200)}
        recorder = Recorder(self.remote, fail_after=1)
        with self.assertRaises(subprocess.TimeoutExpired):
            hr.read_remote(recorder, roots)
        self.assertEqual(len(recorder.calls), 2)

    def test_failed_connection_gives_an_empty_answer(self):
        sock = socket.socket()
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
        sock.close()
        src = standlib.source()
        closed = hx_common.Remote(src.host, port, src.user, src.password)
        self.assertEqual(hr.read_remote(closed, {"a": [BASE + "/big"]}), {})

    def test_empty_request_runs_nothing(self):
        for roots in ({}, {"a": [], "b": []}):
            with self.subTest(roots=roots):
                remote = Canned(0, "@@a|/x|.env\nZW52\n")
                self.assertEqual(hr.read_remote(remote, roots), {})
                self.assertEqual(remote.calls, 0)

    def test_bad_request(self):
        for roots in ({"a": BASE}, {"a": [5]}, {"a": None}):
            with self.subTest(roots=roots), self.assertRaises(TypeError):
                hr.read_remote(Canned(0, ""), roots)


class AnswerParsingTest(unittest.TestCase):
    def test_answers(self):
        env = b64("env")
        cases = [
            ("banner before the first marker", "Welcome!\n%s\n@@k|/d|.env\n%s\n" % (env, env),
             {"k": {"/d": {".env": "env"}}}),
            ("marker after marker", "@@k|/d|composer.json\n@@k|/d|.env\n%s\n" % env, {"k": {"/d": {".env": "env"}}}),
            ("marker with one bar", "@@k|.env\n%s\n" % env, {}),
            ("malformed marker drops its line", "@@k\n%s\n@@k|/d|.env\n%s\n" % (env, env),
             {"k": {"/d": {".env": "env"}}}),
            ("bar in the directory", "@@k|/a|b|.env\n%s\n" % env, {"k": {"/a|b": {".env": "env"}}}),
            ("bad padding", "@@k|/d|.env\nZW5\n%s\n" % env, {}),
            ("characters outside the alphabet", "@@k|/d|.env\nZ-W_5*2 !\n", {"k": {"/d": {".env": "env"}}}),
            ("data after the padding", "@@k|/d|.env\nZW4=ZW52\n", {"k": {"/d": {".env": "en"}}}),
            ("a later text replaces", "@@k|/d|.env\n%s\n@@k|/e|.env\n%s\n@@k|/d|.env\n%s\n" % (env, env, b64("new")),
             {"k": {"/d": {".env": "new"}, "/e": {".env": "env"}}}),
            ("line ends CR LF", "@@k|/d|.env\r\n%s\r\n" % env, {"k": {"/d": {".env": "env"}}}),
            ("marker at the end", "@@k|/d|.env\n", {}),
            ("undecodable bytes", "@@k|/d|.env\n%s\n" % b64(b"a\xe2\x82"), {"k": {"/d": {".env": "a\ufffd"}}}),
            ("empty data line", "@@k|/d|.env\n\n", {"k": {"/d": {".env": ""}}}),
        ]
        for name, out, answer in cases:
            with self.subTest(name):
                self.assertEqual(hr.read_remote(Canned(0, out), {"k": ["/d"]}), answer)

    def test_exit_status_is_not_examined(self):
        self.assertEqual(hr.read_remote(Canned(255, "", "ssh: connect to host 127.0.0.1: refused"),
                                        {"k": ["/d"]}), {})
        self.assertEqual(hr.read_remote(Canned(1, "@@k|/d|.env\nZW52\n", "boom"), {"k": ["/d"]}),
                         {"k": {"/d": {".env": "env"}}})


if __name__ == "__main__":
    unittest.main()
