#!/usr/bin/env python3
"""How long kvt-hub's stop takes, from SIGTERM to its log's "stopped in N ms", with clients that
hold on: none; one on each of the rigctld and CAT bridges; a page's connection kept open between
requests; a request half sent; and all of them at once. The bound is kStopGraceMs
(tools/kvt-hub/hub.h) per bridge, the bridges in parallel; this is what it takes here.

Prints a Markdown table. Run it in a private network namespace, natively (the Windows build is
stopped from its icon's menu, and the desktop test of Quit prints its time):
  scripts/netns-run python3 bench/kvt-hub/stop_time.py --bin build/linux/bin
"""
import argparse
import os
import re
import signal
import socket
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "support"))
import xrs_harness as harness  # noqa: E402  starting, waiting on and stopping the programs

SECTIONS = ("rigctld", "cat", "web")
# What each client sends before the stop, and whether it waits for a reply.
CLIENTS = {
    "rigctld": (b"f\n", True),
    "cat": (b"FA;", True),
    "kept-alive page": (b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", True),
    "half a request": (b"GET /api/state HTTP/1.1\r\nHo", False),
}
CASES = [("no client", ())] + [(name, (name,)) for name in CLIENTS] + [("all", tuple(CLIENTS))]


def stop_once(build, ports, settings, clients):
    hub = build.start("kvt-hub", "--settings", settings, ready="KVTBridge at")
    sockets = []
    try:
        for section in SECTIONS:
            if not hub.wait_for("%s bridge listening" % section):
                raise SystemExit("kvt-hub's %s bridge did not start:\n%s" % (
                    section, hub.output[-2000:]))
        for name in clients:
            request, answered = CLIENTS[name]
            port = ports["web" if name in ("kept-alive page", "half a request") else name]
            c = socket.create_connection((harness.LOOPBACK, port), timeout=build.timeout)
            sockets.append(c)
            c.sendall(request)
            if answered:
                c.recv(65536)
        hub.signal(signal.SIGTERM)
        if hub.wait() != 0:
            raise SystemExit("kvt-hub did not end by itself:\n" + hub.output[-2000:])
        took = re.search(r"stopped in (\d+) ms", hub.output)
        if not took:
            raise SystemExit("kvt-hub did not log its stop:\n" + hub.output[-2000:])
        return int(took.group(1))
    finally:
        for c in sockets:
            c.close()
        hub.kill()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--samples", type=int, default=5)
    options = parser.parse_args()
    build = harness.Build(options.bin)
    sim = harness.Simulator(build, receiver="G33DDC", tick=100)
    folder = tempfile.TemporaryDirectory()
    ports = {section: harness.free_port() for section in SECTIONS}
    settings = os.path.join(folder.name, "kvt-hub.ini")
    with open(settings, "w") as f:
        for section in SECTIONS:
            f.write("[%s]\nport = %d\n" % (section, ports[section]))
    print("| clients at the stop | samples | median ms | max ms |")
    print("|---|---|---|---|")
    try:
        for name, clients in CASES:
            times = sorted(stop_once(build, ports, settings, clients)
                           for _ in range(options.samples))
            print("| %s | %d | %d | %d |" % (name, len(times), times[len(times) // 2], times[-1]))
    finally:
        sim.quit()
        folder.cleanup()


if __name__ == "__main__":
    main()
