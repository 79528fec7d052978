"""The surface of hx_maildns: documentation, constants, names, and what loading does."""
import os
import subprocess
import sys
import tempfile
import unittest

import hx_maildns as hm

DOC = (
    "Mail and DNS: read mailboxes and zones from cPanel / Plesk (scan), write them into aaPanel (import).\n"
    "\n"
    "Targets: aaPanel 8's own DNS server (aaDNS, PowerDNS with BIND zone files) and its mail server\n"
    "(BillionMail, Docker). Source data:\n"
    "  cPanel  homedir/etc/<domain>/{passwd,shadow,quota}, homedir/mail/<domain>/<user>/ (Maildir++),\n"
    "          dnszones/<domain>.db (BIND)\n"
    "  Plesk   psa: mail + accounts (passwords via mail_auth_view), dns_zone + dns_recs,\n"
    "          /var/qmail/mailnames/<domain>/<user>/Maildir\n")

# Every function and the class, in the order of the module code, with its documentation text.
SURFACE = [
    ("_strip_comment", None), ("_tokens", None),
    ("parse_bind", "Records of a zone file as [{'name','type','ttl','value','priority'}]. "
                   "name is relative ('@' = apex).\n    SOA is dropped (aaPanel writes its own)."),
    ("_ttl", None), ("_relative", None), ("_absolute", None),
    ("cpanel_mail", "Mailboxes from a cpmove archive."), ("cpanel_zones", None), ("_du_local", None),
    ("plesk_mail", None), ("plesk_zones", None), ("_run", None), ("_env", None),
    ("mail_target_status", "(installed, reason) for BillionMail on this server."), ("dns_target_status", None),
    ("BillionMail", "Talks to the local BillionMail: its HTTP API for domains/mailboxes, its Postgres for password hashes."),
    ("_txt", None), ("zone_line", None),
    ("build_zone", "Zone file text: aaPanel-style SOA, apex NS from aaDNS (or the source's when unset), "
                   "source records,\n    A/AAAA records moved from ip_from to ip_to, and the mail server's "
                   "SPF/DKIM/DMARC when given."),
]

# The operations of BillionMail, in the order of the class body, with their documentation texts.
METHODS = [
    ("__init__", None), ("_req", None), ("sql", None), ("q", None), ("domain_exists", None),
    ("mailbox_exists", None), ("add_domain", None),
    ("dns_records", "SPF / DKIM / DMARC records BillionMail wants for a domain: [{'type','host','value'}]."),
    ("add_mailbox", None),
    ("take_over", "A default mailbox BillionMail made with a new domain (admin@, postmaster@...): give it the "
                  "source's password and quota."),
    ("set_password", "Store the source's password (clear text -> SHA512-crypt, or its crypt hash as is). "
                     "Returns 'original' or fallback."),
    ("mail_dir", None), ("finish_mailbox", None), ("auth_ok", None),
]

CONSTANTS = [
    ("RECORD_TYPES", ("A", "AAAA", "CNAME", "MX", "TXT", "SRV", "NS", "CAA")),
    ("PLESK_MAIL_SQL", "select concat(m.mail_name,'@',d.name), m.mail_name, d.name, m.mbox_quota, "
                       "ifnull(a.type,''), ifnull(a.password,'') from mail m join domains d on d.id=m.dom_id "
                       "left join accounts a on a.id=m.account_id where m.postbox='true'"),
    ("PLESK_DNS_SQL", "select d.name, r.type, r.host, replace(replace(r.val,'\\t',' '),'\\n',' '), r.opt, "
                      "ifnull(r.ttl,''), ifnull(z.ttl,''), ifnull(z.ttl_unit,'') from domains d join dns_zone z "
                      "on z.id=d.dns_zone_id join dns_recs r on r.dns_zone_id=z.id where z.status=0"),
    ("BM_GLOB", "/www/dk_project/dk_app/billionmail/*/.env"),
    ("DNS_ZONES_CONF", "/var/named/chroot/etc/named.rfc1912.zones"),
    ("DNS_ZONES_DIR", "/var/named/chroot/var/named/"),
    ("HASH_SCHEMES", (("$6$", "SHA512-CRYPT"), ("$5$", "SHA256-CRYPT"), ("$1$", "MD5-CRYPT"),
                      ("$2y$", "BLF-CRYPT"), ("$2b$", "BLF-CRYPT"))),
    ("BM_DEFAULT_BOXES", ("postmaster", "admin", "noreply", "abuse", "support")),
    ("MAILDIR_EXCLUDE", ("dovecot.index*", "dovecot.list.index*", "dovecot-quota", "maildirsize", "courierimap*",
                         ".qmail*", "@attachments", "sieve", ".spamassassin", ".dovecot.sieve", ".dovecot.svbin")),
]


class SurfaceTest(unittest.TestCase):
    def test_documentation(self):
        self.assertEqual(hm.__doc__, DOC)
        for name, doc in SURFACE:
            with self.subTest(name=name):
                self.assertEqual(getattr(hm, name).__doc__, doc)

    def test_order_of_the_module_code(self):
        names = [name for name in vars(hm) if not name.startswith("__")]
        self.assertEqual(names, [
            "RECORD_TYPES", "_strip_comment", "_tokens", "parse_bind", "_ttl", "_relative", "_absolute",
            "cpanel_mail", "cpanel_zones", "_du_local", "PLESK_MAIL_SQL", "PLESK_DNS_SQL", "plesk_mail",
            "plesk_zones", "BM_GLOB", "DNS_ZONES_CONF", "DNS_ZONES_DIR", "HASH_SCHEMES", "_run", "_env",
            "mail_target_status", "dns_target_status", "BillionMail", "BM_DEFAULT_BOXES", "MAILDIR_EXCLUDE",
            "_txt", "zone_line", "build_zone"])

    def test_constants(self):
        for name, value in CONSTANTS:
            with self.subTest(name=name):
                self.assertEqual(getattr(hm, name), value)
        self.assertEqual(len(hm.PLESK_MAIL_SQL), 223)
        self.assertEqual(len(hm.PLESK_DNS_SQL), 246)
        self.assertEqual(hm.DNS_ZONES_DIR + "example.com.zone", "/var/named/chroot/var/named/example.com.zone")

    def test_class(self):
        self.assertIsInstance(hm.BillionMail, type)
        self.assertEqual(hm.BillionMail.__bases__, (object,))
        self.assertEqual((hm.BillionMail.__module__, hm.BillionMail.__qualname__), ("hx_maildns", "BillionMail"))
        body = [name for name in vars(hm.BillionMail) if name == "__init__" or not name.startswith("__")]
        self.assertEqual(body, [name for name, _ in METHODS])
        for name, doc in METHODS:
            with self.subTest(method=name):
                self.assertEqual(getattr(hm.BillionMail, name).__doc__, doc)
        self.assertIsInstance(vars(hm.BillionMail)["q"], staticmethod)


class LoadingTest(unittest.TestCase):
    def test_loading_runs_no_command(self):
        with tempfile.TemporaryDirectory() as tmp:
            calls = os.path.join(tmp, "docker.calls")
            docker = os.path.join(tmp, "docker")
            with open(docker, "w") as f:
                f.write('#!/bin/sh\necho "$@" >> %s\necho dovecot pgsql\n' % calls)
            os.chmod(docker, 0o755)
            env = dict(os.environ, PATH=tmp + os.pathsep + os.environ["PATH"])
            code = ("import sys, hx_maildns\n"
                    "print('urllib.request' in sys.modules)\n")
            result = subprocess.run([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE,
                                    universal_newlines=True, timeout=60, check=True)
            self.assertEqual(result.stdout, "False\n")  # the HTTP client is not loaded either
            self.assertFalse(os.path.exists(calls))
            # The stand-in does record: the module's own runner reaches it.
            code = "import hx_maildns; print(hx_maildns._run(['docker', 'ps', '--format', '{{.Names}}']))"
            result = subprocess.run([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE,
                                    universal_newlines=True, timeout=60, check=True)
            self.assertEqual(result.stdout, "(0, 'dovecot pgsql\\n', '')\n")
            with open(calls) as f:
                self.assertEqual(f.read(), "ps --format {{.Names}}\n")

    def test_definition_with_an_execution_step(self):
        # Creating the module gives an empty one; its execution step fills it.
        code = ("import importlib.util\nspec = importlib.util.find_spec('hx_maildns')\n"
                "m = importlib.util.module_from_spec(spec)\nprint(hasattr(m, 'build_zone'), m.__doc__ == %r)\n"
                "spec.loader.exec_module(m)\nprint(hasattr(m, 'build_zone'))" % DOC)
        result = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, universal_newlines=True,
                                timeout=60, check=True)
        self.assertEqual(result.stdout, "False True\nTrue\n")


if __name__ == "__main__":
    unittest.main()
