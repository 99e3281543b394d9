#!/usr/bin/env python3
"""kvt-follow end to end with Debian's flrig itself as the source and as the led program.

Two xrs-sim run with KVTBridge: the receiver, on KVTBridge's own port, and the transceiver, whose
KVTBridge serves a port of its own (a KVTBridge.ini beside a copy of the plug-in) behind kvt-cat,
a Kenwood TS-2000 on a serial port. flrig (/usr/bin/flrig) runs on an Xvfb display of the test's
own, with a config folder of the test's own, its TS-2000 driver opening that serial port and its
XML-RPC interface on a free port; kvt-follow --flrig reads it and steers the receiver, or with
--lead steers flrig, and so the transceiver, from the receiver. Changes are made at each xrs-sim's
console, as its operator makes them.

For the Windows build xrs-sim.exe (both), kvt-cat.exe and kvt-follow.exe run under Wine; flrig and
Xvfb stay the native programs they are. kvt-cat.exe serves no pseudo-terminal (Windows has none):
there the serial port is a pseudo-terminal of the test's own, relayed to kvt-cat.exe's TCP port, as
a virtual COM port pair and com2tcp connect a Windows program to it.

Usage: kvt_follow_flrig.py --bin DIR [--windows] TestClass.test_name ...
"""
import os
import re
import select
import shutil
import socket
import sys
import tempfile
import threading
import tty
import unittest
import xmlrpc.client

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import xrs_harness as harness  # noqa: E402  starting, waiting on and stopping the programs
from xrs_harness import free_port  # noqa: E402

BUILD = harness.Build(".")  # the build under test, set by main()
TIMEOUT = harness.TIMEOUT  # a client's socket time-out; under Wine, harness.WINE_TIMEOUT
KVT_PORT = 21685  # the receiver's KVTBridge
INTERVAL = "100"  # kvt-follow's --interval in the tests, ms
FLRIG = "/usr/bin/flrig"
XVFB = "/usr/bin/Xvfb"
# flrig's serial settings for the TS-2000: 115200 baud (its table's index 9; flrig sleeps after
# each command as long as its bytes take at that speed, seconds a poll at its default 300), and a
# poll every 50 ms rather than 500.
FLRIG_RIG_PREFS = ["comm_baudrate:9", "serloop_timing:50"]


def ask(port, question):
    """A KVTBridge's answer to a GET, as a plain client reads it."""
    return harness.ask_once(port, question, TIMEOUT).strip()


def cat_answer(port, command):
    """kvt-cat's answer to one Kenwood command, up to its ';'."""
    return harness.cat_ask_once(port, command, TIMEOUT)


class PtyRelay:
    """A pseudo-terminal at `path` whose bytes go to and come from a TCP port: the cable between
    flrig and kvt-cat.exe. The test holds the terminal's own end open too, so that flrig's opening
    and closing it never ends the relay."""

    def __init__(self, path, port):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.path = path
        os.symlink(os.ttyname(self.slave), path)
        self.sock = socket.create_connection((harness.LOOPBACK, port), timeout=TIMEOUT)
        self.wake_read, self.wake_write = os.pipe()
        self.thread = threading.Thread(target=self._relay, daemon=True)
        self.thread.start()

    def _relay(self):
        ends = [self.master, self.sock, self.wake_read]
        while True:
            readable = select.select(ends, [], [])[0]
            if self.wake_read in readable:
                return
            try:
                if self.master in readable:
                    self.sock.sendall(os.read(self.master, 4096))
                if self.sock in readable:
                    data = self.sock.recv(4096)
                    if not data:
                        return  # kvt-cat.exe is gone: the terminal goes quiet, as a cut cable
                    os.write(self.master, data)
            except OSError:
                return

    def close(self):
        os.write(self.wake_write, b"x")
        self.thread.join()
        for fd in (self.master, self.slave, self.wake_read, self.wake_write):
            os.close(fd)
        self.sock.close()
        os.unlink(self.path)


class FlrigTest(unittest.TestCase):
    def setUp(self):
        harness.require_wine_display(self, BUILD.windows)
        for program, package in ((FLRIG, "flrig"), (XVFB, "xvfb")):
            if not os.access(program, os.X_OK):
                self.fail("%s is not installed (Debian's %s; scripts/setup installs it)"
                          % (program, package))
        folder = tempfile.mkdtemp(prefix="kvt-follow-flrig-")
        self.addCleanup(shutil.rmtree, folder, True)
        self.config = os.path.join(folder, "config")
        self.home = os.path.join(folder, "home")
        plugins = os.path.join(folder, "plugins")
        for path in (self.config, self.home, plugins):
            os.mkdir(path)

        self.receiver = harness.quit_when_done(self, harness.Simulator(BUILD, tick=30))

        # The transceiver: a second xrs-sim, whose KVTBridge reads the port from the
        # KVTBridge.ini beside its copy of the plug-in.
        self.trx_port = free_port()
        plugin = os.path.basename(BUILD.plugin("KVTBridge"))
        shutil.copy(os.path.join(BUILD.bin, plugin), plugins)
        with open(os.path.join(plugins, "KVTBridge.ini"), "w") as f:
            f.write("listen = 127.0.0.1\r\nport = %d\r\n" % self.trx_port)
        self.trx = harness.quit_when_done(self, harness.Simulator(
            BUILD, tick=30, plugins=(os.path.join(plugins, plugin),)))
        self.assertTrue(self.trx.wait_for_port(self.trx_port), self.trx.output[-3000:])

        self.device = os.path.join(folder, "ttyTRX")
        cat_port = free_port()
        cat_args = ["--port", str(cat_port), "--kvt", "127.0.0.1:%d" % self.trx_port]
        if not BUILD.windows:
            cat_args += ["--pty", self.device]
        cat = BUILD.start("kvt-cat", *cat_args, ready="kvt-cat: listening")
        self.addCleanup(cat.kill)
        # The first read wakes kvt-cat's feed from the transceiver, so that flrig's first
        # questions, which wait 100 ms for an answer, find it awake.
        self.assertEqual("FA00009650000;", cat_answer(cat_port, "FA;"))
        if BUILD.windows:
            relay = PtyRelay(self.device, cat_port)
            self.addCleanup(relay.close)

        self.xvfb = harness.Child([XVFB, "-displayfd", "1", "-screen", "0", "800x600x24",
                                   "-nolisten", "tcp"], stdin=False)
        self.addCleanup(self.xvfb.kill)
        display = re.compile(r"^(\d+)$", re.M)
        self.assertTrue(self.xvfb.wait_until(lambda: display.search(self.xvfb.output)),
                        "Xvfb did not start:\n" + self.xvfb.output[-2000:])
        self.display = ":" + display.search(self.xvfb.output).group(1)

        self.xmlport = free_port()
        with open(os.path.join(self.config, "flrig.prefs"), "w") as f:
            f.write(self.prefs("flrig", ["xcvr_name:TS-2000"]))
        with open(os.path.join(self.config, "TS-2000.prefs"), "w") as f:
            f.write(self.prefs("TS-2000", ["version:1.4.7", "xcvr_serial_port:" + self.device,
                                           "xmlport:%d" % self.xmlport] + FLRIG_RIG_PREFS))
        self.flrig = self.start_flrig()
        self.rig = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % self.xmlport)
        self.addCleanup(self.rig("close"))

    @staticmethod
    def prefs(application, lines):
        """One of flrig's preference files (FLTK's format) in its config folder."""
        return ("; FLTK preferences file format 1.0\n; vendor: w1hkj.com\n; application: %s\n\n"
                "[.]\n\n%s\n" % (application, "\n".join(lines)))

    def start_flrig(self):
        """flrig on the test's display and config folder, once it serves XML-RPC: it starts its
        server after it has opened the serial port and set the transceiver up."""
        env = dict(os.environ, DISPLAY=self.display, HOME=self.home)
        flrig = harness.Child([FLRIG, "--config-dir", self.config], cwd=self.home, env=env,
                              stdin=False, idle=BUILD.timeout)
        self.addCleanup(self.stop_flrig, flrig)
        # A serial port that flrig cannot open holds it in a dialog, busy but never serving.
        if not flrig.wait_until(lambda: harness.listens(flrig.pid, self.xmlport) or
                                flrig.process.poll() is not None or self.port_refused()):
            self.fail("flrig did not serve XML-RPC on port %d:\n%s%s" % (
                self.xmlport, flrig.output[-2000:], self.log()))
        refused = self.port_refused()
        self.assertIsNone(refused, "flrig cannot open the serial port: %s" % refused)
        self.assertTrue(harness.listens(flrig.pid, self.xmlport), flrig.output[-2000:] + self.log())
        return flrig

    def stop_flrig(self, flrig):
        """flrig's own way out (it writes its prefs then), killed should it not end. A flrig that
        does not serve (one held by a dialog of its own) is killed at once."""
        if flrig.process.poll() is None and harness.listens(flrig.pid, self.xmlport):
            try:
                with xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % self.xmlport) as rig:
                    rig.rig.shutdown()
            except (OSError, xmlrpc.client.Error):
                pass
            flrig.wait()
        flrig.kill()

    def port_refused(self):
        """The line of flrig's debug log that says it cannot open the serial port, or None."""
        try:
            with open(os.path.join(self.config, "debug_log.txt"), errors="replace") as f:
                return next((line.strip() for line in f if "Cannot access" in line), None)
        except OSError:
            return None

    def log(self):
        """The end of flrig's trace of what it sent to the transceiver and of its debug log."""
        text = ""
        for name in ("trace.txt", "debug_log.txt"):
            try:
                with open(os.path.join(self.config, name), errors="replace") as f:
                    text += "--- %s\n%s\n" % (name, f.read()[-2000:])
            except OSError:
                pass
        return text

    def follow(self, *args):
        child = BUILD.start("kvt-follow", "--interval", INTERVAL, "--flrig",
                            "127.0.0.1:%d" % self.xmlport, *args, ready="kvt-follow: the receiver")
        self.addCleanup(child.kill)
        return child

    def until(self, condition, message, follow):
        """Waits on flrig, the busy link of the chain (it polls the transceiver all the time)."""
        self.assertTrue(self.flrig.wait_until(condition), "%s\n%s\n%s" % (
            message, follow.output[-2000:], self.log()))

    def test_the_receiver_follows_the_transceiver_through_flrig(self):
        follow = self.follow()
        # The transceiver's mode, as kvt-cat gives it to flrig's TS-2000 (LSB, USB, CW, FM, AM,
        # FSK), and the receiver's mode that kvt-follow makes of flrig's name for it.
        for hz, mode, receiver_mode in ((7100000, "LSB", "LSB"), (14074000, "USB", "USB"),
                                        (10110000, "CW", "CW"), (29600000, "FMN", "FMN"),
                                        (9650000, "AM", "AM"), (3590000, "FSK", "FSK")):
            self.trx.send_line("mode %s" % mode)
            self.trx.send_line("freq %d" % hz)
            self.until(lambda: ask(KVT_PORT, "GET FREQ") == str(hz) and
                       ask(KVT_PORT, "GET MODE") == receiver_mode,
                       "the receiver did not follow to %d %s" % (hz, mode), follow)
        self.assertEqual("TS-2000", self.rig.rig.get_xcvr())

    def test_the_transceiver_follows_the_receiver_through_flrig_with_lead(self):
        follow = self.follow("--lead")
        # The receiver's mode, flrig's TS-2000 name that kvt-follow picks from rig.get_modes, and
        # the transceiver's mode that kvt-cat makes of the Kenwood digit flrig sends.
        for hz, mode, flrig_mode, trx_mode in ((7123000, "CW", "CW", "CW"),
                                               (3650000, "LSB", "LSB", "LSB"),
                                               (28500000, "FMW", "FM", "FMN"),
                                               (14230000, "USB", "USB", "USB"),
                                               (6055000, "AMS", "AM", "AM")):
            self.receiver.send_line("mode %s" % mode)
            self.receiver.send_line("freq %d" % hz)
            self.until(lambda: ask(self.trx_port, "GET FREQ") == str(hz) and
                       ask(self.trx_port, "GET MODE") == trx_mode,
                       "the transceiver did not follow to %d %s" % (hz, mode), follow)
            self.assertEqual((str(hz), flrig_mode), (self.rig.rig.get_vfo(),
                                                     self.rig.rig.get_mode()))
        # The receiver's DAB has no transceiver mode: the transceiver's stays, said once.
        self.receiver.send_line("mode DAB")
        self.receiver.send_line("freq 6075000")
        self.until(lambda: ask(self.trx_port, "GET FREQ") == "6075000",
                   "the transceiver did not follow to 6075000", follow)
        self.assertEqual("AM", ask(self.trx_port, "GET MODE"))
        self.assertEqual(1, follow.output.count("the rig has no mode for DAB"), follow.output)

    def test_flrig_that_closes_is_said_once_and_a_new_one_is_followed(self):
        follow = self.follow()
        self.trx.send_line("freq 7040000")
        self.until(lambda: ask(KVT_PORT, "GET FREQ") == "7040000", "did not follow", follow)
        # flrig's own way out: it ends, and writes its prefs into the test's config folder. While
        # it closes it still answers, naming no transceiver; then it answers no more. Both are one
        # loss.
        self.rig.rig.shutdown()
        self.assertEqual(0, self.flrig.wait(), self.log())
        self.assertTrue(follow.wait_until(lambda: "lost flrig" in follow.output),
                        follow.output[-2000:])
        with open(os.path.join(self.config, "TS-2000.prefs")) as f:
            written = f.read()
        for line in ["xcvr_serial_port:" + self.device, "xmlport:%d" % self.xmlport]:
            self.assertIn("\n%s\n" % line, written)
        self.assertIn("\npoll_frequency:", written)  # more than the test gave it

        # A new flrig on the same port, from the prefs the last one wrote.
        self.flrig = self.start_flrig()
        self.trx.send_line("freq 7041000")
        self.until(lambda: ask(KVT_PORT, "GET FREQ") == "7041000", "did not resume", follow)
        self.assertEqual(1, follow.output.count("lost flrig"), follow.output)
        self.assertIn("flrig at 127.0.0.1:%d is back" % self.xmlport, follow.output)


if __name__ == "__main__":
    harness.main(__name__, takes=("TIMEOUT",))
