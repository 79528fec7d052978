"""BillionMail on the stand's target machine, for the tests of the mail-server client.

    stand = billionmail_stand.BillionMailStand()
    stand.start()        # PostgreSQL, Dovecot, the HTTP API stand-in, the install's .env
    ...
    stand.stop()         # every service it started, by pid

and, beside it, the docker stand-in's modes (docker_mode, docker_calls), BillionMail installs
(write_install, remove_installs) and short_timeouts.

What runs:
- PostgreSQL from Debian, as the user postgres, on the socket directory /var/run/postgresql
  (no TCP), with the role and database "billionmail" and the tables "domain" and "mailbox";
- Dovecot from Debian (dovecot-core, dovecot-pgsql) with /etc/dovecot/dovecot.conf of ours:
  its passdb reads the mailbox table, so `doveadm auth test` checks the stored passwords;
- billionmail_api.py, the HTTP API stand-in, on 127.0.0.1 at the .env's HTTP_PORT;
- the docker stand-in (target_root/usr/local/sbin/docker) in mode "running", listing the
  install's containers with compose's labels (and another project's Postgres first), whose `exec`
  runs psql and doveadm on this machine.

Only inside the stand: the paths are the real fixed ones (/www/dk_project/..., /etc/dovecot).
"""

import contextlib
import glob
import json
import os
import pwd
import secrets
import shutil
import signal
import subprocess
import time

from fixtures import host_clock

HERE = os.path.dirname(os.path.abspath(__file__))
STATE = "/tmp/hx-billionmail"
APPS = "/www/dk_project/dk_app/billionmail"
# Not named after the project: BillionMail's compose file names its project "billionmail" itself.
INSTALL = APPS + "/billionmail_main"
ENV_FILE = INSTALL + "/.env"
VMAIL = INSTALL + "/data/vmail-data"
PG_SOCKET_DIR = "/var/run/postgresql"
DOCKER_DIR = "/run/hx-docker"
PROJECT = "billionmail"
PG_CONTAINER = "billionmail-pgsql-billionmail-1"
DOVECOT_CONTAINER = "billionmail-dovecot-billionmail-1"
# Another compose project on the same machine with a service of the same name.
OTHER_PROJECT_FOLDER = "/www/dk_project/dk_app/crm"
# Seconds that one doveadm call of the tests may take.
DOVEADM_TIMEOUT = 60
ADMIN_USERNAME = "billion"

SCHEMA = """
CREATE TABLE domain (
    domain varchar(255) PRIMARY KEY,
    a_record varchar(255) NOT NULL DEFAULT '',
    mailboxes integer NOT NULL DEFAULT 0,
    quota bigint NOT NULL DEFAULT 0,
    active smallint NOT NULL DEFAULT 1,
    dns_records text
);
CREATE TABLE mailbox (
    username varchar(255) PRIMARY KEY,
    password varchar(255) NOT NULL,
    password_encode varchar(255) NOT NULL DEFAULT '',
    full_name varchar(255) NOT NULL DEFAULT '',
    is_admin smallint NOT NULL DEFAULT 0,
    local_part varchar(255) NOT NULL,
    domain varchar(255) NOT NULL,
    quota bigint NOT NULL DEFAULT 0,
    quota_active smallint NOT NULL DEFAULT 0,
    active smallint NOT NULL DEFAULT 1
);
"""

DOVECOT_CONF = """# The stand's Dovecot: authentication against BillionMail's database, mail under its store.
protocols = none
base_dir = {state}/dovecot-run
log_path = {state}/dovecot.log
ssl = no
auth_mechanisms = plain
auth_username_chars =
# Tests try wrong passwords on purpose: no delay and no growing penalty for them.
auth_failure_delay = 0
service anvil {{
  unix_listener anvil-auth-penalty {{
    mode = 0
  }}
}}
disable_plaintext_auth = no
first_valid_uid = 100
mail_location = maildir:{vmail}/%d/%n
passdb {{
  driver = sql
  args = {state}/dovecot-sql.conf.ext
}}
userdb {{
  driver = static
  args = uid=150 gid=8 home={vmail}/%d/%n
}}
"""

DOVECOT_SQL = """driver = pgsql
connect = host={socket} dbname=billionmail user=billionmail
password_query = SELECT username AS user, password FROM mailbox WHERE username = '%u' AND active = 1
"""


def _pg_bin(name):
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/" + name))
    if not found:
        raise RuntimeError("no PostgreSQL server installed (%s)" % name)
    return found[-1]


def _as_postgres():
    user = pwd.getpwnam("postgres")

    def demote():
        os.setgid(user.pw_gid)
        os.setuid(user.pw_uid)
    return demote


def _wait_for(test, what, log, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if test():
            return
        time.sleep(0.05)
    try:
        with open(log, errors="replace") as f:
            tail = f.read()[-2000:]
    except OSError:
        tail = ""
    raise RuntimeError("%s did not come up:\n%s" % (what, tail))


def _write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


class BillionMailStand(object):
    def __init__(self):
        self.processes = {}
        self.admin_password = "stand-" + secrets.token_hex(8)
        self.port = None

    # -- lifecycle

    def start(self):
        if os.environ.get("HX_STAND") != "1":
            raise RuntimeError("the BillionMail stand runs only inside the test stand")
        shutil.rmtree(STATE, ignore_errors=True)
        os.makedirs(STATE)
        self._start_postgres()
        self._start_dovecot()
        self._start_api()
        os.makedirs(VMAIL, exist_ok=True)
        self.write_env("HTTP_PORT=%d\nADMIN_USERNAME=%s\nADMIN_PASSWORD=%s\n"
                       % (self.port, ADMIN_USERNAME, self.admin_password))
        docker_mode("running")
        return self

    def stop(self):
        for name in ("api", "dovecot", "postgres"):
            process = self.processes.pop(name, None)
            if process is None:
                continue
            process.terminate()   # by its pid
            try:
                process.wait(20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        docker_mode("real")

    def _start_postgres(self):
        data = os.path.join(STATE, "pgdata")
        os.makedirs(data)
        user = pwd.getpwnam("postgres")
        os.chown(data, user.pw_uid, user.pw_gid)
        os.makedirs(PG_SOCKET_DIR, exist_ok=True)
        os.chown(PG_SOCKET_DIR, user.pw_uid, user.pw_gid)
        subprocess.run([_pg_bin("initdb"), "-D", data, "-A", "trust", "-U", "postgres", "-E", "UTF8",
                        "--locale=C.UTF-8"], preexec_fn=_as_postgres(), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        log = open(os.path.join(STATE, "postgres.log"), "ab")
        p = subprocess.Popen([_pg_bin("postgres"), "-D", data, "-k", PG_SOCKET_DIR, "-c", "listen_addresses=",
                              "-c", "fsync=off"],
                             preexec_fn=_as_postgres(), stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        self.processes["postgres"] = p
        _wait_for(lambda: subprocess.call(["pg_isready", "-q", "-h", PG_SOCKET_DIR]) == 0, "PostgreSQL",
                  os.path.join(STATE, "postgres.log"))
        self.psql("CREATE ROLE billionmail LOGIN; CREATE DATABASE billionmail OWNER billionmail;",
                  user="postgres", database="postgres")
        self.psql(SCHEMA)

    def _start_dovecot(self):
        os.makedirs(os.path.join(STATE, "dovecot-run"), exist_ok=True)
        _write("/etc/dovecot/dovecot.conf", DOVECOT_CONF.format(state=STATE, vmail=VMAIL))
        _write(os.path.join(STATE, "dovecot-sql.conf.ext"), DOVECOT_SQL.format(socket=PG_SOCKET_DIR))
        log = open(os.path.join(STATE, "dovecot.err"), "ab")
        p = subprocess.Popen(["dovecot", "-F", "-c", "/etc/dovecot/dovecot.conf"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=log)
        log.close()
        self.processes["dovecot"] = p
        _wait_for(lambda: os.path.exists(os.path.join(STATE, "dovecot-run", "auth-client")), "Dovecot",
                  os.path.join(STATE, "dovecot.err"))

    def _start_api(self):
        port_file = os.path.join(STATE, "api.port")
        log = open(os.path.join(STATE, "api.log"), "ab")
        p = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "billionmail_api.py"), STATE,
                              ADMIN_USERNAME, self.admin_password],
                             stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        self.processes["api"] = p
        _wait_for(lambda: os.path.exists(port_file), "the BillionMail API stand-in", os.path.join(STATE, "api.log"))
        with open(port_file) as f:
            self.port = int(f.read())

    # -- the install

    def write_env(self, text):
        _write(ENV_FILE, text, 0o600)

    # -- the database

    def psql(self, sql, user="billionmail", database="billionmail"):
        p = subprocess.run(["psql", "-h", PG_SOCKET_DIR, "-U", user, "-d", database, "-At",
                            "-v", "ON_ERROR_STOP=1"], input=sql.encode(),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if p.returncode != 0:
            raise RuntimeError("psql: " + p.stderr.decode(errors="replace"))
        return p.stdout.decode()

    def mailbox(self, address):
        """The mailbox row as a dict, or None."""
        out = self.psql("select row_to_json(m) from mailbox m where username='%s';" % address.replace("'", "''"))
        return json.loads(out) if out.strip() else None

    def doveadm_auth(self, address, password):
        # Bounded: a Dovecot that hangs fails the check instead of holding the whole run.
        p = subprocess.run(["doveadm", "auth", "test", address], input=(password + "\n").encode(),
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True,
                           timeout=DOVEADM_TIMEOUT)
        return b"auth succeeded" in p.stdout

    # -- the HTTP API stand-in

    def api_requests(self):
        try:
            with open(os.path.join(STATE, "api_requests.jsonl")) as f:
                return [json.loads(line) for line in f]
        except OSError:
            return []

    def clear_api_requests(self):
        try:
            os.unlink(os.path.join(STATE, "api_requests.jsonl"))
        except FileNotFoundError:
            pass

    def set_api_answer(self, path, status, body, content_type="application/json"):
        """Makes `path` (e.g. "/api/domains/list") answer `body` (text, or JSON-able) with `status`."""
        answers = self._api_answers()
        if not isinstance(body, str):
            body = json.dumps(body)
        answers[path] = {"status": status, "body": body, "content_type": content_type}
        _write(os.path.join(STATE, "api_answers.json"), json.dumps(answers))

    def clear_api_answers(self):
        _write(os.path.join(STATE, "api_answers.json"), "{}")

    def _api_answers(self):
        try:
            with open(os.path.join(STATE, "api_answers.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}



# -- the docker stand-in

def compose_container(service, folder=INSTALL, project=PROJECT, number=1):
    """A running container as compose v2 starts it: "<project>-<service>-<number>", with the labels
    compose gives it."""
    return {"name": "%s-%s-%d" % (project, service, number), "labels": {
        "com.docker.compose.project": project,
        "com.docker.compose.service": service,
        "com.docker.compose.container-number": str(number),
        "com.docker.compose.project.working_dir": folder,
        "com.docker.compose.project.config_files": folder + "/docker-compose.yml",
        "com.docker.compose.oneoff": "False"}}


def default_containers():
    """Another project's pgsql-billionmail listed first, then the install's own services."""
    return [compose_container("pgsql-billionmail", OTHER_PROJECT_FOLDER, "crm"),
            compose_container("core-billionmail"), compose_container("pgsql-billionmail"),
            compose_container("dovecot-billionmail"), compose_container("rspamd-billionmail")]


def docker_mode(mode, containers=None):
    """"real", "running" (with `containers`, by default default_containers()), "fail" (exit 1
    after listing them) or "hang". A container is a record as compose_container() makes it, or a
    bare name: a container started without compose, which has no labels."""
    if containers is None:
        containers = default_containers()
    containers = [{"name": c, "labels": {}} if isinstance(c, str) else c for c in containers]
    os.makedirs(OTHER_PROJECT_FOLDER, exist_ok=True)
    _write(os.path.join(DOCKER_DIR, "containers.json"), json.dumps(containers))
    _write(os.path.join(DOCKER_DIR, "mode"), mode + "\n")


def docker_listing():
    """The containers the stand-in lists, as docker_mode() wrote them."""
    with open(os.path.join(DOCKER_DIR, "containers.json")) as f:
        return json.load(f)


def docker_calls():
    """The argument lists (and standard input) of the calls the stand-in received."""
    try:
        with open(os.path.join(DOCKER_DIR, "calls.jsonl")) as f:
            return [json.loads(line) for line in f]
    except OSError:
        return []


def clear_docker_calls():
    try:
        os.unlink(os.path.join(DOCKER_DIR, "calls.jsonl"))
    except FileNotFoundError:
        pass


@contextlib.contextmanager
def short_timeouts(seconds=0.3):
    """Lets every time-out of a command run through the modules' runner expire `seconds` after
    the command started, so that a time-out is met with a stand-in that hangs instead of being
    waited out."""
    with host_clock.jump(1e9, after=seconds):
        yield


# -- installs

def write_install(name, env_text):
    """An install directory of BillionMail under the apps directory, with its settings file."""
    _write(os.path.join(APPS, name, ".env"), env_text, 0o600)
    return os.path.join(APPS, name)


def remove_installs():
    """No BillionMail install on the machine."""
    shutil.rmtree(APPS, ignore_errors=True)
