"""End to end, a Plesk server over SSH, where root may not make namespaces (a container without CAP_SYS_ADMIN
under Docker's default seccomp profile): the account migrates whole, the scan says so once, and
nothing of a receiver's uid is left."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "e2e"))

import standlib  # noqa: E402

if not standlib.in_stand():
    raise unittest.SkipTest("runs inside the test stand only")

import accounts  # noqa: E402
import confined  # noqa: E402
import e2e_case  # noqa: E402


class PleskServer(confined.Confined, e2e_case.MigrationCase):
    maker = staticmethod(accounts.plesk_server)


if __name__ == "__main__":
    unittest.main()
