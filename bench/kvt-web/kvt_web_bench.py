#!/usr/bin/env python3
"""kvt-web: how soon a change at the receiver reaches every open page, and what pages cost KVTBridge.

Starts xrs-sim --timestamps (KVTBridge only, its tick 100 ms by default) and kvt-web, which reaches
KVTBridge through a counting relay here. Then:
  latency: PAGES event streams (/api/events, as the page opens them) are open; the operator's
           frequency is changed in xrs-sim's terminal, and the time from xrs-sim's stamped line
           "receiver: frequency <Hz> Hz" (CLOCK_MONOTONIC, time.monotonic()'s clock) to each
           stream's event carrying that frequency is one sample. Target: p99 within one tick plus
           100 ms.
  cost:    the lines kvt-web sends KVTBridge per second with no page open and with PAGES pages
           open, counted at the relay.
Appends a row to bench/results/kvt-web.csv, with the date, machine and load at the start
(bench/run_context.py). With --slow-clients it measures instead GET /api/state beside trickling,
refused and held connections (slow_clients_bench.py), into bench/results/kvt-web-slow-clients.csv.
Run it through scripts/bench-kvt-web (private network namespace).
"""
import argparse
import json
import os
import random
import re
import signal
import socket
import sys
import threading
import time

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(_HERE, "..", "..", "tests", "support"))
sys.path.insert(0, os.path.join(_HERE, ".."))
sys.path.insert(0, _HERE)
import run_context  # noqa: E402  the date, machine and load columns of every row
import slow_clients_bench  # noqa: E402  the --slow-clients measurement
import xrs_harness as harness  # noqa: E402  starting, waiting on and stopping the programs

KVT_PORT = 21685
FREQUENCY_LINE = re.compile(r"^\[(\d+\.\d+)\] receiver: frequency (\d+) Hz")


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


class CountingRelay:
    """Passes kvt-web's connection on to KVTBridge and counts the lines it sends."""

    def __init__(self):
        self.lines = 0
        self.lock = threading.Lock()
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(4)
        self.port = self.server.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            client, _ = self.server.accept()
            upstream = socket.create_connection(("127.0.0.1", KVT_PORT))
            for a, b, count in ((client, upstream, True), (upstream, client, False)):
                threading.Thread(target=self.pump, args=(a, b, count), daemon=True).start()

    def pump(self, source, sink, count):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                if count:
                    with self.lock:
                        self.lines += data.count(b"\n")
                sink.sendall(data)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def count(self):
        with self.lock:
            return self.lines


class Page:
    """One open page's event stream: the time each frequency first arrived."""

    def __init__(self, port):
        self.seen = {}
        self.cond = threading.Condition()
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                          b"Accept: text/event-stream\r\n\r\n" % port)
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        stream = self.sock.makefile("rb")
        for raw in stream:
            if not raw.startswith(b"data: "):
                continue
            now = time.monotonic()
            state = json.loads(raw[6:])
            with self.cond:
                if state.get("frequency") is not None and state["frequency"] not in self.seen:
                    self.seen[state["frequency"]] = now
                self.cond.notify_all()

    def arrival(self, hz, timeout=10):
        with self.cond:
            self.cond.wait_for(lambda: hz in self.seen, timeout)
            return self.seen.get(hz)

    def close(self):
        self.sock.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default="build/linux/bin")
    parser.add_argument("--windows", action="store_true", help="xrs-sim.exe and kvt-web.exe under Wine")
    parser.add_argument("--pages", type=int, default=10)
    parser.add_argument("--samples", type=int, default=100)
    parser.add_argument("--tick", type=int, default=100)
    parser.add_argument("--seconds", type=float, default=10, help="for each cost measurement")
    parser.add_argument("--slow-clients", action="store_true",
                        help="GET /api/state beside trickling, refused and held connections")
    parser.add_argument("--csv", help="default bench/results/kvt-web.csv, or "
                        "bench/results/kvt-web-slow-clients.csv with --slow-clients")
    options = parser.parse_args()
    context = run_context.values()
    build = harness.Build(options.bin, options.windows)
    build_name = "windows (wine)" if options.windows else "linux"
    if options.slow_clients:
        row = {"build": build_name}
        row.update(slow_clients_bench.measure(build, harness, options.samples, percentile))
        for key, value in row.items():
            print("%-28s %s" % (key, value))
        run_context.append(options.csv or "bench/results/kvt-web-slow-clients.csv", row, context)
        return 0 if row["failed"] == 0 else 1
    changes = harness.Stamps(FREQUENCY_LINE, lambda m: int(m.group(2)))
    sim = harness.Simulator(build, tick=options.tick, options=["--timestamps"],
                            on_line=changes.read)
    relay = CountingRelay()
    web_port = harness.free_port()
    web = None
    try:
        web = build.start("kvt-web", "--port", str(web_port), "--kvt", "127.0.0.1:%d" % relay.port,
                          ready="kvt-web: serving")
        # The cost counts the steady state only: from kvt-web's first lines to KVTBridge on.
        if not web.wait_until(lambda: relay.count() > 0):
            raise SystemExit("kvt-web did not reach KVTBridge:\n" + web.output)
        start = relay.count()
        time.sleep(options.seconds)
        idle_rate = (relay.count() - start) / options.seconds

        pages = [Page(web_port) for _ in range(options.pages)]
        base = 9000000
        for page in pages:
            page.arrival(9650000)
        start = relay.count()
        t_start = time.monotonic()
        latencies, lost = [], 0
        for i in range(options.samples):
            time.sleep(random.uniform(0, options.tick / 1000.0))
            hz = base + 1000 * i
            sim.send_line("freq %d" % hz)
            changed = changes.wait(hz, 10)
            for page in pages:
                arrived = page.arrival(hz)
                if changed is None or arrived is None:
                    lost += 1
                else:
                    latencies.append((arrived - changed) * 1000.0)
        elapsed = time.monotonic() - t_start
        busy_rate = (relay.count() - start) / elapsed
        for page in pages:
            page.close()
    finally:
        if web is not None:
            web.stop(signum=signal.SIGINT)
        sim.quit()

    target = options.tick + 100
    within = sum(1 for v in latencies if v <= target)
    row = {
        "build": build_name,
        "tick_ms": options.tick, "pages": options.pages, "samples": len(latencies), "lost": lost,
        "p50_ms": "%.1f" % percentile(latencies, 50), "p99_ms": "%.1f" % percentile(latencies, 99),
        "max_ms": "%.1f" % max(latencies), "target_ms": target,
        "within_target": "%d/%d" % (within, len(latencies)),
        "kvt_lines_per_s_no_page": "%.1f" % idle_rate,
        "kvt_lines_per_s_with_pages": "%.1f" % busy_rate,
        "kvt_lines_per_s_per_page": "%.2f" % ((busy_rate - idle_rate) / options.pages),
    }
    for key, value in row.items():
        print("%-28s %s" % (key, value))
    run_context.append(options.csv or "bench/results/kvt-web.csv", row, context)
    return 0 if lost == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
