"""The cron entry import: the command's paths and PHP executables rewritten, the entry checked,
and its line added once to root's real crontab beside root's other lines."""
import fcntl
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "import"))

import hx_common as hc  # noqa: E402
from fixtures import host_clock  # noqa: E402
from fixtures.processes import running  # noqa: E402
import hx_import as hi  # noqa: E402
import import_stand as st  # noqa: E402

SITE = "shop.test"
ROOT = st.WWWROOT + "/" + SITE
WRAP = " su -s /bin/bash www -c "
TAIL = " >/dev/null 2>&1 # harbex "
# root's own jobs, with bytes that are no UTF-8 and empty lines at the end.
FOREIGN = (b"MAILTO=ops@example.com\n# nightly \xff\xfe report\n"
           b"0 3 * * * /usr/local/bin/backup >/dev/null 2>&1 # harbex shop.test.au\n\n\n")
FAKE_CRONTAB = "/usr/local/bin/crontab"


def crontab():
    """root's crontab as bytes; None when root has none."""
    p = subprocess.run(["crontab", "-l"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return p.stdout if p.returncode == 0 else None


def set_crontab(data):
    if data is None:
        subprocess.run(["crontab", "-r"], stderr=subprocess.DEVNULL)
    else:
        subprocess.run(["crontab", "-"], input=data, check=True)


def cron_command(line):
    """What cron hands to the shell for a crontab line: the part after the five time fields (or the
    @keyword), up to the first "%" that no backslash escapes, with "\\%" read as "%"."""
    words = line.split(None, 1 if line.startswith("@") else 5)
    text, out, escaped = words[-1], "", False
    for ch in text:
        if escaped:
            out = out[:-1] + ch if ch == "%" else out + ch
            escaped = False
            continue
        if ch == "%":
            break
        escaped = ch == "\\"
        out += ch
    return out


class CronTestCase(unittest.TestCase):
    def setUp(self):
        st.reset_panel()
        os.makedirs(ROOT)
        st.add_panel_site(SITE, ROOT)
        set_crontab(None)

    def fake_crontab(self, script):
        """Puts a crontab that runs the shell `script` ahead of the real one, until the test ends."""
        with open(FAKE_CRONTAB, "w") as f:
            f.write("#!/bin/sh\n" + script)
        os.chmod(FAKE_CRONTAB, 0o755)
        self.addCleanup(lambda: os.path.exists(FAKE_CRONTAB) and os.remove(FAKE_CRONTAB))

    def entry(self, command, **fields):
        c = {"key": "c1", "schedule": "*/5 * * * *", "command": command, "site": SITE}
        c.update(fields)
        return c

    def importer(self, items=(), php=("74", "82"), path_map=(), sites=()):
        m = {"source": "cpanel", "sites": list(sites), "cron": list(items)}
        imp = hi.Importer(st.new_job(), m, {"cron": [c["key"] for c in items]}, {})
        if php is not None:
            imp._php = list(php)
        imp.path_map = list(path_map)
        return imp

    def rewritten(self, command, **kw):
        c = self.entry(command, **{k: v for k, v in kw.items() if k == "old_home"})
        imp = self.importer([c], **{k: v for k, v in kw.items() if k != "old_home"})
        set_crontab(None)
        imp.do_cron(c)
        return imp.report["cron"][-1]["command"]


class CrontabTest(CronTestCase):
    def test_line_beside_root_jobs_runs_as_www_with_its_percent_signs(self):
        set_crontab(FOREIGN)
        out_dir = "/tmp/cron-out"
        os.makedirs(out_dir, mode=0o777)
        os.chmod(out_dir, 0o777)
        self.addCleanup(shutil.rmtree, out_dir)
        command = "printf '%s\\n' \"50% off\" > " + out_dir + "/a; date +\\%Y > " + out_dir + "/b"
        c = self.entry(command)
        imp = self.importer([c])
        self.assertIsNone(imp.do_cron(c))
        line = ("*/5 * * * *" + WRAP + "'printf '\"'\"'\\%s\\n'\"'\"' \"50\\% off\" > " + out_dir + "/a; date +\\%Y > "
                + out_dir + "/b'" + TAIL + SITE)
        self.assertEqual(crontab(), FOREIGN.rstrip(b"\n") + b"\n" + line.encode() + b"\n")
        self.assertEqual(imp.report["cron"], [{"schedule": "*/5 * * * *", "command": command}])
        self.assertEqual(st.job_log(imp.jid), ["OK    Cron added (runs as www): */5 * * * * " + command])

        # What cron would run: the whole command, as www.
        subprocess.run(["/bin/sh", "-c", cron_command(line)], check=True)
        with open(out_dir + "/a") as f:
            self.assertEqual(f.read(), "50% off\n")
        with open(out_dir + "/b") as f:
            self.assertEqual(len(f.read().strip()), 4)
        self.assertEqual(os.stat(out_dir + "/a").st_uid, st.pwd_of("www").pw_uid)

    def test_root_without_crontab(self):
        c = self.entry("/www/server/php/74/bin/php /www/wwwroot/shop.test/cron.php", schedule="@daily")
        self.importer([c]).do_cron(c)
        self.assertEqual(crontab(), ("\n@daily" + WRAP + "'/www/server/php/74/bin/php /www/wwwroot/shop.test/cron.php'"
                                     + TAIL + SITE + "\n").encode())

    def test_quoting(self):
        cases = [
            ("/www/wwwroot/shop.test/cron.sh", "/www/wwwroot/shop.test/cron.sh"),
            ("echo it's", "'echo it'\"'\"'s'"),
            ("a\\b", "'a\\b'"),
        ]
        for command, quoted in cases:
            with self.subTest(command=command):
                set_crontab(None)
                c = self.entry(command)
                self.importer([c]).do_cron(c)
                self.assertEqual(crontab().decode().split("\n")[1], "*/5 * * * *" + WRAP + quoted + TAIL + SITE)

    def test_separators_other_than_line_feed_stay_in_their_entry(self):
        # cron ends an entry at a line feed only: a vertical tab, a form feed, the file, group and
        # record separators and U+2028 stay inside the quoted command, under the entry's own site.
        st.add_panel_site("other.test", ROOT)
        set_crontab(FOREIGN)
        commands = {"shop.test": "echo a\x0bb\x0cc", "other.test": "echo d\x1ce\x1df\x1eg\u2028h"}
        for key, (site, command) in enumerate(sorted(commands.items())):
            c = self.entry(command, key="c%d" % key, site=site)
            imp = self.importer([c])
            imp.do_cron(c)
            self.assertEqual(st.job_log(imp.jid), ["OK    Cron added (runs as www): */5 * * * * " +
                                                   command.encode("unicode_escape").decode()])
        lines = crontab().split(b"\n")
        self.assertEqual(lines[:3], FOREIGN.split(b"\n")[:3])
        added = [line.decode() for line in lines[3:] if line]
        self.assertEqual(len(added), 2)
        for line in added:
            site = line.rsplit(" # harbex ", 1)[1]
            self.assertEqual(cron_command(line), "su -s /bin/bash www -c '" + commands[site] + "' >/dev/null 2>&1 "
                                                 "# harbex " + site)

    def test_present_means_the_whole_line(self):
        c = self.entry("/www/wwwroot/shop.test/cron.sh", site="shop.test")
        line = "*/5 * * * *" + WRAP + "/www/wwwroot/shop.test/cron.sh" + TAIL
        # The same entry of another site whose name begins with this one's is another line.
        set_crontab((line + "shop.test.au\n").encode())
        imp = self.importer([c])
        imp.do_cron(c)
        self.assertEqual(crontab(), (line + "shop.test.au\n" + line + "shop.test\n").encode())
        again = self.importer([c])
        again.do_cron(c)
        self.assertEqual(st.job_log(again.jid), ["WARN  Cron entry already present, skipped"])
        self.assertEqual((again.report["cron"], again.report["warnings"]), ([], 1))
        self.assertEqual(crontab(), (line + "shop.test.au\n" + line + "shop.test\n").encode())

    def test_failed_crontab_read_keeps_root_jobs(self):
        set_crontab(FOREIGN)
        self.fake_crontab('if [ "$1" = -l ]; then echo "crontab: cannot open the spool" >&2; exit 1; fi\n'
                          'exec /usr/bin/crontab "$@"\n')
        c = self.entry("/bin/true")
        imp = self.importer([c])
        with self.assertRaises(Exception) as caught:
            imp.do_cron(c)
        self.assertIn("crontab: cannot open the spool", str(caught.exception))
        os.remove(FAKE_CRONTAB)
        self.assertEqual(crontab(), FOREIGN)
        self.assertEqual(imp.report["cron"], [])

    def test_hanging_crontab_times_out(self):
        child = "/tmp/crontab_child"
        self.fake_crontab('sleep 300 & echo $! > %s\nwait\n' % child)
        c = self.entry("/bin/true")
        imp = self.importer([c])
        with host_clock.jump(1e9), self.assertRaises(subprocess.TimeoutExpired) as caught:
            imp.do_cron(c)
        self.assertEqual((caught.exception.cmd, caught.exception.timeout), (["crontab", "-l"], 300))
        with open(child) as f:
            pid = int(f.read())
        os.unlink(child)
        # The whole command was killed, the program it started included.
        self.assertFalse(running(pid))
        self.assertEqual(imp.report["cron"], [])

    def test_failed_install_is_an_error(self):
        self.fake_crontab('if [ "$1" = - ]; then cat >/dev/null; echo "  crontab: no space left  " >&2; exit 1; fi\n'
                          'exec /usr/bin/crontab "$@"\n')
        c = self.entry("/bin/true")
        imp = self.importer([c])
        with self.assertRaises(Exception) as caught:
            imp.do_cron(c)
        self.assertEqual(str(caught.exception), "crontab: no space left")
        self.assertEqual((imp.report["cron"], st.job_log(imp.jid)), ([], []))

    def test_a_busy_or_spoiled_lock_fails_the_entry(self):
        # Another job holds the crontab's lock for good, or its lock file is a FIFO, which would
        # hold its opener; the wait for the lock is shortened to 1 s.
        lock = hc.WORK + "/root-crontab.lock"
        os.environ["HX_LOCK_WAIT"] = "1"
        self.addCleanup(os.environ.pop, "HX_LOCK_WAIT")
        set_crontab(FOREIGN)
        for kind in ("held", "fifo"):
            with self.subTest(kind=kind):
                if os.path.lexists(lock):
                    os.unlink(lock)
                if kind == "fifo":
                    os.mkfifo(lock, 0o600)
                    expected = "not a regular file"
                else:
                    fd = os.open(lock, os.O_RDWR | os.O_CREAT, 0o600)
                    self.addCleanup(os.close, fd)
                    fcntl.flock(fd, fcntl.LOCK_EX)
                    expected = ("%s/root-crontab is busy: another process held its lock %s through the whole wait "
                                "of 1 s, so it was not changed" % (hc.WORK, lock))
                c = self.entry("/bin/true")
                imp = self.importer([c])
                start = time.monotonic()
                with self.assertRaises(Exception) as caught:
                    imp.do_cron(c)
                self.assertLess(time.monotonic() - start, 5)
                self.assertIn(expected, str(caught.exception))
                self.assertIn(lock, str(caught.exception))
                self.assertEqual((crontab(), imp.report["cron"]), (FOREIGN, []))
        os.unlink(lock)

    def test_two_jobs_at_once_keep_both_entries(self):
        # crontab that takes a second to install what it read: the window in which another job's
        # read misses this one's line, made wide.
        self.fake_crontab('if [ "$1" = - ]; then new=$(cat; echo .); sleep 1; '
                          'printf %s "${new%.}" | /usr/bin/crontab -; exit; fi\nexec /usr/bin/crontab "$@"\n')
        set_crontab(FOREIGN)
        script = ("import json, sys\nimport hx_import as hi\nimport import_stand as st\n"
                  "c = json.loads(sys.argv[1])\n"
                  "imp = hi.Importer(st.new_job(), {'source': 'cpanel', 'cron': [c]}, {'cron': [c['key']]}, {})\n"
                  "imp.do_cron(c)\n")
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        jobs = []
        for name in ("first", "second"):
            entry = json.dumps(self.entry("/usr/bin/" + name, key="c-" + name))
            jobs.append(subprocess.Popen([sys.executable, "-c", script, entry], env=env, stderr=subprocess.PIPE,
                                         universal_newlines=True))
            time.sleep(0.3)
        for job in jobs:
            _, err = job.communicate(timeout=60)
            self.assertEqual(job.returncode, 0, err)
        text = crontab()
        self.assertTrue(text.startswith(FOREIGN.rstrip(b"\n")), text)
        for name in ("first", "second"):
            self.assertEqual(text.count(("/usr/bin/" + name).encode()), 1, text)


class CronCheckTest(CronTestCase):
    def test_refused_entries_leave_the_crontab(self):
        cases = [
            ("six fields", {"schedule": "* * * * * *"}),
            ("four fields", {"schedule": "* * * *"}),
            ("minute out of range", {"schedule": "60 * * * *"}),
            ("hour out of range", {"schedule": "0 24 * * *"}),
            ("day zero", {"schedule": "0 0 0 * *"}),
            ("step zero", {"schedule": "*/0 * * * *"}),
            ("step after a value", {"schedule": "5/2 * * * *"}),
            ("range past the field's end", {"schedule": "0 0 * * 5-8"}),
            ("step of ten digits", {"schedule": "*/1000000000 * * * *"}),
            ("unknown month", {"schedule": "0 0 1 foo *"}),
            ("shell in a field", {"schedule": "* * * * *;id"}),
            ("line break in schedule", {"schedule": "* * * * *\n* * * * *"}),
            ("line feed before the schedule", {"schedule": "\n* * * * *"}),
            ("line feed at a field's edge", {"schedule": "* *\n * * *"}),
            ("line feed after the schedule", {"schedule": "* * * * *\n"}),
            ("line feed after a keyword", {"schedule": "@daily\n"}),
            ("leading blank", {"schedule": " * * * * *"}),
            ("unknown keyword", {"schedule": "@every"}),
            ("keyword with more", {"schedule": "@daily x"}),
            ("line break in command", {"command": "/bin/true\n* * * * * /bin/evil"}),
            ("carriage return in command", {"command": "/bin/true\r/bin/evil"}),
            ("NUL in command", {"command": "/bin/true\0 # harbex other.test"}),
            ("line break in site", {"site": SITE + "\n* * * * * /bin/evil"}),
            ("site no host name", {"site": "shop test"}),
        ]
        for name, fields in cases:
            with self.subTest(name):
                if "site" in fields:
                    st.add_panel_site(fields["site"], ROOT)
                set_crontab(FOREIGN)
                c = self.entry("/bin/true")
                c.update(fields)
                imp = self.importer([c])
                with self.assertRaises(Exception) as caught:
                    imp.do_cron(c)
                self.assertTrue(str(caught.exception).startswith("cron entry refused: "), str(caught.exception))
                self.assertEqual(crontab(), FOREIGN)

    def test_accepted_schedules(self):
        for schedule in ("0 3 * * *", "*/15 0-6,22-23 1-31/2 jan-mar,DEC mon-fri", "5 4 * * sun,7",
                         "0\t0  * * *", "@reboot", "@hourly", "@annually", "@midnight"):
            with self.subTest(schedule=schedule):
                set_crontab(None)
                c = self.entry("/bin/true", schedule=schedule)
                self.importer([c]).do_cron(c)
                self.assertEqual(crontab().decode().split("\n")[1], schedule + WRAP + "/bin/true" + TAIL + SITE)

    def test_a_line_that_crontab_would_refuse(self):
        # crontab takes 998 bytes after the schedule: the entry is measured once run as www, its
        # paths rewritten, and refused by its own message, never by crontab's.
        wrapped = len(WRAP.lstrip() + TAIL + SITE)
        fits = "/bin/true" + "x" * (998 - wrapped - 9)
        old_root = "/home/acct/" + "p" * 60
        for command, refused in [(fits, False), (fits + "x", True),
                                 # Too long as the source had it, short enough once rewritten.
                                 (old_root + "/" + "y" * (998 - wrapped - len(ROOT) - 1), False)]:
            with self.subTest(length=len(command)):
                set_crontab(FOREIGN)
                c = self.entry(command)
                imp = self.importer([c], path_map=[(old_root, ROOT)])
                if refused:
                    with self.assertRaises(Exception) as caught:
                        imp.do_cron(c)
                    self.assertEqual(str(caught.exception), "cron entry refused: its command %r would hold 999 bytes "
                                     "after the schedule once run as www here, and crontab takes 998 at most"
                                     % command[:60])
                    self.assertEqual(crontab(), FOREIGN)
                else:
                    imp.do_cron(c)
                    # crontab took it: the longest line it takes.
                    line = crontab().split(b"\n")[-2]
                    self.assertEqual(len(line.split(b" ", 5)[5]), 998)

    def test_missing_fields(self):
        for key in ("site", "command", "schedule"):
            with self.subTest(key=key):
                c = self.entry("/bin/true")
                del c[key]
                with self.assertRaises(KeyError) as caught:
                    self.importer([c]).do_cron(c)
                self.assertEqual(str(caught.exception), repr(key))


class CronRewriteTest(CronTestCase):
    def test_path_map_and_old_home(self):
        pairs = [("/home/acct/public_html", "/www/wwwroot/shop.test"),
                 ("/home/acct/public_html/blog", "/www/wwwroot/blog.test")]
        cases = [
            ("nested root wins in either order", "php /home/acct/public_html/blog/cron.php", pairs,
             "php /www/wwwroot/blog.test/cron.php"),
            ("reversed map", "php /home/acct/public_html/blog/cron.php", pairs[::-1],
             "php /www/wwwroot/blog.test/cron.php"),
            ("twice", "cd /home/acct/public_html && php /home/acct/public_html/a.php", pairs,
             "cd /www/wwwroot/shop.test && php /www/wwwroot/shop.test/a.php"),
            ("ends a component only", "cp /home/acct/public_html_old/x '/home/acct/public_html' /home/acct/public_html",
             pairs, "cp /home/acct/public_html_old/x '/www/wwwroot/shop.test' /www/wwwroot/shop.test"),
            ("before a double quote", 'php "/home/acct/public_html/blog"', pairs, 'php "/www/wwwroot/blog.test"'),
        ]
        for name, command, path_map, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.rewritten(command, path_map=path_map), expected)
        # A Plesk path is mapped by what it names: below the old document root it goes below the new
        # one, a user's home inside it keeping its folder, even where this job did not import the
        # site (its old root is then the manifest's). The rest of the webspace was not copied and
        # stays as it was, as does a path that only ends in an old one.
        old_root = "/var/www/vhosts/shop.test/httpdocs"
        command = ("php %s/a.php %s/uploads/b.php /var/www/vhosts/shop.test/bin/c.sh /var/www/vhosts/shop.testing/d "
                   "/backup%s/e" % (old_root, old_root, old_root))
        expected = ("php %s/a.php %s/uploads/b.php /var/www/vhosts/shop.test/bin/c.sh /var/www/vhosts/shop.testing/d "
                    "/backup%s/e" % (ROOT, ROOT, old_root))
        for name, path_map, sites in [("imported here", [(old_root, ROOT)], []),
                                      ("known to aaPanel", [], [{"domain": SITE, "docroot_src": old_root + "/"}])]:
            for old_home in ("/var/www/vhosts/shop.test", old_root + "/uploads"):
                with self.subTest(name, old_home=old_home):
                    self.assertEqual(self.rewritten(command, path_map=path_map, sites=sites, old_home=old_home), expected)

    def test_php_executables(self):
        ea = "/usr/local/bin/ea-php74 -q /www/wwwroot/shop.test/cron.php"
        cases = [
            (ea, ["74", "82"], "/www/server/php/74/bin/php -q /www/wwwroot/shop.test/cron.php"),
            (ea, ["80", "82"], "/www/server/php/80/bin/php -q /www/wwwroot/shop.test/cron.php"),
            (ea, ["56"], "/www/server/php/56/bin/php -q /www/wwwroot/shop.test/cron.php"),
            (ea, [], "/www/server/php/00/bin/php -q /www/wwwroot/shop.test/cron.php"),
            ("/opt/plesk/php/8.1/bin/php-cgi x.php", ["81"], "/www/server/php/81/bin/php-cgi x.php"),
            ("/opt/cpanel/ea-php82/root/usr/bin/php x.php", ["74", "82"], "/www/server/php/82/bin/php x.php"),
            ("/usr/local/bin/ea-php743 x", ["74"], "/www/server/php/74/bin/php3 x"),
            # The panels' PHP without a version is the site's PHP, chosen the same way (this
            # entry's site has none, so the lowest installed).
            ("/usr/bin/php x.php", ["74"], "/www/server/php/74/bin/php x.php"),
            ("/usr/local/bin/php -q x.php; /usr/local/bin/php y.php", ["74", "82"],
             "/www/server/php/74/bin/php -q x.php; /www/server/php/74/bin/php y.php"),
            # Other programs: a longer name, another folder's, the system's own versioned PHP.
            ("/usr/bin/php8.1 x.php /opt/x/usr/local/bin/php /usr/bin/phpize", ["74"],
             "/usr/bin/php8.1 x.php /opt/x/usr/local/bin/php /usr/bin/phpize"),
        ]
        for command, php, expected in cases:
            with self.subTest(command=command, php=php):
                self.assertEqual(self.rewritten(command, php=php), expected)

    def test_calls_that_this_server_lacks_are_named(self):
        # The site's PHP here, and the script the line runs, are there; the old home's script is not.
        php_dir = "/www/server/php/81/bin"
        if not os.path.exists(php_dir + "/php"):
            os.makedirs(php_dir, exist_ok=True)
            with open(php_dir + "/php", "w") as f:
                f.write("#!/bin/sh\n")
            os.chmod(php_dir + "/php", 0o755)
            self.addCleanup(os.remove, php_dir + "/php")
        with open(ROOT + "/cron.php", "w") as f:
            f.write("<?php\n")
        sites = [{"domain": SITE, "php": "81", "docroot_src": "/home/acme/public_html"}]
        items = [self.entry("/usr/local/bin/php /home/acme/public_html/cron.php >/dev/null 2>&1", key="c1"),
                 self.entry("/home/acme/bin/sync.sh", key="c2")]
        imp = self.importer(items, php=("74", "81", "82"), sites=sites)
        for c in items:
            imp.do_cron(c)
        php_warning = ("cron job of shop.test calls /usr/local/bin/php, the source panel's PHP: it runs "
                       "/www/server/php/81/bin/php, the site's PHP on this server")
        sync_warning = "cron job of shop.test calls /home/acme/bin/sync.sh, which is not on this server"
        self.assertEqual(imp.report["cron"], [
            {"schedule": "*/5 * * * *", "command": "/www/server/php/81/bin/php %s/cron.php >/dev/null 2>&1" % ROOT,
             "warnings": [php_warning]},
            {"schedule": "*/5 * * * *", "command": "/home/acme/bin/sync.sh", "warnings": [sync_warning]}])
        log = st.job_log(imp.jid)
        self.assertEqual([line for line in log if line.startswith("WARN  ")],
                         ["WARN  " + php_warning, "WARN  " + sync_warning])
        self.assertEqual(imp.report["warnings"], 2)
        # Both lines are in root's crontab all the same.
        self.assertEqual(len([line for line in crontab().decode().split("\n") if line.endswith(TAIL + SITE)]), 2)

    def test_missing_programs_and_scripts(self):
        # Each simple command's program, and an interpreter's script; not what the shell decides
        # only as it runs (variables, relative paths, inline code), nor redirection targets.
        cases = [
            ("/opt/gone/run --flag /opt/gone/arg", ["/opt/gone/run"]),
            ("cd /www && php -q /opt/gone/a.php 2>&1 | /bin/true; FOO=1 BAR=2 /opt/gone/b >/opt/gone/log",
             ["/opt/gone/a.php", "/opt/gone/b"]),
            ("/bin/sh /opt/gone/c.sh || python3 /opt/gone/d.py & perl -e 'x' /opt/gone/e", ["/opt/gone/c.sh",
                                                                                          "/opt/gone/d.py"]),
            ("bash -c '/opt/gone/f' ; $HOME/bin/g.sh; ./h.sh; ~/i.sh; /opt/gone/*.sh", []),
            ("'/opt/gone dir/j' x; \"/opt/gone/k\" y; /opt/gone/j\ x", ["/opt/gone dir/j", "/opt/gone/k",
                                                                          "/opt/gone/j x"]),
            ("(/opt/gone/l) &>/dev/null; /opt/gone/l", ["/opt/gone/l"]),
            ("/bin/true < /opt/gone/in 2>>/opt/gone/err", []),
        ]
        for command, missing in cases:
            with self.subTest(command=command):
                c = self.entry(command)
                imp = self.importer([c])
                set_crontab(None)
                imp.do_cron(c)
                self.assertEqual(imp.report["cron"][0].get("warnings", []),
                                 ["cron job of shop.test calls %s, which is not on this server" % path
                                  for path in missing])

    def test_installed_php_asked_once(self):
        c = self.entry("/usr/local/bin/ea-php81 x")
        imp = self.importer([c], php=None)
        asked = []
        imp.installed_php = lambda: asked.append(1) or ["80", "82"]
        imp.do_cron(c)
        c2 = dict(c, key="c2", command="/usr/local/bin/ea-php74 y")
        imp.do_cron(c2)
        self.assertEqual((asked, imp._php), ([1], ["80", "82"]))
        self.assertEqual([r["command"] for r in imp.report["cron"]],
                         ["/www/server/php/82/bin/php x", "/www/server/php/80/bin/php y"])

    def test_long_command_cut_in_the_log_only(self):
        command = "/bin/echo " + "x" * 200
        c = self.entry(command, site="missing.test")
        imp = self.importer([c])
        with self.assertRaises(hi.SiteNotImported) as caught:
            imp.do_cron(c)
        self.assertEqual(str(caught.exception),
                         'Cron "' + command[:60] + '" skipped: site missing.test was not imported')
        c = self.entry(command)
        imp = self.importer([c])
        imp.do_cron(c)
        self.assertEqual(st.job_log(imp.jid), ["OK    Cron added (runs as www): */5 * * * * " + command[:120]])
        self.assertEqual(imp.report["cron"][0]["command"], command)


# Schedules that Debian's cron takes but reads otherwise than the source's cron ran them (a range
# that wraps past the field's end, which it never runs past the end), or that cronie refuses (a
# step past the field's highest value, which every cron that took the line ran at the range's
# first value alone): the source's form, and the form written.
REWRITTEN = [
    ("0 0 * * sat-sun", "0 0 * * 0,6"),
    ("0 0 * * 6-0", "0 0 * * 0,6"),
    ("0 0 * * 4-0", "0 0 * * 0,4-6"),
    ("0 0 * * Fri-Tue", "0 0 * * 0-2,5,6"),
    ("0 0 * * fri-mon/2", "0 0 * * 0,5"),
    ("0 0 * * 7-2", "0 0 * * 0-2"),
    ("0 0 * * 1,6-0", "0 0 * * 1,0,6"),
    ("*/120 * * * *", "0 * * * *"),
    ("0 */30 * * *", "0 0 * * *"),
    ("5-30/75 * * * *", "5 * * * *"),
    ("0 0 */40 * 1", "0 0 */31 * 1"),
    ("0 0 * * */8", "0 0 * * */7"),
    ("0 22-2/2 * * *", "0 0,2,22 * * *"),
    ("30 23-1 * * *", "30 0,1,23 * * *"),
    ("0 0 1 nov-feb *", "0 0 1 1,2,11,12 *"),
    ("0 0 28-3 * *", "0 0 1-3,28-31 * *"),
]

# The lines the cron daemon test adds, each with the label it writes when it runs.
RUN_AT = {"A": "0 0 * * sat-sun", "B": "0 0 * * 6-0", "C": "0 0 * * 4-0", "D": "*/120 * * * *",
          "E": "0 22-2/2 * * *", "F": "0 0 * * 7-2"}
# Where this server's cron is started on a clock of its own, three seconds before the minute, and
# which lines run in that minute by what the source's lines meant.
CLOCKS = [("2026-12-16 23:59:57", "Thursday 00:00", "CDE"),
          ("2026-12-18 23:59:57", "Saturday 00:00", "ABCDE"),
          ("2026-12-19 23:59:57", "Sunday 00:00", "ABCDEF"),
          ("2026-12-21 22:59:57", "Monday 23:00", "D")]
FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


class CronScheduleTest(CronTestCase):
    def test_schedules_are_written_for_this_servers_cron(self):
        for source, written in REWRITTEN:
            with self.subTest(source):
                set_crontab(None)
                c = self.entry("/bin/true", schedule=source)
                imp = self.importer([c])
                imp.do_cron(c)
                self.assertEqual(crontab().decode().split("\n")[1], written + WRAP + "/bin/true" + TAIL + SITE)
                self.assertEqual(imp.report["cron"], [{"schedule": written, "command": "/bin/true"}])
                self.assertEqual(st.job_log(imp.jid)[0], "Cron schedule %s is written %s, the same times on this "
                                                        "server's cron" % (source, written))

    def test_rewritten_lines_run_on_this_servers_cron_at_the_meant_times(self):
        # Debian's own cron daemon, started on a clock of its own just before a minute, runs the
        # lines that the import wrote of the source's schedules: exactly those meant for it.
        out_dir = "/tmp/cron-runs"
        os.makedirs(out_dir)
        os.chmod(out_dir, 0o777)
        self.addCleanup(shutil.rmtree, out_dir)
        ran = out_dir + "/ran"
        items = [self.entry("echo %s >> %s" % (label, ran), key="c" + label, schedule=schedule)
                 for label, schedule in RUN_AT.items()]
        imp = self.importer(items)
        for c in items:
            imp.do_cron(c)
        for start, when, expected in CLOCKS:
            with self.subTest(when):
                if os.path.exists(ran):
                    os.remove(ran)
                env = dict(os.environ, LD_PRELOAD=FAKETIME, FAKETIME="@" + start, FAKETIME_DONT_RESET="1")
                daemon = subprocess.Popen(["cron", "-f"], env=env, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL)

                def runs():
                    if not os.path.exists(ran):
                        return ""
                    with open(ran) as f:
                        return "".join(sorted(f.read().split()))
                try:
                    # cron starts every line of a minute at once: once the meant ones have run, a
                    # little longer shows that no other did.
                    deadline = time.monotonic() + 30
                    while len(runs()) < len(expected) and time.monotonic() < deadline:
                        time.sleep(0.2)
                    time.sleep(1.5)
                finally:
                    daemon.terminate()
                    daemon.wait(timeout=30)
                self.assertEqual(runs(), expected)


class CronZoneTest(CronTestCase):
    def test_a_zone_debians_cron_cannot_keep_is_left_out(self):
        # Debian's cron ignores CRON_TZ: a job of another zone is left out, one of this server's
        # own zone runs as it did.
        set_crontab(FOREIGN)
        c = self.entry("/bin/true", cron_tz="America/New_York")
        imp = self.importer([c])
        self.assertIsNone(imp.do_cron(c))
        self.assertEqual(crontab(), FOREIGN)
        self.assertEqual(st.job_log(imp.jid), [
            "WARN  Cron job '/bin/true' of shop.test is left out: it runs on the clock of 'America/New_York' "
            "(CRON_TZ), and this server's cron (Debian's cron) ignores CRON_TZ and runs every job on this server's "
            "clock (Etc/UTC)"])
        c = self.entry("/bin/true", cron_tz="Etc/UTC")
        self.importer([c]).do_cron(c)
        self.assertEqual(crontab(), FOREIGN.rstrip(b"\n") + ("\n*/5 * * * *" + WRAP + "/bin/true" + TAIL + SITE
                                                              + "\n").encode())

    def test_cronie_keeps_the_zone_and_its_own_limit(self):
        # A crontab that answers as cronie's does, and keeps what it is given.
        spool = "/tmp/cronie-spool"
        self.fake_crontab('case "$1" in\n-V) echo "cronie 1.5.7"; exit 0;;\n'
                          '-l) [ -e %s ] || { echo "no crontab for root" >&2; exit 1; }; cat %s;;\n'
                          '-) cat > %s;;\nesac\n' % (spool, spool, spool))
        self.addCleanup(lambda: os.path.exists(spool) and os.remove(spool))
        with open(spool, "wb") as f:
            f.write(b"CRON_TZ=Europe/Paris\n0 1 * * * /usr/bin/root-job\n")
        wrapped = len(WRAP.lstrip() + TAIL + SITE)
        long_command = "/bin/true" + "x" * (131070 - wrapped - 9)
        script = ("import json, sys\nimport hx_import as hi\nimport import_stand as st\n"
                  "for c in json.load(sys.stdin):\n"
                  "    imp = hi.Importer(st.new_job(), {'source': 'cpanel', 'cron': [c]}, {'cron': [c['key']]}, {})\n"
                  "    imp._php = []\n"
                  "    try:\n        imp.do_cron(c)\n    except Exception as e:\n        print('error', e)\n"
                  "    print(json.dumps(st.job_log(imp.jid)))\n")
        entries = [self.entry("/bin/zoned", key="c1", cron_tz="America/New_York"),
                   self.entry("/bin/martian", key="c2", cron_tz="Mars/Olympus"),
                   self.entry(long_command, key="c3"),
                   self.entry(long_command + "x", key="c4")]
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        done = subprocess.run([sys.executable, "-c", script], input=json.dumps(entries), env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        out = done.stdout.split("\n")
        self.assertIn("Cron job '/bin/martian' of shop.test is left out: it runs on the clock of 'Mars/Olympus' "
                      "(CRON_TZ), and this server knows no zone of that name", out[1])
        self.assertEqual(out[3], "error cron entry refused: its command %r would hold 131071 bytes after the "
                                 "schedule once run as www here, and crontab takes 131070 at most" % long_command[:60])
        with open(spool) as f:
            lines = f.read().split("\n")
        # The job's zone holds for its line alone: the zone in force before it is set again.
        self.assertEqual(lines[:5], ["CRON_TZ=Europe/Paris", "0 1 * * * /usr/bin/root-job", "CRON_TZ=America/New_York",
                                     "*/5 * * * *" + WRAP + "/bin/zoned" + TAIL + SITE, "CRON_TZ=Europe/Paris"])
        self.assertEqual(lines[5:], ["*/5 * * * *" + WRAP + long_command + TAIL + SITE, ""])


class CronRunTest(CronTestCase):
    def test_skip_for_a_missing_site_is_not_done(self):
        c = self.entry("/bin/true", site="later.test")
        imp = self.importer([c])
        imp.run()
        self.assertEqual(st.job_log(imp.jid), ['WARN  Cron "/bin/true" skipped: site later.test was not imported'])
        self.assertEqual(imp.progress["done"], [])
        self.assertIsNone(crontab())
        os.makedirs(st.WWWROOT + "/later.test")
        st.add_panel_site("later.test", st.WWWROOT + "/later.test")
        again = hi.Importer(imp.jid, imp.m, imp.sel, {})
        again._php = []
        again.run()
        self.assertEqual(again.progress["done"], ["cron:c1"])
        self.assertEqual(crontab(), ("\n*/5 * * * *" + WRAP + "/bin/true" + TAIL + "later.test\n").encode())


if __name__ == "__main__":
    unittest.main()
