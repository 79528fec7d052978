"""Nothing on the source holds an import up: a site whose far-side rsync its own user stops, for a
moment or for good, ends within the idle limit and fails alone, and the job's next site imports.
Scanned and imported from the stand's Plesk source over sshd."""
import os
import shlex
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "import"))

import hx_common as hc  # noqa: E402
import hx_import as hi  # noqa: E402
import hx_plesk  # noqa: E402
import import_stand as st  # noqa: E402
import plesk_stand  # noqa: E402
import standlib  # noqa: E402

V = "/var/www/vhosts/"
IDLE = 4
# Subscription and its system user, in the job's order.
SUBSCRIPTIONS = [("paused.example", "puser"), ("stopped.example", "suser"), ("next.example", "nuser")]

TREES = """
set -e
for d in paused.example:puser stopped.example:suser next.example:nuser; do
  dom=${d%:*}; user=${d#*:}
  mkdir -p $V$dom/httpdocs/sub
  echo "<?php echo '$dom';" > $V$dom/httpdocs/index.php
  head -c 3000000 /dev/urandom > $V$dom/httpdocs/sub/big.bin
  chown -hR $user $V$dom
done
"""

# The source's rsync as each site's user runs it: the paused site's user stops its own rsync for
# a second and lets it go on, the stopped site's user stops it for good; slowed down, so that the
# stop falls within the transfer.
FAR_SIDE = """#!/bin/sh
case "$(id -un)" in
  puser) sh -c 'sleep 0.5; kill -STOP $1; sleep 1; kill -CONT $1' sh $$ </dev/null >/dev/null 2>&1 & ;;
  suser) sh -c 'sleep 0.5; kill -STOP $1' sh $$ </dev/null >/dev/null 2>&1 & ;;
esac
exec %s.real --bwlimit=1000 "$@"
"""


def read(path):
    with open(path) as f:
        return f.read()


class CopyBoundsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.plesk = plesk = plesk_stand.PleskStand().start()
        plesk.sites([(domain, login, "httpdocs") for domain, login in SUBSCRIPTIONS])
        code, _, err = standlib.source_sh("V=%s sh -c %s" % (V, shlex.quote(TREES)))
        assert code == 0, err
        cls.params = standlib.source().params()

    @classmethod
    def tearDownClass(cls):
        cls.plesk.stop()

    def setUp(self):
        st.reset_panel()
        st.set_web_servers(nginx=True, apache=False)
        os.environ["HX_IDLE_LIMIT"] = str(IDLE)
        self.addCleanup(os.environ.pop, "HX_IDLE_LIMIT")

    def test_a_stopped_far_side_fails_its_site_alone(self):
        m = hx_plesk.scan(st.new_job(), hc.Remote.from_params(self.params), None)
        m["source"] = "plesk"
        rsync = os.path.realpath(standlib.source_path("/usr/bin/rsync"))[len(standlib.source().root):]
        standlib.stand_in_source_program(self, "/usr/bin/rsync", FAR_SIDE % rsync)
        jid = st.new_job(self.params)
        imp = hi.Importer(jid, m, {"sites": [s["key"] for s in m["sites"]]}, self.params)
        imp._php = ["80"]
        start = time.time()
        report = imp.run()
        # Each of the two stops costs the idle limit at most, and a margin; the copies themselves
        # take a few seconds each at the far side's pace.
        self.assertLess(time.time() - start, 2 * (IDLE + 10) + 30)
        log = st.job_log(jid)
        stopped = ("file copy failed: the source stopped sending: nothing arrived for %d seconds, and the copy "
                   "was ended" % IDLE)
        self.assertIn("ERROR sites stopped.example failed: " + stopped, log)
        self.assertFalse(os.path.exists("/www/wwwroot/stopped.example"))
        # The paused site's copy goes on once its far side does, or fails the same way.
        paused = "/www/wwwroot/paused.example"
        if "ERROR sites paused.example failed: " + stopped not in log:
            self.assertIn("OK    Site paused.example imported", log)
            self.assertEqual(os.path.getsize(paused + "/sub/big.bin"), 3000000)
        self.assertIn("OK    Site next.example imported", log)
        self.assertEqual(read("/www/wwwroot/next.example/index.php"), "<?php echo 'next.example';\n")
        self.assertEqual(os.path.getsize("/www/wwwroot/next.example/sub/big.bin"), 3000000)
        self.assertIn(report["errors"], (1, 2))


if __name__ == "__main__":
    unittest.main()
