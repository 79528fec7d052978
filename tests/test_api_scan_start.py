"""Starting a scan: the checks made on this server, the job's parameters and the worker started."""
import json
import os
import stat
import unittest
import warnings

import hx_common as hc
import standlib
from fixtures.aapanel_host import Host
from fixtures.api_jobs import RecordingLauncher, jobs


def make(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, "wb").close()
    return path


def params_of(jid):
    path = hc.job_dir(jid) + "/params.json"
    with open(path) as f:
        return json.load(f), stat.S_IMODE(os.stat(path).st_mode)


@unittest.skipUnless(standlib.in_stand(), "starts workers and writes /root; runs inside the stand")
class StartScanTest(unittest.TestCase):
    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        self.host = Host()
        hc.ensure_dirs()
        self.launcher = RecordingLauncher().__enter__()
        self.addCleanup(self.launcher.__exit__)

    def started(self, **args):
        answer = self.host.call("start_scan", **args)
        self.assertEqual(answer["msg"], "Scan started", answer)
        self.assertEqual(list(answer), ["status", "msg", "data"])
        jid = answer["data"]["id"]
        self.assertEqual(answer["data"], {"id": jid})
        self.assertEqual(RecordingLauncher.started(jid), [[jid, "scan"]])
        return jid

    def refused(self, message, **args):
        before = jobs()
        self.assertEqual(self.host.call("start_scan", **args), {"status": False, "msg": message})
        self.assertEqual(jobs(), before)

    def test_archive(self):
        path = make(hc.UPLOADS + "/acct.tar.gz")
        jid = self.started(source="cpanel_file", file=path, host="h", password="pw", domains="[]")
        self.assertEqual(params_of(jid), ({"source": "cpanel_file", "file": path}, 0o600))
        status = hc.get_status(jid)
        self.assertEqual((status["state"], status["kind"]), ("queued", "cpanel_file"))
        self.assertEqual(os.listdir(hc.job_dir(jid) + "/work"), [])
        # An offered archive reached through ".." or a link is the same file.
        self.started(source="cpanel_file", file=hc.UPLOADS + "/../uploads/acct.tar.gz")
        os.symlink(path, "/root/cpmove-link.tar.gz")
        self.started(source="cpanel_file", file="/root/cpmove-link.tar.gz")

    def test_archive_refused(self):
        os.makedirs("/root/cpmove-dir.tar.gz", exist_ok=True)
        for path in ["", hc.UPLOADS + "/missing.tar.gz", make(hc.UPLOADS + "/x.TGZ"),
                     make(hc.UPLOADS + "/x.zip"), "/root/cpmove-dir.tar.gz",
                     # Existing archives that the start page does not offer.
                     make("/tmp/elsewhere.tar.gz"), make("/root/site.tar.gz"),
                     make("/root/cpmove-bob.tgz"), make("/www/backup/harbex/jobs-cpmove.tar.gz")]:
            with self.subTest(path=path):
                self.refused("Backup file not found: " + path, source="cpanel_file", file=path)
        self.refused("Backup file not found: ", source="cpanel_file")

    def test_ssh_sources(self):
        jid = self.started(source="cpanel_ssh", host="h.example", port="2222", user="u",
                           password="secret", account="bob", domains='["x"]', file="/etc/passwd")
        self.assertEqual(params_of(jid), ({"source": "cpanel_ssh", "host": "h.example", "port": "2222",
                                           "user": "u", "password": "secret", "auth": "pw",
                                           "account": "bob"}, 0o600))
        jid = self.started(source="cpanel_ssh", account=" ", password=" ")
        self.assertEqual(params_of(jid)[0], {"source": "cpanel_ssh", "host": "", "port": "", "user": "",
                                              "password": " ", "auth": "pw", "account": " "})
        # The host as the connection test takes it, without blanks around it.
        jid = self.started(source="cpanel_ssh", host=" h.example\t", account="bob")
        self.assertEqual(params_of(jid)[0]["host"], "h.example")
        jid = self.started(source="plesk_ssh", host="p.example", account="ignored")
        self.assertEqual(params_of(jid)[0], {"source": "plesk_ssh", "host": "p.example", "port": "",
                                              "user": "", "password": "", "auth": "key", "domains": []})
        self.assertEqual(hc.get_status(jid)["kind"], "plesk_ssh")
        for account in (None, ""):
            with self.subTest(account=account):
                args = {} if account is None else {"account": account}
                self.refused("Choose a cPanel account", source="cpanel_ssh", host="h", **args)

    def test_ports(self):
        # A port that the connection test refuses is refused here in its words, before a job is
        # made, not by the worker's int().
        for port in ("abc", "0", "65536", "-1", "2 2", "22x"):
            for source in ("cpanel_ssh", "plesk_ssh"):
                with self.subTest(port=port, source=source):
                    self.refused("Invalid port: the SSH port is a number from 1 to 65535", source=source, host="h",
                                 port=port, account="bob")
        for port in ("", "22", "65535"):
            with self.subTest(port=port):
                self.assertEqual(params_of(self.started(source="plesk_ssh", host="h", port=port))[0]["port"], port)

    def test_plesk_domains(self):
        cases = [(None, []), ("", []), ("[]", []), ("not json", []), ("[1", []),
                 ('["a.example", "b.example"]', ["a.example", "b.example"]), ("null", None)]
        for text, expected in cases:
            with self.subTest(domains=text):
                args = {} if text is None else {"domains": text}
                jid = self.started(source="plesk_ssh", host="h", **args)
                self.assertEqual(params_of(jid)[0]["domains"], expected)
        # A domain list must be a list of names: a text is not a list of its characters.
        for text in ['"abc"', "[1]", '{"a.example": 1}', '[["a"]]', "7"]:
            with self.subTest(domains=text):
                self.refused("Bad domain list", source="plesk_ssh", host="h", domains=text)

    def test_user_names(self):
        for user in ["-oProxyCommand=touch /tmp/x", "a b", "a\tb", "bob\n", "a\x7fb", "a\u00a0b",
                     "x:y", "evil.example:", "a/b", "a@b", "a$b", "a`b", "a;b", "a|b", "a%r", "a'b", "a" * 33]:
            for source in ("cpanel_ssh", "plesk_ssh"):
                with self.subTest(user=user, source=source):
                    self.refused("Invalid user name", source=source, host="h", user=user, account="bob")
        for user in ["deploy-1.x", "root", "deploy.user", "web_1"]:
            with self.subTest(user=user):
                self.started(source="plesk_ssh", host="h", user=user)

    def test_unknown_source(self):
        for source in (None, "", "Plesk_ssh", " plesk_ssh", "cpanel_file ", "cpanel"):
            with self.subTest(source=source):
                args = {} if source is None else {"source": source}
                self.refused("Unknown source", **args)


if __name__ == "__main__":
    unittest.main()
