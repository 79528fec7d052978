"""Mailboxes and zones of an unpacked cPanel account: cpanel_mail, cpanel_zones, _du_local."""

import os
import resource
import shutil
import subprocess
import tempfile
import unittest

import hx_maildns

MB = 1048576


def write(path, text="", size=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    if size is not None:
        os.truncate(path, size)


class ArchiveCase(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp()
        self.root = os.path.join(self.top, "cpmove-user")  # the unpacked account
        self.outside = os.path.join(self.top, "outside")   # the rest of this server
        os.makedirs(self.root)
        os.makedirs(self.outside)

    def tearDown(self):
        shutil.rmtree(self.top)

    def at(self, rel):
        return os.path.join(self.root, rel)

    def link(self, target, rel):
        os.makedirs(os.path.dirname(self.at(rel)), exist_ok=True)
        os.symlink(target, self.at(rel))


class CpanelMailTest(ArchiveCase):
    def build_account(self):
        etc = "homedir/etc/"
        write(self.at(etc + "example.net/passwd"),
              "Info:x:1:1::/home/u/mail/example.net/info:/bin/bash\n"
              "six:x:1:1::/h\n"          # exactly six fields
              "five:x:1:1:\n"            # five fields: no mailbox
              "\n"
              ":x:1:1::/h\n"             # empty user name
              "a/b:x:1:1::/h\n"
              "..:x:1:1::/h\n"
              "  six:x:1:1::/h  \r\n"    # the same user again, blanks around the line
              "plain:x:1:1::/h")        # no final line break
        write(self.at(etc + "example.net/shadow"),
              "Info:$6$salt$hash:19000::::::\n"
              "info:$6$lower$wrong:19000\n"   # only "Info" as written is looked up
              "six:!!:19000\n"
              "plain\n")
        write(self.at(etc + "example.net/quota"),
              "Info:1073741824\n"
              "six: 2097152 \n"
              "plain:lots\n")
        write(self.at(etc + "example.net.test/passwd"), "first:x:1:1::/h\n")
        write(self.at(etc + "example.net.test/quota"), "first:1048575\n")
        write(self.at(etc + "Upper.COM/passwd"), "boss:x:1:1::/h\n")
        write(self.at(etc + "Upper.COM/shadow"), "boss:$1$md5$hash\n")
        write(self.at(etc + "Upper.COM/quota"), "boss:5242880\n")
        write(self.at(etc + "nopasswd.org/shadow"), "x:$6$x\n")
        write(self.at(etc + ".hidden.org/passwd"), "ghost:x:1:1::/h\n")
        # Mail: a real tree, a link to a tree inside the archive, a link out of it, and a
        # directory only under the domain's upper-case name.
        write(self.at("homedir/mail/example.net/info/cur/1"), size=MB // 4)
        write(self.at("homedir/mail/example.net/info/new/2"), size=MB // 2)
        write(self.at("homedir/mail/store/six/cur/1"), size=3 * MB)
        self.link("../store/six", "homedir/mail/example.net/six")
        write(os.path.join(self.outside, "plain/cur/1"), size=MB)
        self.link(os.path.join(self.outside, "plain"), "homedir/mail/example.net/plain")
        write(self.at("homedir/mail/Upper.COM/boss/cur/1"), size=MB)
        write(self.at("homedir/mail/nopasswd.org/x/cur/1"), size=MB)

    def test_mailboxes_of_an_account(self):
        self.build_account()
        boxes = hx_maildns.cpanel_mail(self.root, "/home/user", [])
        mail = self.at("homedir/mail/")
        # Whole paths sort by code point: Upper.COM before the lower-case names, and
        # example.net.test/passwd before example.net/passwd ("." before "/").
        expected = [
            # key, user, domain, hash, quota_mb, size_mb, src
            ("m1", "boss", "upper.com", "$1$md5$hash", 5, 0.0, ""),
            ("m2", "first", "example.net.test", "", 0, 0.0, ""),
            ("m3", "info", "example.net", "$6$salt$hash", 1024, 0.8, mail + "example.net/info"),
            ("m4", "six", "example.net", "", 2, 3.0, mail + "example.net/six"),
            ("m5", "six", "example.net", "", 2, 3.0, mail + "example.net/six"),
            ("m6", "plain", "example.net", "", 0, 0.0, ""),
        ]
        self.assertEqual([(b["key"], b["user"], b["domain"], b["hash"], b["quota_mb"], b["size_mb"], b["src"])
                          for b in boxes], expected)
        for box in boxes:
            self.assertEqual(list(box), ["key", "address", "user", "domain", "hash", "password",
                                         "quota_mb", "size_mb", "src", "mode"])
            self.assertEqual(box["address"], box["user"] + "@" + box["domain"])
            self.assertEqual((box["password"], box["mode"]), ("", "local"))
            self.assertIsInstance(box["size_mb"], float)

    def test_nothing_to_read(self):
        self.assertEqual(hx_maildns.cpanel_mail(self.root, "/home/user", ["example.net"]), [])
        write(self.at("homedir/etc/example.net/quota"), "a:1\n")
        self.assertEqual(hx_maildns.cpanel_mail(root=self.root, home="", sites_domains=[]), [])

    def test_files_leading_out_of_the_archive_count_as_absent(self):
        write(os.path.join(self.outside, "passwd"), "stolen:x:1:1::/h\n")
        write(os.path.join(self.outside, "shadow"), "info:$6$outside$hash\n")
        write(os.path.join(self.outside, "quota"), "info:1073741824\n")
        self.link(os.path.join(self.outside, "passwd"), "homedir/etc/evil.org/passwd")
        os.makedirs(os.path.join(self.outside, "domain"))
        write(os.path.join(self.outside, "domain/passwd"), "alsostolen:x:1:1::/h\n")
        self.link(os.path.join(self.outside, "domain"), "homedir/etc/linked.org")
        write(self.at("homedir/etc/example.net/passwd"), "info:x:1:1::/h\n")
        self.link(os.path.join(self.outside, "shadow"), "homedir/etc/example.net/shadow")
        self.link("../../../../outside/quota", "homedir/etc/example.net/quota")
        boxes = hx_maildns.cpanel_mail(self.root, "", [])
        self.assertEqual([(b["address"], b["hash"], b["quota_mb"]) for b in boxes], [("info@example.net", "", 0)])

    def test_directories_leading_out_are_not_listed(self):
        # The names come from a directory outside, even where they lead back into the archive.
        write(self.at("elsewhere/real.org/passwd"), "info:x:1:1::/h\n")
        write(self.at("elsewhere/zone.db"), CpanelZonesTest.ZONE)
        os.makedirs(os.path.join(self.outside, "etc"))
        os.symlink(self.at("elsewhere/real.org"), os.path.join(self.outside, "etc", "back.org"))
        os.symlink(self.at("elsewhere/zone.db"), os.path.join(self.outside, "back.org.db"))
        self.link(self.outside, "homedir")
        self.link(self.outside, "dnszones")
        self.assertEqual(hx_maildns.cpanel_mail(self.root, "", []), [])
        self.assertEqual(hx_maildns.cpanel_zones(self.root), [])

    def test_link_inside_the_archive_is_followed(self):
        write(self.at("homedir/etc/real.org/passwd"), "info:x:1:1::/h\n")
        write(self.at("homedir/etc/real.org/shadow"), "info:$5$rounds$hash\n")
        self.link("real.org", "homedir/etc/alias.org")
        boxes = hx_maildns.cpanel_mail(self.root, "", [])
        self.assertEqual([(b["domain"], b["hash"]) for b in boxes],
                         [("alias.org", "$5$rounds$hash"), ("real.org", "$5$rounds$hash")])

    def test_unreadable_files_fail_the_reader(self):
        for name in ("passwd", "shadow", "quota"):
            with self.subTest(name=name):
                shutil.rmtree(self.at("homedir"), ignore_errors=True)
                if name != "passwd":
                    write(self.at("homedir/etc/example.net/passwd"), "info:x:1:1::/h\n")
                os.makedirs(self.at("homedir/etc/example.net/" + name))
                with self.assertRaises(OSError) as caught:
                    hx_maildns.cpanel_mail(self.root, "", [])
                self.assertIn(name, str(caught.exception))

    def test_undecodable_bytes_are_replaced(self):
        os.makedirs(self.at("homedir/etc/example.net"))
        with open(self.at("homedir/etc/example.net/passwd"), "wb") as f:
            f.write(b"J\xf6rg:x:1:1::/h\n")
        boxes = hx_maildns.cpanel_mail(self.root, "", [])
        self.assertEqual(boxes[0]["user"], "j\ufffdrg")


class CpanelZonesTest(ArchiveCase):
    ZONE = "$TTL 3600\n@ IN SOA ns1.example.com. admin.example.com. 1 7200 3600 1209600 86400\n" \
           "@ IN A 192.0.2.1\nwww IN CNAME @\n"

    def test_zones_of_an_account(self):
        write(self.at("dnszones/example.net.db"), self.ZONE)
        write(self.at("dnszones/example.net.test.db"), self.ZONE)
        write(self.at("dnszones/Example.COM.db"), self.ZONE)
        write(self.at("dnszones/empty.org.db"), "; nothing here\n")
        write(self.at("dnszones/.db"), self.ZONE)
        write(self.at("dnszones/x.DB"), self.ZONE)
        write(self.at("dnszones/notes.txt"), self.ZONE)
        write(os.path.join(self.outside, "zone.db"), self.ZONE)
        self.link(os.path.join(self.outside, "zone.db"), "dnszones/stolen.org.db")
        self.link("example.net.db", "dnszones/alias.org.db")
        zones = hx_maildns.cpanel_zones(self.root)
        self.assertEqual([(z["key"], z["domain"]) for z in zones],
                         [("z1", "example.com"), ("z2", "alias.org"), ("z3", "empty.org"),
                          ("z4", "example.net"), ("z5", "example.net.test")])
        for zone in zones:
            self.assertEqual(list(zone), ["key", "domain", "records"])
        self.assertEqual(zones[2]["records"], [])
        self.assertEqual(zones[0]["records"], hx_maildns.parse_bind(self.ZONE, "example.com"))
        self.assertEqual([(r["name"], r["type"]) for r in zones[3]["records"]], [("@", "A"), ("www", "CNAME")])

    def test_no_zone_directory(self):
        self.assertEqual(hx_maildns.cpanel_zones(root=self.root), [])

    def test_unreadable_zone_fails(self):
        os.makedirs(self.at("dnszones/example.net.db"))
        with self.assertRaises(OSError):
            hx_maildns.cpanel_zones(self.root)


class DomainLimitsTest(ArchiveCase):
    def test_names_dns_cannot_carry_are_left_out(self):
        # A label of 64 bytes, or a line break in the name: no zone or mail domain of it is read.
        for name in ("a" * 64 + ".org", "nl\nbreak.org", "ok.org", "c" * 63 + ".org"):
            write(self.at("homedir/etc/%s/passwd" % name), "info:x:1:1::/h\n")
            write(self.at("dnszones/%s.db" % name), CpanelZonesTest.ZONE)
        kept = ["c" * 63 + ".org", "ok.org"]
        self.assertEqual([b["domain"] for b in hx_maildns.cpanel_mail(self.root, "", [])], kept)
        self.assertEqual([z["domain"] for z in hx_maildns.cpanel_zones(self.root)], kept)


class DuLocalTest(ArchiveCase):
    def test_sizes_round_to_a_tenth(self):
        for size, expected in [(MB // 4, 0.2), (3 * MB // 4, 0.8), (104857, 0.1), (MB - 1, 1.0),
                               (MB + MB // 20, 1.0), (0, 0.0)]:
            with self.subTest(size=size):
                tree = os.path.join(self.top, "tree%d" % size)
                write(os.path.join(tree, "cur/mail"), size=size)
                self.assertEqual(hx_maildns._du_local(tree), expected)

    def test_links_and_odd_entries(self):
        tree = self.at("tree")
        write(os.path.join(tree, "a"), size=MB // 2)
        write(os.path.join(self.outside, "big/file"), size=100 * MB)
        # The copy carries no link: none adds to the size, whatever it names.
        os.symlink(os.path.join(self.outside, "big"), os.path.join(tree, "to_dir"))
        os.symlink(os.path.join(tree, "a"), os.path.join(tree, "to_file"))
        os.symlink(os.path.join(self.outside, "big/file"), os.path.join(tree, "to_outside"))
        os.symlink(os.path.join(tree, "missing"), os.path.join(tree, "broken"))
        os.mkfifo(os.path.join(tree, "fifo"))
        self.assertEqual(hx_maildns._du_local(p=tree), 0.5)

    def test_a_tree_deeper_than_the_open_files_allow(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        tree = self.at("tall")
        os.makedirs(tree)
        fd = os.open(tree, os.O_RDONLY)
        for _ in range(1100):  # level by level: os.makedirs recurses once per level
            os.mkdir("d", dir_fd=fd)
            below = os.open("d", os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = below
        with open(os.open("mail", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "wb") as f:
            f.write(b"x" * MB)
        os.close(fd)
        try:
            self.assertEqual(hx_maildns._du_local(tree), 1.0)
        finally:
            subprocess.run(["rm", "-rf", "--", tree], check=True)  # shutil.rmtree recurses once per level

    def test_no_directory(self):
        write(self.at("file"), size=MB)
        for path in (self.at("file"), self.at("missing"), self.outside):
            with self.subTest(path=path):
                self.assertEqual(hx_maildns._du_local(path), 0.0)


if __name__ == "__main__":
    unittest.main()
