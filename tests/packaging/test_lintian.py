"""lintian on the packages CPack makes: Debian's own check of what a package must hold."""

import shutil
import subprocess
import unittest

from built_packages import build_packages, control_field
from installed_tree import WITH_WINDOW, ScratchDir

LINTIAN = shutil.which("lintian")


@unittest.skipUnless(LINTIAN, "lintian is not installed (Debian package lintian)")
class Lintian(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = ScratchDir()
        cls.debs = build_packages(cls.scratch.__enter__())

    @classmethod
    def tearDownClass(cls):
        cls.scratch.__exit__(None, None, None)

    def test_the_expected_packages_are_built(self):
        self.assertEqual(set(self.debs), {"postwick", "postwick-window"} if WITH_WINDOW else {"postwick"})

    def test_no_error_and_no_warning(self):
        # Overridden tags (each with its reason, in /usr/share/lintian/overrides) are not shown.
        proc = subprocess.run([LINTIAN, "--no-cfg", "--fail-on", "error,warning",
                               *sorted(self.debs.values())], capture_output=True, text=True)
        found = [line for line in proc.stdout.splitlines() if line[:3] in ("E: ", "W: ")]
        self.assertEqual((proc.returncode, found), (0, []), proc.stdout + proc.stderr)

    @unittest.skipUnless(WITH_WINDOW, "built without the window")
    def test_the_window_package_describes_itself(self):
        relay = control_field(self.debs["postwick"], "Description").splitlines()
        window = control_field(self.debs["postwick-window"], "Description").splitlines()
        self.assertNotEqual(window[0], relay[0])
        self.assertIn("window", window[0])
        # The long description says what the package adds, without the relay's own text
        # and without repeating its summary line.
        self.assertFalse(set(window[1:]) & set(relay[1:]) - {" ."}, window)
        self.assertNotIn(window[0].strip(), " ".join(window[1:]))


if __name__ == "__main__":
    unittest.main()
