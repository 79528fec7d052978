"""The plug-in's own SSH key pair, made on first use."""
import os
import shutil
import stat
import tempfile
import unittest

import hx_common as hc
import standlib
from fixtures.popen_recorder import RecordedPopen

PUB = hc.KEY + ".pub"


@unittest.skipUnless(standlib.in_stand(), "writes the plug-in's data directory; runs inside the stand")
class PubkeyTest(unittest.TestCase):
    def setUp(self):
        shutil.rmtree(hc.PLUGIN + "/data", ignore_errors=True)
        self.path = os.environ["PATH"]

    def tearDown(self):
        os.environ["PATH"] = self.path

    def test_first_call_makes_the_pair_once(self):
        comment = "harbex@" + os.uname().nodename
        with RecordedPopen() as popen:
            line = hc.pubkey()
        self.assertEqual(popen.only().args, ["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                                             hc.KEY, "-C", comment])
        self.assertNotIn("input", popen.only().kw)
        self.assertRegex(line, r"\Assh-ed25519 [A-Za-z0-9+/=]+ %s\Z" % comment.replace(".", r"\."))
        with open(PUB) as f:
            self.assertEqual(f.read(), line + "\n")
        self.assertEqual(stat.S_IMODE(os.stat(hc.KEY).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(hc.PLUGIN + "/data").st_mode), 0o700)
        with RecordedPopen() as popen:
            self.assertEqual(hc.pubkey(), line)
        self.assertEqual(popen.calls, [])

    def test_private_key_alone_is_never_remade(self):
        hc.pubkey()
        with open(hc.KEY, "rb") as f:
            private = f.read()
        os.unlink(PUB)
        with RecordedPopen() as popen:
            self.assertEqual(hc.pubkey(), "")
            self.assertEqual(hc.pubkey(), "")
        self.assertEqual(popen.calls, [])
        self.assertFalse(os.path.exists(PUB))
        with open(hc.KEY, "rb") as f:
            self.assertEqual(f.read(), private)

    def test_failing_keygen_is_tried_again(self):
        stand_in = tempfile.mkdtemp()
        with open(stand_in + "/ssh-keygen", "w") as f:
            f.write("#!/bin/sh\necho refused >&2\nexit 1\n")
        os.chmod(stand_in + "/ssh-keygen", 0o755)
        os.environ["PATH"] = stand_in + ":" + self.path
        try:
            with RecordedPopen() as popen:
                self.assertEqual(hc.pubkey(), "")
                self.assertEqual(hc.pubkey(), "")
            self.assertEqual(len(popen.calls), 2)
        finally:
            shutil.rmtree(stand_in)

    def test_missing_keygen_raises(self):
        os.environ["PATH"] = "/nonexistent"
        with self.assertRaises(OSError):
            hc.pubkey()
        self.assertFalse(os.path.exists(hc.KEY))


if __name__ == "__main__":
    unittest.main()
