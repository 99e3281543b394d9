#!/usr/bin/env python3
"""The release's packaging steps, run by scripts/release on a win32 build made with XRS_RELEASE.

  split MANIFEST               strips every plug-in and tool in place, keeping its debug information
                               in FILE.debug beside it, linked by a .gnu_debuglink section
  pack MANIFEST SOURCE DIST    writes the zips, the installer and SHA256SUMS into DIST
  installer MANIFEST SOURCE OUT [--script NSI]   only the installer, of the build's files as
                               they are (its test; --script builds another version's script)
  verify MANIFEST DIST         unpacks DIST and checks what it holds
  compare DIST DIST            byte-for-byte comparison of two releases

MANIFEST is the build's release-manifest.json. Every file written depends only on the build's
bytes, the source files and SOURCE_DATE_EPOCH: zip entries are sorted, with the commit's time and
fixed modes.
"""
import argparse
import glob
import hashlib
import io
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAM_SUFFIXES = (".dll", ".exe", ".xrs")
TOOL_DESCRIPTIONS = {
    "xrs-sim": "a simulated receiver server: loads plug-ins as the receiver application does and\n"
               "  drives them with a simulated receiver, to try a plug-in without a radio. Beside\n"
               "  KVTBridge.dll and MERVO-XRS-quillwayer.xrs it loads both; or name them:\n"
               "  xrs-sim.exe --receiver G305 KVTBridge.dll. Type \"status\", \"freq 7100000\" or\n"
               "  \"quit\" on its console; xrs-sim.exe --help lists its options.",
    "quillctl": "reads and steers a receiver through MERVO-XRS-quillwayer's shared block:\n"
                "  quillctl.exe --receiver G33DDC show; quillctl.exe --help lists its commands.",
    "kvt-web": "the receiver in a web browser, live: start it beside the server once KVTBridge\n"
               "  runs and open http://127.0.0.1:8073/. For phones and tablets on the home network:\n"
               "  kvt-web.exe --listen 0.0.0.0 --allow 192.168.1.0/24 (your network). Its page is\n"
               "  built in; kvt-web-NOTICES.txt names the libraries inside it.",
    "kvt-cat": "the receiver as a Kenwood TS-2000 for CAT programs (OmniRig, loggers, contest\n"
               "  programs, Hamlib): start it beside the server once KVTBridge runs and point the\n"
               "  program at 127.0.0.1:21686, or at a virtual COM port pair connected there.",
    "kvt-follow": "keeps the receiver on a transceiver's frequency and mode, read from Hamlib's\n"
                  "  rigctld, from flrig or from a logger's radio broadcast (N1MM Logger+'s UDP\n"
                  "  format): kvt-follow.exe --udp; kvt-follow.exe --help lists its options.\n"
                  "  kvt-follow-NOTICES.txt names the libraries inside it.",
    "kvt-scan": "scans a list of channels (from CHIRP, gqrx, SDR# or SDR++) or a range and stops\n"
                "  on every signal, logging each hit: kvt-scan.exe --list FILE --hits hits.csv;\n"
                "  kvt-scan.exe --help lists its options. kvt-scan-NOTICES.txt names the\n"
                "  libraries inside it.",
    "kvt-hub": "kvt-rigctld, kvt-cat and kvt-web in one program with an icon in the notification\n"
               "  area and no console window, over one KVTBridge connection; its settings are\n"
               "  kvt-hub.ini (its menu opens them). kvt-hub-NOTICES.txt names the libraries\n"
               "  inside it.",
}
# The licences of the libraries built into a tool, which travel with it as TOOL-NOTICES.txt.
TOOL_NOTICES = {
    "kvt-web": [("cpp-httplib", "/usr/local/share/xrs/cpp-httplib/*/LICENSE"),
                ("nlohmann-json", "/usr/share/doc/nlohmann-json3-dev/copyright"),
                ("tinyxml2", "/usr/local/share/xrs/tinyxml2/*/LICENSE.txt"),
                ("SQLite", "/usr/local/share/xrs/sqlite3/*/LICENSE.md")],
    "kvt-follow": [("cpp-httplib", "/usr/local/share/xrs/cpp-httplib/*/LICENSE"),
                   ("tinyxml2", "/usr/local/share/xrs/tinyxml2/*/LICENSE.txt")],
    "kvt-scan": [("tinyxml2", "/usr/local/share/xrs/tinyxml2/*/LICENSE.txt"),
                 ("nlohmann-json", "/usr/share/doc/nlohmann-json3-dev/copyright"),
                 ("SQLite", "/usr/local/share/xrs/sqlite3/*/LICENSE.md")],
    "kvt-hub": [("cpp-httplib", "/usr/local/share/xrs/cpp-httplib/*/LICENSE"),
                ("nlohmann-json", "/usr/share/doc/nlohmann-json3-dev/copyright"),
                ("tinyxml2", "/usr/local/share/xrs/tinyxml2/*/LICENSE.txt"),
                ("SQLite", "/usr/local/share/xrs/sqlite3/*/LICENSE.md")],
}


def fail(message):
    print(f"package: {message}", file=sys.stderr)
    sys.exit(1)


def load_manifest(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def binaries(manifest):
    return [p["file"] for p in manifest["plugins"]] + [t["file"] for t in manifest["tools"]]


def source_date_epoch():
    value = os.environ.get("SOURCE_DATE_EPOCH", "")
    if not value.isdigit():
        fail("SOURCE_DATE_EPOCH must be set (scripts/release takes it from the commit)")
    return int(value)


def split(manifest):
    source_date_epoch()  # objcopy writes it as the PE time stamp
    objcopy = manifest["objcopy"]
    for path in binaries(manifest):
        debug = path + ".debug"
        if os.path.exists(debug):
            fail(f"{path} has been split already; build it afresh")
        subprocess.run([objcopy, "--only-keep-debug", path, debug], check=True)
        subprocess.run([objcopy, "--strip-all", "--add-gnu-debuglink=" + debug, path], check=True)
        print(f"split {os.path.basename(path)}: {os.path.getsize(path)} bytes, debug information "
              f"in {os.path.basename(debug)} ({os.path.getsize(debug)} bytes)")


def crlf(text):
    return text.replace("\r\n", "\n").replace("\n", "\r\n").encode("utf-8")


def fill(template, values):
    with open(os.path.join(HERE, template), encoding="utf-8") as f:
        text = f.read()
    for key, value in values.items():
        text = text.replace(f"@{key}@", value)
    left = re.findall(r"@[A-Z_]+@", text)
    if left:
        fail(f"{template}: no value for {left}")
    return text


def write_zip(path, top, members, epoch):
    """members: {name inside top: bytes}. Sorted entries, the commit's time, fixed modes."""
    stamp = time.gmtime(max(epoch, 315532800))[:6]  # zip times start in 1980
    with zipfile.ZipFile(path, "w") as archive:
        for name in sorted(members):
            info = zipfile.ZipInfo(f"{top}/{name}", date_time=stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3  # Unix, so that the modes below are what unzip sets
            mode = 0o755 if name.endswith(PROGRAM_SUFFIXES) else 0o644
            info.external_attr = (0o100000 | mode) << 16
            archive.writestr(info, members[name], compresslevel=9)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def archives(manifest, source, commit):
    """What the zips of the plug-ins and the tools hold: [(top folder, {name inside it: bytes})],
    KVTBridge's, MERVO-XRS-quillwayer's, the tools'. The installer takes its files from the same."""
    licence = crlf(read(os.path.join(source, "LICENSE")).decode("utf-8"))
    plugins = {p["name"]: p for p in manifest["plugins"]}
    tools = {t["name"]: t for t in manifest["tools"]}
    for needed in ("KVTBridge", "MERVO-XRS-quillwayer"):
        if needed not in plugins:
            fail(f"the build has no {needed}")
    if "quillctl" not in tools:
        fail("the build has no quillctl")
    result = []

    kvt = plugins["KVTBridge"]
    build = kvt["version"].split(".")[2]
    result.append((f"KVTBridge-{kvt['version']}-win32", {
        os.path.basename(kvt["file"]): read(kvt["file"]),
        # Under a name that takes no effect until the operator renames it.
        "KVTBridge.ini.example": crlf(read(os.path.join(source, "packaging/KVTBridge.ini.example"))
                                      .decode("utf-8")),
        "INSTALL.txt": crlf(fill("KVTBridge-INSTALL.txt", {
            "VERSION": kvt["version"], "BUILD": build, "BUILD_LINE": kvt["build_line"],
            "COMMIT": commit, "SETUP": installer_name(manifest)})),
        "LICENSE.txt": licence,
    }))

    quill = plugins["MERVO-XRS-quillwayer"]
    result.append((f"MERVO-XRS-quillwayer-{quill['version']}-win32", {
        os.path.basename(quill["file"]): read(quill["file"]),
        os.path.basename(tools["quillctl"]["file"]): read(tools["quillctl"]["file"]),
        "shared_block.h": read(os.path.join(source, "quillwayer/include/quillwayer/shared_block.h")),
        "INSTALL.txt": crlf(fill("MERVO-XRS-quillwayer-INSTALL.txt", {
            "VERSION": quill["version"], "COMMIT": commit, "SETUP": installer_name(manifest)})),
        "LICENSE.txt": licence,
    }))

    version = manifest["project_version"]
    listing = []
    members = {"LICENSE.txt": licence}
    for name in sorted(tools):
        file_name = os.path.basename(tools[name]["file"])
        members[file_name] = read(tools[name]["file"])
        description = TOOL_DESCRIPTIONS.get(name, f"run {file_name} --help for what it does.")
        listing.append(f"{file_name}\n  {description}\n")
    for tool, libraries in TOOL_NOTICES.items():
        if tool not in tools:
            continue
        notices = []
        for library, pattern in libraries:
            found = sorted(glob.glob(pattern))
            if not found:
                fail(f"{library}'s licence is missing ({pattern}; scripts/setup installs it)")
            notices.append(f"{library}\n{'=' * len(library)}\n\n" + read(found[-1]).decode("utf-8"))
        members[f"{tool}-NOTICES.txt"] = crlf("\n\n".join(notices))
    members["README.txt"] = crlf(fill("tools-README.txt", {
        "VERSION": version, "TOOL_LIST": "\n".join(listing).rstrip("\n"), "COMMIT": commit}))
    result.append((f"xrs-tools-{version}-win32", members))
    return result


def debug_archive(manifest, source, commit):
    """The debug zip: (top folder, {name: bytes}) of every binary's FILE.debug."""
    version = manifest["project_version"]
    licence = crlf(read(os.path.join(source, "LICENSE")).decode("utf-8"))
    listing = []
    members = {"LICENSE.txt": licence}
    for path in binaries(manifest):
        name = os.path.basename(path)
        members[name + ".debug"] = read(path + ".debug")
        plugin = next((p for p in manifest["plugins"] if p["file"] == path), None)
        listing.append(f"  {name}.debug".ljust(36) +
                       (f"{plugin['name']} {plugin['version']}" if plugin else name))
    members["README.txt"] = crlf(fill("debug-README.txt", {
        "VERSION": version, "DEBUG_LIST": "\n".join(sorted(listing)), "COMMIT": commit}))
    return f"xrs-debug-{version}-win32", members


def installer_name(manifest):
    return f"XRS-Plugins-{manifest['project_version']}-setup.exe"


INSTALLER_SCRIPT = os.path.join(HERE, "installer", "XRS-Plugins.nsi")


def make_installer(manifest, zips, path, script=INSTALLER_SCRIPT):
    """The installer (packaging/installer/XRS-Plugins.nsi, built with makensis) of the plug-ins'
    and the tools' files, as their zips hold them. makensis stores no time of its own (the PE
    header's is that of Debian's prebuilt stub) and, with SetDateSave off, none of the files'."""
    with tempfile.TemporaryDirectory() as stage:
        for folder, (_, members) in zip(("kvtbridge", "quillwayer", "tools"), zips, strict=True):
            os.makedirs(os.path.join(stage, folder))
            for name, data in members.items():
                with open(os.path.join(stage, folder, name), "wb") as f:
                    f.write(data)
        build = subprocess.run(
            ["makensis", "-V2", "-INPUTCHARSET", "UTF8",
             f"-DVERSION={manifest['project_version']}", f"-DSTAGE={stage}",
             f"-DOUTFILE={os.path.abspath(path)}",
             script],
            capture_output=True, text=True)
        if build.returncode != 0:
            print(build.stdout + build.stderr, file=sys.stderr)
            fail("makensis failed (scripts/setup installs nsis)")


def pack(manifest, source, dist, commit):
    epoch = source_date_epoch()
    os.makedirs(dist, exist_ok=True)
    for name in os.listdir(dist):
        os.remove(os.path.join(dist, name))
    zips = archives(manifest, source, commit)
    for top, members in zips + [debug_archive(manifest, source, commit)]:
        write_zip(os.path.join(dist, top + ".zip"), top, members, epoch)
    make_installer(manifest, zips, os.path.join(dist, installer_name(manifest)))

    sums = ""
    for name in sorted(os.listdir(dist)):
        sums += f"{hashlib.sha256(read(os.path.join(dist, name))).hexdigest()}  {name}\n"
    with open(os.path.join(dist, "SHA256SUMS"), "w", encoding="ascii", newline="\n") as f:
        f.write(sums)
    for name in sorted(os.listdir(dist)):
        print(f"{name}: {os.path.getsize(os.path.join(dist, name))} bytes")


def installer(manifest, source, path, commit, script=INSTALLER_SCRIPT):
    """Only the installer, from a build's files as they are (the installer test's, which also
    builds an earlier version's script over them to upgrade from)."""
    make_installer(manifest, archives(manifest, source, commit), path, script)


def debuglink(objdump, path):
    """(file name, CRC-32) from the binary's .gnu_debuglink section, or None."""
    dump = subprocess.run([objdump, "-s", "-j", ".gnu_debuglink", path], capture_output=True,
                          text=True).stdout
    data = b""
    for line in dump.splitlines():
        m = re.match(r"^\s*[0-9a-f]+ ((?:[0-9a-f]{2,8} ?)+)", line)
        if m:
            data += bytes.fromhex(m.group(1).replace(" ", ""))
    if not data:
        return None
    name = data.split(b"\0", 1)[0].decode()
    crc = struct.unpack_from("<I", data, len(data) - 4)[0]
    return name, crc


def verify(manifest, dist, forbidden):
    objdump = manifest["objdump"]
    failures = []
    listed = read(os.path.join(dist, "SHA256SUMS")).decode("ascii").splitlines()
    names = sorted(n for n in os.listdir(dist) if n != "SHA256SUMS")
    if [line.split("  ", 1)[1] for line in listed] != names:
        failures.append("SHA256SUMS does not list exactly the files of dist/")
    for line in listed:
        digest, name = line.split("  ", 1)
        if hashlib.sha256(read(os.path.join(dist, name))).hexdigest() != digest:
            failures.append(f"{name}: SHA-256 differs from SHA256SUMS")

    setup = installer_name(manifest)
    if setup not in names:
        failures.append(f"no {setup}")
    else:
        failures += [f"{setup}: {problem}" for problem in pe32_problems(read(os.path.join(dist, setup)))]

    with tempfile.TemporaryDirectory() as unpacked:
        files = {}
        for name in names:
            if name == setup:
                continue
            with zipfile.ZipFile(os.path.join(dist, name)) as archive:
                if archive.testzip() is not None:
                    failures.append(f"{name}: damaged")
                archive.extractall(unpacked)
                for entry in archive.namelist():
                    files[os.path.basename(entry)] = os.path.join(unpacked, entry)
        for plugin in manifest["plugins"]:
            path = files[os.path.basename(plugin["file"])]
            check = subprocess.run([sys.executable, os.path.join(HERE, "..", "tests", "deliverables",
                                    "check_plugin_library.py"), path, "--objdump", objdump,
                                    "--version", plugin["version"], "--product", plugin["product"]],
                                   capture_output=True, text=True)
            print(check.stdout.strip().replace(unpacked + "/", "packaged "))
            if check.returncode != 0:
                failures.append(f"{plugin['name']}: the library check failed")
        for path in binaries(manifest):
            name = os.path.basename(path)
            packaged = files[name]
            headers = subprocess.run([objdump, "-h", packaged], check=True, capture_output=True,
                                     text=True).stdout
            if re.search(r"\s\.debug_", headers):
                failures.append(f"{name}: not stripped")
            link = debuglink(objdump, packaged)
            debug = files.get(name + ".debug")
            if link is None or debug is None:
                failures.append(f"{name}: no debug link, or no debug file in the debug archive")
            elif link != (name + ".debug", zlib.crc32(read(debug))):
                failures.append(f"{name}: its debug link {link} does not match {name}.debug")
        for name, path in sorted(files.items()):
            data = read(path)
            for text in forbidden:
                if text.encode() in data:
                    failures.append(f"{name} holds the build path {text}")
    for failure in failures:
        print("FAIL: " + failure)
    if failures:
        sys.exit(1)
    print(f"verified: {', '.join(names)}")


def pe32_problems(data):
    """Why DATA is no 32-bit x86 Windows program ([] when it is one)."""
    if data[:2] != b"MZ" or len(data) < 64:
        return ["not a Windows program (no MZ header)"]
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        return ["no PE header"]
    machine, = struct.unpack_from("<H", data, pe + 4)
    magic, = struct.unpack_from("<H", data, pe + 24)
    return [] if (machine, magic) == (0x14C, 0x10B) else [
        f"not 32-bit x86 (machine {machine:#x}, optional header {magic:#x})"]


def compare(first, second):
    """Byte-for-byte; names the differing members of a zip that differs."""
    a, b = sorted(os.listdir(first)), sorted(os.listdir(second))
    if a != b:
        print(f"DIFFER: file lists {a} and {b}")
        return 1
    differ = 0
    for name in a:
        x, y = read(os.path.join(first, name)), read(os.path.join(second, name))
        if x == y:
            print(f"same   {name} ({len(x)} bytes, sha256 {hashlib.sha256(x).hexdigest()[:16]})")
            continue
        differ += 1
        print(f"DIFFER {name}")
        if name.endswith(".zip"):
            with zipfile.ZipFile(io.BytesIO(x)) as za, zipfile.ZipFile(io.BytesIO(y)) as zb:
                for info in za.infolist():
                    other = zb.getinfo(info.filename) if info.filename in zb.namelist() else None
                    if other is None or za.read(info) != zb.read(other):
                        print(f"  content {info.filename}")
                    elif (info.date_time, info.external_attr) != (other.date_time, other.external_attr):
                        print(f"  time or mode {info.filename}")
    return 1 if differ else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    sub = parser.add_subparsers(dest="step", required=True)
    p = sub.add_parser("split")
    p.add_argument("manifest")
    p = sub.add_parser("pack")
    p.add_argument("manifest")
    p.add_argument("source")
    p.add_argument("dist")
    p.add_argument("--commit", required=True)
    p = sub.add_parser("installer")
    p.add_argument("manifest")
    p.add_argument("source")
    p.add_argument("output")
    p.add_argument("--commit", required=True)
    p.add_argument("--script", default=INSTALLER_SCRIPT, help="the NSIS script (default: the release's)")
    p = sub.add_parser("verify")
    p.add_argument("manifest")
    p.add_argument("dist")
    p.add_argument("--forbid", action="append", default=[], help="text no packaged file may hold")
    p = sub.add_parser("compare")
    p.add_argument("first")
    p.add_argument("second")
    args = parser.parse_args()
    if args.step == "split":
        split(load_manifest(args.manifest))
    elif args.step == "pack":
        pack(load_manifest(args.manifest), args.source, args.dist, args.commit)
    elif args.step == "installer":
        installer(load_manifest(args.manifest), args.source, args.output, args.commit, args.script)
    elif args.step == "verify":
        verify(load_manifest(args.manifest), args.dist, args.forbid)
    else:
        sys.exit(compare(args.first, args.second))


if __name__ == "__main__":
    main()
