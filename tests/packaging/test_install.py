"""What `make install` puts where, for the package's prefix and for others."""

import gzip
import os
import re
import stat
import struct
import subprocess
import unittest

from installed_tree import (BINARY, BUILD_DIR, PACKAGING, WITH_WINDOW, ScratchDir, files_under,
                            install, read, service_setting)

# What the package keeps of an administrator's edits: the files it puts in /etc.
CONFIGURATION = {"etc/postwick/accounts.txt", "etc/postwick/postwick.conf",
                 "etc/fail2ban/filter.d/postwick.conf", "etc/fail2ban/jail.d/postwick.conf"}


def expected_files(prefix):
    p = prefix.strip("/")
    files = {
        p + "/bin/postwick",
        p + "/share/man/man8/postwick.8.gz",
        p + "/lib/systemd/system/postwick.service",
        p + "/lib/sysusers.d/postwick.conf",
        p + "/share/doc/postwick/accounts.txt.example",
        p + "/share/doc/postwick/without-dialup.conf",
    }
    if WITH_WINDOW:
        files |= {
            p + "/share/applications/postwick.desktop",
            p + "/share/icons/hicolor/16x16/apps/postwick.png",
            p + "/share/icons/hicolor/32x32/apps/postwick.png",
            p + "/share/icons/hicolor/scalable/apps/postwick.svg",
            p + "/share/doc/postwick/autostart/postwick.desktop",
            p + "/lib/postwick/postwick-window.so",
        }
    # What Debian wants beside every package: its copyright file and changelog.
    files |= {p + "/share/doc/postwick/copyright", p + "/share/doc/postwick/changelog.gz"}
    if WITH_WINDOW:
        files |= {p + "/share/doc/postwick-window/copyright", p + "/share/doc/postwick-window/changelog.gz",
                  p + "/share/lintian/overrides/postwick-window"}
    return files


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise AssertionError(path + " is not a PNG file")
    return struct.unpack(">II", head[16:24])


def setting_lines(config_text):
    """The lines of a configuration file that set something."""
    return [line.strip() for line in config_text.splitlines()
            if line.strip() and not line.lstrip().startswith("#")]


class InstallTree(unittest.TestCase):
    def test_package_prefix_lists_exactly_the_expected_files(self):
        with ScratchDir() as root:
            install("/usr", destdir=root)
            self.assertEqual(files_under(root), expected_files("/usr") | CONFIGURATION)
            binary = os.path.join(root, "usr/bin/postwick")
            self.assertTrue(os.stat(binary).st_mode & stat.S_IXOTH)
            unit = read(os.path.join(root, "usr/lib/systemd/system/postwick.service"))
            # The settings are the configuration file's, so that a drop-in cannot lose them.
            self.assertEqual(service_setting(unit, "ExecStart"), ["/usr/bin/postwick"])
            settings = setting_lines(read(os.path.join(root, "etc/postwick/postwick.conf")))
            self.assertEqual(settings, ["tls-cert = /etc/postwick/tls/cert.pem",
                                        "tls-key = /etc/postwick/tls/key.pem"])

    def test_usr_local_keeps_the_accounts_file_in_etc(self):
        with ScratchDir() as root:
            install("/usr/local", destdir=root)
            self.assertEqual(files_under(root), expected_files("/usr/local") | CONFIGURATION)
            unit = read(os.path.join(root, "usr/local/lib/systemd/system/postwick.service"))
            self.assertEqual(service_setting(unit, "ExecStart"), ["/usr/local/bin/postwick"])
            self.assertIn("tls-cert = /etc/postwick/tls/cert.pem",
                          setting_lines(read(os.path.join(root, "etc/postwick/postwick.conf"))))
            note = read(os.path.join(root, "etc/postwick/accounts.txt"))
            self.assertIn("/usr/local/share/doc/postwick/accounts.txt.example", note)

    def test_a_prefix_of_its_own_never_writes_to_etc(self):
        with ScratchDir() as root:
            install("/opt/postwick", destdir=root)
            self.assertEqual(files_under(root),
                             expected_files("/opt/postwick") | {"opt/postwick/" + f for f in CONFIGURATION})
            unit = read(os.path.join(root, "opt/postwick/lib/systemd/system/postwick.service"))
            self.assertEqual(service_setting(unit, "ExecStart"), ["/opt/postwick/bin/postwick"])
            self.assertEqual(setting_lines(read(os.path.join(root, "opt/postwick/etc/postwick/postwick.conf"))),
                             ["tls-cert = /opt/postwick/etc/postwick/tls/cert.pem",
                              "tls-key = /opt/postwick/etc/postwick/tls/key.pem"])

    def test_installing_again_keeps_the_edited_configuration(self):
        with ScratchDir() as root:
            install("/usr", destdir=root)
            accounts = os.path.join(root, "etc/postwick/accounts.txt")
            config = os.path.join(root, "etc/postwick/postwick.conf")
            mine = "ann\tpop.example.net\tsmtp.example.net\tann@example.net\n"
            for path, text in ((accounts, mine), (config, "verbose = true\n")):
                with open(path, "w") as f:
                    f.write(text)
            output = install("/usr", destdir=root)
            self.assertEqual(read(accounts), mine)
            self.assertEqual(read(config), "verbose = true\n")
            self.assertIn("Kept: " + accounts, output)
            self.assertIn("Kept: " + config, output)

    def test_the_package_keeps_every_file_it_puts_in_etc_as_a_conffile(self):
        with ScratchDir() as root:
            install("/usr", destdir=root)
            in_etc = {f for f in files_under(root) if f.startswith("etc/")}
            conffiles = read(os.path.join(PACKAGING, "debian/conffiles")).split()
            self.assertEqual(sorted(conffiles), sorted("/" + f for f in in_etc))

    def test_every_example_of_the_configuration_file_is_a_setting_the_program_takes(self):
        with ScratchDir() as root:
            install("/usr", destdir=root)
            text = read(os.path.join(root, "etc/postwick/postwick.conf"))
            examples = re.findall(r"(?m)^# ?([a-z0-9-]+ = .*)$", text)
            # The local mail server's port, NetworkManager, the log of each conversation.
            for wanted in ("listen = ", "link = networkmanager", "verbose = true",
                           "metrics-listen = 127.0.0.1:"):
                self.assertTrue(any(e.startswith(wanted) for e in examples), (wanted, examples))
            every = os.path.join(root, "every.conf")
            with open(every, "w") as f:
                f.write("\n".join(setting_lines(text) + examples) + "\n")
            accounts = os.path.join(root, "accounts.txt")
            open(accounts, "w").close()
            proc = subprocess.run([BINARY, "--config", every, "--check-accounts", accounts],
                                  capture_output=True, text=True, timeout=10)
            # Read as a whole: the check ran, on the file it was given.
            self.assertEqual(proc.stdout.splitlines()[:1], ["accounts file " + accounts], proc.stderr)

    def test_the_installed_program_reads_the_files_of_its_prefix(self):
        with ScratchDir() as root:
            prefix = os.path.join(root, "opt")
            install(prefix)
            installed = os.path.join(prefix, "bin/postwick")
            etc = os.path.join(prefix, "etc/postwick")
            proc = subprocess.run([installed, "--check-accounts"], capture_output=True, text=True, timeout=10)
            self.assertEqual(proc.stdout.splitlines()[:1], ["accounts file " + os.path.join(etc, "accounts.txt")],
                             proc.stderr)
            # Its configuration file is read too: a mistake there is named with its line.
            with open(os.path.join(etc, "postwick.conf"), "a") as f:
                f.write("pop3-port = 11o\n")
            lines = read(os.path.join(etc, "postwick.conf")).count("\n")
            proc = subprocess.run([installed, "--check-accounts"], capture_output=True, text=True, timeout=10)
            self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
            self.assertEqual(proc.stderr, "postwick: %s:%d: pop3-port: '11o' is not a port number (0 to 65535)\n"
                             % (os.path.join(etc, "postwick.conf"), lines))
            # The same program run from its build folder keeps the file beside it and no
            # configuration file.
            proc = subprocess.run([BINARY, "--check-accounts"], capture_output=True, text=True, timeout=10)
            beside = os.path.join(os.path.dirname(os.path.realpath(BINARY)), "accounts.txt")
            self.assertNotEqual(proc.returncode, 2, proc.stderr)
            self.assertIn(" " + beside, proc.stdout + proc.stderr)

    def test_an_install_without_a_certificate_says_how_to_make_one(self):
        # The unit names the certificate; without one the mail programs get no TLS.
        with ScratchDir() as root:
            output = install("/usr", destdir=root)
            hint = [line for line in output.splitlines() if "openssl req" in line]
            self.assertEqual(len(hint), 1, output)
            for path in ("/etc/postwick/tls/cert.pem", "/etc/postwick/tls/key.pem"):
                self.assertIn(path, hint[0])
            tls = os.path.join(root, "etc/postwick/tls")
            os.makedirs(tls)
            with open(os.path.join(tls, "cert.pem"), "w") as f:
                f.write("mine\n")
            self.assertNotIn("openssl", install("/usr", destdir=root))

    def test_the_accounts_file_installed_holds_no_account(self):
        with ScratchDir() as root:
            install("/usr", destdir=root)
            note = read(os.path.join(root, "etc/postwick/accounts.txt"))
            # A line without a tab is never an account: the note finds nobody.
            self.assertNotIn("\t", note)
            self.assertIn("/usr/share/doc/postwick/accounts.txt.example", note)
            example = read(os.path.join(root, "usr/share/doc/postwick/accounts.txt.example"))
            accounts = [line.split("\t") for line in example.splitlines() if "\t" in line]
            self.assertGreaterEqual(len(accounts), 2)
            for fields in accounts:
                self.assertIn(len(fields), (4, 5), fields)
                self.assertIn("@", fields[3])
            self.assertTrue(any(len(fields) == 5 for fields in accounts))

    def test_the_installed_accounts_files_pass_the_check(self):
        """The note the package installs, and the examples, are what the manual says to
        check before the first client comes: the check passes both."""
        with ScratchDir() as root:
            install("/usr", destdir=root)
            binary = os.path.join(root, "usr/bin/postwick")
            # The note holds no account; the examples hold some, between their notes.
            for name, accounts in (("etc/postwick/accounts.txt", "0 accounts"),
                                   ("usr/share/doc/postwick/accounts.txt.example",
                                    r"[1-9]\d* accounts")):
                with self.subTest(name):
                    proc = subprocess.run([binary, "--check-accounts", os.path.join(root, name)],
                                          capture_output=True, text=True, timeout=10)
                    self.assertEqual((proc.returncode, proc.stderr), (0, ""), proc.stdout)
                    self.assertRegex(proc.stdout,
                                     r" lines: %s, [1-9]\d* notes, 0 passed over\n$" % accounts)

    def test_the_manual_page_is_the_generated_one_compressed(self):
        with ScratchDir() as root:
            install("/usr", destdir=root)
            with gzip.open(os.path.join(root, "usr/share/man/man8/postwick.8.gz"), "rt") as f:
                page = f.read()
            self.assertEqual(page, read(os.path.join(BUILD_DIR, "packaging/postwick.8")))
            self.assertTrue(page.startswith(".TH POSTWICK 8 "))
            self.assertNotIn("@", page.splitlines()[0])

    @unittest.skipUnless(WITH_WINDOW, "built without the window: no icons")
    def test_icons_have_the_sizes_of_their_directories(self):
        with ScratchDir() as root:
            install("/usr", destdir=root)
            icons = os.path.join(root, "usr/share/icons/hicolor")
            self.assertEqual(png_size(os.path.join(icons, "16x16/apps/postwick.png")), (16, 16))
            self.assertEqual(png_size(os.path.join(icons, "32x32/apps/postwick.png")), (32, 32))
            self.assertIn("<svg", read(os.path.join(icons, "scalable/apps/postwick.svg")))


if __name__ == "__main__":
    unittest.main()
