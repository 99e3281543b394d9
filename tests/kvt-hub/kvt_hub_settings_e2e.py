#!/usr/bin/env python3
"""kvt-hub's settings fail closed, end to end: a client from another host is refused by each
bridge whose allow line is mistyped, and a settings file that cannot be read stops every bridge
at once.

The other host is a second network namespace joined to the test's own (scripts/netns-run's) by a
veth pair of the test's own, with private addresses on it only. xrs-sim runs with KVTBridge and
kvt-hub in front of it; for the Windows build both run under Wine, the client is always this
driver. Needs root (netns-run gives it), `ip`, `unshare` and `nsenter`.

Usage: kvt_hub_settings_e2e.py --bin DIR [--windows] TestClass.test_name ...
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import xrs_harness as harness  # noqa: E402  starting, waiting on and stopping the programs
from xrs_harness import free_port  # noqa: E402

BUILD = harness.Build(".")  # the build under test, set by main()
TIMEOUT = harness.TIMEOUT
KVT_PORT = 21685
BRIDGES = ("rigctld", "cat")
# What each bridge answers to a read of the frequency, and the read.
ASK = {"rigctld": (b"f\n", b"9650000\n"), "cat": (b"FA;", b"FA00009650000;")}


def run(*argv):
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
    if done.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(argv), done.stdout.decode(errors="replace")))


class OtherHost:
    """A second network namespace, the "other host", on a veth pair of this test's own: this
    namespace is .1, the other host .2 of a /30 in 10.200.0.0/16 chosen by the process id, so that
    the cases that ctest runs at once in one namespace each have their own."""

    def __init__(self):
        index = os.getpid() % 16384
        base = "10.200.%d.%d" % (index >> 6, (index & 63) << 2)
        prefix = base.rsplit(".", 1)[0] + "."
        last = int(base.rsplit(".", 1)[1])
        self.here, self.address = prefix + str(last + 1), prefix + str(last + 2)
        self.near, far = "xh%da" % index, "xh%db" % index
        # The other host's namespace lives as long as this process in it.
        self.holder = subprocess.Popen(["unshare", "-n", "sleep", "86400"])
        try:
            run("ip", "link", "add", self.near, "type", "veth", "peer", "name", far)
            run("ip", "addr", "add", self.here + "/30", "dev", self.near)
            run("ip", "link", "set", self.near, "up")
            run("ip", "link", "set", far, "netns", str(self.holder.pid))
            self.inside("ip", "addr", "add", self.address + "/30", "dev", far)
            self.inside("ip", "link", "set", far, "up")
            self.inside("ip", "link", "set", "lo", "up")
        except Exception:
            self.close()
            raise

    def inside(self, *argv):
        run("nsenter", "-t", str(self.holder.pid), "-n", *argv)

    def ask(self, port, request):
        """What the other host gets back for `request` at this host's `port`: the bytes, or
        "refused" when the connection is refused or closed before any answer."""
        code = ("import socket,sys\n"
                "try:\n"
                "    s = socket.create_connection((%r, %d), timeout=%r)\n"
                "    s.sendall(%r)\n"
                "    got = s.recv(4096)\n"
                "except (ConnectionRefusedError, ConnectionResetError):\n"
                "    got = None\n"
                "sys.stdout.write('refused' if not got else got.decode('latin-1'))\n"
                % (self.here, port, float(TIMEOUT), request))
        done = subprocess.run(["nsenter", "-t", str(self.holder.pid), "-n", sys.executable, "-c",
                               code], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=TIMEOUT * 3)
        return done.stdout.decode("latin-1")

    def close(self):
        # The veth pair goes with its near end; the namespace with its last process.
        subprocess.run(["ip", "link", "del", self.near], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        self.holder.kill()
        self.holder.wait()


def settings_text(ports, lines):
    """Both socket bridges on every address at their port in `ports`, with `lines` in each of
    their sections (the web bridge off)."""
    text = ["[kvtbridge]", "address = 127.0.0.1:%d" % KVT_PORT, "", "[web]", "enabled = no"]
    for section in BRIDGES:
        text += ["", "[%s]" % section, "listen = 0.0.0.0", "port = %d" % ports[section]] + lines
    return "\r\n".join(text) + "\r\n"


class SettingsTest(unittest.TestCase):
    def setUp(self):
        harness.require_wine_display(self, BUILD.windows)
        for tool in ("ip", "unshare", "nsenter"):
            if shutil.which(tool) is None:
                self.fail("%s is needed (Debian's iproute2 and util-linux)" % tool)
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.path = os.path.join(self.folder.name, "kvt-hub.ini")
        self.ports = {section: free_port() for section in BRIDGES}

    def start_hub(self, path=None):
        hub = BUILD.start("kvt-hub", "--settings", path or self.path)
        self.addCleanup(hub.kill)
        return hub

    def write(self, text):
        with open(self.path, "w", newline="") as f:
            f.write(text)


class WithOtherHost(SettingsTest):
    """The other host, and xrs-sim with KVTBridge on this one."""

    def setUp(self):
        super().setUp()
        self.other = OtherHost()
        self.addCleanup(self.other.close)
        self.sim = harness.quit_when_done(self, harness.Simulator(BUILD, receiver="G33DDC",
                                                                  tick=30))


class FromAnotherHostTest(WithOtherHost):
    def test_a_mistyped_allow_line_refuses_the_other_host_at_each_bridge(self):
        # First the path itself: the allow line as meant admits the other host at both bridges,
        # so a refusal below is the settings' doing.
        self.write(settings_text(self.ports, ["allow = %s" % self.other.address]))
        hub = self.start_hub()
        for section in BRIDGES:
            hub.ready("kvt-hub: %s bridge listening on 0.0.0.0:%d; admitting %s/32"
                      % (section, self.ports[section], self.other.address), "kvt-hub")
        hub.ready("kvt-hub: KVTBridge at 127.0.0.1:%d answers" % KVT_PORT, "kvt-hub")
        for section in BRIDGES:
            request, answer = ASK[section]
            self.assertEqual(answer.decode(), self.other.ask(self.ports[section], request), section)
        hub.kill()
        cases = [
            ("alow = %s", "unknown key alow"),
            ("allow %s", "allow %s: not KEY = VALUE"),
            ("allow: %s", "allow: %s: not KEY = VALUE"),
            ("allow = %s" + "," * 1100, "longer than 1024 characters, so not read"),
            ("allow =", "allow = : no address or network given"),
            ("allow = %s\r\nallow = 10.0.0.0/8", "allow: given again (first on line"),
        ]
        for line, named in cases:
            line, named = (text.replace("%s", self.other.address) for text in (line, named))
            with self.subTest(line=line[:40]):
                self.write(settings_text(self.ports, [line]))
                hub = self.start_hub()
                for section in BRIDGES:
                    self.assertTrue(hub.wait_until(lambda: any(
                        "[%s] " % section in said and named in said
                        for said in hub.output.splitlines())), hub.output[-3000:])
                if not BUILD.windows:  # the Windows build's icon stays, saying why
                    self.assertEqual(1, hub.wait(), hub.output[-3000:])
                self.assertIn("no bridge runs" if not BUILD.windows else "not started",
                              hub.output)
                for section in BRIDGES:
                    request, _ = ASK[section]
                    self.assertEqual("refused", self.other.ask(self.ports[section], request),
                                     section)
                    self.assertNotIn("%s bridge listening" % section, hub.output)
                hub.kill()


class ToolsTest(WithOtherHost):
    """The standalone tools read --allow as kvt-hub.ini's allow: alone it listens on every address
    and admits the list; a list not taken as written is refused before anything listens."""

    def test_allow_alone_admits_the_other_host_on_every_address(self):
        cases = [("kvt-rigctld", "listening on 0.0.0.0:%d", b"f\n", "9650000\n"),
                 ("kvt-cat", "listening on 0.0.0.0:%d", b"FA;", "FA00009650000;"),
                 ("kvt-web", "serving http://0.0.0.0:%d/", None, "HTTP/1.1 200")]
        for tool, said, request, answer in cases:
            with self.subTest(tool=tool):
                port = free_port()
                if request is None:
                    request = ("GET /api/state HTTP/1.0\r\nHost: %s:%d\r\n\r\n"
                               % (self.other.here, port)).encode()
                program = BUILD.start(tool, "--port", str(port), "--allow", self.other.address)
                self.addCleanup(program.kill)
                program.ready(said % port, tool)
                self.assertTrue(program.wait_until(
                    lambda: self.other.ask(port, request).startswith(answer)), program.output)
                program.kill()

    def test_a_list_not_taken_as_written_is_refused_before_anything_listens(self):
        port = free_port()
        for value in ("", " , ", "10.200.0.5/24", "%s,radio" % self.other.address, "alow"):
            for tool in ("kvt-rigctld", "kvt-cat", "kvt-web"):
                with self.subTest(tool=tool, value=value):
                    program = BUILD.start(tool, "--port", str(port), "--allow", value)
                    self.addCleanup(program.kill)
                    self.assertEqual(2, program.wait(), program.output)
                    self.assertIn("--allow %s: " % value, program.output)
                    self.assertFalse(harness.port_taken(port))
            with self.subTest(tool="kvt-follow", value=value):
                program = BUILD.start("kvt-follow", "--udp", str(port), "--allow", value)
                self.addCleanup(program.kill)
                self.assertEqual(2, program.wait(), program.output)
                self.assertIn("--allow %s: " % value, program.output)


class UnreadableFileTest(SettingsTest):
    """A settings file that is there and cannot be read stops every bridge at once and says why:
    nothing runs on the defaults in its place, nothing waits on what is under the name."""

    def refused(self, path, named):
        hub = self.start_hub(path)
        self.assertTrue(hub.wait_for(path + ": " + named), hub.output[-2000:])
        self.assertIn("every bridge and the follower stay stopped", hub.output)
        if not BUILD.windows:
            self.assertEqual(1, hub.wait(), hub.output[-2000:])
        for port in (4532, 21686, 8073):  # the defaults' ports stay free
            self.assertFalse(harness.port_taken(port), port)
        self.assertNotIn("listening on", hub.output)
        return hub

    def test_a_fifo_is_refused_at_once(self):
        fifo = os.path.join(self.folder.name, "fifo.ini")
        os.mkfifo(fifo)
        # Wine tells a Windows program nothing of a FIFO but an invalid parameter.
        self.refused(fifo, "not a plain file (a FIFO)" if not BUILD.windows
                     else "cannot be read (Invalid parameter)")

    def test_a_folder_is_refused_at_once(self):
        folder = os.path.join(self.folder.name, "folder.ini")
        os.mkdir(folder)
        self.refused(folder, "not a plain file (a folder)")

    def test_a_file_that_cannot_be_opened_stops_every_bridge(self):
        # A link to itself cannot be opened, even by root; and, where the test does not run as
        # root, a file without read permission.
        loop = os.path.join(self.folder.name, "loop.ini")
        os.symlink("loop.ini", loop)
        self.refused(loop, "cannot be read (")
        if os.geteuid() != 0:
            self.write("[rigctld]\r\nport = 4532\r\n")
            os.chmod(self.path, 0)
            self.refused(self.path, "cannot be read (")


class KvtBridgeIniTest(SettingsTest):
    """KVTBridge.ini not taken whole admits nobody: the plug-in does not listen, and the receiver
    application runs on. A FIFO in its place is refused without holding the server's thread."""

    def test_a_fifo_or_a_mistyped_line_leaves_nothing_listening(self):
        library = BUILD.plugin("KVTBridge")
        library = library if os.path.isabs(library) else os.path.join(BUILD.bin, library)
        for case in ("fifo", "listen = 0.0.0.0\r\nalow = 192.168.1.20\r\n",
                     "listen = 0.0.0.0\r\nallow =\r\n", "port = 21685\r\nport = 21686\r\n"):
            with self.subTest(case=case):
                folder = tempfile.mkdtemp(dir=self.folder.name)
                plugin = os.path.join(folder, os.path.basename(library))
                shutil.copyfile(library, plugin)
                ini = os.path.join(folder, "KVTBridge.ini")
                if case == "fifo":
                    os.mkfifo(ini)
                else:
                    with open(ini, "w", newline="") as f:
                        f.write(case)
                sim = harness.quit_when_done(self, harness.Simulator(
                    BUILD, receiver="G33DDC", tick=30, plugins=(plugin,)))
                self.assertTrue(sim.wait_for("xrs-sim: KVTBridge is not serving: nothing listens "
                                             "on port %d" % KVT_PORT), sim.output[-2000:])
                self.assertFalse(harness.port_taken(KVT_PORT))
                self.assertEqual(0, sim.quit(), sim.output[-2000:])


class MissingFolderTest(SettingsTest):
    def test_the_settings_folder_is_made_where_it_is_missing(self):
        path = os.path.join(self.folder.name, "new", "deeper", "kvt-hub.ini")
        hub = self.start_hub(path)
        self.assertTrue(hub.wait_for("written to " + path), hub.output[-2000:])
        with open(path) as f:
            self.assertIn("[rigctld]", f.read().splitlines())


def main():
    global BUILD, TIMEOUT
    options, BUILD = harness.driver_options(sys.modules[__name__])
    TIMEOUT = BUILD.timeout
    harness.run_cases(sys.modules[__name__], options)


if __name__ == "__main__":
    main()
