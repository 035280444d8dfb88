"""scripts/install-deps as a user who cannot install anything: where every package is
there it must say nothing and succeed, whatever form "there" takes in dpkg's database."""

import os
import pwd
import shutil
import stat
import subprocess
import unittest

from dpkg_database import ScratchDatabase, foreign_architecture, native_architecture

SCRIPTS = os.environ["POSTWICK_SCRIPTS"]
AS_ROOT = os.geteuid() == 0


def run_unprivileged(script, args, database):
    """Runs a copy of the script (nobody may not reach the source tree) as nobody when
    root, nobody having no sudo; else as this user; stdin not a terminal."""
    copies = os.path.join(database.path, "scripts")
    if not os.path.isdir(copies):
        shutil.copytree(SCRIPTS, copies)
    command = [os.path.join(copies, script), *args]
    env = {"PATH": "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "DPKG_ADMINDIR": database.path,
           "LC_ALL": "C.UTF-8", "HOME": "/nonexistent"}
    if AS_ROOT:
        command = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", *command]
    return subprocess.run(command, capture_output=True, text=True, env=env,
                          stdin=subprocess.DEVNULL)


def can_sudo():
    return bool(shutil.which("sudo")) and subprocess.run(
        ["sudo", "-n", "true"], capture_output=True, stdin=subprocess.DEVNULL).returncode == 0


@unittest.skipIf(not AS_ROOT and can_sudo(), "this user can sudo; the test needs one who cannot")
class InstallDepsWithoutSudo(unittest.TestCase):
    """The test set names libnet-perl, which Debian 12's perl provides, and packages of
    the kind a second architecture holds too (libssl-dev, libsystemd-dev)."""

    def assert_nothing_missing(self, database):
        proc = run_unprivileged("install-deps", ["test"], database)
        self.assertEqual((proc.returncode, proc.stdout + proc.stderr), (0, ""))

    def test_one_architecture_and_a_virtual_package(self):
        with ScratchDatabase() as database:
            self.assert_nothing_missing(database)

    def test_second_architecture_with_packages_of_its_own(self):
        with ScratchDatabase() as database:
            foreign = foreign_architecture()
            database.add_architecture(foreign)
            database.add_instance("libssl-dev", foreign)
            # Removed but not purged: the native one is what counts.
            database.add_instance("libsystemd-dev", foreign, "deinstall ok config-files")
            self.assert_nothing_missing(database)


class MissingPackages(unittest.TestCase):
    """What counts as there, also for a name with an architecture (NAME:ARCH)."""

    def test_each_form_of_a_name(self):
        native, foreign = native_architecture(), foreign_architecture()
        # (name, missing): libssl-dev is there for both architectures, libsystemd-dev and
        # libc6 for the native one alone, libnet-perl only as what the native perl
        # provides, debconf is of Architecture "all".
        cases = [
            ("libssl-dev", False), ("libssl-dev:" + foreign, False), ("libssl-dev:" + native, False),
            ("libsystemd-dev", False), ("libsystemd-dev:" + foreign, True),
            ("libc6:" + native, False), ("libc6:" + foreign, True),
            ("libnet-perl", False), ("libnet-perl:" + native, False), ("libnet-perl:" + foreign, True),
            ("debconf:" + foreign, False),
            ("postwick-no-such-package", True), ("postwick-no-such-package", True),
        ]
        with ScratchDatabase() as database:
            database.add_architecture(foreign)
            database.add_instance("libssl-dev", foreign)
            database.add_instance("libsystemd-dev", foreign, "deinstall ok config-files")
            proc = run_unprivileged("missing-packages", [name for name, _ in cases], database)
        expected = []
        for name, missing in cases:
            if missing and name not in expected:
                expected.append(name)
        self.assertEqual((proc.returncode, proc.stdout.splitlines(), proc.stderr), (0, expected, ""))


if __name__ == "__main__":
    unittest.main()


def protected_regular():
    try:
        with open("/proc/sys/fs/protected_regular") as f:
            return int(f.read())
    except OSError:
        return 0


@unittest.skipUnless(AS_ROOT and protected_regular() > 0,
                     "needs root, to leave a file of another user's in /tmp, and the kernel's "
                     "protected_regular, under which root cannot write it")
class InstallDepsBesideOtherUsers(unittest.TestCase):
    """apt's output goes to a file of the run's own: the one an earlier run of another user
    left in /tmp must not stop this one. apt-get is a stand-in here; the archive is not the
    point."""

    SHARED_LOG = "/tmp/postwick-apt.log"

    def test_a_log_that_another_user_left_in_tmp_stops_nothing(self):
        with ScratchDatabase() as database:
            database.stanzas = [s for s in database.stanzas if
                                not s.startswith("Package: swaks\n")]
            database.write()
            bin_dir = os.path.join(database.path, "bin")
            os.makedirs(bin_dir)
            apt = os.path.join(bin_dir, "apt-get")
            with open(apt, "w") as f:
                f.write("#!/bin/sh\necho \"apt-get $*\"\n")
            os.chmod(apt, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)
            if os.path.exists(self.SHARED_LOG):
                os.unlink(self.SHARED_LOG)
            with open(self.SHARED_LOG, "w") as f:
                f.write("an earlier run's\n")
            nobody = pwd.getpwnam("nobody")
            os.chown(self.SHARED_LOG, nobody.pw_uid, nobody.pw_gid)
            self.addCleanup(os.unlink, self.SHARED_LOG)
            copies = os.path.join(database.path, "scripts")
            shutil.copytree(SCRIPTS, copies)
            run = subprocess.run(
                [os.path.join(copies, "install-deps"), "test"], capture_output=True, text=True,
                stdin=subprocess.DEVNULL,
                env={"PATH": bin_dir + ":/usr/bin:/bin:/usr/sbin:/sbin",
                     "DPKG_ADMINDIR": database.path, "LC_ALL": "C.UTF-8"})
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertIn("installing swaks", run.stdout)
