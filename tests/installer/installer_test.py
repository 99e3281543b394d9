#!/usr/bin/env python3
"""The Windows installer under Wine, in a Wine prefix of its own, one step after the other.

The installer is built from the win32 build's files with the release's own step
(packaging/package.py installer, the NSIS script scripts/release uses). Then, in a new prefix:
parameters it must refuse; a silent install of every component into a "receiver application"
folder, checked file by file, against the registry values docs/installer.md names and against the
kvt-hub.ini it writes for the bridges chosen, the guides, kvt-hub.ini.example and the Start-menu
entries; the installed xrs-sim.exe loads the installed plug-ins
and answers on port 21685, and kvt-hub.exe, started from its start-at-logon command line, runs the
bridges chosen (its kvt-rigctld answers Hamlib's rigctl); a setup run while the plug-ins are loaded,
or while kvt-hub runs, stops with its message and exit code and changes nothing; an upgrade keeps a
changed KVTBridge.ini and kvt-hub.ini and, with /STARTHUB=yes, starts kvt-hub; the uninstaller leaves the prefix's files and registry as
they were before. Then, in another prefix, an upgrade from the previous version's installer (its
script from this repository's history, built over the same files), whose start entries, one per
bridge, become kvt-hub's one with their addresses in kvt-hub.ini.

Usage: installer_test.py --bin DIR [--windows] [TestClass.test_name ...]
"""
import configparser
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
sys.path.insert(0, os.path.join(HERE, "..", "..", "packaging"))
import guides  # noqa: E402
from xrs_harness import HOST_HAMLIB  # noqa: E402

SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
BUILD = harness.Build(".")
KVT_PORT = 21685
PLUGIN_DIR = r"C:\Receiver\Plugins"
# Given with /D=, without spaces: Wine quotes an argument with spaces, and the uninstaller's _?=
# takes the rest of its command line unquoted. An upgrade finds it again without /D=.
TOOLS_DIR = r"C:\Tools\XRS"
COMPONENTS = "kvtbridge,quillwayer,quillctl,kvt-rigctld,kvt-web,kvt-cat,kvt-hub,kvt-follow,xrs-sim"
# The bridges' addresses: their defaults but for kvt-web's, which shows that the address chosen is
# the one written. kvt-hub runs the two started at logon; kvt-cat is written as not enabled.
BRIDGES = {"kvt-rigctld": "127.0.0.1:4532", "kvt-web": "127.0.0.1:8074", "kvt-cat": "127.0.0.1:21686"}
AT_LOGON = ("kvt-rigctld", "kvt-web")
SECTIONS = {"kvt-rigctld": "rigctld", "kvt-web": "web", "kvt-cat": "cat"}
# kvt-hub's settings, for every user of the computer.
HUB_DIR = r"C:\ProgramData\XRS Plugins"
HUB_INI = HUB_DIR + r"\kvt-hub.ini"
# The previous version's installer: its script as of this commit, built over this build's files.
PREVIOUS = "97ed1f3"
# A 32-bit installer in a 64-bit prefix writes into the WOW6432Node view of HKLM\Software, which
# Wine's regedit exports as HKLM\Software (Wine also shares the keys under CurrentVersion between
# the views); Windows reads each value from the view it was written to. Keys are compared without
# the view.
SETTINGS = r"HKEY_LOCAL_MACHINE\Software\XRS Plugins"
CURRENT_VERSION = r"HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion"
RUN = CURRENT_VERSION + r"\Run"
UNINSTALL = CURRENT_VERSION + r"\Uninstall\XRS Plugins"
TOOL_FILES = {"quillctl.exe", "kvt-rigctld.exe", "kvt-web.exe", "kvt-web-NOTICES.txt", "kvt-cat.exe",
              "kvt-hub.exe", "kvt-hub-NOTICES.txt", "kvt-follow.exe", "kvt-follow-NOTICES.txt",
              "xrs-sim.exe", "README.txt", "LICENSE.txt", "KVTBridge.ini.example",
              "KVTBridge-INSTALL.txt", "shared_block.h", "MERVO-XRS-quillwayer-INSTALL.txt",
              "uninstall.exe", "kvt-hub.ini.example", "guides"}
# kvt-hub's Start-menu entries, for every user, and what each starts.
START_MENU = r"C:\ProgramData\Microsoft\Windows\Start Menu\Programs\XRS Plugins"
START_ENTRIES = {"kvt-hub.lnk": TOOLS_DIR + r"\kvt-hub.exe",
                 "kvt-hub guide.lnk": TOOLS_DIR + r"\guides\kvt-hub.txt"}
# What Wine itself changes in a prefix while programs run, whatever they are: the registry's own
# record of the devices, video modes, services, fonts and windows it saw (the user's also under
# HKEY_USERS\<the user's SID>), and the time zone and performance data it refreshes.
WINE_OWN_KEYS = re.compile(
    r"^\[(HKEY_LOCAL_MACHINE\\(HARDWARE|System\\CurrentControlSet\\(Control\\(Class|DeviceClasses|"
    r"Video|TimeZoneInformation|ServiceCurrent)|Enum|Hardware Profiles|"
    r"Services\\(SharedAccess|Tcpip|NetBT))|"
    r"Software\\(Wow6432Node\\)?Microsoft\\Windows NT\\CurrentVersion\\(Fonts|Perflib))|"
    r"(HKEY_CURRENT_USER|HKEY_USERS\\S-[-\d]+)\\(Software\\Wine|Volatile Environment)|"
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


def hub_settings(text):
    """kvt-hub.ini's text as {section: {key: value}}."""
    parser = configparser.ConfigParser(interpolation=None)
    parser.read_string(text)
    return {name: dict(parser[name]) for name in parser.sections()}


def chosen_bridges(bridges, at_logon):
    """What kvt-hub.ini says of each bridge: {section: (enabled, listen, port)}."""
    return {SECTIONS[name]: ("yes" if name in at_logon else "no",) + tuple(address.split(":"))
            for name, address in bridges.items()}


def bridges_in(settings):
    return {section: (keys.get("enabled"), keys.get("listen"), keys.get("port"))
            for section, keys in settings.items() if section in SECTIONS.values()}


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

    def setup(self, *parameters, exe=None):
        return self.prefix.wine(exe or self.setup_exe, "/S", *parameters)

    def previous_setup(self):
        """The previous version's installer: its script from the history, over this build's
        files (whose names it uses)."""
        script = os.path.join(self.folder, "previous.nsi")
        try:
            shown = subprocess.run(["git", "-C", SOURCE, "show",
                                    PREVIOUS + ":packaging/installer/XRS-Plugins.nsi"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        except OSError as error:
            shown = subprocess.CompletedProcess([], 1, b"", str(error).encode())
        if shown.returncode != 0:
            self.skipTest("the previous installer's script comes from the repository's history, "
                          "which this source tree does not have (an exported one, such as "
                          "scripts/release --check builds): " + shown.stderr.decode(errors="replace"))
        with open(script, "wb") as f:
            f.write(shown.stdout)
        exe = os.path.join(self.folder, "previous-setup.exe")
        subprocess.run([sys.executable, os.path.join(SOURCE, "packaging", "package.py"), "installer",
                        os.path.join(BUILD.bin, "..", "release-manifest.json"), SOURCE, exe,
                        "--commit", "test", "--script", script], check=True)
        return exe

    def hub_ini(self):
        return self.installed(HUB_INI).decode()

    def uninstall_leaves_prefix_as(self, files_before, registry_before):
        """Uninstalls with the settings and checks that drive_c and the registry are as before."""
        prefix = self.prefix
        status, output = prefix.wine(prefix.unix(TOOLS_DIR + "\\uninstall.exe"), "/S",
                                     "/REMOVESETTINGS=yes")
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
                    (["/PLUGINDIR=" + PLUGIN_DIR, "/STARTHUB=maybe"], 3, "/STARTHUB=maybe: yes or no"),
                    (["/PLUGINDIR=C:\\Nowhere"], 4, "does not exist"),
                    ([], 4, "No plug-in folder given")]:
                status, output = self.setup(*parameters)
                self.assertEqual((code, True), (status, message in output), (parameters, output))
            self.assertEqual(files_before, prefix.files())

        # A user made kvt-hub's folder before the administrator installed, open to everyone
        # (%ProgramData% lets users make folders), with settings of their own: the setup must take
        # the folder back, and neither take nor keep what the user wrote.
        hub_folder = prefix.unix(HUB_DIR)
        os.makedirs(hub_folder)
        os.chmod(hub_folder, 0o777)
        planted = ("[kvtbridge]\r\naddress = 10.9.9.9:21685\r\n"
                   "[rigctld]\r\nlisten = 0.0.0.0\r\nport = 4532\r\n")
        with open(prefix.unix(HUB_INI), "w", newline="") as f:
            f.write(planted)
        os.chmod(prefix.unix(HUB_INI), 0o666)
        status, output = self.setup("/COMPONENTS=" + COMPONENTS, "/PLUGINDIR=" + PLUGIN_DIR,
                                    "/AUTOSTART=" + ",".join(AT_LOGON), "/WEB=" + BRIDGES["kvt-web"],
                                    "/D=" + TOOLS_DIR)
        self.assertEqual(0, status, output)
        self.assertIn("set aside as kvt-hub.ini.replaced", output)
        # Silent and without /STARTHUB=yes, the setup starts no kvt-hub: the one started from its
        # start entry below would otherwise be a second start, which ends at once.

        with self.subTest("the files installed"):
            self.assertEqual(TOOL_FILES, set(os.listdir(prefix.unix(TOOLS_DIR))))
            self.assertEqual({"KVTBridge.dll", "MERVO-XRS-quillwayer.xrs", "KVTBridge.ini"},
                             set(os.listdir(prefix.unix(PLUGIN_DIR))))
            for name in ("KVTBridge.dll", "MERVO-XRS-quillwayer.xrs"):
                self.assertEqual(self.built(name), self.installed(PLUGIN_DIR + "\\" + name), name)
            for name in ("xrs-sim.exe", "quillctl.exe", "kvt-rigctld.exe", "kvt-web.exe", "kvt-cat.exe",
                         "kvt-hub.exe", "kvt-follow.exe"):
                self.assertEqual(self.built(name), self.installed(TOOLS_DIR + "\\" + name), name)
            ini = self.installed(PLUGIN_DIR + "\\KVTBridge.ini").decode()
            self.assertIn("\r\nlisten = 127.0.0.1\r\n", ini)
            self.assertNotIn("allow", ini)

        with self.subTest("the guides and kvt-hub.ini.example beside the tools, and kvt-hub.ini names them"):
            expected = guides.guides(SOURCE)
            self.assertIn("kvt-hub.txt", expected)
            self.assertEqual(set(expected), set(os.listdir(prefix.unix(TOOLS_DIR + "\\guides"))))
            for name, data in expected.items():
                self.assertEqual(data, self.installed(TOOLS_DIR + "\\guides\\" + name), name)
            with open(os.path.join(SOURCE, "packaging", "kvt-hub.ini.example"), encoding="utf-8") as f:
                example = f.read().replace("\n", "\r\n").encode()
            self.assertEqual(example, self.installed(TOOLS_DIR + "\\kvt-hub.ini.example"))
            header = self.hub_ini().split("[kvtbridge]")[0]
            for named in (TOOLS_DIR + "\\guides\\kvt-hub.txt", TOOLS_DIR + "\\kvt-hub.ini.example"):
                self.assertIn(named, header)

        with self.subTest("kvt-hub's Start-menu entries, for every user"):
            self.assertEqual(set(START_ENTRIES), set(os.listdir(prefix.unix(START_MENU))))
            for name, target in START_ENTRIES.items():
                link = self.installed(START_MENU + "\\" + name)
                # A shell link: its header's size and class, and the target's path in it (as the
                # system's code page or as UTF-16 text).
                self.assertEqual(b"\x4c\x00\x00\x00\x01\x14\x02\x00", link[:8], name)
                self.assertTrue(target.encode() in link or target.encode("utf-16-le") in link,
                                (name, target))

        with self.subTest("kvt-hub.ini holds the bridges chosen, and only administrators change it"):
            settings = hub_settings(self.hub_ini())
            self.assertEqual(chosen_bridges(BRIDGES, AT_LOGON), bridges_in(settings))
            self.assertEqual({"address": "127.0.0.1:21685"}, settings["kvtbridge"])
            self.assertEqual({"enabled": "no"}, settings["follow"])
            self.assertEqual({"kvt-hub.ini", "kvt-hub.ini.replaced"}, set(os.listdir(hub_folder)))
            self.assertEqual(planted, self.installed(HUB_INI + ".replaced").decode())
            # Wine keeps no access lists: it maps the one set onto the Unix mode, whose "others"
            # are every user but the owner. Users may read, and no longer write.
            for path in (hub_folder, prefix.unix(HUB_INI)):
                mode = os.stat(path).st_mode
                self.assertEqual((0o004, 0), (mode & 0o004, mode & 0o002), (path, oct(mode)))

        registry_installed = prefix.registry(self.folder, "installed")
        new = added(registry_before, registry_installed)
        with self.subTest("the registry values written"):
            tool = reg_string(TOOLS_DIR)[:-1]
            expected = {
                "[%s]" % RUN: {'"XRS kvt-hub"=%s' % reg_string('"%s\\kvt-hub.exe"' % TOOLS_DIR)},
                "[%s]" % SETTINGS: {'"InstallDir"=%s"' % tool, '"PluginDir"=%s' % reg_string(PLUGIN_DIR),
                                    '"Components"=%s' % reg_string(COMPONENTS)},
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

        with self.subTest("an upgrade keeps a changed KVTBridge.ini and kvt-hub.ini, and what was chosen"):
            ini_path = prefix.unix(PLUGIN_DIR + "\\KVTBridge.ini")
            with open(ini_path, "ab") as f:
                f.write(b"idle_timeout = 600\r\n")
            changed = self.installed(PLUGIN_DIR + "\\KVTBridge.ini")
            # The operator's own settings in kvt-hub.ini, in a section the setup writes and in one
            # it only writes when new.
            hub_text = self.hub_ini().replace("[rigctld]\r\n", "[rigctld]\r\nallow = 192.168.1.0/24\r\n", 1)
            self.assertEqual("192.168.1.0/24", hub_settings(hub_text)["rigctld"]["allow"])
            hub_text = hub_text.replace("[follow]\r\n", "[follow]\r\nsource = rigctld 127.0.0.1:4534\r\n", 1)
            self.assertEqual("rigctld 127.0.0.1:4534", hub_settings(hub_text)["follow"]["source"])
            with open(prefix.unix(HUB_INI), "w", newline="") as f:
                f.write(hub_text)
            # No plug-in folder, components or start entries given: those of the installation.
            # /STARTHUB=yes: kvt-hub runs once the setup is done, with the bridges of kvt-hub.ini
            # (the web bridge's: the allow line added above keeps the rigctld bridge stopped).
            web_port = int(BRIDGES["kvt-web"].split(":")[1])
            self.assertFalse(harness.port_taken(web_port))
            # The prefix's server ends a moment after its last program (kvt-hub, killed above): a
            # setup started meanwhile can meet it closing. Wait for its end; the setup starts another.
            prefix.settle()
            status, output = self.setup("/ACCESS=network", "/STARTHUB=yes")
            self.assertEqual(0, status, output)
            # Started through Explorer, which hands it to no one here: its port says it runs.
            self.assertTrue(harness.poll_until(lambda: harness.port_taken(web_port), BUILD.timeout),
                            "kvt-hub did not start after the setup")
            status, output = prefix.wine("taskkill", "/IM", "kvt-hub.exe", "/F")
            self.assertEqual(0, status, output)
            self.assertTrue(harness.poll_until(lambda: not harness.port_taken(web_port), BUILD.timeout))
            self.assertEqual(changed, self.installed(PLUGIN_DIR + "\\KVTBridge.ini"))
            self.assertEqual(hub_settings(hub_text), hub_settings(self.hub_ini()))
            self.assertEqual(TOOL_FILES, set(os.listdir(prefix.unix(TOOLS_DIR))))
            self.assertEqual([], differences(registry_installed, prefix.registry(self.folder, "upgraded")))

        self.uninstall_leaves_prefix_as(files_before, registry_before)

    def test_upgrade_from_the_previous_version(self):
        """Its start entries, one per bridge (one edited by hand), become kvt-hub's one, with the
        addresses and the allow-list in kvt-hub.ini; the uninstaller then leaves nothing."""
        prefix = self.prefix
        previous = self.previous_setup()
        files_before = prefix.files()
        registry_before = prefix.registry(self.folder, "before")
        status, output = self.setup("/COMPONENTS=kvtbridge,kvt-rigctld,kvt-web,kvt-cat",
                                    "/PLUGINDIR=" + PLUGIN_DIR, "/AUTOSTART=kvt-rigctld,kvt-cat",
                                    "/RIGCTLD=127.0.0.1:4540", "/CAT=0.0.0.0:21690", "/D=" + TOOLS_DIR,
                                    exe=previous)
        self.assertEqual(0, status, output)
        old_run = prefix.registry(self.folder, "previous")["[%s]" % RUN]
        self.assertEqual({'"XRS kvt-rigctld"', '"XRS kvt-cat"'},
                         {line.split("=")[0] for line in old_run if line.startswith('"XRS ')})
        # As the previous guide told administrators: who may connect, added to the entry by hand.
        status, output = prefix.wine("reg", "add", "HKLM\\" + RUN.split("\\", 1)[1], "/v", "XRS kvt-cat",
                                     "/d", '"%s\\kvt-cat.exe" --listen 0.0.0.0 --port 21690 --allow '
                                     '192.168.7.0/24 --read-only' % TOOLS_DIR, "/f")
        self.assertEqual(0, status, output)

        status, output = self.setup()
        self.assertEqual(0, status, output)
        registry = prefix.registry(self.folder, "upgraded")
        with self.subTest("the start entries become kvt-hub's one"):
            self.assertEqual({'"XRS kvt-hub"=%s' % reg_string('"%s\\kvt-hub.exe"' % TOOLS_DIR)},
                             {line for line in added(registry_before, registry).get("[%s]" % RUN, set())})
            self.assertEqual({'"InstallDir"', '"PluginDir"', '"Components"'},
                             {line.split("=")[0] for line in registry["[%s]" % SETTINGS]})
        with self.subTest("the addresses, the allow-list and read-only in kvt-hub.ini"):
            settings = hub_settings(self.hub_ini())
            self.assertEqual({"rigctld": ("yes", "127.0.0.1", "4540"), "cat": ("yes", "0.0.0.0", "21690"),
                              "web": ("no", "127.0.0.1", "8073")}, bridges_in(settings))
            self.assertEqual(("192.168.7.0/24", "yes"),
                             (settings["cat"]["allow"], settings["cat"]["read-only"]))
            self.assertEqual((None, "no"),
                             (settings["rigctld"].get("allow"), settings["rigctld"]["read-only"]))
        with self.subTest("the components it had, and the new ones"):
            self.assertEqual({"kvt-rigctld.exe", "kvt-web.exe", "kvt-web-NOTICES.txt", "kvt-cat.exe",
                              "kvt-hub.exe", "kvt-hub-NOTICES.txt", "kvt-follow.exe",
                              "kvt-follow-NOTICES.txt", "README.txt", "LICENSE.txt",
                              "KVTBridge.ini.example", "KVTBridge-INSTALL.txt", "uninstall.exe",
                              "kvt-hub.ini.example", "guides"},
                             set(os.listdir(prefix.unix(TOOLS_DIR))))

        self.uninstall_leaves_prefix_as(files_before, registry_before)

    def run_installed_programs(self, run_entries):
        """xrs-sim.exe with the installed plug-ins, kvt-hub by its start entry, and a setup and an
        uninstaller that find the plug-ins loaded, then kvt-hub running."""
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

        with self.subTest("kvt-hub starts from its start entry, with the bridges chosen"):
            (entry,) = run_entries
            command = re.match(r'"XRS kvt-hub"="\\"(.+)\\""$', entry).group(1)
            hub = harness.Child(["wine", command.replace("\\\\", "\\")], cwd=self.folder,
                                env=prefix.env, idle=prefix.idle)
            self.addCleanup(hub.kill)
            # It starts the bridges in the order of its file: kvt-cat's, not enabled, before the web's.
            for section in ("rigctld", "web"):
                hub.ready("kvt-hub: %s bridge listening on" % section, "the installed kvt-hub")
            self.assertNotIn("cat bridge listening", hub.output)
            self.assertTrue(hub.wait_for_port(int(BRIDGES["kvt-web"].split(":")[1])), hub.output[-2000:])
            done = subprocess.run(HOST_HAMLIB.argv("rigctl", "-m", "2", "-r", BRIDGES["kvt-rigctld"],
                                                   "F", "7100000", "f"),
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=BUILD.timeout)
            self.assertEqual((0, "7100000"), (done.returncode, done.stdout.decode().split()[-1]),
                             done.stdout)

        # Only the installation's folders: the running plug-in and kvt-hub write their logs meanwhile.
        def installation():
            return {path: digest for path, digest in prefix.files().items()
                    if path.startswith(("Receiver", "Tools", "ProgramData"))}

        def refused(message):
            files = installation()
            status, output = self.setup("/PLUGINDIR=" + PLUGIN_DIR)
            self.assertEqual(5, status, output)
            self.assertIn(message, output)
            self.assertEqual(files, installation())
            # The uninstaller run in place (_?=), which returns its exit code.
            status, output = prefix.wine(prefix.unix(TOOLS_DIR + "\\uninstall.exe"), "/S",
                                         "_?=" + TOOLS_DIR)
            self.assertEqual(5, status, output)
            self.assertIn(message, output)
            self.assertEqual(files, installation())

        with self.subTest("a plug-in in use: the message, its exit code, and nothing changed"):
            refused(PLUGIN_DIR + "\\KVTBridge.dll is in use")
        sim.stop(quit_line="quit")
        with self.subTest("kvt-hub running: the message, its exit code, and nothing changed"):
            refused(TOOLS_DIR + "\\kvt-hub.exe is running")
        hub.kill()


if __name__ == "__main__":
    harness.main(__name__)
