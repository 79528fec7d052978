"""Real applications' databases (MediaWiki, Zabbix, Cacti, Icinga 2, Roundcube, ulogd, PowerDNS,
phpMyAdmin: their own SQL from Debian's packages, with seeded rows where they ship none), dumped by
the real mariadb-dump and by mysqldump of a MySQL with GTIDs on, and imported through the import
road onto the target's server: every table's rows, every view's, routine's, trigger's and event's
definition and stored mode, and the calls of their stored programs made as the database's own
user, equal the source's. The dumps are made once per build tree (tests/fixtures/db_corpus)."""
import json
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "fixtures", "import"))
sys.path.insert(0, os.path.join(HERE, "fixtures", "db_corpus"))

import import_stand as st  # noqa: E402
import db_stand as db  # noqa: E402
import corpus  # noqa: E402
import snapshot  # noqa: E402

DUMPS = os.path.join(os.environ.get("HX_DB_CORPUS", os.path.join(os.environ.get("HX_REPO", ""), "build", "db_corpus")),
                     "dumps")
PASSWORD = "Corpus-pass-1"
TARGET = "mysql" if db.MYSQL_TARGET else "mariadb"
# Each dump tool, the server its dumps were made on, and the suffix of the copies' names.
TOOLS = {"mariadb-dump": ("mariadb", "md"), "mysqldump": ("mysql", "my")}
# The mode words that MySQL 8.0 and later refuse, which an import onto MySQL leaves out.
OLD_MODES = {"NO_AUTO_CREATE_USER", "NO_FIELD_OPTIONS", "NO_KEY_OPTIONS", "NO_TABLE_OPTIONS", "MYSQL323", "MYSQL40",
             "DB2", "MAXDB", "MSSQL", "ORACLE", "POSTGRESQL"}


APPLICATIONS = [app["name"] for app in corpus.APPLICATIONS]


def readings():
    with open(os.path.join(DUMPS, "readings.json")) as f:
        return json.load(f)


def target():
    return snapshot.Server(TARGET, db.REAL_CLIENT, os.environ["HX_MYSQL_SOCKET"], os.environ["HX_MYSQL_ROOT_PASSWORD"])


def dump_path(app, tool):
    return os.path.join(DUMPS, "%s.%s.sql" % (app, tool))


def entry(number, name, path, default=None):
    """The manifest's database, with the source's default as the scan reads it, and its own user."""
    user = {"user": name + "_u", "hash": db.login_hash(PASSWORD),
            "plugin": "caching_sha2_password" if db.MYSQL_TARGET else "", "dbs": [name]}
    item = db.database("d%d" % number, name, db.local(path), size_mb=round(os.path.getsize(path) / 1048576.0, 1))
    if default:
        item["charset"], item["collation"] = default
    return item, user


def import_databases(items):
    """Imports (name, dump path[, source default]) items in one import: the importer, and each
    name's failure line."""
    databases, users = zip(*[entry(n, *item) for n, item in enumerate(items, 1)])
    imp = db.importer(databases, users)
    imp.run()
    log = st.job_log(imp.jid)
    failures = {}
    for name in [item[0] for item in items]:
        failures[name] = [line for line in log if line.startswith("ERROR databases %s failed" % name)]
    return imp, failures


def expected_mode(mode):
    if not db.MYSQL_TARGET:
        return mode
    return ",".join(word for word in mode.split(",") if word and word not in OLD_MODES)


# The source's default collation as the other server has it, where the names differ.
MAPPED_DEFAULTS = {("mysql", "mariadb"): {"utf8mb4_0900_ai_ci": "utf8mb4_uca1400_nopad_ai_ci"},
                   ("mariadb", "mysql"): {"utf8mb4_uca1400_ai_ci": "utf8mb4_0900_ai_ci"}}


class CorpusImport(object):
    """Every application's dump of one tool, imported in one import; each aspect a test."""
    tool = None
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        db.reset()
        st.reset_panel()
        cls.source_kind, suffix = TOOLS[cls.tool]
        cls.readings = readings()
        cls.names = {app["name"]: "%s_%s" % (app["name"], suffix) for app in corpus.APPLICATIONS}
        started = time.time()
        cls.imp, cls.failures = import_databases([(name, dump_path(app, cls.tool), cls.readings[app][cls.source_kind]["default"])
                                                  for app, name in cls.names.items()])
        sys.stderr.write("%s: imported in %.0f s\n" % (cls.tool, time.time() - started))
        server = target()
        cls.copies, cls.answers, cls.later = {}, {}, {}
        for app in corpus.APPLICATIONS:
            name = cls.names[app["name"]]
            cls.copies[app["name"]] = snapshot.take(server, name)
            cls.answers[app["name"]] = snapshot.call_answers(server, name, app["calls"], user=name + "_u",
                                                             password=PASSWORD)
            # A table that an upgrade of the application makes later, naming no character set.
            cls.later[app["name"]] = server.run(
                "CREATE TABLE hx_later (v VARCHAR(8)); SELECT TABLE_COLLATION FROM information_schema.TABLES WHERE "
                "TABLE_SCHEMA = '%s' AND TABLE_NAME = 'hx_later'; DROP TABLE hx_later" % name, db=name).decode().strip()

    def subtest(self, app):
        return self.subTest(application=app, dump=self.tool, target=TARGET)

    def check_imports(self, apps):
        for app in apps:
            with self.subtest(app):
                self.assertEqual(self.failures[self.names[app]], [])
        self.assertEqual(db.loader_accounts(), [])
        # Loaded with binary logging on, as aaPanel's servers run: the setting that let the
        # triggers and functions in is off again.
        self.assertEqual(db.sql("SELECT @@GLOBAL.log_bin, @@GLOBAL.log_bin_trust_function_creators").split(),
                         ["1", "0"])

    def check_rows(self, apps):
        for app in apps:
            with self.subtest(app):
                source = self.readings[app][self.source_kind]
                self.assertTrue(source["tables"])
                self.assertEqual(snapshot.compare(source, self.copies[app], tables_only=True), [])

    def check_objects(self, apps):
        for app in apps:
            with self.subtest(app):
                # A definition as the target's server stores it, from the same SQL loaded there.
                want, got = self.readings[app][TARGET], self.copies[app]
                self.assertEqual(snapshot.compare(dict(want, tables={}), dict(got, tables={})), [])
                self.assertEqual(set(got["definers"].values()) - {self.names[app] + "_u@localhost"}, set())

    def check_modes(self, apps):
        for app in apps:
            with self.subtest(app):
                source = self.readings[app][self.source_kind]["modes"]
                self.assertEqual(self.copies[app]["modes"], {key: expected_mode(mode) for key, mode in source.items()})

    def check_calls(self, apps):
        for app in apps:
            with self.subtest(app):
                answers, error = self.answers[app]
                self.assertEqual((answers, error), (self.readings[app][TARGET]["calls"], ""))

    def check_later_tables(self, apps):
        for app in apps:
            with self.subtest(app):
                collation = self.readings[app][self.source_kind]["default"][1]
                self.assertEqual(self.later[app], MAPPED_DEFAULTS.get((self.source_kind, TARGET), {}).get(collation,
                                                                                                         collation))

    def check_all(self, apps):
        for check in (self.check_imports, self.check_rows, self.check_objects, self.check_modes, self.check_calls,
                      self.check_later_tables):
            check(apps)


class MariadbDumpTest(CorpusImport, unittest.TestCase):
    tool = "mariadb-dump"

    def test_every_database_imports(self):
        self.check_imports(APPLICATIONS)

    def test_every_table_keeps_its_rows(self):
        self.check_rows(APPLICATIONS)

    def test_every_stored_object_keeps_its_definition_and_belongs_to_the_user(self):
        self.check_objects(APPLICATIONS)

    def test_every_stored_mode_is_the_sources(self):
        self.check_modes(APPLICATIONS)

    def test_stored_programs_answer_the_user_as_the_source(self):
        self.check_calls(APPLICATIONS)

    def test_a_later_table_takes_the_sources_default(self):
        self.check_later_tables(APPLICATIONS)


class MysqldumpTest(CorpusImport, unittest.TestCase):
    tool = "mysqldump"

    def test_every_application_imports_whole(self):
        self.check_all(APPLICATIONS)


class MediawikiUnderLoadTest(unittest.TestCase):
    """MediaWiki's binary revisions while every core of the machine is kept busy."""

    def import_with_cores_busy(self, tool):
        db.reset()
        st.reset_panel()
        busy = [subprocess.Popen(["timeout", "600", sys.executable, "-c", "while True: pass"])
                for _ in range(os.cpu_count() or 2)]
        try:
            imp, failures = import_databases([("mediawiki_busy", dump_path("mediawiki", tool))])
        finally:
            for process in busy:
                process.kill()
                process.wait()
        self.assertEqual(failures["mediawiki_busy"], [])
        source = readings()["mediawiki"][TOOLS[tool][0]]
        self.assertGreater(source["tables"]["text"]["rows"], 10000)
        self.assertEqual(snapshot.compare(source, snapshot.take(target(), "mediawiki_busy"), tables_only=True), [])

    def test_a_mariadb_dump(self):
        self.import_with_cores_busy("mariadb-dump")

    def test_a_mysqldump(self):
        self.import_with_cores_busy("mysqldump")


class ComparatorTest(unittest.TestCase):
    def test_an_import_that_lost_a_tables_last_rows_fails(self):
        # PowerDNS's dump with the last row of its records cut off: only that table differs.
        db.reset()
        st.reset_panel()
        with open(dump_path("pdns", "mariadb-dump"), "rb") as f:
            lines = f.read().split(b"\n")
        # mariadb-dump writes a row a line: the last one goes, and the one before ends the statement.
        end = lines.index(b"/*!40000 ALTER TABLE `records` ENABLE KEYS */;")
        self.assertTrue(lines[end - 1].endswith(b");") and lines[end - 2].endswith(b"),"))
        lines[end - 2:end] = [lines[end - 2][:-1] + b";"]
        path = db.write_dump("/tmp/pdns_cut.sql", b"\n".join(lines))
        imp, failures = import_databases([("pdns_cut", path)])
        self.assertEqual(failures["pdns_cut"], [])
        source = readings()["pdns"]["mariadb"]
        rows = source["tables"]["records"]["rows"]
        self.assertEqual(snapshot.compare(source, snapshot.take(target(), "pdns_cut"), tables_only=True),
                         ["table records: %d rows, the source has %d" % (rows - 1, rows)])
        # And one changed value where the count stays.
        db.sql("UPDATE domains SET account = CONCAT(account, 'x') WHERE id = 300", db="pdns_cut")
        self.assertEqual(snapshot.compare(source, snapshot.take(target(), "pdns_cut"), tables_only=True),
                         ["table domains: rows differ from the source's",
                          "table records: %d rows, the source has %d" % (rows - 1, rows)])


if __name__ == "__main__":
    unittest.main()
