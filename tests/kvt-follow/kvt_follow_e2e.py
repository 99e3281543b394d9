#!/usr/bin/env python3
"""kvt-follow end to end, against Hamlib's rigctld and a logger's UDP packets.

xrs-sim runs with KVTBridge; kvt-follow steers it from Hamlib's `rigctld -m 1` (Hamlib 4.5 on the
host, 4.6 in the trixie root), or leads that rigctld from the receiver, or takes packets in N1MM
Logger+'s radio information format, and junk, on its UDP port. The receiver is read through
KVTBridge with a plain client, and changed "at the receiver" through xrs-sim's console, so that
the sets kvt-follow makes are the only ones xrs-sim reports from KVTBridge. For the Windows build
xrs-sim.exe (with KVTBridge.dll) and kvt-follow.exe run under Wine; rigctld stays the native
program it is. FlrigTest stands Python's XML-RPC server in for flrig's interface, with flrig's
method names and its parameter types (kvt_follow_flrig.py runs flrig itself).

Usage: kvt_follow_e2e.py --bin DIR [--windows] TestClass.test_name ...
"""
import os
import re
import signal
import socket
import socketserver
import subprocess
import sys
import threading
import time
import unittest
import xmlrpc.server

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import xrs_harness as harness  # noqa: E402  starting, waiting on and stopping the programs
from xrs_harness import HOST_HAMLIB, TRIXIE_HAMLIB, free_port  # noqa: E402

BUILD = harness.Build(".")  # the build under test, set by main()
TIMEOUT = harness.TIMEOUT  # a client's socket time-out; under Wine, harness.WINE_TIMEOUT
KVT_PORT = 21685
INTERVAL = "100"  # kvt-follow's --interval in the tests, ms
# What a loaded machine may add to a bound of one interval (seconds; under Wine, WINE_MARGIN):
# generous beside the tenths of a second it takes, short of the seconds a follower behind takes.
MARGIN, WINE_MARGIN = 2.0, 3.0


def receiver(question):
    """KVTBridge's answer to a GET, as a plain client reads it."""
    return harness.ask_once(KVT_PORT, question, TIMEOUT).strip()


def plugin_sets(sim, what):
    """How often xrs-sim has carried out a set from KVTBridge whose outcome is `what`
    ("frequency 7050000 Hz", "mode LSB ...")."""
    return len(re.findall(r"KVTBridge: .* -> %s" % re.escape(what), sim.output))


def radio_info(freq_tens, mode="USB", radio=1, active=1):
    return ("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<RadioInfo>\r\n\t<app>N1MM</app>\r\n"
            "\t<StationName>SHACK</StationName>\r\n\t<RadioNr>%d</RadioNr>\r\n"
            "\t<Freq>%d</Freq>\r\n\t<TXFreq>%d</TXFreq>\r\n\t<Mode>%s</Mode>\r\n"
            "\t<OpCall>X1X</OpCall>\r\n\t<IsRunning>False</IsRunning>\r\n"
            "\t<ActiveRadioNr>%d</ActiveRadioNr>\r\n\t<IsTransmitting>False</IsTransmitting>\r\n"
            "</RadioInfo>" % (radio, freq_tens, freq_tens, mode, active)).encode()


class FollowTest(unittest.TestCase):
    TICK = 30  # xrs-sim's notification period, ms: how long KVTBridge takes to carry out a set

    def setUp(self):
        harness.require_wine_display(self, BUILD.windows)
        self.sim = harness.quit_when_done(self, harness.Simulator(BUILD, tick=self.TICK))

    def follow(self, *args, ready="kvt-follow: the receiver"):
        child = BUILD.start("kvt-follow", "--interval", INTERVAL, *args, ready=ready)
        self.addCleanup(child.kill)
        return child

    def rigctld(self, hamlib, port=None, *options):
        """Hamlib's rigctld with its dummy rig, on a free port or on `port`."""
        if not hamlib.present():
            self.fail(hamlib.missing_message())
        if port is None:
            rig = hamlib.start_rigctld("-m", "1", *options)
        else:
            rig = harness.Child(hamlib.argv("rigctld", "-m", "1", "-t", str(port)), stdin=False)
            self.assertTrue(rig.wait_until(lambda: harness.listens(rig.pid, port)), rig.output)
            rig.port = port
        self.addCleanup(rig.kill)
        return rig

    def until(self, child, condition, message):
        self.assertTrue(child.wait_until(condition), "%s\n%s" % (message, child.output[-3000:]))


class RigctldTest(FollowTest):
    def test_the_receiver_follows_rigctld_in_hamlib_4_5_and_4_6(self):
        for index, hamlib in enumerate((HOST_HAMLIB, TRIXIE_HAMLIB)):
            with self.subTest(hamlib=hamlib.version):
                rig = self.rigctld(hamlib)
                follow = self.follow("--rigctld", "127.0.0.1:%d" % rig.port)
                with harness.LineClient(rig.port, TIMEOUT) as trx:
                    for hz, mode, receiver_mode in ((7050000 + index, "LSB", "LSB"),
                                                    (14074000 + index, "PKTUSB", "USB"),
                                                    (10100000 + index, "CW", "CW")):
                        self.assertEqual(["RPRT 0"], trx.ask("F %d" % hz))
                        self.assertEqual(["RPRT 0"], trx.ask("M %s 0" % mode))
                        self.until(follow, lambda: receiver("GET FREQ") == str(hz) and
                                   receiver("GET MODE") == receiver_mode,
                                   "the receiver did not follow to %d %s" % (hz, mode))
                follow.kill()

    def test_offset_no_mode_and_a_frequency_beyond_the_receiver_said_once(self):
        rig = self.rigctld(HOST_HAMLIB)
        # A 2 m transverter in front of the receiver's 10 m: 144.2 MHz is heard at 28.2 MHz.
        follow = self.follow("--rigctld", "127.0.0.1:%d" % rig.port, "--offset", "-116000000",
                             "--no-mode")
        mode_before = receiver("GET MODE")
        with harness.LineClient(rig.port, TIMEOUT) as trx:
            trx.ask("M AM 0")
            trx.ask("F 144200000")
            self.until(follow, lambda: receiver("GET FREQ") == "28200000", "no offset")
            self.assertEqual(mode_before, receiver("GET MODE"))
            # 432 MHz less the offset is beyond the simulated receiver's 50 MHz: it stays.
            trx.ask("F 432100000")
            self.until(follow, lambda: "outside" in follow.output, "out of range not said")
            # Polls go on meanwhile; the next frequency in range is followed, and the trouble was
            # said once.
            trx.ask("F 144300000")
            self.until(follow, lambda: receiver("GET FREQ") == "28300000", "did not resume")
        self.assertEqual(1, follow.output.count("outside"), follow.output)
        self.assertEqual(0, plugin_sets(self.sim, "frequency 316100000 Hz"))

    def test_rigctld_that_goes_away_is_said_once_and_following_resumes(self):
        rig = self.rigctld(HOST_HAMLIB)
        port = rig.port
        follow = self.follow("--rigctld", "127.0.0.1:%d" % port)
        with harness.LineClient(port, TIMEOUT) as trx:
            trx.ask("F 7011000")
        self.until(follow, lambda: receiver("GET FREQ") == "7011000", "did not follow")
        rig.kill()
        self.until(follow, lambda: "lost rigctld" in follow.output, "the loss was not said")
        self.assertEqual("7011000", receiver("GET FREQ"))
        # Hamlib's dummy rig starts again where it starts, not at 7.011 MHz.
        rig = self.rigctld(HOST_HAMLIB, port)
        with harness.LineClient(port, TIMEOUT) as trx:
            trx.ask("F 7022000")
        self.until(follow, lambda: receiver("GET FREQ") == "7022000", "did not resume")
        self.assertEqual(1, follow.output.count("lost rigctld"), follow.output)
        self.assertIn("is back", follow.output)

    def test_rigctld_follows_the_receiver_with_lead(self):
        for hamlib in (HOST_HAMLIB, TRIXIE_HAMLIB):
            with self.subTest(hamlib=hamlib.version):
                rig = self.rigctld(hamlib)
                follow = self.follow("--rigctld", "127.0.0.1:%d" % rig.port, "--lead",
                                     "--offset", "1000")
                with harness.LineClient(rig.port, TIMEOUT) as trx:
                    for hz, mode, hamlib_mode in ((7101000, "LSB", "LSB"),
                                                  (3701000, "FMW", "WFM"),
                                                  (9601000, "AM", "AM")):
                        self.sim.send_line("mode %s" % mode)
                        self.sim.send_line("freq %d" % hz)
                        self.until(follow, lambda: trx.ask("f") == [str(hz - 1000)] and
                                   trx.ask("m", 2)[0] == hamlib_mode,
                                   "rigctld did not follow to %d %s" % (hz, mode))
                follow.kill()

    def test_both_ways_pass_each_change_once_and_never_back(self):
        # Verbose, Hamlib 4.5's rigctld shows each frequency set it carries out.
        rig = self.rigctld(HOST_HAMLIB, None, "-vvvv")

        def rig_sets(hz):
            return len(re.findall(r"rig_set_freq called .*freq=%d\b" % hz, rig.output))
        follow = self.follow("--rigctld", "127.0.0.1:%d" % rig.port, "--both")
        with harness.LineClient(rig.port, TIMEOUT) as trx:
            trx.ask("F 7031000")
            self.until(follow, lambda: receiver("GET FREQ") == "7031000", "receiver not led")
            # A change at the receiver reaches the transceiver, and is never set back on the
            # receiver, which already has it.
            self.sim.send_line("freq 7032000")
            self.until(follow, lambda: trx.ask("f") == ["7032000"], "transceiver not led")
            trx.ask("F 7033000")
            self.until(follow, lambda: receiver("GET FREQ") == "7033000", "receiver not led")
            self.sim.send_line("freq 7034000")
            self.until(follow, lambda: trx.ask("f") == ["7034000"], "transceiver not led")
            trx.ask("F 7035000")
            self.until(follow, lambda: receiver("GET FREQ") == "7035000", "receiver not led")
        self.assertEqual(0, plugin_sets(self.sim, "frequency 7032000 Hz"), self.sim.output)
        self.assertEqual(0, plugin_sets(self.sim, "frequency 7034000 Hz"), self.sim.output)
        # Each change was set once on the other side, by kvt-follow, and never back on its own.
        for hz in (7031000, 7033000, 7035000):
            self.assertEqual(1, plugin_sets(self.sim, "frequency %d Hz" % hz), self.sim.output)
            self.assertEqual(1, rig_sets(hz), rig.output[-3000:])
        for hz in (7032000, 7034000):
            self.assertEqual(1, rig_sets(hz), rig.output[-3000:])

    def test_ctrl_c_stops_kvt_follow(self):
        rig = self.rigctld(HOST_HAMLIB)
        follow = self.follow("--rigctld", "127.0.0.1:%d" % rig.port, "--both")
        # Wine hands Ctrl-C (SIGINT) to a Windows program as its console event.
        follow.process.send_signal(signal.SIGINT)
        self.assertEqual(0, follow.wait(), follow.output)
        self.assertIn("kvt-follow: stopped", follow.output)


class UdpTest(FollowTest):
    # xrs-sim's usual period: a set takes longer than the packets of a logger whose dial turns.
    TICK = 100

    def setUp(self):
        super().setUp()
        self.port = free_port()
        self.sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(self.sender.close)

    def send(self, packet, sender=None):
        (sender or self.sender).sendto(packet, (harness.LOOPBACK, self.port))

    def test_the_receiver_follows_the_radio_information_and_ignores_junk(self):
        follow = self.follow("--udp", str(self.port))
        self.send(radio_info(710500, "LSB"))
        self.until(follow, lambda: receiver("GET FREQ") == "7105000" and
                   receiver("GET MODE") == "LSB", "did not follow the packet")
        # The other radio of a two-radio station is not followed.
        self.send(radio_info(2120000, "CW", radio=2, active=1))
        nested = b"<RadioInfo>" + b"<a>" * 5000 + b"</a>" * 5000 + b"</RadioInfo>"
        bomb = (b"<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\">"
                b"<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
                b"<RadioInfo><Freq>&b;</Freq></RadioInfo>")
        junk = [b"", b"hello", bytes(range(256)) * 5, b"\xff" * 60000, nested, bomb,
                radio_info(710500, "USB").replace(b"</RadioInfo>", b""),
                radio_info(-5, "USB"), radio_info(10 ** 15, "USB")]
        for packet in junk:
            self.send(packet)
        self.send(radio_info(1407400, "USB"))
        self.until(follow, lambda: receiver("GET FREQ") == "14074000" and
                   receiver("GET MODE") == "USB", "did not follow after the junk")
        self.assertEqual(0, plugin_sets(self.sim, "frequency 21200000 Hz"))
        self.assertEqual(1, follow.output.count("malformed"), follow.output)
        follow.process.send_signal(signal.SIGINT)
        self.assertEqual(0, follow.wait(), follow.output)
        self.assertIn("%d malformed ignored" % len(junk), follow.output)

    def test_the_newest_packet_wins_at_20_50_and_200_packets_a_second(self):
        # A logger's dial turned for four seconds, faster than the receiver carries out sets: once
        # the packets stop, the receiver is on the last one's frequency within one interval (and
        # a margin for a loaded machine). A follower that set each packet in turn would still be
        # working through the old ones, seconds later, or would never arrive once the socket's
        # buffer dropped the newest.
        bound = int(INTERVAL) / 1000.0 + (WINE_MARGIN if BUILD.windows else MARGIN)
        follow = self.follow("--udp", str(self.port))
        for rate, base in ((20, 350000), (50, 700000), (200, 1400000)):
            with self.subTest(packets_a_second=rate):
                count = 4 * rate
                start = time.monotonic()
                for index in range(count):
                    time.sleep(max(0.0, start + index / rate - time.monotonic()))
                    self.send(radio_info(base + 10 * index))
                last = time.monotonic()
                hz = str((base + 10 * (count - 1)) * 10)
                self.until(follow, lambda: receiver("GET FREQ") == hz, "never reached %s" % hz)
                took = time.monotonic() - last
                self.assertLessEqual(took, bound, "%s Hz %.2f s after the last packet" % (hz, took))

    def test_packets_only_from_the_admitted_addresses(self):
        follow = self.follow("--udp", str(self.port), "--allow", "127.0.0.1")
        stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(stranger.close)
        stranger.bind(("127.0.0.2", 0))
        self.send(radio_info(1010000, "CW"), stranger)
        self.send(radio_info(1810000, "CW"))
        self.until(follow, lambda: receiver("GET FREQ") == "18100000", "did not follow")
        self.assertIn("ignoring packets from 127.0.0.2", follow.output)
        self.assertEqual(0, plugin_sets(self.sim, "frequency 10100000 Hz"))

    def test_a_port_in_use_is_said(self):
        holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(holder.close)
        holder.bind((harness.LOOPBACK, self.port))
        done = harness.run(BUILD.argv("kvt-follow", "--udp", str(self.port)), cwd=BUILD.bin,
                           env=BUILD.environment(), idle=BUILD.timeout)
        self.assertEqual(1, done.returncode, done.output)
        self.assertIn("cannot take UDP port %d" % self.port, done.output)


class _Handler(xmlrpc.server.SimpleXMLRPCRequestHandler):
    timeout = 10  # a connection that sends nothing is dropped rather than held for good


class _ThreadingServer(socketserver.ThreadingMixIn, xmlrpc.server.SimpleXMLRPCServer):
    daemon_threads = True  # each connection on its own: a slow one holds up no other


class FlrigStandIn:
    """flrig's XML-RPC interface as kvt-follow uses it, on Python's own XML-RPC server: a TS-2000's
    modes, set_vfo refusing anything but a double as flrig does, and every set recorded."""

    MODES = ["LSB", "USB", "CW", "FM", "AM", "FSK", "CW-R", "FSK-R"]

    def __init__(self, port):
        self.xcvr, self.vfo, self.mode, self.sets = "TS-2000", "14070000", "USB", []
        self.without_xcvr = False  # the last rig.get_xcvr answered none
        self.server = _ThreadingServer((harness.LOOPBACK, port), requestHandler=_Handler,
                                       logRequests=False)
        functions = {"rig.get_xcvr": self.get_xcvr, "rig.get_vfo": self.get_vfo,
                     "rig.get_mode": lambda: self.mode, "rig.get_modes": lambda: self.MODES,
                     "rig.set_vfo": self.set_vfo, "rig.set_mode": self.set_mode}
        for name, function in functions.items():
            self.server.register_function(function, name)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def get_xcvr(self):
        self.without_xcvr = self.xcvr == ""
        return self.xcvr

    def get_vfo(self):
        # flrig without a transceiver answers a frequency of its own. The switch shows from one
        # rig.get_xcvr on, as it does in flrig, where the transceiver goes before a client asks.
        return "14070000" if self.without_xcvr else self.vfo

    def set_vfo(self, hz):
        if not isinstance(hz, float):
            raise TypeError("rig.set_vfo takes a double")
        self.vfo = "%d" % hz
        self.sets.append(("vfo", hz))
        return 0

    def set_mode(self, mode):
        if mode not in self.MODES:
            raise ValueError("no mode " + mode)
        self.mode = mode
        self.sets.append(("mode", mode))
        return 0

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class FlrigTest(FollowTest):
    def setUp(self):
        super().setUp()
        self.port = free_port()
        self.flrig = FlrigStandIn(self.port)
        self.addCleanup(self.flrig.close)

    def test_the_receiver_follows_flrig_and_a_flrig_without_transceiver_is_gone(self):
        follow = self.follow("--flrig", "127.0.0.1:%d" % self.port)
        for vfo, mode, receiver_mode in (("7074000", "USB", "USB"), ("3580000", "FSK-R", "FSK"),
                                         ("10110000", "CW", "CW")):
            self.flrig.vfo, self.flrig.mode = vfo, mode
            self.until(follow, lambda: receiver("GET FREQ") == vfo and
                       receiver("GET MODE") == receiver_mode, "did not follow to %s" % vfo)
        # Without a transceiver flrig answers constants: kvt-follow takes it as gone.
        self.flrig.xcvr = ""
        self.until(follow, lambda: "flrig has no transceiver" in follow.output, "not said")
        self.assertEqual("10110000", receiver("GET FREQ"))
        self.flrig.xcvr, self.flrig.vfo = "TS-2000", "7040000"
        self.until(follow, lambda: receiver("GET FREQ") == "7040000", "did not resume")
        self.assertEqual(1, follow.output.count("flrig has no transceiver"), follow.output)

    def test_flrig_follows_the_receiver_with_lead(self):
        follow = self.follow("--flrig", "127.0.0.1:%d" % self.port, "--lead")
        for hz, mode, flrig_mode in ((7123000, "CW", "CW"), (7124000, "FMN", "FM"),
                                     (3650000, "LSB", "LSB")):
            self.sim.send_line("mode %s" % mode)
            self.sim.send_line("freq %d" % hz)
            self.until(follow, lambda: self.flrig.vfo == str(hz) and self.flrig.mode == flrig_mode,
                       "flrig did not follow to %d %s: %s" % (hz, mode, self.flrig.sets))
        # The receiver's DAB has no transceiver mode: flrig's stays, and that is said once.
        self.sim.send_line("mode DAB")
        self.sim.send_line("freq 3651000")
        self.until(follow, lambda: self.flrig.vfo == "3651000", "flrig did not follow")
        self.assertEqual("LSB", self.flrig.mode)
        # Said after the frequency is set: it may come a moment after flrig shows the frequency.
        self.until(follow, lambda: "the rig has no mode for DAB" in follow.output, "not said")
        self.sim.send_line("freq 3652000")
        self.until(follow, lambda: self.flrig.vfo == "3652000", "flrig did not follow")
        self.assertEqual(1, follow.output.count("the rig has no mode for DAB"), follow.output)


class OptionsTest(unittest.TestCase):
    def test_bad_options_are_named_with_status_2(self):
        cases = [
            ([], "no source"),
            (["--bogus"], "unknown option --bogus"),
            (["--rigctld"], "--rigctld needs a value"),
            (["--rigctld", "4532"], "--rigctld 4532: expected HOST:PORT"),
            (["--udp", "--lead"], "--lead: a logger's broadcast only tells"),
            (["--flrig", "--offset", "x"], "--offset x: not a whole number"),
            (["--flrig", "--interval", "1"], "--interval 1: not a number of milliseconds"),
            (["--rigctld", "127.0.0.1:4532", "--allow", "10.0.0.0/8"], "--allow: for --udp only"),
            (["--udp", "--allow", "10.0.0.0/33"], "--allow 10.0.0.0/33:"),
            (["--flrig", "--kvt", "nohostport"], "--kvt nohostport: expected HOST:PORT"),
        ]
        for args, message in cases:
            with self.subTest(" ".join(args)):
                done = subprocess.run(BUILD.argv("kvt-follow", *args), cwd=BUILD.bin,
                                      env=BUILD.environment(), stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, timeout=TIMEOUT)
                error = done.stderr.decode("utf-8", "replace")
                self.assertEqual(2, done.returncode, error)
                self.assertIn("kvt-follow: " + message, error)
                self.assertIn("usage: kvt-follow", error)


if __name__ == "__main__":
    harness.main(__name__, takes=("TIMEOUT",))
