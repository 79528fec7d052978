"""Path rewriting in a copied site: which files are read, byte-exact replacement, owner and mode
kept, links never followed, and errors on single files dropped."""
import os
import shutil
import stat
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "import"))

import hx_import as hi  # noqa: E402
import import_stand as st  # noqa: E402

OLD = "/home/acct/public_html"
NEW = "/www/wwwroot/rw.test"
LIMIT = 2097152


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


class RewritePathsTest(unittest.TestCase):
    def setUp(self):
        self.root = "/tmp/rewrite-root"
        shutil.rmtree(self.root, ignore_errors=True)
        os.makedirs(self.root)
        self.imp = hi.Importer(st.new_job(), {"source": "cpanel"}, {}, {})

    def rewrite(self, pairs=((OLD, NEW),)):
        return self.imp.rewrite_paths(self.root, [tuple(p) for p in pairs])

    def log(self):
        return st.job_log(self.imp.jid)

    def test_wp_config_keeps_owner_and_mode(self):
        body = ("<?php\n// %s\ndefine('ABSPATH', '%s/');\n" % (OLD, OLD)) + "x" * 3000
        st.write_tree(self.root, {"wp-config.php": body})
        path = self.root + "/wp-config.php"
        os.chown(path, 1234, 2345)
        os.chmod(path, 0o640)
        self.assertEqual(self.rewrite(), 1)
        self.assertEqual(read(path), body.replace(OLD, NEW))
        info = os.stat(path)
        self.assertEqual((info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)), (1234, 2345, 0o640))
        self.assertEqual(self.log(), ["   path updated in /wp-config.php"])
        self.assertEqual([n for n in os.listdir(self.root) if n != "wp-config.php"], [])

    def test_no_set_id_bit_on_a_rewritten_file(self):
        # Root writes the new file: a set-id bit that the old one had is not carried over.
        for mode, kept in ((0o6755, 0o755), (0o4750, 0o750), (0o2644, 0o644), (0o1777, 0o1777)):
            with self.subTest(mode=oct(mode)):
                path = self.root + "/tool.php"
                st.write_tree(self.root, {"tool.php": OLD})
                os.chmod(path, mode)
                self.assertEqual(self.rewrite(), 1)
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), kept)

    def test_which_files_are_rewritten(self):
        files = {
            ".env": True, "sub/config.yaml": True, "a/b/settings.inc": True, ".htaccess": True,
            "README.md": False, "script.js": False, "INDEX.PHP": False,
            "wp-content/uploads/x.php": False, "deep/vendor/y.php": False, "storage/z.json": False,
            "node_modules/m.json": False, ".git/config.cfg": False, "a/cache/c.txt": False,
            "vendorish/ok.php": True,
            # A name's line break stays inside its one log line.
            "odd\n[00:00:00] OK    done.php": True,
        }
        st.write_tree(self.root, {rel: "path=%s\n" % OLD for rel in files})
        self.assertEqual(self.rewrite(), sum(files.values()))
        for rel, changed in files.items():
            with self.subTest(rel):
                self.assertEqual(read(os.path.join(self.root, rel)), "path=%s\n" % (NEW if changed else OLD))
        self.assertEqual(sorted(self.log()),
                         sorted("   path updated in /" + r.replace("\n", "\\n") for r, c in files.items() if c))

    def test_size_limit(self):
        head = OLD.encode()
        st.write_tree(self.root, {"exact.txt": head + b"x" * (LIMIT - len(head)),
                                  "over.txt": head + b"x" * (LIMIT + 1 - len(head))})
        self.assertEqual(self.rewrite(), 1)
        self.assertTrue(read(self.root + "/exact.txt", "rb").startswith(NEW.encode()))
        self.assertTrue(read(self.root + "/over.txt", "rb").startswith(head))

    def test_bytes_and_pairs(self):
        st.write_tree(self.root, {"a.php": b"\xff\xfe " + OLD.encode() + b" \xc3(", "same.php": b"nothing here"})
        os.utime(self.root + "/same.php", (1000000000, 1000000000))
        pairs = [(OLD, "/tmp/step"), ("/tmp/step", NEW)]
        self.assertEqual(self.rewrite(pairs), 1)
        self.assertEqual(read(self.root + "/a.php", "rb"), b"\xff\xfe " + NEW.encode() + b" \xc3(")
        self.assertEqual(os.stat(self.root + "/same.php").st_mtime, 1000000000)
        # Pairs that undo each other leave the file as it was: nothing written or logged.
        self.assertEqual(self.rewrite([(NEW, "/x"), ("/x", NEW)]), 0)
        self.assertEqual(len(self.log()), 1)

    def test_every_place_an_old_text_can_stand(self):
        # The search tests sixty-four or sixteen places at a time for two of the text's bytes:
        # texts of every length, at every offset of a block and at both ends, beside near misses
        # and overlaps.
        filler = b"/ab/c_d'x" * 17
        for old in (b"/", b"/q", b"/home/acct/public_html", b"/xxxxx", b"//", b"a" * 40, b"aaa"):
            with self.subTest(old=old):
                shutil.rmtree(self.root)
                files = {}
                for size in (0, 1, 15, 16, 17, 40, 70, 150):
                    for at in sorted({0, 1, 7, 15, 16, 31, 32, 33, 63, 64, 65, 100, size // 2, size}):
                        if at <= size:
                            files["at%d-%d.php" % (at, size)] = filler[:at] + old + filler[:size - at]
                files["near.php"] = old[:-1] + b"#" + old + old[1:] + old
                files["run.php"] = old * 5 + b"aaaaaaa"
                st.write_tree(self.root, files)
                changed = self.rewrite([(old.decode(), "[R]")])
                expected = {name: data.replace(old, b"[R]") for name, data in files.items()}
                self.assertEqual({name: read(os.path.join(self.root, name), "rb") for name in files}, expected)
                self.assertEqual(changed, sum(expected[name] != files[name] for name in files))

    def test_links_are_not_followed(self):
        outside = "/tmp/rewrite-outside"
        shutil.rmtree(outside, ignore_errors=True)
        st.write_tree(outside, {"config.php": OLD, "dir/inner.php": OLD})
        st.write_tree(self.root, {"config.php": ("link", outside + "/config.php"),
                                  "linked": ("link", outside + "/dir"),
                                  "real.php": OLD})
        self.assertEqual(self.rewrite(), 1)
        self.assertEqual(read(outside + "/config.php"), OLD)
        self.assertEqual(read(outside + "/dir/inner.php"), OLD)
        self.assertTrue(os.path.islink(self.root + "/config.php"))

    def test_unreadable_and_unwritable_files(self):
        st.write_tree(self.root, {"a.php": OLD, "b.php": OLD, "sub/c.php": OLD})
        os.mkfifo(self.root + "/pipe.txt")
        # An immutable file cannot be replaced: dropped without a message, the walk goes on.
        if os.system("chattr +i %s/b.php 2>/dev/null" % self.root) == 0:
            self.addCleanup(os.system, "chattr -i %s/b.php" % self.root)
            expected = 2
        else:
            os.chmod(self.root + "/b.php", 0)
            expected = 3
        self.assertEqual(self.rewrite(), expected)
        self.assertEqual(read(self.root + "/sub/c.php"), NEW)
        self.assertEqual(len(self.log()), expected)
        self.assertEqual(sorted(os.listdir(self.root)), ["a.php", "b.php", "pipe.txt", "sub"])

    def test_nothing_to_do(self):
        st.write_tree(self.root, {"a.php": OLD})
        self.assertEqual(self.imp.rewrite_paths("/tmp/no-such-root", [(OLD, NEW)]), 0)
        self.assertEqual(self.rewrite([]), 0)
        self.assertEqual(self.log(), [])


if __name__ == "__main__":
    unittest.main()
