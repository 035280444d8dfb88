"""The desktop entry and the autostart example."""

import configparser
import os
import shutil
import subprocess
import unittest

from installed_tree import WITH_WINDOW, ScratchDir, install

VALIDATE = shutil.which("desktop-file-validate")


def entry(path):
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    parser.read(path, encoding="utf-8")
    return parser["Desktop Entry"]


@unittest.skipUnless(WITH_WINDOW, "built without the window: no desktop entry")
class DesktopEntry(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = ScratchDir()
        cls.root = cls.scratch.__enter__()
        install("/usr", destdir=cls.root)
        cls.menu = os.path.join(cls.root, "usr/share/applications/postwick.desktop")
        cls.autostart = os.path.join(cls.root, "usr/share/doc/postwick/autostart/postwick.desktop")

    @classmethod
    def tearDownClass(cls):
        cls.scratch.__exit__(None, None, None)

    @unittest.skipUnless(VALIDATE, "desktop-file-validate is not installed (Debian package desktop-file-utils)")
    def test_both_entries_pass_desktop_file_validate(self):
        for path in (self.menu, self.autostart):
            proc = subprocess.run([VALIDATE, path], capture_output=True, text=True)
            self.assertEqual((proc.returncode, proc.stdout + proc.stderr), (0, ""), path)

    @unittest.skipUnless(VALIDATE, "desktop-file-validate is not installed (Debian package desktop-file-utils)")
    def test_validate_would_see_a_mistake(self):
        broken = os.path.join(self.root, "broken.desktop")
        with open(self.menu) as f, open(broken, "w") as out:
            out.write(f.read().replace("Type=Application\n", ""))
        self.assertNotEqual(subprocess.run([VALIDATE, broken], capture_output=True).returncode, 0)

    def test_entries_start_the_window_version(self):
        for path in (self.menu, self.autostart):
            fields = entry(path)
            self.assertEqual(fields["Type"], "Application")
            # No --headless: the window is the point of starting it from the desktop.
            # The accounts file of the service, not one beside the program in /usr/bin.
            self.assertRegex(fields["Exec"], r"^postwick --accounts /\S*etc/postwick/accounts\.txt$")
            self.assertEqual(fields["Terminal"], "false")
            self.assertEqual(fields["Categories"].split(";")[:2], ["Network", "Email"])

    def test_icon_name_is_one_the_package_installs(self):
        icon = entry(self.menu)["Icon"]
        self.assertEqual(icon, "postwick")
        for size in ("16x16", "32x32"):
            self.assertTrue(os.path.isfile(os.path.join(
                self.root, "usr/share/icons/hicolor", size, "apps", icon + ".png")))
        self.assertTrue(os.path.isfile(os.path.join(
            self.root, "usr/share/icons/hicolor/scalable/apps", icon + ".svg")))


if __name__ == "__main__":
    unittest.main()
