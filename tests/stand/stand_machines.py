"""What the two machines of a run hold: the aaPanel target and the source.

Each machine is an overlay of this machine's root with a fresh upper
directory on the run's tmpfs. Files are laid out in one of two ways:

- directly in the upper directory, before the overlay is mounted, for trees
  that are wholly ours (made opaque, so nothing of the host shows through);
- through a chrooted child (stand_sys.in_root) for paths merged with the
  host's files, so that links in them resolve inside the machine.
"""

import os
import pwd
import shutil
import stat
import subprocess

from stand_sys import StandError

HERE = os.path.dirname(os.path.realpath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

# Shared by the data-dir template (stand up) and the server of every run.
INNODB_OPTS = [
    "--innodb-buffer-pool-size=32M",
    "--innodb-log-file-size=8M",
    "--innodb-data-file-path=ibdata1:10M:autoextend",
    "--innodb-use-native-aio=0",
]

PANEL = "/www/server/panel"
PLUGIN = PANEL + "/plugin/harbex"
MYSQL_SOCKET = "/tmp/mysql.sock"
MYSQL_DATA = "/www/server/data"
MYSQL_CLIENTS = {"mysql": "/usr/bin/mariadb",
                 "mysqldump": "/usr/bin/mariadb-dump",
                 "mysqladmin": "/usr/bin/mariadb-admin"}
SOURCE_MOUNT = "/stand/source"

# The MySQL target (stand run --database mysql): Debian's MySQL in a root of its own
# (scripts/mysql_root.sh), run through chroot with the target's /tmp, /www, /dev and my.cnf bound
# in at the same paths, so that its socket, data and clients are where aaPanel has them. MariaDB
# runs beside it on a socket of its own, as the server that the tests' dumps are made on.
MYSQL_ROOT_DEFAULT = "/opt/harbex/mysql-sid"
MYSQL_WRAPPERS = "/stand/mysql-client"
MARIADB_SOCKET = "/tmp/mariadb-source.sock"
MARIADB_DATA = "/stand/mariadb-source"
MYSQL_ROOT_BINDS = ["/tmp", "/www", "/etc/mysql"]
MYSQL_ROOT_CLIENTS = {"mysql": "/usr/bin/mysql",
                      "mysqldump": "/usr/bin/mysqldump",
                      "mysqladmin": "/usr/bin/mysqladmin"}
# Shared by the MySQL data-dir template (stand up --database mysql) and its server.
MYSQL_INNODB_OPTS = [
    "--innodb-buffer-pool-size=32M",
    "--innodb-redo-log-capacity=8M",
    "--innodb-use-native-aio=0",
    "--innodb-flush-method=fsync",
]

MY_CNF = """[client]
socket = {socket}

[mysqld]
user = mysql
datadir = {datadir}
socket = {socket}
pid-file = {datadir}/mysql.pid
skip-networking
skip-name-resolve
innodb_buffer_pool_size = 32M
innodb_log_file_size = 8M
innodb_data_file_path = ibdata1:10M:autoextend
innodb_use_native_aio = 0
innodb_flush_log_at_trx_commit = 2
# As aaPanel's my.cnf has it for MariaDB too: binary logging on, log_bin_trust_function_creators
# never set (off), performance_schema left at MariaDB's default (off). Its sql_mode is given on
# the command line (mysqld_argv).
log-bin = mysql-bin
binlog_format = mixed
server-id = 1
"""

# aaPanel's my.cnf for MySQL: binary logging on (log-bin, as MySQL itself does by default),
# log_bin_trust_function_creators never set, names stored lower-case (lower_case_table_names=1,
# which MySQL takes only as its data directory is made: the stand's `up` makes it so), utf8mb4
# with utf8mb4_general_ci, STRICT_TRANS_TABLES. Its default authentication would be
# mysql_native_password; MySQL 9 no longer has that plugin, so the server's own default stands.
MYSQL_MY_CNF = """[client]
socket = {socket}

[mysqld]
user = root
datadir = {datadir}
socket = {socket}
pid-file = {datadir}/mysql.pid
skip-networking
mysqlx = OFF
secure-file-priv = NULL
skip-name-resolve
log-bin = mysql-bin
binlog_format = mixed
server-id = 1
lower_case_table_names = 1
character-set-server = utf8mb4
collation-server = utf8mb4_general_ci
sql-mode = NO_ENGINE_SUBSTITUTION,STRICT_TRANS_TABLES
innodb_buffer_pool_size = 32M
innodb_redo_log_capacity = 8M
innodb_use_native_aio = 0
innodb_flush_method = fsync
innodb_flush_log_at_trx_commit = 2
performance_schema = ON
performance_schema_digests_size = 0
performance_schema_events_statements_history_long_size = 0
performance_schema_events_transactions_history_long_size = 0
performance_schema_events_stages_history_long_size = 0
performance_schema_events_waits_history_long_size = 0
performance_schema_accounts_size = 32
performance_schema_hosts_size = 32
performance_schema_users_size = 32
"""

# The client wrappers of the MySQL target: the root's clients, run in it.
MYSQL_WRAPPER = """#!/bin/sh
exec /usr/sbin/chroot {root} {client} "$@"
"""

SSHD_CONFIG = """# The stand's source server. The port is given on the command line (-p).
ListenAddress 127.0.0.1
ListenAddress ::1
HostKey /etc/ssh/ssh_host_ed25519_key
PidFile /run/sshd.pid
PermitRootLogin yes
PubkeyAuthentication yes
AuthorizedKeysFile .ssh/authorized_keys
PasswordAuthentication yes
PermitEmptyPasswords no
KbdInteractiveAuthentication no
UsePAM no
UseDNS no
StrictModes yes
PrintMotd no
PrintLastLog no
MaxStartups 64:30:128
MaxSessions 64
LoginGraceTime 30
AcceptEnv LANG LC_*
# A key's own PATH (environment= in authorized_keys), for the users that tests make.
PermitUserEnvironment PATH
Subsystem sftp /usr/lib/openssh/sftp-server
"""


# ---- trees -----------------------------------------------------------------

def read_tree(top):
    """Reads a stand-in tree (a mirror of /) into memory, top-down."""
    entries = []
    if not os.path.isdir(top):
        return entries
    for dirpath, dirnames, filenames in os.walk(top):
        for name in sorted(dirnames) + sorted(filenames):
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, top)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                entries.append((rel, "link", 0, os.readlink(path)))
            elif stat.S_ISDIR(st.st_mode):
                entries.append((rel, "dir", stat.S_IMODE(st.st_mode), None))
            elif stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    entries.append((rel, "file", stat.S_IMODE(st.st_mode), f.read()))
        dirnames[:] = [d for d in dirnames
                       if not os.path.islink(os.path.join(dirpath, d))]
    return entries


def write_tree(entries, dest="/"):
    """Writes read_tree() entries under dest; existing directories keep their modes."""
    for rel, kind, mode, data in entries:
        path = os.path.join(dest, rel)
        if kind == "dir":
            if not os.path.isdir(path):
                os.mkdir(path)
                os.chmod(path, mode)
            continue
        if os.path.lexists(path):
            os.unlink(path)
        if kind == "link":
            os.symlink(data, path)
        else:
            write_file(path, data, mode)


def write_file(path, data, mode=0o644):
    if isinstance(data, str):
        data = data.encode()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, mode)
    try:
        os.fchmod(fd, mode)
        os.write(fd, data)
    finally:
        os.close(fd)


# ---- upper directories -----------------------------------------------------

def fresh_dirs(upper, paths):
    """Makes each path an empty opaque directory of the machine.

    Parents are created in the upper directory with the owner and mode of
    the host's, so the overlay merges them as before.
    """
    for path in paths:
        parts = path.strip("/").split("/")
        lower, up = "/", upper
        for i, part in enumerate(parts):
            lower, up = os.path.join(lower, part), os.path.join(up, part)
            if os.path.isdir(up) and not os.path.islink(up):
                continue
            try:
                st = os.lstat(lower)
            except FileNotFoundError:
                st = None
            if st is not None and not stat.S_ISDIR(st.st_mode):
                raise StandError("%s is not a directory on this machine" % lower)
            os.mkdir(up)
            if st is not None:
                os.chown(up, st.st_uid, st.st_gid)
                os.chmod(up, stat.S_IMODE(st.st_mode))
            else:
                os.chmod(up, 0o755)
        os.setxattr(up, "trusted.overlay.opaque", b"y")


def _makedirs(path, mode=0o755):
    os.makedirs(path, exist_ok=True)
    os.chmod(path, mode)


def _copy_dir_contents(src, dst, symlinks):
    if os.path.isdir(src):
        shutil.copytree(src, dst, symlinks=symlinks, dirs_exist_ok=True)


def _chown_tree(top, uid, gid):
    os.chown(top, uid, gid)
    for dirpath, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            os.lchown(os.path.join(dirpath, name), uid, gid)


# ---- target ----------------------------------------------------------------

def target_upper(upper, cfg):
    """The aaPanel layout, made before the target's overlay is mounted."""
    # root's crontab: an empty spool of the machine's own, with the host's owner and mode.
    mysql_root = cfg.get("mysql_root")
    fresh = ["/www", "/root/.ssh", "/etc/mysql", SOURCE_MOUNT, "/var/spool/cron/crontabs"]
    if mysql_root:
        fresh += [MYSQL_WRAPPERS, MARIADB_DATA]
    fresh_dirs(upper, fresh)
    os.chmod(os.path.join(upper, "root/.ssh"), 0o700)
    www = lambda p: os.path.join(upper, p.lstrip("/"))
    for d in (PANEL + "/class", PANEL + "/class_v2", PANEL + "/data", PLUGIN, PANEL + "/pyenv/bin",
              "/www/wwwroot", "/www/backup", "/www/server/mysql/bin"):
        _makedirs(www(d))
    # aaPanel's classes in its two folders of them.
    _copy_dir_contents(os.path.join(HERE, "panel_class"), www(PANEL + "/class"), True)
    _copy_dir_contents(os.path.join(HERE, "panel_class_v2"), www(PANEL + "/class_v2"), True)
    _copy_dir_contents(cfg["plugin_dir"], www(PLUGIN), False)
    os.symlink(cfg["python"], www(PANEL + "/pyenv/bin/python3"))
    mysql = pwd.getpwnam("mysql")
    if mysql_root:
        for name, real in MYSQL_ROOT_CLIENTS.items():
            write_file(www(MYSQL_WRAPPERS + "/" + name), MYSQL_WRAPPER.format(root=mysql_root, client=real), 0o755)
            os.symlink(MYSQL_WRAPPERS + "/" + name, www("/www/server/mysql/bin/" + name))
        # The MySQL server runs as root in its own root; MariaDB beside it as mysql.
        shutil.copytree(cfg["mysql_template_mysql"], www(MYSQL_DATA), symlinks=True)
        os.chmod(www(MYSQL_DATA), 0o750)
        shutil.rmtree(www(MARIADB_DATA))
        shutil.copytree(cfg["mysql_template"], www(MARIADB_DATA), symlinks=True)
        _chown_tree(www(MARIADB_DATA), mysql.pw_uid, mysql.pw_gid)
        os.chmod(www(MARIADB_DATA), 0o750)
        return
    for name, real in MYSQL_CLIENTS.items():
        os.symlink(real, www("/www/server/mysql/bin/" + name))
    shutil.copytree(cfg["mysql_template"], www(MYSQL_DATA), symlinks=True)
    _chown_tree(www(MYSQL_DATA), mysql.pw_uid, mysql.pw_gid)
    os.chmod(www(MYSQL_DATA), 0o750)


def target_files(cfg, tree):
    """Runs chrooted in the target."""
    form = MYSQL_MY_CNF if cfg.get("mysql_root") else MY_CNF
    write_file("/etc/my.cnf", form.format(socket=MYSQL_SOCKET, datadir=MYSQL_DATA))
    try:
        pwd.getpwnam("www")
    except KeyError:
        subprocess.run(["useradd", "-M", "-U", "-d", "/home/www", "-s", "/sbin/nologin",
                        "www"], check=True, env={"PATH": PATH})
    write_tree(tree)


def mysqld_argv(mysql_root=None):
    if mysql_root:
        return ["/usr/sbin/chroot", mysql_root, "/usr/sbin/mysqld", "--defaults-file=/etc/my.cnf"]
    # aaPanel starts MariaDB with its sql_mode on the command line: not strict.
    return ["/usr/sbin/mariadbd", "--sql-mode=NO_AUTO_CREATE_USER,NO_ENGINE_SUBSTITUTION"]


def source_mariadb_argv():
    """MariaDB beside the MySQL target: no TCP, its own socket and data."""
    return ["/usr/sbin/mariadbd", "--no-defaults", "--user=mysql", "--datadir=" + MARIADB_DATA,
            "--socket=" + MARIADB_SOCKET, "--pid-file=" + MARIADB_DATA + "/mysql.pid",
            "--skip-networking", "--skip-name-resolve", "--performance-schema=OFF",
            "--innodb-flush-log-at-trx-commit=2"] + INNODB_OPTS


# ---- source ----------------------------------------------------------------

def source_upper(upper):
    """A fresh root home (as on a new server: none of the host's files) and sshd's run dir."""
    fresh_dirs(upper, ["/root", "/run/sshd"])
    home = os.path.join(upper, "root")
    os.chmod(home, 0o700)
    os.mkdir(os.path.join(home, ".ssh"), 0o700)
    for name in (".bashrc", ".profile"):
        for skel in ("/usr/share/base-files/dot" + name, "/etc/skel/" + name):
            if os.path.isfile(skel):
                shutil.copyfile(skel, os.path.join(home, name))
                break


def source_files(cfg, host_key, host_key_pub):
    """Runs chrooted in the source."""
    write_file("/etc/ssh/ssh_host_ed25519_key", host_key, 0o600)
    write_file("/etc/ssh/ssh_host_ed25519_key.pub", host_key_pub, 0o644)
    write_file("/etc/ssh/sshd_config", SSHD_CONFIG)
    name = cfg["source_hostname"]
    write_file("/etc/hostname", name + "\n")
    with open("/etc/hosts") as f:
        hosts = f.read()
    write_file("/etc/hosts", "127.0.1.1\t%s %s\n%s" % (name, name.split(".")[0], hosts))
    subprocess.run(["chpasswd"], input=("root:%s\n" % cfg["source_password"]).encode(),
                   check=True, env={"PATH": PATH})


def sshd_argv(port):
    return ["/usr/sbin/sshd", "-D", "-e", "-p", str(port), "-f", "/etc/ssh/sshd_config"]
