#!/usr/bin/env python3
"""How long a set through kvt-rigctld takes now that it is answered once KVTBridge reports the new
value, at xrs-sim's default tick (100 ms) and at 10 ms; and how long Hamlib's own rigctl takes for a
mode change (the command that stalled for 20 s with Hamlib 4.6 before).

Line client: each sample waits a random part of a tick (so samples fall on every phase), sends the
set, times it to its "RPRT 0", then reads the value back at once and counts a read that differs.
Prints a Markdown table. Run it in a private network namespace, natively:
  scripts/netns-run python3 bench/rigctld/set_time.py --bin build/linux/bin
"""
import argparse
import os
import random
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "support"))
import xrs_harness as harness  # noqa: E402  starting, waiting on and stopping the programs

SETS = {
    "F": (["F 7100000", "F 7200000"], ["7100000", "7200000"], "f"),
    "M": (["M USB 2400", "M AM 6000"], ["USB\n2400", "AM\n6000"], "m"),
    "L AF": (["L AF 0.2", "L AF 0.4"], ["0.200000", "0.400000"], "l AF"),
    "U MUTE": (["U MUTE 1", "U MUTE 0"], ["1", "0"], "u MUTE"),
}


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--samples", type=int, default=100)
    options = parser.parse_args()
    build = harness.Build(options.bin)
    print("| tick | command | samples | p50 ms | p99 ms | max ms | stale reads |")
    print("|---|---|---|---|---|---|---|")
    rigctl_rows = []
    for tick in (100, 10):
        sim = harness.Simulator(build, receiver="G33DDC", tick=tick)
        port = harness.free_port()
        bridge = build.start("kvt-rigctld", "--port", str(port), ready="kvt-rigctld: listening")
        try:
            client = harness.LineClient(port)
            for name, (lines, values, get) in SETS.items():
                times, stale = [], 0
                for i in range(options.samples):
                    time.sleep(random.uniform(0, tick / 1000.0))
                    started = time.monotonic()
                    reply = client.ask(lines[i % 2])
                    times.append((time.monotonic() - started) * 1000.0)
                    expected = values[i % 2].split("\n")
                    if reply != ["RPRT 0"] or client.ask(get, len(expected)) != expected:
                        stale += 1
                print("| %d | `%s` | %d | %.1f | %.1f | %.1f | %d |" % (
                    tick, name, len(times), statistics.median(times), percentile(times, 99),
                    max(times), stale))
            client.close()
            for hamlib in (harness.HOST_HAMLIB, harness.TRIXIE_HAMLIB):
                if not hamlib.present():
                    continue
                slowest = 0.0
                for i in range(10):
                    started = time.monotonic()
                    done = harness.run(hamlib.argv("rigctl", "-m", "2", "-r", "127.0.0.1:%d" % port,
                                                    "M", ["USB", "AM"][i % 2], "2400"))
                    if done.returncode != 0:
                        raise SystemExit("rigctl %s failed:\n%s" % (hamlib.version, done.output))
                    slowest = max(slowest, time.monotonic() - started)
                rigctl_rows.append((tick, hamlib.version, slowest))
        finally:
            bridge.kill()
            sim.quit()
    print()
    print("| tick | Hamlib | slowest of 10 `rigctl -m 2 M mode 2400` (whole program) |")
    print("|---|---|---|")
    for tick, version, slowest in rigctl_rows:
        print("| %d | %s | %.2f s |" % (tick, version, slowest))


if __name__ == "__main__":
    main()
