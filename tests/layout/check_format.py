#!/usr/bin/env python3
"""The C and C++ sources are laid out as .clang-format says: clang-format --dry-run --Werror over
every .c, .cpp and .h of the tree (build folders left out), so a change cannot drift from the
style unseen. A table kept one row per line says so with `// clang-format off`.

Usage: check_format.py SOURCE_DIR CLANG_FORMAT
"""
import os
import subprocess
import sys

SKIP = {".git", "build", "dist", "node_modules"}


def sources(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIP)
        for name in sorted(files):
            if name.endswith((".c", ".cpp", ".h")):
                yield os.path.join(folder, name)


def main():
    root, clang_format = sys.argv[1], sys.argv[2]
    files = list(sources(root))
    result = subprocess.run([clang_format, "--dry-run", "--Werror", "--style=file"] + files,
                            capture_output=True, text=True, cwd=root)
    if result.returncode != 0:
        lines = result.stderr.splitlines()
        print("\n".join(lines[:60]))
        off = sorted({line.split(":", 1)[0] for line in lines if ": error:" in line})
        print("check_format: %d of %d files differ from .clang-format: %s" %
              (len(off), len(files), " ".join(os.path.relpath(f, root) for f in off)))
        print("check_format: run clang-format -i on them")
        return 1
    print("check_format: %d files as .clang-format says" % len(files))
    return 0


if __name__ == "__main__":
    sys.exit(main())
