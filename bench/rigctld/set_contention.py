#!/usr/bin/env python3
"""Sets of many clients at once through kvt-rigctld, at xrs-sim's default tick (100 ms): how long
one client's frequency set takes alone, how long each of a hundred clients setting the frequency at
once waits for its answer, and how long one client's sets take while four other clients loop a
frequency beyond the receiver's range (F 900000000). Each set is timed from its line to its
"RPRT". A set counts as within the bound when it is answered within two notification periods.

Run it in a private network namespace, natively; each scenario appends a row to the CSV file:
  scripts/netns-run python3 bench/rigctld/set_contention.py --bin build/linux/bin \\
      --csv bench/results/sets.csv
"""
import argparse
import os
import selectors
import statistics
import sys
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "support"))
sys.path.insert(0, os.path.join(here, ".."))
import xrs_harness as harness  # noqa: E402  starting, waiting on and stopping the programs
import run_context  # noqa: E402  the date, machine and load columns of every row

TICK_MS = 100
BOUND_MS = 2 * TICK_MS
IN_RANGE = ["7100000", "14200000", "3600000", "21100000"]
BEYOND = "900000000"  # G33DDC's range ends at 50 MHz; rigctld's announced one goes on


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def timed_sets(client, samples):
    """`samples` in-range sets on one connection, each to a frequency other than the last."""
    times, errors = [], 0
    for i in range(samples):
        started = time.monotonic()
        reply = client.ask("F %s" % IN_RANGE[i % len(IN_RANGE)])
        times.append((time.monotonic() - started) * 1000.0)
        errors += reply != ["RPRT 0"]
    return times, errors


def at_once(port, clients, rounds):
    """`clients` connections send a frequency each at the same moment, `rounds` times; returns the
    answer times, the answers other than RPRT 0, and the rounds that ended on a frequency nobody
    asked for."""
    connections = [harness.LineClient(port) for _ in range(clients)]
    times, errors, strays = [], 0, 0
    try:
        for r in range(rounds):
            wanted = ["%d" % (7000000 + 100000 * r + 1000 * i) for i in range(clients)]
            selector = selectors.DefaultSelector()
            sent = {}
            for i, connection in enumerate(connections):
                selector.register(connection.sock, selectors.EVENT_READ, i)
            for i, connection in enumerate(connections):
                sent[i] = time.monotonic()
                connection.send("F %s\n" % wanted[i])
            waiting = set(range(clients))
            while waiting:
                events = selector.select(timeout=harness.TIMEOUT)
                if not events:
                    raise SystemExit("%d of %d clients never answered" % (len(waiting), clients))
                for key, _ in events:
                    i = key.data
                    if i not in waiting:
                        continue
                    reply = connections[i].read_line()
                    times.append((time.monotonic() - sent[i]) * 1000.0)
                    errors += reply != "RPRT 0"
                    waiting.discard(i)
                    selector.unregister(connections[i].sock)
            selector.close()
            strays += connections[0].ask("f")[0] not in wanted
    finally:
        for connection in connections:
            connection.close()
    return times, errors, strays


def row(scenario, clients, times, errors, extra=""):
    within = sum(t <= BOUND_MS for t in times)
    print("| %s | %d | %d | %.1f | %.1f | %.1f | %d/%d | %d | %s |" % (
        scenario, clients, len(times), statistics.median(times), percentile(times, 99), max(times),
        within, len(times), errors, extra))
    return {"tick_ms": TICK_MS, "scenario": scenario, "clients": clients, "samples": len(times),
            "p50_ms": "%.1f" % statistics.median(times), "p99_ms": "%.1f" % percentile(times, 99),
            "max_ms": "%.1f" % max(times), "bound_ms": BOUND_MS,
            "within_bound": "%d/%d" % (within, len(times)), "errors": errors}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--csv", required=True)
    parser.add_argument("--samples", type=int, default=40)
    parser.add_argument("--rounds", type=int, default=5)
    options = parser.parse_args()
    build = harness.Build(options.bin)
    sim = harness.Simulator(build, receiver="G33DDC", tick=TICK_MS)
    port = harness.free_port()
    bridge = build.start("kvt-rigctld", "--port", str(port), ready="kvt-rigctld: listening")
    rows = []
    print("| scenario | clients | samples | p50 ms | p99 ms | max ms | within %d ms | errors | |"
          % BOUND_MS)
    print("|---|---|---|---|---|---|---|---|---|")
    try:
        with harness.LineClient(port) as client:
            times, errors = timed_sets(client, options.samples)
        rows.append(row("one client alone", 1, times, errors))

        times, errors, strays = at_once(port, 100, options.rounds)
        rows.append(row("100 clients at once", 100, times, errors,
                        "%d rounds off every asked frequency" % strays))
        if strays:
            raise SystemExit("the receiver ended on a frequency nobody asked for")

        stop = threading.Event()
        looped = []

        def loop():
            with harness.LineClient(port) as looper:
                while not stop.is_set():
                    looped.append(looper.ask("F %s" % BEYOND)[0])

        loopers = [threading.Thread(target=loop) for _ in range(4)]
        for looper in loopers:
            looper.start()
        try:
            with harness.LineClient(port) as client:
                times, errors = timed_sets(client, options.samples)
        finally:
            stop.set()
            for looper in loopers:
                looper.join()
        refused = sum(reply == "RPRT -9" for reply in looped)
        rows.append(row("one client beside 4 looping F %s" % BEYOND, 1, times, errors,
                        "%d of the loops' %d sets refused" % (refused, len(looped))))
    finally:
        bridge.kill()
        sim.quit()
    for record in rows:
        run_context.append(options.csv, record)


if __name__ == "__main__":
    main()
