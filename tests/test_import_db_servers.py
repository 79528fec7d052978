"""A MariaDB 10.11 dump (mariadb-dump, its sandbox line first) of a WordPress-like database, with
MariaDB's own types and collations and every kind of stored object, imported on the target's
server, MariaDB or MySQL: rows equal, distinctions kept, objects owned by the database's user and
working in its name, and each source hash taken with the plugin that made it where the server
has that plugin."""
import os
import re
import subprocess
import sys
import threading
import unicodedata
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "import"))

import hx_common as hc  # noqa: E402
import hx_import as hi  # noqa: E402
import import_stand as st  # noqa: E402
import db_stand as db  # noqa: E402
import standlib  # noqa: E402

SOURCE = r"""
SET SESSION sql_mode='NO_ENGINE_SUBSTITUTION';
CREATE TABLE wp_options (option_id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY,
  option_name VARCHAR(191) NOT NULL UNIQUE, option_value LONGTEXT NOT NULL, autoload VARCHAR(20) NOT NULL DEFAULT 'yes')
  DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci;
INSERT INTO wp_options (option_name, option_value) VALUES
  ('blogname', 'Café 😀 🚀'),
  ('widget_text', 'a:2:{i:0;s:11:"😀 🚀 ok";s:5:"quote";s:7:"it''s \\ x";}'),
  ('binaryish', CONCAT('nul', CHAR(0), 'byte'));
CREATE TABLE wp_posts (ID BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY, post_date DATETIME NOT NULL DEFAULT '0000-00-00 00:00:00',
  post_content LONGTEXT NOT NULL, post_status VARCHAR(20) NOT NULL DEFAULT 'publish')
  DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
INSERT INTO wp_posts (post_date, post_content) VALUES ('0000-00-00 00:00:00', 'Hello 🌍'), ('2024-02-29 12:00:00', '');
CREATE TABLE maria_kinds (id INT PRIMARY KEY, u UUID, six INET6, four INET4,
  emo VARCHAR(16) CHARACTER SET utf8mb4 COLLATE utf8mb4_uca1400_ai_ci, UNIQUE KEY (emo),
  cs VARCHAR(8) CHARACTER SET utf8mb4 COLLATE utf8mb4_uca1400_as_cs, UNIQUE KEY (cs),
  sv VARCHAR(8) CHARACTER SET utf8mb4 COLLATE utf8mb4_uca1400_swedish_nopad_as_ci, UNIQUE KEY (sv),
  de VARCHAR(8) CHARACTER SET utf8mb4 COLLATE utf8mb4_uca1400_german2_ai_ci);
INSERT INTO maria_kinds VALUES
  (1, '123e4567-e89b-12d3-a456-426614174000', '2001:db8::1', '192.0.2.1', '😀', 'Ab', 'e', 'a'),
  (2, '00000000-0000-0000-0000-000000000001', '::ffff:192.0.2.2', '10.0.0.1', '😁', 'aB', 'é', 'b'),
  (3, NULL, NULL, NULL, '😂', 'ab', 'ë', 'c'),
  (4, NULL, NULL, NULL, '😃', 'AB', 'f', 'd');
CREATE VIEW published AS SELECT ID, post_content FROM wp_posts WHERE post_status = 'publish';
CREATE TRIGGER stamp BEFORE INSERT ON wp_posts FOR EACH ROW SET NEW.post_status = CONCAT('new-', NEW.post_status);
DELIMITER ;;
CREATE PROCEDURE post_count(OUT n INT) BEGIN SELECT COUNT(*) INTO n FROM wp_posts; END;;
CREATE FUNCTION twice(x INT) RETURNS INT DETERMINISTIC RETURN x * 2;;
CREATE EVENT tidy ON SCHEDULE EVERY 1 DAY DISABLE DO DELETE FROM wp_posts WHERE ID < 0;;
DELIMITER ;
"""

# What each table's rows read as, on either server: text for MariaDB's own types (they become
# text on MySQL), bytes for the rest.
ROWS = {
    "wp_options": "SELECT option_id, HEX(option_name), HEX(option_value), autoload FROM wp_options ORDER BY 1",
    "wp_posts": "SELECT ID, CAST(post_date AS CHAR), HEX(post_content), post_status FROM wp_posts ORDER BY 1",
    "maria_kinds": "SELECT id, CAST(u AS CHAR), CAST(six AS CHAR), CAST(four AS CHAR), HEX(emo), HEX(cs), HEX(sv), "
                   "HEX(de) FROM maria_kinds ORDER BY 1",
}
OBJECTS = ("SELECT 'view', TABLE_NAME, DEFINER FROM information_schema.VIEWS WHERE TABLE_SCHEMA='wp_db' "
           "UNION ALL SELECT 'trigger', TRIGGER_NAME, DEFINER FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA='wp_db' "
           "UNION ALL SELECT LOWER(ROUTINE_TYPE), ROUTINE_NAME, DEFINER FROM information_schema.ROUTINES "
           "WHERE ROUTINE_SCHEMA='wp_db' "
           "UNION ALL SELECT 'event', EVENT_NAME, DEFINER FROM information_schema.EVENTS WHERE EVENT_SCHEMA='wp_db' "
           "ORDER BY 1, 2")
OWN = "wp_user@localhost"


class ServerRoadTest(unittest.TestCase):
    def setUp(self):
        db.reset()
        st.reset_panel()
        self.path = db.make_dump("wp_src", SOURCE, "/tmp/wp.sql", options=("--routines", "--triggers", "--events"))
        self.rows = {t: db.source_rows(q, db="wp_src") for t, q in ROWS.items()}
        db.source_sql("DROP DATABASE wp_src")
        with open(self.path, "rb") as f:
            self.assertTrue(f.readline().startswith(b"/*M!999999\\- enable the sandbox mode"))

    def test_a_mariadb_dump_moves_whole(self):
        mysql = db.MYSQL_TARGET
        wp_hash = db.login_hash("Wp-pass-1")
        users = [{"user": "wp_user", "hash": wp_hash, "plugin": "caching_sha2_password" if mysql else "", "dbs": ["wp_db"]},
                 {"user": "legacy_user", "hash": db.native_hash("Legacy-pass-1"), "plugin": "mysql_native_password",
                  "dbs": ["wp_db"]}]
        imp = db.importer([db.database("d1", "wp_db", db.local(self.path))], users)
        imp.run()
        log = st.job_log(imp.jid)
        passwords = imp.report["passwords"]
        # Binary logging is on, as aaPanel has it on both servers: the trigger and the function
        # load while log_bin_trust_function_creators is 1, and it is 0 again afterwards.
        self.assertEqual(db.sql("SELECT @@GLOBAL.log_bin, @@GLOBAL.log_bin_trust_function_creators").split(), ["1", "0"])
        self.assertIn("Database wp_db: log_bin_trust_function_creators set back to 0", log)
        self.assertEqual(imp.report["errors"], 0, log)
        self.assertEqual(imp.report["databases"], [{"name": "wp_db", "tables": "4", "users": ["wp_user", "legacy_user"]}])

        # Rows equal, and each unique key over values that the source kept apart still holds them.
        self.assertEqual({t: db.rows(q, db="wp_db") for t, q in ROWS.items()}, self.rows)
        collations = dict(db.rows("SELECT COLUMN_NAME, COLLATION_NAME FROM information_schema.COLUMNS "
                                  "WHERE TABLE_SCHEMA='wp_db' AND TABLE_NAME='maria_kinds' AND COLLATION_NAME IS NOT NULL"))
        if mysql:
            self.assertEqual({c: collations[c] for c in ("emo", "cs", "sv", "de")},
                             {"emo": "utf8mb4_0900_ai_ci", "cs": "utf8mb4_0900_bin", "sv": "utf8mb4_0900_bin",
                              "de": "utf8mb4_0900_bin"})
        else:
            self.assertEqual(collations["cs"], "utf8mb4_uca1400_as_cs")
        code, out, err = db.login("wp_user", "Wp-pass-1", "INSERT INTO maria_kinds (id, cs) VALUES (9, 'aB')", db="wp_db")
        self.assertNotEqual(code, 0)
        self.assertIn("Duplicate entry", err)

        # Every object, owned by the database's user, working in its name.
        self.assertEqual(db.rows(OBJECTS), [["event", "tidy", OWN], ["function", "twice", OWN],
                                            ["procedure", "post_count", OWN], ["trigger", "stamp", OWN],
                                            ["view", "published", OWN]])
        code, out, err = db.login(
            "wp_user", "Wp-pass-1", "INSERT INTO wp_posts (post_date, post_content) VALUES (NOW(), 'x'); "
            "SELECT post_status FROM wp_posts WHERE post_content='x'; CALL post_count(@n); SELECT @n; "
            "SELECT twice(21); SELECT COUNT(*) FROM published", db="wp_db")
        self.assertEqual((code, out.split()), (0, ["new-publish", "3", "42", "2"]), err)
        self.assertEqual(db.rows("SELECT STATUS FROM information_schema.EVENTS WHERE EVENT_SCHEMA='wp_db'"),
                         [["DISABLED"]])

        # The native hash where the server takes it, else the reported new password.
        if mysql:
            self.assertEqual([line for line in log if "cannot be reused" in line],
                             [new_password_warning("legacy_user", "mysql_native_password")])
            [entry] = passwords
            self.assertEqual(entry["user"], "legacy_user")
            password = entry["password"]
        else:
            self.assertEqual(passwords, [])
            password = "Legacy-pass-1"
        code, out, err = db.login("legacy_user", password, "SELECT COUNT(*) FROM wp_options", db="wp_db")
        self.assertEqual((code, out.strip()), (0, "3"), err)
        self.assertEqual(db.rows("SELECT plugin FROM mysql.user WHERE User='wp_user' ORDER BY Host"),
                         [["caching_sha2_password" if mysql else "mysql_native_password"]] * 2)
        self.assertEqual(db.loader_accounts(), [])


def new_password_warning(user, plugin):
    return ("WARN  MySQL user %s: original password hash (%s) cannot be reused, NEW password set (see report). "
            "Update the app config." % (user, plugin))


class NewPasswordTest(unittest.TestCase):
    def test_a_hash_this_server_cannot_take_gets_a_reported_password(self):
        # MySQL 9 has no mysql_native_password; sha256_password's hash is never reused.
        sha256 = "$5$" + "abcdefghij0123456789" + "$" + "A" * 43
        cases = [("native_user", db.native_hash("Native-pass-1"), "mysql_native_password", db.MYSQL_TARGET),
                 ("sha_user", sha256, "sha256_password", True)]
        for number, (user, hash_, plugin, new) in enumerate(cases, 1):
            with self.subTest(plugin=plugin):
                db.reset()
                st.reset_panel()
                name = "np_db%d" % number
                path = db.write_dump("/tmp/np.sql", "CREATE TABLE t (id INT PRIMARY KEY);\nINSERT INTO t VALUES (7);\n")
                imp = db.importer([db.database("d1", name, db.local(path))],
                                  [{"user": user, "hash": hash_, "plugin": plugin, "dbs": [name]}])
                imp.run()
                log = st.job_log(imp.jid)
                self.assertEqual(imp.report["errors"], 0, log)
                warnings = [line for line in log if line.startswith("WARN  ")]
                if not new:
                    self.assertEqual((warnings, imp.report["passwords"]), ([], []))
                    continue
                self.assertEqual(warnings, [new_password_warning(user, plugin)])
                [entry] = imp.report["passwords"]
                self.assertEqual(entry["user"], user)
                for host in ("localhost", "127.0.0.1"):
                    self.assertEqual(db.rows("SELECT COUNT(*) FROM mysql.user WHERE User='%s' AND Host='%s'"
                                             % (user, host)), [["1"]])
                code, out, err = db.login(user, entry["password"], "SELECT id FROM t", db=name)
                self.assertEqual((code, out.strip()), (0, "7"), err)


# Magento 2's indexers: a changelog table and triggers on each watched table, dumped between that
# table's rows and the next table's; a procedure that runs dynamic SQL; a trigger made under a
# latin1 client with an accented column, then a UTF-8 one.
INDEXED = ("catalog_product_entity", "catalog_category_product", "cataloginventory_stock_item")
HONEST = "".join(
    "CREATE TABLE {t} (entity_id INT PRIMARY KEY, v VARCHAR(32));\n"
    "CREATE TABLE {t}_cl (version_id INT AUTO_INCREMENT PRIMARY KEY, entity_id INT NOT NULL);\n"
    "DELIMITER ;;\n"
    "CREATE TRIGGER trg_{t}_after_insert AFTER INSERT ON {t} FOR EACH ROW\n"
    "BEGIN\nINSERT IGNORE INTO `{t}_cl` (`entity_id`) VALUES (NEW.`entity_id`);\nEND;;\n"
    "CREATE TRIGGER trg_{t}_after_update AFTER UPDATE ON {t} FOR EACH ROW\n"
    "BEGIN\nIF (NEW.`v` <=> OLD.`v`) = 0 THEN INSERT IGNORE INTO `{t}_cl` (`entity_id`) VALUES (NEW.`entity_id`); "
    "END IF;\nEND;;\n"
    "DELIMITER ;\n"
    "INSERT INTO {t} (entity_id, v) VALUES (1, 'a'), (2, 'b');\n".format(t=t) for t in INDEXED) + (
    "CREATE TABLE shop (id INT, `caf\u00e9` VARCHAR(20), `gr\u00f6\u00dfe` INT, v TEXT);\n"
    "DELIMITER ;;\n"
    "CREATE PROCEDURE add_row(IN n INT)\nBEGIN\n"
    "  SET @s = CONCAT('INSERT INTO shop (id, v) VALUES (', n, ', ''dynamic'')');\n"
    "  PREPARE st FROM @s;\n  EXECUTE st;\n  DEALLOCATE PREPARE st;\nEND;;\n"
    "DELIMITER ;\n"
    "CREATE TRIGGER t_utf8 BEFORE INSERT ON shop FOR EACH ROW SET NEW.gr\u00f6\u00dfe = 42;\n")
LATIN1 = b"SET NAMES latin1;\nCREATE TRIGGER t_latin BEFORE INSERT ON shop FOR EACH ROW SET NEW.caf\xe9 = 'cr\xe8me';\n"


class HonestProgramsTest(unittest.TestCase):
    def test_triggers_and_routines_of_a_real_dump_import(self):
        db.reset()
        st.reset_panel()
        db.source_sql("DROP DATABASE IF EXISTS honest_src; CREATE DATABASE honest_src DEFAULT CHARACTER SET utf8mb4")
        db.source_sql(HONEST, db="honest_src")
        subprocess.run(["/usr/bin/mariadb", "-uroot", "--socket=" + db.SOURCE_SOCKET, "honest_src"], input=LATIN1,
                       check=True, env=dict(os.environ, MYSQL_PWD=db.SOURCE_PASSWORD))
        path = "/tmp/honest.sql"
        with open(path, "wb") as out:
            subprocess.check_call(["/usr/bin/mariadb-dump", "-uroot", "--socket=" + db.SOURCE_SOCKET, "--routines",
                                   "--triggers", "honest_src"], stdout=out,
                                  env=dict(os.environ, MYSQL_PWD=db.SOURCE_PASSWORD))
        tables = INDEXED + tuple(t + "_cl" for t in INDEXED) + ("shop",)
        rows = {t: db.source_rows("SELECT * FROM `%s` ORDER BY 1" % t, db="honest_src") for t in tables}
        db.source_sql("DROP DATABASE honest_src")
        with open(path, "rb") as f:
            dump = f.read()
        self.assertIn(b"SET character_set_client  = latin1", dump)
        user = {"user": "honest_user", "hash": db.login_hash("Honest-pass-1"),
                "plugin": "caching_sha2_password" if db.MYSQL_TARGET else "", "dbs": ["honest_db"]}
        imp = db.importer([db.database("d1", "honest_db", db.local(path))], [user])
        imp.run()
        self.assertEqual(imp.report["errors"], 0, "\n".join(st.job_log(imp.jid)))
        self.assertEqual({t: db.rows("SELECT * FROM `%s` ORDER BY 1" % t, db="honest_db") for t in tables}, rows)
        own = "honest_user@localhost"
        triggers = ["trg_%s_after_%s" % (t, kind) for t in INDEXED for kind in ("insert", "update")]
        self.assertEqual(sorted(db.rows("SELECT TRIGGER_NAME, DEFINER FROM information_schema.TRIGGERS "
                                        "WHERE TRIGGER_SCHEMA='honest_db'")),
                         sorted([[name, own] for name in triggers + ["t_latin", "t_utf8"]]))
        self.assertEqual(db.rows("SELECT ROUTINE_NAME, DEFINER FROM information_schema.ROUTINES "
                                 "WHERE ROUTINE_SCHEMA='honest_db'"), [["add_row", own]])
        # As the user: the indexers' triggers fill their changelogs, the procedure's dynamic SQL
        # inserts a row, and both triggers of that table fill it.
        code, out, err = db.login("honest_user", "Honest-pass-1",
                                  "INSERT INTO catalog_product_entity VALUES (3, 'c'); "
                                  "UPDATE cataloginventory_stock_item SET v = 'z' WHERE entity_id = 1; CALL add_row(7); "
                                  "SELECT COUNT(*) FROM catalog_product_entity_cl; "
                                  "SELECT COUNT(*) FROM cataloginventory_stock_item_cl", db="honest_db")
        self.assertEqual((code, out.split()), (0, ["3", "3"]), err)
        self.assertEqual(db.rows("SELECT id, `caf\u00e9`, `gr\u00f6\u00dfe`, v FROM shop", db="honest_db"),
                         [["7", "cr\u00e8me", "42", "dynamic"]])
        self.assertEqual(db.loader_accounts(), [])


class KeptApartTest(unittest.TestCase):
    def test_values_that_the_source_keeps_apart_stay_apart(self):
        db.reset()
        st.reset_panel()
        source = ("CREATE TABLE names (id INT PRIMARY KEY, lv VARCHAR(16) COLLATE utf8mb4_uca1400_latvian_ai_ci UNIQUE, "
                  "ro VARCHAR(16) COLLATE utf8mb4_uca1400_romanian_as_cs UNIQUE, ko VARCHAR(8) COLLATE "
                  "utf8mb4_uca1400_ai_ci UNIQUE) DEFAULT CHARSET=utf8mb4;\n"
                  "INSERT INTO names VALUES (1, 'Kim', 'Şcoala', '가'), (2, 'Kym', 'Școala', '㉮');\n")
        lookups = ";\n".join("SELECT '%s', GROUP_CONCAT(id ORDER BY id) FROM names WHERE %s = '%s'" % (column, column, value)
                             for column, values in (("lv", ("Kim", "Kym")), ("ro", ("Şcoala", "Școala")),
                                                    ("ko", ("가", "㉮")))
                             for value in values) + ";\n"
        path = db.make_dump("apart_src", source, "/tmp/apart.sql")
        expected = db.source_rows(lookups, db="apart_src")
        db.source_sql("DROP DATABASE apart_src")
        self.assertEqual([row[1] for row in expected], ["1", "2"] * 3)
        imp = db.importer([db.database("d1", "apart_db", db.local(path))])
        imp.run()
        log = st.job_log(imp.jid)
        self.assertEqual(imp.report["errors"], 0, log)
        self.assertEqual(db.rows("SELECT COUNT(*) FROM names", db="apart_db"), [["2"]])
        self.assertEqual(db.rows(lookups, db="apart_db"), expected)
        # MySQL's order of the same rules makes the circled syllable equal to the plain one: loaded
        # again with the strict ones, that keep them apart.
        reloaded = ("WARN  Database apart_db: a unique key refused a row that the source holds, as this server's "
                    "collation makes equal symbols that the source keeps apart; loading it again with collations "
                    "that keep them apart, so its look-ups become case- and accent-sensitive")
        self.assertEqual(reloaded in log, db.MYSQL_TARGET, log)


class CaseRulesTest(unittest.TestCase):
    def test_a_case_insensitive_database_stays_case_insensitive(self):
        db.reset()
        st.reset_panel()
        source = ("CREATE TABLE wp_users (ID INT PRIMARY KEY, user_login VARCHAR(60) NOT NULL UNIQUE, "
                  "user_email VARCHAR(100), lv VARCHAR(16) COLLATE utf8mb4_uca1400_latvian_ai_ci UNIQUE) "
                  "DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;\n"
                  "CREATE TABLE wp_posts (ID INT PRIMARY KEY, post_title TEXT) DEFAULT CHARSET=utf8mb4 "
                  "COLLATE=utf8mb4_uca1400_ai_ci;\n"
                  "INSERT INTO wp_users VALUES (1, 'admin', 'bob@example.com', 'Kim'), (2, 'editor', 'ed@x.test', 'Kym');\n"
                  "INSERT INTO wp_posts VALUES (1, 'Hello World'), (2, 'Café');\n")
        lookups = ("SELECT 'email', GROUP_CONCAT(ID) FROM wp_users WHERE user_email='Bob@Example.com';\n"
                   "SELECT 'login', GROUP_CONCAT(ID) FROM wp_users WHERE user_login='ADMIN';\n"
                   "SELECT 'like', GROUP_CONCAT(ID) FROM wp_posts WHERE post_title LIKE '%hello%';\n"
                   "SELECT 'accent', GROUP_CONCAT(ID) FROM wp_posts WHERE post_title='cafe';\n"
                   "SELECT 'latvian', GROUP_CONCAT(ID ORDER BY ID) FROM wp_users WHERE lv IN ('Kim', 'kim');\n")
        path = db.make_dump("case_src", source, "/tmp/case.sql")
        expected = db.source_rows(lookups, db="case_src")
        db.source_sql("DROP DATABASE case_src")
        self.assertEqual([row[1] for row in expected], ["1", "1", "1", "2", "1"])
        imp = db.importer([db.database("d1", "case_db", db.local(path))])
        imp.run()
        log = st.job_log(imp.jid)
        self.assertEqual(imp.report["errors"], 0, log)
        self.assertEqual([l for l in log if "loading it again" in l], [])
        self.assertEqual(db.rows(lookups, db="case_db"), expected)
        # The unique key folds case as the source's did.
        code, out, err = standlib.mysql("INSERT INTO wp_users VALUES (3, 'ADMIN', 'a@x.test', 'Kum')", db="case_db")
        self.assertNotEqual(code, 0)
        self.assertIn("Duplicate entry", err)


class NamesInCaseTest(unittest.TestCase):
    def test_tables_that_differ_only_in_case_are_refused_where_the_server_reads_them_as_one(self):
        db.reset()
        st.reset_panel()
        source = ("CREATE TABLE Users (id INT PRIMARY KEY, name VARCHAR(20));\n"
                  "CREATE TABLE users (id INT PRIMARY KEY);\n"
                  "INSERT INTO Users VALUES (1, 'ann'), (2, 'bob');\nINSERT INTO users VALUES (7);\n")
        path = db.make_dump("twins_src", source, "/tmp/twins.sql")
        db.source_sql("DROP DATABASE twins_src")
        plain = db.make_dump("plain_src", "CREATE TABLE Orders (id INT PRIMARY KEY);\n"
                             "INSERT INTO Orders VALUES (1);\n", "/tmp/plain.sql")
        db.source_sql("DROP DATABASE plain_src")
        imp = db.importer([db.database("d1", "twins_db", db.local(path)), db.database("d2", "plain_db", db.local(plain))])
        imp.run()
        log = st.job_log(imp.jid)
        self.assertEqual([d["name"] for d in imp.report["databases"]], ["plain_db"] if db.MYSQL_TARGET
                         else ["twins_db", "plain_db"], log)
        self.assertEqual(db.rows("SELECT COUNT(*) FROM Orders", db="plain_db"), [["1"]])
        if not db.MYSQL_TARGET:
            # A server that keeps the names apart takes both.
            self.assertEqual(imp.report["errors"], 0, log)
            self.assertEqual(db.rows("SELECT COUNT(*) FROM Users UNION ALL SELECT COUNT(*) FROM users",
                                     db="twins_db"), [["2"], ["1"]])
            return
        self.assertEqual(imp.report["errors"], 1, log)
        self.assertIn("ERROR databases twins_db failed: database twins_db holds the tables Users and users, which "
                      "this server (lower_case_table_names=1) reads as one name", log)
        # Nothing of it is kept, and a later attempt does not take it for its own.
        self.assertEqual(db.rows("SHOW DATABASES LIKE 'twins_db'"), [])
        self.assertEqual(hc.read_json(imp.progress_file)["created_dbs"], [])


class ClientWithoutSandboxTest(unittest.TestCase):
    def test_a_current_mariadb_dump_imports_through_a_client_without_sandbox(self):
        # aaPanel's client as an older one has it: no --sandbox in its help, and refusing it.
        db.reset()
        st.reset_panel()
        real = hi.MYSQL + ".real"
        os.rename(hi.MYSQL, real)
        self.addCleanup(os.rename, real, hi.MYSQL)
        with open(hi.MYSQL, "w") as f:
            f.write('#!/bin/sh\nfor a in "$@"; do [ "$a" = --sandbox ] && { echo "unknown option --sandbox" >&2; exit 7; }; done\n'
                    '[ "$*" = --help ] && { "%s" --help | grep -v -e --sandbox; exit 0; }\nexec "%s" "$@"\n' % (real, real))
        os.chmod(hi.MYSQL, 0o755)
        self.addCleanup(os.unlink, hi.MYSQL)
        path = db.make_dump("sbx_src", "CREATE TABLE t (id INT PRIMARY KEY); INSERT INTO t VALUES (1), (2);", "/tmp/sbx.sql")
        db.source_sql("DROP DATABASE sbx_src")
        with open(path, "rb") as f:
            self.assertTrue(f.readline().startswith(b"/*M!999999\\- enable the sandbox mode"))
        jid = st.new_job()
        # A worker process of its own, which asks the client for its options afresh.
        worker = db.start_worker(jid, [db.database("d1", "sbx_db", db.local(path))])
        out, err = worker.communicate()
        self.assertEqual(worker.returncode, 0, err)
        self.assertIn("OK    Database sbx_db imported (1 tables, users: -)", st.job_log(jid))
        self.assertEqual(db.rows("SELECT id FROM sbx_db.t ORDER BY 1"), [["1"], ["2"]])


class HashClauseTest(unittest.TestCase):
    def test_each_server_gets_the_form_its_grammar_takes(self):
        native = db.native_hash("x")
        salted = b"$A$005$" + bytes(range(1, 21)) + b"A" * 43
        printable = b"$A$005$" + b"abcdefghij'\\klmnopqr" + b"B" * 43
        quoted = lambda plugin, text: " IDENTIFIED WITH `%s` AS '%s'" % (plugin, text)
        hexed = " IDENTIFIED WITH `caching_sha2_password` AS 0x" + salted.hex().upper()
        for server in ("5.7.44", "8.0.16", "8.0.17", "8.4.3", "9.7.4-2", "10.11.6-MariaDB", "10.3.39-MariaDB"):
            newer = not server.endswith("MariaDB") and server >= "8.0.17"
            cases = [("mysql_native_password", native.encode(), quoted("mysql_native_password", native)),
                     ("caching_sha2_password", printable,
                      quoted("caching_sha2_password", printable.decode().replace("\\", "\\\\").replace("'", "''"))),
                     ("caching_sha2_password", salted, hexed if newer else None)]
            for plugin, hash_, expected in cases:
                with self.subTest(server=server, hash=hash_):
                    self.assertEqual(hi._hash_clause(plugin, hash_, server), expected)


class CollationTest(unittest.TestCase):
    def test_each_uca1400_collation_keeps_its_distinctions(self):
        cases = [
            # The same case and accent rules, or the nearest stricter where MySQL has none.
            ("utf8mb4_uca1400_ai_ci", "8.0.36", "utf8mb4_0900_ai_ci"),
            ("utf8mb4_uca1400_nopad_ai_ci", "9.7.4-2", "utf8mb4_0900_ai_ci"),
            ("utf8mb4_uca1400_vietnamese_ai_ci", "8.0.36", "utf8mb4_vi_0900_ai_ci"),
            ("utf8mb4_uca1400_esperanto_ai_ci", "8.0.36", "utf8mb4_eo_0900_ai_ci"),
            ("utf8mb4_uca1400_ai_cs", "8.4.3", "utf8mb4_0900_as_cs"),
            ("utf8mb4_uca1400_spanish2_nopad_ai_cs", "8.0.36", "utf8mb4_es_trad_0900_as_cs"),
            # Stricter where MySQL's order of the same rules merges letters that the source keeps apart.
            ("utf8mb4_uca1400_latvian_ai_ci", "8.0.36", "utf8mb4_lv_0900_as_cs"),
            ("utf8mb4_uca1400_czech_ai_ci", "8.0.36", "utf8mb4_cs_0900_as_cs"),
            ("utf8mb4_uca1400_german2_ai_ci", "8.0.36", "utf8mb4_0900_bin"),
            ("utf8mb4_uca1400_swedish_ai_ci", "8.0.36", "utf8mb4_0900_bin"),
            ("utf8mb4_uca1400_persian_ai_ci", "8.0.36", "utf8mb4_0900_bin"),
            ("utf8mb4_uca1400_danish_ai_cs", "8.0.36", "utf8mb4_0900_bin"),
            ("utf8mb4_uca1400_sinhala_ai_ci", "8.0.36", "utf8mb4_0900_bin"),
            ("utf8mb4_uca1400_as_ci", "8.4.3", "utf8mb4_0900_bin"),
            ("utf8mb4_uca1400_as_cs", "8.4.3", "utf8mb4_0900_bin"),
            ("utf8mb4_uca1400_danish_as_ci", "8.0.36", "utf8mb4_0900_bin"),
            ("utf8mb3_uca1400_ai_ci", "8.0.36", "utf8mb3_bin"),
            ("utf8mb3_uca1400_nopad_ai_ci", "8.0.36", None),
            ("utf8mb4_uca1400_ai_ci", "5.7.44", "utf8mb4_bin"),
            ("utf8mb4_uca1400_as_cs", "10.11.6-MariaDB", "utf8mb4_uca1400_as_cs"),
            ("utf8mb4_uca1400_ai_ci", "10.6.18-MariaDB", "utf8mb4_bin"),
            ("utf8mb4_uca1400_nopad_as_ci", "10.6.18-MariaDB", "utf8mb4_nopad_bin"),
        ]
        for name, server, expected in cases:
            with self.subTest(name=name, server=server):
                self.assertEqual(hi._fitting_collation(name, server), expected)


# Each language's letters beyond a to z; its two-letter strings are weighed with every code point.
LETTERS = {
    "root": "", "croatian": "čćđšž", "czech": "áčďéěíňóřšťúůýž", "danish": "æøåé", "esperanto": "ĉĝĥĵŝŭ",
    "estonian": "šžõäöü", "german2": "äöüß", "hungarian": "áéíóöőúüű", "icelandic": "áðéíóúýþæö",
    "latvian": "āčēģīķļņšūž", "lithuanian": "ąčęėįšųūž", "polish": "ąćęłńóśźż", "romanian": "ăâîșțşţ",
    "roman": "", "slovak": "áäčďéíĺľňóôŕšťúýž", "slovenian": "čšž", "spanish": "ñ", "spanish2": "ñ",
    "swedish": "åäöüéæø", "turkish": "çğıöşü", "vietnamese": "ăâđêôơư", "persian": "", "sinhala": "",
}
UCA1400 = re.compile(r"utf8mb4_uca1400_(?:([a-z]+2?)_)?a[is]_c[is]$")


def probes(recursion):
    """The probe table's statements: every code point of the BMP but the surrogates (language
    ''), and each language's two-letter strings, lower and upper case. `recursion`: the server's
    setting that lets its recursion go that far."""
    sql = ("SET SESSION %s=70000;\n" % recursion +
           "DROP DATABASE IF EXISTS weigh; CREATE DATABASE weigh; CREATE TABLE weigh.p (id INT PRIMARY KEY, "
           "lang VARCHAR(16), s VARCHAR(2) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin) ENGINE=MEMORY;\n"
           "INSERT INTO weigh.p WITH RECURSIVE n(cp) AS (SELECT 0 UNION ALL SELECT cp + 1 FROM n WHERE cp < 65535) "
           "SELECT cp, '', CONVERT(CHAR(cp USING utf32) USING utf8mb4) FROM n WHERE cp NOT BETWEEN 55296 AND 57343;\n")
    values, number = [], 70000
    for lang, extra in LETTERS.items():
        base = "abcdefghijklmnopqrstuvwxyz" + extra
        letters = sorted(set(base + base.upper()))
        for a in letters:
            for b in letters:
                values.append("(%d,'%s','%s')" % (number, lang, a + b))
                number += 1
    return sql + "INSERT INTO weigh.p VALUES " + ",".join(values) + ";\n"


def classes(run, collations):
    """{collation: {probe id: the least id of its class}} for the probes of each collation's
    language, as the server that `run` reaches weighs them; ids alone in their class are left out."""
    query = "SET SESSION group_concat_max_len=1000000000;\n"
    for number, (collation, lang) in enumerate(collations):
        query += ("SELECT %d, GROUP_CONCAT(id) FROM weigh.p WHERE lang IN ('', '%s') "
                  "GROUP BY WEIGHT_STRING(s COLLATE %s) HAVING COUNT(*) > 1;\n" % (number, lang, collation))
    found = [{} for _ in collations]
    for line in run(query).splitlines():
        number, ids = line.split("\t")
        ids = [int(i) for i in ids.split(",")]
        for i in ids:
            found[int(number)][i] = min(ids)
    return dict(zip(collations, found))


@unittest.skipUnless(db.MYSQL_TARGET, "weighs MariaDB's collations against MySQL's")
class WeighingTest(unittest.TestCase):
    def test_no_mapped_collation_makes_equal_what_its_source_keeps_apart(self):
        version = db.sql("SELECT VERSION()").strip()
        names = [n for (n,) in db.source_rows(
            "SELECT FULL_COLLATION_NAME FROM information_schema.COLLATION_CHARACTER_SET_APPLICABILITY "
            "WHERE FULL_COLLATION_NAME LIKE 'utf8mb4\\_uca1400\\_%' AND FULL_COLLATION_NAME NOT LIKE '%nopad%'")]
        # The NO PAD ones weigh strings without trailing spaces as their PAD ones do.
        mapped = {}
        for name in names:
            lang = UCA1400.match(name).group(1) or "root"
            mapped[(name, lang)] = (hi._fitting_collation(name, version), lang)
        self.assertEqual(set(lang for _, lang in mapped), set(LETTERS))
        result = {}
        threads = [threading.Thread(target=lambda: result.update(
                       target=(db.sql(probes("cte_max_recursion_depth")), classes(db.sql, sorted(set(mapped.values())))))),
                   threading.Thread(target=lambda: result.update(
                       source=(db.source_sql(probes("max_recursive_iterations")),
                               classes(db.source_sql, sorted(mapped)))))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.addCleanup(db.source_sql, "DROP DATABASE weigh")
        self.addCleanup(db.sql, "DROP DATABASE weigh")
        target, source = result["target"][1], result["source"][1]
        strings = dict((int(i), bytes.fromhex(s).decode()) for i, s in db.rows("SELECT id, HEX(s) FROM weigh.p"))
        letters, symbols = {}, {}
        for key, target_key in mapped.items():
            # A class of the target must lie in one class of the source, but for symbols that it
            # merges with letters or other symbols.
            theirs, ours = target[target_key], source[key]
            for member, least in theirs.items():
                if ours.get(member, member) != ours.get(least, least):
                    pair = (strings[least], strings[member])
                    found = letters if all(letter_or_digit(c) for c in "".join(pair)) else symbols
                    found.setdefault("%s -> %s" % (key[0], target_key[0]), []).append(pair)
        self.maxDiff = None
        self.assertEqual({k: v[:3] for k, v in letters.items()}, {})
        # Only the circled Hangul merge with their syllables (U+326E to U+327B, and U+327E).
        self.assertEqual(set(c for pairs in symbols.values() for pair in pairs for c in "".join(pair)
                             if not letter_or_digit(c)), set(chr(c) for c in list(range(0x326E, 0x327C)) + [0x327E]),
                         symbols)
        # The judgement still sees letters that a mapping merges: Latvian's I and Y in MySQL's
        # Latvian order of the same rules.
        control = classes(db.sql, [("utf8mb4_lv_0900_ai_ci", "latvian")])[("utf8mb4_lv_0900_ai_ci", "latvian")]
        latvian = source[("utf8mb4_uca1400_latvian_ai_ci", "latvian")]
        merged = [(strings[least], strings[member]) for member, least in control.items()
                  if latvian.get(member, member) != latvian.get(least, least)]
        self.assertIn({"i", "y"}, [{a.lower(), b.lower()} for a, b in merged])


def letter_or_digit(c):
    """A letter, one of the marks that combine with letters, or a digit."""
    return unicodedata.category(c)[0] in "LMN"

if __name__ == "__main__":
    unittest.main()
