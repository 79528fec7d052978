"""The job log: line format, levels, appending, and reading its end."""
import os
import re
import shutil
import time
import unittest

import hx_common as hc

LINE = re.compile(r"\A\[\d\d:\d\d:\d\d\] ")


class JobLogTest(unittest.TestCase):
    def setUp(self):
        shutil.rmtree(hc.WORK, ignore_errors=True)
        self.jid = hc.new_job("cpanel_file", {})
        self.path = hc.job_dir(self.jid) + "/job.log"

    def read(self):
        with open(self.path, "rb") as f:
            return f.read().decode("utf-8")

    def test_levels(self):
        cases = [("info", ""), ("ok", "OK    "), ("warn", "WARN  "), ("err", "ERROR "),
                 ("error", ""), ("", ""), (None, "")]
        for level, prefix in cases:
            with self.subTest(level=level):
                os.unlink(self.path) if os.path.exists(self.path) else None
                hc.log(self.jid, "message", level)
                text = self.read()
                self.assertRegex(text, LINE)
                self.assertEqual(text[11:], prefix + "message\n")
        os.unlink(self.path)
        hc.log(self.jid, "default")
        self.assertEqual(self.read()[11:], "default\n")

    def test_message_forms(self):
        hc.log(self.jid, "first\nsecond", "warn")
        hc.log(self.jid, 42)
        hc.log(self.jid, ValueError("broken thing"), level="err")
        hc.log(self.jid, "ends\n")
        hc.log(self.jid, "caf\u00e9")
        lines = self.read().split("\n")
        self.assertEqual(lines[0][11:], "WARN  first")
        self.assertEqual(lines[1], "second")
        self.assertEqual(lines[2][11:], "42")
        self.assertEqual(lines[3][11:], "ERROR broken thing")
        self.assertEqual(lines[4][11:], "ends")
        self.assertEqual(lines[5], "")
        self.assertEqual(lines[6][11:], "caf\u00e9")
        self.assertEqual(len(lines), 8)
        # Text that UTF-8 cannot hold does not stop the log.
        hc.log(self.jid, "bad \udcff name")
        self.assertIn("bad ? name", self.read())

    def test_tail(self):
        self.assertEqual(hc.tail_log(self.jid), "")
        with open(self.path, "w") as f:
            f.write("".join("line %d\n" % i for i in range(1, 400)))
        self.assertEqual(hc.tail_log(self.jid).count("\n"), 399)
        with open(self.path, "a") as f:
            f.write("line 400\nline 401\n")
        tail = hc.tail_log(self.jid)
        self.assertTrue(tail.startswith("line 2\n"))
        self.assertTrue(tail.endswith("line 401\n"))
        self.assertEqual(hc.tail_log(self.jid, 2), "line 400\nline 401\n")
        self.assertEqual(hc.tail_log(self.jid, lines=1), "line 401\n")

    def test_tail_line_ends_and_bad_bytes(self):
        with open(self.path, "wb") as f:
            f.write(b"a\r\nb\rc\xff\xe2\x82d\nlast")
        self.assertEqual(hc.tail_log(self.jid, 10), "a\nb\nc\ufffd\ufffdd\nlast")
        self.assertEqual(hc.tail_log(self.jid, 2), "c\ufffd\ufffdd\nlast")

    def test_tail_read_from_the_end(self):
        def expected(data, lines):
            text = data.decode("utf-8", "replace").replace("\r\n", "\n").replace("\r", "\n")
            return "".join(text.splitlines(True)[-lines:])
        # Lines that straddle the reading steps, with every kind of line end and bytes that are no
        # UTF-8 or characters of several bytes at every offset.
        unit = b"caf\xc3\xa9 \xe2\x82\xac x\r\ntwo\rbad \xff\xc3 end\n" + b"y" * 997 + b"\n"
        for data in [unit * 3000, b"z" * 70000 + b"\n" + unit * 100 + b"no end", b"\r" * 200000,
                     b"long" * 50000, b"\n" * 100000]:
            with open(self.path, "wb") as f:
                f.write(data)
            for lines in [1, 2, 399, 400, 401, 5000]:
                with self.subTest(size=len(data), lines=lines):
                    self.assertEqual(hc.tail_log(self.jid, lines), expected(data, lines))
        # A huge log costs a poll only its end: here a gigabyte of holes before the last lines.
        with open(self.path, "wb") as f:
            f.truncate(1 << 30)
            f.seek(0, 2)
            f.write(b"\n" + b"".join(b"line %d\n" % i for i in range(500)))
        start = time.monotonic()
        tail = hc.tail_log(self.jid)
        self.assertLess(time.monotonic() - start, 1)
        self.assertEqual(tail, "".join("line %d\n" % i for i in range(100, 500)))

    def test_concurrent_writers_interleave_whole_lines(self):
        pids = []
        for writer in range(4):
            pid = os.fork()
            if pid == 0:
                for i in range(200):
                    hc.log(self.jid, "w%d-%d %s" % (writer, i, "x" * 500))
                os._exit(0)
            pids.append(pid)
        for pid in pids:
            os.waitpid(pid, 0)
        lines = self.read().splitlines()
        self.assertEqual(len(lines), 800)
        self.assertTrue(all(re.match(r"\[\d\d:\d\d:\d\d\] w\d-\d+ x{500}\Z", l) for l in lines))


if __name__ == "__main__":
    unittest.main()
