"""The systemd unit, its drop-in for gateways without dial-up, and the service's user."""

import os
import re
import shutil
import subprocess
import unittest

from installed_tree import PACKAGING, ScratchDir, install, read, service_setting

ANALYZE = shutil.which("systemd-analyze")
SYSUSERS = shutil.which("systemd-sysusers")

# Each of these makes systemd set NoNewPrivileges for a service that is not root, and
# a setuid pppd could then not dial.
IMPLY_NO_NEW_PRIVILEGES = [
    "NoNewPrivileges", "DynamicUser", "LockPersonality", "MemoryDenyWriteExecute",
    "PrivateDevices", "ProtectClock", "ProtectHostname", "ProtectKernelLogs",
    "ProtectKernelModules", "ProtectKernelTunables", "RestrictAddressFamilies",
    "RestrictNamespaces", "RestrictRealtime", "RestrictSUIDSGID", "SystemCallArchitectures",
    "SystemCallFilter", "SystemCallLog",
]


def installed_unit(root):
    """Installs right into root/usr, so that the unit's ExecStart names a real file."""
    install(os.path.join(root, "usr"))
    return os.path.join(root, "usr/lib/systemd/system/postwick.service")


def analyze(root, *args):
    # The Documentation= man page is looked up with man(1): in the scratch tree.
    env = dict(os.environ, MANPATH=os.path.join(root, "usr/share/man"), SYSTEMD_PAGER="", PAGER="cat")
    return subprocess.run([ANALYZE, *args], capture_output=True, text=True, env=env)


def with_drop_in(root, unit, drop_in_text):
    """A copy of the unit with one drop-in beside it, as /etc/systemd/system would hold it."""
    place = os.path.join(root, "units")
    os.makedirs(os.path.join(place, "postwick.service.d"))
    copy = shutil.copy(unit, os.path.join(place, "postwick.service"))
    with open(os.path.join(place, "postwick.service.d", "drop-in.conf"), "w") as f:
        f.write(drop_in_text)
    return copy


def exposure(output):
    match = re.search(r"Overall exposure level for postwick\.service: ([0-9.]+)", output)
    if not match:
        raise AssertionError("no exposure level in:\n" + output)
    return float(match.group(1))


@unittest.skipUnless(ANALYZE, "systemd-analyze is not installed (Debian package systemd)")
class Unit(unittest.TestCase):
    def test_unit_passes_systemd_analyze_verify(self):
        with ScratchDir() as root:
            unit = installed_unit(root)
            proc = analyze(root, "verify", unit)
            self.assertEqual((proc.returncode, proc.stdout + proc.stderr), (0, ""))

    def test_verify_would_see_a_mistake(self):
        # Without this the two verify tests could pass on a file systemd never read.
        with ScratchDir() as root:
            unit = installed_unit(root)
            with open(unit, "a") as f:
                f.write("[Service]\nUserr=postwick\n")
            proc = analyze(root, "verify", unit)
            self.assertIn("Userr", proc.stderr)
            copy = with_drop_in(root, installed_unit(root), "[Service]\nProtectSystm=strict\n")
            self.assertIn("ProtectSystm", analyze(root, "verify", copy).stderr)

    def test_drop_in_without_dialup_passes_verify_and_locks_down_further(self):
        with ScratchDir() as root:
            unit = installed_unit(root)
            copy = with_drop_in(root, unit, read(os.path.join(PACKAGING, "without-dialup.conf")))
            proc = analyze(root, "verify", copy)
            self.assertEqual((proc.returncode, proc.stdout + proc.stderr), (0, ""))

            plain = analyze(root, "security", "--offline=true", unit).stdout
            locked = analyze(root, "security", "--offline=true", copy).stdout
            self.assertRegex(plain, r"✗ NoNewPrivileges=")
            self.assertRegex(locked, r"✓ NoNewPrivileges=")
            self.assertRegex(locked, r"✓ SystemCallFilter=~@raw-io")
            self.assertLess(exposure(locked), exposure(plain))


class Settings(unittest.TestCase):
    def setUp(self):
        self.unit = read(os.path.join(PACKAGING, "postwick.service.in"))

    def test_notify_type_unprivileged_user_in_dip(self):
        self.assertEqual(service_setting(self.unit, "Type"), ["notify"])
        self.assertEqual(service_setting(self.unit, "User"), ["postwick"])
        self.assertEqual(service_setting(self.unit, "SupplementaryGroups"), ["dip"])
        self.assertEqual(service_setting(self.unit, "Restart"), ["on-failure"])
        self.assertGreaterEqual(int(service_setting(self.unit, "LimitNOFILE")[0]), 65536)
        # A core would hold what clients sent; the program also makes itself non-dumpable.
        self.assertEqual(service_setting(self.unit, "LimitCORE"), ["0"])

    def test_the_program_takes_its_settings_from_its_configuration_file(self):
        # No option to lose when a drop-in replaces ExecStart.
        self.assertEqual(service_setting(self.unit, "ExecStart"), ["@POSTWICK_BINDIR@/postwick"])

    def test_program_holds_only_the_right_to_bind_low_ports(self):
        self.assertEqual(service_setting(self.unit, "AmbientCapabilities"), ["CAP_NET_BIND_SERVICE"])
        bounding = service_setting(self.unit, "CapabilityBoundingSet")[0].split()
        self.assertIn("CAP_NET_BIND_SERVICE", bounding)
        self.assertIn("CAP_NET_ADMIN", bounding)  # what pppd configures the link with
        self.assertNotIn("CAP_SYS_ADMIN", bounding)

    def test_nothing_keeps_a_setuid_pppd_from_gaining_root(self):
        for key in IMPLY_NO_NEW_PRIVILEGES:
            self.assertEqual(service_setting(self.unit, key), [], key)

    def test_the_state_directory_is_the_services_under_strict_protection(self):
        # ProtectSystem=strict leaves /var/lib read-only but for the unit's own directory.
        self.assertEqual(service_setting(self.unit, "StateDirectory"), ["postwick"])
        self.assertEqual(service_setting(self.unit, "StateDirectoryMode"), ["0700"])

    def test_the_machine_key_is_a_credential_with_a_default(self):
        # With SetCredential= of the same name a missing key file is not fatal (systemd 252,
        # systemd.exec(5)): the service starts, and only device accounts wait for the key.
        # systemd 252 ignores an empty value, so the default says "none".
        self.assertEqual(service_setting(self.unit, "LoadCredential"), ["machine-key:@POSTWICK_MACHINE_KEY@"])
        self.assertEqual(service_setting(self.unit, "SetCredential"), ["machine-key:none"])

    def test_file_system_hardening_is_there(self):
        for key, value in [("ProtectSystem", "strict"), ("ProtectHome", "yes"), ("PrivateTmp", "yes"),
                           ("ProtectControlGroups", "yes")]:
            self.assertEqual(service_setting(self.unit, key), [value], key)


@unittest.skipUnless(SYSUSERS, "systemd-sysusers is not installed (Debian package systemd)")
class ServiceUser(unittest.TestCase):
    def test_sysusers_entry_makes_a_system_user_without_a_shell(self):
        with ScratchDir() as root:
            install("/usr", destdir=root)
            os.makedirs(os.path.join(root, "etc"), exist_ok=True)
            proc = subprocess.run([SYSUSERS, "--root=" + root], capture_output=True, text=True)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            users = [line.split(":") for line in read(os.path.join(root, "etc/passwd")).splitlines()]
            postwick = [u for u in users if u[0] == "postwick"]
            self.assertEqual(len(postwick), 1, users)
            self.assertLess(int(postwick[0][2]), 1000)  # a system user
            self.assertEqual(postwick[0][6], "/usr/sbin/nologin")
            groups = read(os.path.join(root, "etc/group"))
            self.assertRegex(groups, r"(?m)^postwick:x:%s:" % postwick[0][3])


if __name__ == "__main__":
    unittest.main()
