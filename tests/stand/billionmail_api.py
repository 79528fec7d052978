"""Stand-in of BillionMail's HTTP API, started by billionmail_stand inside the target.

  billionmail_api.py STATE_DIR USERNAME PASSWORD

Listens on 127.0.0.1 (a free port, written to STATE_DIR/api.port) and answers what Harbex
asks of BillionMail: /api/login, /api/domains/create, /api/mailbox/create and
/api/domains/list. Domains and mailboxes are rows of the stand's real PostgreSQL, written
with psql. Every request is appended to STATE_DIR/api_requests.jsonl. A test may make a path
answer something else by writing STATE_DIR/api_answers.json: {"/api/x": {"status": 502,
"content_type": "text/html", "body": "..."}} (the body is sent as it stands).
"""

import base64
import binascii
import json
import os
import secrets
import subprocess
import sys
from http.server import BaseHTTPRequestHandler, HTTPServer
from urllib.parse import parse_qs, urlsplit

STATE = sys.argv[1]
USERNAME = sys.argv[2]
PASSWORD = sys.argv[3]
TOKEN = secrets.token_hex(16)
DEFAULT_BOXES = ("postmaster", "admin")


def q(value):
    return "'" + str(value).replace("'", "''") + "'"


def psql(sql):
    p = subprocess.run(["psql", "-U", "billionmail", "-d", "billionmail", "-At", "-v", "ON_ERROR_STOP=1"],
                       input=sql.encode(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if p.returncode != 0:
        raise RuntimeError(p.stderr.decode(errors="replace"))
    return p.stdout.decode()


def sha512_crypt(password):
    p = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=(password + "\n").encode(),
                       stdout=subprocess.PIPE, check=True)
    return "{SHA512-CRYPT}" + p.stdout.decode().strip()


def encode(password):
    return binascii.hexlify(base64.b64encode(password.encode())).decode()


def add_mailbox(local_part, domain, password, quota, quota_active, full_name=None):
    psql("insert into mailbox (username, password, password_encode, full_name, local_part, domain,"
         " quota, quota_active, active) values (%s, %s, %s, %s, %s, %s, %d, %d, 1);" % (
             q(local_part + "@" + domain), q(sha512_crypt(password)), q(encode(password)),
             q(full_name if full_name is not None else local_part), q(local_part), q(domain),
             int(quota), int(quota_active)))


def dns_records(domain, stored):
    if stored:
        return json.loads(stored)
    return {
        "mx": {"type": "MX", "host": "@", "value": "mail." + domain, "priority": 10},
        "spf": {"type": "TXT", "host": "@", "value": "v=spf1 +a +mx -all"},
        "dkim": {"type": "TXT", "host": "default._domainkey",
                 "value": "v=DKIM1;k=rsa;p=MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDstand"},
        "dmarc": {"type": "TXT", "host": "_dmarc", "value": "v=DMARC1;p=quarantine;rua=mailto:admin@" + domain},
    }


class Handler(BaseHTTPRequestHandler):
    def log_message(self, fmt, *args):
        pass

    def _answer(self, status, body, content_type="application/json"):
        data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _record(self, path, query, body):
        entry = {"method": self.command, "path": path, "query": self.path.partition("?")[2],
                 "headers": dict(self.headers.items()), "body": body}
        with open(os.path.join(STATE, "api_requests.jsonl"), "a") as f:
            f.write(json.dumps(entry) + "\n")

    def _handle(self):
        url = urlsplit(self.path)
        query = {k: v[0] for k, v in parse_qs(url.query).items()}
        raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        try:
            body = json.loads(raw.decode()) if raw else None
        except ValueError:
            body = raw.decode(errors="replace")
        self._record(url.path, query, body)
        try:
            with open(os.path.join(STATE, "api_answers.json")) as f:
                override = json.load(f).get(url.path)
        except (OSError, ValueError):
            override = None
        if override:
            return self._answer(override.get("status", 200), override.get("body", ""),
                                override.get("content_type", "application/json"))
        if url.path == "/api/login":
            if self.command == "POST" and isinstance(body, dict) and body.get("username") == USERNAME \
                    and body.get("password") == PASSWORD:
                return self._answer(200, {"code": 0, "success": True, "msg": "success", "data": {"token": TOKEN}})
            return self._answer(200, {"code": 1, "success": False, "msg": "Invalid username or password",
                                      "data": None})
        if self.headers.get("Authorization") != "Bearer " + TOKEN:
            return self._answer(401, {"code": 401, "success": False, "msg": "Unauthorized"})
        handler = {("POST", "/api/domains/create"): self.create_domain,
                   ("POST", "/api/mailbox/create"): self.create_mailbox,
                   ("GET", "/api/domains/list"): self.list_domains}.get((self.command, url.path))
        if handler is None:
            return self._answer(404, "<html><body>404 page not found</body></html>", "text/html")
        return self._answer(200, handler(body if body is not None else {}, query))

    do_GET = _handle
    do_POST = _handle

    def create_domain(self, body, query):
        domain = body.get("domain") or ""
        if not domain:
            return {"success": False, "msg": "domain is required"}
        if psql("select 1 from domain where domain=%s;" % q(domain)).strip():
            return {"success": False, "msg": "domain already exists"}
        psql("insert into domain (domain, a_record, mailboxes, quota) values (%s, %s, %d, %d);" % (
            q(domain), q(body.get("a_record") or ""), int(body.get("mailboxes") or 0), int(body.get("quota") or 0)))
        for box in DEFAULT_BOXES:
            add_mailbox(box, domain, secrets.token_urlsafe(12), 5368709120, 1)
        return {"success": True, "msg": "Domain added"}

    def create_mailbox(self, body, query):
        domain = body.get("domain") or ""
        local = body.get("local_part") or ""
        if not psql("select 1 from domain where domain=%s;" % q(domain)).strip():
            return {"success": False, "msg": "domain %s does not exist" % domain}
        if psql("select 1 from mailbox where username=%s;" % q(local + "@" + domain)).strip():
            return {"success": False, "msg": "mailbox already exists"}
        add_mailbox(local, domain, body.get("password") or "", body.get("quota") or 0,
                    body.get("quota_active") or 0, body.get("full_name"))
        return {"success": True, "msg": "Mailbox added"}

    def list_domains(self, body, query):
        page = int(query.get("page", "1"))
        size = int(query.get("page_size", "20"))
        keyword = query.get("keyword", "")
        like = "%" + keyword.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_") + "%"
        rows = psql("select domain, coalesce(dns_records, '') from domain where domain like %s"
                    " order by domain limit %d offset %d;" % (q(like), size, (page - 1) * size))
        entries = []
        for line in rows.splitlines():
            domain, _, stored = line.partition("|")
            entries.append({"domain": domain, "dns_records": dns_records(domain, stored)})
        total = int(psql("select count(*) from domain where domain like %s;" % q(like)).strip())
        return {"success": True, "msg": "success", "data": {"total": total, "list": entries}}


def main():
    server = HTTPServer(("127.0.0.1", 0), Handler)
    port_file = os.path.join(STATE, "api.port")
    with open(port_file + ".tmp", "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
