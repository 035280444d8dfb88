"""The manual page postwick(8): renders cleanly and documents every option."""

import os
import re
import shutil
import subprocess
import unittest

from installed_tree import BINARY, BUILD_DIR, read

PAGE = os.path.join(BUILD_DIR, "packaging", "postwick.8")
GROFF = shutil.which("groff")
MAN = shutil.which("man")


def options_of_help():
    proc = subprocess.run([BINARY, "--help"], capture_output=True, text=True, timeout=10)
    if proc.returncode != 0:
        raise AssertionError("--help failed: " + proc.stderr)
    return set(re.findall(r"(?<![\w-])(--[a-z0-9][a-z0-9-]*)", proc.stdout))


def section(page, name):
    match = re.search(r"^\.SH %s\n(.*?)(?=^\.SH )" % re.escape(name), page, re.S | re.M)
    if not match:
        raise AssertionError("no section " + name)
    return match.group(1)


def section_text(rendered, name):
    """A section of the page as man renders it, up to the next heading."""
    match = re.search(r"^%s\n(.*?)(?=^[A-Z])" % re.escape(name), rendered, re.S | re.M)
    if not match:
        raise AssertionError("no section " + name + " in\n" + rendered)
    return match.group(1)


def documented_options(options_section):
    """The options that head an entry (.TP, then the line naming the option)."""
    heads = re.findall(r"^\.TP\n(.*)$", options_section, re.M)
    names = set()
    for head in heads:
        names |= set(re.findall(r"(?<![\w-])(--[a-z0-9][a-z0-9-]*)", head.replace("\\-", "-")))
    return names


class Manual(unittest.TestCase):
    def setUp(self):
        self.page = read(PAGE)

    @unittest.skipUnless(GROFF, "groff is not installed (Debian package groff-base)")
    def test_groff_gives_no_warning(self):
        proc = subprocess.run([GROFF, "-man", "-Tutf8", "-ww", "-z", PAGE],
                              capture_output=True, text=True)
        self.assertEqual((proc.returncode, proc.stdout + proc.stderr), (0, ""))

    @unittest.skipUnless(MAN, "man is not installed (Debian package man-db)")
    def test_man_renders_it_without_warnings(self):
        env = dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="")
        proc = subprocess.run([MAN, "-l", "--warnings", PAGE], capture_output=True, text=True, env=env)
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        self.assertIn("THE ACCOUNTS FILE", proc.stdout)
        # No line of the page runs past the width asked for.
        self.assertLessEqual(max(len(line) for line in proc.stdout.splitlines()), 80)

    @unittest.skipUnless(GROFF, "groff is not installed (Debian package groff-base)")
    def test_groff_would_see_a_mistake(self):
        proc = subprocess.run([GROFF, "-man", "-Tutf8", "-ww", "-z"], input=self.page + ".XYZ\n",
                              capture_output=True, text=True)
        self.assertIn("XYZ", proc.stderr)

    def test_every_option_of_the_program_has_an_entry(self):
        in_help = options_of_help()
        self.assertIn("--headless", in_help)
        documented = documented_options(section(self.page, "OPTIONS"))
        self.assertEqual(in_help - documented, set())
        synopsis = section(self.page, "SYNOPSIS").replace("\\-", "-")
        self.assertEqual({o for o in in_help if o not in synopsis}, set())

    def test_verbose_is_documented_with_what_it_never_shows(self):
        options = section(self.page, "OPTIONS")
        entry = options[options.index(".B \\-\\-verbose"):]
        entry = entry[:entry.index(".TP", 1)]
        for words in ("standard error", "password", "AUTH", "content of a message", "journal"):
            self.assertIn(words, entry.replace("\n", " ").replace(".B ", ""))

    @unittest.skipUnless(MAN, "man is not installed (Debian package man-db)")
    def test_the_accounts_examples_show_their_tabs(self):
        """Copied from the rendered page, a tab is spaces: the gaps are shown as <TAB>."""
        env = dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="")
        proc = subprocess.run([MAN, "-l", PAGE], capture_output=True, text=True, env=env)
        shown = section_text(proc.stdout, "THE ACCOUNTS FILE")
        self.assertIn("ann<TAB>pop.example.net<TAB>smtp.example.net<TAB>ann@example.net", shown)
        self.assertIn("bob<TAB>mail.example.org:1110<TAB>[2001:db8::25]:2525<TAB>bob@example.org",
                      shown)
        self.assertRegex(shown, r"user name\s*<TAB>\s*POP3 server\s*<TAB>\s*SMTP server\s*<TAB>"
                                r"\s*sender address")

    def test_settings_are_lines_of_the_configuration_file_not_a_new_exec_start(self):
        # A replaced ExecStart would drop the certificate the configuration file names.
        self.assertFalse("ExecStart=" in self.page, "the manual replaces ExecStart")
        examples = section(self.page, "EXAMPLES")
        self.assertIn("verbose = true", examples)
        self.assertIn("/etc/postwick/postwick.conf", examples)
        files = section(self.page, "FILES")
        self.assertIn("/etc/postwick/postwick.conf", files)

    def test_sections_are_there(self):
        for name in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "THE ACCOUNTS FILE", "FILES",
                     "SIGNALS", "EXIT STATUS", "EXAMPLES", "SEE ALSO"):
            self.assertRegex(self.page, r"(?m)^\.SH %s$" % re.escape(name))
        self.assertIn(".BR pppd (8)", self.page)
        # The accounts file section names every TLS form a server field may have.
        accounts = section(self.page, "THE ACCOUNTS FILE")
        for scheme in ("pop3s://", "pop3+starttls://", "smtps://", "smtp+starttls://"):
            self.assertIn(scheme, accounts)


if __name__ == "__main__":
    unittest.main()
