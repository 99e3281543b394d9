#!/usr/bin/env python3
"""The Debian package of the tools, as `cmake --build --preset linux --target package` writes it:
its control fields, that it holds every program of the build with the plug-ins beside them, the
guides and kvt-hub's systemd user unit, and that the programs run from where the package puts them
(xrs-sim through its link in /usr/bin finds the plug-ins in its own folder).

Usage: check_linux_package.py CPACK_CONFIG BIN_DIR
"""
import glob
import os
import subprocess
import sys
import tempfile


def fail(message):
    print("check_linux_package: " + message)
    sys.exit(1)


def main():
    config, bin_dir = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as work:
        subprocess.run(["cpack", "--config", config, "-B", work], check=True,
                       stdout=subprocess.DEVNULL)
        debs = glob.glob(os.path.join(work, "*.deb"))
        if len(debs) != 1:
            fail("cpack wrote %r, not one .deb" % debs)
        deb = debs[0]
        fields = {}
        for line in subprocess.run(["dpkg-deb", "-f", deb], check=True, capture_output=True,
                                   text=True).stdout.splitlines():
            if ":" in line and not line.startswith(" "):
                key, value = line.split(":", 1)
                fields[key] = value.strip()
        for key, want in (("Package", "xrs-tools"), ("Architecture", "i386")):
            if fields.get(key) != want:
                fail("%s is %r, not %r" % (key, fields.get(key), want))
        if "libc6" not in fields.get("Depends", ""):
            fail("Depends names no C library: %r" % fields.get("Depends"))

        root = os.path.join(work, "root")
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        programs = sorted(name for name in os.listdir(bin_dir)
                          if os.access(os.path.join(bin_dir, name), os.X_OK)
                          and name in ("xrs-sim", "quillctl", "kvt-rigctld", "kvt-cat", "kvt-web",
                                       "kvt-follow", "kvt-hub", "kvt-scan"))
        for name in programs:
            link = os.path.join(root, "usr/bin", name)
            if os.readlink(link) != "../lib/xrs-tools/" + name:
                fail("usr/bin/%s is not a link to ../lib/xrs-tools/%s" % (name, name))
            usage = subprocess.run([link, "--help"], capture_output=True, text=True)
            if usage.returncode != 0 or not usage.stdout.startswith("usage: " + name):
                fail("%s --help from the package: status %d, %r" %
                     (name, usage.returncode, usage.stdout[:80]))
        for path in ("usr/lib/xrs-tools/KVTBridge.so", "usr/lib/xrs-tools/MERVO-XRS-quillwayer.so",
                     "usr/share/doc/xrs-tools/README.md", "usr/share/doc/xrs-tools/kvt-hub.md",
                     "usr/share/doc/xrs-tools/kvt-hub.ini.example", "usr/share/doc/xrs-tools/copyright"):
            if not os.path.isfile(os.path.join(root, path)):
                fail("the package has no " + path)
        with open(os.path.join(root, "usr/lib/systemd/user/kvt-hub.service")) as unit:
            if "ExecStart=/usr/bin/kvt-hub\n" not in unit.read():
                fail("kvt-hub.service does not start /usr/bin/kvt-hub")

        # Loaded and stopped at once: its input is closed. KVTBridge's port is the test
        # namespace's own.
        sim = subprocess.run([os.path.join(root, "usr/bin/xrs-sim")], stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=120)
        plugin_dir = os.path.join(root, "usr/lib/xrs-tools")
        for plugin in ("KVTBridge.so", "MERVO-XRS-quillwayer.so"):
            if "loaded %s/%s" % (plugin_dir, plugin) not in sim.stdout + sim.stderr:
                fail("xrs-sim from the package did not load its %s:\n%s%s" %
                     (plugin, sim.stdout, sim.stderr))
    print("check_linux_package: the package holds %d programs, the plug-ins, the guides and the unit"
          % len(programs))


if __name__ == "__main__":
    main()
