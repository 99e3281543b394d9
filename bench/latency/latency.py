#!/usr/bin/env python3
"""Request latency through the plug-ins, against xrs-sim's tick period.

For each tick period, starts xrs-sim --timestamps with both plug-ins; its lines then carry the
monotonic clock's time (CLOCK_MONOTONIC, the clock time.monotonic() reads), and the moment a
frequency request reaches the simulated receiver is the stamp of its line
"<plug-in>: XRS_SET_FREQUENCY <Hz> -> ...". Measured:
  tcp:   from the "OK" of "SET FREQ <Hz>" (the time this client has read it) to the request;
  block: from a write of <Hz> into the shared block's frequencyRequest field, made here exactly as
         quillctl makes it, to the request;
  quillctl: from launching "quillctl freq <Hz>" to the request (includes the program's start).
Each sample waits a random part of a tick first, so that samples fall on every phase of the tick.
The target is one tick plus 1 ms. Writes one CSV row per (tick, path), each with the date, machine
and load at its tick's start (bench/run_context.py).

Run it through scripts/bench-latency, which builds what it needs and uses a private network
namespace.
"""
import argparse
import csv
import mmap
import os
import random
import re
import struct
import sys
import time

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(_HERE, "..", "..", "tests", "support"))
sys.path.insert(0, os.path.join(_HERE, ".."))
import run_context  # noqa: E402  the date, machine and load columns of every row
import xrs_harness as harness  # noqa: E402  starting, waiting on and stopping the programs

PORT = 21685
FREQUENCY_REQUEST_OFFSET = 72
LINE = re.compile(r"^\[(\d+\.\d+)\] (\S+): XRS_SET_FREQUENCY (\d+) ")


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def measure_tick(args, tick, rows):
    context = run_context.values()
    # Frequency requests as xrs-sim reports them: (plug-in, Hz) -> time stamp.
    requests = harness.Stamps(LINE, lambda m: (m.group(2), int(m.group(3))))
    # Both plug-ins: xrs-sim loads them when none is named.
    sim = harness.Simulator(harness.Build(os.path.dirname(os.path.abspath(args.sim))),
                            receiver=args.receiver, tick=tick, plugins=None,
                            options=["--timestamps"], close_about=False, program=args.sim,
                            on_line=requests.read)
    hertz = 7000000 + tick * 1000  # distinct per tick and sample, inside every receiver's range
    results = {"tcp": [], "block": [], "quillctl": []}
    missing = {k: 0 for k in results}
    try:
        if not sim.wait_for_port(PORT):
            raise RuntimeError("KVTBridge does not answer on 21685")
        client = harness.LineClient(PORT, 10, nodelay=True)
        client.ask("GET VERSION")
        block_path = f"/dev/shm/{args.receiver}.exe"
        sim.wait_until(lambda: os.path.exists(block_path))
        with open(block_path, "r+b") as f:
            block = mmap.mmap(f.fileno(), 88)
        for _ in range(args.samples):
            time.sleep(random.uniform(0, tick / 1000))
            hertz += 1
            if client.ask(f"SET FREQ {hertz}") != ["OK"]:
                raise RuntimeError("SET FREQ not answered OK")
            ok = time.monotonic()
            stamp = requests.wait(("KVTBridge", hertz), 5)
            if stamp is None:
                missing["tcp"] += 1
            else:
                results["tcp"].append((stamp - ok) * 1000)
        for _ in range(args.samples):
            time.sleep(random.uniform(0, tick / 1000))
            hertz += 1
            written = time.monotonic()
            struct.pack_into("<I", block, FREQUENCY_REQUEST_OFFSET, hertz)
            stamp = requests.wait(("MERVO-XRS-quillwayer", hertz), 5)
            if stamp is None:
                missing["block"] += 1
            else:
                results["block"].append((stamp - written) * 1000)
            # The plug-in clears the field once it has carried the request out.
            deadline = time.monotonic() + 5
            while struct.unpack_from("<I", block, FREQUENCY_REQUEST_OFFSET)[0] != 0:
                if time.monotonic() > deadline:
                    break
                time.sleep(0.001)
        for _ in range(args.quillctl_samples):
            time.sleep(random.uniform(0, tick / 1000))
            hertz += 1
            launched = time.monotonic()
            harness.run([args.quillctl, "--receiver", args.receiver, "freq", str(hertz)])
            stamp = requests.wait(("MERVO-XRS-quillwayer", hertz), 5)
            if stamp is None:
                missing["quillctl"] += 1
            else:
                results["quillctl"].append((stamp - launched) * 1000)
        block.close()
        client.close()
    finally:
        sim.quit()
    target = tick + 1.0
    for path, values in results.items():
        if not values:
            continue
        # Launching quillctl (an emulated program here) is not part of the request's way; that
        # path is shown, not judged.
        judged = path != "quillctl"
        within = sum(1 for v in values if v <= target)
        row = run_context.with_context({
            "tick_ms": tick, "path": path, "samples": len(values), "missing": missing[path],
            "min_ms": f"{min(values):.2f}", "p50_ms": f"{percentile(values, 50):.2f}",
            "p99_ms": f"{percentile(values, 99):.2f}", "max_ms": f"{max(values):.2f}",
            "target_ms": f"{target:.0f}" if judged else "",
            "within_target": f"{within}/{len(values)}" if judged else "",
        }, context)
        rows.append(row)
        print(f"tick {tick:4} ms  {path:8}  n={len(values):3}  min {row['min_ms']:>7}  "
              f"p50 {row['p50_ms']:>7}  p99 {row['p99_ms']:>7}  max {row['max_ms']:>7} ms  "
              + (f"within {target:.0f} ms: {row['within_target']}" if judged
                 else "(includes starting quillctl)")
              + (f"  ({missing[path]} never arrived)" if missing[path] else ""))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sim", default="build/linux/bin/xrs-sim")
    parser.add_argument("--quillctl", default="build/linux/bin/quillctl")
    parser.add_argument("--receiver", default="G35DDC")
    parser.add_argument("--ticks", default="10,100")
    parser.add_argument("--samples", type=int, default=100)
    parser.add_argument("--quillctl-samples", type=int, default=20)
    # The run's table goes to the build folder, so that a run leaves the checkout as it was; the
    # recorded results the guides show are replaced only when asked (--csv bench/results/latency.csv).
    parser.add_argument("--csv", default="build/results/latency.csv",
                        help="where the table goes (default build/results/latency.csv)")
    args = parser.parse_args()
    rows = []
    for tick in [int(t) for t in args.ticks.split(",")]:
        measure_tick(args, tick, rows)
    os.makedirs(os.path.dirname(os.path.abspath(args.csv)), exist_ok=True)
    with open(args.csv, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=list(rows[0].keys()))
        writer.writeheader()
        writer.writerows(rows)
    print(f"wrote {args.csv}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
