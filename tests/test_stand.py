"""The test stand gives real machines: sshd on the source, MariaDB on the target."""

import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import unittest
import uuid

import standlib

if not standlib.in_stand():
    raise unittest.SkipTest("runs inside the test stand only")


def run(argv, env=None, input=None):
    p = subprocess.run(argv, env=env, input=input, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=60)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


class SourceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.src = standlib.source()
        cls.tmp = tempfile.mkdtemp()
        cls.key = os.path.join(cls.tmp, "id_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", cls.key],
                       check=True)
        with open(cls.key + ".pub") as f:
            standlib.install_source_key(f.read())
        known = os.path.join(cls.tmp, "known_hosts")
        with open(known, "w") as f:
            for host in (cls.src.host, cls.src.host6):
                f.write("[%s]:%d %s\n" % (host, cls.src.port, cls.src.host_key))
        # Strict checking against the stand's fixed host key.
        cls.ssh = ["ssh", "-p", str(cls.src.port), "-o", "UserKnownHostsFile=" + known,
                   "-o", "StrictHostKeyChecking=yes", "-o", "ConnectTimeout=20"]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def ssh_key(self, command):
        return run(self.ssh + ["-i", self.key, "-o", "BatchMode=yes",
                               "-o", "PasswordAuthentication=no",
                               "%s@%s" % (self.src.user, self.src.host), command])

    def test_root_login_by_key(self):
        self.assertEqual(self.ssh_key("id -un; hostname"),
                         (0, "root\n%s\n" % self.src.hostname, ""))

    def test_root_login_by_password_over_ipv6(self):
        argv = ["sshpass", "-e"] + self.ssh + [
            "-o", "PubkeyAuthentication=no", "-o", "PreferredAuthentications=password",
            "%s@%s" % (self.src.user, self.src.host6), "hostname"]
        for password, want in ((self.src.password, 0), ("wrong-" + self.src.password, 5)):
            with self.subTest(right=want == 0):
                code, out, err = run(argv, env=dict(os.environ, SSHPASS=password))
                self.assertEqual(code, want, err)
                if want == 0:
                    self.assertEqual(out, self.src.hostname + "\n")

    def test_source_root_is_the_source_machine(self):
        name = "/root/hx-stand-%s" % uuid.uuid4().hex
        with open(standlib.source_path(name), "w") as f:
            f.write("from the target\n")
        self.assertEqual(self.ssh_key("cat " + name), (0, "from the target\n", ""))
        self.assertEqual(standlib.source_sh("cat %s; hostname" % name),
                         (0, "from the target\n%s\n" % self.src.hostname, ""))
        # and nowhere else: neither in the target nor on the host
        self.assertFalse(os.path.exists(name))
        self.assertFalse(os.path.exists("/proc/1/root" + name))


class TargetTest(unittest.TestCase):
    def test_mariadb_through_aapanel_client_and_socket(self):
        env = dict(os.environ, MYSQL_PWD=standlib.target_mysql_root_password())
        argv = ["/www/server/mysql/bin/mysql", "-uroot", "-N", "-B",
                "-e", "SELECT 1, @@socket"]  # the socket comes from /etc/my.cnf
        self.assertEqual(run(argv, env=env), (0, "1\t/tmp/mysql.sock\n", ""))
        code, _, err = run(argv, env=dict(env, MYSQL_PWD="wrong"))
        self.assertEqual(code, 1)
        self.assertIn("Access denied", err)
        self.assertEqual(standlib.mysql("CREATE DATABASE hx; SELECT DATABASE();", db="mysql"),
                         (0, "mysql\n", ""))

    def test_interpreter_under_test_and_layout(self):
        panel_python = "/www/server/panel/pyenv/bin/python3"
        self.assertEqual(os.path.realpath(panel_python), os.path.realpath(sys.executable))
        code, out, _ = run([panel_python, "-c", "import sys; print(sys.version_info[:2])"])
        self.assertEqual(out, "%s\n" % (sys.version_info[:2],))
        for d in ("/www/server/panel/class", "/www/wwwroot", "/www/backup"):
            self.assertTrue(os.path.isdir(d), d)
        self.assertIn("/www/server/panel/plugin/harbex", sys.path)
        self.assertTrue(os.listdir("/www/server/panel/plugin/harbex"))
        self.assertEqual(pwd.getpwnam("www").pw_shell, "/sbin/nologin")

    def test_system_files_written_here_stay_here(self):
        host = "/proc/1/root"  # the stand's own process sees the host's root
        self.assertNotEqual(os.stat("/").st_dev, os.stat(host + "/").st_dev)
        marker = "hx-stand-%s" % uuid.uuid4().hex
        with open("/etc/shadow", "a") as f:
            f.write("%s:!:19000::::::\n" % marker)
        os.makedirs("/root/.ssh", mode=0o700, exist_ok=True)
        with open("/root/.ssh/" + marker, "w") as f:
            f.write("x\n")
        with open(host + "/etc/shadow") as f:
            self.assertNotIn(marker, f.read())
        self.assertFalse(os.path.exists(host + "/root/.ssh/" + marker))
        self.assertEqual(standlib.source_sh("grep -c %s /etc/shadow" % marker)[:2], (1, "0\n"))


if __name__ == "__main__":
    unittest.main()
