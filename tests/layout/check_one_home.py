#!/usr/bin/env python3
"""Fails when a fact that has one home in the sources is copied, or drifts from its home.

protocol: the port, the version reply and the About caption live in
  kvtbridge/include/kvtbridge/protocol.h (the version in kvtbridge/version.cmake); every client of
  ours includes that header. A copy in other C++ code goes stale at the next change of the original
  (a new version made kvt-rigctld refuse every SET), so each copy found is named with its file and
  line.
settings: KVTBridge.ini's keys, defaults and ranges live in the table kKeys in
  kvtbridge/settings.cpp. The guide (docs/settings.md) and the shipped example
  (packaging/KVTBridge.ini.example) must name every key with the table's default and range; the
  install guide points to the example instead of listing keys.
platform: every file of the backends has its twin in the other backend and its header
  (platform/NAME.h), and platform/CMakeLists.txt's list of concerns names them all; the plug-ins
  include neither the tray's header, the settings dialog's nor the pseudo-terminal's.
lists: the guides' lists of what the tree holds name all of it: testing.md's suites every folder
  under tests/, release.md's tools zip every program under tools/, and each passage on who reads
  address lists every tool whose --help (its guide's usage block) has --allow.
maps: every tool (a folder under tools/) and every platform concern (a file under
  platform/win32/) has its line in the README (the first screen and "Read on" for the programs and
  their guides, the layout table for all) and in docs/architecture.md (the folders' table, "The
  tools", the platform layer's table).
constants: every named constant (constexpr kName) of our C++ code is read somewhere besides its
  definition. One that nothing reads is a second home beside the one in use (say, a listen
  backlog in one header beside the setting's default in another), which nobody keeps up to date.
  The public headers under include/ are left out: their constants are for outside programs.
results: every results file under bench/results/ (CSV) begins with the columns that say where its
  figures come from, as bench/run_context.py, their one writer, names them.

Usage: check_one_home.py SOURCE_DIR [protocol|settings|platform|lists|maps|constants|results ...]
       (default: all)
"""
import collections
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


def protocol_copies(source_dir):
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
    if copies:
        copies.append("Include kvtbridge/protocol.h instead of copying its facts.")
    return copies


# ---- KVTBridge.ini's settings ---------------------------------------------------------------------

SETTINGS_HOME = "kvtbridge/settings.cpp"
SETTINGS_GUIDE = "docs/settings.md"
SETTINGS_EXAMPLE = "packaging/KVTBridge.ini.example"
SETTINGS_INSTALL = "packaging/KVTBridge-INSTALL.txt"
ROW = re.compile(r'^\s*\{"(\w+)",\s*Kind::(\w+),\s*([^,]+),\s*([^,]+),\s*([^}]+)\},')


def constants(source_dir):
    """kvtbridge's integer constants (constexpr NAME = EXPRESSION;), by name, unevaluated."""
    found = {}
    for top, _, files in os.walk(os.path.join(source_dir, "kvtbridge")):
        for name in files:
            if name.endswith((".h", ".cpp")):
                with open(os.path.join(top, name), encoding="utf-8") as f:
                    for m in re.finditer(r"constexpr\s+[\w:]+\s+(k\w+)\s*=\s*([^;{]+);", f.read()):
                        found[m.group(1)] = m.group(2).strip()
    return found


def evaluate(expression, known):
    """A whole number from literals, kvtbridge's constants and + - * /."""
    if not re.fullmatch(r"[\w\s+*/()-]+", expression):
        raise ValueError("cannot read %r" % expression)

    def value(m):
        word = m.group(0)
        if word[0].isdigit():
            return word.rstrip("uUlL")
        if word not in known:
            raise ValueError("no constant %s in kvtbridge/" % word)
        return "(%d)" % evaluate(known[word], known)
    return int(eval(re.sub(r"\w+", value, expression).replace("/", "//"), {"__builtins__": {}}))


def settings_table(source_dir):
    """The rows of kKeys: name -> (kind, default, minimum, maximum)."""
    known = constants(source_dir)
    rows = {}
    with open(os.path.join(source_dir, SETTINGS_HOME), encoding="utf-8") as f:
        for line in f:
            m = ROW.match(line)
            if m:
                rows[m.group(1)] = (m.group(2),) + tuple(evaluate(m.group(i).strip(), known)
                                                          for i in (3, 4, 5))
    return rows


def ipv4_text(address):
    return ".".join(str(address >> shift & 255) for shift in (24, 16, 8, 0))


def guide_rows(text):
    """The guide's settings table: name -> (default cell, range cell), from the table whose
    header starts with "| Setting |"."""
    rows, inside = {}, False
    for line in text.splitlines():
        if line.startswith("| Setting |"):
            inside = True
            continue
        if inside and not line.startswith("|"):
            break
        m = re.match(r"\|\s*`(\w+)`\s*\|([^|]*)\|([^|]*)\|", line) if inside else None
        if m:
            rows[m.group(1)] = (m.group(2).strip(), m.group(3).strip())
    return rows


def example_entries(text):
    """The example's keys: name -> the comment lines just above its line, joined."""
    entries, comment = {}, []
    for line in text.splitlines():
        stripped = line.strip()
        if stripped.startswith(("#", ";")):
            comment.append(stripped.lstrip("#; "))
            continue
        m = re.match(r"(\w+)\s*=", stripped)
        if m:
            entries[m.group(1).lower()] = " ".join(comment)
        comment = []
    return entries


def settings_drift(source_dir):
    table = settings_table(source_dir)
    if not table:
        return ["%s: no rows of kKeys found" % SETTINGS_HOME]

    def read(path):
        with open(os.path.join(source_dir, path), encoding="utf-8") as f:
            return f.read()
    problems = []
    guide, example = guide_rows(read(SETTINGS_GUIDE)), example_entries(read(SETTINGS_EXAMPLE))
    for name in sorted(set(guide) - set(table)):
        problems.append("%s: %s is not a setting of %s" % (SETTINGS_GUIDE, name, SETTINGS_HOME))
    for name in sorted(set(example) - set(table)):
        problems.append("%s: %s is not a setting of %s" % (SETTINGS_EXAMPLE, name, SETTINGS_HOME))
    for name, (kind, default, minimum, maximum) in table.items():
        shown = ipv4_text(default) if kind == "Address" else str(default)
        if name not in guide:
            problems.append("%s: %s is missing from the settings table" % (SETTINGS_GUIDE, name))
        elif kind != "Networks":
            cell_default, cell_range = guide[name]
            if not re.match(r"%s\b" % re.escape(shown), cell_default):
                problems.append("%s: %s's default is %s, not %r" % (SETTINGS_GUIDE, name, shown,
                                                                      cell_default))
            if kind == "Number" and not cell_range.startswith("%d to %d" % (minimum, maximum)):
                problems.append("%s: %s's range is %d to %d, not %r" % (SETTINGS_GUIDE, name,
                                                                        minimum, maximum,
                                                                        cell_range))
        if name not in example:
            problems.append("%s: no line for %s" % (SETTINGS_EXAMPLE, name))
        elif kind != "Networks":
            comment = example[name]
            if "(default %s)" % shown not in comment:
                problems.append("%s: the comment on %s does not say \"(default %s)\"" % (
                    SETTINGS_EXAMPLE, name, shown))
            if kind == "Number" and "%d to %d" % (minimum, maximum) not in comment:
                problems.append("%s: the comment on %s does not say \"%d to %d\"" % (
                    SETTINGS_EXAMPLE, name, minimum, maximum))
    for number, line in enumerate(read(SETTINGS_INSTALL).splitlines(), 1):
        m = re.match(r"\s*(\w+)\s*=", line)
        if m and m.group(1).lower() in table:
            problems.append("%s:%d: a copy of the setting %s; point to KVTBridge.ini.example" % (
                SETTINGS_INSTALL, number, m.group(1)))
    if problems:
        problems.append("%s's table kKeys is the home of the settings; make the others agree." %
                        SETTINGS_HOME)
    return problems


# ---- the platform layer's concerns ----------------------------------------------------------------

PLUGINS = ("kvtbridge", "quillwayer")
DESKTOP_ONLY = ("tray", "pty", "settings_dialog")


def platform_concerns(source_dir):
    """The concerns of the platform layer: the names of the backends' files."""
    files = set()
    for backend in ("posix", "win32"):
        for name in os.listdir(os.path.join(source_dir, "platform", backend)):
            files.add(os.path.splitext(name)[0])
    return files


def unlisted_concerns(source_dir):
    problems = []
    concerns = platform_concerns(source_dir)
    for name in sorted(concerns):
        for backend in ("posix", "win32"):
            if not os.path.exists(os.path.join(source_dir, "platform", backend, name + ".cpp")):
                problems.append("platform/%s/: no %s.cpp beside the other backend's" % (backend,
                                                                                      name))
        if not os.path.exists(os.path.join(source_dir, "platform", name + ".h")):
            problems.append("platform/: no header %s.h for the backends' %s.cpp" % (name, name))
    # A plug-in is loaded into the receiver application: it sees no desktop side of the layer.
    for plugin in PLUGINS:
        for path, text in sources(source_dir, SOURCE_ENDINGS, os.path.join(source_dir, plugin)):
            for m in re.finditer(r'#include "platform/(%s)\.h"' % "|".join(DESKTOP_ONLY), text):
                problems.append("%s: a plug-in includes platform/%s.h" % (path, m.group(1)))
    cmake = re.sub(r"#[^\n]*", "", read_text(source_dir, "platform/CMakeLists.txt"))
    listed = re.search(r"set\(concerns([^)]*)\)", cmake)
    if not listed:
        return problems + ["platform/CMakeLists.txt: no list of concerns (set(concerns ...))"]
    names = set(listed.group(1).split())
    return problems + [
        "platform/CMakeLists.txt: the list of concerns leaves out %s" % name
        for name in sorted(concerns - names)] + [
        "platform/CMakeLists.txt: the list of concerns names %s, which no backend has" % name
        for name in sorted(names - concerns)]


# ---- the guides' lists of tools and test folders ------------------------------------------------

def read_text(source_dir, path):
    with open(os.path.join(source_dir, path), encoding="utf-8") as f:
        return f.read()


def tool_programs(source_dir):
    """The programs under tools/: each folder whose CMakeLists.txt adds an executable of its name."""
    found = []
    for name in sorted(os.listdir(os.path.join(source_dir, "tools"))):
        path = os.path.join("tools", name, "CMakeLists.txt")
        if (os.path.exists(os.path.join(source_dir, path)) and
                re.search(r"add_executable\(%s\s" % re.escape(name), read_text(source_dir, path))):
            found.append(name)
    return found


def paragraphs(text):
    """Blank-line separated paragraphs, each table row one of its own."""
    for block in re.split(r"\n\s*\n", text):
        lines = block.split("\n")
        if all(line.startswith("|") for line in lines):
            yield from lines
        else:
            yield " ".join(lines)


def unlisted(source_dir):
    problems = []
    testing = read_text(source_dir, "docs/testing.md")
    suites = testing.split("## What the suites hold", 1)[-1].split("\n## ", 1)[0]
    for name in sorted(os.listdir(os.path.join(source_dir, "tests"))):
        if (os.path.exists(os.path.join(source_dir, "tests", name, "CMakeLists.txt")) and
                "`%s/`" % name not in suites and "`tests/%s/`" % name not in suites):
            problems.append("docs/testing.md: \"What the suites hold\" leaves out tests/%s/" % name)
    programs = tool_programs(source_dir)
    rows = [line for line in read_text(source_dir, "docs/release.md").split("\n")
            if line.startswith("| `xrs-tools-")]
    for name in programs:
        if not rows or "`%s.exe`" % name not in rows[0]:
            problems.append("docs/release.md: the tools zip's row leaves out %s.exe" % name)
    readers = [name for name in programs if os.path.exists(os.path.join(source_dir, "docs",
                                                                         name + ".md"))
               and re.search(r"<!-- usage: %s -->\n```text\n(?:(?!```).*\n)*?.*--allow" % name,
                             read_text(source_dir, "docs/%s.md" % name))]
    guides = ["README.md"] + sorted(os.path.join("docs", name)
                                    for name in os.listdir(os.path.join(source_dir, "docs"))
                                    if name.endswith(".md"))
    for guide in guides:
        for passage in paragraphs(read_text(source_dir, guide)):
            if "allow-lists" not in passage and "`--allow` of" not in passage:
                continue
            for name in readers:
                if "`%s`" % name not in passage:
                    problems.append("%s: the passage on who reads address lists leaves out %s: %s"
                                    % (guide, name, passage[:60] + "..."))
    if not readers:
        problems.append("no tool guide's usage block has --allow; the check would pass vacuously")
    return problems


# ---- the maps: the README and the architecture guide --------------------------------------------

def section(text, heading):
    """The text under `## heading`, up to the next heading of that level."""
    parts = text.split("\n## %s\n" % heading, 1)
    return parts[1].split("\n## ", 1)[0] if len(parts) == 2 else ""


def table_row(text, first_cell):
    """The table row whose first cell is `first_cell`; empty when there is none."""
    for line in text.split("\n"):
        if line.startswith("| %s |" % first_cell):
            return line
    return ""


def tool_folders(source_dir):
    tools = os.path.join(source_dir, "tools")
    return sorted(name for name in os.listdir(tools) if os.path.isdir(os.path.join(tools, name)))


def unmapped(source_dir):
    """Every tool and every platform concern named where a newcomer looks first: the README's first
    screen (the programs), its "Read on" (each tool guide) and its layout, and the architecture
    guide's folders, tools and platform layer."""
    readme = read_text(source_dir, "README.md")
    architecture = read_text(source_dir, "docs/architecture.md")
    first_screen = readme.split("\n## ", 1)[0]
    read_on = section(readme, "Read on")
    layout = section(readme, "Layout")
    tools_list = section(architecture, "The tools")
    platform_layer = section(architecture, "The platform layer")
    places = []
    for name in tool_programs(source_dir):
        places.append(("README.md", "the first screen", "the tool", name, first_screen))
        if os.path.exists(os.path.join(source_dir, "docs", name + ".md")):
            places.append(("README.md", "\"Read on\"", "the guide of", name,
                           read_on.replace("(docs/%s.md)" % name, "`%s`" % name)))
    for name in tool_folders(source_dir):
        places.append(("README.md", "the layout's tools/ row", "the tool", name,
                       table_row(layout, "`tools/`")))
        places.append(("docs/architecture.md", "the folders' tools/ row", "the tool", name,
                       table_row(section(architecture, "Folders"), "`tools/`")))
        places.append(("docs/architecture.md", "\"The tools\"", "the tool", name,
                       "\n".join(line[2:].split(" ", 1)[0].rstrip(":")
                                 for line in tools_list.split("\n") if line.startswith("- `"))))
    for name in sorted(os.path.splitext(entry)[0]
                       for entry in os.listdir(os.path.join(source_dir, "platform", "win32"))):
        places.append(("README.md", "the layout's platform/ row", "the platform concern", name,
                       table_row(layout, "`platform/`")))
        places.append(("docs/architecture.md", "the platform layer's table",
                       "the platform concern", name, table_row(platform_layer, "`%s`" % name)))
    return ["%s: %s leaves out %s %s" % (guide, where, what, name)
            for guide, where, what, name, text in places if "`%s`" % name not in text]


# ---- named constants that nothing reads -----------------------------------------------------------

CONSTANT = re.compile(r"\bconstexpr\s+(?:const\s+)?[\w:<>]+\s*\*?\s*(k[A-Z]\w*)\s*(?:=|\[|\{)")


def sources(source_dir, endings, under=None):
    for top, dirs, files in os.walk(under or source_dir):
        dirs[:] = [d for d in dirs if not d.startswith(".") and d != "build"]
        for name in files:
            if name.endswith(endings):
                path = os.path.join(top, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    yield os.path.relpath(path, source_dir), f.read()


def unread_constants(source_dir):
    texts = dict(sources(source_dir, SOURCE_ENDINGS + (".py",)))
    defined = {}
    for path, text in texts.items():
        if path.endswith(".py") or "/include/" in "/" + path:
            continue
        for m in CONSTANT.finditer(text):
            defined.setdefault(m.group(1), []).append(
                "%s:%d" % (path, text.count("\n", 0, m.start()) + 1))
    words = collections.Counter(word for text in texts.values()
                                for word in re.findall(r"\bk[A-Z]\w*", text))
    problems = []
    for name, places in sorted(defined.items()):
        if words[name] <= len(places):
            problems.append("%s: %s is defined but never read; remove it, or read it where its "
                            "fact is used" % (places[0], name))
    return problems


# ---- where the benches' figures come from --------------------------------------------------------

def results_without_context(source_dir):
    sys.path.insert(0, os.path.join(source_dir, "bench"))
    import run_context
    folder = os.path.join(source_dir, "bench", "results")
    problems = []
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".csv"):
            continue
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            header = f.readline().strip().split(",")
        if header[:len(run_context.COLUMNS)] != run_context.COLUMNS:
            problems.append("bench/results/%s: its columns begin %s, not %s (bench/run_context.py)"
                            % (name, ",".join(header[:3]), ",".join(run_context.COLUMNS)))
    return problems


CHECKS = {"protocol": protocol_copies, "settings": settings_drift, "platform": unlisted_concerns,
          "lists": unlisted, "maps": unmapped, "constants": unread_constants,
          "results": results_without_context}


def main():
    source_dir = os.path.abspath(sys.argv[1])
    chosen = sys.argv[2:] or list(CHECKS)
    failed = False
    for name in chosen:
        problems = CHECKS[name](source_dir)
        for problem in problems:
            print(problem)
        print("%s: %s" % (name, "%d problems" % len(problems) if problems else "one home, no drift"))
        failed = failed or bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
