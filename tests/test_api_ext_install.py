"""Installing missing PHP extensions: the plan, the script, and the script's detached run.

aaPanel's installer, the PHP executables' module lists and the FPM service scripts are
stand-ins that record their calls; the script itself runs for real."""
import json
import os
import shutil
import stat
import subprocess
import sys
import time
import unittest

import hx_common as hc
import standlib
from fixtures.aapanel_host import Host
from fixtures.api_jobs import holding_worker_lock, job
from fixtures.processes import locked

CALLS = "/tmp/ext-calls.log"
INSTALLER = "/www/server/panel/install"

PHP = """#!/bin/sh
# Stand-in PHP CLI: "-m" lists the base modules and those the installer stand-in added.
echo "php-%(ver)s $*" >> %(calls)s
printf '[PHP Modules]\\nCore\\ndate\\nZEND OPcache\\n'
cat /tmp/php-%(ver)s.installed 2>/dev/null
"""
INSTALL_SOFT = """#!/bin/bash
# Stand-in of aaPanel's install_soft.sh: records "$@", then "installs" the package for the
# version unless /tmp/ext-fail names it.
echo "install_soft $(pwd) $*" >> %(calls)s
echo "installer output for $3 $4"
grep -qx "$3" /tmp/ext-fail 2>/dev/null && exit 1
[ "$3" = imagemagick ] && module=imagick || module=$3
echo "$module" >> /tmp/php-$4.installed
"""
FPM = """#!/bin/sh
echo "fpm-%(ver)s $*" >> %(calls)s
"""


def needs(*exts):
    return {"php_min": "", "exts": sorted(exts), "redis": False, "why": [], "recommended": []}


def site(key, php, *exts):
    return {"key": key, "domain": key + ".example", "php": php,
            "files": {"mode": "local", "src": "/w/" + key, "exclude": []}, "needs": needs(*exts) if exts else {}}


def write(path, text, mode=0o755):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def calls():
    try:
        with open(CALLS) as f:
            return f.read().splitlines()
    except OSError:
        return []


@unittest.skipUnless(standlib.in_stand(), "writes aaPanel's PHP and installer stand-ins; runs inside the stand")
class InstallExtsTest(unittest.TestCase):
    def setUp(self):
        for ver in ("72", "83"):
            write("/www/server/php/%s/bin/php" % ver, PHP % {"ver": ver, "calls": CALLS})
        write("/etc/init.d/php-fpm-83", FPM % {"ver": "83", "calls": CALLS})
        write(INSTALLER + "/install_soft.sh", INSTALL_SOFT % {"calls": CALLS})
        for path in (CALLS, "/tmp/ext-fail", "/tmp/php-72.installed", "/tmp/php-83.installed"):
            if os.path.exists(path):
                os.unlink(path)
        self.host = Host()
        self.manifest = {"source": "cpanel", "sites": [
            site("s1", "83", "imagick", "redis"), site("s2", "72", "redis"), site("s3", "83", "imagick", "apcu"),
            site("s4", "83", "opcache", "gd"), site("s5", "83")]}

    def install(self, jid, **args):
        return self.host.call("install_exts", id=jid, **args)

    def finished(self, jid, seconds=30, forget=True):
        """The job log's texts once the script has ended; `forget` undoes what it installed."""
        deadline = time.time() + seconds
        # The run ends a moment after the script's last line has removed ext.pid.
        while os.path.exists(hc.job_dir(jid) + "/ext.pid") or locked(hc.job_dir(jid) + "/ext.lock"):
            self.assertLess(time.time(), deadline, "the script did not finish")
            time.sleep(0.05)
        if forget:
            for ver in ("72", "83"):
                if os.path.exists("/tmp/php-%s.installed" % ver):
                    os.unlink("/tmp/php-%s.installed" % ver)
        with open(hc.job_dir(jid) + "/job.log") as f:
            return [line.split("] ", 1)[1] for line in f.read().splitlines()]

    def test_plan_script_and_run(self):
        jid = job(state="scanned", manifest=self.manifest)
        with open("/tmp/ext-fail", "w") as f:
            f.write("apcu\n")
        answer = self.install(jid)
        self.assertEqual(answer, {"status": True, "msg": "Installing extensions",
                                  "data": {"plan": {"83": ["apcu", "imagick", "redis"], "72": ["redis"]}}})
        self.assertEqual(list(answer["data"]["plan"]), ["83", "72"])
        dir = hc.job_dir(jid)
        script = dir + "/install_exts.sh"
        self.assertEqual(stat.S_IMODE(os.stat(script).st_mode), 0o700)
        with open(script) as f:
            text = f.read()

        def ext(name, pkg, ver):
            label = "%s for PHP %s.%s" % (name, ver[0], ver[1:])
            return [
                'say "Installing PHP extension %s (this can take a few minutes) ..."' % label,
                "bash install_soft.sh 1 install %s %s >> %s/ext_install.out 2>&1" % (pkg, ver, dir),
                'if /www/server/php/%s/bin/php -m 2>/dev/null | grep -qiE "^(zend )?%s$"; then say "OK    %s '
                'installed"; else say "WARN  %s did not install; see %s/ext_install.out"; fi'
                % (ver, name, label, label, dir)]

        def fpm(ver):
            return "[ -x /etc/init.d/php-fpm-%s ] && /etc/init.d/php-fpm-%s reload >/dev/null 2>&1" % (ver, ver)
        expected = ["#!/bin/bash", "cd /www/server/panel/install || exit 1", "LOG=%s/job.log" % dir,
                    'say() { echo "[$(date +%H:%M:%S)] $1" >> $LOG; }']
        expected += ext("redis", "redis", "72") + [fpm("72")]
        expected += ext("apcu", "apcu", "83") + ext("imagick", "imagemagick", "83") + ext("redis", "redis", "83")
        expected += [fpm("83"), 'say "Extension installs finished."', "rm -f %s/ext.pid" % dir]
        self.assertEqual(text, "\n".join(expected) + "\n")

        log = self.finished(jid, forget=False)
        self.assertEqual(log, [
            "Installing PHP extension redis for PHP 7.2 (this can take a few minutes) ...",
            "OK    redis for PHP 7.2 installed",
            "Installing PHP extension apcu for PHP 8.3 (this can take a few minutes) ...",
            "WARN  apcu for PHP 8.3 did not install; see %s/ext_install.out" % dir,
            "Installing PHP extension imagick for PHP 8.3 (this can take a few minutes) ...",
            "OK    imagick for PHP 8.3 installed",
            "Installing PHP extension redis for PHP 8.3 (this can take a few minutes) ...",
            "OK    redis for PHP 8.3 installed",
            "Extension installs finished."])
        installs = [c for c in calls() if c.startswith("install_soft")]
        self.assertEqual(installs, ["install_soft %s 1 install %s" % (INSTALLER, a) for a in
                                    ("redis 72", "apcu 83", "imagemagick 83", "redis 83")])
        self.assertEqual([c for c in calls() if c.startswith("fpm")], ["fpm-83 reload"])
        with open(dir + "/ext_install.out") as f:
            self.assertIn("installer output for imagemagick 83", f.read())
        # Everything installed but apcu: a second run plans only that.
        self.assertEqual(self.install(jid, sites='["s3"]')["data"], {"plan": {"83": ["apcu"]}})
        self.finished(jid)

    def test_detached(self):
        write(INSTALLER + "/install_soft.sh", "#!/bin/bash\necho $$ $PPID $(ps -o sid= -p $$) >> /tmp/ext-proc\nsleep 30\n")
        jid = job(state="scanned", manifest=self.manifest)
        self.assertEqual(self.install(jid, sites='["s2"]')["msg"], "Installing extensions")
        with open(hc.job_dir(jid) + "/ext.pid") as f:
            pid = int(f.read())
        self.assertTrue(self.host.call("job", id=jid)["data"]["ext_installing"])
        self.assertEqual(self.install(jid), {"status": False, "msg": "Extensions are already being installed"})
        deadline = time.time() + 10
        while not os.path.exists("/tmp/ext-proc"):
            self.assertLess(time.time(), deadline)
            time.sleep(0.02)
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ppid, sid = int(fields[1]), int(fields[3])
        self.assertNotEqual(ppid, os.getpid())
        self.assertEqual(sid, pid)
        self.assertNotEqual(sid, os.getsid(0))
        os.kill(pid, 9)
        os.killpg(pid, 9)
        time.sleep(0.2)
        # A killed script leaves ext.pid behind, naming a process that is gone and reaped.
        self.assertTrue(os.path.exists(hc.job_dir(jid) + "/ext.pid"))
        self.assertFalse(self.host.call("job", id=jid)["data"]["ext_installing"])

    def test_refusals(self):
        self.assertEqual(self.install("a/b"), {"status": False, "msg": "bad job id"})
        self.assertEqual(self.install("20200101-000000-abcdef"), {"status": False, "msg": "Run a scan first"})
        self.assertEqual(self.install(job(manifest={})), {"status": False, "msg": "Run a scan first"})
        nothing = "Nothing to install: the chosen sites have what they need."
        jid = job(state="scanned", manifest=self.manifest)
        for sites in ['["s9"]', '"s1"', '["s4", "s5"]']:
            with self.subTest(sites=sites):
                self.assertEqual(self.install(jid, sites=sites), {"status": False, "msg": nothing})
        for sites in ["", "[]", "not json", "[[1]]", "7"]:
            with self.subTest(sites=sites):
                self.assertEqual(list(self.install(jid, sites=sites)["data"]["plan"]), ["83", "72"])
                self.finished(jid)
        self.assertFalse(os.path.exists(hc.job_dir(jid) + "/ext.pid"))
        self.assertEqual(self.install(job(manifest={"source": "cpanel", "sites": [site("s1", "83")]}))["msg"],
                         nothing)

    def test_pid_file(self):
        # ext.pid left by a run that a reboot ended: whatever its pid names now, even a live
        # process, no run holds the installer's lock.
        jid = job(state="scanned", manifest=self.manifest)
        pid_file = hc.job_dir(jid) + "/ext.pid"
        ended = subprocess.Popen(["true"])
        ended.wait()
        for stale in [str(ended.pid), "abc", "", str(os.getpid())]:
            with self.subTest(stale=stale):
                with open(pid_file, "w") as f:
                    f.write(stale)
                self.assertFalse(self.host.call("job", id=jid)["data"]["ext_installing"])
                self.assertEqual(self.install(jid, sites='["s2"]')["msg"], "Installing extensions")
                self.finished(jid)
        # Another call that holds the lock is starting its run.
        with holding_worker_lock(jid, "ext.lock"):
            self.assertEqual(self.install(jid, sites='["s2"]'),
                             {"status": False, "msg": "Extensions are already being installed"})
        self.assertEqual(self.install(jid, sites='["s2"]')["msg"], "Installing extensions")
        self.finished(jid)

    def test_a_lock_that_is_no_file_is_refused(self):
        # In a web process of its own: a FIFO would hold it until a writer came.
        script = ("import json, sys\nfrom fixtures.aapanel_host import Host\n"
                  "print(json.dumps(Host().call('install_exts', id=sys.argv[1], sites='[\"s2\"]')))\n")
        for kind in ("fifo", "device"):
            with self.subTest(kind=kind):
                jid = job(state="scanned", manifest=self.manifest)
                lock = hc.job_dir(jid) + "/ext.lock"
                if kind == "fifo":
                    os.mkfifo(lock, 0o600)
                else:
                    os.mknod(lock, 0o600 | stat.S_IFCHR, os.makedev(1, 3))
                start = time.monotonic()
                out = subprocess.run([sys.executable, "-c", script, jid], stdout=subprocess.PIPE, check=True,
                                     timeout=30).stdout
                self.assertLess(time.monotonic() - start, 2)
                self.assertEqual(json.loads(out.decode()), {
                    "status": False,
                    "msg": "The extension installer's lock %s cannot be opened (not a regular file)" % lock})
                self.assertFalse(os.path.exists(hc.job_dir(jid) + "/ext.pid"))

    def test_what_the_installer_starts_keeps_no_lock(self):
        # The installer starts a service that stays: the run ends with the script all the same.
        write(INSTALLER + "/install_soft.sh", "#!/bin/bash\nsetsid sleep 30 </dev/null >/dev/null 2>&1 &\n"
                                              "echo $! > /tmp/ext-service\n")
        jid = job(state="scanned", manifest=self.manifest)
        self.assertEqual(self.install(jid, sites='["s2"]')["msg"], "Installing extensions")
        self.finished(jid)
        with open("/tmp/ext-service") as f:
            service = int(f.read())
        self.addCleanup(os.kill, service, 9)
        self.assertTrue(os.path.exists("/proc/%d" % service))
        self.assertFalse(self.host.call("job", id=jid)["data"]["ext_installing"])
        self.assertEqual(self.install(jid, sites='["s2"]')["msg"], "Installing extensions")
        self.finished(jid)

    def test_missing_installer(self):
        shutil.rmtree(INSTALLER)
        jid = job(state="scanned", manifest=self.manifest)
        answer = self.install(jid)
        self.assertFalse(answer["status"])
        self.assertIn(INSTALLER, answer["msg"])
        for name in ("ext.pid", "install_exts.sh"):
            self.assertFalse(os.path.exists(hc.job_dir(jid) + "/" + name))


if __name__ == "__main__":
    unittest.main()
