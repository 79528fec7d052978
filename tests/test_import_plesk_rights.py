"""A Plesk site's files are read on the source with its own system user's rights, and only from
inside its subscription's webspace: a document root that leads to another subscription or to /etc
fails its site, a link that stays inside is followed, and what that user may not read stays
behind. Scanned and imported over the stand's sshd."""
import os
import shlex
import stat
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "import"))

import hx_common as hc  # noqa: E402
import hx_import as hi  # noqa: E402
import hx_plesk  # noqa: E402
import import_stand as st  # noqa: E402
import plesk_stand  # noqa: E402
import standlib  # noqa: E402

V = "/var/www/vhosts/"
SECRET = "<?php define('DB_PASSWORD', 'b-secret');\n"
# Subscription, its system user and its document root; the httpdocs of a.example, c.example
# and etc.example are links out of their webspaces (c.example's to a folder that only b.example's
# user may enter), deploy.example's custom root a link inside.
SUBSCRIPTIONS = [("a.example", "auser", "httpdocs"), ("b.example", "buser", "httpdocs"),
                 ("c.example", "cuser", "httpdocs"), ("deploy.example", "duser", "httpdocs/current"),
                 ("etc.example", "euser", "httpdocs")]

TREES = """
set -e
b={v}b.example; d={v}deploy.example
mkdir -p {v}a.example {v}c.example {v}etc.example $b/httpdocs/img $b/private $d/httpdocs/releases/42/upload
echo private > $b/private/notes.txt
ln -s $b/private {v}c.example/httpdocs
printf %s "$SECRET" > $b/httpdocs/wp-config.php
echo logo > $b/httpdocs/img/logo.txt
ln -s img/logo.txt $b/httpdocs/logo.txt
ln -s $b/httpdocs/img/logo.txt $b/httpdocs/abs-logo.txt
ln -s $b/httpdocs {v}a.example/httpdocs
ln -s /etc {v}etc.example/httpdocs
echo 'release 42' > $d/httpdocs/releases/42/index.php
ln -s releases/42 $d/httpdocs/current
chmod 0777 $d/httpdocs/releases/42/upload
chown -hR auser {v}a.example; chown -hR buser $b; chown -hR cuser {v}c.example; chown -hR euser {v}etc.example
chown -hR duser $d; chmod 0700 $b/private
echo mine > $d/httpdocs/releases/42/root-only.txt
chmod 0600 $d/httpdocs/releases/42/root-only.txt
ln /etc/shadow $d/httpdocs/releases/42/shadow.txt
"""


def read(path):
    with open(path) as f:
        return f.read()


class PleskSiteRightsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.plesk = plesk = plesk_stand.PleskStand().start()
        plesk.sites(SUBSCRIPTIONS)
        code, out, err = standlib.source_sh("SECRET=%s sh -c %s" % (shlex.quote(SECRET), shlex.quote(TREES.format(v=V))))
        assert code == 0, err
        cls.params = standlib.source().params()

    @classmethod
    def tearDownClass(cls):
        cls.plesk.stop()

    def setUp(self):
        st.reset_panel()
        st.set_web_servers(nginx=True, apache=False)

    def remote(self):
        return hc.Remote.from_params(self.params)

    def test_each_site_is_read_with_its_own_rights(self):
        m = hx_plesk.scan(st.new_job(), self.remote(), None)
        self.assertEqual([(s["domain"], s["sysuser_login"], s["sysuser_home"]) for s in m["sites"]],
                         [(d, login, V + d) for d, login, _ in SUBSCRIPTIONS])
        m["source"] = "plesk"
        jid = st.new_job(self.params)
        imp = hi.Importer(jid, m, {"sites": [s["key"] for s in m["sites"]]}, self.params)
        imp._php = ["80"]
        report = imp.run()
        log = st.job_log(jid)
        self.assertEqual(report["errors"], 3, log)
        errors = [line for line in log if line.startswith("ERROR ")]
        outside = ("ERROR sites %s failed: %s: the document root '%s%s/httpdocs' leads to '%s' on the source, outside "
                   "the subscription's webspace '%s%s'; its files are not copied")
        self.assertEqual(errors, [
            outside % ("a.example", "a.example", V, "a.example", V + "b.example/httpdocs", V, "a.example"),
            "ERROR sites c.example failed: c.example: the document root '%sc.example/httpdocs' cannot be entered as "
            "the site's system user 'cuser' on the source: sh: 1: cd: can't cd to %sc.example/httpdocs" % (V, V),
            outside % ("etc.example", "etc.example", V, "etc.example", "/etc", V, "etc.example")])
        self.assertEqual(sorted(os.listdir("/www/wwwroot")), ["b.example", "deploy.example"])

        # The honest site, with its links inside, as before.
        b = "/www/wwwroot/b.example"
        self.assertEqual(read(b + "/wp-config.php"), SECRET)
        self.assertEqual(os.readlink(b + "/logo.txt"), "img/logo.txt")
        self.assertEqual(os.readlink(b + "/abs-logo.txt"), b + "/img/logo.txt")

        # The custom root's link inside is followed; what its user may not read stays behind.
        d = "/www/wwwroot/deploy.example"
        self.assertEqual(read(d + "/index.php"), "release 42\n")
        self.assertEqual(sorted(os.listdir(d)), [".htaccess", ".user.ini", "index.php", "upload"])
        self.assertEqual(stat.S_IMODE(os.stat(d + "/upload").st_mode), 0o775)
        root = V + "deploy.example/httpdocs/current"
        self.assertIn("deploy.example: the document root %r is %r on the source; copied from there"
                      % (root, V + "deploy.example/httpdocs/releases/42"), log)
        warned = [line for line in log if line.startswith("WARN  deploy.example: ")]
        self.assertEqual(len(warned), 1, log)
        self.assertRegex(warned[0], r"^WARN  deploy\.example: 2 file\(s\) or folder\(s\) that its system user 'duser' "
                                    r"may not read on the source were left out: '.*(root-only|shadow)\.txt', "
                                    r"'.*(root-only|shadow)\.txt'$")

        # Nothing of another subscription's, nor root's, reaches another site.
        shadow = standlib.source_sh("cat /etc/shadow")[1]
        for top, dirs, files in os.walk("/www/wwwroot"):
            for name in files:
                path = os.path.join(top, name)
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                text = read(path)
                if not path.startswith(b + "/"):
                    self.assertNotIn("b-secret", text, path)
                    self.assertNotIn("private", text, path)
                self.assertNotIn(shadow.split("\n")[0], text, path)

    def test_the_copy_holds_the_bound_itself(self):
        # Called without the check before it: the far side enters the folder as the user, and
        # copies nothing from outside the webspace, nor anything that user may not read.
        r = self.remote()
        received = {}

        def copy(folder, login, webspace):
            received["at"] = standlib.receiving_folder(self, "bound-copy")
            return r.rsync_from(V + folder, received["at"] + "/", as_user=login, webspace=V + webspace, timeout=120)

        for folder, login, webspace in (("a.example/httpdocs/", "auser", "a.example"),
                                        ("etc.example/httpdocs/", "euser", "etc.example"),
                                        ("b.example/httpdocs/", "auser", "a.example"),
                                        ("b.example/httpdocs/", "root", "b.example")):
            with self.subTest(folder=folder, login=login):
                code, out, err = copy(folder, login, webspace)
                self.assertNotEqual(code, 0)
                self.assertEqual(os.listdir(received["at"]), [])
        self.assertIn("the system user root is root on the source", err)
        code, out, err = copy("deploy.example/httpdocs/current/", "duser", "deploy.example")
        self.assertEqual(code, 23, err)
        self.assertEqual(sorted(os.listdir(received["at"])), ["index.php", "upload"])
        # A login is a value, never an option; the bound comes with the user.
        with self.assertRaisesRegex(Exception, "^Invalid user name$"):
            copy("b.example/httpdocs/", "-h", "b.example")
        with self.assertRaises(TypeError):
            r.rsync_from(V + "b.example/httpdocs/", received["at"] + "/", as_user="buser")

if __name__ == "__main__":
    unittest.main()
