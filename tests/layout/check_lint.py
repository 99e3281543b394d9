#!/usr/bin/env python3
"""Fails with the findings of shellcheck over every shell script of the tree and of pyflakes over
every Python file.

A shell script is a file whose first line runs sh, bash, dash or ksh (directly or through env), or
a file named *.sh (scripts/lib.sh, sourced, has no such line); a Python file is one named *.py or
whose first line runs python. The tree is walked, so that a copy without git is checked the same:
.git, __pycache__, the top-level build, build-* and dist folders (what .gitignore leaves out) and
any CMake build tree (a folder holding CMakeCache.txt) are left out. shellcheck runs from the
source folder with -x, so that `. scripts/lib.sh` is followed as the scripts source it, and with
--norc, so that a .shellcheckrc of the user's changes nothing. A finding that is meant stays in the
script with a `# shellcheck disable=SCxxxx # why` directive.

Usage: check_lint.py SOURCE_DIR SHELLCHECK PYFLAKES
"""
import os
import re
import subprocess
import sys

SHELLS = {"sh", "bash", "dash", "ksh"}
LEFT_OUT_ANYWHERE = {".git", "__pycache__"}
TOP_LEFT_OUT = re.compile(r"^(build|build-.*|dist)$")


def interpreter(path):
    """The program the file's #! line runs (env's argument where it runs env), or ""."""
    try:
        with open(path, "rb") as f:
            first = f.readline(200)
    except OSError:
        return ""
    if not first.startswith(b"#!"):
        return ""
    words = first[2:].decode("utf-8", "replace").split()
    if words and os.path.basename(words[0]) == "env":
        words = [w for w in words[1:] if not w.startswith("-") and "=" not in w]
    return os.path.basename(words[0]) if words else ""


def tree_files(source_dir):
    """Every file of the tree that is ours, as a path relative to source_dir, sorted."""
    found = []
    for top, dirs, files in os.walk(source_dir):
        if top != source_dir and "CMakeCache.txt" in files:
            dirs[:] = []
            continue
        dirs[:] = [d for d in dirs if d not in LEFT_OUT_ANYWHERE
                   and not (top == source_dir and TOP_LEFT_OUT.match(d))]
        for name in files:
            path = os.path.join(top, name)
            if os.path.isfile(path) and not os.path.islink(path):
                found.append(os.path.relpath(path, source_dir))
    return sorted(found)


def kinds(source_dir):
    """(shell scripts, Python files) of the tree."""
    shell, python = [], []
    for path in tree_files(source_dir):
        program = interpreter(os.path.join(source_dir, path))
        if path.endswith(".sh") or program in SHELLS:
            shell.append(path)
        elif path.endswith(".py") or re.match(r"python[0-9.]*$", program):
            python.append(path)
    return shell, python


def run(tool, arguments, source_dir):
    """The tool's findings (one line each), or None where it ran no check."""
    done = subprocess.run([tool] + arguments, cwd=source_dir, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, universal_newlines=True)
    lines = [line for line in done.stdout.splitlines() if line.strip()]
    # Both exit 1 for findings; anything else (a bad option, a crash) is a failure to check.
    if done.returncode not in (0, 1) or (done.returncode == 1 and not lines):
        print("%s exited with status %d: %s" % (tool, done.returncode, " ".join(lines)))
        return None
    return lines


def main():
    if len(sys.argv) != 4:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    source_dir, shellcheck, pyflakes = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3]
    shell, python = kinds(source_dir)
    failed = False
    for what, tool, arguments, files in (
            ("shellcheck", shellcheck, ["-x", "--norc", "--format=gcc"], shell),
            ("pyflakes", pyflakes, [], python)):
        if not (os.path.isfile(tool) and os.access(tool, os.X_OK)):
            print("%s: not found (%s); scripts/setup installs it" % (what, tool))
            failed = True
            continue
        if not files:
            print("%s: no files found under %s" % (what, source_dir))
            failed = True
            continue
        findings = run(tool, arguments + files, source_dir)
        if findings is None:
            failed = True
            continue
        for finding in findings:
            print(finding)
        print("%s: %d files, %s" % (what, len(files),
                                    "%d findings" % len(findings) if findings else "no findings"))
        failed = failed or bool(findings)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
