#!/usr/bin/env python3
"""The users' guides (docs/*.md) as plain text, for the Windows installer and the tools zip, where
they are read in Notepad: headings underlined, code blocks indented, links and pictures as words
(a link to another guide names its .txt), tables as written. Standard library only.

  guides.py SOURCE OUT_DIR     writes OUT_DIR/NAME.txt for every guide (CR LF line ends)
"""
import glob
import os
import re
import sys

# The maintainers' guides stay in the source tree.
MAINTAINERS = {"architecture", "performance", "release", "testing"}

LINK = re.compile(r"(!?)\[([^\]]*)\]\(([^)\s]+)\)")
COMMENT = re.compile(r"<!--.*?-->", re.S)


def guide_names(source):
    """The guides that travel with the tools: {name without .md: path}."""
    found = {}
    for path in sorted(glob.glob(os.path.join(source, "docs", "*.md"))):
        name = os.path.splitext(os.path.basename(path))[0]
        if name not in MAINTAINERS:
            found[name] = path
    return found


def _link(match, names):
    picture, words, target = match.groups()
    if picture:
        return f"[picture: {words}]"
    address, _, anchor = target.partition("#")
    if re.match(r"^[a-z]+:", address):
        return words if words == address else f"{words} ({address})"
    if address == "":
        return words  # a place in the same guide
    base = os.path.basename(address)
    name, extension = os.path.splitext(base)
    if extension == ".md" and name in names:
        shown = f"{name}.txt"
        return words if words in (name, base, shown) else f"{words} ({shown})"
    # A file of the source tree, which is not installed: its words only.
    return words


def _inline(line, names):
    line = LINK.sub(lambda m: _link(m, names), line)
    line = line.replace("**", "")
    return re.sub(r"`([^`]*)`", r"\1", line)


def to_text(markdown, names):
    """One guide's Markdown as plain text; `names` are the guides that are installed beside it."""
    lines = []
    in_code = False
    for raw in COMMENT.sub("", markdown).splitlines():
        if raw.lstrip().startswith("```"):
            in_code = not in_code
            continue
        if in_code:
            lines.append("    " + raw if raw else "")
            continue
        heading = re.match(r"^(#{1,6})\s+(.*)$", raw)
        if heading:
            title = _inline(heading.group(2), names)
            level = len(heading.group(1))
            if lines and lines[-1] != "":
                lines.append("")
            lines.append(title)
            if level <= 2:
                lines.append(("=" if level == 1 else "-") * len(title))
            continue
        lines.append(_inline(raw, names))
    while lines and lines[-1] == "":
        lines.pop()
    return "\n".join(lines) + "\n"


def guides(source):
    """{NAME.txt: text bytes with CR LF line ends} of every guide that travels with the tools."""
    names = guide_names(source)
    result = {}
    for name, path in names.items():
        with open(path, encoding="utf-8") as f:
            text = to_text(f.read(), names)
        result[f"{name}.txt"] = text.replace("\n", "\r\n").encode("utf-8")
    return result


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    source, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    for name, data in guides(source).items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
