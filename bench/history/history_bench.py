#!/usr/bin/env python3
"""What the level history costs, natively, with xrs-sim (100 ms notifications) and KVTBridge as the
receiver and kvt-scan recording into a station log of the bench's own.

- recording: kvt-scan --record at its shortest interval (100 ms, two of the feed's 50 ms polls)
  for --seconds (a few minutes), its processor time and the log's growth (the file and its
  write-ahead log) measured and scaled to an hour.
- chart: a log of a million rows (one a second, 11.6 days, written here straight into its tables
  after kvt-scan made them), kvt-web --station-log in front of it, and GET /api/history over the last
  24 hours (86400 rows) thinned to 1000 points, --requests times: the median and the slowest
  against the stated bound, CHART_BOUND_S.
- pruning: kvt-scan --record --retention 7d on that log, which holds 4.6 days beyond the week:
  how long the pruning takes, and the longest gap between two of the recorder's rows meanwhile
  (a stalled recorder shows as missing 100 ms rows).
- sweep rate: kvt-scan --sweep over 21 steps with the default settling (350 ms), its steps a
  second beside the limit: one step per notification (100 ms) plus the settling. What the sweep
  adds to that is a fresh poll of the feed after the settling (up to two 50 ms polls).

Appends one row per measure to the CSV file given (with the date, machine and load) and prints
them; exits 1 when a chart request is slower than the bound or the recorder stalls for more than
STALL_BOUND_MS. Run it in a private network namespace:
  scripts/netns-run python3 bench/history/history_bench.py --bin build/linux/bin \\
    --csv bench/results/history.csv
"""
import argparse
import os
import signal
import sqlite3
import statistics
import sys
import tempfile
import time
import urllib.request

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "support"))
sys.path.insert(0, os.path.join(here, ".."))
import xrs_harness as harness  # noqa: E402  starting, waiting on and stopping the programs
import run_context  # noqa: E402  the date, machine and load columns of every row

TICK_MS = 100
INTERVAL_MS = 100
CHART_BOUND_S = 1.0  # a chart over a day with a million rows in the log
STALL_BOUND_MS = 1000  # the longest gap allowed between two recorded rows while pruning
ROWS = 1000000
SETTLE_MS = 350
SWEEP = "7M:7.1M:5k"  # 21 steps


def log_bytes(path):
    return sum(os.path.getsize(path + s) for s in ("", "-wal") if os.path.exists(path + s))


def pages_in_use(path):
    """The log's pages in use, once what the write-ahead log holds is written into the file."""
    with sqlite3.connect(path, timeout=10) as db:
        db.execute("PRAGMA wal_checkpoint(PASSIVE)").fetchone()
        count = db.execute("PRAGMA page_count").fetchone()[0]
        free = db.execute("PRAGMA freelist_count").fetchone()[0]
    return (count - free) * 4096


def record(build, log, *args):
    child = build.start("kvt-scan", "--record", "--interval", "%dms" % INTERVAL_MS, "--log", log,
                        *args, ready="recording every")
    return child


def recording(build, log, seconds):
    child = record(build, log)
    harness.poll_until(lambda: os.path.exists(log) and log_bytes(log) > 0, 30)
    with sqlite3.connect(log, timeout=10) as db:
        rows0 = db.execute("SELECT count(*) FROM levels").fetchone()[0]
    ticks0, bytes0, t0 = harness.cpu_ticks(child.pid), pages_in_use(log), time.monotonic()
    time.sleep(seconds)  # the span measured, scaled to an hour below
    ticks1, bytes1, t1 = harness.cpu_ticks(child.pid), pages_in_use(log), time.monotonic()
    child.stop(signum=signal.SIGINT)
    with sqlite3.connect(log) as db:
        rows = db.execute("SELECT count(*) FROM levels").fetchone()[0] - rows0
    hour = 3600.0 / (t1 - t0)
    cpu = (ticks1 - ticks0) / os.sysconf("SC_CLK_TCK") / (t1 - t0) * 100
    return {"measure": "recording", "seconds": round(t1 - t0, 1),
            "cpu_percent": round(cpu, 2), "rows_per_hour": round(rows * hour),
            "bytes_per_hour": round((bytes1 - bytes0) * hour)}


def fill(build, log, now_ms):
    harness.run(build.argv("kvt-scan", "--export", "history", "--from", "0", "--to", "1",
                           "--log", log), cwd=build.bin, env=build.environment())
    with sqlite3.connect(log) as db:
        db.execute("INSERT INTO receivers(name) VALUES('bench 0')")
        rid = db.execute("SELECT id FROM receivers WHERE name = 'bench 0'").fetchone()[0]
        start = now_ms - ROWS * 1000  # 11.6 days up to now
        db.executemany("INSERT INTO levels(receiver_id, time_ms, frequency_hz, mode, level_dbm)"
                       " VALUES(?, ?, ?, 'AM', ?)",
                       ((rid, start + i * 1000, 7000000 + (i // 3600) * 5000, -100 + i % 37)
                        for i in range(ROWS)))
    return {"measure": "log_of_1M_rows", "rows": ROWS,
            "bytes_per_row": round(pages_in_use(log) / ROWS, 1)}


def chart(build, log, now_ms, requests):
    port = harness.free_port()
    web = build.start("kvt-web", "--port", str(port), "--station-log", log, ready="kvt-web: serving")
    times = []
    try:
        url = "http://127.0.0.1:%d/api/history?from=%d&to=%d&points=1000" % (
            port, now_ms - 86400000, now_ms)
        for _ in range(requests):
            t0 = time.monotonic()
            with urllib.request.urlopen(url, timeout=30) as r:
                body = r.read()
            times.append(time.monotonic() - t0)
    finally:
        web.stop(signum=signal.SIGINT)
    return {"measure": "chart_24h_of_1M_rows", "requests": requests,
            "median_s": round(statistics.median(times), 3), "max_s": round(max(times), 3),
            "bound_s": CHART_BOUND_S, "body_bytes": len(body)}, max(times) <= CHART_BOUND_S


def pruning(build, log, now_ms):
    week = now_ms - 7 * 86400000
    with sqlite3.connect(log) as db:
        old = db.execute("SELECT count(*) FROM levels WHERE time_ms < ?", (week,)).fetchone()[0]
    t0 = time.monotonic()
    child = record(build, log, "--retention", "7d")

    def pruned():
        with sqlite3.connect(log, timeout=10) as db:
            return db.execute("SELECT count(*) FROM levels WHERE time_ms < ?",
                              (week,)).fetchone()[0] == 0
    harness.poll_until(pruned, 600, pause=0.5)
    took = time.monotonic() - t0
    time.sleep(2)  # rows after the pruning, to see the recording go on
    child.stop(signum=signal.SIGINT)
    with sqlite3.connect(log) as db:
        times = [r[0] for r in db.execute(
            "SELECT time_ms FROM levels l JOIN receivers r ON r.id = l.receiver_id"
            " WHERE r.name <> 'bench 0' ORDER BY time_ms")]
    gap = max(b - a for a, b in zip(times, times[1:]))
    return {"measure": "prune_week_retention", "rows_pruned": old, "seconds": round(took, 1),
            "recorded_rows": len(times), "longest_gap_ms": gap,
            "bound_ms": STALL_BOUND_MS}, gap <= STALL_BOUND_MS


def sweep_rate(build, log):
    t0 = time.monotonic()
    finished = harness.run(build.argv("kvt-scan", "--sweep", SWEEP, "--log", log),
                           cwd=build.bin, env=build.environment())
    took = time.monotonic() - t0
    steps = 21
    limit = 1000.0 / (TICK_MS + SETTLE_MS)
    rate = (steps + 1) / took  # the put-back is a step too
    return {"measure": "sweep", "steps": steps, "seconds": round(took, 2),
            "steps_per_second": round(rate, 2), "limit_steps_per_second": round(limit, 2),
            "share_of_limit": round(rate / limit, 2), "ok": finished.returncode == 0}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--csv", required=True)
    parser.add_argument("--seconds", type=float, default=180)
    parser.add_argument("--requests", type=int, default=20)
    options = parser.parse_args()
    build = harness.Build(options.bin)
    folder = tempfile.mkdtemp(prefix="history-bench-")
    simulator = harness.Simulator(build, receiver="G33DDC", tick=TICK_MS)
    ok = True
    try:
        rows = [recording(build, os.path.join(folder, "recording.db"), options.seconds)]
        rows.append(sweep_rate(build, os.path.join(folder, "sweep.db")))
        big = os.path.join(folder, "big.db")
        now_ms = int(time.time() * 1000)
        rows.append(fill(build, big, now_ms))
        row, fast = chart(build, big, now_ms, options.requests)
        rows.append(row)
        row, flowing = pruning(build, big, now_ms)
        rows.append(row)
        ok = fast and flowing
    finally:
        simulator.quit()
        for name in os.listdir(folder):
            os.remove(os.path.join(folder, name))
        os.rmdir(folder)
    # One layout for every measure's row (each leaves the others' columns empty), so that the
    # rows of a run stay together in one file.
    columns = []
    for row in rows:
        columns += [name for name in row if name not in columns]
    context = run_context.values()
    for row in rows:
        run_context.append(options.csv, {name: row.get(name, "") for name in columns}, context)
        print(", ".join("%s=%s" % kv for kv in row.items()))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
