#!/usr/bin/env python3
"""What a held session costs kvt-hub: its rigctld and CAT bridges hold 256 clients each (each bridge's
bound, 512 in all), every client served once and then left waiting on its connection, and the
hub's process is read before and with all of them: its threads, its resident memory (VmRSS), the
part of it that is its own (private pages, smaps_rollup) and its address space (VmSize, where each
thread's reserved stack shows). Under Wine the process read is the Windows program itself, the
wine process that runs kvt-hub.exe. One row per build given is appended to the CSV file, with the
date, machine and load:
  scripts/netns-run python3 bench/kvt-hub/session_memory.py --bin build/linux/bin --csv FILE
  env -u DISPLAY scripts/netns-run scripts/wine-session \\
      python3 bench/kvt-hub/session_memory.py --bin build/win32/bin --windows --csv FILE
"""
import argparse
import os
import socket
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "support"))
sys.path.insert(0, os.path.join(here, ".."))
import xrs_harness as harness  # noqa: E402  starting, waiting on and stopping the programs
import run_context  # noqa: E402  the date, machine and load columns of every row

# The clients each bridge holds (its bound, kLimits in tools/kvt-rigctld/rig_session.h and
# tools/kvt-cat/cat_server.h), what each sends once and how its answer ends.
BRIDGES = {"rigctld": (256, b"f\n", b"\n"), "cat": (256, b"FA;", b";")}


def hub_process(child, windows):
    """The process that runs kvt-hub: the child itself, or under Wine the newest process of its
    group that names kvt-hub.exe (the wine process of the Windows program)."""
    if not windows:
        return child.pid
    found = None
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.getpgid(int(entry)) != child.pid:
                continue
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                if b"kvt-hub.exe" in f.read():
                    found = max(found or 0, int(entry))
        except OSError:
            pass  # ended meanwhile
    if found is None:
        raise SystemExit("no process runs kvt-hub.exe in its group")
    return found


def figures(pid):
    """(threads, resident kB, private resident kB, address space kB) of a process."""
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name in ("Threads", "VmRSS", "VmSize"):
                values[name] = int(rest.split()[0])
    private = 0
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith(("Private_Clean:", "Private_Dirty:")):
                private += int(line.split()[1])
    return values["Threads"], values["VmRSS"], private, values["VmSize"]


def hold(port, count, request, end, timeout):
    """`count` clients on `port`, each answered once and then kept open."""
    clients = []
    for _ in range(count):
        c = socket.create_connection((harness.LOOPBACK, port), timeout=timeout)
        clients.append(c)
        c.sendall(request)
        answer = b""
        while not answer.endswith(end):
            chunk = c.recv(4096)
            if not chunk:
                raise SystemExit("the bridge on port %d closed client %d" % (port, len(clients)))
            answer += chunk
    return clients


def measure(build):
    sim = harness.Simulator(build, tick=100)
    folder = tempfile.TemporaryDirectory()
    ports = {name: harness.free_port() for name in BRIDGES}
    settings = os.path.join(folder.name, "kvt-hub.ini")
    with open(settings, "w") as f:
        for name, port in ports.items():
            f.write("[%s]\nport = %d\n" % (name, port))
    hub = build.start("kvt-hub", "--settings", settings)
    clients = []
    try:
        for name in BRIDGES:
            hub.ready("kvt-hub: %s bridge listening on" % name, "kvt-hub")
        # One client each first, so that what a first client starts (the feed's polls, the CAT
        # bridge's auto-information thread) is in the figures before.
        for name, (_, request, end) in BRIDGES.items():
            clients += hold(ports[name], 1, request, end, build.timeout)
        pid = hub_process(hub, build.windows)
        before = figures(pid)
        for name, (count, request, end) in BRIDGES.items():
            clients += hold(ports[name], count - 1, request, end, build.timeout)
        held = figures(pid)
        sessions = sum(count for count, _, _ in BRIDGES.values()) - len(BRIDGES)
        if held[0] - before[0] < sessions:
            raise SystemExit("kvt-hub runs %d threads more for %d sessions more"
                             % (held[0] - before[0], sessions))
        per = [(after - then) / sessions for then, after in zip(before[1:], held[1:])]
        return {"build": "kvt-hub.exe under Wine" if build.windows else "kvt-hub",
                "sessions": sessions + len(BRIDGES), "threads": held[0],
                "rss_kb": held[1], "rss_kb_per_session": "%.1f" % per[0],
                "private_kb_per_session": "%.1f" % per[1],
                "address_space_kb_per_session": "%.1f" % per[2]}
    finally:
        for c in clients:
            c.close()
        hub.kill()
        sim.quit()
        folder.cleanup()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--windows", action="store_true", help="the Windows build, under Wine")
    parser.add_argument("--csv", required=True)
    options = parser.parse_args()
    build = harness.Build(options.bin, windows=options.windows)
    context = run_context.values()  # the load at the row's start
    row = measure(build)
    run_context.append(options.csv, row, context)
    print(", ".join("%s %s" % item for item in row.items()), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
