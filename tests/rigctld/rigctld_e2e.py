#!/usr/bin/env python3
"""kvt-rigctld end to end, against Hamlib's own client.

xrs-sim runs with KVTBridge, kvt-rigctld in front of it, and Hamlib's `rigctl -m 2` (its NET rigctl
rig) or a plain socket talks to the bridge. For the Windows build xrs-sim.exe (with KVTBridge.dll)
and kvt-rigctld.exe run under Wine; rigctl is always the native Linux program.

Usage: rigctld_e2e.py --bin DIR [--windows] TestClass.test_name ...
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

BIN = ""
WINDOWS = False
TIMEOUT = 30.0  # generous: the native programs may run under an emulator, the Windows ones under Wine
KVT_PORT = 21685
PROGRESS_LIMIT = 600.0  # a wait that follows progress still ends


def program(name):
    return os.path.join(BIN, name + (".exe" if WINDOWS else ""))


def command_line(name, *args):
    if WINDOWS:
        return ["wine", program(name), *args]
    return [program(name), *args]


def child_environment():
    env = dict(os.environ)
    if WINDOWS:
        env.setdefault("WINEDEBUG", "-all")
        env.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml,winedbg.exe=")
    return env


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Child:
    """A program with its standard input and output as pipes; its output is collected as it comes."""

    def __init__(self, argv):
        self.output = ""
        self._grew = threading.Condition()
        self.process = subprocess.Popen(argv, cwd=BIN, env=child_environment(),
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        # Wine's helper processes may keep the pipe open after the program has ended, so nothing
        # waits for its end.
        for raw in iter(lambda: self.process.stdout.read1(4096), b""):
            with self._grew:
                self.output += raw.decode("utf-8", "replace")
                self._grew.notify_all()

    def _cpu_time(self):
        """The program's processor time so far in clock ticks (None once it has ended)."""
        try:
            with open("/proc/%d/stat" % self.process.pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            return None

    def wait_for(self, text, timeout=TIMEOUT, start=0):
        """Waits until `text` appears in the output after `start`, following the program's progress:
        it gives up after `timeout` seconds in which the program printed nothing and used no
        processor time (a loaded or emulated machine only stretches the wait), or after
        PROGRESS_LIMIT seconds in all."""
        give_up = time.monotonic() + PROGRESS_LIMIT
        with self._grew:
            size, cpu = len(self.output), self._cpu_time()
            idle_since = time.monotonic()
            while text not in self.output[start:]:
                now = time.monotonic()
                if now >= give_up or now - idle_since >= timeout:
                    return False
                self._grew.wait(0.5)
                new_cpu = self._cpu_time()
                if len(self.output) != size or (new_cpu is not None and new_cpu != cpu):
                    size, cpu, idle_since = len(self.output), new_cpu, time.monotonic()
            return True

    def send_line(self, line):
        try:
            self.process.stdin.write((line + "\n").encode())
            self.process.stdin.flush()
        except OSError:
            pass

    def wait(self, timeout=TIMEOUT):
        """Waits for the program's end, following its progress as wait_for does; its exit status,
        or None."""
        give_up = time.monotonic() + PROGRESS_LIMIT
        cpu, idle_since = self._cpu_time(), time.monotonic()
        while True:
            try:
                return self.process.wait(0.5)
            except subprocess.TimeoutExpired:
                pass
            now = time.monotonic()
            new_cpu = self._cpu_time()
            if new_cpu is not None and new_cpu != cpu:
                cpu, idle_since = new_cpu, now
            if now >= give_up or now - idle_since >= timeout:
                return None

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


class Simulator(Child):
    def __init__(self, receiver="G33DDC"):
        plugin = "KVTBridge.dll" if WINDOWS else os.path.join(BIN, "KVTBridge.so")
        super().__init__(command_line("xrs-sim", "--receiver", receiver, "--tick", "30",
                                      "--close-about", plugin))
        if not self.wait_for("xrs-sim: running"):
            self.kill()
            raise AssertionError("xrs-sim did not start:\n" + self.output)

    def quit(self):
        self.send_line("quit")
        if self.wait() is None:
            self.kill()


class Bridge(Child):
    def __init__(self, port, *extra):
        super().__init__(command_line("kvt-rigctld", "--port", str(port), *extra))
        if not self.wait_for("kvt-rigctld: listening"):
            self.kill()
            raise AssertionError("kvt-rigctld did not start:\n" + self.output)


class LineClient:
    """A plain rigctld client: one socket, lines out, lines in."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.pending = b""

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode())

    def read_line(self):
        while b"\n" not in self.pending:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise EOFError("the bridge closed the connection")
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode()

    def ask(self, line, replies=1):
        self.send(line + "\n")
        return [self.read_line() for _ in range(replies)]

    def close(self):
        self.sock.close()


class BridgeTest(unittest.TestCase):
    receiver = "G33DDC"

    def setUp(self):
        self.rigctl = shutil.which("rigctl")
        if self.rigctl is None:
            self.fail("Hamlib's rigctl is not installed (Debian package libhamlib-utils; "
                      "scripts/setup installs it)")
        if WINDOWS and not os.environ.get("DISPLAY"):
            self.fail("no DISPLAY for Wine: run the win32 tests inside scripts/wine-session")
        self.port = free_port()
        self.sim = Simulator(self.receiver)
        self.addCleanup(self.sim.kill)
        self.addCleanup(self.sim.quit)
        self.bridge = Bridge(self.port)
        self.addCleanup(self.bridge.kill)

    def rig(self, *commands, check=True):
        """rigctl -m 2 against the bridge: its output lines. It must end, and end well."""
        done = subprocess.run([self.rigctl, "-m", "2", "-r", "127.0.0.1:%d" % self.port, *commands],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=TIMEOUT)
        text = done.stdout.decode("utf-8", "replace")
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

    def test_kvtbridge_stopped_and_started_again_under_a_connected_client(self):
        c = self.client()
        self.assertEqual(["9650000"], c.ask("f"))
        self.sim.quit()
        started = time.monotonic()
        self.assertEqual(["RPRT -6"], c.ask("f"))
        self.assertEqual(["RPRT -6"], c.ask("F 7000000"))
        self.assertLess(time.monotonic() - started, 10)  # an error, not a hang
        self.sim = Simulator(self.receiver)
        self.addCleanup(self.sim.kill)
        self.addCleanup(self.sim.quit)
        deadline = time.monotonic() + TIMEOUT
        reply = c.ask("f")
        while reply != ["9650000"] and time.monotonic() < deadline:
            time.sleep(0.2)
            reply = c.ask("f")
        self.assertEqual(["9650000"], reply)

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
        self.assertEqual(["RPRT -6"], c.ask("f"))
        self.assertEqual(["get_powerstat:", "RPRT -6"], c.ask("+\\get_powerstat", 2))


def main():
    global BIN, WINDOWS
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--windows", action="store_true")
    parser.add_argument("tests", nargs="*")
    options = parser.parse_args()
    BIN, WINDOWS = os.path.abspath(options.bin), options.windows
    argv = [sys.argv[0], "-v"] + options.tests
    unittest.main(module=__name__, argv=argv)


if __name__ == "__main__":
    main()
