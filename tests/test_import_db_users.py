"""MySQL users of the imported databases: source hashes kept, generated passwords on both hosts,
accounts that exist already, reserved accounts, secrets kept out of the log, and the password
generator."""
import os
import string
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "import"))

import hx_import as hi  # noqa: E402
import import_stand as st  # noqa: E402
import db_stand as db  # noqa: E402

ALPHABET = set(string.ascii_letters + string.digits)
EMPTY_DUMP = "CREATE TABLE t (id INT);\n"


class GeneratedPasswordTest(unittest.TestCase):
    def test_length_and_alphabet(self):
        for args, length in (((), 20), ((8,), 8), ((0,), 0)):
            with self.subTest(args=args):
                words = [hi._pw(*args) for _ in range(50)]
                self.assertTrue(all(len(w) == length and set(w) <= ALPHABET for w in words))
        self.assertEqual(len(hi._pw(n=5)), 5)
        # Every character of the alphabet turns up, and no two passwords repeat.
        many = [hi._pw() for _ in range(200)]
        self.assertEqual(set("".join(many)), ALPHABET)
        self.assertEqual(len(set(many)), 200)


class MysqlClientTest(unittest.TestCase):
    def setUp(self):
        db.reset()

    def test_statements_and_password_from_panel(self):
        imp = db.importer([])
        self.assertEqual(list(imp.mysql_env()), ["MYSQL_PWD"])
        self.assertEqual(imp.mysql("select 1"), (0, "1\n", ""))
        db.sql("CREATE DATABASE empty_db")
        code, out, err = imp.mysql("select count(*) from information_schema.tables where table_schema=database()",
                                   db="empty_db")
        self.assertEqual((code, out.strip()), (0, "0"))
        self.assertEqual(imp.mysql("select database()", db="")[1].strip(), "NULL")
        # The name is the database's, never an option of the client.
        db.sql("CREATE DATABASE `-dash`")
        self.assertEqual(imp.mysql("select database()", db="-dash")[:2], (0, "-dash\n"))
        code, out, err = imp.mysql("selec 1")
        self.assertNotEqual(code, 0)
        self.assertIn("error in your SQL syntax", err)
        self.assertEqual(imp.mysql("select 'on stdin'", stdin=True)[:2], (0, "on stdin\n"))
        # The password is read anew for every statement.
        import public
        public.M("config").where("id=?", (1,)).setField("mysql_root", "wrong")
        try:
            code, out, err = imp.mysql("select 1")
            self.assertNotEqual(code, 0)
            self.assertIn("Access denied", err)
        finally:
            public.M("config").where("id=?", (1,)).setField("mysql_root", db.standlib.target_mysql_root_password())


class EnsureUserTest(unittest.TestCase):
    def setUp(self):
        db.reset()

    def test_source_hash_and_new_passwords(self):
        users = [
            {"user": "keeps_hash", "hash": db.native_hash("Src-pass1"), "plugin": "caching_sha2_password",
             "dbs": ["d"]},
            {"user": "sha_user", "hash": "$A$005$" + "x" * 60, "plugin": "caching_sha2_password", "dbs": ["d"]},
            {"user": "short_hash", "hash": "*" + "A" * 39, "dbs": ["d"]},
            {"user": "odd_hash", "hash": "*" + "G" * 40, "dbs": ["d"]},
            {"user": "no_hash", "dbs": ["d"]},
        ]
        imp = db.importer([], users)
        for u in users + users[:1]:
            imp.ensure_user(u)
        self.assertEqual(imp._users_done, {"keeps_hash", "sha_user", "short_hash", "odd_hash", "no_hash"})
        # The source's own password logs in, on both accounts.
        self.assertEqual(db.login("keeps_hash", "Src-pass1")[1].strip(), "keeps_hash@localhost")
        self.assertEqual(set(db.auth_strings("keeps_hash").values()), {db.native_hash("Src-pass1")})
        passwords = {p["user"]: p["password"] for p in imp.report["passwords"]}
        self.assertEqual(sorted(passwords), ["no_hash", "odd_hash", "sha_user", "short_hash"])
        self.assertTrue(all(p["type"] == "mysql" for p in imp.report["passwords"]))
        for user, password in passwords.items():
            with self.subTest(user=user):
                self.assertEqual(db.login(user, password)[0], 0)
                self.assertEqual(db.auth_strings(user), {"localhost": db.native_hash(password),
                                                         "127.0.0.1": db.native_hash(password)})
        log = st.job_log(imp.jid)
        self.assertEqual(log, [
            "MySQL user keeps_hash created with its original password",
            "WARN  MySQL user sha_user: original password hash (caching_sha2_password) cannot be reused, "
            "NEW password set (see report). Update the app config.",
            "WARN  MySQL user short_hash: original password hash (mysql_native_password) cannot be reused, "
            "NEW password set (see report). Update the app config.",
            # Not the native form, so never put in a statement: no warning of the server's.
            "WARN  MySQL user odd_hash: original password hash (mysql_native_password) cannot be reused, "
            "NEW password set (see report). Update the app config.",
            "WARN  MySQL user no_hash: original password hash (mysql_native_password) cannot be reused, "
            "NEW password set (see report). Update the app config.",
        ])
        self.assertEqual(imp.report["warnings"], 4)
        # A later run finds them and keeps them.
        again = db.importer([], users, jid=imp.jid)
        again.ensure_user(users[4])
        self.assertEqual(st.job_log(imp.jid)[-1], "WARN  MySQL user no_hash already exists, kept as is")
        # The job's later reports still list the passwords the first one set.
        self.assertEqual(again.report["passwords"], imp.report["passwords"])

    def test_one_password_for_both_hosts(self):
        # The server takes the hash for localhost and refuses it for 127.0.0.1.
        db.StandInClient(self, [{"match": r"(?m)^CREATE USER '[^']*'@'127\.0\.0\.1' IDENTIFIED WITH",
                                 "error": "ERROR 1372 (HY000): hash refused"}])
        u = {"user": "half_hash", "hash": db.native_hash("Src-pass1"), "dbs": ["d"]}
        imp = db.importer([], [u])
        imp.ensure_user(u)
        [entry] = imp.report["passwords"]
        new = entry["password"]
        self.assertEqual(db.auth_strings("half_hash"), {"localhost": db.native_hash(new),
                                                        "127.0.0.1": db.native_hash(new)})
        self.assertEqual(db.login("half_hash", new)[0], 0)
        self.assertNotEqual(db.login("half_hash", "Src-pass1")[0], 0)
        self.assertEqual(st.job_log(imp.jid)[0], "WARN  MySQL user half_hash: ERROR 1372 (HY000): hash refused")

    def test_names_with_quotes_and_backslashes(self):
        # Also where the server reads a backslash as a plain character in every session it starts.
        mode = db.sql("SELECT @@GLOBAL.sql_mode").strip()
        self.addCleanup(db.sql, "SET GLOBAL sql_mode='%s'" % mode)
        for global_mode in (mode, "NO_BACKSLASH_ESCAPES," + mode):
            db.sql("SET GLOBAL sql_mode='%s'" % global_mode)
            for name in ("o'brien", "back\\slash", "semi;colon", "x\\' OR 1=1 --"):
                with self.subTest(name=name, mode=global_mode):
                    db.reset()
                    u = {"user": name, "hash": db.native_hash("pw-" + str(len(name))), "dbs": ["d"]}
                    imp = db.importer([], [u])
                    imp.ensure_user(u)
                    self.assertEqual(db.login(name, "pw-" + str(len(name)))[0], 0, st.job_log(imp.jid))
                    self.assertEqual(db.rows("SELECT HEX(User), Host FROM mysql.user WHERE User NOT IN "
                                             "('root', 'mariadb.sys', 'mysql', 'PUBLIC', '') ORDER BY 2"),
                                     [[name.encode().hex().upper(), "127.0.0.1"],
                                      [name.encode().hex().upper(), "localhost"]])

    def test_no_secret_in_log_or_error(self):
        # A client error that quotes the statement back, as a syntax error does.
        db.StandInClient(self, [{"match": r"(?m)^(CREATE|ALTER) USER", "error": "ERROR 1064 (42000) at line 1: "
                                 "You have an error in your SQL syntax", "echo": True}])
        source_hash = db.native_hash("Src-pass1")
        u = {"user": "secretive", "hash": source_hash, "dbs": ["d"]}
        imp = db.importer([], [u])
        with self.assertRaises(Exception) as caught:
            imp.ensure_user(u)
        message = str(caught.exception)
        self.assertTrue(message.startswith("cannot create MySQL user secretive: ERROR 1064"), message)
        with open(st.hc.job_dir(imp.jid) + "/job.log") as f:
            log = f.read()
        self.assertIn("You have an error in your SQL syntax", log)
        self.assertNotIn(source_hash, log + message)
        self.assertNotIn("IDENTIFIED", log + message)
        self.assertEqual(imp.report["passwords"], [])


class ExistingAccountsTest(unittest.TestCase):
    """What a database's users are granted when their accounts exist already."""

    def setUp(self):
        db.reset()
        st.reset_panel()
        self.dump = db.write_dump("/tmp/users_dump.sql", EMPTY_DUMP)

    def grants_on(self, name):
        return sorted(user + "@" + host for user, host in
                      db.rows("SELECT User, Host FROM mysql.db WHERE Db='%s'" % name.replace("_", "\\_")))

    def test_accounts_not_made_by_this_import(self):
        same = db.native_hash("Same-pass1")
        db.sql("CREATE USER 'theirs'@'localhost' IDENTIFIED BY 'Their-pass1';"
               "CREATE USER 'same_hash'@'localhost' IDENTIFIED BY 'Same-pass1'")
        before = db.server_state()
        users = [{"user": "theirs", "hash": db.native_hash("Other-pass1"), "dbs": ["shop_db"]},
                 {"user": "same_hash", "hash": same, "dbs": ["shop_db"]},
                 {"user": "root", "hash": db.native_hash("x"), "dbs": ["shop_db"]},
                 {"user": "mysql.anything", "dbs": ["shop_db"]},
                 {"user": "debian-sys-maint", "dbs": ["shop_db"]}]
        imp = db.importer([db.database("d1", "shop_db", db.local(self.dump))], users)
        imp.run()
        self.assertEqual(imp.report["errors"], 0, st.job_log(imp.jid))
        # Only the account holding the source's hash is granted; none is changed or created.
        self.assertEqual(self.grants_on("shop_db"), ["same_hash@localhost"])
        self.assertEqual(db.server_state()["users"], before["users"])
        self.assertEqual(imp.report["databases"], [{"name": "shop_db", "tables": "1", "users": ["same_hash"],
                                                    "shared_users": ["same_hash"]}])
        log = st.job_log(imp.jid)
        self.assertIn("WARN  MySQL user theirs already exists on this server and was not created by this import: "
                      "kept as is and granted nothing", log)
        self.assertIn("WARN  MySQL user same_hash already exists on this server with the source's password (an "
                      "earlier import of this account, or another job's): shared, kept as is, and granted its "
                      "databases here only once they have loaded", log)
        for name in ("root", "mysql.anything", "debian-sys-maint"):
            self.assertIn("WARN  MySQL user %s is a reserved account of this server, not imported" % name, log)

    def test_accounts_of_an_earlier_attempt_are_granted(self):
        u = {"user": "shop_user", "dbs": ["first_db", "second_db"]}
        dbs = [db.database("d1", "first_db", db.local(self.dump)), db.database("d2", "second_db", db.local(self.dump))]
        imp = db.importer(dbs[:1], [u])
        imp.run()
        again = db.importer(dbs, [u], jid=imp.jid)
        again.run()
        self.assertEqual(self.grants_on("second_db"), ["shop_user@127.0.0.1", "shop_user@localhost"])
        self.assertEqual(again.report["databases"][0]["users"], ["shop_user"])

    def test_failed_user_is_not_granted(self):
        db.StandInClient(self, [{"match": r"(?m)^CREATE USER 'broken'", "error": "ERROR 1470 (HY000): refused"}])
        u = {"user": "broken", "dbs": ["first_db", "second_db"]}
        good = {"user": "fine", "hash": db.native_hash("Fine-pass1"), "dbs": ["second_db"]}
        dbs = [db.database("d1", "first_db", db.local(self.dump)), db.database("d2", "second_db", db.local(self.dump))]
        imp = db.importer(dbs, [u, good])
        imp.run()
        log = st.job_log(imp.jid)
        self.assertIn("ERROR databases first_db failed: cannot create MySQL user broken: ERROR 1470 (HY000): refused",
                      log)
        self.assertEqual(imp.report["databases"], [{"name": "second_db", "tables": "1", "users": ["fine"]}])
        self.assertEqual(self.grants_on("second_db"), ["fine@127.0.0.1", "fine@localhost"])
        self.assertEqual(db.auth_strings("broken"), {})
        self.assertEqual(imp.report["passwords"], [])
        import public
        self.assertEqual(public.M("databases").where("name=?", ("second_db",)).getField("username"), "fine")


if __name__ == "__main__":
    unittest.main()
