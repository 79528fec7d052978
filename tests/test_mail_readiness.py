"""Readiness of the mail and DNS targets: mail_target_status and dns_target_status, against the
docker stand-in in each of its modes, a missing docker, and the real docker client."""

import os
import shutil
import tempfile
import time
import unittest

import hx_maildns
import standlib

if standlib.in_stand():
    import billionmail_stand as bms

NOT_INSTALLED = ("The mail server is not installed. Install it from aaPanel's Mail menu (BillionMail), "
                 "then scan again.")
NOT_RUNNING = "The mail server (BillionMail) is installed but not running. Start it from aaPanel's Mail menu."
NO_DNS = "aaPanel's DNS server is not installed. Install it under Domains \u203a DNS server (aaDNS), then scan again."
LISTING = ["ps", "--format"]


@unittest.skipUnless(standlib.in_stand(), "writes the target's fixed paths")
class MailTargetTest(unittest.TestCase):
    def setUp(self):
        bms.remove_installs()
        bms.clear_docker_calls()
        self.path = os.environ["PATH"]

    def tearDown(self):
        os.environ["PATH"] = self.path
        bms.remove_installs()
        bms.docker_mode("real")

    def test_not_installed_runs_no_docker(self):
        bms.docker_mode("running")
        self.assertEqual(hx_maildns.mail_target_status(), (False, NOT_INSTALLED))
        bms.write_install(".hidden", "HTTP_PORT=8080\n")
        os.makedirs(os.path.join(bms.APPS, "no-settings"))
        self.assertEqual(hx_maildns.mail_target_status(), (False, NOT_INSTALLED))
        self.assertEqual(bms.docker_calls(), [])

    def test_container_listings(self):
        install = bms.write_install("BillionMail", "")
        pg = bms.compose_container("pgsql-billionmail", install)
        dovecot = bms.compose_container("dovecot-billionmail", install)
        linked = os.path.join(bms.OTHER_PROJECT_FOLDER, "mail-link")
        os.makedirs(bms.OTHER_PROJECT_FOLDER, exist_ok=True)
        os.symlink(install, linked)
        self.addCleanup(os.unlink, linked)
        for mode, containers, expected in [
            ("running", [pg, dovecot], (True, "")),
            # Compose gives the project folder as it was entered: the same folder through a link.
            ("running", [bms.compose_container("pgsql-billionmail", linked + "/"), dovecot], (True, "")),
            ("running", bms.default_containers(), (False, NOT_RUNNING)),  # another install's
            ("running", ["pgsql-and-dovecot"], (False, NOT_RUNNING)),
            # Named as compose would name them, but started without compose.
            ("running", [pg["name"], dovecot["name"]], (False, NOT_RUNNING)),
            ("running", [pg["name"], dovecot], (False, NOT_RUNNING)),
            ("running", [bms.compose_container("pgsql-billionmail", bms.OTHER_PROJECT_FOLDER, "crm"), dovecot],
             (False, NOT_RUNNING)),
            ("running", [bms.compose_container("pgsql-billionmail", install + "-old"), dovecot], (False, NOT_RUNNING)),
            ("running", [dovecot], (False, NOT_RUNNING)),
            ("running", [pg, bms.compose_container("Dovecot-billionmail", install)], (False, NOT_RUNNING)),
            ("running", [], (False, NOT_RUNNING)),
            ("fail", [pg, dovecot], (False, NOT_RUNNING)),
        ]:
            with self.subTest(mode=mode, containers=containers):
                bms.clear_docker_calls()
                bms.docker_mode(mode, containers)
                self.assertEqual(hx_maildns.mail_target_status(), expected)
                self.assertEqual([c["argv"][:2] for c in bms.docker_calls()], [LISTING])

    def test_install_folder_not_named_after_the_project(self):
        # BillionMail's compose file names the project itself: the folder's name plays no part.
        bms.write_install(os.path.basename(bms.INSTALL), "")
        bms.docker_mode("running")
        self.assertEqual(hx_maildns.mail_target_status(), (True, ""))

    def test_hanging_docker_gives_not_running(self):
        bms.write_install("BillionMail", "")
        bms.docker_mode("hang")
        started = time.monotonic()
        with bms.short_timeouts(0.3):
            self.assertEqual(hx_maildns.mail_target_status(), (False, NOT_RUNNING))
        self.assertLess(time.monotonic() - started, 10)

    def test_missing_docker_gives_not_running(self):
        bms.write_install("BillionMail", "")
        empty = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, empty)
        os.environ["PATH"] = empty
        self.assertEqual(hx_maildns.mail_target_status(), (False, NOT_RUNNING))

    @unittest.skipUnless(os.access("/usr/local/bin/docker", os.X_OK), "no docker client installed")
    def test_real_docker_client_without_engine(self):
        bms.write_install("BillionMail", "")
        # The real client alone on the path, with no engine to answer it.
        os.environ["PATH"] = os.pathsep.join(p for p in self.path.split(os.pathsep) if p != "/usr/local/sbin")
        self.assertEqual(hx_maildns.mail_target_status(), (False, NOT_RUNNING))


@unittest.skipUnless(standlib.in_stand(), "writes the target's fixed paths")
class DnsTargetTest(unittest.TestCase):
    def tearDown(self):
        shutil.rmtree("/var/named", ignore_errors=True)

    def test_zones_configuration(self):
        conf = hx_maildns.DNS_ZONES_CONF
        shutil.rmtree("/var/named", ignore_errors=True)
        self.assertEqual(hx_maildns.dns_target_status(), (False, NO_DNS))
        os.makedirs(os.path.dirname(conf))
        os.symlink(conf + ".missing", conf)
        self.assertEqual(hx_maildns.dns_target_status(), (False, NO_DNS))
        os.unlink(conf)
        open(conf, "w").close()
        self.assertEqual(hx_maildns.dns_target_status(), (True, ""))
        os.unlink(conf)
        os.makedirs(conf)
        self.assertEqual(hx_maildns.dns_target_status(), (True, ""))


if __name__ == "__main__":
    unittest.main()
