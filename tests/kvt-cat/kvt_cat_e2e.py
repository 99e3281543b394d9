#!/usr/bin/env python3
"""kvt-cat end to end, against Hamlib's own Kenwood back ends.

xrs-sim runs with KVTBridge, kvt-cat in front of it, and Hamlib's `rigctl -m 2014` (TS-2000) or
`-m 2028` (TS-480), Hamlib 4.5 on the host and 4.6 in the trixie root, or a plain socket talks to
kvt-cat, over TCP or through the pseudo-terminal of --pty. For the Windows build xrs-sim.exe (with
KVTBridge.dll) and kvt-cat.exe run under Wine; rigctl is always the native Linux program.

Usage: kvt_cat_e2e.py --bin DIR [--windows] TestClass.test_name ...
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import xrs_harness as harness  # noqa: E402  starting, waiting on and stopping the programs
from xrs_harness import HOST_HAMLIB, TRIXIE_HAMLIB, free_port  # noqa: E402

BUILD = harness.Build(".")  # the build under test, set by main()
TIMEOUT = harness.TIMEOUT  # a client's socket time-out; under Wine, harness.WINE_TIMEOUT

# Every Hamlib client the tests drive: version and model (2014 the TS-2000, 2028 the TS-480).
# The receiver's mode indexes, as xrs-sim prints the sets it gets (xrs/mode_names.cpp).
MODE_INDEX = {"CW": 0, "AM": 1, "FMN": 2, "LSB": 4, "FSK": 7}
CLIENTS = [(hamlib, model) for hamlib in (HOST_HAMLIB, TRIXIE_HAMLIB) for model in ("2014", "2028")]


def Simulator(receiver="G33DDC"):
    return harness.Simulator(BUILD, receiver=receiver, tick=30)


def KvtCat(port, *extra):
    return BUILD.start("kvt-cat", "--port", str(port), *extra, ready="kvt-cat: listening")


class CatClient:
    """A plain Kenwood CAT client: one socket, commands out, answers (each ending in ';') in."""

    def __init__(self, port):
        self.sock = socket.create_connection((harness.LOOPBACK, port), timeout=TIMEOUT)
        self.pending = b""

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode("latin-1"))

    def read(self):
        """The next answer with its ';'; EOFError when kvt-cat closed first."""
        while b";" not in self.pending:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise EOFError("kvt-cat closed the connection")
            self.pending += chunk
        answer, self.pending = self.pending.split(b";", 1)
        return answer.decode("latin-1") + ";"

    def ask(self, command, answers=1):
        self.send(command)
        return "".join(self.read() for _ in range(answers))

    def close(self):
        self.sock.close()


class CatTest(unittest.TestCase):
    receiver = "G33DDC"

    def setUp(self):
        harness.require_wine_display(self, BUILD.windows)
        self.port = free_port()
        self.sim = harness.quit_when_done(self, Simulator(self.receiver))
        self.cat = KvtCat(self.port)
        self.addCleanup(self.cat.kill)

    def client(self, port=None):
        c = CatClient(port or self.port)
        self.addCleanup(c.close)
        return c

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
                if hamlib.root is None:
                    lines = self.rig(hamlib, model, "F", str(hz), "f", "v", device=self.device)
                else:
                    # The trixie root has no /dev/pts of its own: rigctl there gets the host's, in
                    # a mount namespace of its own, and the terminal by its device name.
                    lines = self.rig(hamlib, model, "F", str(hz), "f", "v",
                                     device=os.path.realpath(self.device),
                                     wrap=["unshare", "-m", "sh", "-c",
                                           'mount --bind /dev/pts "$1/dev/pts" && shift && exec "$@"',
                                           "sh", hamlib.root])
                self.assertEqual([str(hz), "VFOA"], lines[-2:])
                self.assertEqual("FA%011d;" % hz, plain.ask("FA;"))
        # The link goes with kvt-cat.
        self.cat.stop(signum=2)
        self.assertFalse(os.path.lexists(self.device))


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
            c = CatClient(self.port)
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
        ]
        if BUILD.windows:
            cases.append((["--pty", "COM5"], "--pty COM5: pseudo-terminals exist on Linux"))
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

    def test_a_taken_port_or_a_pseudo_terminal_it_cannot_make_exits_1(self):
        with socket.socket() as holder:
            holder.bind((harness.LOOPBACK, 0))
            holder.listen()
            taken = holder.getsockname()[1]
            cases = [(["--port", str(taken)], "cannot listen on 127.0.0.1:%d" % taken)]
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


def main():
    global BUILD, TIMEOUT
    options, BUILD = harness.driver_options(sys.modules[__name__])
    TIMEOUT = BUILD.timeout
    harness.run_cases(sys.modules[__name__], options)


if __name__ == "__main__":
    main()
