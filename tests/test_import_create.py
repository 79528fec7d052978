"""Site creation end to end through the run loop: copy (local and from the source over SSH),
registration, default pages, ownership, running directory, rewrite rules, old paths, Laravel
caches and certificates, and the safety of what a source tree may hold."""
import fcntl
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
import types
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "import"))

import hx_common as hc  # noqa: E402
import hx_import as hi  # noqa: E402
import import_stand as st  # noqa: E402
import plesk_stand  # noqa: E402
import standlib  # noqa: E402
from fixtures.processes import holders, running  # noqa: E402

OLD_ROOT = "/home/acct/public_html"
TEMPLATES = "/www/server/panel/rewrite/nginx/"
REWRITE_DIR = "/www/server/panel/vhost/rewrite/"


def read(path):
    with open(path) as f:
        return f.read()


def immutable(path):
    out = subprocess.check_output(["lsattr", "-d", path]).decode()
    return "i" in out.split()[0]


class LockSampler(object):
    """While in use, samples every process of this machine until it ends: how many samples saw
    a process whose real uid is www's, and which of those had the lock file at `path` open."""

    def __init__(self, path):
        lock = os.stat(path)
        self.lock = (lock.st_dev, lock.st_ino)
        self.www = st.pwd_of("www").pw_uid
        self.web_user_seen = 0
        self.web_user_holders = []
        self.stop = threading.Event()

    def sample(self):
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/status" % pid) as f:
                    uid = int(next(line for line in f if line.startswith("Uid:")).split()[1])
                if uid != self.www:
                    continue
                self.web_user_seen += 1
                for fd in os.listdir("/proc/%s/fd" % pid):
                    held = os.stat("/proc/%s/fd/%s" % (pid, fd))
                    if (held.st_dev, held.st_ino) == self.lock:
                        self.web_user_holders.append((int(pid), fd))
            except (OSError, StopIteration):
                continue

    def run(self):
        while not self.stop.is_set():
            self.sample()

    def __enter__(self):
        self.thread = threading.Thread(target=self.run)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def source_site_user(login, webspace):
    """A system user on the source that owns its webspace's tree, as a Plesk site's does; the
    SiteEntry keys that name it."""
    plesk_stand.PleskStand().system_user(login, webspace, "!")
    code, out, err = standlib.source_sh("mkdir -p %s && chown -hR %s %s" % (webspace, login, webspace))
    assert code == 0, err
    return {"sysuser_login": login, "sysuser_home": webspace}


class CreateTestCase(unittest.TestCase):
    source = "cpanel"

    def setUp(self):
        st.reset_panel()
        st.set_web_servers(nginx=True, apache=False)
        self.addCleanup(st.set_web_servers, nginx=True, apache=False)
        self.src = "/tmp/src-" + self.id().rsplit(".", 1)[-1]
        shutil.rmtree(self.src, ignore_errors=True)
        os.makedirs(self.src)
        self.outside = "/tmp/outside"
        shutil.rmtree(self.outside, ignore_errors=True)
        os.makedirs(self.outside)

    def run_import(self, sites, php=("80",), params=None, progress=None, jid=None, replace=None):
        jid = jid or st.new_job(params)
        if progress is not None:
            hc.write_json(hc.job_dir(jid) + "/progress.json", progress)
        m = {"source": self.source, "sites": sites}
        imp = hi.Importer(jid, m, {"sites": [s["key"] for s in sites]}, params or {})
        imp._php = list(php)
        for name, function in (replace or {}).items():
            setattr(imp, name, function)
        return imp, imp.run()

    def site(self, domain="site.test", **fields):
        fields.setdefault("docroot_src", OLD_ROOT + "/")
        return st.site_entry("s1", domain, self.src + "/", **fields)

    def lines(self, imp, prefix=""):
        return [line[len(prefix):] for line in st.job_log(imp.jid) if line.startswith(prefix)]


    def stand_in(self, program, after):
        """Puts a stand-in for `program` first on PATH for this test: the real one, then the shell
        lines `after` ("$last" is its last argument, "$copied" the folder that an rsync's
        receiver wrote, named by its remote shell's last word)."""
        bin_dir = self.outside + "/bin"
        os.makedirs(bin_dir, exist_ok=True)
        with open(bin_dir + "/" + program, "w") as f:
            f.write('#!/bin/sh\n%s "$@"; status=$?\nfor last do :; done\n'
                    'copied=; for word do [ "$shell" = -e ] && copied=${word##* }; shell=$word; done\n'
                    'copied=${copied#\\\'}; copied=${copied%%\\\'}\n%s\nexit $status\n'
                    % (shutil.which(program), after))
        os.chmod(bin_dir + "/" + program, 0o755)
        saved = os.environ["PATH"]
        os.environ["PATH"] = bin_dir + ":" + saved
        self.addCleanup(os.environ.__setitem__, "PATH", saved)


class LocalSiteTest(CreateTestCase):
    def test_wordpress_site(self):
        st.write_tree(self.src, {
            "index.php": "<?php require 'wp-blog-header.php';\n",
            "wp-config.php": "<?php\ndefine('ABSPATH', '%s/');\n$x = '%s/wp-content';\n" % (OLD_ROOT, OLD_ROOT),
            "404.html": "source 404\n",
            ".htaccess": "RewriteEngine On\n",
            ".user.ini": "upload_max_filesize=64M\n",
            "sub/.user.ini": "memory_limit=1G\n",
        })
        public = st.public
        public.M("domain").add("pid,name,port", (99, "known.test", 80))
        site = self.site("wp.test", aliases=["www.wp.test", "Known.test"], app="wordpress", has_htaccess=True)
        imp, report = self.run_import([site])
        path = "/www/wwwroot/wp.test"
        self.assertEqual(report["sites"], [{"domain": "wp.test", "path": path, "php": "80", "aliases": ["www.wp.test"]}])
        self.assertEqual(report["errors"], 0)
        add = st.calls("AddSite")[0]
        self.assertEqual(add["webname"], '{"domain": "wp.test", "domainlist": ["www.wp.test"], "count": 1}')
        self.assertEqual((add["path"], add["version"], add["ps"], add["type"], add["port"]),
                         (path, "80", "Imported from cpanel", "PHP", "80"))
        self.assertEqual(imp.site_ids, {"wp.test": public.M("sites").where("name=?", ("wp.test",)).getField("id")})
        self.assertEqual(imp.site_paths, {"wp.test": path})
        self.assertEqual(imp.path_map, [(OLD_ROOT, path)])
        # aaPanel's pages only where the source had none; the source's .htaccess kept.
        self.assertFalse(os.path.exists(path + "/index.html"))
        self.assertEqual(read(path + "/404.html"), "source 404\n")
        self.assertEqual(read(path + "/.htaccess"), "RewriteEngine On\n")
        self.assertEqual(read(path + "/.user.ini.imported"), "upload_max_filesize=64M\n")
        self.assertFalse(os.path.exists(path + "/sub/.user.ini"))
        ini = os.stat(path + "/.user.ini")
        self.assertEqual((ini.st_uid, ini.st_gid), (0, 0))
        self.assertTrue(immutable(path + "/.user.ini"))
        www = st.pwd_of("www")
        self.assertEqual((os.stat(path + "/index.php").st_uid, os.stat(path + "/sub").st_gid), (www.pw_uid, www.pw_gid))
        self.assertEqual(read(path + "/wp-config.php").count(path + "/"), 2)
        self.assertEqual(read(REWRITE_DIR + "wp.test.conf"), read(TEMPLATES + "wordpress.conf"))
        self.assertEqual(self.lines(imp), [
            "wp.test: copying files (1 MB) ...",
            "WARN  wp.test: original .user.ini saved as .user.ini.imported (aaPanel manages .user.ini)",
            "   path updated in /wp-config.php",
            "wp.test: updated old path %r -> %s in 1 config file(s)" % (OLD_ROOT, path),
            "wp.test: wordpress detected, Nginx rewrite rules applied",
            "OK    Site wp.test imported",
        ])
        self.assertEqual(hc.read_json(imp.progress_file)["done"], ["sites:s1"])

    def test_old_paths_are_rewritten_before_the_tree_is_www_s(self):
        # The stand-in chown notes what the site's config file said when the tree was given away.
        seen = self.outside + "/at-chown"
        st.write_tree(self.src, {"wp-config.php": "<?php define('ABSPATH', '%s/');\n" % OLD_ROOT})
        self.stand_in("chown", 'if [ "$1" = -R ]; then cat "$last/wp-config.php" > %s; fi' % seen)
        imp, report = self.run_import([self.site("order.test")])
        self.assertEqual(report["errors"], 0, st.job_log(imp.jid))
        self.assertEqual(read(seen), "<?php define('ABSPATH', '/www/wwwroot/order.test/');\n")

    def test_a_file_the_rewrite_cannot_replace_is_a_warning(self):
        st.write_tree(self.src, {"wp-config.php": OLD_ROOT, "other.php": OLD_ROOT})
        path = "/www/wwwroot/stuck.test"
        self.addCleanup(subprocess.call, ["chattr", "-i", path + "/wp-config.php"])
        self.stand_in("rsync", 'chown 0:0 "$copied/wp-config.php"; chattr +i "$copied/wp-config.php"')
        imp, report = self.run_import([self.site("stuck.test")])
        self.assertEqual(report["errors"], 0, st.job_log(imp.jid))
        self.assertEqual(read(path + "/other.php"), path)
        self.assertEqual(read(path + "/wp-config.php"), OLD_ROOT)
        self.assertEqual(self.lines(imp, "WARN  "), [
            "stuck.test: the old path could not be looked for or updated in every file (1 failure(s)): "
            "[Errno 1] Operation not permitted: '%s/wp-config.php'" % path])

    def test_a_world_writable_folder_is_no_way_in(self):
        # Folders that are 0777 on the source arrive as root's alone: a process of another user
        # that plants links in them all through the import plants none.
        st.write_tree(self.src, {"index.php": "", "upload/a.txt": "a"})
        for folder in (self.src, self.src + "/upload"):
            os.chmod(folder, 0o777)
        path = "/www/wwwroot/open.test"
        planted, stop = "/tmp/planted.log", "/tmp/planter.stop"
        for name in (planted, stop):
            if os.path.exists(name):
                os.remove(name)
        script = ("while [ ! -e {stop} ]; do for d in {p} {p}/upload; do for n in index.html 404.html x.php; do"
                  " ln -s /etc/planted-$n $d/$n 2>/dev/null && echo $d/$n >> {log}; done; done; done"
                  ).format(stop=stop, p=path, log=planted)
        planter = subprocess.Popen(["runuser", "-u", "nobody", "--", "/bin/sh", "-c", script])
        try:
            imp, report = self.run_import([self.site("open.test")])
        finally:
            open(stop, "w").close()
            planter.wait()
        self.assertEqual(report["errors"], 0, st.job_log(imp.jid))
        self.assertFalse(os.path.exists(planted))
        for folder in (path, path + "/upload"):
            self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o775, folder)
        self.assertEqual([n for n in os.listdir("/etc") if n.startswith("planted-")], [])
        self.assertEqual([os.path.join(top, n) for top, dirs, files in os.walk(path) for n in dirs + files
                          if os.path.islink(os.path.join(top, n))], [])

    def test_aliases_that_are_not_host_names_are_left_out(self):
        st.write_tree(self.src, {"index.php": ""})
        bad = ["x.test;return 301 http://evil", "a.test#", "{b}.test", 'c".test', "$host", "d.test e.test",
               "e.test\nserver_name f", "", 7]
        imp, report = self.run_import([self.site("al.test", aliases=["www.al.test"] + bad + ["*.al.test"])])
        self.assertEqual(report["errors"], 0, st.job_log(imp.jid))
        self.assertEqual(st.calls("AddSite")[0]["webname"],
                         '{"domain": "al.test", "domainlist": ["www.al.test", "*.al.test"], "count": 2}')
        self.assertEqual(self.lines(imp, "WARN  "),
                         ["al.test: alias %r is not a host name; left out" % str(name) for name in bad])

    def test_mixed_case_domain(self):
        st.write_tree(self.src, {"index.php": "<?php\n"})
        imp, report = self.run_import([self.site("Mixed.Example.TEST")])
        path = "/www/wwwroot/mixed.example.test"
        self.assertEqual(report["errors"], 0, st.job_log(imp.jid))
        self.assertEqual([s["domain"] for s in report["sites"]], ["mixed.example.test"])
        self.assertTrue(os.path.exists(path + "/index.php"))
        self.assertEqual(st.public.M("sites").where("name=?", ("mixed.example.test",)).getField("path"), path)
        self.assertEqual(imp.site_paths, {"mixed.example.test": path})

    def test_excludes_are_anchored_and_user_ini_everywhere(self):
        st.write_tree(self.src, {"index.php": "", "cache/a": "", "sub/cache/b": "", "logs/l": "",
                                 "sub/logs/l2": "", "sub/deeper/.user.ini": ""})
        imp, report = self.run_import([self.site("ex.test", files={"mode": "local", "src": self.src,
                                                                   "exclude": ["cache", "/logs/"]})])
        path = "/www/wwwroot/ex.test"
        self.assertEqual(report["errors"], 0, st.job_log(imp.jid))
        for rel, expected in (("cache/a", False), ("logs/l", False), ("sub/cache/b", True), ("sub/logs/l2", True),
                              ("sub/deeper/.user.ini", False), ("index.php", True)):
            with self.subTest(rel):
                self.assertEqual(os.path.exists(os.path.join(path, rel)), expected)

    def test_no_setid_bits_or_special_files(self):
        st.write_tree(self.src, {"index.php": "", "bin/tool": "#!/bin/sh\n", "shared/f": ""})
        os.chmod(self.src + "/bin/tool", 0o4755)
        os.chmod(self.src + "/shared", 0o2775)
        os.chmod(self.src + "/shared/f", 0o2644)
        os.mkfifo(self.src + "/pipe")
        imp, report = self.run_import([self.site("suid.test")])
        path = "/www/wwwroot/suid.test"
        self.assertEqual(report["errors"], 0, st.job_log(imp.jid))
        self.assertEqual(stat.S_IMODE(os.stat(path + "/bin/tool").st_mode), 0o755)
        self.assertEqual(stat.S_IMODE(os.stat(path + "/shared").st_mode), 0o775)
        self.assertEqual(stat.S_IMODE(os.stat(path + "/shared/f").st_mode), 0o644)
        self.assertFalse(os.path.lexists(path + "/pipe"))

    @unittest.skipUnless(os.environ.get("HX_STAND"), "mounts inside the stand's machine")
    def test_a_clean_up_that_cannot_finish_is_a_warning(self):
        # A stand-in rsync that leaves a mount in the copy: the clean-up walk does not enter it.
        st.write_tree(self.src, {"index.php": ""})
        self.stand_in("rsync", 'mkdir -p "$copied/mnt" && mount -t tmpfs tmpfs "$copied/mnt"')
        path = "/www/wwwroot/mounted.test"
        self.addCleanup(subprocess.call, ["umount", "-l", path + "/mnt"])
        imp, report = self.run_import([self.site("mounted.test")])
        self.assertEqual(report["errors"], 0, st.job_log(imp.jid))
        self.assertIn("mounted.test: the copied files could not all be checked for special files and setuid/setgid "
                      "bits (1 failure(s)): [Errno 18] Invalid cross-device link: '%s/mnt'" % path,
                      self.lines(imp, "WARN  "))

    def test_links_from_the_source(self):
        # Links out of the site go first; those left at the names that aaPanel or the import write
        # stay inside, but are not written through either.
        st.write_tree(self.outside, {"config.php": OLD_ROOT})
        st.write_tree(self.src, {
            "index.php": "",
            "inner/htaccess": "inner\n",
            "inner/imported": "inner\n",
            "index.html": ("link", self.outside + "/victim.html"),
            ".htaccess": ("link", "inner/htaccess"),
            ".user.ini": "source ini\n",
            ".user.ini.imported": ("link", "inner/imported"),
            "config.php": ("link", self.outside + "/config.php"),
        })
        imp, report = self.run_import([self.site("links.test")])
        path = "/www/wwwroot/links.test"
        self.assertEqual(report["errors"], 0, st.job_log(imp.jid))
        self.assertEqual(sorted(os.listdir(self.outside)), ["config.php"])
        self.assertEqual(read(self.outside + "/config.php"), OLD_ROOT)
        for name in ("htaccess", "imported"):
            self.assertEqual(read(path + "/inner/" + name), "inner\n")
        self.assertFalse(os.path.islink(path + "/.user.ini.imported"))
        self.assertEqual(read(path + "/.user.ini.imported"), "source ini\n")
        self.assertFalse(os.path.islink(path + "/.htaccess"))
        self.assertFalse(os.path.lexists(path + "/config.php"))
        warnings = self.lines(imp, "WARN  ")
        self.assertEqual(sorted(warnings[:2]), [
            "links.test: removed the symbolic link 'config.php' -> '%s/config.php', which leads out of the site"
            % self.outside,
            "links.test: removed the symbolic link 'index.html' -> '%s/victim.html', which leads out of the site"
            % self.outside,
        ])
        self.assertEqual(warnings[2],
                         "links.test: .htaccess from the source is a symbolic link; removed (aaPanel writes this file)")

    def test_user_ini_swapped_after_the_tree_is_given_to_www(self):
        # A stand-in chown that, once the tree is www's, does what a www process could: put a link,
        # or a hard link to a file of the site, where aaPanel's .user.ini was.
        www = st.pwd_of("www")
        victim = self.outside + "/victim"
        st.write_tree(self.outside, {"victim": "outside\n"})
        os.chown(victim, www.pw_uid, www.pw_gid)
        bin_dir = self.outside + "/bin"
        os.makedirs(bin_dir)
        real_chown = shutil.which("chown")
        for label, swap in (("link", "ln -s %s \"$ini\"" % victim), ("hard link", "ln \"$3/index.php\" \"$ini\"")):
            with self.subTest(label):
                with open(bin_dir + "/chown", "w") as f:
                    f.write("#!/bin/sh\n%s \"$@\"; status=$?\n"
                            "if [ \"$1\" = -R ]; then ini=\"$3/.user.ini\"; chattr -i \"$ini\"; rm -f \"$ini\"; %s; fi\n"
                            "exit $status\n" % (real_chown, swap))
                os.chmod(bin_dir + "/chown", 0o755)
                os.environ["PATH"], saved = bin_dir + ":" + os.environ["PATH"], os.environ["PATH"]
                try:
                    st.reset_panel()
                    shutil.rmtree(self.src)
                    st.write_tree(self.src, {"index.php": "<?php\n"})
                    domain = "swap%d.test" % len(label)
                    imp, report = self.run_import([self.site(domain)])
                finally:
                    os.environ["PATH"] = saved
                self.assertEqual(report["errors"], 0, st.job_log(imp.jid))
                for target in (victim, "/www/wwwroot/%s/index.php" % domain):
                    self.assertEqual(os.stat(target).st_uid, www.pw_uid, target)
                    with open(target, "a"):  # not made immutable
                        pass

    def test_panel_refusals(self):
        # aaPanel tests the web server's whole configuration before any site, and adds aliases
        # one by one, leaving out one it refuses without a word.
        import panel_stand
        st.write_tree(self.src, {"index.php": ""})
        for nginx, said in ((True, "nginx: [emerg] unknown directive \"oops\" in other.conf:3\n"
                                   "nginx: configuration file /www/server/nginx/conf/nginx.conf test failed"),
                            (False, "AH00526: Syntax error on line 1 of /www/server/apache/conf/httpd.conf:\n"
                                    "unknown directive \"oops\" in other.conf:3")):
            with self.subTest(nginx=nginx):
                st.reset_panel()
                st.set_web_servers(nginx=nginx, apache=not nginx)
                panel_stand.break_web_config('unknown directive "oops" in other.conf:3')
                imp, report = self.run_import([self.site("cfg.test", docroot_src="")])
                # The panel's words, its line breaks shown as the job log shows them.
                self.assertEqual(self.lines(imp, "ERROR "), [
                    "sites cfg.test failed: AddSite: ERROR: the web server's configuration is faulty, fix it "
                    "first:\\n" + said.replace("\n", "\\n")])
                self.assertEqual(report["sites"], [])
                self.assertFalse(os.path.exists("/www/wwwroot/cfg.test"))
        st.reset_panel()
        st.set_web_servers(nginx=True, apache=False)
        panel_stand.refuse_domain("blog.al.test")
        imp, report = self.run_import([self.site("al.test", aliases=["www.al.test", "blog.al.test", "shop.al.test"],
                                                 docroot_src="")])
        self.assertEqual(self.lines(imp, "WARN  "), [
            "al.test: aaPanel did not add the alias blog.al.test to the site; it was created without it"])
        self.assertEqual(report["sites"][0]["aliases"], ["www.al.test", "shop.al.test"])
        self.assertEqual(sorted(r["name"] for r in st.public.M("domain").where("pid=?", (imp.site_ids["al.test"],))
                                .select()), ["al.test", "shop.al.test", "www.al.test"])

    def test_copy_failure_removes_directory(self):
        site = st.site_entry("s1", "gone.test", "/nonexistent-source")
        imp, report = self.run_import([site])
        self.assertEqual(report["errors"], 1)
        line = self.lines(imp, "ERROR ")[0]
        self.assertTrue(line.startswith("sites gone.test failed: file copy failed: "), line)
        self.assertIn("nonexistent-source", line)
        self.assertFalse(os.path.exists("/www/wwwroot/gone.test"))

    def test_add_site_failures(self):
        st.write_tree(self.src, {"index.php": ""})

        class Silent(object):
            def AddSite(self, get):
                return {"status": True}

        cases = [
            ("refused", None, "AddSite: The domain taken.test already exists!"),
            ("no row", types.SimpleNamespace(panelSite=Silent), "AddSite returned {'status': True}"),
        ]
        for name, fake_module, message in cases:
            with self.subTest(name):
                st.reset_panel()
                st.public.M("domain").add("pid,name,port", (7, "taken.test", 80))
                jid = st.new_job()
                imp = hi.Importer(jid, {"source": "cpanel", "sites": [self.site("taken.test")]}, {"sites": ["s1"]}, {})
                imp._php = ["80"]
                if fake_module:
                    imp.panelSite = fake_module
                report = imp.run()
                self.assertEqual(self.lines(imp, "ERROR "), ["sites taken.test failed: " + message])
                self.assertEqual(report["sites"], [])
                self.assertFalse(os.path.exists("/www/wwwroot/taken.test"))

    def test_half_created_site_is_not_done(self):
        st.write_tree(self.src, {"index.php": ""})
        site = self.site("half.test")

        def broken_rewrite(root, pairs):
            raise RuntimeError("disk trouble")

        imp, report = self.run_import([site], replace={"rewrite_paths": broken_rewrite})
        self.assertEqual(self.lines(imp, "ERROR "), ["sites half.test failed: disk trouble"])
        self.assertTrue(os.path.exists("/www/wwwroot/half.test/index.php"))  # registered: stays
        self.assertEqual(hc.read_json(imp.progress_file)["created_sites"], ["half.test"])
        # The next attempt finds aaPanel's row, but the site is this job's own unfinished one.
        again, report = self.run_import([site], jid=imp.jid)
        errors = self.lines(again, "ERROR ")
        self.assertEqual(len(errors), 2)
        self.assertIn("half.test: registered in aaPanel by an earlier attempt of this job that did not finish",
                      errors[1])
        self.assertNotIn("sites:s1", hc.read_json(imp.progress_file)["done"])
        # Once the administrator removed it, the site is imported anew.
        st.reset_panel()
        third, report = self.run_import([site], jid=imp.jid)
        self.assertEqual([s["domain"] for s in report["sites"]], ["half.test"])
        progress = hc.read_json(imp.progress_file)
        self.assertEqual((progress["done"], progress["created_sites"]), (["sites:s1"], []))


class FixUpTest(CreateTestCase):
    def setUp(self):
        super().setUp()
        st.write_tree(self.src, {"index.php": "", "public/index.php": ""})

    def test_running_directory(self):
        # aaPanel sets any running directory, one that does not exist too: the import looks first.
        not_here = "run.test: running directory %r is no folder of the site; not set, the site is served from its root"
        cases = [("/public", [], ["run.test: running directory set to /public"]),
                 ("/missing", [not_here % "/missing"], []),
                 ("/index.php", [not_here % "/index.php"], []),
                 ("/public/../..", [not_here % "/public/../.."], []),
                 ("/", [], []), ("", [], [])]
        for run_path, warnings, infos in cases:
            with self.subTest(run_path=run_path):
                st.reset_panel()
                imp, report = self.run_import([self.site("run.test", run_path=run_path, docroot_src="")])
                self.assertEqual(self.lines(imp, "WARN  "), warnings)
                self.assertEqual([l for l in self.lines(imp) if "running directory" in l and not l.startswith("WARN")],
                                 infos)
                calls = st.calls("SetSiteRunPath")
                self.assertEqual([c["runPath"] for c in calls], [run_path] if run_path == "/public" else [])
                if calls:
                    self.assertEqual(calls[0]["id"], str(imp.site_ids["run.test"]))

    def test_rewrite_rules(self):
        laravel = TEMPLATES + "laravel5.conf"
        cases = [
            ("nginx, template", True, False, "wordpress", True, "wordpress.conf",
             ["rw.test: wordpress detected, Nginx rewrite rules applied"], []),
            ("nginx, no template, .htaccess", True, False, "laravel", True, None, [],
             ["rw.test: has .htaccess; Nginx ignores it, check the URL rewrite page for this site"]),
            ("nginx, no app", True, False, "", False, None, [], []),
            ("apache only", False, True, "wordpress", True, None, [], []),
        ]
        for name, nginx, apache, app, htaccess, template, infos, warnings in cases:
            with self.subTest(name):
                st.reset_panel()
                st.set_web_servers(nginx=nginx, apache=apache)
                if name.startswith("nginx, no template"):
                    os.rename(laravel, laravel + ".away")
                try:
                    imp, report = self.run_import([self.site("rw.test", app=app, has_htaccess=htaccess, docroot_src="")])
                finally:
                    if os.path.exists(laravel + ".away"):
                        os.rename(laravel + ".away", laravel)
                self.assertEqual([l for l in self.lines(imp) if "rewrite rules" in l], infos)
                self.assertEqual(self.lines(imp, "WARN  "), warnings)
                expected = read(TEMPLATES + template) if template else ""
                self.assertEqual(read(REWRITE_DIR + "rw.test.conf"), expected)

    def test_laravel_caches(self):
        st.write_tree(self.src, {"artisan": "#!/usr/bin/env php\n"})
        st.install(st.STAND_BIN + "/php-recorder", "/www/server/php/83/bin/php")
        self.addCleanup(shutil.rmtree, "/www/server/php/83")
        record_dir = "/tmp/php-record"
        os.makedirs(record_dir, exist_ok=True)
        os.chmod(record_dir, 0o777)
        record = record_dir + "/calls.log"
        os.environ["HX_PHP_RECORD"] = record
        self.addCleanup(os.environ.pop, "HX_PHP_RECORD")
        path = "/www/wwwroot/lara.test"
        commands = ["config:clear", "route:clear", "view:clear", "event:clear"]
        for fail in ("", "view:clear"):
            with self.subTest(fail=fail):
                st.reset_panel()
                if os.path.exists(record):
                    os.remove(record)
                os.environ["HX_PHP_FAIL"] = fail
                imp, report = self.run_import([self.site("lara.test", app="", docroot_src="")], php=["83"])
                del os.environ["HX_PHP_FAIL"]
                self.assertEqual(read(record).splitlines(),
                                 ["%s www artisan %s" % (path, c) for c in commands])
                cleared = "lara.test: Laravel caches cleared (config, routes, views, events)"
                if fail:
                    self.assertEqual(self.lines(imp, "WARN  "), [
                        "lara.test: php artisan view:clear failed: In view:clear: command failed (harbex stand)"])
                    self.assertNotIn(cleared, self.lines(imp))
                else:
                    self.assertIn(cleared, self.lines(imp))
                    self.assertEqual(self.lines(imp, "WARN  "), [])

    def test_laravel_step_that_hangs_is_ended_whole(self):
        # The site's code, run as www, and a program it started in the background both hang; the
        # clock jumps past the step's 120 s once the stand-in has started.
        st.write_tree(self.src, {"artisan": "#!/usr/bin/env php\n"})
        hang_dir = "/tmp/php-hang"
        shutil.rmtree(hang_dir, ignore_errors=True)
        os.makedirs(hang_dir)
        os.chmod(hang_dir, 0o777)
        pids = hang_dir + "/pids"
        php = "/www/server/php/83/bin/php"
        os.makedirs(os.path.dirname(php))
        self.addCleanup(shutil.rmtree, "/www/server/php/83")
        with open(php, "w") as f:
            f.write("#!/bin/sh\nsleep 600 &\necho $! $$ >> %s\nwait\n" % pids)
        os.chmod(php, 0o755)

        def started():
            try:
                with open(pids) as f:
                    return [int(pid) for pid in f.read().split()]
            except OSError:
                return []
        real = time.monotonic
        time.monotonic = lambda: real() + 130 * (len(started()) // 2)
        try:
            imp, report = self.run_import([self.site("hang.test", app="laravel", docroot_src="")], php=["83"])
        finally:
            time.monotonic = real
        self.assertEqual(len(started()), 2)
        for pid in started():
            with self.subTest(pid=pid):
                self.assertFalse(running(pid))
        failed = self.lines(imp, "ERROR ")
        self.assertEqual(len(failed), 1, failed)
        self.assertIn("hang.test", failed[0])
        self.assertIn("timed out after 120 seconds", failed[0])
        self.assertEqual(report["sites"], [])

    def test_laravel_step_keeps_the_job_lock_from_the_site(self):
        # This process stands in for the worker and holds the job's lock. No process of www may
        # hold it at any moment, since the site's code could release it or keep it: a root shell
        # holds it for the command. Every bash first sources BASH_ENV, which here waits a moment,
        # so that a www shell handed the descriptor would hold it for long enough to be seen.
        st.write_tree(self.src, {"artisan": "#!/usr/bin/env php\n"})
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        os.chmod(work, 0o777)
        record, go, bash_env = (os.path.join(work, name) for name in ("record", "go", "bash_env"))
        with open(bash_env, "w") as f:
            f.write("sleep 0.3\n")
        os.chmod(bash_env, 0o644)
        php = "/www/server/php/83/bin/php"
        os.makedirs(os.path.dirname(php))
        self.addCleanup(shutil.rmtree, "/www/server/php/83")
        with open(php, "w") as f:
            f.write('#!/bin/sh\necho "$$ ${HX_JOB_LOCK_FD-unset}" > %s.part && mv %s.part %s\n'
                    'n=0; while [ ! -e %s ] && [ $n -lt 200 ]; do sleep 0.05; n=$((n+1)); done\n'
                    % (record, record, record, go))
        os.chmod(php, 0o755)
        jid = st.new_job()
        lock_path = hc.job_dir(jid) + "/worker.lock"
        fd = os.open(lock_path, os.O_RDWR | os.O_CREAT, 0o600)
        self.addCleanup(os.close, fd)
        fcntl.flock(fd, fcntl.LOCK_EX)
        for name, value in (("HX_JOB_LOCK_FD", str(fd)), ("BASH_ENV", bash_env)):
            os.environ[name] = value
            self.addCleanup(os.environ.pop, name)
        seen = {}
        sampling = LockSampler(lock_path)

        def watch():
            for _ in range(200):
                if os.path.exists(record):
                    break
                time.sleep(0.05)
            seen["record"] = read(record).split() if os.path.exists(record) else None
            seen["holders"] = holders(lock_path)
            with open(go, "w"):
                pass
        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            with sampling:
                self.run_import([self.site("lock.test", app="laravel", docroot_src="")], php=["83"], jid=jid)
        finally:
            watcher.join()
        self.assertIsNotNone(seen["record"])
        site_pid, variable = seen["record"]
        self.assertEqual(variable, "unset")
        others = {pid: who for pid, who in seen["holders"].items() if pid != os.getpid()}
        # Root alone holds it: the shell that starts runuser without it, and the child guard that
        # every command of a job runs behind.
        self.assertEqual(sorted(set(others.values())), [("bash", 0), ("child_guard", 0)], seen)
        self.assertNotIn(int(site_pid), others)
        # All along, the web user's processes (its shells and the site's code) ran without it.
        self.assertGreater(sampling.web_user_seen, 0)
        self.assertEqual(sampling.web_user_holders, [])

    def test_certificate_chains(self):
        # aaPanel takes the chain only as each certificate followed by the one that signed it.
        made = self.outside + "/ca"
        os.makedirs(made)

        def openssl(*args):
            subprocess.check_call(["openssl"] + list(args), cwd=made, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        with open(made + "/ext", "w") as f:
            f.write("basicConstraints=critical,CA:true\n")
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        openssl("req", "-x509", *ec, "-keyout", "root.key", "-out", "root.pem", "-subj", "/CN=Stand Root", "-days", "30")
        for name, issuer, ext in (("inter", "root", ["-extfile", "ext"]), ("leaf", "inter", []),
                                  ("other", "root", ["-extfile", "ext"])):
            openssl("req", "-new", *ec, "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name)
            openssl("x509", "-req", "-in", name + ".csr", "-CA", issuer + ".pem", "-CAkey", issuer + ".key",
                    "-CAcreateserial", "-out", name + ".pem", "-days", "30", *ext)
        key, leaf, inter, root, other = (read(made + "/" + n) for n in ("leaf.key", "leaf.pem", "inter.pem",
                                                                          "root.pem", "other.pem"))
        installed = ["ssl.test: SSL certificate installed (valid until None)"]
        cases = [
            ("in order", key, inter + root, leaf + "\n" + inter + root, [], installed),
            ("out of order", key, root + inter, leaf + inter + root, [], installed),
            ("a stranger in it", key, other + root + inter, leaf + inter + root,
             ["ssl.test: 1 certificate(s) of the chain that do not lead up from the site's certificate were left out"],
             installed),
            ("another key", read(made + "/inter.key"), inter + root, leaf + "\n" + inter + root,
             ["ssl.test: SSL install failed: The private key does not match the certificate"], []),
        ]
        for name, ssl_key, chain, csr, warnings, infos in cases:
            with self.subTest(name):
                st.reset_panel()
                ssl = {"key": ssl_key, "cert": leaf, "chain": chain, "expired": False}
                imp, report = self.run_import([self.site("ssl.test", ssl=ssl, docroot_src="")])
                self.assertEqual([c["csr"] for c in st.calls("SetSSL")], [csr])
                self.assertEqual(self.lines(imp, "WARN  "), warnings)
                self.assertEqual([l for l in self.lines(imp) if "SSL certificate installed" in l], infos)
                if infos:
                    self.assertEqual(read("/www/server/panel/vhost/cert/ssl.test/fullchain.pem"), csr)

    def test_certificates(self):
        subprocess.check_call(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                               "-nodes", "-keyout", self.src + "/k.pem", "-out", self.src + "/c.pem",
                               "-subj", "/CN=ssl.test", "-days", "30"], stderr=subprocess.DEVNULL)
        key, cert = read(self.src + "/k.pem"), read(self.src + "/c.pem")
        chain = cert.strip()
        cases = [
            ("valid with chain", {"key": key, "cert": cert, "chain": chain, "not_after": "Jan 1 2030", "expired": False},
             cert + "\n" + chain, [], ["ssl.test: SSL certificate installed (valid until Jan 1 2030)"]),
            ("valid, empty chain", {"key": key, "cert": cert, "chain": "", "expired": False},
             cert, [], ["ssl.test: SSL certificate installed (valid until None)"]),
            ("expired", {"key": key, "cert": cert, "chain": "", "not_after": "Jan 1 2020", "expired": True}, None,
             ["ssl.test: SSL certificate expired (Jan 1 2020), not installed; issue Let's Encrypt after DNS points here"],
             []),
            ("refused", {"key": "not a key", "cert": cert, "chain": "", "expired": False}, cert,
             ["ssl.test: SSL install failed: Certificate or key format error"], []),
            ("no key", {"key": "", "cert": cert}, None, [], []),
            ("none", None, None, [], []),
        ]
        for name, ssl, csr, warnings, infos in cases:
            with self.subTest(name):
                st.reset_panel()
                imp, report = self.run_import([self.site("ssl.test", ssl=ssl, docroot_src="")])
                calls = st.calls("SetSSL")
                self.assertEqual([c["csr"] for c in calls], [csr] if csr else [])
                if calls:
                    self.assertEqual((calls[0]["type"], calls[0]["siteName"]), ("1", "ssl.test"))
                self.assertEqual(self.lines(imp, "WARN  "), warnings)
                self.assertEqual([l for l in self.lines(imp) if "SSL certificate installed" in l], infos)
                self.assertEqual(len(report["sites"]), 1)


VICTIM = "/www/wwwroot/victim.test/wp-config.php"


def links_script(docroot, old_root):
    """A shell line that fills `docroot` with a site's honest links and those that leave it."""
    files = {"index.php": "<?php", "storage/app/public/logo.txt": "logo", "public/index.php": "<?php"}
    links = {
        "public/storage": "../storage/app/public",                  # inside: kept as it is
        "logo.txt": old_root + "/storage/app/public/logo.txt",       # the old root: repointed
        "current": ".",                                              # inside: kept
        "steal.txt": VICTIM,                                         # another site
        "up.txt": "../victim.test/wp-config.php",
        "old-out.txt": old_root + "/../victim.test/wp-config.php",   # under the old root, then out
        "chain.txt": "hop", "hop": VICTIM,                           # a link to a link that leaves
        "via.txt": "current/../victim.test/wp-config.php",          # out through a link's own place
        "loop-a": "loop-b", "loop-b": "loop-a",                      # never ends
    }
    lines = ["set -e"]
    for rel, text in files.items():
        lines.append("mkdir -p '%s' && printf %%s '%s' > '%s'" % (os.path.dirname(docroot + "/" + rel), text,
                                                                     docroot + "/" + rel))
    lines += ["ln -s '%s' '%s/%s'" % (target, docroot, rel) for rel, target in links.items()]
    return "\n".join(lines)


LEFT_OUT = [
    ("steal.txt", VICTIM, "leads out of the site"),
    ("up.txt", "../victim.test/wp-config.php", "leads out of the site"),
    ("old-out.txt", OLD_ROOT + "/../victim.test/wp-config.php", "leads out of the site"),
    ("chain.txt", "hop", "leads out of the site"),
    ("hop", VICTIM, "leads out of the site"),
    ("via.txt", "current/../victim.test/wp-config.php", "leads out of the site"),
    ("loop-a", "loop-b", "never ends (a loop, or more than 40 links one through another)"),
    ("loop-b", "loop-a", "never ends (a loop, or more than 40 links one through another)"),
]


class SiteLinksTest(CreateTestCase):
    """No link of an imported site leads out of it, however the source built it; honest ones work."""

    def setUp(self):
        super().setUp()
        st.write_tree("/www/wwwroot/victim.test", {"wp-config.php": "<?php define('DB_PASSWORD', 'secret');"})

    def check_site(self, imp, report, domain, old_root):
        path = "/www/wwwroot/" + domain
        self.assertEqual(report["errors"], 0, st.job_log(imp.jid))
        self.assertEqual(sorted(self.lines(imp, "WARN  ")), sorted(
            "%s: removed the symbolic link %r -> %r, which %s" % (domain, rel, target.replace(OLD_ROOT, old_root), why)
            for rel, target, why in LEFT_OUT))
        self.assertIn("%s: 1 symbolic link(s) into the old document root %r now point to the same place in %s"
                      % (domain, old_root, path), self.lines(imp))
        for rel, _, _ in LEFT_OUT:
            self.assertFalse(os.path.lexists(path + "/" + rel), rel)
        self.assertEqual(os.readlink(path + "/public/storage"), "../storage/app/public")
        self.assertEqual(read(path + "/public/storage/logo.txt"), "logo")
        self.assertEqual(os.readlink(path + "/logo.txt"), path + "/storage/app/public/logo.txt")
        self.assertEqual(read(path + "/logo.txt"), "logo")
        self.assertEqual(os.readlink(path + "/current"), ".")
        for folder, dirs, files in os.walk(path):
            for name in dirs + files:
                whole = os.path.join(folder, name)
                if os.path.islink(whole):
                    self.assertTrue((os.path.realpath(whole) + "/").startswith(path + "/"), whole)

    def test_a_local_site(self):
        subprocess.check_call(["/bin/sh", "-c", links_script(self.src, OLD_ROOT)])
        imp, report = self.run_import([self.site("links.test")])
        self.check_site(imp, report, "links.test", OLD_ROOT)

    def test_a_site_copied_from_the_source(self):
        src = standlib.source()
        docroot = "/var/www/vhosts/remote-links.test/httpdocs"
        code, out, err = standlib.source_sh("rm -rf %s && mkdir -p %s && %s" % (docroot, docroot,
                                                                                 links_script(docroot, docroot)))
        self.assertEqual(code, 0, err)
        owner = source_site_user("linksuser", os.path.dirname(docroot))
        site = st.site_entry("s1", "remote-links.test", docroot + "/", mode="remote", docroot_src=docroot + "/",
                             **owner)
        params = {"host": src.host, "port": str(src.port), "user": src.user, "password": src.password}
        self.source = "plesk"
        imp, report = self.run_import([site], params=params)
        self.check_site(imp, report, "remote-links.test", docroot)

    def test_deep_chains_and_links_to_folders(self):
        # Links through links through folders, each step inside; the forty-first link of a chain is
        # one the kernel gives up on.
        tree = {"a/b/c/file.txt": "deep", "a/up": ("link", ".."), "a/b/down": ("link", "c"),
                "through.txt": ("link", "a/b/down/../../up/a/b/c/file.txt"),
                "link0": ("link", "a/b/c/file.txt")}
        for n in range(1, 42):
            tree["link%d" % n] = ("link", "link%d" % (n - 1))
        st.write_tree(self.src, tree)
        # As the kernel counts: link39 is reached through forty links, link40 through one too many.
        self.assertEqual(read(self.src + "/link39"), "deep")
        with self.assertRaises(OSError):
            read(self.src + "/link40")
        imp, report = self.run_import([self.site("chains.test")])
        path = "/www/wwwroot/chains.test"
        self.assertEqual(report["errors"], 0, st.job_log(imp.jid))
        self.assertEqual(read(path + "/through.txt"), "deep")
        self.assertEqual(read(path + "/link39"), "deep")
        self.assertEqual(sorted(self.lines(imp, "WARN  ")), [
            "chains.test: removed the symbolic link 'link%d' -> 'link%d', which never ends (a loop, or more than 40 "
            "links one through another)" % (n, n - 1) for n in (40, 41)])

    def test_an_old_root_with_a_line_break_is_quoted(self):
        old = OLD_ROOT + "\nOK    Site forged.test imported"
        st.write_tree(self.src, {"wp-config.php": old + "/", "logo.txt": ("link", old + "/wp-config.php")})
        imp, report = self.run_import([self.site("quoted.test", docroot_src=old + "/")])
        path = "/www/wwwroot/quoted.test"
        self.assertEqual(report["errors"], 0, st.job_log(imp.jid))
        self.assertEqual(os.readlink(path + "/logo.txt"), path + "/wp-config.php")
        lines = self.lines(imp)
        self.assertIn("quoted.test: 1 symbolic link(s) into the old document root %r now point to the same place "
                      "in %s" % (old, path), lines)
        self.assertIn("quoted.test: updated old path %r -> %s in 1 config file(s)" % (old, path), lines)
        self.assertNotIn("OK    Site forged.test imported", lines)

    def test_old_and_new_roots_that_hold_one_another(self):
        # An aaPanel-like source's /www/wwwroot holds the new root, or a deeper old root lies in
        # it: a link and a config file name the source's paths, each of which is the same place
        # below the new root; aaPanel's own .user.ini stays as aaPanel wrote it.
        for domain, old, target, expected in (
                ("nest.test", "/www/wwwroot", "/www/wwwroot/nest.test/f.txt", "/www/wwwroot/nest.test/nest.test/f.txt"),
                ("nest.test", "/www/wwwroot", "/www/wwwroot/f.txt", "/www/wwwroot/nest.test/f.txt"),
                ("deep.test", "/www/wwwroot/deep.test/public_html", "/www/wwwroot/deep.test/public_html/f.txt",
                 "/www/wwwroot/deep.test/f.txt")):
            with self.subTest(old=old, target=target):
                st.reset_panel()
                shutil.rmtree("/www/wwwroot/" + domain, ignore_errors=True)
                shutil.rmtree(self.src)
                st.write_tree(self.src, {"f.txt": "f", "nest.test/f.txt": "f", "link.txt": ("link", target),
                                         "config.php": target})
                imp, report = self.run_import([self.site(domain, docroot_src=old)])
                path = "/www/wwwroot/" + domain
                self.assertEqual(report["errors"], 0, st.job_log(imp.jid))
                self.assertEqual(os.readlink(path + "/link.txt"), expected)
                self.assertEqual(read(path + "/config.php"), expected)
                self.assertEqual(read(path + "/.user.ini"), "open_basedir=%s/:/tmp/\n" % path)
                self.assertEqual(self.lines(imp, "WARN  "), [])

    def test_up_and_back_through_the_site_s_own_name(self):
        # "../<its name>" from the top comes back to it while /www/wwwroot is root's alone.
        tree = {"img/logo.png": "logo", "img-link": ("link", "../addon.test/img"),
                "sub/logo": ("link", "../../addon.test/img/logo.png"),
                "twice": ("link", "../addon.test/../addon.test/img"),
                "back-out": ("link", "../addon.test/../victim.test/wp-config.php"), "parent": ("link", "..")}
        mode = os.stat("/www/wwwroot").st_mode
        self.addCleanup(os.chmod, "/www/wwwroot", mode)
        for writable in (False, True):
            with self.subTest(writable=writable):
                st.reset_panel()
                shutil.rmtree("/www/wwwroot/addon.test", ignore_errors=True)
                shutil.rmtree(self.src)
                st.write_tree(self.src, tree)
                os.chmod("/www/wwwroot", mode | stat.S_IWOTH if writable else mode)
                imp, report = self.run_import([self.site("addon.test")])
                path = "/www/wwwroot/addon.test"
                self.assertEqual(report["errors"], 0, st.job_log(imp.jid))
                kept = [] if writable else ["img-link", "sub/logo", "twice"]
                self.assertEqual(sorted(rel for rel in tree if os.path.islink(path + "/" + rel)), kept)
                for rel in kept:
                    self.assertEqual(os.readlink(path + "/" + rel), tree[rel][1])
                if not writable:
                    self.assertEqual(read(path + "/sub/logo"), "logo")

    def test_a_link_that_cannot_be_checked_fails_the_site(self):
        # A folder made immutable after the copy: its link to /etc/passwd cannot be removed.
        st.write_tree(self.src, {"index.php": "", "sub/passwd": ("link", "/etc/passwd")})
        path = "/www/wwwroot/unchecked.test"
        self.addCleanup(subprocess.call, ["chattr", "-i", path + "/sub"])
        self.stand_in("rsync", 'chown 0:0 "$copied/sub"; chattr +i "$copied/sub"')
        imp, report = self.run_import([self.site("unchecked.test")])
        self.assertEqual(report["errors"], 1)
        self.assertEqual(self.lines(imp, "ERROR "), [
            "sites unchecked.test failed: unchecked.test: the copied files could not all be checked for symbolic "
            "links that lead out of the site (1 failure(s)): [Errno 1] Operation not permitted: '%s/sub/passwd'"
            % path])
        self.assertEqual(st.calls("AddSite"), [])
        self.assertEqual(sorted(os.listdir(path)), ["sub"])


class RemoteSiteTest(CreateTestCase):
    source = "plesk"

    def test_copy_from_the_source(self):
        src = standlib.source()
        docroot = "/var/www/vhosts/remote.test/httpdocs"
        code, out, err = standlib.source_sh(
            "set -e; mkdir -p {d}/logs {d}/sub/logs {d}/bin; echo '<?php' > {d}/index.php;"
            " echo 'x' > {d}/logs/a; echo 'y' > {d}/sub/logs/b; echo ini > {d}/.user.ini;"
            " echo ini > {d}/sub/.user.ini; printf 'root={d}\\n' > {d}/.env;"
            " echo tool > {d}/bin/tool".format(d=docroot))
        self.assertEqual(code, 0, err)
        owner = source_site_user("remoteuser", os.path.dirname(docroot))
        self.assertEqual(standlib.source_sh("chmod 4755 %s/bin/tool" % docroot)[0], 0)
        site = st.site_entry("s1", "remote.test", docroot + "/", mode="remote", docroot_src=docroot, **owner)
        site["files"]["exclude"] = ["logs"]
        params = {"host": src.host, "port": str(src.port), "user": src.user, "password": src.password}
        imp, report = self.run_import([site], params=params)
        path = "/www/wwwroot/remote.test"
        self.assertEqual(report["errors"], 0, st.job_log(imp.jid))
        self.assertEqual(read(path + "/index.php"), "<?php\n")
        self.assertEqual(read(path + "/.env"), "root=%s\n" % path)
        self.assertFalse(os.path.exists(path + "/logs"))
        self.assertTrue(os.path.exists(path + "/sub/logs/b"))
        self.assertFalse(os.path.exists(path + "/sub/.user.ini"))
        self.assertFalse(os.path.exists(path + "/.user.ini.imported"))
        self.assertEqual(stat.S_IMODE(os.stat(path + "/bin/tool").st_mode), 0o755)
        www = st.pwd_of("www")
        self.assertEqual(os.stat(path + "/index.php").st_uid, www.pw_uid)
        self.assertEqual(st.calls("AddSite")[0]["ps"], "Imported from plesk")


if __name__ == "__main__":
    unittest.main()
