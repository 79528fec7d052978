"""The BillionMail client end to end: the HTTP API stand-in, BillionMail's database in a real
PostgreSQL, and a real Dovecot checking every carried-over password with `doveadm auth test`;
plus the module's command runner and settings reader."""

import base64
import binascii
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import hx_maildns
import standlib

if standlib.in_stand():
    import billionmail_stand as bms

BillionMail = hx_maildns.BillionMail
LETTERS_AND_DIGITS = set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")


def encoded(password):
    return binascii.hexlify(base64.b64encode(password.encode())).decode()


def doveadm_hash(scheme, password):
    out = subprocess.run(["doveadm", "pw", "-s", scheme, "-p", password], stdout=subprocess.PIPE,
                         check=True, timeout=bms.DOVEADM_TIMEOUT).stdout.decode().strip()
    return out[out.index("}") + 1:]


def box(address, **fields):
    user, domain = address.split("@")
    entry = {"key": "m1", "address": address, "user": user, "domain": domain, "hash": "", "password": "",
             "quota_mb": 0, "size_mb": 0, "src": "", "mode": "local"}
    entry.update(fields)
    return entry


class RunnerAndSettingsTest(unittest.TestCase):
    """_run and _env need no mail server."""

    def test_run(self):
        self.assertEqual(hx_maildns._run(["sh", "-c", "printf 'a\\r\\nb\\rc'; printf 'e' >&2; exit 3"]),
                         (3, "a\nb\nc", "e"))
        self.assertEqual(hx_maildns._run(argv=["cat"], timeout=5, input="in\n"), (0, "in\n", ""))
        self.assertEqual(hx_maildns._run(["sh", "-c", "kill -9 $$"])[0], -9)
        with self.assertRaises(subprocess.TimeoutExpired):
            hx_maildns._run(["sleep", "30"], timeout=0.2)
        with self.assertRaises(OSError):
            hx_maildns._run(["/nonexistent/program"])

    def test_settings_file(self):
        top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, top)
        path = os.path.join(top, ".env")
        with open(path, "wb") as f:
            f.write(b"# HTTP_PORT=1\r\n"
                    b"   # indented=comment\r\n"
                    b"no equals sign\r\n"
                    b"  HTTP_PORT  =  8443  \r\n"
                    b"ADMIN_USERNAME=\"billion\"\r\n"
                    b"ADMIN_PASSWORD='p=a ss'\r\n"
                    b"export SECRET=x\r\n"
                    b"MIXED=\"'both'\"\r\n"
                    b"TRAILING=value # not a comment\r\n"
                    b"TWICE=first\r\nTWICE=second\r\n"
                    b"EMPTY=\r\n"
                    b"BAD=\xff\r\n")
        self.assertEqual(hx_maildns._env(path), {
            "HTTP_PORT": "8443", "ADMIN_USERNAME": "billion", "ADMIN_PASSWORD": "p=a ss", "export SECRET": "x",
            "MIXED": "both", "TRAILING": "value # not a comment", "TWICE": "second", "EMPTY": "",
            "BAD": "\ufffd"})
        self.assertEqual(hx_maildns._env(os.path.join(top, "missing")), {})
        self.assertEqual(hx_maildns._env(top), {})

    def test_quoting(self):
        for value, literal in [("O'Brien", "'O''Brien'"), ("", "''"), (5, "'5'"), ("a\\b", "'a\\b'")]:
            with self.subTest(value=value):
                self.assertEqual(BillionMail.q(value), literal)
        with self.assertRaises(ValueError):
            BillionMail.q("a\0b")


STAND = None


def setUpModule():
    global STAND
    if standlib.in_stand():
        STAND = bms.BillionMailStand()
        try:
            STAND.start()
        except BaseException:
            STAND.stop()
            raise


def tearDownModule():
    if STAND is not None:
        STAND.stop()


@unittest.skipUnless(standlib.in_stand(), "needs the stand's PostgreSQL, Dovecot and API stand-in")
class BillionMailCase(unittest.TestCase):
    def setUp(self):
        self.stand = STAND
        self.env_text = "HTTP_PORT=%d\nADMIN_USERNAME=billion\nADMIN_PASSWORD=%s\n" % (
            self.stand.port, self.stand.admin_password)
        self.stand.psql("delete from mailbox; delete from domain;")
        self.stand.write_env(self.env_text)
        self.stand.clear_api_answers()
        self.stand.clear_api_requests()
        bms.docker_mode("running")
        bms.clear_docker_calls()
        self.path = os.environ["PATH"]

    def tearDown(self):
        os.environ["PATH"] = self.path
        for name in os.listdir(bms.APPS):
            if os.path.join(bms.APPS, name) != bms.INSTALL:
                shutil.rmtree(os.path.join(bms.APPS, name))

    def client(self):
        bm = BillionMail()
        bms.clear_docker_calls()
        return bm

    def psql_calls(self):
        return [c["stdin"] for c in bms.docker_calls() if "psql" in c["argv"]]

    def failing_openssl(self):
        """An openssl first on the path that fails, as a broken or missing one would."""
        bin_dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, bin_dir)
        with open(os.path.join(bin_dir, "openssl"), "w") as f:
            f.write("#!/bin/sh\necho 'openssl: broken' >&2\nexit 1\n")
        os.chmod(os.path.join(bin_dir, "openssl"), 0o755)
        os.environ["PATH"] = bin_dir + os.pathsep + self.path

    def add_domain(self, bm, domain="example.com"):
        bm.add_domain(domain)
        self.stand.clear_api_requests()
        bms.clear_docker_calls()


class ConnectionTest(BillionMailCase):
    def test_construction(self):
        bm = BillionMail()
        self.assertEqual(bm.__dict__, {
            "base": bms.INSTALL, "env": hx_maildns._env(bms.ENV_FILE), "port": str(self.stand.port),
            "vmail": bms.INSTALL + "/data/vmail-data", "token": None,
            "pg": bms.PG_CONTAINER, "dovecot": bms.DOVECOT_CONTAINER})
        self.assertEqual([c["argv"][:2] for c in bms.docker_calls()], [["ps", "--format"]])
        # The install's own containers, under a folder not named after the project, and not the
        # other project's Postgres listed before them.
        self.assertNotEqual(os.path.basename(bms.INSTALL), bms.PROJECT)
        self.assertEqual(bms.docker_listing()[0]["name"], "crm-pgsql-billionmail-1")

    def test_containers_and_installs(self):
        pg, dovecot = bms.PG_CONTAINER, bms.DOVECOT_CONTAINER
        own = bms.compose_container
        for containers, expected in [
            # Another project's Postgres, listed first, never receives the mail database's SQL.
            ([own("pgsql-billionmail", bms.OTHER_PROJECT_FOLDER, "crm"), own("pgsql-billionmail"),
              own("dovecot-billionmail")], (pg, dovecot)),
            # Containers named as compose would name them, but without its labels.
            ([pg, dovecot, "webshop-pgsql-1"], ("", "")),
            ([own("pgsql"), own("dovecot"), own("pgsql-billionmail-extra"), own("PGSQL-BILLIONMAIL")], ("", "")),
            ([own("pgsql-billionmail", number=2), own("pgsql-billionmail"), own("dovecot-billionmail")],
             ("billionmail-pgsql-billionmail-2", dovecot)),
            # Whatever compose named them: the labels decide.
            ([own("pgsql-billionmail", project="mail"), own("dovecot-billionmail", project="mail")],
             ("mail-pgsql-billionmail-1", "mail-dovecot-billionmail-1")),
            ([], ("", "")),
        ]:
            with self.subTest(containers=containers):
                bms.docker_mode("running", containers)
                bm = BillionMail()
                self.assertEqual((bm.pg, bm.dovecot), expected)
        self.stand.write_env(self.env_text)
        # A failed listing is used as it stands.
        bms.docker_mode("fail", [bms.compose_container("pgsql-billionmail")])
        self.assertEqual((BillionMail().pg, BillionMail().dovecot), (pg, ""))
        bms.docker_mode("fail", [])
        self.assertEqual((BillionMail().pg, BillionMail().dovecot), ("", ""))
        bms.docker_mode("running")
        first = bms.write_install("a-first", "HTTP_PORT=\n")
        bm = BillionMail()
        self.assertEqual((bm.base, bm.port, bm.vmail), (first, "8080", first + "/data/vmail-data"))

    def test_construction_failures(self):
        os.environ["PATH"] = tempfile.gettempdir()
        with self.assertRaises(OSError):
            BillionMail()
        os.environ["PATH"] = self.path
        bms.docker_mode("hang")
        with bms.short_timeouts(0.3), self.assertRaises(subprocess.TimeoutExpired):
            BillionMail()
        bms.docker_mode("running")
        os.rename(bms.ENV_FILE, bms.ENV_FILE + ".away")
        try:
            with self.assertRaises(RuntimeError) as caught:
                BillionMail()
            self.assertEqual(str(caught.exception), "BillionMail is not installed")
        finally:
            os.rename(bms.ENV_FILE + ".away", bms.ENV_FILE)

    def test_one_login_for_many_requests(self):
        bm = self.client()
        self.assertEqual(bm._req("/domains/list", None, "GET")["success"], True)
        token = bm.token
        self.assertTrue(token)
        bm._req("/domains/list", {"page": 1, "keyword": "a b&c"}, method="GET")
        self.assertEqual(bm._req("/domains/create")["msg"], "domain is required")
        login, first, second, post = self.stand.api_requests()
        self.assertEqual((login["method"], login["path"]), ("POST", "/api/login"))
        self.assertEqual(login["body"], {"username": "billion", "password": self.stand.admin_password})
        self.assertEqual(login["headers"]["Content-Type"], "application/json")
        self.assertNotIn("Authorization", login["headers"])
        self.assertEqual((first["method"], first["query"]), ("GET", ""))
        self.assertEqual(second["query"], "page=1&keyword=a+b%26c")
        self.assertEqual((post["method"], post["body"]), ("POST", {}))
        for request in (first, second, post):
            self.assertEqual(request["headers"]["Authorization"], "Bearer " + token)
            self.assertEqual(request["headers"]["Content-Type"], "application/json")

    def test_login_path_never_logs_in(self):
        bm = self.client()
        answer = bm._req("/login", {"username": "billion", "password": "wrong"})
        self.assertEqual(answer["success"], False)
        self.assertIsNone(bm.token)
        self.assertEqual(len(self.stand.api_requests()), 1)

    def test_failed_logins(self):
        for env, answer, message, username in [
            ("ADMIN_PASSWORD=wrong\n", None, "could not log in to BillionMail: Invalid username or password",
             "billion"),
            ("ADMIN_USERNAME=\nADMIN_PASSWORD=x\n", None,
             "could not log in to BillionMail: Invalid username or password", ""),
            ("", {}, "could not log in to BillionMail: None", "billion"),
            ("", {"success": True, "msg": "ok", "data": {"token": ""}}, "could not log in to BillionMail: ok",
             "billion"),
        ]:
            with self.subTest(env=env, answer=answer):
                self.stand.write_env("HTTP_PORT=%d\n" % self.stand.port + env)
                self.stand.clear_api_answers()
                if answer is not None:
                    self.stand.set_api_answer("/api/login", 200, answer)
                self.stand.clear_api_requests()
                bm = self.client()
                with self.assertRaises(RuntimeError) as caught:
                    bm._req("/domains/list", None, "GET")
                self.assertEqual(str(caught.exception), message)
                self.assertEqual(bm.token, "")
                self.assertEqual(self.stand.api_requests()[0]["body"]["username"], username)
                # No second login, and no Authorization header without a token.
                self.assertEqual(bm._req("/domains/list", None, "GET")["msg"], "Unauthorized")
                paths = [(r["path"], "Authorization" in r["headers"]) for r in self.stand.api_requests()]
                self.assertEqual(paths, [("/api/login", False), ("/api/domains/list", False)])

    def test_answers_that_are_not_json(self):
        bm = self.client()
        self.stand.set_api_answer("/api/domains/list", 502, "<html><body>502 Bad Gateway</body></html>", "text/html")
        with self.assertRaises(RuntimeError) as caught:
            bm._req("/domains/list", None, "GET")
        self.assertEqual(str(caught.exception), "BillionMail answered HTTP 502")
        self.stand.set_api_answer("/api/domains/list", 500, {"success": False, "msg": "internal"})
        self.assertEqual(bm._req("/domains/list", None, "GET"), {"success": False, "msg": "internal"})
        self.stand.set_api_answer("/api/domains/list", 200, "")
        with self.assertRaises(RuntimeError) as caught:
            bm._req("/domains/list", None, "GET")
        self.assertEqual(str(caught.exception), "BillionMail answered HTTP 200")

    def test_failed_login_request_leaves_no_token(self):
        bm = self.client()
        self.stand.set_api_answer("/api/login", 502, "<html>down</html>", "text/html")
        with self.assertRaises(RuntimeError):
            bm._req("/domains/list", None, "GET")
        self.assertIsNone(bm.token)
        self.stand.clear_api_answers()
        self.assertTrue(bm._req("/domains/list", None, "GET")["success"])
        self.assertTrue(bm.token)

    def test_unreachable_api_passes_the_http_error(self):
        import urllib.error
        free = subprocess.run([sys.executable, "-c", "import socket; s=socket.socket(); s.bind(('127.0.0.1', 0));"
                               " print(s.getsockname()[1])"], stdout=subprocess.PIPE).stdout.decode().strip()
        self.stand.write_env("HTTP_PORT=%s\n" % free)
        bm = self.client()
        with self.assertRaises(urllib.error.URLError):
            bm._req("/domains/list", None, "GET")
        self.assertIsNone(bm.token)

    def test_port_must_be_a_port_number(self):
        for port in ["1@127.0.0.1:%d" % self.stand.port, "0", "65536", "80a", "-1", "+80", "8080/x", " 8 0"]:
            with self.subTest(port=port):
                self.stand.write_env("HTTP_PORT=%s\nADMIN_PASSWORD=%s\n" % (port, self.stand.admin_password))
                bm = self.client()
                with self.assertRaises(RuntimeError) as caught:
                    bm._req("/domains/list", None, "GET")
                self.assertIn("HTTP_PORT", str(caught.exception))
                self.assertIsNone(bm.token)
        # The password went nowhere: not even to the stand-in behind the "@".
        self.assertEqual(self.stand.api_requests(), [])

    def test_environment_proxies_are_not_used(self):
        os.environ["http_proxy"] = os.environ["HTTP_PROXY"] = "http://127.0.0.1:9"
        try:
            self.assertTrue(self.client()._req("/domains/list", None, "GET")["success"])
        finally:
            del os.environ["http_proxy"], os.environ["HTTP_PROXY"]

    def test_http_client_loaded_on_first_request(self):
        script = ("import sys, hx_maildns\n"
                  "before = 'urllib.request' in sys.modules\n"
                  "hx_maildns.BillionMail()._req('/domains/list', None, 'GET')\n"
                  "print(before, 'urllib.request' in sys.modules)\n")
        out = subprocess.run([sys.executable, "-c", script], stdout=subprocess.PIPE, check=True).stdout
        self.assertEqual(out.decode().split(), ["False", "True"])

    def test_sql(self):
        bm = self.client()
        self.assertEqual(bm.sql("select 1;"), "1\n")
        self.assertEqual(bm.sql(query="select 'a', 2 union all select 'b', 3 order by 1;"), "a|2\nb|3\n")
        with self.assertRaises(RuntimeError) as caught:
            bm.sql("do $$ begin raise exception '%', repeat('x', 997) || 'end'; end $$;")
        message = str(caught.exception)
        self.assertTrue(message.startswith("BillionMail database: "))
        self.assertEqual(message[len("BillionMail database: "):], "x" * 297 + "end")

    def test_sql_errors_carry_no_statement_text(self):
        bm = self.client()
        with self.assertRaises(RuntimeError) as caught:
            bm.sql("update mailbox set password='{SHA512-CRYPT}$6$secret-hash' where usernam='a@b';")
        self.assertIn('column "usernam" does not exist', str(caught.exception))
        self.assertNotIn("secret-hash", str(caught.exception))

    def test_nul_is_refused_before_sql(self):
        bm = self.client()
        for call in (lambda: bm.sql("select '\0';"), lambda: bm.domain_exists("a\0b"),
                     lambda: bm.mailbox_exists("x\0@example.com"),
                     lambda: bm.set_password(box("a@example.com", hash="$6$a\0b"), "fallback")):
            with self.assertRaises(ValueError):
                call()
        self.assertEqual(self.psql_calls(), [])

    def test_without_postgres_container(self):
        bm = self.client()
        bm.pg = ""
        with self.assertRaises(RuntimeError) as caught:
            bm.sql("select 1;")
        self.assertTrue(str(caught.exception).startswith("BillionMail database: "))

    def test_auth_ok(self):
        bm = self.client()
        self.add_domain(bm)
        self.assertNotEqual(bm.add_mailbox(box("info@example.com")), "original")
        bm.set_password(box("info@example.com", password="Right-1"), None)
        self.assertTrue(bm.auth_ok("info@example.com", "Right-1"))
        self.assertFalse(bm.auth_ok(address="info@example.com", password="wrong"))
        self.assertFalse(bm.auth_ok("nobody@example.com", "Right-1"))
        call = bms.docker_calls()[-1]
        # The time limit holds inside the container too: a killed docker client leaves its command.
        self.assertEqual(call["argv"], ["exec", "-i", bms.DOVECOT_CONTAINER, "timeout", "-s", "KILL", "60",
                                        "doveadm", "auth", "test", "nobody@example.com"])
        self.assertEqual(call["stdin"], "Right-1\n")
        bm.dovecot = ""
        bms.clear_docker_calls()
        self.assertFalse(bm.auth_ok("info@example.com", "Right-1"))
        self.assertEqual(bms.docker_calls(), [])


class DomainsAndMailboxesTest(BillionMailCase):
    def test_domains(self):
        bm = self.client()
        self.assertFalse(bm.domain_exists("example.com"))
        bm.add_domain("example.com")
        self.assertTrue(bm.domain_exists(domain="example.com"))
        request = [r for r in self.stand.api_requests() if r["path"] == "/api/domains/create"][0]
        self.assertEqual(json.dumps(request["body"]), json.dumps({
            "domain": "example.com", "hostname": "mail.example.com", "a_record": "mail.example.com",
            "quota": 10737418240, "mailboxes": 500, "email": "", "urls": []}))
        self.assertTrue(bm.mailbox_exists("postmaster@example.com"))
        self.assertFalse(bm.mailbox_exists("nobody@example.com"))
        with self.assertRaises(RuntimeError) as caught:
            bm.add_domain("example.com")
        self.assertEqual(str(caught.exception), "BillionMail did not add example.com: domain already exists")
        self.stand.psql("insert into domain (domain) values ('o''brien.test');")
        self.assertTrue(bm.domain_exists("o'brien.test"))
        self.assertFalse(bm.domain_exists("o''brien.test"))

    def test_add_domain_answers(self):
        bm = self.client()
        for answer, error in [({}, "BillionMail did not add x.test: None"),
                              ({"success": False, "msg": "quota exceeded"}, "BillionMail did not add x.test: quota exceeded"),
                              ({"success": 0, "msg": None}, "BillionMail did not add x.test: None"),
                              ({"success": 1}, None)]:
            with self.subTest(answer=answer):
                self.stand.set_api_answer("/api/domains/create", 200, answer)
                if error is None:
                    self.assertIsNone(bm.add_domain("x.test"))
                else:
                    with self.assertRaises(RuntimeError) as caught:
                        bm.add_domain("x.test")
                    self.assertEqual(str(caught.exception), error)

    def test_dns_records(self):
        bm = self.client()
        bm.add_domain("mail.example.com")
        bm.add_domain("example.com")
        self.stand.clear_api_requests()
        records = bm.dns_records("example.com")
        self.assertEqual([(r["kind"], r["host"]) for r in records],
                         [("mx", "@"), ("spf", "@"), ("dkim", "default._domainkey"), ("dmarc", "_dmarc")])
        self.assertTrue(records[3]["value"].startswith("v=DMARC1"))
        self.assertEqual(self.stand.api_requests()[0]["query"], "page=1&page_size=100&keyword=example.com")
        self.assertEqual(bm.dns_records("other.org"), [])

    def test_dns_records_beyond_the_first_page(self):
        bm = self.client()
        self.stand.psql("".join("insert into domain (domain) values ('a%03d.example.com');" % i for i in range(101)))
        self.stand.psql("insert into domain (domain) values ('example.com');")
        self.assertEqual(bm.dns_records("example.com"), [])

    def test_dns_record_shapes(self):
        bm = self.client()
        wanted = {"spf": {"host": "@", "kind": "old", "value": "v=spf1 -all", "extra": 1},
                  "empty": {"host": "@", "value": ""}, "text": "just text", "list": [1]}
        for answer, expected in [
            ({"data": {"list": [{"domain": "EXAMPLE.com", "dns_records": wanted},
                                {"domain": "example.com", "dns_records": wanted}]}},
             [{"host": "@", "kind": "spf", "value": "v=spf1 -all", "extra": 1}]),
            ({"data": {"list": [{"domain": "example.com"}]}}, []),
            ({"data": {"list": [{"domain": "example.com", "dns_records": {}}]}}, []),
            ({"data": {"list": []}}, []), ({"data": {}}, []), ({"data": None}, []), ({}, []),
            ({"data": {"list": [{"domain": "example.com", "dns_records": wanted}, "after the match"]}},
             [{"host": "@", "kind": "spf", "value": "v=spf1 -all", "extra": 1}]),
        ]:
            with self.subTest(answer=answer):
                self.stand.set_api_answer("/api/domains/list", 200, answer)
                records = bm.dns_records("example.com")
                self.assertEqual(records, expected)
                self.assertEqual([list(r) for r in records], [list(r) for r in expected])
        for answer in [[], "text", {"data": "x"}, {"data": {"list": {"a": 1}}}, {"data": {"list": [1]}},
                       {"data": {"list": [{"domain": "example.com", "dns_records": [1]}]}}]:
            with self.subTest(answer=answer):
                self.stand.set_api_answer("/api/domains/list", 200, answer)
                with self.assertRaises(Exception):
                    bm.dns_records("example.com")

    def test_add_mailbox(self):
        bm = self.client()
        self.add_domain(bm)
        passwords = []
        for quota_mb, quota, active in [(250, 250 * 1048576, 1), (0, 10737418240, 0), (None, 10737418240, 0),
                                        ("3", 3 * 1048576, 1), (2.9, 2 * 1048576, 1)]:
            with self.subTest(quota_mb=quota_mb):
                self.stand.clear_api_requests()
                address = "q%d@example.com" % len(passwords)
                entry = box(address, quota_mb=quota_mb)
                password = bm.add_mailbox(entry)
                body = self.stand.api_requests()[0]["body"]
                self.assertEqual(list(body), ["full_name", "local_part", "domain", "password", "quota", "isAdmin",
                                              "active", "quota_active"])
                self.assertEqual(body, {"full_name": entry["user"], "local_part": entry["user"],
                                        "domain": "example.com", "password": password, "quota": quota,
                                        "isAdmin": 0, "active": 1, "quota_active": active})
                self.assertEqual(len(password), 21)
                self.assertTrue(password.endswith("Aa1"))
                self.assertLessEqual(set(password[:18]), LETTERS_AND_DIGITS)
                self.assertTrue(self.stand.doveadm_auth(address, password))
                passwords.append(password)
        self.assertEqual(len(set(passwords)), len(passwords))
        entry = box("box-without-quota@example.com")
        del entry["quota_mb"]
        self.assertEqual(len(bm.add_mailbox(entry)), 21)
        # Nothing to store: the address is not needed once the mailbox is made.
        entry = box("no-address@example.com")
        del entry["address"]
        self.assertEqual(len(bm.add_mailbox(entry)), 21)
        self.assertTrue(self.stand.mailbox("no-address@example.com"))
        with self.assertRaises(RuntimeError) as caught:
            bm.add_mailbox(box("q0@example.com"))
        self.assertEqual(str(caught.exception), "BillionMail did not add q0@example.com: mailbox already exists")
        with self.assertRaises(RuntimeError) as caught:
            bm.add_mailbox(box("info@nowhere.org"))
        self.assertEqual(str(caught.exception),
                         "BillionMail did not add info@nowhere.org: domain nowhere.org does not exist")

    def test_names_with_control_characters_are_refused(self):
        bm = self.client()
        self.add_domain(bm)
        self.stand.clear_api_requests()
        for user, domain in [("info\nx", "example.com"), ("info", "example.com\r"), ("in\x00fo", "example.com"),
                             ("info", "exa\x1fmple.com"), ("in\x7ffo", "example.com")]:
            with self.subTest(user=user, domain=domain):
                entry = box("x@example.com", user=user, domain=domain)
                for call in (lambda: bm.add_mailbox(entry), lambda: bm.mail_dir(entry)):
                    with self.assertRaises(ValueError) as caught:
                        call()
                    self.assertIn(repr(user if user != "info" else domain), str(caught.exception))
                if domain != "example.com":
                    with self.assertRaises(ValueError):
                        bm.add_domain(domain)
        self.assertEqual(self.stand.api_requests(), [])

    def test_mail_dir(self):
        bm = self.client()
        self.assertEqual(bm.mail_dir(box("info@example.com")), bm.vmail + "/example.com/info")
        for user, domain in [("..", "example.com"), ("a/b", "example.com"), ("", "example.com"), (".", "example.com"),
                             ("info", ".."), ("info", "a/b"), ("info", "")]:
            with self.subTest(user=user, domain=domain):
                entry = box("x@y", user=user, domain=domain)
                with self.assertRaises(ValueError):
                    bm.mail_dir(entry)
                with self.assertRaises(ValueError):
                    bm.finish_mailbox(entry)
        self.assertEqual(bms.docker_calls(), [])

    def test_finish_mailbox(self):
        bm = self.client()
        entry = box("info@example.com")
        directory = bm.mail_dir(entry)
        shutil.rmtree(os.path.dirname(directory), ignore_errors=True)
        bm.finish_mailbox(entry)   # no directory: no chown, Dovecot all the same
        self.assertEqual([c["argv"] for c in bms.docker_calls()], [
            ["exec", bms.DOVECOT_CONTAINER, "timeout", "-s", "KILL", "1800",
             "doveadm", "force-resync", "-u", "info@example.com", "*"],
            ["exec", bms.DOVECOT_CONTAINER, "timeout", "-s", "KILL", "600",
             "doveadm", "quota", "recalc", "-u", "info@example.com"]])
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(directory, sub))
        with open(os.path.join(directory, "cur", "1:2,S"), "w") as f:
            f.write("Subject: hi\n\nbody\n")
        bm.dovecot = ""
        bms.clear_docker_calls()
        bm.finish_mailbox(box=entry)
        self.assertEqual(bms.docker_calls(), [])
        for path in (os.path.dirname(directory), directory, os.path.join(directory, "cur"),
                     os.path.join(directory, "cur", "1:2,S")):
            st = os.stat(path)
            self.assertEqual((st.st_uid, st.st_gid), (150, 8), path)


class PasswordsTest(BillionMailCase):
    def setUp(self):
        BillionMailCase.setUp(self)
        self.bm = self.client()
        self.add_domain(self.bm)

    def created(self, address, **fields):
        """A mailbox made as add_mailbox makes it: with a generated password first."""
        entry = box(address, **fields)
        result = self.bm.add_mailbox(entry)
        generated = [r for r in self.stand.api_requests() if r["path"] == "/api/mailbox/create"][-1]["body"]["password"]
        return entry, result, generated

    def test_every_hash_form_logs_in(self):
        for scheme in ("SHA512-CRYPT", "SHA256-CRYPT", "MD5-CRYPT", "BLF-CRYPT"):
            prefixes = {"SHA512-CRYPT": "$6$", "SHA256-CRYPT": "$5$", "MD5-CRYPT": "$1$", "BLF-CRYPT": "$2y$"}
            source_hash = doveadm_hash(scheme, "Source-Pass-1")
            self.assertTrue(source_hash.startswith(prefixes[scheme]))
            variants = [source_hash] + ([source_hash.replace("$2y$", "$2b$", 1)] if scheme == "BLF-CRYPT" else [])
            for hash_ in variants:
                with self.subTest(prefix=hash_[:4]):
                    address = "h%d@example.com" % len(self.stand.psql("select username from mailbox;").split())
                    bms.clear_docker_calls()
                    entry, result, generated = self.created(address, hash=hash_)
                    self.assertEqual(result, "original")
                    row = self.stand.mailbox(address)
                    self.assertEqual(row["password"], "{%s}%s" % (scheme, hash_))
                    self.assertEqual(row["password_encode"], encoded(generated))   # left as it was
                    self.assertEqual(self.psql_calls()[-1],
                                     "update mailbox set password='{%s}%s' where username='%s';" % (scheme, hash_, address))
                    self.assertTrue(self.stand.doveadm_auth(address, "Source-Pass-1"))
                    self.assertFalse(self.stand.doveadm_auth(address, generated))

    def test_clear_password_wins(self):
        entry, result, generated = self.created("clear@example.com", password="Clear-Pass-1",
                                                hash=doveadm_hash("SHA512-CRYPT", "Hash-Pass-1"))
        self.assertEqual(result, "original")
        row = self.stand.mailbox("clear@example.com")
        self.assertTrue(row["password"].startswith("{SHA512-CRYPT}$6$"))
        self.assertEqual(row["password_encode"], encoded("Clear-Pass-1"))
        statement = self.psql_calls()[-1]
        self.assertRegex(statement, r"^update mailbox set password='\{SHA512-CRYPT\}\$6\$[^']+', "
                                    r"password_encode='[0-9a-f]+' where username='clear@example.com';$")
        self.assertTrue(self.stand.doveadm_auth("clear@example.com", "Clear-Pass-1"))
        self.assertFalse(self.stand.doveadm_auth("clear@example.com", "Hash-Pass-1"))

    def test_unusable_sources_return_the_fallback(self):
        fallback = object()
        self.created("keep@example.com")
        for fields in [{}, {"hash": "$2a$10$abcdefghijklmnopqrstuv"}, {"hash": "abJ0k9GvDd3E2"},
                       {"hash": " $6$x$y"}, {"hash": None, "password": None}]:
            with self.subTest(fields=fields):
                bms.clear_docker_calls()
                self.assertIs(self.bm.set_password(box("keep@example.com", **fields), fallback), fallback)
                self.assertEqual(self.psql_calls(), [])
        self.assertIs(self.bm.set_password({"hash": ""}, fallback), fallback)   # no address needed

    def test_failed_openssl_stores_nothing(self):
        self.created("broken@example.com")
        before = self.stand.mailbox("broken@example.com")
        self.failing_openssl()
        bms.clear_docker_calls()
        entry = box("broken@example.com", password="Clear-1", hash=doveadm_hash("SHA512-CRYPT", "Hash-1"))
        self.assertEqual(self.bm.set_password(entry, fallback="fb"), "fb")
        self.assertEqual(self.psql_calls(), [])
        self.assertEqual(self.stand.mailbox("broken@example.com"), before)

    def test_clear_password_with_a_line_break_is_not_half_stored(self):
        entry, result, generated = self.created("lines@example.com", password="first\nsecond")
        self.assertEqual(result, generated)
        self.assertTrue(self.stand.doveadm_auth("lines@example.com", generated))

    def test_original_only_when_a_row_took_it(self):
        self.assertEqual(self.bm.set_password(box("nobody@example.com", password="Pass-1"), "fb"), "fb")
        self.assertEqual(self.bm.set_password(box("nobody@example.com", hash="$6$a$b"), "fb"), "fb")

    def test_quoted_address(self):
        entry, result, generated = self.created("o'neil@example.com", password="Quote-Pass-1")
        self.assertEqual(result, "original")
        self.assertIn("where username='o''neil@example.com';", self.psql_calls()[-1])
        self.assertTrue(self.stand.doveadm_auth("o'neil@example.com", "Quote-Pass-1"))

    def test_take_over_with_source_password(self):
        source_hash = doveadm_hash("SHA256-CRYPT", "Postmaster-Pass")
        entry = box("postmaster@example.com", hash=source_hash, quota_mb=100)
        self.assertEqual(self.bm.take_over(entry), "original")
        row = self.stand.mailbox("postmaster@example.com")
        self.assertEqual((row["quota"], row["quota_active"], row["password"]),
                         (100 * 1048576, 1, "{SHA256-CRYPT}" + source_hash))
        self.assertEqual(self.psql_calls(), [
            "update mailbox set quota=104857600, quota_active=1 where username='postmaster@example.com';",
            "update mailbox set password='{SHA256-CRYPT}%s' where username='postmaster@example.com';" % source_hash])
        self.assertTrue(self.stand.doveadm_auth("postmaster@example.com", "Postmaster-Pass"))

    def test_take_over_without_source_password(self):
        for quota_mb in (None, 0):
            with self.subTest(quota_mb=quota_mb):
                bms.clear_docker_calls()
                password = self.bm.take_over(box("admin@example.com", quota_mb=quota_mb))
                self.assertEqual(len(password), 21)
                self.assertTrue(password.endswith("Aa1"))
                row = self.stand.mailbox("admin@example.com")
                self.assertEqual((row["quota"], row["quota_active"], row["password_encode"]),
                                 (10737418240, 0, encoded(password)))
                self.assertEqual(len(self.psql_calls()), 2)
                self.assertTrue(self.stand.doveadm_auth("admin@example.com", password))

    def test_take_over_raises_when_no_password_was_stored(self):
        with self.assertRaises(RuntimeError) as caught:
            self.bm.take_over(box("missing@example.com"))
        self.assertEqual(str(caught.exception), "BillionMail took no password for missing@example.com")
        self.failing_openssl()
        with self.assertRaises(RuntimeError):
            self.bm.take_over(box("postmaster@example.com", quota_mb=7))
        row = self.stand.mailbox("postmaster@example.com")
        self.assertEqual((row["quota"], row["quota_active"]), (7 * 1048576, 1))   # what was written stays

    def test_take_over_refuses_a_bad_box_before_writing(self):
        entry = box("postmaster@example.com")
        del entry["address"]
        with self.assertRaises(KeyError):
            self.bm.take_over(entry)
        with self.assertRaises(ValueError):
            self.bm.take_over(box("postmaster@example.com", quota_mb="lots"))
        self.assertEqual(self.psql_calls(), [])


if __name__ == "__main__":
    unittest.main()
