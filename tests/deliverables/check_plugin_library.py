#!/usr/bin/env python3
"""Checks a built plug-in library as the server and the user's system see it.

Windows DLL: exactly the four undecorated exports, only system DLLs imported, and the version
resource (fixed file and product version, product name and description). Native shared library:
exactly the four exports in the dynamic symbol table.
"""
import argparse
import re
import struct
import subprocess
import sys

EXPORTS = {"xrsPluginInit", "xrsPluginStart", "xrsPluginNotify", "xrsPluginDone"}
SYSTEM_DLLS = {"kernel32.dll", "ws2_32.dll", "user32.dll", "msvcrt.dll", "advapi32.dll"}


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def check_pe(path, objdump, version, product):
    dump = subprocess.run([objdump, "-p", path], check=True, capture_output=True, text=True).stdout
    names = set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)\s*$", dump.split("[Ordinal/Name Pointer] Table")[-1], re.M))
    if names != EXPORTS:
        fail(f"exports {sorted(names)}, expected {sorted(EXPORTS)}")
    imports = {m.lower() for m in re.findall(r"DLL Name: (\S+)", dump)}
    if not imports <= SYSTEM_DLLS:
        fail(f"imports non-system DLLs: {sorted(imports - SYSTEM_DLLS)}")
    data = open(path, "rb").read()
    at = data.find(struct.pack("<I", 0xFEEF04BD))
    if at < 0:
        fail("no version resource")
    _, _, fms, fls, pms, pls = struct.unpack_from("<6I", data, at)
    parts = [int(p) for p in version.split(".")]
    want_ms, want_ls = (parts[0] << 16) | parts[1], (parts[2] << 16) | parts[3]
    if (fms, fls, pms, pls) != (want_ms, want_ls, want_ms, want_ls):
        fail(f"version {fms >> 16}.{fms & 0xFFFF}.{fls >> 16}.{fls & 0xFFFF}, expected {version}")
    for key, value in (("FileVersion", version), ("ProductVersion", version), ("ProductName", product)):
        if (key + "\0").encode("utf-16-le") not in data or value.encode("utf-16-le") not in data:
            fail(f"version string {key} = {value} missing")
    if "FileDescription\0".encode("utf-16-le") not in data:
        fail("version string FileDescription missing")
    print(f"OK: {path}: exports {sorted(names)}, imports {sorted(imports)}, version {version}")


def check_elf(path):
    dump = subprocess.run(["nm", "-D", "--defined-only", path], check=True, capture_output=True,
                          text=True).stdout
    names = {line.split()[-1] for line in dump.splitlines() if line.strip()}
    if names != EXPORTS:
        fail(f"dynamic symbols {sorted(names)}, expected {sorted(EXPORTS)}")
    print(f"OK: {path}: exports {sorted(names)}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("library")
    parser.add_argument("--objdump")
    parser.add_argument("--version")
    parser.add_argument("--product")
    args = parser.parse_args()
    if args.objdump:
        check_pe(args.library, args.objdump, args.version, args.product)
    else:
        check_elf(args.library)


if __name__ == "__main__":
    main()
