"""The project's commands as a newcomer meets them: the plug-in's install writes nothing outside
aaPanel's plug-in folder and refuses a build that lacks a part, naming it; the setup leaves
/usr/sbin/policy-rc.d as it found it; every command answers --help and does nothing else, refuses
an unknown option with its help and says first that it needs root; a missing interpreter is named
with the way to get it before anything is done; test.sh's -R takes a pattern with or without the
interpreter's prefix.

The install and the setup run chrooted in an overlay of the target's root whose upper layer is
a tmpfs of the test's own, so that what they wrote is exactly what that layer holds."""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

import standlib

REPO = os.environ.get("HX_REPO", "")
PLUGIN_DIR = "/www/server/panel/plugin/harbex"
BUILT = os.path.join(REPO, "build", "plugin")

# Runs $1 (a shell script) chrooted in a fresh overlay of this machine's root, then lists the
# overlay's upper layer: one line per entry, "kind mode owner path".
IN_OVERLAY = r'''
set -eu
script=$1 top=$2 repo=$3
mount -t tmpfs tmpfs "$top"
mkdir "$top/upper" "$top/work" "$top/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$top/upper,workdir=$top/work" "$top/root"
mount --bind "$repo" "$top/root$repo"
mount -o remount,bind,ro "$top/root$repo"
mount -t proc proc "$top/root/proc"
mount --rbind /dev "$top/root/dev"
status=0
chroot "$top/root" /bin/bash -euc "$script" || status=$?
umount -R "$top/root/dev" "$top/root/proc" "$top/root$repo"
echo "=== overlay exit $status"
cd "$top/upper" && find . -mindepth 1 -printf '%y %m %u:%g %P\n'
'''


def in_overlay(script):
    """(exit status, {path: (kind, mode, owner)}) of the upper layer, and the output before it."""
    top = tempfile.mkdtemp()
    try:
        p = subprocess.run(["unshare", "--mount", "--propagation", "private", "--", "/bin/bash", "-c",
                            IN_OVERLAY, "in_overlay", script, top, REPO],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=300)
    finally:
        os.rmdir(top)
    out, _, listing = p.stdout.rpartition("=== overlay exit ")
    if p.returncode != 0 or not listing:
        raise AssertionError("the overlay failed: %s\n%s" % (p.stdout, p.stderr))
    status_line, _, entries = listing.partition("\n")
    written = {}
    for line in entries.splitlines():
        kind, mode, owner, path = line.split(" ", 3)
        written["/" + path] = (kind, mode, owner)
    return int(status_line), written, out + p.stderr


def ancestors(path):
    parts = path.strip("/").split("/")
    return ["/" + "/".join(parts[:i]) for i in range(1, len(parts))]


@unittest.skipUnless(standlib.in_stand(), "mounts an overlay of the target's root; runs inside the stand")
class InstallTest(unittest.TestCase):
    def test_install_writes_only_the_plugin_folder(self):
        # A first install into a folder that is not there yet, then an update over an install
        # whose data/ holds the plug-in's key.
        script = '''
            rm -rf {dir}
            {repo}/scripts/install.sh --no-build
            mkdir -m 700 {dir}/data
            echo key > {dir}/data/id_ed25519
            echo old > {dir}/harbex_main.py
            {repo}/scripts/install.sh --no-build {dir}
            cmp {dir}/harbex_main.py {built}/harbex_main.py
            [ "$(cat {dir}/data/id_ed25519)" = key ]
        '''.format(dir=PLUGIN_DIR, repo=REPO, built=BUILT)
        status, written, output = in_overlay(script)
        self.assertEqual(status, 0, output)
        self.assertIn("Installed the plug-in into %s" % PLUGIN_DIR, output)
        # The folders on the way are in the upper layer only because the install's folder lies in
        # them; they are as they were.
        for path, (kind, mode, owner) in written.items():
            with self.subTest(path=path):
                if path == PLUGIN_DIR or path.startswith(PLUGIN_DIR + "/"):
                    continue
                self.assertIn(path, ancestors(PLUGIN_DIR), "written outside the plug-in's folder")
                st = os.stat(path)
                self.assertEqual((kind, int(mode, 8)), ("d", st.st_mode & 0o7777))
        names = sorted(os.listdir(BUILT))
        modules = [n for n in names if n.endswith(".so")]
        self.assertEqual(len(modules), 8 * len({n.split(".")[1] for n in modules}), names)
        for name in names:
            with self.subTest(name=name):
                expected = "755" if os.access(os.path.join(BUILT, name), os.X_OK) else "644"
                self.assertEqual(written.get(PLUGIN_DIR + "/" + name), ("f", expected, "root:root"))
        self.assertFalse([p for p in written if ".installing" in p], written)

    def test_install_refuses_a_build_that_lacks_a_part(self):
        # build/plugin as links to the real build, less the files of the case.
        cases = [("hx_api.cpython-37*.so", ["hx_api for Python 3.7"]),
                 ("hx_*.cpython-312*.so", ["%s for Python 3.12" % name for name in
                                            ("hx_common", "hx_reqs", "hx_import", "hx_api")]),
                 ("copy_receiver", ["copy_receiver"]),
                 ("child_guard", ["child_guard"]),
                 ("copy_relay", ["copy_relay"])]
        for removed, named in cases:
            with self.subTest(removed=removed):
                script = """
                    mkdir /tmp/whole /tmp/partial
                    mount --bind {built} /tmp/whole
                    cp -s /tmp/whole/* /tmp/partial/
                    rm /tmp/partial/{removed}
                    mount --bind /tmp/partial {built}
                    {repo}/scripts/install.sh --no-build
                """.format(built=BUILT, removed=removed, repo=REPO)
                status, written, output = in_overlay(script)
                self.assertEqual(status, 1, output)
                self.assertIn("does not hold a whole build (it lacks ", output)
                for name in named:
                    self.assertIn(name, output)
                self.assertNotIn("for Python 3.12" if "37" in removed else "for Python 3.7", output)
                self.assertFalse([p for p in written if p.startswith(PLUGIN_DIR + "/")], written)

    def test_install_refuses_an_incomplete_build_and_a_missing_panel(self):
        cases = [("rm -rf /www/server/panel/plugin", "does not exist (is aaPanel installed here?)"),
                 ("mkdir -p /tmp/empty && mount --bind /tmp/empty {built}".format(built=BUILT),
                  "does not hold a whole build (it lacks hx_common for Python 3.7, hx_common for Python 3.12, ")]
        for prepare, message in cases:
            with self.subTest(message=message):
                status, written, output = in_overlay(prepare + "\n" + REPO + "/scripts/install.sh --no-build")
                self.assertEqual(status, 1, output)
                self.assertIn(message, output)
                self.assertFalse([p for p in written if p.startswith(PLUGIN_DIR + "/")], written)


# What the setup's apt-get sees: a stand-in that records the policy in force while it
# installs, and succeeds or fails as the case says. dpkg-query finds no package installed.
STAND_INS = '''
mkdir -p /tmp/bin
printf '#!/bin/sh\\nexit 1\\n' > /tmp/bin/dpkg-query
cat > /tmp/bin/apt-get <<'EOF'
#!/bin/sh
case " $* " in *" install "*) cat /usr/sbin/policy-rc.d > /tmp/policy-during-install; exit {apt_status} ;; esac
exit 0
EOF
chmod +x /tmp/bin/dpkg-query /tmp/bin/apt-get
'''


# The setup run with those stand-ins: the policy before and after it must be the same (absent, or
# the same file), and no copy of it may stay beside it.
POLICY_CHECK = r'''
policy_state() {
  if [ -e /usr/sbin/policy-rc.d ]; then stat -c %%a /usr/sbin/policy-rc.d; cat /usr/sbin/policy-rc.d; else echo absent; fi
}
policy_state > /tmp/policy-before
status=0
PATH=/tmp/bin:$PATH %s/scripts/setup.sh || status=$?
echo "setup exit $status"
cat /tmp/policy-during-install
policy_state > /tmp/policy-after
cmp /tmp/policy-before /tmp/policy-after
[ -z "$(ls /usr/sbin | grep policy | grep -v '^policy-rc.d$')" ]
'''


@unittest.skipUnless(standlib.in_stand(), "mounts an overlay of the target's root; runs inside the stand")
class SetupPolicyTest(unittest.TestCase):
    def test_policy_is_put_back(self):
        cases = [("none before, install fails", "rm -f /usr/sbin/policy-rc.d", 100),
                 ("none before, install works", "rm -f /usr/sbin/policy-rc.d", 0),
                 ("the machine's own, install fails",
                  "printf '#!/bin/sh\\nexit 0\\n' > /usr/sbin/policy-rc.d; chmod 750 /usr/sbin/policy-rc.d", 100)]
        for name, before, apt_status in cases:
            with self.subTest(name):
                script = before + "\n" + STAND_INS.format(apt_status=apt_status) + POLICY_CHECK % REPO
                status, written, output = in_overlay(script)
                self.assertEqual(status, 0, output)
                self.assertIn("setup exit %d" % (100 if apt_status else 0), output)
                self.assertIn("exit 101", output)


COMMANDS = ("migrate.sh", "page.sh", "test.sh", "build.sh", "install.sh", "setup.sh", "release_root.sh",
            "release_build.sh", "mysql_root.sh")


def every_script():
    """Every command of the project: scripts/ but for the files it sources, and the stand."""
    names = []
    for name in sorted(os.listdir(os.path.join(REPO, "scripts"))):
        path = os.path.join(REPO, "scripts", name)
        if name.endswith(".py"):
            names.append((name, [sys.executable, path]))
        elif os.access(path, os.X_OK):
            names.append((name, [path]))
    names.append(("stand", [os.path.join(REPO, "tests", "stand", "stand")]))
    return names


@unittest.skipUnless(standlib.in_stand(), "mounts an overlay of the target's root; runs inside the stand")
class HelpTest(unittest.TestCase):
    def test_help_does_nothing_else(self):
        scripts = every_script()
        self.assertGreaterEqual(len(scripts), 12, scripts)
        for name, argv in scripts:
            with self.subTest(name):
                command = " ".join(shlex.quote(a) for a in argv + ["--help"])
                status, written, output = in_overlay("cd /\n%s 2>/dev/null" % command)
                self.assertEqual(status, 0, output)
                self.assertTrue(output.startswith("usage:") or output.startswith("Harbex test stand"), output)
                self.assertEqual(written, {}, output)


# Where pyenv's interpreters would be, hidden: $PYENV_ROOT and ~ lead nowhere, and /root/.pyenv
# is an empty folder.
NO_PYENV = """
mount -t tmpfs tmpfs /root/.pyenv
unset HX_PYTHONS
export PYENV_ROOT=/nonexistent/pyenv HOME=/nonexistent
"""


@unittest.skipUnless(standlib.in_stand(), "mounts an overlay of the target's root; runs inside the stand")
class MissingInterpreterTest(unittest.TestCase):
    def test_the_missing_interpreter_is_named_before_anything_is_done(self):
        here = "%d.%d" % sys.version_info[:2]
        other = "3.12" if here == "3.7" else "3.7"
        other_release = {"3.7": "3.7.16", "3.12": "3.12.1"}[other]
        cases = [("no pyenv", NO_PYENV,
                  ["Python 3.7 is missing: pyenv has none", "pyenv install 3.7.16",
                   "Python 3.12 is missing: pyenv has none", "pyenv install 3.12.1", "HX_PYTHONS="], []),
                 ("HX_PYTHONS names what does not run and one version",
                  "export HX_PYTHONS='/nonexistent/python3 %s'" % sys.executable,
                  ["HX_PYTHONS names /nonexistent/python3, which does not run",
                   "Python %s is missing: HX_PYTHONS names none of that version" % other,
                   "pyenv install " + other_release], ["Python %s is missing" % here])]
        for name in ("build.sh", "test.sh", "migrate.sh", "release_build.sh"):
            for case, prepare, said, unsaid in cases:
                with self.subTest(name, case=case):
                    status, written, output = in_overlay(prepare + "\n%s/scripts/%s" % (REPO, name))
                    self.assertEqual(status, 1, output)
                    for words in said:
                        self.assertIn(words, output)
                    for words in unsaid:
                        self.assertNotIn(words, output)
                    self.assertEqual(written, {}, output)


# A build tree of its own for test.sh: CTest's file names the tests, which run /bin/true; setup.sh
# and build.sh are stand-ins that do nothing.
CTEST_FILE = "".join('add_test(%s "/bin/true")\n' % name for name in (
    "py37.test_a", "py312.test_a", "py37.test_b", "py312.test_b", "py312.mysql.test_b"))


@unittest.skipUnless(REPO and standlib.in_stand(), "runs scripts/test.sh as root; runs inside the stand")
class TestPatternTest(unittest.TestCase):
    def test_pattern_with_or_without_the_prefix(self):
        top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, top)
        shutil.copytree(os.path.join(REPO, "scripts"), os.path.join(top, "scripts"))
        for name in ("setup.sh", "build.sh"):
            with open(os.path.join(top, "scripts", name), "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
        os.mkdir(os.path.join(top, "build"))
        with open(os.path.join(top, "build", "CTestTestfile.cmake"), "w") as f:
            f.write(CTEST_FILE)
        cases = [(["--python", "3.12", "-R", "py312.test_b"], {"py312.test_b"}),
                 (["--python", "3.12", "-R", r"^py312\.test_b$"], {"py312.test_b"}),
                 (["--python", "3.12", "-R", "test_b"], {"py312.test_b", "py312.mysql.test_b"}),
                 (["--python", "3.12", "-R", "py312.mysql"], {"py312.mysql.test_b"}),
                 (["--python", "3.7", "-R", "test_"], {"py37.test_a", "py37.test_b"}),
                 (["--python", "3.7"], {"py37.test_a", "py37.test_b"}),
                 (["-R", "py312.test_b"], {"py312.test_b"}),
                 (["--python", "3.12", "-R", "py37.test_b"], None),
                 (["-R", "no_such_test"], None)]
        for args, tests in cases:
            with self.subTest(args=args):
                p = subprocess.run([os.path.join(top, "scripts", "test.sh"), "-j", "2"] + args,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                                   timeout=120)
                ran = set(re.findall(r"Test +#\d+: (\S+) \.", p.stdout))
                if tests is None:
                    self.assertNotEqual(p.returncode, 0, p.stdout)
                    self.assertIn("No tests were found", p.stdout + p.stderr)
                    self.assertEqual(ran, set())
                else:
                    self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                    self.assertEqual(ran, tests, p.stdout)


@unittest.skipUnless(REPO, "needs the repository (HX_REPO)")
class CommandOptionsTest(unittest.TestCase):
    def run_command(self, name, *args, user=None):
        top = REPO
        if user:
            # The checkout may lie in a folder that only root may enter (mktemp -d's): the user
            # runs a copy of the scripts from one that everyone may.
            top = tempfile.mkdtemp()
            self.addCleanup(shutil.rmtree, top)
            os.chmod(top, 0o755)
            shutil.copytree(os.path.join(REPO, "scripts"), os.path.join(top, "scripts"))
        argv = [os.path.join(top, "scripts", name)] + list(args)
        if user:
            argv = ["runuser", "-u", user, "--"] + argv
        return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                              timeout=60)

    def test_help_and_unknown_options(self):
        for name in COMMANDS:
            with self.subTest(name):
                shown = self.run_command(name, "--help")
                self.assertEqual(shown.returncode, 0, shown.stderr)
                self.assertTrue(shown.stdout.startswith("usage: scripts/" + name), shown.stdout)
                refused = self.run_command(name, "--no-such-option")
                self.assertEqual(refused.returncode, 2)
                self.assertIn("--no-such-option", refused.stderr)
                self.assertIn(shown.stdout, refused.stderr)
                self.assertEqual(refused.stdout, "")
        for args in (["--python", "3.9"], ["--source", "cpanel"], ["--database", "postgres"], ["--python"]):
            with self.subTest(args=args):
                refused = self.run_command("migrate.sh", *args)
                self.assertEqual(refused.returncode, 2)
                self.assertIn("usage: scripts/migrate.sh", refused.stderr)

    @unittest.skipUnless(shutil.which("runuser"), "needs runuser")
    def test_root_is_said_first(self):
        for name in COMMANDS:
            with self.subTest(name):
                refused = self.run_command(name, user="nobody")
                self.assertEqual(refused.returncode, 1)
                self.assertTrue(refused.stderr.startswith("scripts/%s must run as root: " % name), refused.stderr)


if __name__ == "__main__":
    unittest.main()
