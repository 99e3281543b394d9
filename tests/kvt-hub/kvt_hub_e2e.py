#!/usr/bin/env python3
"""kvt-hub end to end: its three bridges over one KVTBridge connection.

xrs-sim runs with KVTBridge and kvt-hub in front of it, with a settings file of the test's own;
Hamlib's `rigctl -m 2` (the rigctld protocol) and `rigctl -m 2014` (Kenwood CAT), 4.5 on the host
and 4.6 in the trixie root, plain sockets and HTTP requests talk to the hub's bridges. For the
Windows build xrs-sim.exe (with KVTBridge.dll) and kvt-hub.exe run under Wine; rigctl is always the
native Linux program. FollowTest runs kvt-follow's job inside the hub, with Hamlib's `rigctld -m 1`
(4.5 and 4.6) as the transceiver.

Usage: kvt_hub_e2e.py --bin DIR [--windows] TestClass.test_name ...
"""
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import xrs_harness as harness  # noqa: E402  starting, waiting on and stopping the programs
from xrs_harness import HOST_HAMLIB, TRIXIE_HAMLIB, free_port  # noqa: E402

BUILD = harness.Build(".")  # the build under test, set by main()
TIMEOUT = harness.TIMEOUT  # a client's socket time-out; under Wine, harness.WINE_TIMEOUT
KVT_PORT = 21685
SECTIONS = ("rigctld", "cat", "web")


def kvtbridge_connections():
    """KVTBridge's clients: the established TCP connections whose local port is KVTBridge's."""
    return len(harness.tcp_sockets(KVT_PORT, "01"))


def settings_text(ports, extra=None):
    """A settings file: every bridge on 127.0.0.1 at its port in `ports`; `extra` adds lines to a
    section ({"cat": ["allow = junk"]})."""
    lines = ["[kvtbridge]", "address = 127.0.0.1:%d" % KVT_PORT]
    for section in SECTIONS:
        lines += ["", "[%s]" % section, "listen = 127.0.0.1", "port = %d" % ports[section]]
        lines += (extra or {}).get(section, [])
    return "\r\n".join(lines) + "\r\n"


def http_get(port, path, connection=None):
    c = connection or http.client.HTTPConnection(harness.LOOPBACK, port, timeout=TIMEOUT)
    c.request("GET", path)
    response = c.getresponse()
    return response.status, response.read()


class HubTest(unittest.TestCase):
    def setUp(self):
        harness.require_wine_display(self, BUILD.windows)
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.settings = os.path.join(self.folder.name, "kvt-hub.ini")
        self.ports = {section: free_port() for section in SECTIONS}
        self.sim = harness.quit_when_done(self, harness.Simulator(BUILD, receiver="G33DDC",
                                                                  tick=30))

    def start_hub(self, text=None, ready=SECTIONS):
        """kvt-hub with `text` as its settings file (none: no file), once each bridge in `ready`
        says it listens."""
        if text is not None:
            with open(self.settings, "w", newline="") as f:
                f.write(text)
        hub = BUILD.start("kvt-hub", "--settings", self.settings)
        self.addCleanup(hub.kill)
        for section in ready:
            hub.ready("kvt-hub: %s bridge listening on" % section, "kvt-hub")
        return hub

    def rig(self, hamlib, model, port, *commands):
        if not hamlib.present():
            self.fail(hamlib.missing_message())
        done = subprocess.run(hamlib.argv("rigctl", "-m", model, "-r", "127.0.0.1:%d" % port,
                                          *commands),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=TIMEOUT * 2)
        text = done.stdout.decode("utf-8", "replace").replace("\0", "")
        self.assertEqual(0, done.returncode, text[-3000:])
        return text.splitlines()


class BridgesTest(HubTest):
    def test_hamlib_45_and_46_read_and_set_through_both_protocols(self):
        self.start_hub(settings_text(self.ports))
        cases = [(HOST_HAMLIB, "2", "rigctld", "7100000"), (TRIXIE_HAMLIB, "2", "rigctld", "7150000"),
                 (HOST_HAMLIB, "2014", "cat", "7200000"), (TRIXIE_HAMLIB, "2014", "cat", "7250000")]
        for hamlib, model, section, hz in cases:
            with self.subTest(hamlib=hamlib.version, model=model):
                self.rig(hamlib, model, self.ports[section], "F", hz)
                self.assertTrue(self.sim.wait_for("XRS_SET_FREQUENCY " + hz), self.sim.output)
                self.assertEqual([hz], self.rig(hamlib, model, self.ports[section], "f"))
        status, body = http_get(self.ports["web"], "/api/state")
        self.assertEqual(200, status)
        self.assertEqual(7250000, json.loads(body)["frequency"])

    def test_a_hundred_clients_across_the_bridges_hold_one_kvtbridge_connection(self):
        hub = self.start_hub(settings_text(self.ports))
        clients = []
        self.addCleanup(lambda: [c.close() for _, c in clients])
        for i in range(100):
            section = SECTIONS[i % 3]
            c = socket.create_connection((harness.LOOPBACK, self.ports[section]), timeout=TIMEOUT)
            clients.append((section, c))
        answers = {"rigctld": b"9650000\n", "cat": b"FA00009650000;"}
        for section, c in clients:
            if section == "web":
                c.sendall(b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                expected = b'"frequency":9650000'
            else:
                c.sendall(b"f\n" if section == "rigctld" else b"FA;")
                expected = answers[section]
            got = b""
            while expected not in got:
                chunk = c.recv(65536)
                self.assertTrue(chunk, "%s closed the connection after %r" % (section, got))
                got += chunk
        self.assertEqual(1, kvtbridge_connections(), hub.output[-2000:])
        # Every client is still connected: one more round on each socket bridge.
        for section, c in clients[:6]:
            if section != "web":
                c.sendall(b"f\n" if section == "rigctld" else b"FA;")
                self.assertIn(b"9650000", c.recv(4096))

    def test_stop_closes_every_client_and_frees_the_ports(self):
        if BUILD.windows:
            self.skipTest("the Windows build is stopped from its menu (kvt_hub_desktop tests); "
                          "Wine gives a console program's SIGTERM no stop handler to run")
        hub = self.start_hub(settings_text(self.ports))
        rig = harness.LineClient(self.ports["rigctld"], TIMEOUT)
        self.addCleanup(rig.close)
        self.assertEqual(["9650000"], rig.ask("f"))
        hub.signal(signal.SIGTERM)
        self.assertEqual(0, hub.wait(), hub.output[-2000:])
        self.assertIn("every bridge stopped", hub.output)
        self.assertEqual(b"", rig.sock.recv(100))  # the client was closed
        for section in SECTIONS:
            self.assertFalse(harness.port_taken(self.ports[section]), section)


class SettingsTest(HubTest):
    def test_without_a_settings_file_it_runs_every_bridge_at_its_usual_port_and_writes_one(self):
        hub = self.start_hub()
        self.assertIn("written to " + self.settings, hub.output)
        for port in (4532, 21686, 8073):
            self.assertTrue(harness.port_taken(port), port)
        with open(self.settings) as f:
            text = f.read()
        for line in ("[rigctld]", "port = 4532", "[cat]", "port = 21686", "[web]", "port = 8073",
                     "listen = 127.0.0.1", "address = 127.0.0.1:21685"):
            self.assertIn(line, text.splitlines())

    def test_a_bad_setting_is_named_and_the_other_bridges_run(self):
        cases = [
            ("cat", ["allow = 10.0.0.1/33"], "[cat] allow = 10.0.0.1/33"),
            ("rigctld", ["enabled = perhaps"], "[rigctld] enabled = perhaps: yes or no"),
            ("rigctld", ["port = 70000"], "[rigctld] port: given again (first on line 6)"),
            ("web", ["read-only = maybe"], "[web] read-only = maybe: yes or no"),
            ("cat", ["listen = 127.0.0.1.5"], "[cat] listen: given again (first on line 9)"),
            ("rigctld", ["allow = 192.168.1.0/24"],
             "[rigctld] allow 192.168.1.0/24: cannot reach listen = 127.0.0.1"),
            ("cat", ["alow = 192.168.1.20"], "[cat] unknown key alow"),
        ]
        for section, lines, message in cases:
            with self.subTest(section=section, lines=lines):
                ready = [s for s in SECTIONS if s != section]
                hub = self.start_hub(settings_text(self.ports, {section: lines}), ready)
                self.assertTrue(hub.wait_for(message), hub.output[-2000:])
                self.assertFalse(harness.port_taken(self.ports[section]), hub.output[-2000:])
                for other in ready:
                    self.assertTrue(harness.port_taken(self.ports[other]), other)
                hub.kill()

    def test_lines_outside_the_bridges_sections_are_named_by_number_and_stop_every_bridge(self):
        text = settings_text(self.ports).replace("[cat]", "\x01\x02 junk\r\n[nosuch]\r\nx = 1\r\n"
                                                          "[cat]\r\ncolour = blue")
        hub = self.start_hub(text, ready=())
        for message in ("settings line 8: [rigctld] ?? junk: not KEY = VALUE",
                        "settings line 9: unknown section [nosuch]",
                        "settings line 12: [cat] unknown key colour"):
            self.assertTrue(hub.wait_for(message), hub.output[-2000:])
        if not BUILD.windows:  # the Windows build's icon stays, saying why
            self.assertEqual(1, hub.wait(), hub.output[-2000:])
            self.assertIn("no bridge runs, nor the follower", hub.output)
        for section in SECTIONS:
            self.assertFalse(harness.port_taken(self.ports[section]), section)

    def test_write_settings_puts_a_checked_text_in_place_and_refuses_a_mistake(self):
        """The settings dialog's administrator's step, run as the dialog runs it."""
        original = settings_text(self.ports)
        with open(self.settings, "w", newline="") as f:
            f.write(original)
        moved = dict(self.ports, rigctld=free_port())
        cases = [("good.ini", settings_text(moved), 0, None),
                 ("bad.ini", settings_text(moved, {"cat": ["allow = 10.0.0.1/33"]}), 1,
                  "[cat] allow = 10.0.0.1/33"),
                 ("outside.ini", "junk\r\n" + settings_text(moved), 1, "before any section")]
        expected = original
        for name, text, status, named in cases:
            with self.subTest(name):
                source = os.path.join(self.folder.name, name)
                with open(source, "w", newline="") as f:
                    f.write(text)
                done = harness.run(BUILD.argv("kvt-hub", "--write-settings", source, "--settings",
                                              self.settings), cwd=BUILD.bin,
                                   env=BUILD.environment(), idle=BUILD.timeout)
                self.assertEqual(status, done.returncode, done.output)
                if named:
                    self.assertIn(named, done.output)
                    self.assertIn("not written", done.output)
                else:
                    expected = text
                with open(self.settings, newline="") as f:
                    self.assertEqual(expected, f.read())  # the whole new text, or the old one
                # No file half written beside it.
                self.assertEqual(["kvt-hub.ini"], sorted(n for n in os.listdir(self.folder.name)
                                                         if n.startswith("kvt-hub.ini")))
                self.assertFalse(harness.port_taken(moved["rigctld"]))  # nothing runs

    def test_a_port_in_use_is_named_and_the_other_bridges_run(self):
        holder = socket.socket()
        holder.bind((harness.LOOPBACK, self.ports["cat"]))
        holder.listen(1)
        self.addCleanup(holder.close)
        hub = self.start_hub(settings_text(self.ports), ("rigctld", "web"))
        self.assertTrue(hub.wait_for("cat bridge: cannot listen on 127.0.0.1:%d" % self.ports["cat"]),
                        hub.output[-2000:])
        self.assertEqual("9650000\n", harness.ask_once(self.ports["rigctld"], "f", TIMEOUT))


class ReloadTest(HubTest):
    """kvt-hub.ini changed while the hub runs: the bridge whose port changed moves, the client of
    another bridge stays connected and served on its one KVTBridge connection."""

    def write(self, ports, extra=None):
        # Written in place, as an editor does, so that the hub may catch it half-written.
        with open(self.settings, "w", newline="") as f:
            f.write(settings_text(ports, extra))

    def cat_client(self):
        cat = socket.create_connection((harness.LOOPBACK, self.ports["cat"]), timeout=TIMEOUT)
        self.addCleanup(cat.close)
        self.assertEqual(b"FA00009650000;", self.cat_ask(cat))
        return cat

    def cat_ask(self, cat):
        cat.sendall(b"FA;")
        got = b""
        while not got.endswith(b";"):
            chunk = cat.recv(100)
            self.assertTrue(chunk, "the CAT bridge closed its client after %r" % got)
            got += chunk
        return got

    def move_rigctld(self, hub, tell):
        cat = self.cat_client()
        old = self.ports["rigctld"]
        moved = dict(self.ports, rigctld=free_port())
        start = len(hub.output)
        self.write(moved)
        tell()
        self.assertTrue(hub.wait_for("rigctld bridge listening on 127.0.0.1:%d" % moved["rigctld"],
                                     start=start), hub.output[-3000:])
        self.assertIn("settings read again: rigctld restarts", hub.output[start:])
        self.assertFalse(harness.port_taken(old))
        self.assertEqual("9650000\n", harness.ask_once(moved["rigctld"], "f", TIMEOUT))
        self.assertEqual(b"FA00009650000;", self.cat_ask(cat))  # the same connection, served
        self.assertEqual(1, kvtbridge_connections(), hub.output[-2000:])
        return moved

    def test_a_changed_file_is_noticed_and_only_its_bridge_moves(self):
        hub = self.start_hub(settings_text(self.ports))
        self.move_rigctld(hub, lambda: None)
        self.assertIn(self.settings + " changed", hub.output)

    def test_sighup_reads_the_file_again_and_leaves_the_hub_running(self):
        if BUILD.windows:
            self.skipTest("Windows has no SIGHUP: the Windows build notices the changed file by "
                          "itself (test_a_changed_file_is_noticed_and_only_its_bridge_moves)")
        hub = self.start_hub(settings_text(self.ports))
        moved = self.move_rigctld(hub, lambda: hub.signal(signal.SIGHUP))
        self.assertIn("asked to read the settings again (SIGHUP)", hub.output)
        start = len(hub.output)
        hub.signal(signal.SIGHUP)  # the same file: nothing restarts, nothing stops
        self.assertTrue(hub.wait_for("settings read again: nothing changed", start=start),
                        hub.output[-2000:])
        self.assertEqual("9650000\n", harness.ask_once(moved["rigctld"], "f", TIMEOUT))
        self.assertIsNone(hub.process.poll())

    def test_a_file_turned_wrong_stops_what_it_guards_and_its_mending_restarts_it(self):
        hub = self.start_hub(settings_text(self.ports))
        rig = harness.LineClient(self.ports["rigctld"], TIMEOUT)
        self.addCleanup(rig.close)
        self.assertEqual(["9650000"], rig.ask("f"))
        start = len(hub.output)
        self.write(self.ports, {"cat": ["alow = 192.168.1.20"]})
        self.assertTrue(hub.wait_for("cat bridge not started: its settings are wrong", start=start),
                        hub.output[-3000:])
        self.assertIn("[cat] unknown key alow", hub.output[start:])
        self.assertFalse(harness.port_taken(self.ports["cat"]))
        self.assertEqual(["9650000"], rig.ask("f"))  # the other bridge's client, still served
        start = len(hub.output)
        self.write(self.ports)
        self.assertTrue(hub.wait_for("cat bridge listening on", start=start), hub.output[-3000:])
        self.cat_client()
        # A line outside the bridges' sections stops them all, as at the start.
        start = len(hub.output)
        with open(self.settings, "a", newline="") as f:
            f.write("[nosuch]\r\n")
        self.assertTrue(hub.wait_for("unknown section [nosuch]", start=start), hub.output[-3000:])
        self.assertTrue(hub.wait_for("every bridge stopped", start=start), hub.output[-3000:])
        for section in SECTIONS:
            self.assertFalse(harness.port_taken(self.ports[section]), section)
        self.assertIsNone(hub.process.poll())  # it waits for the file to be mended


class FollowTest(HubTest):
    """kvt-follow's job inside the hub, from Hamlib's rigctld -m 1 as the transceiver."""

    def follow_section(self, rig_port, *lines):
        """A [follow] section in the style of NSIS's WriteINIStr (no spaces around '='), which must
        read as the hub's own."""
        return "\r\n".join(["[follow]", "enabled=yes", "source=rigctld 127.0.0.1:%d" % rig_port,
                             "interval=100", *lines]) + "\r\n"

    def rigctld(self, hamlib):
        if not hamlib.present():
            self.fail(hamlib.missing_message())
        rig = hamlib.start_rigctld("-m", "1")
        self.addCleanup(rig.kill)
        return rig

    def state(self):
        status, body = http_get(self.ports["web"], "/api/state")
        self.assertEqual(200, status)
        return json.loads(body)

    def test_the_receiver_follows_rigctld_4_5_and_4_6_over_the_hubs_one_kvtbridge_connection(self):
        for index, hamlib in enumerate((HOST_HAMLIB, TRIXIE_HAMLIB)):
            with self.subTest(hamlib=hamlib.version):
                rig = self.rigctld(hamlib)
                hub = self.start_hub(settings_text(self.ports) + self.follow_section(rig.port))
                hub.ready("kvt-hub: follow: the receiver follows rigctld at 127.0.0.1:%d" % rig.port,
                          "kvt-hub")
                # A program on the hub's rigctld bridge at the same time, as on a shack's desk.
                client = harness.LineClient(self.ports["rigctld"], TIMEOUT)
                self.addCleanup(client.close)
                with harness.LineClient(rig.port, TIMEOUT) as trx:
                    for hz, mode, receiver_mode in ((7050000 + index, "LSB", "LSB"),
                                                    (14074000 + index, "PKTUSB", "USB")):
                        self.assertEqual(["RPRT 0"], trx.ask("F %d" % hz))
                        self.assertEqual(["RPRT 0"], trx.ask("M %s 0" % mode))
                        self.assertTrue(hub.wait_until(
                            lambda: self.state()["frequency"] == hz and
                            self.state()["mode"] == receiver_mode),
                            "the receiver did not follow to %d %s\n%s"
                            % (hz, mode, hub.output[-3000:]))
                        self.assertEqual([str(hz)], client.ask("f"))
                        # A hub killed a moment ago may still hold its connection while the
                        # system (under Wine, the wineserver) closes it: the count settles.
                        self.assertTrue(harness.poll_until(lambda: kvtbridge_connections() == 1,
                                                           TIMEOUT),
                                        "%d KVTBridge connections\n%s"
                                        % (kvtbridge_connections(), hub.output[-2000:]))
                hub.kill()
                rig.kill()

    def test_a_bad_follow_value_is_named_and_only_the_follower_stays_stopped(self):
        rig = self.rigctld(HOST_HAMLIB)
        text = settings_text(self.ports) + self.follow_section(rig.port, "offset=12k")
        hub = self.start_hub(text)  # every bridge listens
        self.assertTrue(hub.wait_for("follow: not started: settings line"), hub.output[-2000:])
        self.assertIn("[follow] offset = 12k: not a whole number of hertz", hub.output)
        self.assertNotIn("the receiver follows", hub.output)
        self.assertEqual("9650000\n", harness.ask_once(self.ports["rigctld"], "f", TIMEOUT))

    def test_stop_ends_the_follower_with_the_bridges(self):
        if BUILD.windows:
            self.skipTest("the Windows build is stopped from its menu (kvt_hub_desktop tests); "
                          "Wine gives a console program's SIGTERM no stop handler to run")
        rig = self.rigctld(HOST_HAMLIB)
        hub = self.start_hub(settings_text(self.ports) + self.follow_section(rig.port))
        hub.ready("kvt-hub: follow: the receiver follows", "kvt-hub")
        hub.signal(signal.SIGTERM)
        self.assertEqual(0, hub.wait(), hub.output[-2000:])
        self.assertIn("kvt-hub: follow: stopped", hub.output)
        self.assertIn("every bridge stopped", hub.output)


if __name__ == "__main__":
    harness.main(__name__, takes=("TIMEOUT",))
