#!/usr/bin/env python3
"""Every relative link in the README and the guides leads somewhere: the file exists, and a
#fragment names a heading of that file (as the repository's web view makes anchors of headings).
Links to other sites are left alone: the tests run without a network.

Usage: check_links.py SOURCE_DIR
"""
import glob
import os
import re
import sys

LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^\s*(```|~~~)")


def anchor(heading):
    """The anchor the web view gives a heading: lower case, punctuation gone, spaces to hyphens."""
    text = re.sub(r"`|\*\*|__", "", heading).strip().lower()
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def prose_lines(path):
    """The file's lines outside fenced code blocks, with their numbers."""
    inside = False
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if FENCE.match(line):
                inside = not inside
                continue
            if not inside:
                yield number, line


def anchors(path):
    seen = {}
    result = set()
    for _, line in prose_lines(path):
        match = HEADING.match(line)
        if match:
            base = anchor(match.group(1))
            count = seen.get(base, 0)
            seen[base] = count + 1
            result.add(base if count == 0 else "%s-%d" % (base, count))
    return result


def problems(source_dir):
    found = []
    files = [os.path.join(source_dir, "README.md")] + sorted(
        glob.glob(os.path.join(source_dir, "docs", "*.md")))
    for path in files:
        shown = os.path.relpath(path, source_dir)
        for number, line in prose_lines(path):
            for target in LINK.findall(re.sub(r"`[^`]*`", "", line)):
                if re.match(r"[a-z][a-z0-9+.-]*:", target):
                    continue  # another site, or mailto:
                name, _, fragment = target.partition("#")
                linked = os.path.normpath(os.path.join(os.path.dirname(path), name)) if name \
                    else path
                where = "%s:%d: %s" % (shown, number, target)
                if not os.path.exists(linked):
                    found.append("%s: no such file" % where)
                elif fragment and linked.endswith(".md") and fragment not in anchors(linked):
                    found.append("%s: no such heading" % where)
    return found


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    found = problems(sys.argv[1])
    for problem in found:
        print(problem)
    print("links: %s" % ("%d broken" % len(found) if found else "every relative link leads somewhere"))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
