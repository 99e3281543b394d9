#!/usr/bin/env python3
"""Soak test of KVTBridge inside xrs-sim: many short connections while SET commands flow.

Starts xrs-sim with KVTBridge only, ticking every 10 ms, and records the process's threads, open
descriptors and resident memory. Then 50 client threads run 10,000 connect/send/disconnect cycles
in all (most read their reply, some close without reading, some reset halfway through a line),
while one more client keeps sending SET commands. Afterwards a new client asks "GET ACTIVE
CONNECTIONS" (1: itself, nobody else), and the threads and descriptors must be back to their start
and the resident memory within noise of its level after the warm-up. Prints the figures; exits 1
on a failure, 2 when xrs-sim does not come up.

Run it through scripts/soak, which builds xrs-sim and runs this in a private network namespace.
"""
import argparse
import os
import re
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "support"))
import xrs_harness as harness  # noqa: E402  starting, waiting on and stopping the programs

PORT = 21685


def emulated(pid):
    return "qemu" in os.path.basename(os.readlink(f"/proc/{pid}/exe"))


def guest_rss(pid):
    """Resident kB of the emulated 32-bit program's own memory. qemu's user-mode emulator lays the
    guest's 4 GB address space out as one window starting at its first mapping; its own heap,
    translated code and per-thread state lie outside it (and grow with every thread the guest ever
    started, which is the emulator's cost, not the program's)."""
    total = 0
    low = None
    inside = False
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            head = line.split()[0]
            if "-" in head and ":" not in head:
                start = int(head.split("-")[0], 16)
                if low is None:
                    low = start & ~0xFFFF
                inside = low <= start < low + (1 << 32)
            elif inside and head == "Rss:":
                total += int(line.split()[1])
    return total


def proc_figures(pid):
    """(threads, open descriptors, resident kB, resident kB of the program itself) of a process;
    natively the last two are the same."""
    threads = rss = 0
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("Threads:"):
                threads = int(line.split()[1])
            elif line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    own = guest_rss(pid) if emulated(pid) else rss
    return threads, len(os.listdir(f"/proc/{pid}/fd")), rss, own


def connect(timeout):
    return harness.LineClient(PORT, timeout, nodelay=True)


def ask(line, timeout=30):
    return harness.ask_once(PORT, line, timeout)


def reset(client):
    client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    client.close()


class Counters:
    def __init__(self):
        self.lock = threading.Lock()
        self.cycles = 0
        self.errors = []
        self.sets = 0

    def error(self, text):
        with self.lock:
            if len(self.errors) < 20:
                self.errors.append(text)
            else:
                self.errors[-1] = f"... and more (last: {text})"


def one_cycle(i, counters, timeout):
    """One connect/send/disconnect cycle; its kind depends on i."""
    kind = i % 10
    try:
        s = connect(timeout)
    except OSError as e:
        counters.error(f"cycle {i}: connect: {e}")
        return
    try:
        if kind == 0:  # half a line, then a reset
            s.send(b"SET FRE")
            reset(s)
            return
        if kind == 1:  # a command, gone without reading the reply
            s.send(b"GET FREQ\n")
            s.close()
            return
        if kind in (2, 3, 4):
            line, want = f"SET FREQ {7000000 + i}\n", "OK\n"
        elif kind == 5:
            line, want = f"SET VOLUME {i % 31}\n", "OK\n"
        else:
            line, want = "GET MODE\n", None
        s.send(line)
        got = s.read_raw()
        if (want is not None and got != want) or not got.endswith("\n"):
            counters.error(f"cycle {i}: {line.strip()!r} answered {got!r}")
        s.close()
    except OSError as e:
        counters.error(f"cycle {i}: {e}")
        s.close()
    finally:
        with counters.lock:
            counters.cycles += 1


def client_thread(first, count, step, counters, timeout):
    for n in range(count):
        one_cycle(first + n * step, counters, timeout)


def setter_thread(stop, counters, timeout):
    """A long-lived client that keeps SET commands flowing, each answered OK."""
    commands = ["SET FREQ {}", "SET MODE {}", "SET VOLUME {}", "SET BANDWIDTH {}"]
    modes = ["USB", "LSB", "AM", "CW"]
    try:
        with connect(timeout) as s:
            n = 0
            while not stop.is_set():
                kind = n % 4
                value = [14000000 + n, modes[n % 4], n % 31, 2400 + n % 1000][kind]
                s.send(commands[kind].format(value) + "\n")
                got = s.read_raw()
                if got != "OK\n":
                    counters.error(f"setter: {commands[kind].format(value)!r} answered {got!r}")
                    return
                n += 1
                with counters.lock:
                    counters.sets += 1
                time.sleep(0.002)
    except OSError as e:
        counters.error(f"setter: {e}")


def split(total, parts):
    size, extra = divmod(total, parts)
    return [size + (1 if i < extra else 0) for i in range(parts) if size or i < extra]


def run_phase(sim, first, cycles, clients, counters, timeout, deadline, peak):
    """Cycles first .. first + cycles - 1 from `clients` threads, a setter alongside; None when
    it ran to its end, else what stopped it. Updates `peak` with the figures seen meanwhile."""
    stop = threading.Event()
    setter = threading.Thread(target=setter_thread, args=(stop, counters, timeout), daemon=True)
    setter.start()
    threads = []
    for c, count in enumerate(split(cycles, clients)):
        threads.append(threading.Thread(
            target=client_thread, args=(first + c, count, clients, counters, timeout),
            daemon=True))
    for t in threads:
        t.start()
    failure = None
    while any(t.is_alive() for t in threads):
        if time.monotonic() > deadline:
            failure = "not done within the time limit"
            break
        if sim.poll() is not None:
            failure = f"xrs-sim ended with {sim.returncode} during the run"
            break
        peak[:] = [max(a, b) for a, b in zip(peak, proc_figures(sim.pid))]
        time.sleep(0.2)
    stop.set()
    setter.join(timeout)
    return failure


def describe(figures):
    text = f"threads {figures[0]}, descriptors {figures[1]}, RSS {figures[2]} kB"
    return text if figures[3] == figures[2] else text + f" (xrs-sim's own {figures[3]} kB)"


def settled_figures(pid, seconds=5):
    """Figures once the thread and descriptor counts stay the same for a second."""
    last = proc_figures(pid)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        time.sleep(1)
        now = proc_figures(pid)
        if now[:2] == last[:2]:
            return now
        last = now
    return last


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sim", default="build/linux/bin/xrs-sim")
    parser.add_argument("--plugin", default="build/linux/bin/KVTBridge.so")
    parser.add_argument("--cycles", type=int, default=10000)
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--warmup", type=int, default=1000,
                        help="cycles before the memory baseline")
    parser.add_argument("--phases", type=int, default=9, help="after the warm-up, for the figures")
    parser.add_argument("--rss-noise-kb", type=int, default=2048)
    parser.add_argument("--limit", type=int, default=3600, help="seconds before giving up")
    parser.add_argument("--log", default=None, help="keep xrs-sim's output in this file")
    args = parser.parse_args()

    try:
        simulator = harness.Simulator(harness.Build(os.path.dirname(os.path.abspath(args.sim))),
                                      receiver="G33DDC", tick=10, plugins=[args.plugin],
                                      close_about=False, program=args.sim, log=args.log)
    except harness.StartError as error:
        print(f"soak: {error}", file=sys.stderr)
        return 2
    sim = simulator.process
    timeout = 60  # per socket operation; emulated, a loaded server can be slow
    failures = []
    try:
        if not simulator.wait_until(answers_version):
            print("soak: KVTBridge did not answer on 21685", file=sys.stderr)
            return 2
        # The first connection's session has ended once the count shows only the asker.
        harness.poll_until(lambda: ask_ok("GET ACTIVE CONNECTIONS", "1\n"), 30)
        start = settled_figures(sim.pid)
        print(f"soak: xrs-sim runs as {os.readlink(f'/proc/{sim.pid}/exe')}")
        print(f"soak: start      {describe(start)}")

        counters = Counters()
        began = time.monotonic()
        deadline = began + args.limit
        # The same load throughout, in phases; the first one is the warm-up, whose end is the
        # memory baseline (thread stacks, allocator arenas and, emulated, translated code settle).
        phases = [args.warmup] + split(args.cycles - args.warmup, args.phases)
        first = 0
        peak = list(start)
        warm = None
        for number, cycles in enumerate(phases):
            failure = run_phase(sim, first, cycles, args.clients, counters, timeout, deadline, peak)
            first += cycles
            figures = settled_figures(sim.pid)
            label = "warm-up" if number == 0 else f"phase {number}"
            print(f"soak: after {label:8} {first:6} cycles, {time.monotonic() - began:6.1f} s: "
                  f"{describe(figures)}")
            if number == 0:
                warm = figures
            if failure:
                failures.append(failure)
                break
        duration = time.monotonic() - began
        print(f"soak: {counters.cycles} cycles from {args.clients} clients in {duration:.1f} s "
              f"({counters.cycles / duration:.0f}/s), {counters.sets} SET commands on the side, "
              f"{len(counters.errors)} errors")
        print(f"soak: peak       {describe(peak)}")
        for e in counters.errors:
            failures.append(e)
        if counters.cycles != args.cycles:
            failures.append(f"{counters.cycles} of {args.cycles} cycles done")

        # Give the sessions time to wind down, then a new client must be alone.
        active = None
        if harness.poll_until(lambda: ask_ok("GET ACTIVE CONNECTIONS", "1\n"), 120):
            active = "1"
        else:
            active = ask("GET ACTIVE CONNECTIONS").strip()
            failures.append(f"GET ACTIVE CONNECTIONS answered {active} from a new client, not 1")
        harness.poll_until(lambda: proc_figures(sim.pid)[:2] == start[:2], 120)
        end = settled_figures(sim.pid)
        print(f"soak: end        {describe(end)}; "
              f"GET ACTIVE CONNECTIONS from a new client: {active}")
        if end[0] != start[0]:
            failures.append(f"threads {end[0]}, at the start {start[0]}")
        if end[1] != start[1]:
            failures.append(f"open descriptors {end[1]}, at the start {start[1]}")
        # The program's own memory is what must not grow; emulated, the emulator's share is shown
        # but not judged.
        growth = end[3] - warm[3]
        what = "xrs-sim's own resident memory" if emulated(sim.pid) else "RSS"
        print(f"soak: {what} grew {growth:+d} kB since the warm-up ({end[3] - start[3]:+d} kB "
              f"since the start); noise allowed {args.rss_noise_kb} kB")
        if emulated(sim.pid):
            print(f"soak: the whole process (with qemu) grew {end[2] - warm[2]:+d} kB since the "
                  f"warm-up: the emulator keeps some memory for every thread ever started")
        if growth > args.rss_noise_kb:
            failures.append(f"resident memory grew by {growth} kB after the warm-up")
        if sim.poll() is not None:
            failures.append(f"xrs-sim ended with {sim.returncode}")
    finally:
        simulator.quit()
    if args.log:
        with open(args.log) as f:
            handed = sum(1 for line in f if "KVTBridge: XRS_SET_" in line)
        print(f"soak: xrs-sim received {handed} set requests from KVTBridge, exit code "
              f"{sim.returncode}")
    for f in failures:
        print(f"soak: FAILED: {f}")
    print("soak: passed" if not failures else "soak: failed")
    return 1 if failures else 0


def answers_version():
    """True once KVTBridge answers GET VERSION with its build number, whichever it is."""
    try:
        return re.fullmatch(r"\d+\n", ask("GET VERSION", timeout=10)) is not None
    except OSError:
        return False


def ask_ok(line, want):
    try:
        return ask(line, timeout=10) == want
    except OSError:
        return False


if __name__ == "__main__":
    sys.exit(main())
