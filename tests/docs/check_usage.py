#!/usr/bin/env python3
"""Fails when a tool's guide and its --help disagree, or when either leaves out how it can end.

Each tool guide (docs/TOOL.md) holds, right after the line "<!-- usage: TOOL -->", a fenced text
block with exactly what "TOOL --help" prints. What a user reads at the prompt and in the guide is
then the same text; a change to either without the other names the tool and the first line that
differs. With --update the block is rewritten from --help instead (for the maintainer who changed
the tool on purpose).

The --help text, and so the guide, holds an "exit status:" statement that names every status
the tool's source can end with (a "return N;", "exit(N)" or "return kName;" of an int constant,
in the file that holds main() and in the shared libraries under tools/ that it includes), and no
other.

Usage: check_usage.py --bin DIR [--windows] --source DIR [--update] TOOL
"""
import argparse
import glob
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import xrs_harness  # noqa: E402


def usage_block(lines, tool):
    """(first, end): the block's text lines are lines[first:end]; None when the guide has none."""
    marker = "<!-- usage: %s -->" % tool
    for at, line in enumerate(lines):
        if line.strip() != marker:
            continue
        if at + 1 >= len(lines) or lines[at + 1].strip() != "```text":
            return None
        for end in range(at + 2, len(lines)):
            if lines[end].strip() == "```":
                return at + 2, end
        return None
    return None


def help_text(build, tool):
    """What TOOL --help prints, as lines; AssertionError when it does not end with status 0."""
    finished = xrs_harness.run(build.argv(tool, "--help"), cwd=build.bin, env=build.environment(),
                               idle=build.timeout)
    if finished.returncode != 0:
        raise AssertionError("%s --help ended with status %s:\n%s" % (tool, finished.returncode,
                                                                      finished.output))
    lines = finished.output.replace("\r\n", "\n").split("\n")
    while lines and not lines[-1].strip():
        lines.pop()
    return [line.rstrip() for line in lines]


def stated_statuses(printed):
    """The statuses that --help's "exit status:" statement names (it runs to the next blank line
    or the end); None when there is no such statement."""
    for at, line in enumerate(printed):
        if not line.startswith("exit status:"):
            continue
        end = at
        while end < len(printed) and printed[end].strip():
            end += 1
        text = " ".join(printed[at:end])
        return {int(n) for n in re.findall(r"(?:^exit status:|[,;])\s*(\d+)\b", text)}
    return None


def returned_statuses(source, tool):
    """{status: the file that ends with it}: what the tool's main() file and the shared libraries
    under tools/ that it includes return or exit with."""
    def read(path):
        with open(path, encoding="utf-8") as f:
            return f.read()
    mains = [path for path in sorted(glob.glob(os.path.join(source, "tools", tool, "*.cpp")))
             if re.search(r"^int main\(", read(path), re.M)]
    if len(mains) != 1:
        raise AssertionError("%s: no single file with main() in tools/%s" % (tool, tool))
    files = list(mains)
    for folder, name in re.findall(r'#include "tools/([\w-]+)/(\w+)\.h"', read(mains[0])):
        library = os.path.join(source, "tools", folder, name + ".cpp")
        if folder != tool and os.path.exists(library):
            files.append(library)
    found = {}
    for path in files:
        text = read(path)
        named = {m.group(1): int(m.group(2))
                 for m in re.finditer(r"constexpr int (k\w+) = (\d+);", text)}
        numbers = re.findall(r"\breturn (\d+);", text) + re.findall(r"\b_?[Ee]xit\((\d+)\)", text)
        numbers += [named[name] for name in re.findall(r"\breturn (k\w+);", text) if name in named]
        for number in numbers:
            found.setdefault(int(number), os.path.relpath(path, source))
    return found


def status_problems(tool, printed, source):
    stated = stated_statuses(printed)
    if stated is None:
        return ["%s --help (and so docs/%s.md) has no \"exit status:\" statement" % (tool, tool)]
    returned = returned_statuses(source, tool)
    problems = ["%s can end with exit status %d (%s), which --help's \"exit status:\" does not "
                "name" % (tool, status, returned[status])
                for status in sorted(set(returned) - stated)]
    problems += ["%s --help names exit status %d, which its source never ends with" % (tool, status)
                 for status in sorted(stated - set(returned))]
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--windows", action="store_true")
    parser.add_argument("--source", required=True, help="the source tree, which holds docs/")
    parser.add_argument("--update", action="store_true", help="rewrite the guide's block")
    parser.add_argument("tool")
    options = parser.parse_args()
    build = xrs_harness.Build(options.bin, options.windows)
    guide = os.path.join(options.source, "docs", options.tool + ".md")
    with open(guide, encoding="utf-8") as f:
        lines = f.read().split("\n")
    block = usage_block(lines, options.tool)
    if block is None:
        print("%s: docs/%s.md has no \"<!-- usage: %s -->\" line followed by a ```text block"
              % (options.tool, options.tool, options.tool))
        return 1
    first, end = block
    printed = help_text(build, options.tool)
    if options.update:
        lines[first:end] = printed
        with open(guide, "w", encoding="utf-8") as f:
            f.write("\n".join(lines))
        print("%s: docs/%s.md's usage block rewritten from --help" % (options.tool, options.tool))
        return 0
    written = [line.rstrip() for line in lines[first:end]]
    for number in range(max(len(written), len(printed))):
        in_guide = written[number] if number < len(written) else "(the block ends)"
        in_help = printed[number] if number < len(printed) else "(--help ends)"
        if in_guide != in_help:
            print("%s: docs/%s.md line %d differs from \"%s --help\" line %d:\n  guide:  %s\n"
                  "  --help: %s" % (options.tool, options.tool, first + number + 1, options.tool,
                                    number + 1, in_guide, in_help))
            return 1
    problems = status_problems(options.tool, printed, options.source)
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print("%s: docs/%s.md's usage block is what --help prints (%d lines), with every exit status"
          % (options.tool, options.tool, len(printed)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
