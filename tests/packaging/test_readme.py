"""The README: its first screen takes a new user to a first fetch, its examples work as
written, and the pages it sends the reader to are there."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from installed_tree import BINARY, PACKAGING, read

ROOT = os.path.dirname(os.path.abspath(PACKAGING))
README = os.path.join(ROOT, "README.md")
# What a terminal or the top of a rendered page shows before any scrolling.
FIRST_SCREEN = 60
# The pages the README hands its longer parts to.
PAGES = ("README.md", "bench/README.md", "docs/reliability.md")

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def prose(markdown):
    """The lines outside fenced and indented code, where links and headings count."""
    lines, fenced = [], False
    for line in markdown.splitlines():
        if line.startswith("```"):
            fenced = not fenced
        elif not fenced and not line.startswith("    "):
            lines.append(line)
    return lines


def anchors(markdown):
    """The anchors a rendered page gives its headings (lower case, punctuation dropped,
    blanks made hyphens, a repeated one numbered)."""
    seen, found = {}, set()
    for line in prose(markdown):
        heading = re.match(r"#{1,6} +(.*?) *#* *$", line)
        if not heading:
            continue
        slug = re.sub(r"[^\w\- ]", "", heading.group(1).lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        found.add(slug if count == 0 else "%s-%d" % (slug, count))
    return found


class QuickStart(unittest.TestCase):
    def setUp(self):
        self.readme = read(README)
        self.screen = "\n".join(self.readme.splitlines()[:FIRST_SCREEN])

    def test_it_opens_with_the_make_commands(self):
        top = "\n".join(self.readme.splitlines()[:30])
        for command in ("make run", "make test"):
            self.assertIn(command, top)

    def test_its_accounts_line_is_one_the_program_takes(self):
        shown = [line.strip() for line in self.screen.splitlines()
                 if line.startswith("    ") and "<TAB>" in line]
        self.assertTrue(shown, "no accounts line with <TAB> on the first screen")
        written = re.search(r"printf '([^']*)' > \S*accounts\.txt", self.screen)
        self.assertTrue(written, "no printf that writes the accounts file on the first screen")
        line = written.group(1).replace("\\t", "\t").replace("\\n", "\n")
        # The line shown and the line written are the same account.
        self.assertEqual(line, shown[0].replace("<TAB>", "\t") + "\n")
        fields = line.rstrip("\n").split("\t")
        self.assertIn(len(fields), (4, 5), fields)
        with tempfile.TemporaryDirectory(prefix="postwick-readme-") as place:
            accounts = os.path.join(place, "accounts.txt")
            with open(accounts, "w") as f:
                f.write(line)
            proc = subprocess.run([BINARY, "--check-accounts", accounts],
                                  capture_output=True, text=True, timeout=10)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertIn("account " + fields[0], proc.stdout)

    def test_it_says_how_to_check_start_connect_and_fetch(self):
        commands = [line.strip() for line in self.screen.splitlines() if line.startswith("    ")]
        self.assertTrue(any("--check-accounts" in c for c in commands), commands)
        self.assertTrue(any(c.startswith(("make run", "build/postwick", "sudo systemctl"))
                            and "--check-accounts" not in c for c in commands), commands)
        # A fetch a user can run without a mail program.
        self.assertTrue(any(re.search(r"curl .*pop3://|s_client|\| *nc ", c) for c in commands),
                        commands)
        for port in ("110", "25", "143"):
            self.assertRegex(self.screen, r"\bport %s\b|\b%s\b" % (port, port))
        self.assertRegex(self.screen, r"(?i)user name")


class Examples(unittest.TestCase):
    def test_high_port_examples_move_every_plaintext_port(self):
        # Without the privilege for ports below 1024 an example that leaves one of them
        # behind says "in use" for it; the window then shows a problem the user did not make.
        manual = read(os.path.join(PACKAGING, "postwick.8.in")).replace("\\-", "-")
        manual = re.sub(r"\\e\n\s*", " ", manual)
        for name, text in (("README.md", read(README)), ("postwick.8", manual)):
            for line in text.splitlines():
                port = re.search(r"--pop3-port (\d+)", line)
                if port and int(port.group(1)) >= 1024:
                    for option in ("--smtp-port", "--imap-port"):
                        self.assertIn(option, line, "%s: %s" % (name, line.strip()))

    def test_the_service_privilege_names_every_port_it_binds(self):
        readme = read(README)
        table = re.search(r"^## TLS for the mail programs\n(.*?)^## ", readme, re.S | re.M).group(1)
        ports = set(re.findall(r"^\| (\d+) \|", table, re.M))
        self.assertEqual(ports, {"110", "995", "25", "587", "465", "143", "993"})
        privilege = re.search(r"binding ports below 1024 \(([^)]*)\)", readme.replace("\n", " "))
        self.assertTrue(privilege, "no list of the ports the service may bind")
        self.assertEqual(set(re.findall(r"\d+", privilege.group(1))), ports)


class Links(unittest.TestCase):
    def test_the_readme_hands_on_the_figures_and_the_reliability_record(self):
        targets = [t for line in prose(read(README)) for t in LINK.findall(line)]
        for page in ("bench/README.md", "docs/reliability.md"):
            self.assertTrue(any(t.split("#")[0] == page for t in targets), page)

    def test_every_link_between_the_pages_finds_its_file_and_heading(self):
        for page in PAGES:
            path = os.path.join(ROOT, page)
            self.assertTrue(os.path.isfile(path), page + " is missing")
            for line in prose(read(path)):
                for target in LINK.findall(line):
                    if re.match(r"[a-z]+:", target):
                        continue
                    file_part, _, anchor = target.partition("#")
                    linked = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) \
                        if file_part else path
                    self.assertTrue(os.path.exists(linked), "%s: %s" % (page, target))
                    if anchor:
                        self.assertIn(anchor, anchors(read(linked)), "%s: %s" % (page, target))


if __name__ == "__main__":
    unittest.main()


class WatchingIt(unittest.TestCase):
    """Its scrape configuration and alerts are what Prometheus itself takes."""

    def blocks(self):
        section = read(README).split("## Watching it", 1)[1].split("\n## ", 1)[0]
        return re.findall(r"```yaml\n(.*?)```", section, re.S)

    @unittest.skipUnless(shutil.which("promtool"), "promtool (Debian's prometheus) is not installed")
    def test_promtool_takes_the_scrape_configuration_and_the_alerts(self):
        config, rules = self.blocks()
        with tempfile.TemporaryDirectory() as scratch:
            for name, text in (("prometheus.yml", config), ("rules.yml", rules)):
                with open(os.path.join(scratch, name), "w") as f:
                    f.write(text)
            for command in (["check", "config", "prometheus.yml"], ["check", "rules", "rules.yml"]):
                with self.subTest(command=command):
                    run = subprocess.run(["promtool", *command], cwd=scratch, capture_output=True,
                                         text=True, timeout=30)
                    self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertIn("SUCCESS: 2 rules found", run.stdout)
