#!/usr/bin/env python3
"""How fast kvt-scan goes through channels, and whether each hit is on the right one: xrs-sim with
KVTBridge and a band of 24 channels 10 kHz apart, every fourth a steady carrier and the rest
silent, with the S-meter's default 200 ms lag, at xrs-sim's 100 ms and 10 ms notification periods
(--tick), natively. kvt-scan scans the range with --settle at the lag plus one period (the least
that is right: the level KVTBridge holds is the server's last notified one) and a dwell of a
millisecond, so that a hit costs one reading more than a silent channel.

The limit is one retune per notification plus the settling: 1000 / (tick + settle) channels a
second. The rate is the frequency sets xrs-sim carries out per second, timed as they are printed;
attribution is the share of hits on active channels, and every active channel must have hits.
The run fails unless attribution is 100 % and the rate within 80 % of the limit. Appends one row
per period to the CSV file given (with the date, machine and load) and prints them. Run it in a
private network namespace:
  scripts/netns-run python3 bench/scan/scan_rate.py --bin build/linux/bin --csv FILE
"""
import argparse
import csv
import os
import shutil
import sys
import tempfile
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "support"))
sys.path.insert(0, os.path.join(here, ".."))
import xrs_harness as harness  # noqa: E402  starting, waiting on and stopping the programs
import run_context  # noqa: E402  the date, machine and load columns of every row

TICKS_MS = (100, 10)
LAG_MS = 200
START_HZ, STEP_HZ, CHANNELS = 7000000, 10000, 24
ACTIVE = {START_HZ + i * STEP_HZ for i in range(1, CHANNELS, 4)}


def measure(build, folder, tick_ms, seconds):
    band = os.path.join(folder, "band-%d.csv" % tick_ms)
    with open(band, "w") as f:
        f.write("frequency_hz,level_dbm\n")
        for hz in sorted(ACTIVE):
            f.write("%d,-60\n" % hz)
    sets = []
    lock = threading.Lock()

    def on_line(line):
        if "KVTBridge: XRS_SET_FREQUENCY" in line:
            with lock:
                sets.append(time.monotonic())
    sim = harness.Simulator(build, tick=tick_ms, on_line=on_line,
                            options=("--band", band, "--smeter-lag", str(LAG_MS)))
    settle = LAG_MS + tick_ms
    hits = os.path.join(folder, "hits-%d.csv" % tick_ms)
    env = dict(build.environment())
    env["XDG_DATA_HOME"] = folder
    stop_hz = START_HZ + (CHANNELS - 1) * STEP_HZ
    scan = harness.Child(build.argv(
        "kvt-scan", "--range", "%d:%d:%d" % (START_HZ, stop_hz, STEP_HZ), "--threshold", "-90",
        "--settle", str(settle), "--dwell", "0.001", "--hang", "0.001", "--hits", hits,
        "--log", os.path.join(folder, "station-%d.db" % tick_ms)), cwd=build.bin, env=env)
    try:
        scan.ready("kvt-scan: scanning", "kvt-scan")
        time.sleep(seconds)  # the measuring window itself: how long the scan is timed
        with lock:
            window = list(sets)
        status = scan.stop(signum=2)
        if status != 0:
            raise RuntimeError("kvt-scan ended with %s:\n%s" % (status, scan.output[-2000:]))
    finally:
        scan.kill()
        sim.quit()
        sim.kill()
    with open(hits, newline="") as f:
        rows = list(csv.DictReader(f))
    right = sum(1 for row in rows if int(row["frequency_hz"]) in ACTIVE)
    heard = {int(row["frequency_hz"]) for row in rows}
    rate = (len(window) - 1) / (window[-1] - window[0])
    limit = 1000.0 / (tick_ms + settle)
    return {"receiver_tick_ms": tick_ms, "smeter_lag_ms": LAG_MS, "settle_ms": settle,
            "channels": CHANNELS, "active": len(ACTIVE), "retunes": len(window),
            "channels_per_s": "%.2f" % rate, "limit_per_s": "%.2f" % limit,
            "of_limit_pct": "%.0f" % (100.0 * rate / limit), "hits": len(rows),
            "attributed_pct": "%.1f" % (100.0 * right / len(rows) if rows else 0.0),
            "active_heard": len(heard & ACTIVE)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--csv", required=True)
    parser.add_argument("--seconds", type=float, default=30)
    options = parser.parse_args()
    build = harness.Build(options.bin)
    folder = tempfile.mkdtemp(prefix="bench-scan-")
    failed = False
    try:
        for tick_ms in TICKS_MS:
            row = measure(build, folder, tick_ms, options.seconds)
            run_context.append(options.csv, row)
            print(", ".join("%s %s" % item for item in row.items()), flush=True)
            failed = failed or (row["attributed_pct"] != "100.0" or
                                row["active_heard"] != len(ACTIVE) or
                                float(row["of_limit_pct"]) < 80)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
