#!/usr/bin/env python3
"""The level history and the sweeps end to end: xrs-sim with KVTBridge and a band file, kvt-scan
recording and sweeping into a station log, kvt-web serving the log's rows.

A keyed carrier shows as steps in the recorded history at the band's schedule; a band's signals
appear at their frequencies in the sweep's rtl_power rows (read as a reader written for rtl_power's
layout reads them) and the receiver is put back; every export (kvt-scan --export, kvt-web's
CSV) is the log's rows; a recorder killed loses at most its last batch and leaves the log sound.
For the Windows build xrs-sim.exe, KVTBridge.dll, kvt-scan.exe and kvt-web.exe run under Wine;
the log is read here with Python's sqlite3.

Usage: kvt_history_e2e.py --bin DIR [--windows] TestClass.test_name ...
"""
import datetime
import json
import os
import re
import signal
import sqlite3
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import xrs_harness as harness  # noqa: E402  starting, waiting on and stopping the programs
from xrs_harness import free_port  # noqa: E402

BUILD = harness.Build(".")  # the build under test, set by main()
WINDOWS = False
TIMEOUT = 60.0  # generous: the 32-bit programs may run under an emulator, the Windows ones under Wine
START_HZ = 9650000  # where xrs-sim's receiver starts
# The recorder writes its rows at least once a second (kFlushMs); a kill loses those not written.
# Allowed here beyond that: an interval and a loaded machine's second.
KILL_LOSS_MS = 1000 + 100 + 1000


def native_path(path):
    """A path as the program under test takes it: Wine's Z: drive for the Windows build."""
    return "Z:" + os.path.abspath(path).replace("/", "\\") if BUILD.windows else path


def read_rtl_power(text):
    """Rows in rtl_power's layout as heatmap tools read them: each line split at commas, fields
    stripped; date, time, Hz low, Hz high, Hz step, samples, then one dB value per column from
    Hz low to Hz high (both included) by Hz step. Returns {frequency: dB} and the rows' times."""
    levels, times = {}, set()
    for line in text.splitlines():
        fields = [f.strip() for f in line.strip().split(",")]
        fields = [f for f in fields if f]
        times.add(fields[0] + " " + fields[1])
        low, high, step = int(fields[2]), int(fields[3]), float(fields[4])
        columns = []
        i = 0
        while i * step + low <= high:
            columns.append(int(round(i * step + low)))
            i += 1
        values = [float(v) for v in fields[6:]]
        assert len(values) == len(columns), line
        for hz, db in zip(columns, values):
            levels[hz] = db
        datetime.datetime.strptime(fields[0] + " " + fields[1], "%Y-%m-%d %H:%M:%S")
    return levels, times


def log_rows(path):
    """The station log's level rows, straight from its tables, in time order."""
    with sqlite3.connect("file:%s?mode=ro" % path, uri=True) as db:
        return db.execute("SELECT l.time_ms, l.frequency_hz, l.mode, l.level_dbm, r.name FROM"
                          " levels l JOIN receivers r ON r.id = l.receiver_id"
                          " ORDER BY l.time_ms, l.seq").fetchall()


def csv_rows(text):
    lines = text.splitlines()
    assert lines[0] == "timestamp_unix_ms,frequency_hz,mode,signal_dbm,receiver", lines[0]
    rows = []
    for line in lines[1:]:
        t, hz, mode, dbm, receiver = line.split(",")
        rows.append((int(t), int(hz), mode, float(dbm), receiver))
    return rows


def band_start_ms(simulator):
    """When xrs-sim's band time 0 was, from its line saying so (UTC to the millisecond)."""
    match = re.search(r"band time 0 is now, (\S+)Z", simulator.output)
    assert match, simulator.output
    when = datetime.datetime.strptime(match.group(1), "%Y-%m-%dT%H:%M:%S.%f")
    return int(when.replace(tzinfo=datetime.timezone.utc).timestamp() * 1000)


class HistoryTest(unittest.TestCase):
    def setUp(self):
        harness.require_wine_display(self, WINDOWS)
        self.dir = tempfile.mkdtemp(prefix="kvt-history-e2e-")
        self.log = os.path.join(self.dir, "station.db")

    def tearDown(self):
        for name in os.listdir(self.dir):
            os.remove(os.path.join(self.dir, name))
        os.rmdir(self.dir)

    def simulator(self, band):
        path = os.path.join(self.dir, "band.csv")
        with open(path, "w") as f:
            f.write("frequency_hz,level_dbm,bandwidth_hz,on_ms,off_ms\n" + band)
        return harness.quit_when_done(self, harness.Simulator(
            BUILD, receiver="G33DDC", tick=100, options=["--band", native_path(path)]))

    def history(self, *args):
        finished = harness.run(BUILD.argv("kvt-scan", "--log", native_path(self.log), *args),
                               cwd=BUILD.bin, env=BUILD.environment(), idle=TIMEOUT)
        self.assertEqual(finished.returncode, 0, finished.output)
        return finished

    def receiver_frequency(self):
        with harness.LineClient(21685) as client:
            return int(client.ask("GET FREQ")[0])

    def test_a_band_s_signals_appear_at_their_frequencies_in_the_sweep(self):
        self.simulator("7010000,-40\n7030000,-60,3000\n")
        out = os.path.join(self.dir, "sweep.csv")
        self.history("--sweep", "7M:7.04M:5k", "--settle", "300", "--out", native_path(out))
        with open(out) as f:
            text = f.read()
        levels, times = read_rtl_power(text)
        self.assertEqual(sorted(levels), list(range(7000000, 7040001, 5000)))
        self.assertEqual(len(times), 1)
        for hz, db in levels.items():
            if hz == 7010000:
                self.assertGreater(db, -45, text)
            elif hz == 7030000:
                self.assertGreater(db, -65, text)
                self.assertLess(db, -55, text)
            else:
                self.assertLess(db, -100, "%d Hz: %s" % (hz, text))
        self.assertEqual(self.receiver_frequency(), START_HZ)
        # The log holds the same sweep, exported in the same rows.
        exported = self.history("--export", "sweeps", "--from", "0", "--to", "99999999999999")
        self.assertEqual(exported.output.replace("\r\n", "\n"), text)

    def test_a_keyed_carrier_shows_as_steps_in_the_recorded_history(self):
        # On 2 s, off 2 s, on the frequency the receiver is on.
        simulator = self.simulator("%d,-50,0,2000,2000\n" % START_HZ)
        recorder = BUILD.start("kvt-scan", "--record", "--interval", "200ms",
                               "--log", native_path(self.log), ready="recording every 200 ms")
        self.addCleanup(recorder.kill)
        harness.poll_until(lambda: os.path.exists(self.log) and len(log_rows(self.log)) >= 80,
                           TIMEOUT)
        recorder.stop(signum=signal.SIGINT)
        zero = band_start_ms(simulator)
        rows = log_rows(self.log)
        times = [r[0] for r in rows]
        self.assertEqual(times, sorted(set(times)))
        for t in times:
            self.assertEqual(t % 200, 0)
        # A row's time is put on the 200 ms grid before its reading, which shows the air of the
        # S-meter's lag (200 ms) and a poll (50 ms) earlier: around an edge of the schedule, rows
        # from 200 ms before it to 500 ms after it may show either side. Away from the edges a
        # row is on or off as the schedule says.
        checked, steps = 0, 0
        for (t, hz, mode, dbm, receiver), previous in zip(rows, [None] + rows[:-1]):
            self.assertEqual(hz, START_HZ)
            if previous is not None and (previous[3] > -80) != (dbm > -80):
                steps += 1
            phase = (t - zero - 150) % 4000
            if min(phase, abs(phase - 2000), 4000 - phase) < 350:
                continue
            phase = (t - zero) % 4000
            on = phase < 2000
            self.assertEqual(dbm > -80, on, "row at %d (phase %d): %s dBm" % (t, phase, dbm))
            checked += 1
        self.assertGreater(checked, 30)
        # 16 s of a 4 s schedule: its steps, each once (no level repeated across a step).
        self.assertGreaterEqual(steps, 6)
        self.assertLessEqual(steps, 10)

    def test_exports_equal_the_log_s_rows(self):
        self.simulator("%d,-50,0,700,500\n7010000,-40\n" % START_HZ)
        recorder = BUILD.start("kvt-scan", "--record", "--interval", "100ms",
                               "--log", native_path(self.log), ready="recording every 100 ms")
        self.addCleanup(recorder.kill)
        harness.poll_until(lambda: os.path.exists(self.log) and len(log_rows(self.log)) >= 30,
                           TIMEOUT)
        recorder.stop(signum=signal.SIGINT)
        self.history("--sweep", "7M:7.02M:10k", "--settle", "300")
        rows = log_rows(self.log)
        exported = self.history("--export", "history", "--from", "0", "--to", "99999999999999")
        self.assertEqual(csv_rows(exported.output.replace("\r\n", "\n")), rows)
        sweeps = self.history("--export", "sweeps", "--from", "0", "--to", "99999999999999")

        port = free_port()
        web = BUILD.start("kvt-web", "--port", str(port), "--station-log", native_path(self.log),
                          ready="kvt-web: serving")
        self.addCleanup(web.kill)
        base = "http://127.0.0.1:%d" % port
        span = "from=%d&to=%d" % (rows[0][0], rows[-1][0] + 1)
        with urllib.request.urlopen(base + "/api/history.csv?" + span, timeout=TIMEOUT) as r:
            self.assertEqual(csv_rows(r.read().decode()), rows)
        with urllib.request.urlopen(base + "/api/sweeps.csv?from=%d&to=%d" %
                                    (rows[0][0], int(time.time() * 1000) + 60000),
                                    timeout=TIMEOUT) as r:
            self.assertEqual(r.read().decode(), sweeps.output.replace("\r\n", "\n"))
        with urllib.request.urlopen(base + "/api/history?points=10&" + span,
                                    timeout=TIMEOUT) as r:
            chart = json.load(r)
        self.assertLessEqual(len(chart["t"]), 10)
        self.assertEqual(sum(chart["rows"]), len(rows))
        self.assertEqual(max(chart["max"]), max(r[3] for r in rows))
        self.assertEqual(min(chart["min"]), min(r[3] for r in rows))
        for query, why in [("/api/history?from=5&to=5", "after"),
                           ("/api/history?from=0&to=99999999999999", "longer than"),
                           ("/api/history?to=5", "missing from"),
                           ("/api/history?from=yesterday&to=5", "not a time"),
                           ("/api/history?from=0&to=5&points=0", "points"),
                           ("/api/history.csv?from=0&to=%d" % (32 * 86400000), "31 days")]:
            with self.assertRaises(urllib.error.HTTPError, msg=query) as refused:
                urllib.request.urlopen(base + query, timeout=TIMEOUT)
            self.assertEqual(refused.exception.code, 400, query)
            self.assertIn(why, refused.exception.read().decode(), query)
        web.stop(signum=signal.SIGINT)

    def test_a_killed_recorder_loses_at_most_its_last_batch(self):
        self.simulator("%d,-50\n" % START_HZ)
        recorder = BUILD.start("kvt-scan", "--record", "--interval", "100ms",
                               "--log", native_path(self.log), ready="recording every 100 ms")
        self.addCleanup(recorder.kill)
        harness.poll_until(lambda: os.path.exists(self.log) and len(log_rows(self.log)) >= 40,
                           TIMEOUT)
        killed_ms = int(time.time() * 1000)
        recorder.kill()
        with sqlite3.connect(self.log) as db:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")
        rows = log_rows(self.log)
        self.assertGreaterEqual(rows[-1][0], killed_ms - KILL_LOSS_MS)
        # Recorded again, the log takes the new rows after the old ones.
        again = BUILD.start("kvt-scan", "--record", "--interval", "100ms",
                            "--log", native_path(self.log), ready="recording every 100 ms")
        self.addCleanup(again.kill)
        harness.poll_until(lambda: len(log_rows(self.log)) >= len(rows) + 10, TIMEOUT)
        again.stop(signum=signal.SIGINT)


if __name__ == "__main__":
    harness.main(__name__, takes=("WINDOWS",))
