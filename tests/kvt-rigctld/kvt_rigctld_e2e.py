#!/usr/bin/env python3
"""kvt-rigctld end to end, against Hamlib's own client.

xrs-sim runs with KVTBridge, kvt-rigctld in front of it, and Hamlib's `rigctl -m 2` (its NET rigctl
rig) or a plain socket talks to the bridge. For the Windows build xrs-sim.exe (with KVTBridge.dll)
and kvt-rigctld.exe run under Wine; rigctl is always the native Linux program.

Usage: kvt_rigctld_e2e.py --bin DIR [--windows] TestClass.test_name ...
"""
import json
import math
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import xrs_harness as harness  # noqa: E402  starting, waiting on and stopping the programs
from xrs_harness import HOST_HAMLIB, TRIXIE_HAMLIB, free_port  # noqa: E402

BIN = ""
WINDOWS = False
BUILD = harness.Build(".")  # the build under test, set by main()
TIMEOUT = harness.TIMEOUT  # a client's socket time-out; under Wine, harness.WINE_TIMEOUT
KVT_PORT = 21685


def command_line(name, *args):
    return BUILD.argv(name, *args)


def child_environment():
    return BUILD.environment()


def Simulator(receiver="G33DDC", tick=30):
    return harness.Simulator(BUILD, receiver=receiver, tick=tick)


def Bridge(port, *extra):
    return BUILD.start("kvt-rigctld", "--port", str(port), *extra, ready="kvt-rigctld: listening")


def LineClient(port):
    """A plain rigctld client: one socket, lines out, lines in."""
    return harness.LineClient(port, TIMEOUT)


class BridgeTest(unittest.TestCase):
    receiver = "G33DDC"
    hamlib = HOST_HAMLIB

    def setUp(self):
        if not self.hamlib.present():
            self.fail(self.hamlib.missing_message())
        harness.require_wine_display(self, WINDOWS)
        self.port = free_port()
        self.sim = harness.quit_when_done(self, Simulator(self.receiver))
        self.bridge = Bridge(self.port)
        self.addCleanup(self.bridge.kill)

    def rig(self, *commands, check=True):
        """rigctl -m 2 against the bridge: its output lines. It must end, and end well."""
        done = subprocess.run(self.hamlib.argv("rigctl", "-m", "2", "-r", "127.0.0.1:%d" % self.port,
                                               *commands),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=TIMEOUT)
        text = done.stdout.decode("utf-8", "replace").replace("\0", "")
        if check:
            self.assertEqual(0, done.returncode, text)
        return text.splitlines()

    def poll_rig(self, expected, *commands):
        deadline = time.monotonic() + TIMEOUT
        while True:
            lines = self.rig(*commands)
            if lines == expected or time.monotonic() > deadline:
                return lines
            time.sleep(0.1)

    def client(self):
        c = LineClient(self.port)
        self.addCleanup(c.close)
        return c


class RigctlTest(BridgeTest):
    def test_opens_and_reads_the_receiver(self):
        lines = self.rig("f", "m", "v", "t", "s", "l", "STRENGTH", "l", "AF", "u", "MUTE")
        self.assertEqual(["9650000", "AM", "6000", "VFOA", "0", "0", "VFOA"], lines[:7])
        # xrs-sim's signal drifts around -80 dBm on a short-wave frequency, S9 there is -73 dBm.
        self.assertTrue(-20 <= int(lines[7]) <= 5, lines)
        self.assertEqual(["0.500000", "0"], lines[8:])  # volume 15 of 30, not muted
        # rigctl 4.5 takes any reply to \get_powerstat for a failure and prints no state, so the
        # power is read as a plain client reads it.
        self.assertEqual(["1"], self.client().ask("\\get_powerstat"))

    def test_volume_and_mute_reach_the_receiver(self):
        self.rig("L", "AF", "0.2", "U", "MUTE", "1")
        self.assertTrue(self.sim.wait_for("XRS_SET_VOLUME 6"), self.sim.output)
        self.assertTrue(self.sim.wait_for("XRS_SET_MUTE 1"), self.sim.output)
        self.assertEqual(["0.200000", "1"], self.poll_rig(["0.200000", "1"], "l", "AF", "u", "MUTE"))

    def test_set_frequency_reaches_the_receiver_and_reads_back(self):
        self.rig("F", "7100000")
        self.assertTrue(self.sim.wait_for("XRS_SET_FREQUENCY 7100000"), self.sim.output)
        self.assertEqual(["7100000"], self.poll_rig(["7100000"], "f"))

    def test_set_mode_and_passband_reach_the_receiver_and_read_back(self):
        self.rig("M", "USB", "2400")
        self.assertTrue(self.sim.wait_for("XRS_SET_MODE 5"), self.sim.output)
        self.assertTrue(self.sim.wait_for("XRS_SET_BANDWIDTH 2400"), self.sim.output)
        self.assertEqual(["USB", "2400"], self.poll_rig(["USB", "2400"], "m"))

    def test_receiver_modes_read_as_hamlib_modes(self):
        # The operator changes the mode at the receiver; a mode Hamlib has no name for reads as
        # Hamlib's "no mode", an empty name.
        for receiver_mode, hamlib_mode in [("LSB", "LSB"), ("AMS", "SAM"), ("FSK", "RTTY"),
                                           ("FMW", "WFM"), ("AMSU", "SAH"), ("DRM", "")]:
            with self.subTest(receiver_mode):
                self.sim.send_line("mode " + receiver_mode)
                lines = self.poll_rig([hamlib_mode, "6000"], "m")
                self.assertEqual(hamlib_mode, lines[0])

    def test_frequency_outside_the_announced_range_is_an_error(self):
        for hz in ["4000000000", "8999"]:
            with self.subTest(hz):
                output = "\n".join(self.rig("F", hz))
                self.assertIn("Invalid parameter", output)
        self.assertEqual(["9650000"], self.rig("f"))
        self.assertNotIn("XRS_SET_FREQUENCY", self.sim.output)

    def test_frequency_the_receiver_refuses_is_visible_on_the_next_read(self):
        # 60 MHz lies in the announced range but above this receiver's 50 MHz: KVTBridge takes the
        # request and the receiver never gets it.
        self.rig("F", "60000000")
        time.sleep(0.5)
        self.assertEqual(["9650000"], self.rig("f"))

    def test_transmit_is_refused(self):
        self.assertIn("Feature not available", "\n".join(self.rig("T", "1")))

    def test_receiver_off_refuses_settings(self):
        self.sim.send_line("power 0")
        c = self.client()
        deadline = time.monotonic() + TIMEOUT
        while c.ask("\\get_powerstat") != ["0"] and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(["RPRT -20"], c.ask("F 7000000"))
        self.assertEqual(["9650000"], c.ask("f"))


class WideRangeTest(BridgeTest):
    receiver = "G39DDC"  # 25 MHz to 3.5 GHz

    def test_frequency_above_2_pow_31_hz_reaches_the_receiver_and_reads_back(self):
        self.rig("F", "2400000000")
        self.assertTrue(self.sim.wait_for("frequency 2400000000 Hz"), self.sim.output)
        self.assertEqual(["2400000000"], self.poll_rig(["2400000000"], "f"))


class ProtocolTest(BridgeTest):
    def test_extended_responses_and_long_names(self):
        c = self.client()
        self.assertEqual(["get_freq:", "Frequency: 9650000", "RPRT 0"], c.ask("+f", 3))
        self.assertEqual(["9650000"], c.ask("\\get_freq"))
        self.assertEqual(["get_mode:;Mode: AM;Passband: 6000;RPRT 0"], c.ask(";\\get_mode"))
        self.assertEqual(["get_level: AF", "0.500000", "RPRT 0"], c.ask("+l AF", 3))
        self.assertEqual(["set_freq: 7000000|RPRT 0"], c.ask("|F 7000000"))

    def test_junk_and_overlong_lines_get_errors_and_the_connection_goes_on(self):
        c = self.client()
        cases = [
            ("\\no_such_command", "RPRT -4"),
            ("\x01\x02 junk", "RPRT -4"),
            ("\\set_rit 100", "RPRT -11"),
            ("F", "RPRT -1"),
            ("F seven", "RPRT -1"),
            ("M NOSUCHMODE 0", "RPRT -1"),
            ("L AF 1.5", "RPRT -1"),
            ("l RFPOWER", "RPRT -11"),
            ("X" * 5000, "RPRT -1"),
        ]
        for line, expected in cases:
            with self.subTest(line[:20]):
                self.assertEqual([expected], c.ask(line))
        self.assertEqual(["9650000"], c.ask("f"))

    def test_several_clients_at_once_each_answered_in_order(self):
        errors = []

        def run(index):
            try:
                c = LineClient(self.port)
                for _ in range(20):
                    # Three commands in one write: the answers come back in their order.
                    c.send("f\nv\n+t\n")
                    got = [c.read_line() for _ in range(5)]
                    if got != ["9650000", "VFOA", "get_ptt:", "PTT: 0", "RPRT 0"]:
                        errors.append((index, got))
                c.close()
            except Exception as e:  # noqa: BLE001 - any failure of a client fails the test
                errors.append((index, repr(e)))

        threads = [threading.Thread(target=run, args=(i,)) for i in range(6)]
        for t in threads:
            t.start()
        self.assertEqual(["9650000"], self.rig("f"))
        for t in threads:
            t.join(TIMEOUT * 2)
        self.assertEqual([], errors)

    def test_clients_that_start_together_are_all_answered(self):
        # Each client's first command opens its own KVTBridge connection, all at once: more than
        # KVTBridge's backlog of 5, so the system drops some of the connection requests and sends
        # them again a second later. The bridge waits for that instead of answering an error.
        count = 40
        barrier = threading.Barrier(count)
        replies = [None] * count

        def run(index):
            try:
                c = LineClient(self.port)
                barrier.wait(TIMEOUT)
                replies[index] = c.ask("f")
                c.close()
            except Exception as e:  # noqa: BLE001 - any failure of a client fails the test
                replies[index] = repr(e)

        threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(TIMEOUT * 2)
        self.assertEqual([["9650000"]] * count, replies)

    def test_kvtbridge_stopped_and_started_again_under_a_connected_client(self):
        c = self.client()
        self.assertEqual(["9650000"], c.ask("f"))
        self.sim.quit()
        started = time.monotonic()
        # kvt-rigctld answers from its feed, which sees KVTBridge gone at its next poll.
        self.assertTrue(harness.poll_until(lambda: c.ask("f") == ["RPRT -5"], TIMEOUT),
                        "kvt-rigctld still answers without KVTBridge")
        self.assertEqual(["RPRT -5"], c.ask("F 7000000"))
        self.assertLess(time.monotonic() - started, 10)  # an error, not a hang
        self.sim = harness.quit_when_done(self, Simulator(self.receiver))
        deadline = time.monotonic() + TIMEOUT
        reply = c.ask("f")
        while reply != ["9650000"] and time.monotonic() < deadline:
            time.sleep(0.2)
            reply = c.ask("f")
        self.assertEqual(["9650000"], reply)
        # The bridge follows the receiver again: a change at the receiver shows.
        self.sim.send_line("freq 7050000")
        self.assertTrue(harness.poll_until(lambda: c.ask("f") == ["7050000"], TIMEOUT))

    def test_quit_closes_the_connection(self):
        c = self.client()
        self.assertEqual(["RPRT 0"], c.ask("q"))
        self.assertRaises(EOFError, c.read_line)


class StopTest(BridgeTest):
    def test_ctrl_c_and_sigterm_stop_the_bridge_with_clients_connected(self):
        # Wine hands Ctrl-C (SIGINT) to a Windows program as its console event; SIGTERM ends a
        # Windows program under Wine at once, which is no test of the program's own stop.
        signals = [signal.SIGINT] if WINDOWS else [signal.SIGINT, signal.SIGTERM]
        for number in signals:
            with self.subTest(signal.Signals(number).name):
                port = free_port()
                bridge = Bridge(port)
                self.addCleanup(bridge.kill)
                c = LineClient(port)
                self.addCleanup(c.close)
                self.assertEqual(["9650000"], c.ask("f"))
                bridge.process.send_signal(number)
                self.assertEqual(0, bridge.wait(10), bridge.output)
                self.assertIn("kvt-rigctld: stopped", bridge.output)
                self.assertRaises((EOFError, ConnectionError), c.read_line)
                self.assertRaises(ConnectionError, socket.create_connection, ("127.0.0.1", port), 5)


class UnreachableTest(unittest.TestCase):
    """No KVTBridge at all: the bridge still serves the opening exchange and answers I/O errors."""

    def test_no_kvtbridge_gives_io_errors_without_hanging(self):
        port, nobody = free_port(), free_port()
        bridge = Bridge(port, "--kvt", "127.0.0.1:%d" % nobody)
        self.addCleanup(bridge.kill)
        c = LineClient(port)
        self.addCleanup(c.close)
        self.assertEqual("0", c.ask("\\chk_vfo")[0])
        self.assertEqual(["RPRT -5"], c.ask("f"))
        # The power is unknown then: an error would make Hamlib 4.6 refuse every command as if
        # the receiver were off.
        self.assertEqual(["get_powerstat:", "Power Status: 8", "RPRT 0"],
                         c.ask("+\\get_powerstat", 3))
        # What a Hamlib user sees: the command fails with a message, in 4.5 and in 4.6.
        for hamlib in (HOST_HAMLIB, TRIXIE_HAMLIB):
            with self.subTest(hamlib=hamlib.version):
                if not hamlib.present():
                    self.fail(hamlib.missing_message())
                done = subprocess.run(hamlib.argv("rigctl", "-m", "2", "-r", "127.0.0.1:%d" % port,
                                                  "f", "F", "7000000"),
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      timeout=TIMEOUT)
                text = done.stdout.decode("utf-8", "replace")
                # Each of the two commands ends with the message on a line of its own.
                lines = text.splitlines()
                self.assertGreaterEqual(lines.count("Communication timed out"), 2, text[-2000:])
                self.assertNotIn("not powered on", text)


def HamlibProgram(test, hamlib, *args):
    """A Hamlib server program (rigctld) in the background, ended at cleanup."""
    program = hamlib.start_rigctld(*args)
    test.addCleanup(program.kill)
    return program


# A stall that these tests catch is a client waiting out its read time-out (10 s in Hamlib 4.5 and
# 4.6, twice in a row in 4.6); no answer of the bridge's comes near this bound, which leaves room
# for a loaded machine and Wine. The figures are measured by bench/rigctld/set_time.py.
STALL_S = 8.0


def close_to(text, value):
    return math.isclose(float(text), value, abs_tol=0.005)


class HamlibClientsTest(BridgeTest):
    """What Hamlib's own clients do against the bridge: a set is done when it is answered, and no
    command stalls. Runs once with each Hamlib version (the subclass below)."""

    def test_every_client_reads_back_what_it_set_without_a_stall(self):
        # One case for all four clients: each case costs a start of xrs-sim, 30 s under Wine.
        for check in (self.check_one_shot, self.check_interactive_session,
                      self.check_chained_rigctld, self.check_python_binding):
            with self.subTest(check.__name__):
                check()

    def timed_rig(self, *commands):
        started = time.monotonic()
        lines = self.rig(*commands)
        elapsed = time.monotonic() - started
        self.assertLess(elapsed, STALL_S, lines)
        return lines

    def check_one_shot(self):
        lines = self.timed_rig("M", "USB", "2400", "m", "L", "AF", "0.3", "l", "AF", "U", "MUTE", "1",
                               "u", "MUTE", "F", "7100000", "f", "T", "0", "_")
        self.assertEqual(["USB", "2400"], lines[:2], lines)
        self.assertTrue(close_to(lines[2], 0.3), lines)
        self.assertEqual(["1", "7100000", "kvt-rigctld 1.0, a receiver behind KVTBridge (receive only)"],
                         lines[3:6], lines)

    def check_interactive_session(self):
        script = ["M USB 2400", "m", "L AF 0.2", "l AF", "U MUTE 1", "u MUTE", "F 7200000", "f",
                  "M AM 6000", "m", "U MUTE 0", "u MUTE", "\\get_lock_mode", "_"]
        started = time.monotonic()
        done = subprocess.run(self.hamlib.argv("rigctl", "-m", "2", "-r", "127.0.0.1:%d" % self.port),
                              input=("\n".join(script) + "\nq\n").encode(), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=TIMEOUT)
        elapsed = time.monotonic() - started
        text = done.stdout.decode("utf-8", "replace")
        self.assertEqual(0, done.returncode, text)
        self.assertLess(elapsed, STALL_S, text)
        # rigctl prompts before each command; the answers are what stands after the prompts.
        # (Hamlib 4.6 echoes each command it reads from a pipe; those lines are left out.)
        values = [v.split(": ", 1)[-1].strip()
                  for v in text.replace("Rig command:", "\n").splitlines()
                  if v.strip() and v.strip() not in script + ["q"]]
        self.assertEqual(["USB", "2400"], values[:2], values)
        self.assertTrue(close_to(values[2], 0.2), values)
        self.assertEqual(["1", "7200000", "AM", "6000", "0"], values[3:8], values)

    def check_chained_rigctld(self):
        chained = HamlibProgram(self, self.hamlib, "-m", "2", "-r", "127.0.0.1:%d" % self.port)
        c = LineClient(chained.port)
        self.addCleanup(c.close)
        cases = [("M USB 2400", ["RPRT 0"]), ("m", ["USB", "2400"]), ("L AF 0.2", ["RPRT 0"]),
                 ("U MUTE 1", ["RPRT 0"]), ("u MUTE", ["1"]), ("F 7100000", ["RPRT 0"]),
                 ("f", ["7100000"]), ("M AM 6000", ["RPRT 0"]), ("m", ["AM", "6000"])]
        for line, expected in cases:
            with self.subTest(line):
                started = time.monotonic()
                self.assertEqual(expected, c.ask(line, len(expected)))
                self.assertLess(time.monotonic() - started, STALL_S)
        self.assertTrue(close_to(c.ask("l AF")[0], 0.2))
        # Nothing late is left over to put the next answer one line off.
        self.assertEqual(["get_freq:", "Frequency: 7100000", "RPRT 0"], c.ask("+f", 3))

    def check_python_binding(self):
        script = (
            "import json, sys, time, Hamlib\n"
            "Hamlib.rig_set_debug(Hamlib.RIG_DEBUG_NONE)\n"
            "rig = Hamlib.Rig(2)\n"
            "rig.set_conf('rig_pathname', '127.0.0.1:' + sys.argv[1])\n"
            "rig.open()\n"
            "out, slowest = {}, 0.0\n"
            "def call(name, f, *a):\n"
            "    global slowest\n"
            "    t = time.monotonic(); value = f(*a); slowest = max(slowest, time.monotonic() - t)\n"
            "    out[name] = [value, rig.error_status]\n"
            "call('set_mode', rig.set_mode, Hamlib.RIG_MODE_USB, 2400)\n"
            "call('get_mode', rig.get_mode)\n"
            "call('set_freq', rig.set_freq, Hamlib.RIG_VFO_CURR, 7100000)\n"
            "call('get_freq', rig.get_freq)\n"
            "call('set_level', rig.set_level, Hamlib.RIG_LEVEL_AF, 0.3)\n"
            "call('get_level', rig.get_level_f, Hamlib.RIG_LEVEL_AF)\n"
            "call('set_func', rig.set_func, Hamlib.RIG_FUNC_MUTE, 1)\n"
            "call('get_func', rig.get_func, Hamlib.RIG_FUNC_MUTE)\n"
            "call('get_info', rig.get_info)\n"
            "rig.close()\n"
            "print(json.dumps({'results': out, 'slowest': slowest}))\n")
        done = subprocess.run(self.hamlib.python("-c", script, str(self.port)),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT * 2)
        text = done.stdout.decode("utf-8", "replace")
        self.assertEqual(0, done.returncode, text + done.stderr.decode("utf-8", "replace")[-2000:])
        report = json.loads(text.strip().splitlines()[-1])
        got = report["results"]
        for name, (value, status) in got.items():
            self.assertEqual(0, status, (name, got))
        self.assertEqual([Hamlib_MODE_USB, 2400], got["get_mode"][0])
        self.assertEqual(7100000.0, got["get_freq"][0])
        self.assertTrue(math.isclose(got["get_level"][0], 0.3, abs_tol=0.005), got)
        self.assertEqual(1, got["get_func"][0])
        self.assertIn("kvt-rigctld", got["get_info"][0])
        self.assertLess(report["slowest"], STALL_S, got)


Hamlib_MODE_USB = 4  # RIG_MODE_USB, the same bit in every Hamlib version


class Hamlib46ClientsTest(HamlibClientsTest):
    hamlib = TRIXIE_HAMLIB


class ContentionTest(BridgeTest):
    """Hamlib's programs setting the frequency at once, and one asking beyond the receiver's range
    (the receiver's own, inside the announced one). Runs once with each Hamlib version."""

    def test_programs_setting_at_once_all_end_well_on_one_of_their_frequencies(self):
        wanted = [str(7000000 + 1000 * i) for i in range(20)]
        programs = [subprocess.Popen(self.hamlib.argv("rigctl", "-m", "2", "-r",
                                                      "127.0.0.1:%d" % self.port, "F", hz),
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                    for hz in wanted]
        for program in programs:
            output = program.communicate(timeout=TIMEOUT)[0].decode("utf-8", "replace")
            self.assertEqual(0, program.returncode, output)
            # Done, or replaced by a newer one: the last one wins, and neither is an error.
            self.assertNotIn("error", output.lower())
        self.assertIn(self.rig("f")[0], wanted)

    def test_a_frequency_beyond_a_known_edge_is_refused_at_once(self):
        timings = []
        for hz in ("60000000", "70000000"):
            started = time.monotonic()
            output = "\n".join(self.rig("F", hz))
            timings.append(time.monotonic() - started)
            self.assertIn("Command rejected", output)
        # The first waits for the receiver (1.5 s); the second is refused without asking it, so it
        # takes less by at least half that wait, however slowly programs start.
        self.assertLess(timings[1], timings[0] - 0.75, timings)
        self.assertEqual(["9650000"], self.rig("f"))
        self.assertEqual(["RPRT 0"], self.client().ask("F 14200000"))


class Contention46Test(ContentionTest):
    hamlib = TRIXIE_HAMLIB


class TrackingTest(BridgeTest):
    def test_tracking_loop_reads_back_every_frequency_it_set(self):
        # As a Doppler tracker does, with its own socket code: a new frequency every 100 ms for
        # 10 s, each read back at once.
        c = self.client()
        wrong = []
        started = time.monotonic()
        for i in range(100):
            hz = 14070000 + 7 * i
            reply = c.ask("F %d" % hz)
            got = c.ask("f")
            if reply != ["RPRT 0"] or got != [str(hz)]:
                wrong.append((hz, reply, got))
            time.sleep(max(0.0, started + 0.1 * (i + 1) - time.monotonic()))
        self.assertEqual([], wrong)


# The differential test: one table of lines, each sent to Hamlib's rigctld with its dummy rig (the
# reference) and to kvt-rigctld, comparing the shape of the two answers: how many lines, where RPRT
# comes and with 0 or an error, the extended form's header and labels, the separators. Values are
# left aside. An intended difference gives the bridge's own shape and the reason.
RECEIVE_ONLY = "a receiver: refused, not available"
DIFFERENTIAL = [
    ("\\chk_vfo", None),
    ("+\\chk_vfo", None),
    ("\\get_powerstat", None),
    ("+\\get_powerstat", None),
    ("|\\get_powerstat", ["get_powerstat:", "|", "Power Status:", "|", "RPRT 0"],
     "rigctld 4.5 breaks this one-line answer before its RPRT; 4.6 does not, nor does the bridge"),
    ("f", None),
    ("\\get_freq", None),
    ("+f", None),
    (";f", None),
    (",f", None),
    ("F 7100000", None),
    ("+F 7100000", None),
    ("m", None),
    ("+m", None),
    ("M USB 2400", None),
    ("+M USB 2400", None),
    ("M AM -1", None),
    ("M ?", None),
    ("v", None),
    (";v", None),
    ("V VFOA", None),
    ("+V VFOA", None),
    ("s", None),
    ("+s", None),
    ("S 0 VFOA", None),
    ("l AF", None),
    ("+l AF", None),
    ("l STRENGTH", None),
    ("L AF 0.5", None),
    ("+L AF 0.5", None),
    ("u MUTE", None),
    ("+u MUTE", None),
    ("U MUTE 1", None),
    ("+U MUTE 0", None),
    ("\\get_lock_mode", None),
    ("+\\get_lock_mode", None),
    ("\\set_lock_mode 0", None),
    ("+\\set_lock_mode 0", None),
    ("_", None),
    ("\\get_info", None),
    ("+_", None),
    ("l ?", ["v"], "rigctld 4.6 follows the list with an empty line, 4.5 does not, nor the bridge"),
    ("u ?", None),
    ("t", ["v"], "the dummy rig has no PTT to read; a receiver's is always off"),
    ("+t", ["get_ptt:", "PTT:", "RPRT 0"], "the dummy rig has no PTT to read"),
    ("T 0", ["RPRT 0"], "PTT off is what a receiver always is (4.6's dummy agrees, 4.5's refuses)"),
    ("T 1", ["RPRT -e"], RECEIVE_ONLY),
    ("\\set_powerstat 1", ["RPRT -e"], "the receiver's power is the operator's to switch"),
    ("l KEYSPD", ["RPRT -e"], RECEIVE_ONLY + " (no keyer)"),
    (";\\get_lock_mode", ["get_lock_mode:", ";", "Locked:", ";", "RPRT 0"],
     "rigctld ends the value with a line end in every form, which splits a one-line answer in two"),
    ("w FA;", ["v"], "no CAT commands: '?;' at once, as a CAT rig answers an unknown one (4.5's "
                     "dummy sends nothing, 4.6's echoes the command)"),
    ("\\stream_caps", ["RPRT -e"], "rigctld sends nothing for a command it does not know, which "
                                   "leaves the client waiting; the bridge answers 'not implemented'"),
    ("\\no_such_command", ["RPRT -e"], "as above"),
]


def answer_shape(text, separator):
    """The answer's shape: a token for each part (RPRT 0, RPRT -e, a header or label, or v for a
    value) and, between parts, the separator when it is not a line end."""
    extended = separator is not None
    breaks = "\n" + (separator if extended and separator != "\n" else "")
    shape, part = [], ""
    for ch in text:
        if ch in breaks:
            shape.append(part_token(part, extended, not shape))
            if ch != "\n":
                shape.append(ch)
            part = ""
        else:
            part += ch
    if part:
        shape.append(part_token(part, extended, not shape))
    return shape


def part_token(part, extended, first):
    if part.startswith("RPRT "):
        return "RPRT 0" if part == "RPRT 0" else "RPRT -e"
    if extended and ":" in part:
        return part.split(":", 1)[0] + ":"
    return "v"


SENTINEL = "+v"  # answered "get_vfo:", "VFO: name", "RPRT 0" by both: it marks an answer's end


def sentinel_at_end(data):
    return re.search(r"get_vfo:\nVFO: [^\n]*\nRPRT 0\n$", data) is not None


def answers(port, table):
    """Each line's answer from the server on `port`, read up to the sentinel sent after it."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    found = []
    try:
        for row in table:
            sock.sendall((row[0] + "\n" + SENTINEL + "\n").encode())
            data = b""
            while not sentinel_at_end(data.decode("utf-8", "replace")):
                try:
                    chunk = sock.recv(65536)
                except socket.timeout:
                    raise AssertionError("no end of the answer to %r: %r" % (row[0], data))
                if not chunk:
                    raise AssertionError("closed after %r: %r" % (row[0], data))
                data += chunk
            text = data.decode("utf-8", "replace").replace("\r", "").replace("\0", "")
            found.append(text[:text.rindex("get_vfo:\n")])
    finally:
        sock.close()
    return found


class DifferentialTest(BridgeTest):
    """kvt-rigctld against rigctld -m 1 of one Hamlib version (the subclass below: the other)."""

    def test_answers_have_the_shape_of_rigctlds(self):
        reference = HamlibProgram(self, self.hamlib, "-m", "1")
        theirs = answers(reference.port, DIFFERENTIAL)
        ours = answers(self.port, DIFFERENTIAL)
        for row, their, our in zip(DIFFERENTIAL, theirs, ours):
            line = row[0]
            separator = line[0] if line[0] in "+;|," else None
            if separator == "+":
                separator = "\n"
            with self.subTest(line):
                our_shape = answer_shape(our, separator)
                if row[1] is None:
                    self.assertEqual(answer_shape(their, separator), our_shape,
                                     "rigctld %s: %r, kvt-rigctld: %r" % (self.hamlib.version,
                                                                          their, our))
                else:
                    self.assertEqual(row[1], our_shape, "%s: %r" % (row[2], our))


class Differential46Test(DifferentialTest):
    hamlib = TRIXIE_HAMLIB


class ReferenceStartTest(unittest.TestCase):
    """The reference rigctld is the one answering: a port taken between its choice and rigctld's
    bind (by another program of the same run) is given up for another, not taken for rigctld's."""

    def test_a_taken_port_is_not_mistaken_for_rigctlds(self):
        for hamlib in (HOST_HAMLIB, TRIXIE_HAMLIB):
            with self.subTest(hamlib.version):
                if not hamlib.present():
                    self.fail(hamlib.missing_message())
                with socket.socket() as holder:
                    holder.bind(("127.0.0.1", 0))
                    holder.listen()
                    taken = holder.getsockname()[1]
                    ports = iter([taken])
                    real_free_port = harness.free_port
                    harness.free_port = lambda: next(ports, None) or real_free_port()
                    try:
                        reference = HamlibProgram(self, hamlib, "-m", "1")
                    finally:
                        harness.free_port = real_free_port
                    self.assertNotEqual(taken, reference.port)
                    self.assertTrue(harness.listens(reference.pid, reference.port))
                    self.assertEqual(["0"], answers(reference.port, [("\\chk_vfo",)])[0].split())


class OptionsTest(unittest.TestCase):
    """Every bad option is named with its value and exits 2; nothing is left listening."""

    def test_bad_options_are_named(self):
        cases = [
            (["--port", "70000"], 2, "--port 70000"),
            (["--port", "0"], 2, "--port 0"),
            (["--port"], 2, "--port needs a value"),
            (["--kvt", "nohost"], 2, "--kvt nohost"),
            (["--kvt", "127.0.0.1:99999"], 2, "--kvt 127.0.0.1:99999"),
            (["--kvt", "no.such.host.invalid:4000"], 2, "--kvt: cannot resolve no.such.host.invalid"),
            (["--bogus"], 2, "unknown option --bogus"),
            (["--listen", "10.1.2.3"], 2, "--listen 10.1.2.3: not an IPv4 address of this machine"),
            (["--listen", "not-an-address"], 2, "--listen not-an-address"),
        ]
        for args, status, message in cases:
            with self.subTest(" ".join(args)):
                done = subprocess.run(command_line("kvt-rigctld", "--port", str(free_port()), *args),
                                      cwd=BIN, env=child_environment(), stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, timeout=TIMEOUT)
                error = done.stderr.decode("utf-8", "replace")
                self.assertEqual(status, done.returncode, error)
                self.assertIn("kvt-rigctld: " + message, error)
                self.assertNotIn("listening", done.stdout.decode("utf-8", "replace"))

    def test_port_in_use_exits_1(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            port = holder.getsockname()[1]
            done = subprocess.run(command_line("kvt-rigctld", "--port", str(port)), cwd=BIN,
                                  env=child_environment(), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=TIMEOUT)
        self.assertEqual(1, done.returncode)
        self.assertIn("is the port in use?", done.stderr.decode("utf-8", "replace"))


class SessionLimitTest(unittest.TestCase):
    """At most 256 clients at once: the next is closed at once, the others are served on, and a
    place that frees is taken again. No KVTBridge is needed to answer \\chk_vfo."""

    LIMIT = 256

    def test_clients_over_the_limit_are_closed_and_the_rest_served(self):
        port = free_port()
        bridge = Bridge(port, "--kvt", "127.0.0.1:%d" % free_port())
        self.addCleanup(bridge.kill)
        clients = []
        self.addCleanup(lambda: [c.close() for c in clients])
        for _ in range(self.LIMIT):
            c = LineClient(port)
            clients.append(c)
            self.assertEqual(["0"], c.ask("\\chk_vfo"))
        over = LineClient(port)
        self.addCleanup(over.close)
        over.send("\\chk_vfo\n")
        self.assertRaises((EOFError, ConnectionError), over.read_line)
        self.assertEqual(["0"], clients[0].ask("\\chk_vfo"))
        clients.pop().close()
        deadline = time.monotonic() + TIMEOUT
        while True:  # the freed place is taken once its session has seen the close
            again = LineClient(port)
            self.addCleanup(again.close)
            try:
                self.assertEqual(["0"], again.ask("\\chk_vfo"))
                break
            except (EOFError, ConnectionError):
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.1)
        self.assertIsNone(bridge.process.poll())


class AccessTest(unittest.TestCase):
    """--allow admits only the clients it names (others are closed at once without a byte), and
    --read-only answers reads and refuses every change before KVTBridge hears of it. In the private
    network namespace 127.0.0.2 and 127.0.0.3 are addresses of this machine too."""

    def setUp(self):
        harness.require_wine_display(self, WINDOWS)
        self.sim = harness.quit_when_done(self, Simulator())
        self.port = free_port()

    def connect_from(self, source):
        s = socket.socket()
        self.addCleanup(s.close)
        s.settimeout(TIMEOUT)
        s.bind((source, 0))
        s.connect(("127.0.0.1", self.port))
        return s

    def test_only_the_allowed_addresses_are_served(self):
        bridge = Bridge(self.port, "--allow", "127.0.0.2,10.9.0.0/16")
        self.addCleanup(bridge.kill)
        # No --listen: the allow-list is the guard, so every address listens.
        self.assertIn("listening on 0.0.0.0:%d" % self.port, bridge.output)
        self.assertIn("admitting 127.0.0.2/32 10.9.0.0/16", bridge.output)
        allowed = self.connect_from("127.0.0.2")
        allowed.sendall(b"f\n")
        self.assertEqual(b"9650000\n", allowed.recv(4096))
        for stranger in ("127.0.0.3", "127.0.0.1"):
            with self.subTest(stranger):
                s = self.connect_from(stranger)
                try:
                    s.sendall(b"f\n")
                    self.assertEqual(b"", s.recv(4096))  # closed, not a byte sent
                except ConnectionError:
                    pass  # closed with our line unread: a reset
        allowed.sendall(b"\\chk_vfo\n")
        self.assertEqual(b"0\n", allowed.recv(4096))

    def test_read_only_reads_and_refuses_every_change(self):
        bridge = Bridge(self.port, "--read-only")
        self.addCleanup(bridge.kill)
        self.assertIn("; read-only", bridge.output)
        c = LineClient(self.port)
        self.addCleanup(c.close)
        for line in ("F 7100000", "M USB 2400", "L AF 0.1", "U MUTE 1", "\\set_powerstat 0"):
            self.assertEqual(["RPRT -11"], c.ask(line), line)
        self.assertEqual(["9650000"], c.ask("f"))
        self.assertEqual(["AM", "6000"], c.ask("m", 2))
        self.assertEqual(["0.500000"], c.ask("l AF"))
        self.assertEqual(["RPRT 0"], c.ask("V VFOA"))
        # What a Hamlib user reads, in 4.5 and 4.6: the set is not available, the read goes on.
        for hamlib in (HOST_HAMLIB, TRIXIE_HAMLIB):
            with self.subTest(hamlib=hamlib.version):
                if not hamlib.present():
                    self.fail(hamlib.missing_message())
                done = subprocess.run(hamlib.argv("rigctl", "-m", "2", "-r",
                                                  "127.0.0.1:%d" % self.port, "F", "7100000", "f"),
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      timeout=TIMEOUT)
                lines = done.stdout.decode("utf-8", "replace").splitlines()
                self.assertIn("Feature not available", lines)
                self.assertEqual("9650000", lines[-1])
        # Nothing reached the receiver: xrs-sim prints every request KVTBridge hands it.
        self.assertEqual(["9650000"], c.ask("f"))
        self.assertNotIn("XRS_SET", self.sim.output)

    def test_bad_allow_lists_are_usage_errors(self):
        cases = [
            (["--allow", "192.168.1.5/24"],
             '--allow 192.168.1.5/24: "192.168.1.5/24" has bits set beyond its /24; the network '
             'is 192.168.1.0/24'),
            (["--allow", "127.0.0.2,nohost"],
             '--allow 127.0.0.2,nohost: "nohost" is not an IPv4 address or network'),
            (["--allow", "10.0.0.0/33"],
             '--allow 10.0.0.0/33: "10.0.0.0/33" has no prefix length from 0 to 32 after its /'),
            (["--allow", "010.0.0.1"],
             '--allow 010.0.0.1: "010.0.0.1" is not an IPv4 address or network'),
            (["--allow", ""], "--allow : no address or network given"),
            (["--allow"], "--allow needs a value"),
            (["--listen", "127.0.0.1", "--allow", "127.0.0.0/8,192.168.1.0/24"],
             "--allow 192.168.1.0/24: cannot reach --listen 127.0.0.1"),
            (["--allow", "10.0.0.0/8", "--listen", "127.0.0.2"],
             "--allow 10.0.0.0/8: cannot reach --listen 127.0.0.2"),
        ]
        for args, message in cases:
            with self.subTest(" ".join(args)):
                done = subprocess.run(command_line("kvt-rigctld", "--port", str(self.port), *args),
                                      cwd=BIN, env=child_environment(), stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, timeout=TIMEOUT)
                error = done.stderr.decode("utf-8", "replace")
                self.assertEqual(2, done.returncode, error)
                self.assertIn("kvt-rigctld: " + message, error)
                self.assertNotIn("listening", done.stdout.decode("utf-8", "replace"))
        # A loopback listen with an allow-list inside loopback is fine.
        bridge = Bridge(self.port, "--listen", "127.0.0.1", "--allow", "127.0.0.1")
        self.addCleanup(bridge.kill)
        c = LineClient(self.port)
        self.addCleanup(c.close)
        self.assertEqual(["9650000"], c.ask("f"))


if __name__ == "__main__":
    harness.main(__name__, takes=("BIN", "WINDOWS", "TIMEOUT"))
