#!/usr/bin/env python3
"""The Windows installer under Wine, in a Wine prefix of its own, one step after the other.

The installer is built from the win32 build's files with the release's own step
(packaging/package.py installer, the NSIS script scripts/release uses). Then, in a new prefix:
parameters it must refuse; a silent install of every component into a "receiver application"
folder, checked file by file and against the registry values docs/installer.md names; the installed
xrs-sim.exe loads the installed plug-ins and answers on port 21685, and each bridge starts from its
start-at-logon command line (kvt-rigctld answers Hamlib's rigctl); a setup run while the plug-ins
are loaded stops with its message and exit code and changes nothing; an upgrade keeps a changed
KVTBridge.ini; the uninstaller leaves the prefix's files and registry as they were before.

Usage: installer_test.py --bin DIR [--windows] [TestClass.test_name ...]
"""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import xrs_harness as harness  # noqa: E402
from xrs_harness import HOST_HAMLIB  # noqa: E402

SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
BUILD = harness.Build(".")
KVT_PORT = 21685
PLUGIN_DIR = r"C:\Receiver\Plugins"
# Given with /D=, without spaces: Wine quotes an argument with spaces, and the uninstaller's _?=
# takes the rest of its command line unquoted. An upgrade finds it again without /D=.
TOOLS_DIR = r"C:\Tools\XRS"
COMPONENTS = "kvtbridge,quillwayer,quillctl,kvt-rigctld,kvt-web,kvt-cat,xrs-sim"
# Ports of the bridges' start entries: their defaults but for kvt-web's, which shows that the
# address chosen is the one written.
BRIDGES = {"kvt-rigctld": "127.0.0.1:4532", "kvt-web": "127.0.0.1:8074", "kvt-cat": "127.0.0.1:21686"}
# A 32-bit installer in a 64-bit prefix writes into the WOW6432Node view of HKLM\Software, which
# Wine's regedit exports as HKLM\Software (Wine also shares the keys under CurrentVersion between
# the views); Windows reads each value from the view it was written to. Keys are compared without
# the view.
SETTINGS = r"HKEY_LOCAL_MACHINE\Software\XRS Plugins"
CURRENT_VERSION = r"HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion"
RUN = CURRENT_VERSION + r"\Run"
UNINSTALL = CURRENT_VERSION + r"\Uninstall\XRS Plugins"
TOOL_FILES = {"quillctl.exe", "kvt-rigctld.exe", "kvt-web.exe", "kvt-web-NOTICES.txt", "kvt-cat.exe",
              "xrs-sim.exe", "README.txt", "LICENSE.txt", "KVTBridge.ini.example",
              "KVTBridge-INSTALL.txt", "shared_block.h", "MERVO-XRS-quillwayer-INSTALL.txt",
              "uninstall.exe"}
# What Wine itself changes in a prefix while programs run, whatever they are: the registry's own
# record of the devices, video modes, services, fonts and windows it saw, and the time zone and
# performance data it refreshes.
WINE_OWN_KEYS = re.compile(
    r"^\[(HKEY_LOCAL_MACHINE\\(HARDWARE|System\\CurrentControlSet\\(Control\\(Class|DeviceClasses|"
    r"Video|TimeZoneInformation|ServiceCurrent)|Enum|Hardware Profiles|"
    r"Services\\(SharedAccess|Tcpip|NetBT))|"
    r"Software\\(Wow6432Node\\)?Microsoft\\Windows NT\\CurrentVersion\\(Fonts|Perflib))|"
    r"HKEY_CURRENT_USER\\(Software\\Wine|Volatile Environment)|"
    r"HKEY_DYN_DATA|HKEY_PERFORMANCE_DATA)", re.I)


class WinePrefix:
    """A new Wine prefix in a folder of its own, for this test alone."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "prefix")
        self.env = BUILD.environment()
        self.env["WINEPREFIX"] = self.path
        # Nothing outside the prefix: no menu entries or file associations on this machine.
        self.env["WINEDLLOVERRIDES"] = self.env.get("WINEDLLOVERRIDES", "") + ",winemenubuilder.exe="
        self.env.pop("WINESERVER", None)
        self.idle = BUILD.timeout

    def run(self, *argv):
        """A command with this prefix's environment, run to its end: (exit status, output)."""
        done = harness.run(list(argv), env=self.env, idle=self.idle)
        return done.returncode, done.output

    def wine(self, *argv):
        return self.run("wine", *argv)

    def settle(self):
        """Waits until every program of the prefix has ended and its server with them (the
        uninstaller goes on in a copy of itself after the one started has returned)."""
        self.run("wineserver", "-w")

    def unix(self, path):
        """The Linux path of a C:\\ path."""
        assert path[:3].upper() == "C:\\"
        return os.path.join(self.path, "drive_c", *path[3:].split("\\"))

    def files(self):
        """Every file and folder under drive_c: path -> SHA-256 (files) or "folder"."""
        found = {}
        root = os.path.join(self.path, "drive_c")
        for top, dirs, names in os.walk(root):
            for name in dirs:
                found[os.path.relpath(os.path.join(top, name), root)] = "folder"
            for name in names:
                full = os.path.join(top, name)
                if os.path.islink(full):
                    found[os.path.relpath(full, root)] = "link " + os.readlink(full)
                else:
                    with open(full, "rb") as f:
                        found[os.path.relpath(full, root)] = hashlib.sha256(f.read()).hexdigest()
        return found

    def registry(self, folder, name):
        """The whole registry, as regedit exports it: key -> {value line, ...}, without the keys
        whose changes are Wine's own."""
        out = os.path.join(folder, name + ".reg")
        status, output = self.wine("regedit", "/E", out)
        assert status == 0 and os.path.exists(out), output
        with open(out, "rb") as f:
            text = f.read().decode("utf-16")
        keys, key = {}, None
        for line in text.replace("\\\r\n  ", "").splitlines():
            if line.startswith("["):
                key = None if WINE_OWN_KEYS.match(line) else line
                if key:
                    keys[key] = set()
            elif key and line:
                keys[key].add(line)
        return keys

# The uninstaller's copy of itself and its folder are removed at Windows' next start; Wine's
# restart removes the file but leaves the folder, empty.
WINE_KEEPS_FOLDER = re.compile(r"users/[^/]+/Temp/~nsu\d*\.tmp$")


def added(before, after):
    """What `after` holds that `before` does not: {key: {value line}} (a new key with no values
    as an empty set)."""
    return {k.replace("\\Software\\Wow6432Node\\", "\\Software\\"): v - before.get(k, set())
            for k, v in after.items() if k not in before or v - before[k]}


def differences(before, after):
    """Keys and values in one registry snapshot and not the other, as text lines."""
    lines = []
    for key in sorted(set(before) | set(after)):
        for value in sorted(before.get(key, set()) ^ after.get(key, set())):
            lines.append("%s %s %s" % ("-" if value in before.get(key, set()) else "+", key, value))
        if (key in before) != (key in after):
            lines.append("%s %s" % ("-" if key in before else "+", key))
    return lines


def reg_string(text):
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


class InstallerUnderWine(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        if not BUILD.windows:
            self.skipTest("the installer is a Windows program: it runs in the win32 build, under Wine")
        harness.require_wine_display(self, True)
        if not HOST_HAMLIB.present():
            self.fail(HOST_HAMLIB.missing_message())
        self.folder = tempfile.mkdtemp(prefix="xrs-installer-test.")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.setup_exe = os.path.join(self.folder, "setup.exe")
        manifest = os.path.join(BUILD.bin, "..", "release-manifest.json")
        subprocess.run([sys.executable, os.path.join(SOURCE, "packaging", "package.py"), "installer",
                        manifest, SOURCE, self.setup_exe, "--commit", "test"], check=True)
        with open(manifest, encoding="utf-8") as f:
            self.manifest = json.load(f)
        self.prefix = WinePrefix(self.folder)
        self.addCleanup(self.prefix.run, "wineserver", "-k")
        status, output = self.prefix.run("wineboot", "-i")
        self.assertEqual(0, status, output)
        self.prefix.settle()
        # The receiver application's folder, and the folder the administrator installs the
        # tools under.
        os.makedirs(self.prefix.unix(PLUGIN_DIR))
        os.makedirs(os.path.dirname(self.prefix.unix(TOOLS_DIR)))

    def setup(self, *parameters):
        return self.prefix.wine(self.setup_exe, "/S", *parameters)

    def built(self, name):
        """The bytes of a file of the build, by its installed name."""
        for item in self.manifest["plugins"] + self.manifest["tools"]:
            if os.path.basename(item["file"]) == name:
                with open(item["file"], "rb") as f:
                    return f.read()
        raise KeyError(name)

    def installed(self, path):
        with open(self.prefix.unix(path), "rb") as f:
            return f.read()

    def test_install_run_upgrade_uninstall(self):
        prefix = self.prefix
        files_before = prefix.files()
        registry_before = prefix.registry(self.folder, "before")

        with self.subTest("refused parameters change nothing"):
            for parameters, code, message in [
                    (["/COMPONENTS=kvtbridge,radio", "/PLUGINDIR=" + PLUGIN_DIR], 3, "Unknown name radio"),
                    (["/PLUGINDIR=" + PLUGIN_DIR, "/RIGCTLD=127.0.0.1:65536"], 3, "not an IPv4 address"),
                    (["/PLUGINDIR=" + PLUGIN_DIR, "/ACCESS=local", "/ALLOW=10.0.0.0/8"], 3,
                     "/ACCESS=network"),
                    (["/PLUGINDIR=" + PLUGIN_DIR, "/PLUGINFOLDER=C:\\"], 3,
                     "Unknown parameter /PLUGINFOLDER"),
                    (["/PLUGINDIR=C:\\Nowhere"], 4, "does not exist"),
                    ([], 4, "No plug-in folder given")]:
                status, output = self.setup(*parameters)
                self.assertEqual((code, True), (status, message in output), (parameters, output))
            self.assertEqual(files_before, prefix.files())

        autostart = ",".join(BRIDGES)
        status, output = self.setup("/COMPONENTS=" + COMPONENTS, "/PLUGINDIR=" + PLUGIN_DIR,
                                    "/AUTOSTART=" + autostart, "/WEB=" + BRIDGES["kvt-web"],
                                    "/D=" + TOOLS_DIR)
        self.assertEqual(0, status, output)

        with self.subTest("the files installed"):
            self.assertEqual(TOOL_FILES, set(os.listdir(prefix.unix(TOOLS_DIR))))
            self.assertEqual({"KVTBridge.dll", "MERVO-XRS-quillwayer.xrs", "KVTBridge.ini"},
                             set(os.listdir(prefix.unix(PLUGIN_DIR))))
            for name in ("KVTBridge.dll", "MERVO-XRS-quillwayer.xrs"):
                self.assertEqual(self.built(name), self.installed(PLUGIN_DIR + "\\" + name), name)
            for name in ("xrs-sim.exe", "quillctl.exe", "kvt-rigctld.exe", "kvt-web.exe", "kvt-cat.exe"):
                self.assertEqual(self.built(name), self.installed(TOOLS_DIR + "\\" + name), name)
            ini = self.installed(PLUGIN_DIR + "\\KVTBridge.ini").decode()
            self.assertIn("\r\nlisten = 127.0.0.1\r\n", ini)
            self.assertNotIn("allow", ini)

        registry_installed = prefix.registry(self.folder, "installed")
        new = added(registry_before, registry_installed)
        with self.subTest("the registry values written"):
            tool = reg_string(TOOLS_DIR)[:-1]
            run = {'"XRS %s"=%s' % (name, reg_string('"%s\\%s.exe" --listen %s --port %s' % (
                (TOOLS_DIR, name) + tuple(address.split(":"))))) for name, address in BRIDGES.items()}
            expected = {
                "[%s]" % RUN: run,
                "[%s]" % SETTINGS: {'"InstallDir"=%s"' % tool, '"PluginDir"=%s' % reg_string(PLUGIN_DIR)} |
                {'"%s"=%s' % (name, reg_string(address)) for name, address in BRIDGES.items()},
                "[%s]" % UNINSTALL: {
                    '"DisplayName"="XRS Plugins %s (KVTBridge, MERVO-XRS-quillwayer, tools)"'
                    % self.manifest["project_version"],
                    '"DisplayVersion"="%s"' % self.manifest["project_version"],
                    '"InstallLocation"=%s"' % tool,
                    '"UninstallString"=%s' % reg_string('"%s\\uninstall.exe"' % TOOLS_DIR),
                    '"QuietUninstallString"=%s' % reg_string('"%s\\uninstall.exe" /S' % TOOLS_DIR),
                    '"NoModify"=dword:00000001', '"NoRepair"=dword:00000001'},
            }
            self.assertEqual([], differences(expected, new))

        self.run_installed_programs(run_entries=new.get("[%s]" % RUN, set()))

        with self.subTest("an upgrade keeps a changed KVTBridge.ini, and what was chosen"):
            ini_path = prefix.unix(PLUGIN_DIR + "\\KVTBridge.ini")
            with open(ini_path, "ab") as f:
                f.write(b"idle_timeout = 600\r\n")
            changed = self.installed(PLUGIN_DIR + "\\KVTBridge.ini")
            # No plug-in folder, components or start entries given: those of the installation.
            status, output = self.setup("/ACCESS=network")
            self.assertEqual(0, status, output)
            self.assertEqual(changed, self.installed(PLUGIN_DIR + "\\KVTBridge.ini"))
            self.assertEqual(TOOL_FILES, set(os.listdir(prefix.unix(TOOLS_DIR))))
            self.assertEqual([], differences(registry_installed, prefix.registry(self.folder, "upgraded")))

        status, output = prefix.wine(prefix.unix(TOOLS_DIR + "\\uninstall.exe"), "/S", "/REMOVESETTINGS=yes")
        self.assertEqual(0, status, output)
        # The uninstaller runs on in a copy of itself in the temporary folder, which Windows
        # removes at its next start: wait for the copy, then start Wine's Windows again.
        prefix.settle()
        self.assertEqual(0, prefix.run("wineboot", "-r")[0])
        prefix.settle()
        with self.subTest("the uninstaller leaves the prefix as it was"):
            after = prefix.files()
            changes = ["%s %s" % ("-" if path in files_before else "+", path)
                       for path in sorted(set(files_before) ^ set(after))
                       if not WINE_KEEPS_FOLDER.match(path)]
            changes += ["changed %s" % path for path in sorted(set(files_before) & set(after))
                        if files_before[path] != after[path]]
            changes += differences(registry_before, prefix.registry(self.folder, "after"))
            self.assertEqual([], changes)

    def run_installed_programs(self, run_entries):
        """xrs-sim.exe with the installed plug-ins, each bridge by its start entry, and a setup
        and an uninstaller that find the plug-ins loaded."""
        prefix = self.prefix
        sim = harness.Child(["wine", prefix.unix(TOOLS_DIR + "\\xrs-sim.exe"), "--close-about",
                             PLUGIN_DIR + "\\KVTBridge.dll", PLUGIN_DIR + "\\MERVO-XRS-quillwayer.xrs"],
                            cwd=self.folder, env=prefix.env, idle=prefix.idle)
        self.addCleanup(sim.kill)
        sim.ready("xrs-sim: running", "the installed xrs-sim")
        with self.subTest("the installed xrs-sim serves the installed plug-ins"):
            self.assertTrue(sim.wait_for_port(KVT_PORT), sim.output[-3000:])
            self.assertEqual("G33DDC\n", harness.ask_once(KVT_PORT, "GET RECEIVER", BUILD.timeout))
            self.assertIn("MERVO-XRS-quillwayer", sim.output)

        with self.subTest("each bridge starts from its start entry"):
            for entry in sorted(run_entries):
                name, command = re.match(r'"XRS ([\w-]+)"="\\"(.+)"$', entry).groups()
                program, arguments = command.split('\\" ', 1)
                bridge = harness.Child(["wine", program.replace("\\\\", "\\")] + arguments.split(),
                                       cwd=self.folder, env=prefix.env, idle=prefix.idle)
                self.addCleanup(bridge.kill)
                port = int(BRIDGES[name].split(":")[1])
                self.assertTrue(bridge.wait_for_port(port), bridge.output[-2000:])
                if name == "kvt-rigctld":
                    done = subprocess.run(HOST_HAMLIB.argv("rigctl", "-m", "2", "-r", BRIDGES[name],
                                                           "F", "7100000", "f"),
                                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                          timeout=BUILD.timeout)
                    self.assertEqual((0, "7100000"), (done.returncode, done.stdout.decode().split()[-1]),
                                     done.stdout)
                bridge.stop(signum=15)

        with self.subTest("a plug-in in use: the message, its exit code, and nothing changed"):
            # Only the installation's folders: the running plug-in writes its logs meanwhile.
            def installation():
                return {path: digest for path, digest in prefix.files().items()
                        if path.startswith(("Receiver", "Tools"))}
            files = installation()
            status, output = self.setup("/PLUGINDIR=" + PLUGIN_DIR)
            self.assertEqual(5, status, output)
            self.assertIn(PLUGIN_DIR + "\\KVTBridge.dll is in use", output)
            self.assertEqual(files, installation())
            # The uninstaller run in place (_?=), which returns its exit code.
            status, output = prefix.wine(prefix.unix(TOOLS_DIR + "\\uninstall.exe"), "/S",
                                         "_?=" + TOOLS_DIR)
            self.assertEqual(5, status, output)
            self.assertIn(PLUGIN_DIR + "\\KVTBridge.dll is in use", output)
            self.assertEqual(files, installation())
        sim.stop(quit_line="quit")


def main():
    global BUILD
    options, BUILD = harness.driver_options(sys.modules[__name__])
    harness.run_cases(sys.modules[__name__], options)


if __name__ == "__main__":
    main()
