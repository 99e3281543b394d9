#!/usr/bin/env python3
"""The TCP bench's driver: starts each server in turn, measures it with bench_tcp and idle_cpu.py,
stops it, and prints the tables.

The servers: Hamlib's rigctld with its dummy rig (the peer), our thread-per-connection floor
server, KVTBridge inside xrs-sim, kvt-rigctld and kvt-cat asking that KVTBridge, and the Windows
build (KVTBridge.dll inside xrs-sim.exe under Wine, in a session of scripts/wine-session). Round
trips at 1, 10 and 100 clients; 500 held connections against KVTBridge and rigctld, 300 against the
Windows build; what 256 idle connections cost rigctld, KVTBridge, kvt-rigctld and kvt-cat; what 1
and 100 clients of a bridge ask of KVTBridge (kvt_requests.py's counting proxy). Writes
bench/results/tcp.csv, connections.csv, idle.csv, feed.csv (each row with its date, machine and
load: see bench/run_context.py), tcp.md and tcp.png.

Every row is measured or the run fails (exit status 1), naming the row and why: nothing is skipped.

Run it through scripts/bench, which builds what it measures and enters a private network namespace
(port 21685 cannot collide there); everything is on 127.0.0.1.
"""
import argparse
import csv
import os
import resource
import signal
import subprocess
import sys
import tempfile

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(_HERE, "..", "..", "tests", "support"))
sys.path.insert(0, os.path.join(_HERE, ".."))
import run_context  # noqa: E402  the date, machine and load columns of every row
import xrs_harness as harness  # noqa: E402  starting, waiting on and stopping the programs

KVT_PORT = 21685
FLOOR_PORT = 21700
BRIDGE_PORT = 4533
CAT_PORT = 4534
PROXY_PORT = 21701  # the counting proxy between a bridge and KVTBridge
FEED_SECONDS = 10
HELD_LIMIT = 300  # seconds that one held-connections row may take
# kvt-cat and kvt-rigctld serve at most 256 clients at once: as many idle connections for every
# server, so that each row holds them all.
IDLE_CONNECTIONS, IDLE_SECONDS = 256, 10
WINE_SESSION_IDLE = 300.0
# Two set-then-read pairs a round, to two frequencies in turn: a set to the frequency the receiver
# already has is answered at once, so a single repeated F would measure no set after the first.
SET_PAIRS = "F 7100000\nf\nF 7100500\nf\n"
# The same requests in Kenwood's commands, for kvt-cat: a read, and set-then-read pairs. A set has
# no answer, so a round of two pairs waits for two ';'-ended answers, the reads'.
CAT_READ = "FA;"
CAT_SET_PAIRS = "FA00007100000;FA;FA00007100500;FA;"
CAT_REPLY = ("--reply-end", ";")


def last_lines(text, count=5):
    return "\n".join(text.rstrip("\n").split("\n")[-count:])


class SessionBuild(harness.Build):
    """The Windows build's programs, each in a Wine session of its own (scripts/wine-session: its
    own prefix layer, wineserver and display), all of it in the program's process group."""

    def __init__(self, bin_dir, wine_session):
        super().__init__(bin_dir, windows=True)
        self.wine_session = wine_session

    def argv(self, name, *args):
        return [self.wine_session] + super().argv(name, *args)


def process_in_group(group, name):
    """The newest process of the process group whose command line names `name` (the program
    itself inside a wrapper), or None."""
    found = None
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.getpgid(int(entry)) != group:
                continue
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                if name.encode() in f.read():
                    found = max(found or 0, int(entry))
        except (OSError, ProcessLookupError):
            pass  # ended meanwhile
    return found


class Bench:
    def __init__(self, options, work):
        self.seconds = options.seconds
        self.work = work
        self.tools = os.path.abspath(options.tools)
        self.results = options.results
        self.tcp_csv = os.path.join(self.results, "tcp.csv")
        self.connections_csv = os.path.join(self.results, "connections.csv")
        self.idle_csv = os.path.join(self.results, "idle.csv")
        self.feed_csv = os.path.join(self.results, "feed.csv")
        self.failures = []

    def failed_row(self, reason):
        print("bench: FAILED: %s" % reason, file=sys.stderr, flush=True)
        self.failures.append(reason)

    def tool(self, argv, limit):
        """A measuring program run to its end, its output straight to ours; True when it
        succeeded. `limit` bounds a tool that hangs on a server that stopped answering."""
        sys.stdout.flush()
        try:
            return subprocess.run(argv, timeout=limit).returncode == 0
        except subprocess.TimeoutExpired:
            return False
        except OSError as error:  # the tool is missing: the row fails, the run goes on
            print("bench: %s: %s" % (argv[0], error), file=sys.stderr, flush=True)
            return False

    def measure(self, argv, results, limit):
        """A measuring tool that writes its CSV rows to the file `argv` names as ROWS: they go to
        `results` after the run's date, machine and load (the load at the tool's start). True
        when the tool succeeded."""
        rows = os.path.join(self.work, "rows.csv")
        if os.path.exists(rows):
            os.remove(rows)
        context = run_context.values()
        succeeded = self.tool([rows if a == "ROWS" else a for a in argv], limit)
        if os.path.exists(rows):
            with open(rows, newline="") as f:
                for row in csv.DictReader(f):
                    run_context.append(results, row, context)
        return succeeded

    def round_trips(self, label, port, command, replies=()):
        """Round trips at 1, 10 and 100 clients; `replies`: bench_tcp's options that say how a
        request's replies end, where they are not lines."""
        for clients in (1, 10, 100):
            if not self.measure([os.path.join(self.tools, "bench_tcp"), "--label", label, "--port",
                                 str(port), "--command", command, *replies, "--clients",
                                 str(clients), "--seconds", str(self.seconds), "--warmup", "1",
                                 "--csv", "ROWS"], self.tcp_csv, self.seconds + 60):
                self.failed_row("%s at %d clients: no reply at all" % (label, clients))

    def idle(self, label, port, pid):
        """What 300 idle connections cost the server over 10 s (processor, wake-ups)."""
        if not self.measure([sys.executable, os.path.join(_HERE, "idle_cpu.py"), label, str(port),
                             str(pid), str(IDLE_CONNECTIONS), str(IDLE_SECONDS), "ROWS"],
                            self.idle_csv, IDLE_SECONDS + 120):
            self.failed_row("%s: no figures for %d idle connections" % (label, IDLE_CONNECTIONS))

    def csv_rows(self):
        try:
            with open(self.connections_csv) as f:
                return sum(1 for _ in f)
        except FileNotFoundError:
            return 0

    def held(self, label, port, command, connections, pid):
        """That many connections opened and held, each answered once. Connections left unanswered
        are a figure of the row (its "answered" column); a row not taken at all is a failure."""
        before = self.csv_rows()
        if not self.measure([os.path.join(self.tools, "bench_tcp"), "--label", label, "--port",
                             str(port), "--command", command, "--connections", str(connections),
                             "--rate", "200", "--server-pid", str(pid), "--csv", "ROWS"],
                            self.connections_csv, HELD_LIMIT):
            print("bench: %s did not answer all %d held connections (see the table)"
                  % (label, connections), flush=True)
        if self.csv_rows() <= before:
            self.failed_row("%s: no figures for %d held connections" % (label, connections))

    # ---- the servers ---------------------------------------------------------------------

    def rigctld(self):
        print("=== rigctld (Hamlib dummy rig), the peer", flush=True)
        try:
            server = harness.HOST_HAMLIB.start_rigctld("-m", "1", "-T", harness.LOOPBACK)
        except harness.StartError as error:
            self.failed_row("rigctld did not start: %s" % last_lines(str(error)))
            return
        try:
            self.round_trips("rigctld", server.port, "f\n")
            self.round_trips("rigctld F+f", server.port, SET_PAIRS)
            self.held("rigctld", server.port, "f\n", 500, server.pid)
            self.idle("rigctld", server.port, server.pid)
        finally:
            server.stop(signum=signal.SIGTERM)

    def floor(self):
        print("=== floor: a trivial thread-per-connection line server", flush=True)
        program = os.path.join(self.tools, "bench_floor_server")
        if not os.path.isfile(program):
            self.failed_row("the floor server: %s was not built" % program)
            return
        server = harness.Child([program, "--port", str(FLOOR_PORT), "--lifetime", "900"],
                               stdin=False)
        try:
            if server.wait_for_port(FLOOR_PORT):
                self.round_trips("floor", FLOOR_PORT, "GET FREQ\n")
            else:
                self.failed_row("the floor server did not start")
        finally:
            server.stop(signum=signal.SIGTERM)

    def start_simulator(self, build, label, idle=None):
        """xrs-sim with KVTBridge alone (the shared-state plug-in is not measured), once KVTBridge
        listens; None (the row failed) otherwise."""
        try:
            sim = harness.Simulator(build, receiver="G33DDC", tick=100, plugins=("KVTBridge",),
                                    close_about=build.windows, idle=idle or build.timeout)
        except harness.StartError as error:
            self.failed_row("%s did not listen on %d: %s" % (label, KVT_PORT,
                                                             last_lines(str(error))))
            return None
        if not sim.wait_for_port(KVT_PORT):
            self.failed_row("%s did not listen on %d: %s" % (label, KVT_PORT,
                                                             last_lines(sim.output)))
            sim.quit()
            return None
        return sim

    def native(self, bin_dir, mode):
        build = harness.Build(bin_dir)
        needed = [build.path("xrs-sim"), build.plugin("KVTBridge"), build.path("kvt-rigctld"),
                  build.path("kvt-cat")]
        if not all(os.path.isfile(p) for p in needed):
            self.failed_row("KVTBridge: %s was not built" % ", ".join(needed))
            return
        print("=== KVTBridge inside xrs-sim (32-bit, %s)" % mode, flush=True)
        sim = self.start_simulator(build, "KVTBridge")
        if sim is None:
            return
        try:
            self.round_trips("KVTBridge", KVT_PORT, "GET FREQ\n")
            self.held("KVTBridge", KVT_PORT, "GET FREQ\n", 500, sim.pid)
            self.idle("KVTBridge", KVT_PORT, sim.pid)
            # The Hamlib path: rigctl requests to kvt-rigctld, which asks KVTBridge over its own
            # connection per client; and the Kenwood CAT path, the same requests to kvt-cat. Their
            # idle figures are the bridge's process, not KVTBridge's.
            self.bridge(build, "kvt-rigctld", BRIDGE_PORT, ("f\n", ()), (SET_PAIRS, ()))
            self.bridge(build, "kvt-cat", CAT_PORT, (CAT_READ, CAT_REPLY),
                        (CAT_SET_PAIRS, CAT_REPLY + ("--replies", "2")))
            # What many clients of one bridge cost KVTBridge, against one client.
            for clients in (1, 100):
                self.feed_cost(build, "kvt-cat", CAT_PORT, "cat-ai", clients)
                self.feed_cost(build, "kvt-rigctld", BRIDGE_PORT, "rigctld-read", clients)
        finally:
            sim.quit()

    def feed_cost(self, build, name, port, kind, clients):
        """The request lines and connections a bridge's `clients` cost KVTBridge, counted by a
        proxy between them."""
        bridge = build.start(name, "--port", str(port), "--kvt", "127.0.0.1:%d" % PROXY_PORT,
                             stdin=False)
        try:
            if not bridge.wait_for_port(port):
                self.failed_row("%s did not listen on %d: %s" % (name, port,
                                                                 last_lines(bridge.output)))
                return
            if not self.measure([sys.executable, os.path.join(_HERE, "kvt_requests.py"), name,
                                 kind, str(port), str(PROXY_PORT), str(KVT_PORT), str(clients),
                                 str(FEED_SECONDS), "ROWS"], self.feed_csv, FEED_SECONDS + 120):
                self.failed_row("%s: no figures for %d %s clients" % (name, clients, kind))
        finally:
            bridge.stop(signum=signal.SIGTERM)

    def bridge(self, build, name, port, read, set_pairs):
        """A bridge in front of the KVTBridge running: its read and its set-then-read pairs (each
        a command and how its replies end) and its idle cost."""
        for phase in ("round trips", "idle"):
            # The idle cost is a fresh process's: sets that the last round's clients sent before
            # they closed are still carried out one after another for a while, and their sessions
            # count against the limit on clients.
            bridge = build.start(name, "--port", str(port), stdin=False)
            try:
                if not bridge.wait_for_port(port):
                    self.failed_row("%s did not listen on %d: %s" % (name, port,
                                                                     last_lines(bridge.output)))
                elif phase == "idle":
                    self.idle(name, port, bridge.pid)
                else:
                    self.round_trips("%s -> KVTBridge" % name, port, *read)
                    self.round_trips("%s -> KVTBridge F+f" % name, port, *set_pairs)
            finally:
                bridge.stop(signum=signal.SIGTERM)

    def windows(self, bin_dir, mode, wine_session):
        # The Windows build as users run it, under Wine. Each receive is a round trip to the
        # wineserver (and, where 32-bit code is emulated, through qemu), so this row measures Wine
        # as much as our code: it is the Windows build's own baseline, to compare only with itself.
        build = SessionBuild(bin_dir, wine_session)
        needed = [build.path("xrs-sim"), os.path.join(build.bin, "KVTBridge.dll")]
        if not all(os.path.isfile(p) for p in needed):
            self.failed_row("KVTBridge.dll under Wine: %s was not built" % " or ".join(needed))
            return
        label = "KVTBridge.dll under Wine (%s)" % mode
        print("=== %s inside xrs-sim.exe" % label, flush=True)
        # The session's own process shows no progress while Wine readies its prefix and display
        # in the session's children (the first time, half a minute or more on a loaded machine).
        sim = self.start_simulator(build, "KVTBridge.dll", idle=WINE_SESSION_IDLE)
        if sim is None:
            return
        try:
            # The figures of the process that runs xrs-sim.exe, not of the session around it.
            server = process_in_group(sim.pid, "xrs-sim.exe") or sim.pid
            self.round_trips(label, KVT_PORT, "GET FREQ\n")
            self.held(label, KVT_PORT, "GET FREQ\n", 300, server)
        finally:
            sim.quit()

    # ---- the tables ----------------------------------------------------------------------

    def report(self, work):
        cores = os.cpu_count()
        print("\n=== results (%d cores; req/s and p99 compared with rigctld at the same client "
              "count)" % cores, flush=True)
        here = os.path.dirname(os.path.abspath(__file__))
        plot = os.path.join(work, "plot.dat")
        table = os.path.join(self.results, "tcp.md")
        chart = os.path.join(self.results, "tcp.png")
        if subprocess.run([sys.executable, os.path.join(here, "report.py"), self.tcp_csv,
                           self.connections_csv, table, plot]).returncode != 0:
            self.failed_row("the results table could not be made from %s" % self.tcp_csv)
            return
        with open(self.tcp_csv, newline="") as f:
            servers = len({row["server"] for row in csv.DictReader(f)})
        title = "TCP round trips on 127.0.0.1, %s, %d s per point" % (run_context.machine(),
                                                                     self.seconds)
        if subprocess.run(["gnuplot", "-e", "data='%s'; servers=%d; out='%s'; title='%s'"
                           % (plot, servers, chart, title),
                           os.path.join(here, "chart.gp")]).returncode != 0:
            self.failed_row("the chart %s could not be drawn" % chart)
        print("\n=== idle connections (%d, %d s): the server's processor time and wake-ups"
              % (IDLE_CONNECTIONS, IDLE_SECONDS), flush=True)
        shown = subprocess.run(["column", "-s,", "-t", self.idle_csv], stderr=subprocess.DEVNULL)
        if shown.returncode != 0 and os.path.exists(self.idle_csv):
            with open(self.idle_csv) as f:
                sys.stdout.write(f.read())
        print("\n=== what a bridge's clients cost KVTBridge (request lines/s, connections)",
              flush=True)
        if os.path.exists(self.feed_csv):
            with open(self.feed_csv) as f:
                sys.stdout.write(f.read())
        print("wrote %s, %s, %s, %s, %s and %s"
              % (self.tcp_csv, self.connections_csv, self.idle_csv, self.feed_csv, table, chart),
              flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=int, default=5,
                        help="measured seconds per client count (1 to 600)")
    parser.add_argument("--tools", default="build/bench/bin", help="bench_tcp and the floor server")
    parser.add_argument("--linux-bin", default="build/linux/bin")
    parser.add_argument("--win32-bin", default="build/win32/bin")
    parser.add_argument("--wine-session", default="scripts/wine-session")
    parser.add_argument("--results", default="bench/results")
    options = parser.parse_args()
    if not 1 <= options.seconds <= 600:
        parser.error("--seconds must be 1 to 600, not %d" % options.seconds)

    # Held connections need more descriptors than the usual 1,024, on both ends (the servers
    # started here inherit the limit).
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 4096:
        hard = 4096  # raised as root; otherwise setrlimit says why the run cannot go on
    resource.setrlimit(resource.RLIMIT_NOFILE, (4096, hard))

    os.makedirs(options.results, exist_ok=True)
    try:
        with open("build/ia32-mode") as f:
            mode = f.read().strip()
    except OSError:
        mode = "native"

    with tempfile.TemporaryDirectory() as work:
        bench = Bench(options, work)
        for path in (bench.tcp_csv, bench.connections_csv, bench.idle_csv, bench.feed_csv):
            if os.path.exists(path):
                os.remove(path)
        bench.rigctld()
        bench.floor()
        bench.native(options.linux_bin, mode)
        bench.windows(options.win32_bin, mode, os.path.abspath(options.wine_session))
        bench.report(work)
    if bench.failures:
        print("bench: %d row(s) could not be measured:" % len(bench.failures), file=sys.stderr)
        for reason in bench.failures:
            print("  %s" % reason, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
