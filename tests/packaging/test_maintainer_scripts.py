"""The package installed, installed again, removed and purged with dpkg, on a scratch copy
of this machine (scratch_system.py): the certificate and machine key the installation makes, the service's
enabled state across a removal, and what is left after a purge."""

import ipaddress
import os
import shutil
import subprocess
import sys
import unittest

from built_packages import build_packages
from installed_tree import ScratchDir

HERE = os.path.dirname(os.path.abspath(__file__))
CAN_RUN = os.geteuid() == 0 and shutil.which("unshare") and shutil.which("ip")

# The package's life on one machine; prints what the test compares, one KEY=value a line.
SCRIPT = r"""
deb=$1
units=/etc/systemd/system
dpkg -i "$deb" >/dev/null
tls=/etc/postwick/tls
echo "subject=$(openssl x509 -in $tls/cert.pem -noout -subject -nameopt multiline | sed -n 's/^ *commonName *= *//p')"
echo "names=$(openssl x509 -in $tls/cert.pem -noout -ext subjectAltName | tail -n +2 | tr -d ' ')"
echo "key=$(stat -c '%a %G' $tls/key.pem)"
machine=/etc/postwick/machine.key
echo "machinekey=$(stat -c '%a %U %G %s' $machine)"
echo "state=$(stat -c '%a %U %G' /var/lib/postwick)"
before=$(openssl x509 -in $tls/cert.pem -noout -fingerprint -sha256)
key_before=$(sha256sum < $machine)
dpkg -i "$deb" >/dev/null
[ "$(openssl x509 -in $tls/cert.pem -noout -fingerprint -sha256)" = "$before" ] && echo "kept=yes"
[ "$(sha256sum < $machine)" = "$key_before" ] && echo "keykept=yes"
echo "installed=$(systemctl is-enabled postwick.service || true)"
# The administrator enables it; a removal masks it, installing again brings it back.
systemctl --quiet enable postwick.service 2>/dev/null
dpkg -r postwick >/dev/null
echo "removed=$(readlink $units/postwick.service || true)"
dpkg -i "$deb" >/dev/null
echo "reinstalled=$(systemctl is-enabled postwick.service || true)"
dpkg --purge postwick >/dev/null
echo "left=$(ls -A /etc/postwick /var/lib/postwick 2>/dev/null; getent passwd postwick;
  find $units /var/lib/systemd -name 'postwick*')"
"""


def san(entry):
    kind, _, value = entry.partition(":")
    if kind == "IPAddress":
        return ("IP", ipaddress.ip_address(value))
    return (kind, value)


@unittest.skipUnless(CAN_RUN, "needs root and unshare for a scratch system")
class InstallAndPurge(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = ScratchDir()
        cls.deb = build_packages(cls.scratch.__enter__())["postwick"]

    @classmethod
    def tearDownClass(cls):
        cls.scratch.__exit__(None, None, None)

    def install_on(self, hostname, hosts, addresses):
        with ScratchDir() as layers:
            proc = subprocess.run(
                ["unshare", "--mount", "--uts", "--net", "--fork", sys.executable,
                 os.path.join(HERE, "scratch_system.py"), layers, hostname, hosts,
                 ",".join(addresses), SCRIPT.replace("$1", self.deb)],
                capture_output=True, text=True, timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        return dict(line.split("=", 1) for line in proc.stdout.splitlines() if "=" in line)

    def test_certificate_enabled_state_and_purge(self):
        v4, v6 = ipaddress.ip_address("192.0.2.7"), ipaddress.ip_address("2001:db8::7")
        # (host name, /etc/hosts, addresses, common name, subject alternative names)
        cases = [
            # As Debian's installer writes it for a machine in a domain.
            ("relay", "127.0.0.1\tlocalhost\n127.0.1.1\trelay.lan.example relay\n",
             ["192.0.2.7/24", "2001:db8::7/64"], "relay.lan.example",
             {("DNS", "relay.lan.example"), ("DNS", "relay"), ("IP", v4), ("IP", v6)}),
            # No domain: the name alone is all there is.
            ("relay", "127.0.0.1\tlocalhost\n", ["192.0.2.7/24"], "relay",
             {("DNS", "relay"), ("IP", v4)}),
        ]
        for hostname, hosts, addresses, common_name, names in cases:
            with self.subTest(hosts=hosts, addresses=addresses):
                seen = self.install_on(hostname, hosts, addresses)
                self.assertEqual(seen.get("subject"), common_name)
                self.assertEqual({san(entry) for entry in seen.get("names", "").split(",")}, names)
                self.assertEqual(seen.get("key"), "640 postwick")
                self.assertEqual(seen.get("kept"), "yes", "installing again made a new certificate")
                # The machine key for the devices' token stores: root's alone, kept.
                self.assertEqual(seen.get("machinekey"), "600 root root 32")
                self.assertEqual(seen.get("keykept"), "yes", "installing again made a new machine key")
                self.assertEqual(seen.get("state"), "700 postwick postwick")
                self.assertEqual(seen.get("installed"), "disabled")
                self.assertEqual(seen.get("removed"), "/dev/null")
                self.assertEqual(seen.get("reinstalled"), "enabled")
                self.assertEqual(seen.get("left"), "")


if __name__ == "__main__":
    unittest.main()
