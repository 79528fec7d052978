"""The mailbox import into the stand's BillionMail: a mailbox that logs in to Dovecot with its
source password and holds its mail, copied locally or from the source over SSH; adopted default
boxes, skips, refused names, and the retry of a half-done mailbox."""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "import"))

import hx_common as hc  # noqa: E402
import hx_import as hi  # noqa: E402
import hx_maildns  # noqa: E402
import import_stand as st  # noqa: E402
import standlib  # noqa: E402
import billionmail_stand as bms  # noqa: E402

STAND = None
MAILDIR = {"cur/1700000000.M1.src:2,S": "Subject: one\n\nfirst\n",
           "new/1700000001.M2.src": "Subject: two\n\nsecond\n",
           ".Sent/cur/1700000002.M3.src:2,S": "Subject: sent\n\nthird\n",
           "dovecot.index.log": "source index", "maildirsize": "1 1\n", "courierimapuiddb": "x"}
COPIED = ["cur/1700000000.M1.src:2,S", "new/1700000001.M2.src", ".Sent/cur/1700000002.M3.src:2,S"]


def setUpModule():
    global STAND
    STAND = bms.BillionMailStand()
    try:
        STAND.start()
    except BaseException:
        STAND.stop()
        raise


def tearDownModule():
    STAND.stop()


def crypt_hash(password):
    return subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password + "\n", check=True,
                          stdout=subprocess.PIPE, universal_newlines=True).stdout.strip()


def box(address, key="m1", **fields):
    user, domain = address.split("@")
    entry = {"key": key, "address": address, "user": user, "domain": domain, "hash": "", "password": "",
             "quota_mb": 0, "size_mb": 3, "src": "", "mode": "local"}
    entry.update(fields)
    return entry


class MailTestCase(unittest.TestCase):
    def setUp(self):
        STAND.psql("delete from mailbox; delete from domain;")
        shutil.rmtree(bms.VMAIL, ignore_errors=True)
        os.makedirs(bms.VMAIL)
        STAND.clear_api_requests()
        bms.docker_mode("running")
        self.path = os.environ["PATH"]
        self.addCleanup(os.environ.__setitem__, "PATH", self.path)
        self.src = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.src)

    def maildir(self, top):
        st.write_tree(top, MAILDIR)
        return top

    def importer(self, boxes, jid=None):
        m = {"source": "cpanel", "mailboxes": list(boxes)}
        return hi.Importer(jid or st.new_job(), m, {"mailboxes": [b["key"] for b in boxes]}, {})

    def mail_dir(self, address):
        user, domain = address.split("@")
        return os.path.join(bms.VMAIL, domain, user)

    def assert_mail(self, address):
        directory = self.mail_dir(address)
        for rel in COPIED:
            self.assertTrue(os.path.isfile(os.path.join(directory, rel)), rel)
        # The source's own index and quota files stay behind (Dovecot may write its own).
        for rel in ("dovecot.index.log", "maildirsize", "courierimapuiddb"):
            path = os.path.join(directory, rel)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    self.assertNotEqual(f.read(), MAILDIR[rel].encode(), rel)
        for sub in ("cur", "new", "tmp"):
            self.assertTrue(os.path.isdir(os.path.join(directory, sub)))
        self.assertEqual((os.stat(directory).st_uid, os.stat(directory).st_gid), (150, 8))

    def rsync_stand_in(self, script):
        """Puts an rsync that runs the shell `script` first on the PATH, until the test ends."""
        bin_dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, bin_dir)
        with open(os.path.join(bin_dir, "rsync"), "w") as f:
            f.write("#!/bin/sh\n" + script)
        os.chmod(os.path.join(bin_dir, "rsync"), 0o755)
        os.environ["PATH"] = bin_dir + os.pathsep + self.path

    def real_rsync(self):
        return shutil.which("rsync", path=self.path)

    def fake_rsync(self, code, message):
        self.rsync_stand_in("echo '%s' >&2\nexit %d\n" % (message, code))

    def rsync_adding(self, options):
        """The real rsync with `options` put in just before "--", after the import's own, which
        they undo."""
        self.rsync_stand_in('for a do shift; [ "$a" = -- ] && set -- "$@" %s; set -- "$@" "$a"; done\n'
                            'exec %s "$@"\n' % (options, self.real_rsync()))


class MailboxImportTest(MailTestCase):
    def test_local_mailbox_logs_in_with_its_source_password_and_holds_its_mail(self):
        b = box("info@shop.test", hash=crypt_hash("Mail-Pass 1"), src=self.maildir(self.src + "/info") + "//")
        imp = self.importer([b])
        # The module function is the class's method.
        self.assertIs(getattr(hi.Importer.do_mailbox, "__func__", hi.Importer.do_mailbox), hi._do_mailbox)
        self.assertIsNone(hi._do_mailbox(imp, b))
        self.assertTrue(STAND.doveadm_auth("info@shop.test", "Mail-Pass 1"))
        self.assertFalse(STAND.doveadm_auth("info@shop.test", "wrong"))
        self.assert_mail("info@shop.test")
        self.assertEqual(st.job_log(imp.jid), ["Mail domain shop.test added to the mail server",
                                               "info@shop.test: copying mail (3 MB) ...",
                                               "OK    Mailbox info@shop.test imported with its original password"])
        self.assertEqual(imp.report["mail"], [{"address": "info@shop.test", "password": "original"}])
        self.assertEqual(imp.report["passwords"], [])
        self.assertEqual(hc.read_json(imp.progress_file)["bm_new_domains"], ["shop.test"])
        self.assertIsInstance(imp._bm, hx_maildns.BillionMail)

    def test_source_path_with_nul_fails_its_mailbox_alone(self):
        bad = box("a@shop.test", src=self.maildir(self.src + "/a") + "\0/../b")
        good = box("b@shop.test", key="m2", src=self.maildir(self.src + "/b"))
        imp = self.importer([bad, good])
        imp.run()
        log = st.job_log(imp.jid)
        errors = [line for line in log if line.startswith("ERROR")]
        self.assertEqual(len(errors), 1, log)
        self.assertRegex(errors[0], r"^ERROR mailboxes a@shop\.test failed: copy_receiver: argument \d+ holds a NUL byte$")
        self.assertEqual([m["address"] for m in imp.report["mail"]], ["b@shop.test"])
        self.assertEqual(imp.progress["done"], ["mailboxes:m2"])
        self.assert_mail("b@shop.test")

    def test_remote_copy_from_the_source(self):
        maildir = "/var/qmail/mailnames/shop.test/sales/Maildir"
        self.maildir(standlib.source_path(maildir))
        self.addCleanup(standlib.source_sh, "rm -rf /var/qmail")
        src = standlib.source()
        b = box("sales@shop.test", password="Sales Pass 2", src=maildir, mode="remote", size_mb=None)
        imp = self.importer([b])
        imp.remote = hc.Remote(src.host, src.port, src.user, src.password)
        imp.do_mailbox(b)
        self.assertTrue(STAND.doveadm_auth("sales@shop.test", "Sales Pass 2"))
        self.assert_mail("sales@shop.test")
        self.assertIn("sales@shop.test: copying mail (None MB) ...", st.job_log(imp.jid))

        # Without a connection to the source the mail cannot be fetched.
        b2 = box("other@shop.test", key="m2", src=maildir, mode="remote")
        with self.assertRaises(Exception) as caught:
            self.importer([b2]).do_mailbox(b2)
        self.assertIn("no connection", str(caught.exception))

    def test_new_password_without_mail(self):
        b = box("new@shop.test")
        del b["size_mb"]
        imp = self.importer([b])
        imp.do_mailbox(b)
        [entry] = imp.report["passwords"]
        self.assertEqual(list(entry), ["type", "user", "password"])
        self.assertEqual((entry["type"], entry["user"]), ("mailbox", "new@shop.test"))
        self.assertTrue(STAND.doveadm_auth("new@shop.test", entry["password"]))
        self.assertEqual(imp.report["mail"], [{"address": "new@shop.test", "password": "new"}])
        self.assertEqual(st.job_log(imp.jid)[1:], [
            "WARN  Mailbox new@shop.test imported with a NEW password (the original could not be read)"])
        for sub in ("cur", "new", "tmp"):
            self.assertTrue(os.path.isdir(os.path.join(self.mail_dir("new@shop.test"), sub)))

    def test_existing_boxes_adopted_only_in_domains_of_this_job(self):
        # A domain the mail server had: even its postmaster is left alone.
        imp = self.importer([])
        bm = hx_maildns.BillionMail()
        bm.add_domain("old.test")
        b = box("postmaster@old.test", hash=crypt_hash("Pm-1"))
        imp.do_mailbox(b)
        self.assertEqual(st.job_log(imp.jid),
                         ["WARN  Mailbox postmaster@old.test already exists on the mail server, skipped"])
        self.assertFalse(STAND.doveadm_auth("postmaster@old.test", "Pm-1"))

        # A domain this job added: its postmaster is adopted, a box made by someone else is not.
        boxes = [box("postmaster@shop.test", hash=crypt_hash("Pm-2"), src=self.maildir(self.src + "/pm")),
                 box("info@shop.test", key="m2", hash=crypt_hash("Info-2"))]
        imp = self.importer(boxes)
        imp.do_mailbox(boxes[0])
        bm.add_mailbox(box("info@shop.test"))
        imp.do_mailbox(boxes[1])
        self.assertTrue(STAND.doveadm_auth("postmaster@shop.test", "Pm-2"))
        self.assert_mail("postmaster@shop.test")
        self.assertFalse(STAND.doveadm_auth("info@shop.test", "Info-2"))
        self.assertEqual(st.job_log(imp.jid), [
            "Mail domain shop.test added to the mail server",
            "postmaster@shop.test: copying mail (3 MB) ...",
            "OK    Mailbox postmaster@shop.test imported with its original password",
            "WARN  Mailbox info@shop.test already exists on the mail server, skipped"])
        self.assertEqual(imp.report["mail"], [{"address": "postmaster@shop.test", "password": "original"}])

    def test_two_boxes_of_a_new_domain(self):
        boxes = [box("a@two.test"), box("b@two.test", key="m2")]
        imp = self.importer(boxes)
        imp.run()
        self.assertEqual(imp.progress["bm_new_domains"], ["two.test"])
        self.assertEqual(st.job_log(imp.jid).count("Mail domain two.test added to the mail server"), 1)
        self.assertEqual([m["address"] for m in imp.report["mail"]], ["a@two.test", "b@two.test"])
        self.assertEqual(imp.progress["done"], ["mailboxes:m1", "mailboxes:m2"])

    def test_refused_names_touch_nothing(self):
        for field, value in (("domain", "../etc"), ("domain", ""), ("domain", ".."), ("user", "a/b"),
                             ("user", "."), ("user", "x\0y"), ("domain", "shop.test\nevil.test"),
                             ("user", "x\ry"), ("user", "x\x01y"), ("domain", "shop.test\x7f"),
                             ("address", "x@shop.test\n[12:00:00] OK    forged")):
            with self.subTest(field=field, value=value):
                STAND.clear_api_requests()
                b = box("x@shop.test")
                b[field] = value
                imp = self.importer([b])
                with self.assertRaises(Exception) as caught:
                    imp.do_mailbox(b)
                self.assertIn("its address holds a control character" if field == "address"
                              else "its %s %r cannot name a mail directory" % (field, value), str(caught.exception))
                self.assertEqual(STAND.api_requests(), [])
                self.assertEqual(os.listdir(bms.VMAIL), [])

    def test_mail_server_not_ready(self):
        b = box("info@shop.test")
        bms.docker_mode("fail")
        imp = self.importer([b])
        with self.assertRaises(Exception) as caught:
            imp.do_mailbox(b)
        self.assertEqual(str(caught.exception),
                         "The mail server (BillionMail) is installed but not running. Start it from aaPanel's Mail menu.")
        self.assertIsNone(imp._bm)
        bms.docker_mode("running")
        os.rename(bms.ENV_FILE, bms.ENV_FILE + ".away")
        self.addCleanup(os.rename, bms.ENV_FILE + ".away", bms.ENV_FILE)
        with self.assertRaises(Exception) as caught:
            imp.do_mailbox(b)
        self.assertEqual(str(caught.exception), "The mail server is not installed. Install it from aaPanel's Mail "
                                                "menu (BillionMail), then scan again.")
        self.assertIsNone(imp._bm)


class MailCopyTest(MailTestCase):
    def test_partial_copies_pass_quietly(self):
        for code in (23, 24):
            with self.subTest(code=code):
                STAND.psql("delete from mailbox; delete from domain;")
                self.fake_rsync(code, "some files vanished")
                b = box("info@shop.test", src=self.src)
                imp = self.importer([b])
                imp.do_mailbox(b)
                self.assertEqual(imp.report["warnings"], 1)  # the new password only
                self.assertEqual(len(imp.report["mail"]), 1)

    def test_failed_copy_fails_the_item_and_the_retry_finishes_the_mailbox(self):
        b = box("info@shop.test", hash=crypt_hash("Mail-Pass 3"), src=self.maildir(self.src + "/info"))
        self.fake_rsync(12, "rsync: connection unexpectedly closed " + "x" * 400)
        imp = self.importer([b])
        imp.run()
        log = st.job_log(imp.jid)
        self.assertTrue(log[2].startswith("ERROR mailboxes info@shop.test failed: info@shop.test: mail copy failed "
                                          "(rsync exit code 12): "), log[2])
        self.assertTrue(log[2].endswith("x" * 250), log[2])
        self.assertEqual((imp.report["mail"], imp.progress["done"]), ([], []))
        self.assertEqual(imp.progress["bm_new_mailboxes"], ["info@shop.test"])

        os.environ["PATH"] = self.path
        again = hi.Importer(imp.jid, imp.m, imp.sel, {})
        again.run()
        self.assertEqual(again.report["errors"], 0)
        self.assertEqual(again.report["mail"], [{"address": "info@shop.test", "password": "original"}])
        self.assertEqual(again.progress["done"], ["mailboxes:m1"])
        self.assertTrue(STAND.doveadm_auth("info@shop.test", "Mail-Pass 3"))
        self.assert_mail("info@shop.test")

    def test_a_copy_past_the_mailboxs_budget_fails_it_by_name(self):
        # The scan measured 3 MB; the mailbox holds 80 MB of mail by now. Its budget is 67 MB.
        top = self.maildir(self.src + "/info")
        with open(top + "/cur/big:2,S", "wb") as f:
            for _ in range(80):
                f.write(os.urandom(1 << 20))
        b = box("info@shop.test", hash=crypt_hash("Mail-Pass 5"), src=top)
        imp = self.importer([b])
        imp.run()
        self.assertIn("ERROR mailboxes info@shop.test failed: copy of the mailbox info@shop.test stopped: it grew "
                      "past 67 MB, the scan measured 3 MB", st.job_log(imp.jid))
        self.assertEqual(imp.report["mail"], [])

    def test_retry_of_a_box_with_a_new_password_reports_the_password(self):
        b = box("info@shop.test", src=self.src)
        self.fake_rsync(1, "rsync: syntax or usage error")
        imp = self.importer([b])
        imp.run()
        # The box logs in with its new password from the moment it is made, copied or not.
        [first] = imp.report["passwords"]
        self.assertTrue(STAND.doveadm_auth("info@shop.test", first["password"]))
        os.environ["PATH"] = self.path
        again = hi.Importer(imp.jid, imp.m, imp.sel, {})
        again.run()
        # The retry's password replaces the first one's entry.
        [entry] = again.report["passwords"]
        self.assertTrue(STAND.doveadm_auth("info@shop.test", entry["password"]))
        self.assertEqual(again.report["mail"], [{"address": "info@shop.test", "password": "new"}])

    def test_new_passwords_of_every_attempt_stay_listed(self):
        # The first attempt gives one box a new password and fails the copy of the other's mail;
        # the second finishes that box with a password of its own and is cut short before its
        # report: the kept list, the next report and the poll hold the passwords of both.
        one, two = box("one@shop.test"), box("two@shop.test", key="m2", src=self.src)
        self.fake_rsync(1, "rsync: syntax or usage error")
        imp = self.importer([one, two])
        imp.run()
        self.assertEqual(imp.report["errors"], 1, st.job_log(imp.jid))
        hc.write_json(hc.job_dir(imp.jid) + "/report.json", imp.report, secret=True)
        os.environ["PATH"] = self.path
        again = hi.Importer(imp.jid, imp.m, imp.sel, {})
        again.run()
        self.assertEqual(again.report["errors"], 0, st.job_log(imp.jid))
        first = {p["user"]: p["password"] for p in imp.report["passwords"]}
        passwords = {p["user"]: p["password"] for p in again.report["passwords"]}
        self.assertEqual(sorted(passwords), ["one@shop.test", "two@shop.test"])
        self.assertEqual(passwords["one@shop.test"], first["one@shop.test"])
        self.assertNotEqual(passwords["two@shop.test"], first["two@shop.test"])
        for address, password in passwords.items():
            with self.subTest(address=address):
                self.assertTrue(STAND.doveadm_auth(address, password))
        kept = hc.job_dir(imp.jid) + "/passwords.json"
        self.assertEqual(hc.read_json(kept), again.report["passwords"])
        self.assertEqual(stat.S_IMODE(os.stat(kept).st_mode), 0o600)
        from fixtures.aapanel_host import Host
        answer = Host().call("job", id=imp.jid)
        self.assertEqual(answer["data"]["report"]["passwords"], again.report["passwords"])
        # A third attempt, with nothing left to do, lists them all the same.
        third = hi.Importer(imp.jid, imp.m, imp.sel, {})
        third.run()
        self.assertEqual(third.report["passwords"], again.report["passwords"])

    def test_mail_not_devices(self):
        # rsync itself leaves them out; a copy that passes them (an older rsync, say) is cleaned after.
        for copier in ("rsync", "rsync --devices --specials"):
            with self.subTest(copier=copier):
                self.mail_not_devices(copier)

    def mail_not_devices(self, copier):
        STAND.psql("delete from mailbox; delete from domain;")
        shutil.rmtree(bms.VMAIL, ignore_errors=True)
        os.makedirs(bms.VMAIL)
        shutil.rmtree(self.src, ignore_errors=True)
        if copier != "rsync":
            self.rsync_adding("--devices --specials")
            self.addCleanup(os.environ.__setitem__, "PATH", self.path)
        top = self.maildir(self.src + "/info")
        os.mkfifo(top + "/cur/pipe")
        os.mknod(top + "/new/null", stat.S_IFCHR | 0o666, os.makedev(1, 3))
        with open(top + "/cur/tool", "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(top + "/cur/tool", 0o6755)
        os.chown(top + "/cur/1700000000.M1.src:2,S", 4321, 4321)
        b = box("info@shop.test", hash=crypt_hash("Mail-Pass 4"), src=top)
        imp = self.importer([b])
        imp.do_mailbox(b)
        self.assert_mail("info@shop.test")
        directory = self.mail_dir("info@shop.test")
        self.assertFalse(os.path.lexists(directory + "/cur/pipe"))
        self.assertFalse(os.path.lexists(directory + "/new/null"))
        self.assertEqual(stat.S_IMODE(os.stat(directory + "/cur/tool").st_mode), 0o755)
        for dirpath, dirnames, filenames in os.walk(directory):
            for name in dirnames + filenames:
                st_ = os.lstat(os.path.join(dirpath, name))
                self.assertEqual((st_.st_uid, st_.st_gid), (150, 8), os.path.join(dirpath, name))
        if copier != "rsync":
            self.assertIn("WARN  info@shop.test: left out 2 special file(s) and cleared 0 setuid/setgid bit(s) "
                          "from the source's mail", st.job_log(imp.jid))
        else:
            for name in ("cur/pipe", "new/null"):
                self.assertIn("WARN  info@shop.test: left out %r, a symbolic link or special file, from the copied "
                              "mail" % name, st.job_log(imp.jid))

    def test_mail_without_links(self):
        # A folder or message that links into another mailbox, or anywhere, is not copied; a copy
        # that keeps links (an rsync that ignores --no-links, say) is cleaned after, and logged.
        victim = self.mail_dir("ceo@victim.test")
        os.makedirs(victim + "/cur")
        for mode, copier in (("local", "rsync"), ("local", "rsync --links"), ("remote", "rsync")):
            with self.subTest(mode=mode, copier=copier):
                STAND.psql("delete from mailbox; delete from domain;")
                shutil.rmtree(self.mail_dir("info@shop.test"), ignore_errors=True)
                os.environ["PATH"] = self.path
                if copier != "rsync":
                    self.rsync_adding("--links")
                if mode == "remote":
                    maildir = "/var/qmail/mailnames/shop.test/info/Maildir"
                    top = self.maildir(standlib.source_path(maildir))
                    self.addCleanup(standlib.source_sh, "rm -rf /var/qmail")
                else:
                    top = maildir = self.maildir(tempfile.mkdtemp(dir=self.src))
                os.symlink("../../victim.test/ceo", top + "/.Inbox-of-ceo")
                os.symlink("/etc/shadow", top + "/cur/2.M2:2,S")
                b = box("info@shop.test", hash=crypt_hash("Mail-Pass 5"), src=maildir, mode=mode)
                imp = self.importer([b])
                if mode == "remote":
                    src = standlib.source()
                    imp.remote = hc.Remote(src.host, src.port, src.user, src.password)
                imp.do_mailbox(b)
                self.assert_mail("info@shop.test")
                directory = self.mail_dir("info@shop.test")
                # Each link is named in the log: as left out by the copy, or as removed after it.
                said = ("WARN  info@shop.test: left out %r, a symbolic link or special file, from the copied mail"
                        if copier == "rsync" else
                        "WARN  info@shop.test: removed the symbolic link %r from the copied mail")
                for name in (".Inbox-of-ceo", "cur/2.M2:2,S"):
                    self.assertFalse(os.path.lexists(os.path.join(directory, name)), name)
                    self.assertIn(said % name, st.job_log(imp.jid))
                warnings = [line for line in st.job_log(imp.jid) if line.startswith("WARN")]
                self.assertEqual(len(warnings), 2, warnings)

    @unittest.skipUnless(os.environ.get("HX_STAND"), "mounts inside the stand's machine")
    def test_a_clean_up_that_cannot_finish_fails_the_mailbox(self):
        # A stand-in rsync that leaves a mount in the copy: the clean-up walk does not enter it.
        self.rsync_stand_in('%s "$@"; status=$?\nfor last do :; done\n'
                            'mkdir -p "$last/mnt" && mount -t tmpfs tmpfs "$last/mnt"\nexit $status\n'
                            % self.real_rsync())
        self.addCleanup(subprocess.call, ["umount", "-l", self.mail_dir("info@shop.test") + "/mnt"])
        b = box("info@shop.test", hash=crypt_hash("Mail-Pass 6"), src=self.maildir(self.src + "/info"))
        with self.assertRaises(Exception) as caught:
            self.importer([b]).do_mailbox(b)
        self.assertEqual(str(caught.exception), "info@shop.test: the copied mail could not be checked for links and "
                                                "special files: [Errno 18] Invalid cross-device link: '%s/mnt'"
                         % self.mail_dir("info@shop.test"))

    def test_links_in_the_store_are_not_followed(self):
        outside = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, outside)
        for link in ("shop.test", "shop.test/info"):
            with self.subTest(link=link):
                STAND.psql("delete from mailbox; delete from domain;")
                shutil.rmtree(bms.VMAIL)
                os.makedirs(os.path.join(bms.VMAIL, "shop.test"))
                if link == "shop.test":
                    os.rmdir(os.path.join(bms.VMAIL, "shop.test"))
                os.symlink(outside, os.path.join(bms.VMAIL, link))
                b = box("info@shop.test", src=self.maildir(self.src + "/info"))
                with self.assertRaises(Exception) as caught:
                    self.importer([b]).do_mailbox(b)
                self.assertIn("is a symbolic link or not a directory; the mailbox must lie inside the mail store",
                              str(caught.exception))
                self.assertEqual(os.listdir(outside), [])
                self.assertNotEqual(os.stat(outside).st_uid, 150)


if __name__ == "__main__":
    unittest.main()
