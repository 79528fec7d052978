"""Deleting a job: refused only while its worker holds the job's lock; the tree goes without following links."""
import os
import resource
import subprocess
import time
import unittest

import hx_common as hc
import standlib
from fixtures.aapanel_host import Host
from fixtures.api_jobs import holding_worker_lock, job, SPOILED_LOCKS, spoiled_lock


@unittest.skipUnless(standlib.in_stand(), "writes the job store; runs inside the stand")
class DeleteJobTest(unittest.TestCase):
    def setUp(self):
        self.host = Host()

    def delete(self, jid):
        return self.host.call("delete_job", id=jid)

    def test_answers(self):
        for jid in [None, "", "a.b", "a/b", "../x"]:
            with self.subTest(jid=jid):
                args = {} if jid is None else {"id": jid}
                self.assertEqual(self.host.call("delete_job", **args), {"status": False, "msg": "bad job id"})
        self.assertEqual(self.delete("20200101-000000-abcdef"), {"status": True, "msg": "Deleted", "data": None})

    def test_states(self):
        ended = subprocess.Popen(["true"])
        ended.wait()
        # The worker's lock keeps the job, whatever its status says.
        for status in (dict(state="running", pid=os.getpid()), dict(state="scanned")):
            with self.subTest(worker=status):
                live = job(**status)
                with holding_worker_lock(live):
                    self.assertEqual(self.delete(live), {"status": False, "msg": "Job is running"})
                self.assertTrue(os.path.isfile(hc.job_dir(live) + "/params.json"))
        # A worker that died while "running" keeps its job no more, also when its pid now belongs
        # to another live process.
        cases = [dict(state="running", pid=ended.pid), dict(state="running"), dict(state="running", pid="x"),
                 dict(state="running", pid=os.getpid())]
        cases += [dict(state=s) for s in ("queued", "scanned", "scan_failed", "done", "failed")]
        for status in cases:
            with self.subTest(status=status):
                jid = job(**status)
                self.assertEqual(self.delete(jid)["msg"], "Deleted")
                self.assertFalse(os.path.lexists(hc.job_dir(jid)))
        jid = job()
        os.unlink(hc.job_dir(jid) + "/status.json")
        self.assertEqual(self.delete(jid)["msg"], "Deleted")
        self.assertFalse(os.path.lexists(hc.job_dir(jid)))

    def test_a_lock_that_cannot_be_opened_keeps_the_job(self):
        for spoil in SPOILED_LOCKS:
            with self.subTest(lock=spoil):
                jid = job(state="done")
                lock = hc.job_dir(jid) + "/worker.lock"
                with spoiled_lock(jid, spoil):
                    answer = self.delete(jid)
                self.assertFalse(answer["status"])
                self.assertTrue(answer["msg"].startswith("The job's lock %s cannot be opened (" % lock), answer)
                if spoil in ("fifo", "device"):
                    self.assertIn("(not a regular file)", answer["msg"])
                self.assertTrue(os.path.isfile(hc.job_dir(jid) + "/params.json"))

    def test_links_are_not_followed(self):
        outside = "/tmp/outside-tree"
        os.makedirs(outside + "/inner", exist_ok=True)
        with open(outside + "/inner/keep", "w") as f:
            f.write("keep")
        jid = job(state="done")
        work = hc.job_dir(jid) + "/work"
        os.makedirs(work + "/acct/homedir")
        os.symlink(outside, work + "/acct/homedir/link")
        os.symlink(outside + "/inner/keep", work + "/file-link")
        os.chmod(work + "/acct", 0o500)
        self.assertEqual(self.delete(jid)["msg"], "Deleted")
        self.assertFalse(os.path.lexists(hc.job_dir(jid)))
        with open(outside + "/inner/keep") as f:
            self.assertEqual(f.read(), "keep")

    def test_a_killed_copy_s_receiving_folders_go_with_the_job(self):
        """A worker killed during a site copy leaves the copy's receiving folder; only those the
        job listed, under their own name, are removed."""
        wwwroot = "/tmp/delete-job-wwwroot"
        os.makedirs(wwwroot, exist_ok=True)
        received = wwwroot + "/.harbex-receiving-0123456789abcdef"
        os.makedirs(received + "/files/sub")
        os.symlink("/tmp/outside-tree", received + "/files/sub/link")
        os.chmod(received, 0o700)
        other = wwwroot + "/site.example"  # listed, but no receiving folder by its name
        os.makedirs(other, exist_ok=True)
        jid = job(state="failed")
        hc.write_json(hc.job_dir(jid) + "/progress.json",
                      {"receiving_dirs": [received, other, wwwroot + "/.harbex-receiving-gone", 7]})
        self.assertEqual(self.delete(jid)["msg"], "Deleted")
        self.assertFalse(os.path.lexists(received))
        self.assertTrue(os.path.isdir(other))
        self.assertFalse(os.path.lexists(hc.job_dir(jid)))

    def test_a_tree_deeper_than_the_open_files_allow(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        # 5,000 levels are deeper than any walk but the removal goes; with names of 200 bytes the
        # deepest path is 1 MB long, so that a path kept per level would take gigabytes.
        for depth, name in ((1100, "d"), (5000, "d"), (5000, "n" * 200)):
            with self.subTest(depth=depth, name=name[:3]):
                jid = job(state="scan_failed")
                # Made level by level: os.makedirs recurses once per level.
                fd = os.open(hc.job_dir(jid), os.O_RDONLY)
                for _ in range(depth):
                    os.mkdir(name, dir_fd=fd)
                    below = os.open(name, os.O_RDONLY, dir_fd=fd)
                    os.close(fd)
                    fd = below
                os.mkfifo("pipe", dir_fd=fd)
                os.close(fd)
                before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
                start = time.process_time()
                self.assertEqual(self.delete(jid)["msg"], "Deleted")
                self.assertLess(time.process_time() - start, 5)
                self.assertLess((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024, 200)
                self.assertFalse(os.path.lexists(hc.job_dir(jid)))

    @unittest.skipUnless(os.environ.get("HX_STAND"), "mounts inside the stand's machine")
    def test_a_removal_that_fails_is_answered(self):
        jid = job(state="done")
        mount_point = hc.job_dir(jid) + "/work/acct/mnt"
        os.makedirs(mount_point)
        subprocess.check_call(["mount", "-t", "tmpfs", "tmpfs", mount_point])
        self.addCleanup(subprocess.call, ["umount", "-l", mount_point])
        self.assertEqual(self.delete(jid), {"status": False, "msg": "Could not delete the job: [Errno 18] Invalid "
                                                                    "cross-device link: '%s'" % mount_point})
        self.assertTrue(os.path.isdir(mount_point))


if __name__ == "__main__":
    unittest.main()
