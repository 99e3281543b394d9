#!/usr/bin/env python3
"""kvt-hub's notification icon, its menu, tooltip, balloons and status window on Wine's desktop,
driven with xdotool.

kvt-hub.exe runs inside `wine explorer /desktop=NAME,1024x700` on the session's X display (Xvfb in
scripts/wine-session), beside xrs-sim.exe with KVTBridge. The icon is clicked and hovered where
Wine's desktop shows it, in the notification area at the right end of its taskbar. What the desktop
then shows is read by kvt_hub_desk_probe.exe (every visible window with its place and title, a
tooltip's or a balloon's text, the status window's text), and the icon's look and the menu's rows
from the desktop's pixels (ImageMagick's import). What the menu opens reaches the probe too: it is
registered in the session's Wine prefix as the program for web addresses and for .ini files, and
notes what it was given. Only the Windows build has the icon: natively every case is skipped and
says so.

Usage: kvt_hub_desktop.py --bin DIR [--windows] TestClass.test_name ...
"""
import collections
import getpass
import os
import re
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
KVTBRIDGE_PORT = 21685
WIDTH, HEIGHT = 1024, 700
# Where Wine's desktop draws the first notification icon: the right end of its taskbar, which runs
# along the desktop's bottom edge (measured on Wine 8's explorer), and the icon's size.
ICON_X, ICON_Y = WIDTH - 11, HEIGHT - 11
ICON_SIZE = 16
# The icon's menu, top to bottom, without its separators: the driver finds the rows in the menu's
# pixels and picks the row of an item by its place here, so a menu that gains an item must be named
# here too (choose() says so when the rows do not match).
MENU = ("Show the status", "Open the web page", "Open the log", "Open the settings",
        "Change the settings...",
        "rigctld", "cat", "web", "follow", "scan", "Help", "About", "Quit")
# The first words of a client's request, per bridge, and what it appears as in the status window.
# (The status window lists each bridge's clients in columns, the last command last.)
REQUESTS = {"rigctld": (b"f\n", "  f\n"), "cat": (b"FA;", "  FA;\n"),
            "web": (b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "  GET /api/state\n")}

Window = collections.namedtuple("Window", "kind left top right bottom title")
# A field of the settings dialog: its section ("[rigctld]"), its key, and its box and the reason
# beside it, as Control tuples.
Control = collections.namedtuple("Control", "kind left top right bottom text")
Field = collections.namedtuple("Field", "group label box reason")


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((harness.LOOPBACK, 0))
        return s.getsockname()[1]


def udp_port_taken(port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("0.0.0.0", port))
        except OSError:
            return True
    return False


def xdotool(*args):
    return subprocess.run(["xdotool", *args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          timeout=30).stdout.decode().split()


def windows_path(path):
    """A Linux path as Wine's Z: drive shows it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine_prefix_folder(*parts):
    prefix = os.environ.get("WINEPREFIX") or os.path.expanduser("~/.wine")
    return os.path.join(prefix, "drive_c", *parts)


def pixels(window, left, top, width, height):
    """The desktop's pixels in a rectangle, as rows of (r, g, b)."""
    raw = subprocess.run(["import", "-window", window, "-crop", "%dx%d+%d+%d" % (
        width, height, left, top), "+repage", "-depth", "8", "rgb:-"], stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL, timeout=60).stdout
    rows = []
    for y in range(height):
        row = raw[y * width * 3:(y + 1) * width * 3]
        rows.append([tuple(row[x:x + 3]) for x in range(0, len(row), 3)])
    return rows


def look_of(rows):
    """kvt-hub's icon's look from its pixels (tools/kvt-hub/icons): "error" (the red disc with a
    cross), "trouble" (the amber triangle) or "ok" (the green disc with a tick), by the colour most
    of its strongly coloured pixels have; None when it shows none of them. The desktop behind is
    told apart by its corner pixel."""
    background = rows[0][0]
    counts = collections.Counter()
    for row in rows:
        for r, g, b in row:
            if sum(abs(a - c) for a, c in zip((r, g, b), background)) < 60:
                continue
            if r > 160 and g < 90 and b < 90:
                counts["error"] += 1
            elif r > 180 and g > 110 and b < 90:
                counts["trouble"] += 1
            elif g > 120 and g > r + 50 and g > b + 50:
                counts["ok"] += 1
    look, count = counts.most_common(1)[0] if counts else (None, 0)
    return look if count >= 12 else None


def menu_rows(rows):
    """The rows of text in a menu's pixels: (first, last) lines of each, top to bottom. A line
    with dark pixels is text (or a tick); separators (grey) and the gaps between rows have none."""
    bands, start = [], None
    for y, row in enumerate(rows):
        dark = sum(1 for r, g, b in row[3:-3] if r < 110 and g < 110 and b < 110)
        if dark and start is None:
            start = y
        elif not dark and start is not None:
            bands.append((start, y - 1))
            start = None
        # A descender with a gap above it (a "g" drawn small) belongs to its line.
        if len(bands) >= 2 and bands[-1][0] - bands[-2][1] <= 3:
            bands[-2:] = [(bands[-2][0], bands[-1][1])]
    if start is not None:
        bands.append((start, len(rows) - 1))
    return bands


def ticked_rows(rows, bands):
    """Which of a menu's rows of text carry a tick: their first dark pixel stands well left of
    where the first row's text (an item never ticked) begins."""
    def first_dark(first, last):
        xs = [x for row in rows[first:last + 1] for x, (r, g, b) in enumerate(row[3:-3])
              if r < 110 and g < 110 and b < 110]
        return min(xs) if xs else None
    text_starts = first_dark(*bands[0])
    return [first_dark(*band) < text_starts - 4 for band in bands]


class DesktopTest(unittest.TestCase):
    """A kvt-hub on a Wine desktop of the test's own, with xrs-sim beside it."""
    ports_taken = {}  # a section's port given instead of a free one, by section
    follow_udp_port = None  # the follower's UDP port given instead of a free one

    def setUp(self):
        if not BUILD.windows:
            self.skipTest("the notification icon exists only in the Windows build; the Linux "
                          "build runs in the foreground (kvt_hub_e2e)")
        harness.require_wine_display(self, True)
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.settings = os.path.join(folder.name, "kvt-hub.ini")
        self.ports = {section: self.ports_taken.get(section) or free_port()
                      for section in SECTIONS}
        with open(self.settings, "w", newline="") as f:
            for section in SECTIONS:
                f.write("[%s]\r\nport = %d\r\n" % (section, self.ports[section]))
            # Switched off, as the settings leave it until the operator asks for it.
            self.follow_port = self.follow_udp_port or free_udp_port()
            f.write("[follow]\r\nsource = udp %d\r\n" % self.follow_port)
        self.sim = self.start_sim()
        self.desktop = "kvthub%d" % os.getpid()
        self.hub = self.start_hub()
        self.addCleanup(self.hub.kill)
        for section in SECTIONS:
            self.assertTrue(self.hub.wait_until(lambda: harness.port_taken(self.ports[section])),
                            section)
        found = self.hub.wait_until(lambda: bool(xdotool("search", "--name", self.desktop)))
        self.assertTrue(found, "no Wine desktop window")
        self.window = xdotool("search", "--name", self.desktop)[0]
        self.assertTrue(self.hub.wait_until(lambda: self.icon_look() is not None),
                        "no icon in the notification area")

    def start_sim(self):
        return harness.quit_when_done(self, harness.Simulator(BUILD, receiver="G33DDC", tick=30))

    def start_hub(self):
        argv = ["wine", "explorer", "/desktop=%s,%dx%d" % (self.desktop, WIDTH, HEIGHT),
                BUILD.path("kvt-hub"), "--settings", self.settings]
        return harness.Child(argv, cwd=BUILD.bin, env=BUILD.environment(), idle=BUILD.timeout)

    # ---- what the desktop shows -------------------------------------------------------------

    def probe(self):
        """What the desktop shows: (its windows, the status window's text or "")."""
        done = harness.run(BUILD.argv("kvt_hub_desk_probe", self.desktop), cwd=BUILD.bin,
                           env=BUILD.environment(), idle=BUILD.timeout)
        text = done.output.replace("\r", "")
        head, _, status = text.partition("status:\n")
        windows = []
        for line in head.splitlines():
            found = re.match(r"window: (\S*) (-?\d+) (-?\d+) (-?\d+) (-?\d+) ?(.*)$", line)
            if found:
                windows.append(Window(found.group(1), *map(int, found.group(2, 3, 4, 5)),
                                      found.group(6).replace("\\n", "\n")))
        return windows, status

    def dialog(self):
        """The settings dialog's fields by (section, key), its other controls (the buttons, the
        line below the fields) by their text or "status"; empty while no dialog shows."""
        done = harness.run(BUILD.argv("kvt_hub_desk_probe", self.desktop), cwd=BUILD.bin,
                           env=BUILD.environment(), idle=BUILD.timeout)
        controls = []
        for line in done.output.replace("\r", "").splitlines():
            found = re.match(r"control: (\S*) (-?\d+) (-?\d+) (-?\d+) (-?\d+) ?(.*)$", line)
            if found:
                controls.append(Control(found.group(1), *map(int, found.group(2, 3, 4, 5)),
                                        found.group(6)))
        fields, others, group, i = {}, {}, None, 0
        while i < len(controls):
            c = controls[i]
            if c.kind.lower() == "static" and re.match(r"\[\w+\]$", c.text):
                group, i = c.text, i + 1
            elif c.kind.lower() == "static" and i + 2 < len(controls) and group and \
                    controls[i + 1].kind.lower() in ("edit", "button") and \
                    controls[i + 1].text not in ("Apply", "Close"):
                fields[(group, c.text)] = Field(group, c.text, controls[i + 1], controls[i + 2])
                i += 3
            else:
                others[c.text if c.kind.lower() == "button" else "status"] = c
                i += 1
        return fields, others

    def wait_for_dialog(self, condition, message="the settings dialog did not show it"):
        seen = [None]

        def check():
            seen[0] = self.dialog()
            return bool(seen[0][0]) and condition(*seen[0])
        if not self.hub.wait_until(check):
            self.fail("%s: %r\nkvt-hub:\n%s" % (message, seen[0], self.hub.output[-3000:]))
        return seen[0]

    def click(self, control):
        xdotool("mousemove", "--window", self.window, str((control.left + control.right) // 2),
                str((control.top + control.bottom) // 2))
        xdotool("click", "1")

    def type_into(self, field, text):
        """Replaces a text field's value with `text`, typed key by key."""
        self.click(field.box)
        xdotool("key", "End", "shift+Home", "BackSpace")
        xdotool("type", "--delay", "20", text)

    def wait_for_probe(self, condition, message="the desktop did not show it"):
        """Polls the desktop until condition(windows, status) holds, following the hub's progress;
        the last look. Fails with `message` and that look otherwise."""
        seen = [None]

        def check():
            seen[0] = self.probe()
            return condition(*seen[0])
        if not self.hub.wait_until(check):
            self.fail("%s: %r\nkvt-hub:\n%s" % (message, seen[0], self.hub.output[-3000:]))
        return seen[0]

    def tips(self, windows):
        """The texts of the tooltips and balloons shown."""
        return [w.title for w in windows if w.kind.lower() == "tooltips_class32"]

    def icon_look(self):
        return look_of(pixels(self.window, ICON_X - ICON_SIZE // 2, ICON_Y - ICON_SIZE // 2,
                              ICON_SIZE, ICON_SIZE))

    def status_icon_look(self):
        """The look of the icon in the status window's title bar, at its left end."""
        windows, _ = self.probe()
        window = next(w for w in windows if w.kind == "XrsKvtHubStatus")
        return look_of(pixels(self.window, window.left + 2, window.top + 2, 22, 22))

    def answer(self, caption, ok):
        """Waits for kvt-hub's box titled `caption`, answers it with OK or Cancel; its text."""
        seen = [None]

        def answered():
            done = harness.run(BUILD.argv("kvt_hub_desk_probe", "--answer", self.desktop, caption,
                                          "ok" if ok else "cancel"),
                               cwd=BUILD.bin, env=BUILD.environment(), idle=BUILD.timeout)
            seen[0] = done.output.replace("\r", "")
            return done.returncode == 0
        self.assertTrue(self.hub.wait_until(answered), "no box titled %s" % caption)
        return seen[0]

    def wait_for_look(self, look):
        seen = [None]

        def check():
            seen[0] = self.icon_look()
            return seen[0] == look
        self.assertTrue(self.hub.wait_until(check), "the icon shows %s, not %s" % (seen[0], look))

    def tooltip(self):
        """Hovers over the icon until its tooltip shows; its text. (A balloon by the icon is
        another tooltip window, told apart as the one with the receiver's line or KVTBridge's.)"""
        def shown(windows, status):
            return any(self.is_tooltip(t) for t in self.tips(windows))
        for _ in range(30):
            xdotool("mousemove", "--window", self.window, str(ICON_X - 200), str(ICON_Y - 200))
            xdotool("mousemove", "--window", self.window, str(ICON_X), str(ICON_Y))
            for _ in range(5):
                windows, _ = self.probe()
                if shown(windows, None):
                    return next(t for t in self.tips(windows) if self.is_tooltip(t))
        self.fail("no tooltip over the icon")

    def is_tooltip(self, text):
        return "\n" in text and ("rigctld" in text or "cat" in text or "web" in text)

    # ---- the mouse on the icon --------------------------------------------------------------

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

    def open_menu(self):
        """Right-clicks the icon until its menu shows; the menu's window."""
        for _ in range(10):
            xdotool("mousemove", "--window", self.window, str(ICON_X), str(ICON_Y))
            xdotool("click", "3")
            for _ in range(5):
                menus = [w for w in self.probe()[0] if w.kind == "#32768"]
                if menus:
                    return menus[0]
        self.fail("the icon's menu did not open")

    def look_at_menu(self):
        """Opens the icon's menu: its window, its pixels and its rows of text, checked against
        MENU."""
        menu = self.open_menu()
        # The icon's tooltip, or a balloon, may come up over the menu (the pointer rests on the
        # icon): the pointer leaves the icon, and the pixels are read once nothing covers the menu.
        xdotool("mousemove", "--window", self.window, "100", "100")

        def over_menu(w):
            return (w.kind.lower() == "tooltips_class32" and w.left < menu.right and
                    menu.left < w.right and w.top < menu.bottom and menu.top < w.bottom)
        self.wait_for_probe(lambda windows, status: not any(over_menu(w) for w in windows),
                            "a tooltip stays over the menu")
        image = pixels(self.window, menu.left, menu.top, menu.right - menu.left,
                       menu.bottom - menu.top)
        rows = menu_rows(image)
        self.assertEqual(len(MENU), len(rows), "the menu's rows %r are not MENU's %r" % (rows, MENU))
        return menu, image, rows

    def close_menu(self):
        xdotool("mousemove", "--window", self.window, "100", "100")
        xdotool("click", "1")  # beside the menu
        self.wait_for_probe(lambda windows, status: all(w.kind != "#32768" for w in windows),
                            "the menu stayed open")

    def ticked(self):
        """The bridges (and "follow") whose items are ticked in the menu, which is then closed
        again."""
        _, image, rows = self.look_at_menu()
        ticks = ticked_rows(image, rows)
        self.close_menu()
        return {item for item in SECTIONS + ("follow",) if ticks[MENU.index(item)]}

    def choose(self, item):
        """Opens the icon's menu and clicks `item` (a name in MENU) in it."""
        menu, _, rows = self.look_at_menu()
        width = menu.right - menu.left
        first, last = rows[MENU.index(item)]
        xdotool("mousemove", "--window", self.window, str(menu.left + width // 2),
                str(menu.top + (first + last) // 2))
        xdotool("click", "1")
        self.wait_for_probe(lambda windows, status: all(w.kind != "#32768" for w in windows),
                            "the menu stayed open")

    def connect_each(self):
        """A client on each bridge that has asked something; the sockets, open."""
        clients = {}
        for section in SECTIONS:
            c = socket.create_connection((harness.LOOPBACK, self.ports[section]), timeout=30)
            self.addCleanup(c.close)
            c.sendall(REQUESTS[section][0])
            self.assertTrue(c.recv(4096), section)
            clients[section] = c
        return clients

    def register(self, key, command):
        """`command` as the default of the Wine prefix's HKEY_CLASSES_ROOT\\KEY while the test
        runs (the session's prefix is shared by its tests: the old value comes back after)."""
        full = "HKCR\\" + key
        old = subprocess.run(["wine", "reg", "query", full, "/ve"], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, env=BUILD.environment()).stdout.decode(
                                 "utf-8", "replace")
        found = re.search(r"REG_\w+\s+(.*?)\r?$", old, re.M)
        subprocess.run(["wine", "reg", "add", full, "/ve", "/d", command, "/f"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       env=BUILD.environment())
        restore = ["wine", "reg", "add", full, "/ve", "/d", found.group(1), "/f"] if found else \
            ["wine", "reg", "delete", full, "/ve", "/f"]
        self.addCleanup(subprocess.run, restore, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL, env=BUILD.environment())

    def recorder(self, name):
        """A command line that runs the probe as a recording stand-in; the file it writes."""
        record = os.path.join(self.folder, name)
        return '"%s" --record "%s" "%%1"' % (windows_path(BUILD.path("kvt_hub_desk_probe")),
                                            windows_path(record)), record


class ProgramTest(unittest.TestCase):
    def test_the_program_is_a_windows_gui_program(self):
        if not BUILD.windows:
            self.skipTest("a Windows build's header; the Linux build is an ELF program")
        # The PE header's subsystem: 2 is the Windows GUI (no console window), 3 the console.
        with open(BUILD.path("kvt-hub"), "rb") as f:
            image = f.read(4096)
        pe = int.from_bytes(image[0x3C:0x40], "little")
        self.assertEqual(b"PE\0\0", image[pe:pe + 4])
        optional = pe + 24
        self.assertEqual(2, int.from_bytes(image[optional + 68:optional + 70], "little"))


class IconTest(DesktopTest):
    def test_the_tooltip_names_the_receiver_and_counts_each_bridges_clients(self):
        self.assertEqual("ok", self.icon_look())
        self.assertEqual("G33DDC 9.650000 MHz AM\nrigctld 0\ncat 0\nweb 0\nfollow off",
                         self.tooltip())
        clients = self.connect_each()
        extra = socket.create_connection((harness.LOOPBACK, self.ports["cat"]), timeout=30)
        self.addCleanup(extra.close)
        extra.sendall(b"FA;")
        self.assertTrue(extra.recv(4096))
        seen = [None]

        def counted():
            seen[0] = self.tooltip()
            # The test's own clients are Linux programs, which Wine's table of connections does
            # not name: they show by their address.
            return seen[0].endswith("\nrigctld 1: 127.0.0.1\ncat 2: 127.0.0.1, 127.0.0.1\n"
                                    "web 1: 127.0.0.1\nfollow off")
        self.assertTrue(self.hub.wait_until(counted), seen[0])
        self.assertTrue(clients)

    def test_the_receiver_going_away_and_coming_back_shows_on_the_icon(self):
        self.sim.quit()
        windows, _ = self.wait_for_probe(
            lambda windows, status: any("KVTBridge at 127.0.0.1:%d does not answer" % KVTBRIDGE_PORT
                                        in t for t in self.tips(windows)),
            "no balloon says the receiver went away")
        balloon = next(t for t in self.tips(windows) if "does not answer" in t)
        self.assertIn("Check that the receiver application runs with KVTBridge loaded", balloon)
        self.wait_for_look("trouble")
        self.assertTrue(self.tooltip().startswith("KVTBridge does not answer\nrigctld 0"))
        status = self.open_status()
        self.assertIn("KVTBridge at 127.0.0.1:%d: does not answer\nCheck that the receiver "
                      "application runs" % KVTBRIDGE_PORT, status)
        self.assertEqual("trouble", self.status_icon_look())
        self.sim = self.start_sim()
        self.wait_for_probe(
            lambda windows, status: any(t.startswith("G33DDC 9.650000 MHz") and "\n" not in t
                                        for t in self.tips(windows)),
            "no balloon says the receiver is back")
        self.wait_for_look("ok")

    def test_status_window_lists_a_client_of_each_bridge(self):
        self.connect_each()
        # A Windows program on this computer is named by its program and process.
        named = harness.Child(BUILD.argv("platform_connection_client", str(self.ports["rigctld"]),
                                         "f"), cwd=BUILD.bin, env=BUILD.environment(),
                              idle=BUILD.timeout)
        self.addCleanup(named.kill)
        self.assertTrue(named.wait_until(lambda: "pid " in named.output), named.output)
        pid = re.search(r"pid (\d+)", named.output).group(1)
        self.open_status()
        windows, status = self.wait_for_probe(
            lambda windows, status: "  FA;\n" in status and "platform_connection_client" in status)
        self.assertRegex(status, r"\nplatform_connection_client\.exe \(pid %s\)  127\.0\.0\.1  "
                         r"\d\d:\d\d:\d\d  f\n" % pid)
        self.assertEqual("ok", self.status_icon_look())
        # Sized to its text: as wide as its longest line at the least (a fixed-pitch font's
        # characters are 6 pixels wide or more), not cut off at its right edge.
        window = next(w for w in windows if w.kind == "XrsKvtHubStatus")
        longest = max(len(line) for line in status.partition("\nLog\n")[0].splitlines())
        self.assertGreaterEqual(window.right - window.left, 6 * longest, status)
        for section in SECTIONS:
            self.assertIn("%s bridge, 127.0.0.1:%d: " % (section, self.ports[section]), status)
            self.assertRegex(status, r"\n-  +127\.0\.0\.1  \d\d:\d\d:\d\d  ")
            self.assertIn(REQUESTS[section][1], status)
        self.assertIn("KVTBridge at 127.0.0.1:%d: answers" % KVTBRIDGE_PORT, status)
        self.assertIn("Receiver: G33DDC 9.650000 MHz AM", status)
        # The log's last lines, this run's.
        self.assertIn("\nLog\n", status)
        self.assertIn("web bridge listening on 127.0.0.1:%d" % self.ports["web"], status)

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


class HeldPortTest(DesktopTest):
    """Two bridges cannot listen: the CAT bridge's port is KVTBridge's, which xrs-sim.exe holds, and
    the rigctld bridge's is held by the test."""

    def setUp(self):
        holder = socket.socket()
        self.addCleanup(holder.close)
        holder.bind((harness.LOOPBACK, 0))
        holder.listen(1)
        self.ports_taken = {"cat": KVTBRIDGE_PORT, "rigctld": holder.getsockname()[1]}
        super().setUp()

    def test_bridges_that_cannot_listen_show_as_an_error_each_in_a_balloon(self):
        self.wait_for_look("error")
        expected = {section: "cannot listen on 127.0.0.1:%d" % self.ports[section]
                    for section in ("rigctld", "cat")}
        balloons = {}

        def both_shown():  # one after the other: a balloon is left to be read before the next
            for text in self.tips(self.probe()[0]):
                for section, start in expected.items():
                    if text.startswith(start):
                        balloons[section] = text
            return len(balloons) == len(expected)
        self.assertTrue(self.hub.wait_until(both_shown), balloons)
        holder = harness.run(BUILD.argv("kvt_hub_desk_probe", "--holder", str(KVTBRIDGE_PORT)),
                             cwd=BUILD.bin, env=BUILD.environment(), idle=BUILD.timeout).output
        with self.subTest("the holder named where the system names it"):
            if "holder: xrs-sim.exe" not in holder:
                self.assertNotIn("held by", balloons["cat"])
                self.skipTest("this system (Wine) does not say which process holds a port")
            self.assertRegex(balloons["cat"], r"port %d is held by process \d+ \(xrs-sim\.exe\)"
                             % KVTBRIDGE_PORT)
        tooltip = self.tooltip()
        self.assertIn("rigctld failed", tooltip)
        self.assertIn("cat failed", tooltip)
        self.assertIn("web 0", tooltip)
        status = self.open_status()
        self.assertIn("cat bridge, 127.0.0.1:%d: not running\ncannot listen on " % KVTBRIDGE_PORT,
                      status)
        self.assertEqual("error", self.status_icon_look())


class MenuTest(DesktopTest):
    def test_open_the_web_page_reaches_the_browser_registered_for_http(self):
        command, record = self.recorder("browser.txt")
        self.register("http\\shell\\open\\command", command)
        self.choose("Open the web page")
        self.assertTrue(self.hub.wait_until(lambda: os.path.exists(record)), self.hub.output)
        with open(record) as f:
            self.assertEqual("http://127.0.0.1:%d/\n" % self.ports["web"], f.read())

    def test_open_the_settings_opens_the_file_in_the_ini_files_program(self):
        command, record = self.recorder("editor.txt")
        self.register("inifile\\shell\\open\\command", command)
        self.choose("Open the settings")
        self.assertTrue(self.hub.wait_until(lambda: os.path.exists(record)), self.hub.output)
        with open(record) as f:
            opened = f.read().strip()
        self.assertTrue(opened.lower().endswith("kvt-hub.ini"), opened)
        self.assertTrue(os.path.samefile(self.settings, opened[2:].replace("\\", "/")
                                         if opened[1:2] == ":" else opened), opened)

    def test_open_the_log_opens_the_log_file_itself(self):
        # Wine registers no program for .log files: Notepad opens it, as Windows' default does.
        self.choose("Open the log")
        windows, _ = self.wait_for_probe(
            lambda windows, status: any("kvt-hub.log" in w.title for w in windows),
            "no window of the log")
        self.assertFalse(any(w.title == "Temp" for w in windows), windows)
        # The log of %TEMP% in the prefix, this run's.
        with open(wine_prefix_folder("users", getpass.getuser(), "Temp", "kvt-hub.log"),
                  errors="replace") as f:
            self.assertIn("settings from " + self.settings, f.read())

    def test_about_names_the_tools_version(self):
        self.choose("About")
        text = self.answer("About kvt-hub", True)
        self.assertRegex(text, r"^kvt-hub \d+\.\d+\n")
        self.assertIn("\nSettings: ", text)
        self.assertIn("kvt-hub.ini\nLog: ", text)

    def test_help_says_where_the_guide_is_looked_for_when_it_is_not_installed(self):
        # The build's folder holds no docs folder, as the installer's would.
        self.choose("Help")
        windows, _ = self.wait_for_probe(
            lambda windows, status: any("docs\\kvt-hub.html (or .md) beside " in t
                                        for t in self.tips(windows)),
            "no balloon says the guide is not installed")

    def test_show_the_status_opens_the_status_window(self):
        self.choose("Show the status")
        _, status = self.wait_for_probe(lambda windows, status: bool(status))
        self.assertIn("web bridge, 127.0.0.1:%d: 0 clients" % self.ports["web"], status)

    def test_each_bridges_item_stops_and_starts_it(self):
        self.assertEqual(set(SECTIONS), self.ticked())
        for section in SECTIONS:
            with self.subTest(section):
                client = socket.create_connection((harness.LOOPBACK, self.ports[section]),
                                                  timeout=30)
                self.addCleanup(client.close)
                self.choose(section)
                self.assertTrue(
                    self.hub.wait_until(lambda: not harness.port_taken(self.ports[section])),
                    "the port is still taken")
                client.settimeout(BUILD.timeout)
                self.assertEqual(b"", client.recv(4096), "the client was not closed")
                others = [s for s in SECTIONS if s != section]
                self.assertTrue(all(harness.port_taken(self.ports[s]) for s in others))
                self.assertEqual(set(others), self.ticked())
                self.assertIn("\n%s stopped\n" % section, self.tooltip() + "\n")
                self.choose(section)
                self.assertTrue(
                    self.hub.wait_until(lambda: harness.port_taken(self.ports[section])),
                    "the port was not taken again")
                self.assertEqual(set(SECTIONS), self.ticked())

    def test_the_follow_item_starts_and_stops_the_follower(self):
        self.assertEqual(set(SECTIONS), self.ticked())
        self.assertFalse(udp_port_taken(self.follow_port))
        self.choose("follow")
        self.assertTrue(self.hub.wait_until(lambda: udp_port_taken(self.follow_port)),
                        "the follower does not listen for the logger's packets")
        self.assertEqual(set(SECTIONS) | {"follow"}, self.ticked())
        self.choose("follow")
        self.assertTrue(self.hub.wait_until(lambda: not udp_port_taken(self.follow_port)),
                        "the follower's port is still taken")
        self.assertEqual(set(SECTIONS), self.ticked())

    def test_the_settings_dialog_checks_as_typed_and_apply_moves_only_its_bridge(self):
        cat = socket.create_connection((harness.LOOPBACK, self.ports["cat"]), timeout=30)
        self.addCleanup(cat.close)
        cat.sendall(b"FA;")
        self.assertTrue(cat.recv(100))
        self.choose("Change the settings...")
        fields, _ = self.wait_for_dialog(lambda fields, others: ("[rigctld]", "port") in fields)
        # Every key of the file, each with the value the hub runs with.
        for group, keys in (("[kvtbridge]", ("address",)),
                            ("[rigctld]", ("enabled", "listen", "port", "allow", "read-only")),
                            ("[cat]", ("enabled", "listen", "port", "allow", "read-only", "serial")),
                            ("[web]", ("enabled", "listen", "port", "allow", "host-name")),
                            ("[follow]", ("enabled", "source", "offset", "mode", "direction",
                                          "interval", "allow"))):
            for key in keys:
                self.assertIn((group, key), fields)
        self.assertEqual(str(self.ports["rigctld"]), fields[("[rigctld]", "port")].box.text)
        self.assertEqual("yes", fields[("[cat]", "enabled")].box.text)
        self.assertEqual("udp %d" % self.follow_port, fields[("[follow]", "source")].box.text)
        # Each field is checked as it is typed, with the reader's reason beside it.
        port = fields[("[rigctld]", "port")]
        self.type_into(port, "70000")
        self.wait_for_dialog(lambda fields, others: "1 to 65535" in
                             fields[("[rigctld]", "port")].reason.text, "no reason beside it")
        allow = fields[("[cat]", "allow")]
        self.type_into(allow, "10.0.0.1/33")
        self.wait_for_dialog(lambda fields, others: fields[("[cat]", "allow")].reason.text != "",
                             "no reason beside the allow-list")
        # Apply refuses while a field is wrong: nothing is written, nothing restarts.
        with open(self.settings, "rb") as f:
            before = f.read()
        _, others = self.dialog()
        self.click(others["Apply"])
        self.wait_for_dialog(lambda fields, others: others["status"].text.startswith("Not applied"),
                             "Apply did not refuse")
        with open(self.settings, "rb") as f:
            self.assertEqual(before, f.read())
        self.type_into(allow, "")
        moved = free_port()
        self.type_into(port, str(moved))
        self.wait_for_dialog(lambda fields, others: fields[("[rigctld]", "port")].box.text ==
                             str(moved) and fields[("[rigctld]", "port")].reason.text == "" and
                             fields[("[cat]", "allow")].reason.text == "", "the fields stay wrong")
        start = len(self.hub.output)
        self.click(others["Apply"])
        self.wait_for_dialog(lambda fields, others: others["status"].text.startswith("Applied"),
                             "Apply did not apply")
        _, others = self.dialog()
        self.assertEqual("Applied: rigctld restarts.", others["status"].text)
        self.assertTrue(self.hub.wait_for("rigctld bridge listening on 127.0.0.1:%d" % moved,
                                          start=start), self.hub.output[-3000:])
        self.assertFalse(harness.port_taken(self.ports["rigctld"]))
        self.assertEqual("9650000\n", harness.ask_once(moved, "f", BUILD.timeout))
        cat.sendall(b"FA;")  # the other bridge's client: the same connection, still served
        self.assertEqual(b"FA00009650000;", cat.recv(100))
        with open(self.settings) as f:
            self.assertIn("port = %d" % moved, f.read().splitlines())
        self.assertNotIn("settings read again: every", self.hub.output[start:])
        # Closed, the hub runs on with what was applied.
        self.click(others["Close"])
        self.wait_for_probe(lambda windows, status: not self.dialog()[0], "the dialog stayed")
        self.assertTrue(harness.port_taken(moved))

    def test_a_mistake_saved_in_the_file_stops_its_bridge_and_the_dialog_names_and_mends_it(self):
        start = len(self.hub.output)
        with open(self.settings, "a", newline="") as f:
            f.write("[cat]\r\nalow = 192.168.1.20\r\n")
        self.assertTrue(self.hub.wait_for("cat bridge not started: its settings are wrong",
                                          start=start), self.hub.output[-3000:])
        self.assertFalse(harness.port_taken(self.ports["cat"]))
        # Said in a balloon too, as at a start.
        self.wait_for_probe(lambda windows, status: any("unknown key alow" in t
                                                        for t in self.tips(windows)),
                            "no balloon names the mistake")
        self.choose("Change the settings...")
        _, others = self.wait_for_dialog(lambda fields, others: "status" in others)
        self.assertIn("The file has mistakes", others["status"].text)
        self.assertIn("[cat] unknown key alow", others["status"].text)
        start = len(self.hub.output)
        self.click(others["Apply"])
        self.wait_for_dialog(lambda fields, others: others["status"].text.startswith("Applied"),
                             "Apply did not apply")
        self.assertTrue(self.hub.wait_for("cat bridge listening on", start=start),
                        self.hub.output[-3000:])
        with open(self.settings) as f:
            self.assertNotIn("alow", f.read())

    def test_quit_asks_nothing_without_clients(self):
        self.choose("Quit")
        self.assertEqual(0, self.hub.wait(), self.hub.output[-2000:])

    def test_quit_asks_with_clients_then_closes_every_client_frees_the_ports_and_ends(self):
        clients = self.connect_each()
        self.choose("Quit")
        question = self.answer("Quit kvt-hub?", False)
        self.assertIn("3 clients are connected:\n  127.0.0.1 on rigctld\n", question)
        for section in SECTIONS:  # Cancel: nothing stopped
            self.assertTrue(harness.port_taken(self.ports[section]), section)
        self.choose("Quit")
        self.answer("Quit kvt-hub?", True)
        self.assertEqual(0, self.hub.wait(), self.hub.output[-2000:])
        for section in SECTIONS:
            self.assertFalse(harness.port_taken(self.ports[section]), section)
            clients[section].settimeout(BUILD.timeout)
            try:  # the rest of a reply, then the end
                while clients[section].recv(4096):
                    pass
            except ConnectionResetError:
                pass  # closed with data unread: closed all the same
        took = re.search(r"stopped in (\d+) ms", self.hub.output)
        self.assertTrue(took, self.hub.output[-2000:])
        # The time it took, for the reader: the bound is kStopGraceMs, not a test's to time.
        print("kvt-hub: Quit with a client on each bridge stopped in %s ms" % took.group(1),
              file=sys.stderr)

    def test_the_end_of_the_session_stops_everything_and_ends(self):
        clients = self.connect_each()
        done = harness.run(BUILD.argv("kvt_hub_desk_probe", "--end-session", self.desktop),
                           cwd=BUILD.bin, env=BUILD.environment(), idle=BUILD.timeout)
        self.assertEqual(0, done.returncode, done.output)
        self.assertEqual(0, self.hub.wait(), self.hub.output[-2000:])
        for section in SECTIONS:
            self.assertFalse(harness.port_taken(self.ports[section]), section)
            clients[section].settimeout(BUILD.timeout)
            try:
                while clients[section].recv(4096):
                    pass
            except ConnectionResetError:
                pass
        took = re.search(r"stopped in (\d+) ms at the session's end", self.hub.output)
        self.assertTrue(took, self.hub.output[-2000:])
        print("kvt-hub: the session's end with a client on each bridge stopped in %s ms"
              % took.group(1), file=sys.stderr)


if __name__ == "__main__":
    harness.main(__name__)
