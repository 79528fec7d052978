"""The job store: ids, job directories, JSON files, status records and the job listing."""
import json
import os
import re
import shutil
import stat
import time
import unittest

import hx_common as hc


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class JobStoreTest(unittest.TestCase):
    def setUp(self):
        shutil.rmtree(hc.WORK, ignore_errors=True)
        shutil.rmtree(hc.PLUGIN + "/data", ignore_errors=True)
        self.tmp = "/tmp/job_store_test"
        shutil.rmtree(self.tmp, ignore_errors=True)
        os.makedirs(self.tmp)

    def test_paths(self):
        self.assertEqual(
            (hc.PANEL, hc.PLUGIN, hc.PY, hc.WORK, hc.JOBS, hc.UPLOADS, hc.KEY),
            ("/www/server/panel", "/www/server/panel/plugin/harbex",
             "/www/server/panel/pyenv/bin/python3", "/www/backup/harbex",
             "/www/backup/harbex/jobs", "/www/backup/harbex/uploads",
             "/www/server/panel/plugin/harbex/data/id_ed25519"))

    def test_job_dir_validation(self):
        self.assertEqual(hc.job_dir("20260101-000000-abc123"), hc.JOBS + "/20260101-000000-abc123")
        self.assertEqual(hc.job_dir("A-z-9"), hc.JOBS + "/A-z-9")
        for bad in ["", None, "a.b", "a/b", "a b", "../x", "abc\n", "ab\u00e9", "x\x00"]:
            with self.subTest(jid=bad):
                with self.assertRaises(Exception) as caught:
                    hc.job_dir(bad)
                self.assertEqual(str(caught.exception), "bad job id")
        with self.assertRaises(Exception) as caught:
            hc.job_dir()
        self.assertEqual(str(caught.exception), "bad job id")
        # Every operation that takes an id checks it before touching the disk.
        for call in (lambda: hc.get_status("a/b"), lambda: hc.set_status("a/b", x=1),
                     lambda: hc.log("a b", "m"), lambda: hc.tail_log(".."),
                     lambda: hc.get_status(None), lambda: hc.set_status(None, x=1),
                     lambda: hc.log(None, "m"), lambda: hc.tail_log(None)):
            with self.subTest(call=call):
                with self.assertRaises(Exception) as caught:
                    call()
                self.assertEqual(str(caught.exception), "bad job id")
        self.assertFalse(os.path.exists(hc.WORK))

    def test_ensure_dirs_modes(self):
        os.umask(0o022)
        hc.ensure_dirs()
        for path in (hc.PLUGIN + "/data", hc.JOBS, hc.UPLOADS):
            self.assertEqual(mode(path), 0o700, path)
        self.assertEqual(mode(hc.WORK), 0o755)
        os.chmod(hc.JOBS, 0o711)
        hc.ensure_dirs()
        self.assertEqual(mode(hc.JOBS), 0o711)
        shutil.rmtree(hc.UPLOADS)
        open(hc.UPLOADS, "w").close()
        with self.assertRaises(OSError):
            hc.ensure_dirs()

    def test_new_job(self):
        os.umask(0o022)
        before = int(time.time())
        jid = hc.new_job("cpanel_ssh", {"host": "h", "password": "pw\u00e9"})
        after = int(time.time())
        self.assertRegex(jid, r"\A\d{8}-\d{6}-[0-9a-f]{6}\Z")
        stamps = {time.strftime("%Y%m%d-%H%M%S-", time.localtime(t)) for t in range(before, after + 1)}
        self.assertIn(jid[:16], stamps)
        d = hc.job_dir(jid)
        self.assertEqual(mode(d), 0o755)
        self.assertEqual(mode(d + "/work"), 0o700)
        self.assertEqual(mode(d + "/params.json"), 0o600)
        self.assertEqual(mode(d + "/status.json"), 0o644)
        self.assertEqual(hc.read_json(d + "/params.json"), {"host": "h", "password": "pw\u00e9"})
        status = hc.read_json(d + "/status.json")
        self.assertEqual(list(status), ["state", "kind", "created", "updated"])
        self.assertEqual((status["state"], status["kind"]), ("queued", "cpanel_ssh"))
        self.assertTrue(before <= status["created"] <= after)
        self.assertFalse(os.path.exists(d + "/status.json.tmp"))

    def test_ids_in_one_second_differ_in_random_part(self):
        ids = [hc.new_job("cpanel_file", {}) for _ in range(5)]
        self.assertEqual(len(set(ids)), 5)
        same = [i for i in ids if i[:16] == ids[0][:16]]
        self.assertTrue(all(len(i) == 22 for i in ids))
        self.assertEqual(len(set(i[16:] for i in same)), len(same))

    def test_set_status_merges(self):
        jid = hc.new_job("plesk_ssh", {})
        first = hc.set_status(jid, state="failed", error="boom", progress=10)
        merged = hc.set_status(jid, progress=50, updated=1)
        self.assertEqual(merged["error"], "boom")
        self.assertEqual(merged["progress"], 50)
        self.assertGreaterEqual(merged["updated"], first["created"])
        self.assertEqual(list(merged),
                         ["state", "kind", "created", "updated", "error", "progress"])
        self.assertEqual(hc.get_status(jid), merged)
        only_updated = hc.set_status(jid)
        self.assertEqual({k: v for k, v in only_updated.items() if k != "updated"},
                         {k: v for k, v in merged.items() if k != "updated"})

    def test_status_of_unknown_job(self):
        self.assertEqual(hc.get_status("20000101-000000-000000"), {})
        with self.assertRaises(OSError):
            hc.set_status("20000101-000000-000000", state="x")
        with self.assertRaises(OSError):
            hc.log("20000101-000000-000000", "m")
        self.assertFalse(os.path.exists(hc.job_dir("20000101-000000-000000")))

    def test_list_jobs(self):
        hc.ensure_dirs()
        names = ["20260101-0000%02d-aaaaaa" % i for i in range(31)]
        for i, name in enumerate(names):
            os.makedirs(hc.JOBS + "/" + name)
            if i % 2 == 0:
                hc.set_status(name, state="scanned", n=i)
        open(hc.JOBS + "/zz-stray", "w").close()
        jobs = hc.list_jobs()
        self.assertEqual(len(jobs), 30)
        self.assertEqual(jobs[0], {"id": "zz-stray"})
        self.assertEqual([j["id"] for j in jobs[1:]], sorted(names, reverse=True)[:29])
        self.assertEqual(jobs[1]["n"], 30)
        self.assertEqual(jobs[2], {"id": names[29]})
        self.assertEqual(list(jobs[1])[-1], "id")
        shutil.rmtree(hc.WORK)
        self.assertEqual(hc.list_jobs(), [])


class JobLockVariableTest(unittest.TestCase):
    """The worker names its lock's descriptor in HX_JOB_LOCK_FD, and every child is handed it: only
    a descriptor that is open on a job's worker.lock is."""

    def passed_on(self, fd):
        os.environ["HX_JOB_LOCK_FD"] = str(fd)
        try:
            code, out, err = hc.sh(["ls", "/proc/self/fd"])
        finally:
            del os.environ["HX_JOB_LOCK_FD"]
        self.assertEqual(code, 0, err)
        return str(fd) in out.split()

    def test_only_a_jobs_worker_lock_is_passed_on(self):
        hc.ensure_dirs()
        jid = hc.new_job("import", {})
        lock = hc.job_dir(jid) + "/worker.lock"
        elsewhere = "/tmp/job_lock_variable"
        shutil.rmtree(elsewhere, ignore_errors=True)
        os.makedirs(elsewhere + "/" + jid)
        self.addCleanup(shutil.rmtree, elsewhere)

        def opened(path):
            fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
            self.addCleanup(os.close, fd)
            return fd

        def opened_dir(path):
            fd = os.open(path, os.O_RDONLY)
            self.addCleanup(os.close, fd)
            return fd

        def replaced():
            fd = opened(lock)
            os.unlink(lock)
            opened(lock)
            return fd

        def removed():
            fd = opened(lock)
            os.unlink(lock)
            return fd
        cases = [
            ("the job's worker.lock", lambda: opened(lock), True),
            ("another file of the job", lambda: opened(hc.job_dir(jid) + "/ext.lock"), False),
            ("a worker.lock outside the jobs, the job's own beside it",
             lambda: (opened(lock), opened(elsewhere + "/" + jid + "/worker.lock"))[1], False),
            ("the job's directory", lambda: opened_dir(hc.job_dir(jid)), False),
            ("a worker.lock since replaced", replaced, False),
            ("a worker.lock since removed", removed, False),
        ]
        for name, make, expected in cases:
            with self.subTest(name):
                if os.path.lexists(lock):
                    os.unlink(lock)
                self.assertIs(self.passed_on(make()), expected)


class JsonFileTest(unittest.TestCase):
    def setUp(self):
        self.dir = "/tmp/json_file_test"
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.path = self.dir + "/f.json"

    def test_text_equals_json_dumps(self):
        class Thing:
            def __str__(self):
                return "thing!"
        records = [
            {"b": 1, "a": [1, 2.5, -3, True, False, None], "e": {}, "l": [], "n": {"x": {"y": []}}},
            {"t": "caf\u00e9 \U0001f600 \"q\" \\ \n\t\x01\x7f", "big": 2 ** 63 + 5, "neg": -2 ** 63},
            [], {}, "text", 3, 0.1, 1e100, 1.5e-7, 123456789012345678.0, None,
        ]
        for data in records:
            with self.subTest(data=data):
                hc.write_json(self.path, data)
                with open(self.path, "rb") as f:
                    text = f.read()
                self.assertEqual(text, json.dumps(data, indent=1).encode("ascii"))
                self.assertEqual(hc.read_json(self.path), data)
        hc.write_json(self.path, {"k": Thing(), "t": (1, 2)})
        self.assertEqual(hc.read_json(self.path), {"k": "thing!", "t": [1, 2]})

    def test_secret_and_modes(self):
        os.umask(0o022)
        hc.write_json(self.path, {"a": 1})
        self.assertEqual(mode(self.path), 0o644)
        hc.write_json(self.path, {"a": 1}, secret=True)
        self.assertEqual(mode(self.path), 0o600)
        hc.write_json(self.path, {"a": 1})
        self.assertEqual(mode(self.path), 0o644)
        # A stale temporary file, even a world-readable one, never becomes the secret file.
        with open(self.path + ".tmp", "w") as f:
            f.write("old")
        os.chmod(self.path + ".tmp", 0o666)
        hc.write_json(self.path, {"pw": "x"}, secret=True)
        self.assertEqual(mode(self.path), 0o600)
        self.assertFalse(os.path.exists(self.path + ".tmp"))

    def test_secret_file_owner_only_from_first_byte(self):
        # A reader that polls the temporary file during a large write never sees it readable.
        os.umask(0o022)
        big = {"k": "x" * (1 << 22)}
        seen = []
        pid = os.fork()
        if pid == 0:
            hc.write_json(self.path, big, secret=True)
            os._exit(0)
        while True:
            try:
                seen.append(mode(self.path + ".tmp"))
            except OSError:
                pass
            done, _ = os.waitpid(pid, os.WNOHANG)
            if done:
                break
        self.assertTrue(all(m == 0o600 for m in seen), seen)

    def test_failed_write_keeps_old_content(self):
        hc.write_json(self.path, {"old": 1})
        os.makedirs(self.path + ".tmp")  # the temporary name cannot be replaced by a file
        with self.assertRaises(OSError):
            hc.write_json(self.path, {"new": 1})
        self.assertEqual(hc.read_json(self.path), {"old": 1})
        with self.assertRaises(OSError):
            hc.write_json(self.dir + "/missing/f.json", {})

    def test_read_defaults(self):
        default = {"d": 1}
        cases = {"missing": None, "empty": b"", "invalid": b"{x", "latin1": b'"caf\xe9"',
                 "bom": b'\xef\xbb\xbf{}', "trailing": b"{} x"}
        for name, content in cases.items():
            with self.subTest(name=name):
                path = self.dir + "/" + name
                if content is not None:
                    with open(path, "wb") as f:
                        f.write(content)
                self.assertIs(hc.read_json(path, default), default)
        self.assertIsNone(hc.read_json(self.dir + "/missing"))
        self.assertIs(hc.read_json(self.dir, default), default)
        with open(self.path, "w") as f:
            f.write("null")
        self.assertIsNone(hc.read_json(self.path, default))
        with open(self.path, "w") as f:
            f.write('\n {"a": "\\u00e9\\ud83d\\ude00"}\n')
        self.assertEqual(hc.read_json(self.path), {"a": "\u00e9\U0001f600"})


if __name__ == "__main__":
    unittest.main()
