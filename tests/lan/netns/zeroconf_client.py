"""An independent mDNS client (python-zeroconf) finds the clinic that mdns_demo announces,
resolves it, and sees it go when the demo stops with its goodbye.

Usage (inside the namespace of tests/support/netns_run.sh, with /usr/bin/python3):
    zeroconf_client.py <path to mdns_demo> <the version the build announces>
"""

import ipaddress
import os
import queue
import signal
import subprocess
import sys

from zeroconf import InterfaceChoice, IPVersion, ServiceBrowser, ServiceListener, Zeroconf

SERVICE = "_quorvanta._tcp.local."
CLINIC = "Clínica Sunrise"
INSTANCE = CLINIC + "." + SERVICE
NETWORK = ipaddress.ip_network("10.77.0.0/24")


class Events(ServiceListener):
    def __init__(self):
        self.seen = queue.Queue()

    def add_service(self, zc, type_, name):
        self.seen.put(("added", name))

    def remove_service(self, zc, type_, name):
        self.seen.put(("removed", name))

    def update_service(self, zc, type_, name):
        pass


def wait_for(events, kind, name, seconds):
    while True:
        try:
            event = events.seen.get(timeout=seconds)
        except queue.Empty:
            sys.exit(f"FAIL: no '{kind}' event for {name!r} within {seconds} s")
        if event == (kind, name):
            return


def main():
    host = os.environ.get("QV_HOST_NETNS", "")
    if os.environ.get("QV_NETNS_TEST") != "1" or not host or os.readlink("/proc/self/ns/net") == host:
        print("skipped: runs only inside the namespace of tests/support/netns_run.sh")
        sys.exit(77)
    demo = subprocess.Popen(
        [sys.argv[1], "--code", "AB_12", "--name", CLINIC, "--port", "8443"],
        stdout=subprocess.PIPE,
        text=True,
    )
    zc = None
    try:
        if demo.stdout.readline().strip() != "ready":
            sys.exit("FAIL: mdns_demo did not start")
        zc = Zeroconf(interfaces=InterfaceChoice.All, ip_version=IPVersion.V4Only)
        events = Events()
        ServiceBrowser(zc, SERVICE, events)
        wait_for(events, "added", INSTANCE, 10)

        info = zc.get_service_info(SERVICE, INSTANCE, timeout=5000)
        if info is None:
            sys.exit("FAIL: the instance could not be resolved")
        if info.port != 8443:
            sys.exit(f"FAIL: port {info.port}")
        addresses = [ipaddress.ip_address(a) for a in info.parsed_addresses()]
        if not any(a in NETWORK for a in addresses):
            sys.exit(f"FAIL: no address in {NETWORK}: {addresses}")
        if info.server != "quorvanta-ab-12.local.":
            sys.exit(f"FAIL: host {info.server}")
        txt = {k.decode(): (v or b"").decode() for k, v in info.properties.items()}
        expected = {"code": "AB_12", "version": sys.argv[2], "port": "8443", "api": "/health"}
        if txt != expected:
            sys.exit(f"FAIL: TXT {txt}")
        print(f"resolved {INSTANCE} at {addresses} port {info.port} with {txt}")

        demo.send_signal(signal.SIGTERM)
        if demo.wait(timeout=10) != 0:
            sys.exit(f"FAIL: mdns_demo ended with {demo.returncode}")
        wait_for(events, "removed", INSTANCE, 10)
        print("removed after the goodbye")
    finally:
        if demo.poll() is None:
            demo.kill()
            demo.wait()
        if zc is not None:
            zc.close()


if __name__ == "__main__":
    main()
