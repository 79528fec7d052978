"""End to end, a cPanel archive: a sample account migrated through the plug-in's entry file as aaPanel's
page drives it, everything it moved working on the target, and a second import changing nothing."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "e2e"))

import standlib  # noqa: E402

if not standlib.in_stand():
    raise unittest.SkipTest("runs inside the test stand only")

import accounts  # noqa: E402
import e2e_case  # noqa: E402


class CpanelArchiveMigration(e2e_case.MigrationCase):
    maker = staticmethod(accounts.cpanel_archive)


if __name__ == "__main__":
    unittest.main()
