#!/usr/bin/env python3
"""kvt-cat end to end, against Hamlib's own Kenwood back ends.

xrs-sim runs with KVTBridge, kvt-cat in front of it, and Hamlib's `rigctl -m 2014` (TS-2000) or
`-m 2028` (TS-480), Hamlib 4.5 on the host and 4.6 in the trixie root, Debian's flrig with its own
TS-2000 driver, or a plain socket or terminal talks to kvt-cat, over TCP, through the
pseudo-terminal of --pty or through the serial port of --serial. The serial port is one side of a
pair of pseudo-terminals that socat joins, as a virtual null-modem pair joins two COM ports; the
programs open the other side. For the Windows build xrs-sim.exe (with KVTBridge.dll) and
kvt-cat.exe run under Wine, kvt-cat.exe's --serial naming a COM port that the Wine prefix's
dosdevices folder links to its side of the pair; rigctl, flrig and socat are always the native
Linux programs.

Usage: kvt_cat_e2e.py --bin DIR [--windows] TestClass.test_name ...
"""
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import tty
import unittest
import xmlrpc.client

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import xrs_harness as harness  # noqa: E402  starting, waiting on and stopping the programs
from xrs_harness import HOST_HAMLIB, TRIXIE_HAMLIB, free_port  # noqa: E402

BUILD = harness.Build(".")  # the build under test, set by main()
TIMEOUT = harness.TIMEOUT  # a client's socket time-out; under Wine, harness.WINE_TIMEOUT

# Every Hamlib client the tests drive: version and model (2014 the TS-2000, 2028 the TS-480).
# The receiver's mode indexes, as xrs-sim prints the sets it gets (xrs/mode_names.cpp).
MODE_INDEX = {"CW": 0, "AM": 1, "FMN": 2, "LSB": 4, "FSK": 7}
CLIENTS = [(hamlib, model) for hamlib in (HOST_HAMLIB, TRIXIE_HAMLIB) for model in ("2014", "2028")]


SOCAT = "/usr/bin/socat"
FLRIG = "/usr/bin/flrig"
XVFB = "/usr/bin/Xvfb"


def require(test, program, package):
    if not os.access(program, os.X_OK):
        test.fail("%s is not installed (Debian's %s; scripts/setup installs it)"
                  % (program, package))


def Simulator(receiver="G33DDC"):
    return harness.Simulator(BUILD, receiver=receiver, tick=30)


def KvtCat(port, *extra):
    return BUILD.start("kvt-cat", "--port", str(port), *extra, ready="kvt-cat: listening")


class CatTest(unittest.TestCase):
    receiver = "G33DDC"

    def setUp(self):
        harness.require_wine_display(self, BUILD.windows)
        self.port = free_port()
        self.sim = harness.quit_when_done(self, Simulator(self.receiver))
        self.cat = KvtCat(self.port)
        self.addCleanup(self.cat.kill)

    def client(self, port=None):
        c = harness.CatClient(port or self.port, TIMEOUT)
        self.addCleanup(c.close)
        return c

    def rig_on_terminal(self, hamlib, model, device, *commands):
        """rigctl on the terminal device (or a link to it) that kvt-cat serves: its output
        lines."""
        if hamlib.root is None:
            return self.rig(hamlib, model, *commands, device=device)
        # The trixie root has no /dev/pts of its own: rigctl there gets the host's, in a mount
        # namespace of its own, and the terminal by its device name.
        return self.rig(hamlib, model, *commands, device=os.path.realpath(device),
                        wrap=["unshare", "-m", "sh", "-c",
                              'mount --bind /dev/pts "$1/dev/pts" && shift && exec "$@"',
                              "sh", hamlib.root])

    def rig(self, hamlib, model, *commands, device=None, check=True, wrap=()):
        """rigctl with a Kenwood back end against kvt-cat (its TCP port, or `device`), run inside
        `wrap` if given: its output lines. It must end, and (with `check`) end well."""
        if not hamlib.present():
            self.fail(hamlib.missing_message())
        done = subprocess.run(list(wrap) + hamlib.argv("rigctl", "-m", model, "-r",
                                          device or "127.0.0.1:%d" % self.port, *commands),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=TIMEOUT * 2)
        text = done.stdout.decode("utf-8", "replace").replace("\0", "")
        self.returncode = done.returncode
        if check:
            self.assertEqual(0, done.returncode, text[-3000:])
        return text.splitlines()


class HamlibTest(CatTest):
    # One receiver state change per client, each read back at once by a plain client: Hamlib mode,
    # Kenwood MD digit, the receiver's mode as xrs-sim names it.
    SETS = [("LSB", "1", "LSB"), ("CW", "3", "CW"), ("FM", "4", "FMN"), ("RTTY", "6", "FSK")]


    def test_hamlib_opens_reads_and_sets_the_receiver(self):
        plain = self.client()
        for index, ((hamlib, model), (mode, digit, receiver_mode)) in enumerate(zip(CLIENTS,
                                                                                    self.SETS)):
            with self.subTest(hamlib=hamlib.version, model=model):
                before = plain.ask("FA;")
                lines = self.rig(hamlib, model, "f", "v", "l", "STRENGTH")
                self.assertEqual([str(int(before[2:-1])), "VFOA"], lines[:2])
                # xrs-sim's signal drifts around -80 dBm on short wave, near S8: SM 12 to 14 on the
                # TS-2000's scale, which Hamlib's TS-2000 back end reads as some dB under S9 and
                # its TS-480 back end, on that radio's shorter scale, as around S9.
                low, high = (-30, 5) if model == "2014" else (-20, 40)
                self.assertTrue(low <= int(lines[2]) <= high, lines)
                hz = 7100000 + index * 1000
                self.rig(hamlib, model, "V", "VFOA", "F", str(hz), "M", mode, "0")
                self.assertTrue(self.sim.wait_for("XRS_SET_FREQUENCY %d" % hz), self.sim.output)
                # Read right after the set, without waiting: kvt-cat answered it once the receiver
                # had followed.
                self.assertEqual("FA%011d;MD%s;" % (hz, digit), plain.ask("FA;MD;", 2))
                self.assertIn("XRS_SET_MODE %d" % MODE_INDEX[receiver_mode], self.sim.output)
                self.assertEqual([str(hz), mode], self.rig(hamlib, model, "f", "m")[:2])

    def test_programs_setting_at_once_all_end_well_on_one_of_their_frequencies(self):
        for hamlib in (HOST_HAMLIB, TRIXIE_HAMLIB):
            with self.subTest(hamlib=hamlib.version):
                if not hamlib.present():
                    self.fail(hamlib.missing_message())
                wanted = [7000000 + 1000 * i for i in range(10)]
                programs = [subprocess.Popen(hamlib.argv("rigctl", "-m", "2014", "-r",
                                                         "127.0.0.1:%d" % self.port, "F", str(hz)),
                                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                            for hz in wanted]
                for program in programs:
                    output = program.communicate(timeout=TIMEOUT * 2)[0].decode("utf-8", "replace")
                    self.assertEqual(0, program.returncode, output)
                    # Done, or replaced by a newer one: no answer for either, as on the radio.
                    self.assertNotIn("error", output.lower())
                self.assertIn(self.client().ask("FA;"), ["FA%011d;" % hz for hz in wanted])

    def test_transmit_is_refused_without_an_error_storm(self):
        for hamlib, model in CLIENTS:
            with self.subTest(hamlib=hamlib.version, model=model):
                lines = self.rig(hamlib, model, "-vvvvv", "T", "1", "f", check=False)
                trace = "\n".join(lines[-80:])
                # The refusal is the radio's "?;", which Hamlib names (4.6 sends VX0;TX; in one);
                # it sends the request once or retries it a few times, never a stream of them, and
                # goes on to the next command.
                self.assertRegex(trace, r"Unknown command or rig busy '[^']*TX'")
                self.assertLessEqual(len([line for line in lines
                                          if "cmdstr = " in line and "TX" in line]), 3, trace)
                # ... and the read after it is answered.
                self.assertIn("9650000", [line.strip() for line in lines])
        self.assertNotIn("XRS_SET", self.sim.output)
        self.assertEqual("?;", self.client().ask("TX1;"))

    def test_auto_information_reaches_a_second_client(self):
        watcher = self.client()
        watcher.send("AI2;")
        self.assertEqual("AI2;", watcher.ask("AI;"))
        for index, (hamlib, model) in enumerate(CLIENTS):
            with self.subTest(hamlib=hamlib.version, model=model):
                hz = 14100000 + index * 1000
                self.rig(hamlib, model, "F", str(hz))
                self.assertEqual("FA%011d;" % hz, watcher.read())
        # A change made at the receiver itself is reported as well.
        self.sim.send_line("mode LSB")
        self.assertEqual("MD1;", watcher.read())
        self.sim.send_line("volume 0")
        self.assertEqual("AG0000;", watcher.read())
        # A client without auto-information gets only its answers.
        self.assertEqual("ID019;", self.client().ask("ID;"))


class PtyTest(CatTest):
    def setUp(self):
        if BUILD.windows:
            self.skipTest("--pty is POSIX only; Windows programs use a virtual COM port pair")
        harness.require_wine_display(self, BUILD.windows)
        self.port = free_port()
        self.sim = harness.quit_when_done(self, Simulator(self.receiver))
        folder = tempfile.mkdtemp(prefix="kvt-cat-pty-")
        self.addCleanup(os.rmdir, folder)
        self.device = os.path.join(folder, "ttyKVT")
        self.cat = KvtCat(self.port, "--pty", self.device)
        self.addCleanup(self.cat.kill)

    def test_hamlib_steers_the_receiver_through_the_pseudo_terminal(self):
        plain = self.client()
        for index, (hamlib, model) in enumerate(CLIENTS):
            with self.subTest(hamlib=hamlib.version, model=model):
                hz = 3600000 + index * 1000
                lines = self.rig_on_terminal(hamlib, model, self.device, "F", str(hz), "f", "v")
                self.assertEqual([str(hz), "VFOA"], lines[-2:])
                self.assertEqual("FA%011d;" % hz, plain.ask("FA;"))
        # The link goes with kvt-cat.
        self.cat.stop(signum=2)
        self.assertFalse(os.path.lexists(self.device))


class NullModem:
    """Two pseudo-terminals that socat joins, as a virtual null-modem pair joins two COM ports:
    kvt-cat opens `ours` (for the Windows build a COM port of the Wine prefix that links to it,
    `name`), the programs `theirs`. The test holds `theirs` open as well (`fd`, a plain terminal
    client), so that socat goes on while programs open and close it."""

    def __init__(self, test, windows):
        self.folder = tempfile.mkdtemp(prefix="kvt-cat-serial-")
        test.addCleanup(shutil.rmtree, self.folder, True)
        self.ours = os.path.join(self.folder, "ours")
        self.theirs = os.path.join(self.folder, "theirs")
        self.socat = None
        self.join()
        test.addCleanup(self.cut)
        self.name = self.ours
        if windows:
            self.name = self._com_port(test)
        self.fd = os.open(self.theirs, os.O_RDWR | os.O_NOCTTY)
        test.addCleanup(os.close, self.fd)
        tty.setraw(self.fd)
        self.pending = b""

    def join(self):
        """socat's pair, with its two links; again after cut(), under the same names."""
        self.socat = harness.Child([SOCAT, "-d", "-d", "pty,raw,echo=0,link=" + self.ours,
                                    "pty,raw,echo=0,link=" + self.theirs], stdin=False)
        self.socat.ready("starting data transfer loop", "socat")

    def cut(self):
        """The pair removed, as a USB adapter pulled out or a virtual pair deleted."""
        self.socat.stop(signum=signal.SIGTERM)

    def _com_port(self, test):
        """A COM port of the Wine prefix (scripts/wine-session's WINEPREFIX), linked to our side:
        the first of COM10 and up that no other test of the run has taken."""
        folder = os.path.join(os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine")),
                              "dosdevices")
        for number in range(10, 256):
            link = os.path.join(folder, "com%d" % number)
            try:
                os.symlink(self.ours, link)
            except FileExistsError:
                continue
            test.addCleanup(os.unlink, link)
            return "COM%d" % number
        test.fail("no free COM port in " + folder)

    def send(self, data):
        os.write(self.fd, data.encode("latin-1"))

    def read(self):
        """The next answer with its ';'; TimeoutError when none comes."""
        while b";" not in self.pending:
            if not select.select([self.fd], [], [], TIMEOUT)[0]:
                raise TimeoutError("no answer on the serial port; got %r" % self.pending)
            self.pending += os.read(self.fd, 4096)
        answer, self.pending = self.pending.split(b";", 1)
        return answer.decode("latin-1") + ";"

    def ask(self, command, answers=1):
        self.send(command)
        return "".join(self.read() for _ in range(answers))


class SerialTest(CatTest):
    def setUp(self):
        harness.require_wine_display(self, BUILD.windows)
        require(self, SOCAT, "socat")
        self.port = free_port()
        self.sim = harness.quit_when_done(self, Simulator(self.receiver))
        self.pair = NullModem(self, BUILD.windows)
        self.cat = KvtCat(self.port, "--serial", self.pair.name)
        self.addCleanup(self.cat.kill)
        self.assertIn("kvt-cat: serial port %s at 9600 baud, 8N1, no handshake" % self.pair.name,
                      self.cat.output)

    # The speed and handshake a program sets on its side, as Hamlib names them: on a virtual pair
    # every one of them reaches kvt-cat's side as sent.
    LINE_SETTINGS = [("4800", "None"), ("9600", "None"), ("38400", "Hardware"),
                     ("115200", "XONXOFF")]

    def test_hamlib_steers_the_receiver_through_the_serial_port(self):
        plain = self.client()
        for index, ((hamlib, model), (speed, handshake)) in enumerate(zip(CLIENTS,
                                                                          self.LINE_SETTINGS)):
            with self.subTest(hamlib=hamlib.version, model=model, speed=speed,
                              handshake=handshake):
                hz = 5900000 + index * 5000
                lines = self.rig_on_terminal(hamlib, model, self.pair.theirs, "-s", speed,
                                             "-C", "serial_handshake=" + handshake,
                                             "F", str(hz), "f", "v")
                self.assertEqual([str(hz), "VFOA"], lines[-2:])
                self.assertTrue(self.sim.wait_for("XRS_SET_FREQUENCY %d" % hz), self.sim.output)
                self.assertEqual("FA%011d;" % hz, plain.ask("FA;"))

    def test_the_serial_port_beside_tcp_with_auto_information(self):
        self.assertEqual("ID019;FA00009650000;", self.pair.ask("ID;FA;", 2))
        self.assertEqual("?;?;", self.pair.ask("TX1;\x00\xff;", 2))
        # Auto-information on the serial port: a change made over TCP, and one at the receiver,
        # each reaches it unasked.
        self.pair.send("AI2;")
        self.assertEqual("AI2;", self.pair.ask("AI;"))
        self.client().send("FA00007125000;")
        self.assertEqual("FA00007125000;", self.pair.read())
        self.sim.send_line("mode LSB")
        self.assertEqual("MD1;", self.pair.read())
        self.assertEqual("FA00007125000;MD1;", self.client().ask("FA;MD;", 2))

    def test_a_port_that_goes_is_opened_again_when_it_is_back(self):
        self.assertEqual("FA00009650000;", self.pair.ask("FA;"))
        self.pair.cut()
        self.assertTrue(self.cat.wait_for("serial port %s failed; trying it again every second"
                                          % self.pair.name), self.cat.output)
        # TCP goes on meanwhile.
        self.assertEqual("ID019;", self.client().ask("ID;"))
        os.close(self.pair.fd)
        self.pair.join()
        self.pair.fd = os.open(self.pair.theirs, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.pair.fd)
        self.assertTrue(self.cat.wait_for("serial port %s is served again" % self.pair.name),
                        self.cat.output)
        self.assertEqual("ID019;", self.pair.ask("ID;"))
        self.assertEqual(0, self.cat.stop(signum=signal.SIGINT), self.cat.output)
        self.assertIn("kvt-cat: stopped", self.cat.output)

    def test_a_far_end_that_takes_nothing_stalls_neither_the_port_nor_tcp(self):
        # Far more answers (some 270 KB) than the pair holds, none of them read: what finds no
        # room is dropped after its bound, and kvt-cat goes on.
        for _ in range(7):
            self.pair.send("IF;" * 1000)
        self.assertEqual("FA00009650000;", self.client().ask("FA;"))
        # Read now: the answers that found room, then the one to a command sent after them all
        # (the answer cut short by a drop may stand before it).
        self.pair.send("ID;")
        answer = ""
        while not answer.endswith("ID019;"):
            answer = self.pair.read()
        self.assertEqual("ID019;", self.pair.ask("ID;"))
        self.assertEqual(0, self.cat.stop(signum=signal.SIGINT), self.cat.output)

    def test_flrig_steers_the_receiver_through_the_serial_port(self):
        for program, package in ((FLRIG, "flrig"), (XVFB, "xvfb")):
            require(self, program, package)
        config = os.path.join(self.pair.folder, "flrig")
        home = os.path.join(self.pair.folder, "home")
        os.mkdir(config)
        os.mkdir(home)
        xvfb = harness.Child([XVFB, "-displayfd", "1", "-screen", "0", "800x600x24",
                              "-nolisten", "tcp"], stdin=False)
        self.addCleanup(xvfb.kill)
        display = re.compile(r"^(\d+)$", re.M)
        self.assertTrue(xvfb.wait_until(lambda: display.search(xvfb.output)), xvfb.output)
        xmlport = free_port()

        def prefs(application, lines):
            return ("; FLTK preferences file format 1.0\n; vendor: w1hkj.com\n"
                    "; application: %s\n\n[.]\n\n%s\n" % (application, "\n".join(lines)))
        with open(os.path.join(config, "flrig.prefs"), "w") as f:
            f.write(prefs("flrig", ["xcvr_name:TS-2000"]))
        # flrig's own serial settings: 115200 baud (index 9 of its table) with RTS/CTS handshake,
        # a poll every 50 ms.
        with open(os.path.join(config, "TS-2000.prefs"), "w") as f:
            f.write(prefs("TS-2000", ["version:1.4.7", "xcvr_serial_port:" + self.pair.theirs,
                                      "xmlport:%d" % xmlport, "comm_baudrate:9",
                                      "comm_rtscts:1", "serloop_timing:50"]))
        # The first read wakes kvt-cat's feed, so that flrig's first questions (it waits 100 ms
        # for each answer) find it awake.
        self.assertEqual("FA00009650000;", self.client().ask("FA;"))
        flrig = harness.Child([FLRIG, "--config-dir", config], cwd=home, stdin=False,
                              env=dict(os.environ, DISPLAY=":" + display.search(
                                  xvfb.output).group(1), HOME=home), idle=BUILD.timeout)
        self.addCleanup(flrig.kill)

        def log():
            try:
                with open(os.path.join(config, "debug_log.txt"), errors="replace") as f:
                    return f.read()[-2000:]
            except OSError:
                return ""
        self.assertTrue(flrig.wait_until(lambda: harness.listens(flrig.pid, xmlport) or
                                         flrig.process.poll() is not None),
                        flrig.output[-2000:] + log())
        self.assertNotIn("Cannot access", log())
        rig = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % xmlport)
        self.addCleanup(rig("close"))
        self.assertEqual("TS-2000", rig.rig.get_xcvr())
        # flrig tunes the receiver ...
        rig.rig.set_vfo(7074000.0)
        self.assertTrue(self.sim.wait_for("XRS_SET_FREQUENCY 7074000"), self.sim.output + log())
        # ... and follows a change made at the receiver.
        self.sim.send_line("freq 14230000")
        self.assertTrue(flrig.wait_until(lambda: rig.rig.get_vfo() == "14230000"),
                        rig.rig.get_vfo() + log())
        rig.rig.shutdown()
        self.assertEqual(0, flrig.wait(), log())


class HubSerialTest(CatTest):
    """kvt-hub's cat bridge with `serial =` in its section: the same serial port as kvt-cat's."""

    def setUp(self):
        harness.require_wine_display(self, BUILD.windows)
        require(self, SOCAT, "socat")
        self.port = free_port()
        self.sim = harness.quit_when_done(self, Simulator(self.receiver))
        self.pair = NullModem(self, BUILD.windows)

    def hub(self, serial):
        """kvt-hub with only its cat bridge enabled, `serial = ` `serial` in its section."""
        path = os.path.join(self.pair.folder, "kvt-hub.ini")
        with open(path, "w", newline="") as f:
            f.write("[rigctld]\r\nenabled = no\r\n[web]\r\nenabled = no\r\n"
                    "[cat]\r\nlisten = 127.0.0.1\r\nport = %d\r\nserial = %s\r\n"
                    % (self.port, serial))
        hub = BUILD.start("kvt-hub", "--settings", path)
        self.addCleanup(hub.kill)
        return hub

    def test_the_cat_section_serves_its_serial_port(self):
        hub = self.hub(self.pair.name)
        hub.ready("kvt-hub: cat bridge listening on 127.0.0.1:%d; serial port %s"
                  % (self.port, self.pair.name), "kvt-hub")
        self.assertEqual("ID019;FA00009650000;", self.pair.ask("ID;FA;", 2))
        lines = self.rig_on_terminal(HOST_HAMLIB, "2014", self.pair.theirs, "-s", "38400",
                                     "F", "7030000", "f")
        self.assertEqual(["7030000"], lines[-1:])
        self.assertEqual("FA00007030000;", self.client().ask("FA;"))
        # A port that goes is said in the log, and served again once it is back.
        self.pair.cut()
        self.assertTrue(hub.wait_for("cat bridge: serial port %s failed" % self.pair.name),
                        hub.output)
        self.assertEqual("ID019;", self.client().ask("ID;"))

    def test_a_serial_port_it_cannot_serve_keeps_the_cat_bridge_stopped(self):
        absent = "COM255" if BUILD.windows else os.path.join(self.pair.folder, "absent")
        for serial, said in (("nowhere", "[cat] serial = nowhere: not a serial port"),
                             (absent, "serial = %s: cannot open %s" % (absent, absent))):
            with self.subTest(serial=serial):
                hub = self.hub(serial)
                self.assertTrue(hub.wait_for(said), hub.output)
                self.assertNotIn("cat bridge listening", hub.output)
                hub.kill()
                self.assertFalse(harness.port_taken(self.port))


class PlainTest(CatTest):
    def test_exact_answers_over_tcp(self):
        c = self.client()
        cases = [
            ("ID;", "ID019;"),
            ("PS;", "PS1;"),
            ("FA;", "FA00009650000;"),
            ("FB;", "FB00009650000;"),
            ("IF;", "IF00009650000     +000000000050000000;"),
            ("MD;", "MD5;"),
            ("FR;", "FR0;"),
            ("FT;", "FT0;"),
            ("AI;", "AI0;"),
            ("AG0;", "AG0128;"),  # volume 15 of 30
            ("TX;", "?;"),
            ("ZZ;", "?;"),
            ("\x00\xff\x1b;", "?;"),
        ]
        for command, answer in cases:
            with self.subTest(command):
                self.assertEqual(answer, c.ask(command))
        self.assertRegex(c.ask("SM0;"), r"^SM000[0-3]\d;$")
        # A set answers nothing; the read after it has the new value at once.
        self.assertEqual("FA00007050000;", c.ask("FA00007050000;FA;"))
        # The receiver switched off: the radio's power reads off and sets are refused.
        self.sim.send_line("power 0")
        self.assertTrue(harness.poll_until(lambda: c.ask("PS;") == "PS0;", TIMEOUT))
        self.assertEqual("?;?;FA00007050000;", c.ask("FA00007100000;MD1;FA;", 3))

    def test_read_only_refuses_every_change(self):
        port = free_port()
        cat = KvtCat(port, "--read-only")
        self.addCleanup(cat.kill)
        self.assertIn("read-only", cat.output)
        c = self.client(port)
        self.assertEqual("?;?;?;FA00009650000;MD5;",
                         c.ask("FA00007100000;MD1;AG0010;FA;MD;", 5))
        self.assertNotIn("XRS_SET", self.sim.output)

    def test_bad_input_leaves_other_clients_served(self):
        flood = self.client()
        # A megabyte without ';' and binary junk: refused once each at their ';', nothing held.
        flood.send(b"A" * (1 << 20))
        flood.send(bytes(range(256)).replace(b";", b"") + b";")
        self.assertEqual("?;?;ID019;", flood.ask(";ID;", 3))
        # A client that never reads its answers, and a crowd beyond the session bound.
        deaf = self.client()
        crowd = []
        for _ in range(300):
            try:
                crowd.append(socket.create_connection((harness.LOOPBACK, self.port), TIMEOUT))
            except OSError:
                break
        self.addCleanup(lambda: [s.close() for s in crowd])

        def deafen():
            try:
                for _ in range(4000):
                    deaf.send(b"ID;" * 1000)
            except OSError:
                pass  # dropped by kvt-cat, as it should be
        threading.Thread(target=deafen, daemon=True).start()
        self.assertEqual("FA00009650000;", flood.ask("FA;"))
        for s in crowd:
            s.close()
        crowd.clear()
        # Once the crowd has gone, new clients are served again.
        harness.poll_until(lambda: self._answers(), TIMEOUT)
        self.assertEqual("ID019;", self.client().ask("ID;"))

    def _answers(self):
        try:
            c = harness.CatClient(self.port, TIMEOUT)
            try:
                return c.ask("ID;") == "ID019;"
            finally:
                c.close()
        except (OSError, EOFError):
            return False

    def test_kvtbridge_unreachable_then_found_again(self):
        c = self.client()
        self.assertEqual("FA00009650000;", c.ask("FA;"))
        watcher = self.client()  # with auto-information on, through the whole outage
        watcher.send("AI2;")
        self.assertEqual("AI2;", watcher.ask("AI;"))
        self.sim.quit()

        def gone():
            # kvt-cat answers from its feed, which sees KVTBridge gone at its next poll.
            if c.ask("FA;ZZ;") == "?;":
                return True  # FA went unanswered: ZZ's "?;" was the only answer
            self.assertEqual("?;", c.read())
            return False
        self.assertTrue(harness.poll_until(gone, TIMEOUT), "kvt-cat still answers without KVTBridge")
        # No answer, as from a radio that is off: the next answer is the one to the command after.
        self.assertEqual("?;", c.ask("FA;MD;ID;ZZ;"))
        self.assertEqual("?;", c.ask("FA00007100000;ZZ;"))
        # Hamlib finds no radio, in 4.5 and 4.6: rigctl fails and reads no frequency.
        for hamlib in (HOST_HAMLIB, TRIXIE_HAMLIB):
            with self.subTest(hamlib=hamlib.version):
                rig = self.rig(hamlib, "2014", "f", check=False)
                self.assertNotEqual(0, self.returncode, rig)
                self.assertNotIn("9650000", rig)
        # kvt-cat finds KVTBridge again by itself, on the same client connection.
        self.sim = harness.quit_when_done(self, Simulator(self.receiver))

        def answered():
            first = c.ask("FA;ZZ;")  # "?;" alone while FA still goes unanswered
            return first == "FA00009650000;" and c.read() == "?;"
        self.assertTrue(harness.poll_until(answered, TIMEOUT), "no answer after KVTBridge is back")
        # ... and the client with auto-information on follows the receiver again.
        self.sim.send_line("freq 7050000")
        self.assertEqual("FA00007050000;", watcher.read())

    def test_ctrl_c_stops_kvt_cat_with_a_client_connected(self):
        c = self.client()
        self.assertEqual("ID019;", c.ask("ID;"))
        # Wine hands Ctrl-C (SIGINT) to a Windows program as its console event.
        self.cat.process.send_signal(signal.SIGINT)
        self.assertEqual(0, self.cat.wait(), self.cat.output)
        self.assertIn("kvt-cat: stopped", self.cat.output)
        self.assertRaises((EOFError, ConnectionError), c.read)

    def test_bad_options_are_usage_errors(self):
        cases = [
            (["--bogus"], "unknown option --bogus"),
            (["--port", "0"], "--port 0: not a port number (1 to 65535)"),
            (["--port", "x"], "--port x: not a port number (1 to 65535)"),
            (["--port"], "--port needs a value"),
            (["--kvt", "nohostport"], "--kvt nohostport: expected HOST:PORT"),
            (["--kvt", "127.0.0.1:70000"], "--kvt 127.0.0.1:70000: expected HOST:PORT"),
            (["--listen", "10.255.255.254"], "--listen 10.255.255.254: not an IPv4 address"),
            (["--allow", "10.0.0.0/33"], "--allow 10.0.0.0/33:"),
            (["--listen", "127.0.0.1", "--allow", "10.0.0.0/8"],
             "--allow 10.0.0.0/8: cannot reach --listen 127.0.0.1"),
            (["--pty"], "--pty needs a value"),
            (["--serial"], "--serial needs a value"),
            (["--serial", ""], "--serial : not a serial port"),
            (["--serial", "ttyUSB0"], "--serial ttyUSB0: not a serial port"),
        ]
        if BUILD.windows:
            cases += [(["--pty", "COM5"], "--pty COM5: pseudo-terminals exist on Linux"),
                      (["--serial", "/dev/ttyS0"], "--serial /dev/ttyS0: not a serial port"),
                      (["--serial", "COM0"], "--serial COM0: not a serial port"),
                      (["--serial", "COM256"], "--serial COM256: not a serial port"),
                      (["--serial", "\\\\.\\C:\\x"], "--serial \\\\.\\C:\\x: not a serial port"),
                      (["--serial", "\\\\.\\..\\x"],
                       "--serial \\\\.\\..\\x: not a serial port")]
        for args, message in cases:
            with self.subTest(" ".join(args)):
                done = subprocess.run(BUILD.argv("kvt-cat", "--port", str(free_port()), *args),
                                      cwd=BUILD.bin, env=BUILD.environment(),
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      timeout=TIMEOUT)
                error = done.stderr.decode("utf-8", "replace")
                self.assertEqual(2, done.returncode, error)
                self.assertIn("kvt-cat: " + message, error)
                self.assertNotIn("listening", done.stdout.decode("utf-8", "replace"))

    def test_a_taken_port_or_a_serial_port_or_pseudo_terminal_it_cannot_open_exits_1(self):
        with socket.socket() as holder:
            holder.bind((harness.LOOPBACK, 0))
            holder.listen()
            taken = holder.getsockname()[1]
            cases = [(["--port", str(taken)], "cannot listen on 127.0.0.1:%d" % taken)]
            # A serial port that is not there, and a device that is no serial port.
            if BUILD.windows:
                cases += [(["--port", str(free_port()), "--serial", "COM255"],
                           "--serial COM255: cannot open COM255: "),
                          (["--port", str(free_port()), "--serial", "\\\\.\\NUL"],
                           "--serial \\\\.\\NUL: cannot open \\\\.\\NUL: not a serial port")]
            else:
                plain = tempfile.NamedTemporaryFile()
                self.addCleanup(plain.close)
                cases += [(["--port", str(free_port()), "--serial", "/nonexistent/ttyS9"],
                           "--serial /nonexistent/ttyS9: cannot open /nonexistent/ttyS9: No such"),
                          (["--port", str(free_port()), "--serial", plain.name],
                           "--serial %s: cannot open %s: not a terminal device"
                           % (plain.name, plain.name)),
                          (["--port", str(free_port()), "--serial", "/dev/null"],
                           "--serial /dev/null: cannot open /dev/null: not a terminal device")]
            # On Windows --pty is a bad option (exit status 2, above).
            if not BUILD.windows:
                nowhere = os.path.join(tempfile.mkdtemp(), "no-such-folder", "ttyKVT")
                self.addCleanup(os.rmdir, os.path.dirname(os.path.dirname(nowhere)))
                cases.append((["--port", str(free_port()), "--pty", nowhere],
                              "--pty %s: cannot create %s" % (nowhere, nowhere)))
            for args, message in cases:
                with self.subTest(" ".join(args)):
                    done = subprocess.run(BUILD.argv("kvt-cat", *args), cwd=BUILD.bin,
                                          env=BUILD.environment(), stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, timeout=TIMEOUT)
                    error = done.stderr.decode("utf-8", "replace")
                    self.assertEqual(1, done.returncode, error)
                    self.assertIn("kvt-cat: " + message, error)


if __name__ == "__main__":
    harness.main(__name__, takes=("TIMEOUT",))
