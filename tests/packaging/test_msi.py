"""The Windows installer's tables, read back with msiinfo: what it installs where, the
service it installs and leaves stopped, and what uninstalling takes away."""

import os
import subprocess
import tempfile
import unittest

MSI = os.environ.get("POSTWICK_MSI", "")


def table(name):
    """The rows of one table as dicts, by msiinfo's export (names, types, key, rows)."""
    text = subprocess.run(["msiinfo", "export", MSI, name], check=True, capture_output=True,
                          text=True).stdout
    lines = text.split("\r\n") if "\r\n" in text else text.split("\n")
    columns = lines[0].split("\t")
    return [dict(zip(columns, line.split("\t"))) for line in lines[3:] if line]


class Installer(unittest.TestCase):
    def setUp(self):
        if not os.path.isfile(MSI):
            self.fail("no installer at POSTWICK_MSI=%r" % MSI)

    def test_the_program_and_the_example_go_to_their_folders(self):
        directories = {row["Directory"]: row for row in table("Directory")}
        components = {row["Component"]: row for row in table("Component")}
        placed = {row["FileName"]: components[row["Component_"]]["Directory_"] for row in table("File")}
        self.assertEqual(placed, {"postwick.exe": "INSTALLDIR", "accounts.txt.example": "DATADIR"})
        self.assertEqual(directories["INSTALLDIR"]["Directory_Parent"], "ProgramFiles64Folder")
        self.assertEqual(directories["DATADIR"]["Directory_Parent"], "CommonAppDataFolder")
        # Not accounts.txt itself: the service would start with the example's accounts.
        for row in table("File"):
            self.assertNotEqual(row["FileName"], "accounts.txt")

    def test_the_service_is_installed_on_demand_and_never_started_by_it(self):
        services = table("ServiceInstall")
        self.assertEqual(len(services), 1)
        service = services[0]
        self.assertEqual(service["Name"], "Postwick")
        self.assertEqual(service["Arguments"], "--service")
        self.assertEqual(int(service["StartType"]), 3, "SERVICE_DEMAND_START")
        self.assertEqual(int(service["ServiceType"]), 16, "its own process")
        controls = table("ServiceControl")
        self.assertEqual([c["Name"] for c in controls], ["Postwick"])
        event = int(controls[0]["Event"])
        start_on_install, stop_on_install, start_on_uninstall = 0x1, 0x2, 0x10
        stop_on_uninstall, delete_on_uninstall = 0x20, 0x80
        self.assertEqual(event & (start_on_install | start_on_uninstall), 0)
        self.assertEqual(event & (stop_on_install | stop_on_uninstall | delete_on_uninstall),
                         stop_on_install | stop_on_uninstall | delete_on_uninstall)

    def test_the_start_menu_entry_starts_the_installed_program(self):
        shortcuts = table("Shortcut")
        self.assertEqual(len(shortcuts), 1)
        self.assertEqual(shortcuts[0]["Directory_"], "ProgramMenuFolder")
        self.assertEqual(shortcuts[0]["Target"], "[INSTALLDIR]postwick.exe")

    def test_every_file_is_in_the_cabinet_and_the_program_is_whole(self):
        with tempfile.TemporaryDirectory() as out:
            subprocess.run(["msiextract", "-C", out, MSI], check=True, capture_output=True)
            found = {name for _, _, names in os.walk(out) for name in names}
            self.assertEqual(found, {"postwick.exe", "accounts.txt.example"})
            program = next(os.path.join(d, "postwick.exe") for d, _, n in os.walk(out) if "postwick.exe" in n)
            with open(program, "rb") as f:
                self.assertEqual(f.read(2), b"MZ")
            imports = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", program], check=True,
                                     capture_output=True, text=True).stdout
            self.assertIn("DLL Name: KERNEL32.dll", imports)
            self.assertNotIn("libstdc++", imports)
            self.assertNotIn("libssl", imports)


if __name__ == "__main__":
    unittest.main()
