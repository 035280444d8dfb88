"""Runs a shell script on a scratch copy of this machine: run as root under
`unshare --mount --uts --net --fork`, it lays a throw-away layer over /etc, /usr and /var,
an empty /run (no service manager), and gives the namespace a host name, /etc/hosts and
one network interface with the addresses given. What the script installs, creates or
removes is gone when it ends.

Usage: scratch_system.py SCRATCH_DIR HOSTNAME HOSTS_FILE_TEXT ADDRESS/PREFIX,... SCRIPT
(SCRATCH_DIR: an empty directory of the caller's, which it removes afterwards.)
"""

import os
import subprocess
import sys


def mount(*args):
    subprocess.run(["mount", *args], check=True)


def main(scratch, hostname, hosts, addresses, script):
    mount("-t", "tmpfs", "tmpfs", scratch)
    for top in ("etc", "usr", "var"):
        upper, work = os.path.join(scratch, top), os.path.join(scratch, top + "-work")
        os.mkdir(upper)
        os.mkdir(work)
        mount("-t", "overlay", "overlay", "-o", f"lowerdir=/{top},upperdir={upper},workdir={work}", "/" + top)
    mount("-t", "tmpfs", "tmpfs", "/run")
    subprocess.run(["hostname", hostname], check=True)
    with open("/etc/hosts", "w") as f:
        f.write(hosts)
    ip = ["ip", "link", "add", "eth0", "type", "veth", "peer", "name", "eth1"]
    subprocess.run(ip, check=True)
    for address in filter(None, addresses.split(",")):
        subprocess.run(["ip", "address", "add", address, "dev", "eth0", "nodad"], check=True)
    for link in ("lo", "eth0", "eth1"):
        subprocess.run(["ip", "link", "set", link, "up"], check=True)
    return subprocess.run(["sh", "-ec", script]).returncode


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
