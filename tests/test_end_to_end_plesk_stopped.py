"""End to end, a Plesk server: imports stopped by the administrator (stop_job) during a site
copy, a database load and the mail copy, each started again, end with the target an
uninterrupted one makes."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "e2e"))

import standlib  # noqa: E402

if not standlib.in_stand():
    raise unittest.SkipTest("runs inside the test stand only")

import accounts  # noqa: E402
import e2e_case  # noqa: E402


class PleskStopped(e2e_case.StoppedCase):
    maker = staticmethod(accounts.plesk_server)


if __name__ == "__main__":
    unittest.main()
