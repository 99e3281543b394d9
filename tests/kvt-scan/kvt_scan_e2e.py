#!/usr/bin/env python3
"""kvt-scan end to end, over xrs-sim's simulated band.

xrs-sim runs with KVTBridge and a band of a strong steady carrier between silent channels and a
keyed carrier, with its S-meter lag (200 ms, its default); kvt-scan scans a CHIRP CSV list of those
channels (or a range) and writes its hits into a CSV file and a station log of the test's own. The
hits are held against the band: every hit is on an active channel, every active channel has hits,
and a keyed carrier's hits fall in its keying, from the band's time 0 that xrs-sim prints. With a
--settle shorter than the S-meter's lag the scanner counts the old channel's level on the new one,
and a silent channel gets a hit: so the attribution test can fail. For the Windows build xrs-sim.exe
(with KVTBridge.dll), kvt-scan.exe and kvt-follow.exe run under Wine.

Usage: kvt_scan_e2e.py --bin DIR [--windows] TestClass.test_name ...
"""
import csv
import datetime
import os
import re
import signal
import sqlite3
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import xrs_harness as harness  # noqa: E402  starting, waiting on and stopping the programs

BUILD = harness.Build(".")  # the build under test, set by main()
KVT_PORT = 21685
LAG_MS = 200

SILENT_A, STRONG, SILENT_C, KEYED, SILENT_D = 7000000, 7010000, 7020000, 7030000, 7040000
KEYED_ON_MS, KEYED_OFF_MS = 1500, 3500
BAND = """frequency_hz,level_dbm,bandwidth_hz,on_ms,off_ms
%d,-50
%d,-70,0,%d,%d
""" % (STRONG, KEYED, KEYED_ON_MS, KEYED_OFF_MS)
CHANNELS = ((SILENT_A, "Silent A"), (STRONG, "Strong"), (SILENT_C, "Silent C"),
            (KEYED, "Keyed"), (SILENT_D, "Silent D"))
CHIRP_HEADER = ("Location,Name,Frequency,Duplex,Offset,Tone,rToneFreq,cToneFreq,DtcsCode,"
                "DtcsPolarity,Mode,TStep,Skip,Comment,URCALL,RPT1CALL,RPT2CALL")


def receiver(question):
    return harness.ask_once(KVT_PORT, question, BUILD.timeout).strip()


def utc_ms(text):
    stamp = datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ")
    return int(stamp.replace(tzinfo=datetime.timezone.utc).timestamp() * 1000)


class ScanTest(unittest.TestCase):
    def setUp(self):
        harness.require_wine_display(self, BUILD.windows)
        self.dir = tempfile.TemporaryDirectory(prefix="kvt-scan-e2e-")
        self.addCleanup(self.dir.cleanup)
        band = self.file("band.csv", BAND)
        self.sim = harness.quit_when_done(self, harness.Simulator(
            BUILD, options=("--band", self.path(band), "--smeter-lag", str(LAG_MS))))
        zero = re.compile(r"band time 0 is now, (\S+)\.(\d{3})Z")
        self.assertTrue(self.sim.wait_until(lambda: zero.search(self.sim.output)),
                        self.sim.output)
        found = zero.search(self.sim.output)
        self.band_zero_ms = utc_ms("%s.%sZ" % (found.group(1), found.group(2)))
        self.hits_file = os.path.join(self.dir.name, "hits.csv")
        self.log_file = os.path.join(self.dir.name, "station.db")

    def file(self, name, text):
        path = os.path.join(self.dir.name, name)
        with open(path, "w", newline="") as f:
            f.write(text)
        return path

    def path(self, path):
        """A path as the program under test takes it (Wine's Z: drive for the Windows build)."""
        return "Z:" + path.replace("/", "\\") if BUILD.windows else path

    def chirp_list(self, name="band", skip=None):
        """The band's channels as CHIRP writes a list; `skip` maps a frequency to S or P."""
        rows = [CHIRP_HEADER]
        for index, (hz, title) in enumerate(CHANNELS):
            rows.append("%d,%s,%.6f,,0,,88.5,88.5,23,NN,AM,5,%s,,,," %
                        (index + 1, title, hz / 1e6, (skip or {}).get(hz, "")))
        return self.file(name + ".csv", "\r\n".join(rows) + "\r\n")

    def scan(self, *args, ready="kvt-scan: scanning"):
        env = dict(BUILD.environment())
        # The receiver's claim is kept in the data folder: the test's own, natively.
        env["XDG_DATA_HOME"] = self.dir.name
        child = harness.Child(BUILD.argv("kvt-scan", "--hits", self.path(self.hits_file),
                                         "--log", self.path(self.log_file), *args),
                              cwd=BUILD.bin, env=env, idle=BUILD.timeout)
        self.addCleanup(child.kill)
        if ready:
            child.ready(ready, "kvt-scan")
        return child

    def until(self, child, condition, message):
        self.assertTrue(child.wait_until(condition), "%s\n%s" % (message, child.output[-3000:]))

    def ended_hits(self, child, hz):
        return child.output.count("hit ended on %d Hz" % hz)

    def stop(self, child):
        # Wine hands Ctrl-C (SIGINT) to a Windows program as its console event.
        self.assertEqual(0, child.stop(signum=signal.SIGINT), child.output[-3000:])
        self.assertIn("kvt-scan: stopped", child.output)

    def hits(self):
        with open(self.hits_file, newline="") as f:
            rows = list(csv.reader(f))
        self.assertEqual(["start", "end", "frequency_hz", "channel", "mode", "peak_dbm",
                          "mean_dbm", "duration_s"], rows[0])
        return rows[1:]

    def assert_keyed_hits_in_its_keying(self, rows):
        """A hit on the keyed carrier starts and ends while it is on, as the S-meter shows it
        (the lag late), give or take a notification and the feed's poll."""
        period = KEYED_ON_MS + KEYED_OFF_MS
        slack = 250
        for row in rows:
            if int(row[2]) != KEYED:
                continue
            for moment in (utc_ms(row[0]), utc_ms(row[1])):
                phase = (moment - LAG_MS - self.band_zero_ms) % period
                self.assertTrue(phase <= KEYED_ON_MS + slack or phase >= period - slack,
                                "a hit at %d ms into the keying, which is on for the first %d ms:"
                                " %s" % (phase, KEYED_ON_MS, row))


class AttributionTest(ScanTest):
    def test_hits_are_on_the_active_channels_only_and_resume_after_the_hang(self):
        before = receiver("GET FREQ")
        scan = self.scan("--list", self.path(self.chirp_list()), "--threshold", "-90",
                         "--hang", "0.5", "--dwell", "1")
        # The keyed carrier's hits end within the hang of its going off, and the scan goes on:
        # three of them are three of its keyings.
        self.until(scan, lambda: self.ended_hits(scan, KEYED) >= 3 and
                   self.ended_hits(scan, STRONG) >= 3, "no hits on both active channels")
        self.stop(scan)
        self.assertEqual(before, receiver("GET FREQ"), "the receiver was not put back")
        rows = self.hits()
        self.assertEqual({str(STRONG), str(KEYED)}, {row[2] for row in rows}, rows)
        for row in rows:
            self.assertEqual("Strong" if int(row[2]) == STRONG else "Keyed", row[3])
            self.assertEqual("AM", row[4])
            duration = float(row[7])
            self.assertAlmostEqual((utc_ms(row[1]) - utc_ms(row[0])) / 1000.0, duration, 2)
            if int(row[2]) == STRONG:
                # Left after its dwell, by the first reading past it.
                self.assertLessEqual(abs(float(row[5]) + 50), 1, row)
                self.assertGreaterEqual(duration, 1.0, row)
                self.assertLess(duration, 1.0 + 0.5, row)
            else:
                self.assertLessEqual(duration, KEYED_ON_MS / 1000.0 + 0.3, row)
        self.assert_keyed_hits_in_its_keying(rows)
        # The same hits in the station log.
        with sqlite3.connect(self.log_file) as db:
            logged = db.execute("SELECT frequency_hz, channel, list FROM hits").fetchall()
        self.assertEqual(len(rows), len(logged))
        self.assertEqual({(STRONG, "Strong", "band"), (KEYED, "Keyed", "band")}, set(logged))

    def test_a_settle_shorter_than_the_lag_counts_the_old_channel_on_the_new(self):
        # The proof that the attribution above can fail: read at once after the retune, the
        # S-meter still shows the strong channel on the silent one after it.
        scan = self.scan("--list", self.path(self.chirp_list()), "--threshold", "-90",
                         "--hang", "0.5", "--dwell", "1", "--settle", "0")
        self.until(scan, lambda: any(self.ended_hits(scan, hz) > 0
                                     for hz in (SILENT_A, SILENT_C, SILENT_D)),
                   "no hit on a silent channel with --settle 0")
        self.stop(scan)

    def test_a_range_scan_stops_on_the_strong_carrier_and_stays_with_stay(self):
        scan = self.scan("--range", "7.005M:7.015M:5k", "--threshold", "-90", "--stay")
        self.until(scan, lambda: "hit on %d Hz" % STRONG in scan.output, "no hit in the range")
        self.stop(scan)
        self.assertEqual(str(STRONG), receiver("GET FREQ"))
        self.assertIn("the receiver stays on %d Hz" % STRONG, scan.output)
        self.assertEqual([str(STRONG)], [row[2] for row in self.hits()])
        self.assertEqual("", self.hits()[0][3])


class LockoutTest(ScanTest):
    def test_the_lists_lockouts_and_lockout_after_a_hit(self):
        # The strong channel is locked out in the list; --lockout locks the keyed one out after
        # its first hit, and then nothing is left that could be heard.
        scan = self.scan("--list", self.path(self.chirp_list(skip={STRONG: "S"})),
                         "--threshold", "-90", "--hang", "0.3", "--lockout",
                         ready="kvt-scan: scanning the list band: 4 channels (1 locked out)")
        self.until(scan, lambda: self.ended_hits(scan, KEYED) == 1, "no hit on the keyed carrier")
        self.assertIn("locked out", scan.output)
        # Two more keyings of the carrier pass, unheard.
        sim_start = len(self.sim.output)
        self.until(self.sim, lambda: self.sim.output.count("frequency %d Hz" % SILENT_A,
                                                           sim_start) >= 8,
                   "the scan did not go on")
        self.stop(scan)
        self.assertEqual([str(KEYED)], [row[2] for row in self.hits()])
        self.assertNotIn("hit on %d" % STRONG, scan.output)

    def test_lockout_of_a_station_log_list_is_kept_there(self):
        # A first scan makes the station log; the list is then written into it as the log stores
        # lists (its schema version 1), and scanned by its name.
        scan = self.scan("--list", self.path(self.chirp_list()), "--threshold", "-90",
                         "--hang", "0.3", "--dwell", "0.5")
        self.until(scan, lambda: self.ended_hits(scan, STRONG) >= 1, "no hit")
        self.stop(scan)
        with sqlite3.connect(self.log_file) as db:
            db.execute("INSERT INTO lists(name) VALUES('desk')")
            list_id = db.execute("SELECT id FROM lists WHERE name='desk'").fetchone()[0]
            for position, (hz, title) in enumerate(CHANNELS):
                db.execute("INSERT INTO channels VALUES(?,?,?,?,?,?,?,?,?)",
                           (list_id, position, hz, "AM", 0, title, "", 0, 0))
        scan = self.scan("--list", "desk", "--threshold", "-90", "--hang", "0.3",
                         "--dwell", "0.5", "--lockout",
                         ready="kvt-scan: scanning the list desk: 5 channels")
        self.until(scan, lambda: self.ended_hits(scan, STRONG) >= 1, "no hit on the log's list")
        self.stop(scan)
        with sqlite3.connect(self.log_file) as db:
            locked = db.execute("SELECT frequency_hz FROM channels WHERE list_id=? AND lockout=1",
                                (list_id,)).fetchall()
        self.assertIn((STRONG,), locked)


class PriorityTest(ScanTest):
    def test_the_priority_channel_is_looked_at_during_a_hit_elsewhere(self):
        # Without a look at the priority channel the scan would stay on the strong carrier for
        # good (no dwell): the keyed carrier is heard only through the looks.
        scan = self.scan("--list", self.path(self.chirp_list(skip={KEYED: "P"})),
                         "--threshold", "-90", "--hang", "0.5", "--priority-every", "1")
        self.until(scan, lambda: self.ended_hits(scan, KEYED) >= 2, "the priority was not looked at")
        self.stop(scan)
        rows = self.hits()
        self.assertEqual({str(STRONG), str(KEYED)}, {row[2] for row in rows}, rows)
        self.assert_keyed_hits_in_its_keying(rows)

    def test_a_priority_channel_that_is_not_in_the_list_is_refused(self):
        finished = harness.run(BUILD.argv("kvt-scan", "--list", self.path(self.chirp_list()),
                                          "--priority", "Nowhere", "--log",
                                          self.path(self.log_file)),
                               cwd=BUILD.bin, env=BUILD.environment(), idle=BUILD.timeout)
        self.assertEqual(1, finished.returncode, finished.output)
        self.assertIn("no channel Nowhere", finished.output)


class ClaimTest(ScanTest):
    def test_a_second_scan_is_told_which_job_holds_the_receiver(self):
        first = self.scan("--list", self.path(self.chirp_list()), "--threshold", "-90")
        second = self.scan("--range", "7M:7.1M:10k", ready=None)
        self.assertEqual(1, second.wait(), second.output)
        self.assertRegex(second.output, r"the receiver at 127\.0\.0\.1:21685 is held by kvt-scan:"
                         r" scanning the list band \(process \d+\)")
        self.stop(first)
        # Once the first has ended, the receiver is free again.
        third = self.scan("--range", "7M:7.1M:10k")
        self.stop(third)

    def test_a_scan_and_kvt_follow_exclude_each_other(self):
        env = dict(BUILD.environment())
        env["XDG_DATA_HOME"] = self.dir.name
        port = harness.free_port()
        follow = harness.Child(BUILD.argv("kvt-follow", "--udp", str(port)), cwd=BUILD.bin,
                               env=env, idle=BUILD.timeout)
        self.addCleanup(follow.kill)
        follow.ready("kvt-follow: the receiver", "kvt-follow")
        scan = self.scan("--range", "7M:7.1M:10k", ready=None)
        self.assertEqual(1, scan.wait(), scan.output)
        self.assertRegex(scan.output, r"held by kvt-follow: following the radio information on "
                         r"UDP port %d \(process \d+\)" % port)
        follow.stop(signum=signal.SIGINT)
        scan = self.scan("--range", "7M:7.1M:10k")
        follow = harness.Child(BUILD.argv("kvt-follow", "--udp", str(port)), cwd=BUILD.bin,
                               env=env, idle=BUILD.timeout)
        self.addCleanup(follow.kill)
        self.assertEqual(1, follow.wait(), follow.output)
        self.assertIn("held by kvt-scan: scanning the range", follow.output)
        self.stop(scan)


class HubScanTest(ScanTest):
    """kvt-scan's job inside kvt-hub, from its [scan] section, beside one bridge."""

    def hub(self, *sections):
        settings = os.path.join(self.dir.name, "kvt-hub.ini")
        lines = ["[kvtbridge]", "address = 127.0.0.1:%d" % KVT_PORT, "[rigctld]",
                 "port = %d" % harness.free_port(), "[cat]", "enabled = no", "[web]",
                 "enabled = no"]
        for section in sections:
            lines += section
        with open(settings, "w", newline="") as f:
            f.write("\r\n".join(lines) + "\r\n")
        env = dict(BUILD.environment())
        env["XDG_DATA_HOME"] = self.dir.name
        hub = harness.Child(BUILD.argv("kvt-hub", "--settings", self.path(settings)),
                            cwd=BUILD.bin, env=env, idle=BUILD.timeout)
        self.addCleanup(hub.kill)
        hub.ready("kvt-hub: rigctld bridge listening on", "kvt-hub")
        return hub

    def scan_section(self):
        return ["[scan]", "enabled=yes", "list=%s" % self.path(self.chirp_list()),
                "threshold=-90", "hang=0.5", "dwell=1", "hits=%s" % self.path(self.hits_file),
                "log=%s" % self.path(self.log_file)]

    def test_the_hubs_scan_hears_the_active_channels_and_holds_the_receiver(self):
        before = receiver("GET FREQ")
        hub = self.hub(self.scan_section())
        self.until(hub, lambda: hub.output.count("scan: hit ended on %d Hz" % STRONG) >= 2,
                   "the hub's scan has no hits")
        # A kvt-scan of its own is told that the hub's scan holds the receiver.
        second = self.scan("--range", "7M:7.1M:10k", ready=None)
        self.assertEqual(1, second.wait(), second.output)
        self.assertIn("held by kvt-scan: scanning the list band", second.output)
        if BUILD.windows:
            hub.kill()  # the Windows build is stopped from its menu (kvt_hub_desktop's tests)
        else:
            hub.signal(signal.SIGTERM)
            self.assertEqual(0, hub.wait(), hub.output[-2000:])
            self.assertIn("kvt-hub: scan: stopped", hub.output)
            self.assertEqual(before, receiver("GET FREQ"), "the hub's scan did not put it back")
        self.assertEqual({str(STRONG), str(KEYED)} & {row[2] for row in self.hits()},
                         {row[2] for row in self.hits()}, self.hits())

    def test_the_hubs_follower_is_told_that_a_scan_holds_the_receiver(self):
        scan = self.scan("--range", "7M:7.1M:10k")
        hub = self.hub(["[follow]", "enabled=yes", "source=udp %d" % harness.free_port()])
        self.until(hub, lambda: "follow: not started: the receiver at 127.0.0.1:21685 is held by "
                   "kvt-scan: scanning the range" in hub.output, "the follower was not refused")
        self.stop(scan)

    def test_a_hub_scan_that_ends_by_itself_lets_go_of_the_receiver(self):
        only_strong = self.file("one.csv", "\r\n".join(
            [CHIRP_HEADER, "1,Strong,%.6f,,0,,88.5,88.5,23,NN,AM,5,,,,," % (STRONG / 1e6)]) +
            "\r\n")
        hub = self.hub(["[scan]", "enabled=yes", "list=%s" % self.path(only_strong),
                        "threshold=-90", "dwell=0.5", "lockout=yes",
                        "log=%s" % self.path(self.log_file)])
        self.until(hub, lambda: "scan: ended; the receiver is free" in hub.output,
                   "the hub's scan did not end")
        self.assertIn("scan: every channel is locked out: the scan ends", hub.output)
        scan = self.scan("--range", "7M:7.1M:10k")
        self.stop(scan)

    def test_a_scan_section_without_a_list_is_named_and_only_the_scan_stays_stopped(self):
        hub = self.hub(["[scan]", "enabled = yes", "hang = 0"])
        self.until(hub, lambda: "scan: not started: settings line" in hub.output,
                   "the mistake was not named")
        self.assertIn("[scan] hang = 0: not a number of seconds", hub.output)
        self.assertEqual("9650000", receiver("GET FREQ"))


def main():
    global BUILD
    options, BUILD = harness.driver_options(sys.modules[__name__])
    harness.run_cases(sys.modules[__name__], options)


if __name__ == "__main__":
    main()
