"""Real layouts of Plesk servers, scanned and imported over the stand's sshd: vhosts moved to
/home/vhosts beside a subscription left in /var/www/vhosts, subscriptions with a subdomain, an
additional domain and an additional FTP user, a deploy layout whose document root is a link to
its current release, and old sources whose ways of switching to the site's user differ."""
import os
import shlex
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "import"))

import hx_common as hc  # noqa: E402
import hx_import as hi  # noqa: E402
import hx_plesk  # noqa: E402
import import_stand as st  # noqa: E402
import plesk_stand  # noqa: E402
import standlib  # noqa: E402

V, H = "/var/www/vhosts", "/home/vhosts"
HASH = "$6$layouts$0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijkl"
# The same subscription twice: moved with the vhosts, and left where Plesk first made it. Its
# additional domain's folder is shorter than httpdocs.
SUBSCRIPTIONS = [(1, "moved.example", "moveduser", H, "mv.io"), (20, "plain.example", "plainuser", V, "pl.io")]
DEPLOY = H + "/deploy.example"
RELEASE = DEPLOY + "/httpdocs/releases/3"
# Twenty-five files that only root may read, in the release.
HIDDEN = ["secret-%02d.txt" % n for n in range(25)]


def crontab():
    done = subprocess.run(["crontab", "-l"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    return done.stdout if done.returncode == 0 else ""


def shell(script, **values):
    code, out, err = standlib.source_sh(script.format(**{k: shlex.quote(v) for k, v in values.items()}))
    assert code == 0, err


class PleskLayoutsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.plesk = plesk = plesk_stand.PleskStand().start()
        plesk.vhosts(H)
        for id, domain, login, vhosts, addon in SUBSCRIPTIONS:
            webspace = plesk.subscription(id, domain, login, vhosts=vhosts, hash=HASH, subdomains=["blog"],
                                          addons=[addon], ftp_users=[(login[:-4] + "ftp", "httpdocs/uploads", HASH)])
            # A user of the subscription whose home no site holds.
            plesk.sql("INSERT INTO sys_users VALUES (%d, '%sspare', '%s/private');" % (id + 50, login[:-4], webspace))
            plesk.system_user(login[:-4] + "spare", webspace + "/private", HASH)
            plesk.file(webspace + "/httpdocs/index.php", b"<?php echo 'main';\n")
            plesk.file(webspace + "/httpdocs/uploads/a.txt", b"uploaded\n")
            plesk.file(webspace + "/blog." + domain + "/index.php", b"<?php echo 'blog';\n")
            plesk.file(webspace + "/" + addon + "/index.php", b"<?php echo 'addon';\n")
            shell("chown -R {login} {w} && chown -R {ftp} {w}/httpdocs/uploads", login=login, w=webspace,
                  ftp=login[:-4] + "ftp")
            plesk.crontab(login, "0 3 * * * sh %s/httpdocs/cron.sh\n" % webspace)
            plesk.crontab(login[:-4] + "ftp", "@daily %s/httpdocs/uploads/clean.sh\n" % webspace)
        # A deploy layout: the document root httpdocs/current is a link to the current release;
        # links made from PHP's real paths name the release, others the current form.
        plesk.subscription(40, "deploy.example", "deployuser", vhosts=H, docroot="httpdocs/current")
        shell("set -e; cd {d}/httpdocs; rmdir current; mkdir -p releases/3/app releases/2; ln -s releases/3 current\n"
              "echo '<?php return [];' > releases/3/app/config.php; echo 'release 3' > releases/3/index.php\n"
              "ln -s {r}/app/config.php releases/3/config.php; ln -s {d}/httpdocs/current/app releases/3/app-link\n"
              "ln -s {d}/httpdocs/releases/2 releases/3/previous\n"
              "chown -R deployuser {d}; cd releases/3; for f in " + " ".join(HIDDEN) + "; do echo mine > $f; "
              "chmod 0600 $f; done", d=DEPLOY, r=RELEASE)
        cls.params = standlib.source().params()
        cls.manifest = hx_plesk.scan(st.new_job(), hc.Remote.from_params(cls.params), None)
        cls.manifest["source"] = "plesk"

    @classmethod
    def tearDownClass(cls):
        cls.plesk.stop()

    def setUp(self):
        st.reset_panel()
        st.set_web_servers(nginx=True, apache=False)

    def remote(self):
        return hc.Remote.from_params(self.params)

    def import_items(self, **selection):
        jid = st.new_job(self.params)
        imp = hi.Importer(jid, self.manifest, selection, self.params)
        imp._php = ["80"]
        return imp, imp.run(), st.job_log(jid)

    def test_moved_vhosts_scan_as_the_default(self):
        m = self.manifest

        def subscription(domain, webspace, login):
            def same(text):
                return text.replace(webspace, "<webspace>").replace(domain, "<domain>").replace(login, "<login>")
            sites = [(same(s["domain"]), same(s["files"]["src"]), same(s["sysuser_login"]), same(s["sysuser_home"]))
                     for s in m["sites"] if s["domain"].endswith(domain)]
            ftp = [(same(f["user"]), same(f["site"]), f["subdir"]) for f in m["ftp"] if f["user"].startswith(login)]
            cron = [(c["schedule"], same(c["command"]), same(c["site"]), same(c["old_home"]))
                    for c in m["cron"] if c["old_home"].startswith(webspace)]
            warnings = [same(w) for w in m["warnings"] if webspace in w]
            return sites, ftp, cron, warnings

        moved = subscription("moved.example", H + "/moved.example", "moved")
        self.assertEqual(moved, subscription("plain.example", V + "/plain.example", "plain"))
        sites, ftp, cron, warnings = moved
        self.assertEqual(sorted(sites), [("<domain>", "<webspace>/httpdocs", "<login>user", "<webspace>"),
                                         ("blog.<domain>", "<webspace>/blog.<domain>", "<login>user", "<webspace>")])
        # The subscription's own login goes to its main site, not to the shortest folder (mv.io).
        self.assertEqual(ftp, [("<login>user", "<domain>", ""), ("<login>ftp", "<domain>", "uploads")])
        self.assertEqual(cron, [("0 3 * * *", "sh <webspace>/httpdocs/cron.sh", "<domain>", "<webspace>"),
                                ("@daily", "<webspace>/httpdocs/uploads/clean.sh", "<domain>", "<webspace>/httpdocs/uploads")])
        self.assertEqual(warnings, ["System user '<login>spare' (home '<webspace>/private') is left out, with its FTP "
                                    "account and cron jobs: its home is in no scanned site"])
        addon = [s for s in m["sites"] if s["domain"] == "mv.io"]
        self.assertEqual([(s["files"]["src"], s["sysuser_home"]) for s in addon],
                         [(H + "/moved.example/mv.io", H + "/moved.example")])

    def test_moved_subscription_imports_its_sites_ftp_and_cron(self):
        m = self.manifest
        keys = lambda kind, pick: [e["key"] for e in m[kind] if pick(e)]
        imp, report, log = self.import_items(
            sites=keys("sites", lambda s: s["sysuser_login"] == "moveduser"),
            ftp=keys("ftp", lambda f: f["user"].startswith("moved")),
            cron=keys("cron", lambda c: c["old_home"].startswith(H + "/moved.example")))
        self.assertEqual(report["errors"], 0, log)
        site = "/www/wwwroot/moved.example"
        self.assertEqual(sorted(os.listdir("/www/wwwroot")), ["blog.moved.example", "moved.example", "mv.io"])
        with open(site + "/uploads/a.txt") as f:
            self.assertEqual(f.read(), "uploaded\n")
        self.assertEqual(report["ftp"], [{"user": "moveduser", "path": site},
                                         {"user": "movedftp", "path": site + "/uploads"}])
        self.assertEqual([c["command"] for c in report["cron"]],
                         ["sh %s/cron.sh" % site, "%s/uploads/clean.sh" % site])
        jobs = crontab()
        self.assertIn("sh %s/cron.sh" % site, jobs)
        self.assertNotIn(H, jobs)

    def test_deploy_layout_keeps_its_links(self):
        # Copied through su: the source has neither setpriv nor runuser.
        [site] = [s for s in self.manifest["sites"] if s["domain"] == "deploy.example"]
        with self.plesk.source_tools(setpriv="hidden", runuser="hidden"):
            imp, report, log = self.import_items(sites=[site["key"]])
        self.assertEqual(report["errors"], 0, log)
        d = "/www/wwwroot/deploy.example"
        with open(d + "/index.php") as f:
            self.assertEqual(f.read(), "release 3\n")
        # The release's real path and the current form both mean the copy; an older release
        # was not copied, and its link goes.
        self.assertEqual(os.readlink(d + "/config.php"), d + "/app/config.php")
        self.assertEqual(os.readlink(d + "/app-link"), d + "/app")
        self.assertFalse(os.path.lexists(d + "/previous"))
        self.assertIn("WARN  deploy.example: removed the symbolic link 'previous' -> '%s/httpdocs/releases/2', which "
                      "leads out of the site" % DEPLOY, log)
        self.assertIn("deploy.example: 2 symbolic link(s) into the old document root '%s/httpdocs/current' now point to "
                      "the same place in %s" % (DEPLOY, d), log)
        # What the site's user may not read: counted, the first twenty named, all listed.
        for name in HIDDEN:
            self.assertFalse(os.path.exists(d + "/" + name))
        warned = [line for line in log if "may not read on the source" in line]
        self.assertEqual(len(warned), 1, log)
        self.assertTrue(warned[0].startswith("WARN  deploy.example: 25 file(s) or folder(s) that its system user "
                                             "'deployuser' may not read on the source were left out: "), warned[0])
        self.assertEqual(warned[0].count("secret-"), 20)
        self.assertTrue(warned[0].endswith(", ... (the first 20; all are listed below)"), warned[0])
        listing = "deploy.example: left out, not readable by 'deployuser' on the source: "
        listed = sorted(os.path.basename(line[len(listing):].strip("'")) for line in log if line.startswith(listing))
        self.assertEqual(listed, HIDDEN)

    def test_each_way_to_the_sites_user(self):
        # Each way works alone; setpriv comes first, and runuser only where its -u works.
        webspace = H + "/moved.example"
        shell("echo root > {w}/httpdocs/root-only.txt && chmod 0600 {w}/httpdocs/root-only.txt", w=webspace)
        self.addCleanup(standlib.source_sh, "rm -f %s/httpdocs/root-only.txt" % webspace)
        for ways in [dict(runuser="marked", su="marked"), dict(setpriv="hidden", su="hidden"),
                     dict(setpriv="hidden", runuser="hidden"), dict(setpriv="hidden", runuser="old")]:
            with self.subTest(ways=ways):
                local = standlib.receiving_folder(self, "layouts-copy")
                with self.plesk.source_tools(**ways):
                    code, out, err = self.remote().rsync_from(webspace + "/httpdocs/", local + "/", as_user="moveduser",
                                                              webspace=webspace, timeout=120)
                    marks = standlib.source_sh("cat %s/*.started 2>/dev/null; rm -f %s/*.started"
                                               % (plesk_stand.RUN, plesk_stand.RUN))[1]
                self.assertEqual(code, 23, err)
                self.assertIn("root-only.txt", err)
                self.assertEqual(sorted(os.listdir(local)), ["index.php", "uploads"])
                self.assertEqual(marks, "")


if __name__ == "__main__":
    unittest.main()
