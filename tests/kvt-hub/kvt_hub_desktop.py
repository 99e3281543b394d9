#!/usr/bin/env python3
"""kvt-hub's notification icon and status window on Wine's desktop, driven with xdotool.

kvt-hub.exe runs inside `wine explorer /desktop=NAME,1024x700` on the session's X display (Xvfb in
scripts/wine-session), beside xrs-sim.exe with KVTBridge. The icon is clicked where Wine's desktop
shows it, in the notification area at the right end of its taskbar; what the desktop then shows is
read by kvt_hub_desk_probe.exe (every visible window's title, the status window's text). Only the
Windows build has the icon: natively every case is skipped and says so.

Usage: kvt_hub_desktop.py --bin DIR [--windows] TestClass.test_name ...
"""
import os
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import xrs_harness as harness  # noqa: E402  starting, waiting on and stopping the programs
from xrs_harness import free_port  # noqa: E402

BUILD = harness.Build(".")  # the build under test, set by main()
SECTIONS = ("rigctld", "cat", "web")
WIDTH, HEIGHT = 1024, 700
# Where Wine's desktop draws the first notification icon: the right end of its taskbar, which runs
# along the desktop's bottom edge (measured on Wine 8's explorer).
ICON_X, ICON_Y = WIDTH - 11, HEIGHT - 11


def xdotool(*args):
    return subprocess.run(["xdotool", *args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          timeout=30).stdout.decode().split()


class DesktopTest(unittest.TestCase):
    def setUp(self):
        if not BUILD.windows:
            self.skipTest("the notification icon exists only in the Windows build; the Linux "
                          "build runs in the foreground (kvt_hub_e2e)")
        harness.require_wine_display(self, True)
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.settings = os.path.join(folder.name, "kvt-hub.ini")
        self.ports = {section: free_port() for section in SECTIONS}
        with open(self.settings, "w", newline="") as f:
            for section in SECTIONS:
                f.write("[%s]\r\nport = %d\r\n" % (section, self.ports[section]))
        self.sim = harness.quit_when_done(self, harness.Simulator(BUILD, receiver="G33DDC",
                                                                  tick=30))
        self.desktop = "kvthub%d" % os.getpid()
        self.hub = self.start_hub()
        self.addCleanup(self.hub.kill)
        for section in SECTIONS:
            self.assertTrue(self.hub.wait_until(lambda: harness.port_taken(self.ports[section])),
                            section)
        found = self.hub.wait_until(lambda: bool(xdotool("search", "--name", self.desktop)))
        self.assertTrue(found, "no Wine desktop window")
        self.window = xdotool("search", "--name", self.desktop)[0]

    def start_hub(self):
        argv = ["wine", "explorer", "/desktop=%s,%dx%d" % (self.desktop, WIDTH, HEIGHT),
                BUILD.path("kvt-hub"), "--settings", self.settings]
        return harness.Child(argv, cwd=BUILD.bin, env=BUILD.environment(), idle=BUILD.timeout)

    def probe(self):
        """What the desktop shows: (its windows as "CLASS TITLE", the status window's text or
        "")."""
        done = harness.run(BUILD.argv("kvt_hub_desk_probe", self.desktop), cwd=BUILD.bin,
                           env=BUILD.environment(), idle=BUILD.timeout)
        text = done.output.replace("\r", "")
        head, _, status = text.partition("status:\n")
        windows = [line[len("window: "):] for line in head.splitlines()
                   if line.startswith("window: ")]
        return windows, status

    def wait_for_probe(self, condition):
        """Polls the desktop until condition(titles, status) holds, following the hub's progress;
        the last look."""
        seen = [None]

        def check():
            seen[0] = self.probe()
            return condition(*seen[0])
        self.hub.wait_until(check)
        return seen[0]

    def double_click_icon(self):
        xdotool("mousemove", "--window", self.window, str(ICON_X), str(ICON_Y))
        xdotool("click", "--repeat", "2", "1")

    def open_status(self):
        """Double-clicks the icon until the status window shows; its text."""
        for _ in range(30):
            self.double_click_icon()
            for _ in range(3):
                status = self.probe()[1]
                if status:
                    return status
        self.fail("the status window did not open")


class IconTest(DesktopTest):
    def test_status_window_lists_a_client_of_each_bridge(self):
        clients = []
        for section in SECTIONS:
            c = socket.create_connection((harness.LOOPBACK, self.ports[section]), timeout=30)
            self.addCleanup(c.close)
            c.sendall({"rigctld": b"f\n", "cat": b"FA;",
                       "web": b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}[section])
            self.assertTrue(c.recv(4096))
            clients.append(c)
        self.open_status()
        _, status = self.wait_for_probe(lambda titles, status: "last: FA;" in status)
        for line in ("rigctld bridge, 127.0.0.1:%d: 1 client" % self.ports["rigctld"],
                     "last: f\n", "last: FA;", "last: GET /api/state",
                     "KVTBridge at 127.0.0.1:21685: answers"):
            self.assertIn(line, status)

    def test_a_second_start_shows_the_running_status_and_ends(self):
        def command_lines():
            """The command lines that name this test's settings file."""
            done = subprocess.run(["pgrep", "-f", self.settings], stdout=subprocess.PIPE)
            lines = []
            for pid in done.stdout.split():
                try:
                    with open("/proc/%s/cmdline" % pid.decode(), "rb") as f:
                        lines.append(f.read().replace(b"\0", b" ").decode("utf-8", "replace"))
                except OSError:
                    pass
            return lines

        def hubs():
            """kvt-hub processes of this test's own; the desktop's explorer.exe names it too."""
            return sum("kvt-hub.exe" in line.lower() and "explorer" not in line.lower()
                       for line in command_lines())
        self.assertEqual(1, hubs(), command_lines())
        second = self.start_hub()  # on the same desktop, as a second logon entry would be
        self.addCleanup(second.kill)
        windows, status = self.wait_for_probe(lambda windows, status: bool(status))
        self.assertIn("rigctld bridge, 127.0.0.1:%d" % self.ports["rigctld"], status)
        self.assertTrue(self.hub.wait_until(lambda: hubs() == 1), command_lines())
        for section in SECTIONS:  # the first one still serves
            self.assertTrue(harness.port_taken(self.ports[section]), section)



def main():
    global BUILD
    options, BUILD = harness.driver_options(sys.modules[__name__])
    harness.run_cases(sys.modules[__name__], options)


if __name__ == "__main__":
    main()
