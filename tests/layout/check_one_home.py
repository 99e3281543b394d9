#!/usr/bin/env python3
"""Fails when a fact of KVTBridge's public protocol header is copied into other C++ code.

The port, the version reply and the About caption live in kvtbridge/include/kvtbridge/protocol.h
(the version in kvtbridge/version.cmake); every client of ours includes that header. A copy goes
stale at the next change of the original (a new version made kvt-rigctld refuse every SET), so
each copy found is named with its file and line.

Usage: check_one_home.py SOURCE_DIR
"""
import os
import re
import sys

HOME = {"kvtbridge/include/kvtbridge/protocol.h", "kvtbridge/include/kvtbridge/version.h.in",
        "kvtbridge/version.cmake"}
# The HELP reply is wire text, which names the port in words; the test that checks HELP byte for
# byte holds the same text as its oracle.
WIRE_TEXT = {"kvtbridge/help_text.cpp", "tests/kvtbridge/command_protocol_test.cpp"}
SOURCE_ENDINGS = (".cpp", ".h", ".in")


def version_reply(source_dir):
    with open(os.path.join(source_dir, "kvtbridge/version.cmake"), encoding="utf-8") as f:
        version = re.search(r"set\(KVTBRIDGE_VERSION (\d+)\.(\d+)\.(\d+)\.(\d+)\)", f.read())
    return version.group(3)


def code_of(line):
    """The line without a // comment (string literals are kept: a copy is usually one)."""
    at = line.find("//")
    return line if at < 0 else line[:at]


def main():
    source_dir = os.path.abspath(sys.argv[1])
    with open(os.path.join(source_dir, "kvtbridge/include/kvtbridge/protocol.h"),
              encoding="utf-8") as f:
        header = f.read()
    port = re.search(r"constexpr uint16_t kPort = (\d+);", header).group(1)
    caption = re.search(r'constexpr char kAboutCaption\[\] = "([^"]+)";', header).group(1)
    facts = [
        ("the port", re.compile(r"\b%s\b" % port)),
        ("the version reply", re.compile(r'"%s"' % version_reply(source_dir))),
        ("the About caption", re.compile(re.escape(caption))),
    ]
    copies = []
    for top, dirs, files in os.walk(source_dir):
        dirs[:] = [d for d in dirs if not d.startswith(".") and d != "build"]
        for name in files:
            path = os.path.relpath(os.path.join(top, name), source_dir)
            if not name.endswith(SOURCE_ENDINGS) or path in HOME:
                continue
            with open(os.path.join(top, name), encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    code = code_of(line)
                    for what, pattern in facts:
                        if pattern.search(code) and not (what == "the port" and path in WIRE_TEXT):
                            copies.append("%s:%d: a copy of %s: %s" % (path, number, what,
                                                                      line.strip()))
    for copy in copies:
        print(copy)
    if copies:
        print("Include kvtbridge/protocol.h instead of copying its facts.")
        return 1
    print("no copies of the protocol header's facts")
    return 0


if __name__ == "__main__":
    sys.exit(main())
