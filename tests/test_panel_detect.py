"""Panel detection: which panel the source runs and what it calls itself, in one SSH command."""
import os
import shutil
import subprocess
import unittest

import hx_common as hc
import standlib

PROBE = "test -d /usr/local/cpanel && echo cpanel; test -d /usr/local/psa && echo plesk; hostname"


class FakeRemote(object):
    """Answers run() with a fixed triple, or raises, and records how it was called."""

    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    def run(self, cmd, timeout=600):
        self.calls.append((cmd, timeout))
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


class ReadingTest(unittest.TestCase):
    def test_answers(self):
        cases = [((0, "cpanel\nsrv1.example.org\n", ""), ("cpanel", "srv1.example.org")),
                 ((0, "cpanel\nplesk\nboth\n", ""), ("cpanel", "both")),
                 ((0, "plesk\nsrv2\n", ""), ("plesk", "srv2")),
                 ((0, "srv3\n", ""), ("unknown", "srv3")),
                 ((0, "my odd host\n", ""), ("unknown", "host")),
                 ((0, "cpanels\n plesk\tx \n", ""), ("plesk", "x")),
                 ((0, "", ""), ("unknown", "")),
                 ((0, "\n \n", "noise"), ("unknown", "")),
                 ((255, "", "  Permission denied.\n"), (None, "Permission denied.")),
                 ((5, "out text\n", ""), (None, "out text")),
                 ((1, "out text\n", " \n"), (None, "")),
                 ((255, "", ""), (None, ""))]
        for answer, expected in cases:
            with self.subTest(answer=answer):
                fake = FakeRemote(answer)
                result = hc.detect_panel(fake)
                self.assertIsInstance(result, tuple)
                self.assertEqual(result, expected)
                self.assertEqual(fake.calls, [(PROBE, 40)])

    def test_timeout_propagates(self):
        error = subprocess.TimeoutExpired(["ssh"], 40)
        with self.assertRaises(subprocess.TimeoutExpired) as caught:
            hc.detect_panel(FakeRemote(error))
        self.assertIs(caught.exception, error)


@unittest.skipUnless(standlib.in_stand(), "needs the stand's source machine")
class SourceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.src = standlib.source()
        standlib.install_source_key(hc.pubkey())

    def remote(self, **kw):
        return hc.Remote(self.src.host, self.src.port, **kw)

    def tearDown(self):
        for name in ("cpanel", "psa"):
            shutil.rmtree(standlib.source_path("/usr/local/" + name), ignore_errors=True)

    def test_panels(self):
        cases = [((), "unknown"), (("cpanel",), "cpanel"), (("psa",), "plesk"),
                 (("cpanel", "psa"), "cpanel")]
        for dirs, panel in cases:
            with self.subTest(dirs=dirs):
                self.tearDown()
                for name in dirs:
                    os.makedirs(standlib.source_path("/usr/local/" + name))
                self.assertEqual(hc.detect_panel(self.remote()), (panel, self.src.hostname))
        password = hc.Remote(self.src.host6, self.src.port, "", self.src.password)
        self.assertEqual(hc.detect_panel(password), ("cpanel", self.src.hostname))

    def test_refused_key(self):
        panel, text = hc.detect_panel(self.remote(user="daemon"))
        self.assertIsNone(panel)
        self.assertTrue(text.startswith("daemon@127.0.0.1: Permission denied"), text)
        self.assertEqual(text, text.strip())

    def test_source_without_hostname_command(self):
        found = {os.path.realpath(standlib.source_path(p)) for p in ("/usr/bin/hostname", "/bin/hostname")}
        hidden = [(path, path + ".hidden") for path in found if os.path.exists(path)]
        for path, _ in hidden:
            self.assertTrue(path.startswith(self.src.root + "/"), path)
        for path, moved in hidden:
            os.rename(path, moved)
        try:
            panel, text = hc.detect_panel(self.remote())
        finally:
            for path, moved in hidden:
                os.rename(moved, path)
        self.assertIsNone(panel)
        self.assertIn("hostname", text)
        self.assertIn("not found", text)


    def test_source_with_no_program_but_the_shell(self):
        # Nothing along PATH but the login shell: the probe's host-name query fails there, and
        # that failure comes back, not the success of an empty command.
        bare = standlib.source_path("/opt/hx-bare")
        os.makedirs(bare)
        os.symlink("/bin/dash", bare + "/sh")
        standlib.add_source_user("hxbare", "/bin/dash", hc.pubkey(), path="/opt/hx-bare")
        remote = self.remote(user="hxbare")
        self.assertEqual(remote.run("echo $PATH; command -v cat timeout hostname; echo end", 60),
                         (0, "/opt/hx-bare\nend\n", ""))
        panel, text = hc.detect_panel(remote)
        self.assertIsNone(panel)
        self.assertIn("hostname", text)
        self.assertIn("not found", text)

if __name__ == "__main__":
    unittest.main()
