#!/usr/bin/env python3
"""Runs the README's examples marked "<!-- tested -->" as written, so that a README that drifts
from the programs fails.

One xrs-sim with both plug-ins stands in for the receiver application of the README's examples.
The marked blocks run in the README's order, against it:
  - a text block that starts "$ nc 127.0.0.1 PORT" is a session with KVTBridge: every line that
    starts with a command keyword is sent, and the lines after it are its replies, compared as
    written. As a user typing by hand does, the next line is sent only once the receiver has
    followed an "OK"ed SET: xrs-sim has shown the request arrive and has then served an operator's
    "status", which it does only between its notifications.
  - a sh block holds commands, each run to its end and required to succeed; a command ending in
    " &" is started in the background and ready once it has printed its first line.
A command's first word build/linux/bin/NAME is the build's program NAME (for the Windows build,
NAME.exe under Wine); any other is the system's program (Hamlib's rigctl).

Usage: readme_commands.py --bin DIR [--windows] --source DIR
"""
import argparse
import os
import re
import shlex
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import xrs_harness  # noqa: E402

MARK = "<!-- tested -->"
OUR_PROGRAMS = "build/linux/bin/"
KEYWORDS = ("GET", "SET", "QUIT", "HELP", "ABOUT")
# After an "OK"ed SET: the request shown by xrs-sim, or, as a bound that follows xrs-sim's
# progress, this many notifications to KVTBridge without it (KVTBridge hands over one request per
# notification).
SET_SHOWN = re.compile(r"^KVTBridge: XRS_SET_\w+ ", re.M)
NOTIFICATIONS_WITHOUT_SET = 30


class Failure(Exception):
    pass


def excerpt(output):
    """The last lines of xrs-sim's output for a failure's message, without the notifications
    that --verbose shows."""
    lines = [line for line in output.split("\n") if ": notification 0x" not in line]
    return "\n".join(lines[-40:])


def tested_blocks(readme):
    """(line number, fence's language, lines) of every fenced block right after the mark."""
    lines = readme.split("\n")
    blocks = []
    for at, line in enumerate(lines):
        if line.strip() != MARK:
            continue
        fence = lines[at + 1].strip() if at + 1 < len(lines) else ""
        if not fence.startswith("```"):
            raise Failure("README.md line %d: %s is not followed by a fenced block" % (at + 1, MARK))
        for end in range(at + 2, len(lines)):
            if lines[end].strip() == "```":
                blocks.append((at + 2, fence[3:], lines[at + 2:end]))
                break
        else:
            raise Failure("README.md line %d: the block never ends" % (at + 2))
    return blocks


class Session:
    def __init__(self, build):
        self.build = build
        self.background = []
        # No plug-in named: xrs-sim loads both from its folder, as in scripts/demo.
        self.simulator = xrs_harness.Simulator(build, plugins=None, options=["--verbose"])

    def close(self):
        for program in self.background:
            program.kill()
        status = self.simulator.quit()
        if status != 0:
            raise Failure("xrs-sim ended with status %s after quit:\n%s"
                          % (status, excerpt(self.simulator.output)))

    def argv(self, words):
        if words[0].startswith(OUR_PROGRAMS):
            return self.build.argv(words[0][len(OUR_PROGRAMS):], *words[1:])
        return words

    def run_commands(self, where, lines):
        for offset, line in enumerate(lines):
            text = line.split(" #", 1)[0].strip()
            if not text:
                continue
            where_line = "README.md line %d, %r" % (where + offset + 1, text)
            background = text.endswith("&")
            words = shlex.split(text.rstrip("&"))
            if not words[0].startswith(OUR_PROGRAMS) and shutil.which(words[0]) is None:
                raise Failure("%s: %s is not installed (scripts/setup installs it)"
                              % (where_line, words[0]))
            if background:
                program = xrs_harness.Child(self.argv(words), cwd=self.build.bin,
                                            env=self.build.environment(), idle=self.build.timeout,
                                            stdin=False)
                self.background.append(program)
                if not program.wait_until(lambda: "\n" in program.output):
                    raise Failure("%s: printed nothing:\n%s" % (where_line, program.output))
                if program.process.poll() is not None:
                    raise Failure("%s: ended with status %s:\n%s" % (
                        where_line, program.process.returncode, program.output))
                continue
            finished = xrs_harness.run(self.argv(words), cwd=self.build.bin,
                                       env=self.build.environment(), idle=self.build.timeout)
            if finished.returncode != 0:
                raise Failure("%s: ended with status %s:\n%s" % (where_line, finished.returncode,
                                                                 finished.output))
            print("%s: status 0" % where_line)

    def follow_set(self, where_line, start):
        """Waits until xrs-sim has shown the request after `start` and then served "status"."""
        output = lambda: self.simulator.output  # noqa: E731
        self.simulator.wait_until(
            lambda: SET_SHOWN.search(output(), start) is not None or
            output().count("KVTBridge: notification", start) >= NOTIFICATIONS_WITHOUT_SET)
        if SET_SHOWN.search(output(), start) is None:
            raise Failure("%s: answered OK, but xrs-sim never received the request:\n%s"
                          % (where_line, excerpt(output()[start:])))
        served = output().count("\nreceiver: ")
        self.simulator.send_line("status")
        if not self.simulator.wait_until(lambda: output().count("\nreceiver: ") > served):
            raise Failure("%s: xrs-sim did not answer \"status\"" % where_line)

    def run_nc(self, where, lines):
        words = lines[0][2:].split()
        port = int(words[2])
        if not self.simulator.wait_for_port(port):
            raise Failure("README.md line %d: nothing listens on port %d:\n%s"
                          % (where + 1, port, excerpt(self.simulator.output)))
        exchanges = []
        for offset, line in enumerate(lines[1:], 1):
            if line.split(" ", 1)[0].upper() in KEYWORDS:
                exchanges.append((where + offset + 1, line, []))
            elif exchanges:
                exchanges[-1][2].append(line)
            else:
                raise Failure("README.md line %d: a reply before any command" % (where + offset + 1))
        with xrs_harness.LineClient(port) as client:
            for number, request, replies in exchanges:
                where_line = "README.md line %d, %r" % (number, request)
                start = len(self.simulator.output)
                client.send(request + "\n")
                for reply in replies:
                    got = client.read_raw()
                    if got != reply + "\n":
                        raise Failure("%s: KVTBridge answered %r where the README shows %r"
                                      % (where_line, got, reply))
                if request.split()[0].upper() == "QUIT":
                    rest = client.read_raw()
                    if rest != "":
                        raise Failure("%s: the connection stayed open (%r)" % (where_line, rest))
                elif request.split()[0].upper() == "SET" and replies == ["OK"]:
                    self.follow_set(where_line, start)
                print("%s: answered as shown" % where_line)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--windows", action="store_true")
    parser.add_argument("--source", required=True, help="the source tree, which holds README.md")
    options = parser.parse_args()
    if options.windows and not os.environ.get("DISPLAY"):
        print("no DISPLAY for Wine: run the win32 tests inside scripts/wine-session")
        return 1
    with open(os.path.join(options.source, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    build = xrs_harness.Build(options.bin, options.windows)
    try:
        blocks = tested_blocks(readme)
        if not blocks:
            raise Failure("README.md has no block marked %s" % MARK)
        session = Session(build)
        try:
            for where, language, lines in blocks:
                if language == "text" and lines and lines[0].startswith("$ nc "):
                    session.run_nc(where, lines)
                elif language == "sh":
                    session.run_commands(where, lines)
                else:
                    raise Failure("README.md line %d: a marked block is neither an nc session "
                                  "nor sh commands" % where)
        except BaseException:
            # The first failure is the one to report; xrs-sim is ended all the same.
            try:
                session.close()
            except Failure:
                pass
            raise
        session.close()
    except (Failure, xrs_harness.StartError, OSError) as failure:
        print("FAILED: %s" % failure)
        return 1
    print("every marked README example ran as written")
    return 0


if __name__ == "__main__":
    sys.exit(main())
