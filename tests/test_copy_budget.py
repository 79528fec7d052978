"""A copy holds what the source holds, no more: a sparse file arrives sparse, hard links within a
site arrive as links, and a copy that grows past what the scan measured (with its margin), or
past the room above the disk floor, is ended and fails its site by name, leaving the file system
its floor. Local copies of an unpacked archive's tree, received by the unprivileged receiver."""
import os
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "import"))

import hx_common as hc  # noqa: E402
import hx_import as hi  # noqa: E402
import import_stand as st  # noqa: E402

SRC = "/www/backup/budget-source"
SITE = st.WWWROOT + "/budget.example"
MiB = 1 << 20
RECEIVING = ".harbex-receiving-"


def free_bytes(path):
    fs = os.statvfs(path)
    return fs.f_bavail * fs.f_frsize


class CopyBudgetTest(unittest.TestCase):
    def setUp(self):
        st.reset_panel()
        st.set_web_servers(nginx=True, apache=False)
        subprocess.call(["rm", "-rf", SRC])
        os.makedirs(SRC)
        self.addCleanup(subprocess.call, ["rm", "-rf", SRC])

    def small_wwwroot(self, megabytes):
        """The sites' folder on a file system of its own, `megabytes` large."""
        subprocess.check_call(["mount", "-t", "tmpfs", "-o", "size=%dm" % megabytes, "budget", st.WWWROOT])
        self.addCleanup(subprocess.call, ["umount", "-l", st.WWWROOT])

    def import_site(self, size_mb):
        site = st.site_entry("s1", "budget.example", SRC, size_mb=size_mb)
        jid = st.new_job()
        imp = hi.Importer(jid, {"source": "cpanel", "sites": [site]}, {"sites": ["s1"]}, {})
        imp._php = ["80"]
        return jid, imp.run()

    def random_file(self, name, megabytes):
        with open(os.path.join(SRC, name), "wb") as f:
            for _ in range(megabytes):
                f.write(os.urandom(MiB))

    def test_a_sparse_file_arrives_sparse_and_hard_links_as_links(self):
        # 10 GB of holes on a sites' file system of 256 MB: written out, it could never arrive.
        self.small_wwwroot(256)
        os.environ["HX_DISK_FLOOR"] = str(16 * MiB)
        self.addCleanup(os.environ.pop, "HX_DISK_FLOOR")
        with open(SRC + "/disk.img", "wb") as f:
            f.write(b"head")
            f.seek(10 << 30)
            f.write(b"tail")
        with open(SRC + "/index.php", "w") as f:
            f.write("<?php echo 1;")
        os.makedirs(SRC + "/sub")
        os.link(SRC + "/index.php", SRC + "/sub/same.php")
        sent = os.stat(SRC + "/disk.img")
        jid, report = self.import_site(1)
        self.assertEqual(report["errors"], 0, st.job_log(jid))
        got = os.stat(SITE + "/disk.img")
        self.assertEqual(got.st_size, sent.st_size)
        self.assertLessEqual(got.st_blocks, max(sent.st_blocks, 16))
        with open(SITE + "/disk.img", "rb") as f:
            self.assertEqual(f.read(4), b"head")
            f.seek(10 << 30)
            self.assertEqual(f.read(), b"tail")
        one, other = os.stat(SITE + "/index.php"), os.stat(SITE + "/sub/same.php")
        self.assertEqual((one.st_ino, one.st_nlink), (other.st_ino, 2))

    def test_a_copy_past_its_budget_fails_its_site_by_name(self):
        # The scan measured 1 MB; the tree holds 120 MB by now. The budget is 65 MB.
        self.random_file("big.bin", 120)
        jid, report = self.import_site(1)
        self.assertEqual(report["errors"], 1)
        log = st.job_log(jid)
        self.assertIn("ERROR sites budget.example failed: copy of budget.example stopped: it grew past 65 MB, "
                      "the scan measured 1 MB", log)
        self.assertFalse(os.path.exists(SITE))
        self.assertEqual([n for n in os.listdir(st.WWWROOT) if n.startswith(RECEIVING)], [])

    def test_a_copy_leaves_the_floor_free(self):
        # 300 MB of which the floor keeps 200 MB: the site of 150 MB, as the scan measured it, may
        # take only the 100 MB above the floor.
        self.small_wwwroot(300)
        os.environ["HX_DISK_FLOOR"] = str(200 * MiB)
        self.addCleanup(os.environ.pop, "HX_DISK_FLOOR")
        self.random_file("big.bin", 150)
        lowest = [free_bytes(st.WWWROOT)]
        done = threading.Event()

        def watch():
            while not done.is_set():
                lowest[0] = min(lowest[0], free_bytes(st.WWWROOT))
                time.sleep(0.002)

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            jid, report = self.import_site(150)
        finally:
            done.set()
            watcher.join()
        self.assertEqual(report["errors"], 1)
        line = [x for x in st.job_log(jid) if x.startswith("ERROR sites budget.example failed: ")]
        self.assertEqual(len(line), 1, st.job_log(jid))
        self.assertRegex(line[0], r"copy of budget\.example stopped: it grew past (99|100) MB, all the free space of "
                                  r"/www/wwwroot above its floor of 200 MB; the scan measured 150 MB$")
        self.assertGreater(lowest[0], 200 * MiB - 8 * MiB)
        self.assertFalse(os.path.exists(SITE))

    def test_no_room_above_the_floor_starts_no_copy(self):
        self.small_wwwroot(64)
        os.environ["HX_DISK_FLOOR"] = str(1 << 30)
        self.addCleanup(os.environ.pop, "HX_DISK_FLOOR")
        with open(SRC + "/index.php", "w") as f:
            f.write("<?php echo 1;")
        jid, report = self.import_site(1)
        self.assertEqual(report["errors"], 1)
        self.assertTrue(any("copy of budget.example not started: the file system of /www/wwwroot has 64 MB free, "
                            "not above its floor of 1.0 GB" in line for line in st.job_log(jid)), st.job_log(jid))
        self.assertEqual(os.listdir(st.WWWROOT), [])


if __name__ == "__main__":
    unittest.main()
