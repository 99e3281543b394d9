#!/usr/bin/env python3
"""How soon a change at the transceiver reaches the receiver through kvt-follow: Hamlib's
rigctld -m 1 as the transceiver, kvt-follow --rigctld at its default interval (250 ms) and at
100 ms, xrs-sim with KVTBridge as the receiver, natively. KVTBridge hands a set to the server at
the server's next notification: the simulator notifies every 10 ms, so that the figures are
kvt-follow's, not the server's cadence (at xrs-sim's usual 100 ms a change can wait a whole tick
more, which no client can shorten).

Each sample waits a random part of an interval (so samples fall on every phase of kvt-follow's
polls), tunes the transceiver, and times until KVTBridge reports the new frequency to a plain
client asking every 5 ms. The target is two polls: every sample within twice the interval.
Appends one row per interval to the CSV file given (with the date, machine and load) and prints
them. Run it in a private network namespace:
  scripts/netns-run python3 bench/follow/follow_time.py --bin build/linux/bin --csv FILE
"""
import argparse
import os
import random
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "support"))
sys.path.insert(0, os.path.join(here, ".."))
import xrs_harness as harness  # noqa: E402  starting, waiting on and stopping the programs
import run_context  # noqa: E402  the date, machine and load columns of every row

KVT_PORT = 21685
INTERVALS_MS = (250, 100)
RECEIVER_TICK_MS = 10


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def receiver_frequency():
    return harness.ask_once(KVT_PORT, "GET FREQ").strip()


def measure(build, rig, interval_ms, samples):
    # The dummy rig starts at 145 MHz, beyond the simulated receiver, whose refusal takes
    # KVTBridge's whole set wait: the samples start from a frequency it takes.
    with harness.LineClient(rig.port) as trx:
        trx.ask("F 7000000")
    follow = build.start("kvt-follow", "--rigctld", "127.0.0.1:%d" % rig.port, "--interval",
                         str(interval_ms), ready="kvt-follow: the receiver")
    times = []
    try:
        if not follow.wait_until(lambda: receiver_frequency() == "7000000"):
            raise RuntimeError("the receiver did not follow:\n%s" % follow.output[-2000:])
        with harness.LineClient(rig.port) as trx:
            for index in range(samples):
                hz = 7000000 + (interval_ms * 1000 + index) * 10
                time.sleep(random.uniform(0, interval_ms / 1000.0))
                start = time.monotonic()
                if trx.ask("F %d" % hz) != ["RPRT 0"]:
                    raise RuntimeError("rigctld did not take F %d" % hz)
                while receiver_frequency() != str(hz):
                    if time.monotonic() - start > 10:
                        raise RuntimeError("the receiver did not follow to %d:\n%s"
                                           % (hz, follow.output[-2000:]))
                    time.sleep(0.005)
                times.append((time.monotonic() - start) * 1000.0)
    finally:
        follow.stop(signum=2)
    within = sum(1 for t in times if t <= 2 * interval_ms)
    return {"source": "rigctld -m 1", "interval_ms": interval_ms,
            "receiver_tick_ms": RECEIVER_TICK_MS, "changes": len(times),
            "p50_ms": "%.1f" % percentile(times, 50), "p99_ms": "%.1f" % percentile(times, 99),
            "max_ms": "%.1f" % max(times), "within_two_polls": within}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--csv", required=True)
    parser.add_argument("--samples", type=int, default=40)
    options = parser.parse_args()
    build = harness.Build(options.bin)
    sim = harness.Simulator(build, tick=RECEIVER_TICK_MS)
    rig = harness.HOST_HAMLIB.start_rigctld("-m", "1")
    failed = False
    try:
        for interval_ms in INTERVALS_MS:
            row = measure(build, rig, interval_ms, options.samples)
            run_context.append(options.csv, row)
            print(", ".join("%s %s" % item for item in row.items()), flush=True)
            failed = failed or row["within_two_polls"] != row["changes"]
    finally:
        rig.kill()
        sim.quit()
        sim.kill()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
