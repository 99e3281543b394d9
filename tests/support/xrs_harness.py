"""The end-to-end harness: the project's programs (xrs-sim, kvt-rigctld, kvt-web; natively or, for
the Windows build, under Wine) and Hamlib's, started, watched, talked to in lines or Kenwood CAT
commands and stopped, and the drivers' one main().

The end-to-end drivers under tests/ and the drivers under bench/ import it. It
lives here, beside the fake server that every C++ suite shares, because the tests are its main
users and CTest runs them from the source tree; the bench drivers are the other users, and every
user puts this folder on its path in its first lines, so that a driver run by hand imports the
same module without an installation or a PYTHONPATH to set.

Waits follow the program's progress, by the policy the C++ tests follow too, whose one home is
tests/support/progress_wait.h (its numbers are read from there): a wait ends when what it waits for
happens, when the program has ended, when the program has gone `idle` seconds without printing
anything or using processor time, or after PROGRESS_LIMIT times `idle` in all. A loaded or emulated
machine (32-bit code under qemu, Windows programs under Wine) only stretches a wait.

Every program starts in a process group of its own, and stopping it ends the whole group: what it
started itself does not outlive it. Wine's own background processes (the wineserver and its helpers)
are not among them: scripts/wine-session starts those before any test, outside every group here.
"""
import argparse
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest



def _progress_policy():
    """The waits' numbers from their home, tests/support/progress_wait.h: the no-progress times
    (seconds, native and under Wine, stretched by XRS_TEST_TIMEOUT_SCALE as there) and the limit."""
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "progress_wait.h")) as f:
        text = f.read()
    number = {name: int(value) for name, value in
              re.findall(r"constexpr uint32_t (k\w+) = (\d+);", text)}
    try:
        scale = int(os.environ.get("XRS_TEST_TIMEOUT_SCALE", "1"))
    except ValueError:
        scale = 1
    scale = scale if 1 <= scale <= 100 else 1
    return (number["kNoProgressMs"] * scale / 1000.0, number["kWineNoProgressMs"] * scale / 1000.0,
            number["kProgressLimit"])


# How long a program may show no progress at all before a wait gives up, natively and under Wine,
# and how many times that a wait may last in all, progress or not.
TIMEOUT, WINE_TIMEOUT, PROGRESS_LIMIT = _progress_policy()
LOOPBACK = "127.0.0.1"


class StartError(AssertionError):
    """A program did not become ready; its output so far is in the message. An AssertionError, so
    that a test that cannot start its programs fails rather than errs."""


def poll_until(condition, seconds, pause=0.2):
    """Asks condition() until it is true or `seconds` have passed, and says whether it became
    true: for a state to settle that no output or processor time of one program shows (the
    sessions of a busy server winding down). A program's readiness is waited for with
    Child.wait_until, which follows its progress."""
    deadline = time.monotonic() + seconds
    while True:
        if condition():
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(pause)


# Ports that free_port has handed out in this process: two calls never give the same one.
_handed_out = set()
# Ports the project's programs listen on by default, and the bench's floor server.
_KNOWN_PORTS = {4532, 4533, 21685, 21700}


def _ephemeral_low():
    """The first port of the kernel's range for ephemeral ports."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_port():
    """A TCP port on the loopback address that nothing listens on now.

    It is taken below the kernel's range of ephemeral ports: a port from that range can be handed
    to another program's bind(0) or connect() (a C++ test of the same run) between this choice and
    the moment the program under test binds it, which then fails or, worse, a check finds the
    other program answering there."""
    candidates = range(10000, min(_ephemeral_low(), 65536))
    for _ in range(200):
        if not candidates:
            break
        port = random.choice(candidates)
        if port in _handed_out or port in _KNOWN_PORTS:
            continue
        with socket.socket() as s:
            try:
                s.bind((LOOPBACK, port))
            except OSError:
                continue
        _handed_out.add(port)
        return port
    with socket.socket() as s:  # no room below the ephemeral range: let the kernel choose
        s.bind((LOOPBACK, 0))
        port = s.getsockname()[1]
        _handed_out.add(port)
        return port


def cpu_ticks(pid):
    """A process's processor time so far (user and system) in clock ticks; None once it has
    ended."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except (OSError, IndexError, ValueError):
        return None


_wine_environment = None


def wine_environment():
    """What scripts/lib.sh's xrs_wine_env (the one home of Wine's settings for our programs) adds
    to this process's environment: asked of the shell once, and kept."""
    global _wine_environment
    if _wine_environment is None:
        lib = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                           "lib.sh")
        # The environment before and after, each from a child of the same shell (the ":" keeps
        # bash from exec'ing the last env, which would show another SHLVL).
        script = '. "$1" && env -0 && printf "\\1" && xrs_wine_env && env -0 && :'
        dumps = subprocess.run(["bash", "-c", script, "bash", lib], stdout=subprocess.PIPE,
                               check=True).stdout.decode().split("\1")

        def variables(dump):
            return dict(item.split("=", 1) for item in dump.split("\0") if "=" in item)
        before, after = variables(dumps[0]), variables(dumps[1])
        _wine_environment = {k: v for k, v in after.items() if before.get(k) != v}
    return _wine_environment


class Build:
    """Where a build's programs are and how they run: natively, or the Windows build's .exe files
    under Wine (with Wine's debug output off and its .NET and HTML engines not offered)."""

    def __init__(self, bin_dir, windows=False):
        self.bin = os.path.abspath(bin_dir)
        self.windows = windows
        self.timeout = WINE_TIMEOUT if windows else TIMEOUT

    def path(self, name):
        """A program by its name in the build's folder, or by its own path."""
        if os.sep in name:
            return os.path.abspath(name)
        return os.path.join(self.bin, name + (".exe" if self.windows else ""))

    def argv(self, name, *args):
        return (["wine"] if self.windows else []) + [self.path(name), *args]

    def plugin(self, name):
        """How xrs-sim is given a plug-in: the DLL's name beside xrs-sim.exe, or the .so's path
        (a plug-in given by its own path stays that)."""
        if os.sep in name:
            return os.path.abspath(name)
        return name + ".dll" if self.windows else os.path.join(self.bin, name + ".so")

    def environment(self):
        env = dict(os.environ)
        if self.windows:
            env.update(wine_environment())
        return env

    def start(self, name, *args, ready=None, **options):
        """One of the build's programs, run in its folder; with `ready`, once that text is in its
        output (StartError otherwise)."""
        options.setdefault("idle", self.timeout)
        child = Child(self.argv(name, *args), cwd=self.bin, env=self.environment(), **options)
        if ready is not None:
            child.ready(ready, name)
        return child


class Child:
    """A running program, its standard input a pipe (or nothing), its standard output and error
    collected together as they come in `output`. `on_line(text)` is called with each whole output
    line, on the reading thread; `log` (a path) gets a copy of the output."""

    def __init__(self, argv, cwd=None, env=None, idle=TIMEOUT, on_line=None, log=None, stdin=True,
                 preexec_fn=None):
        self.argv = argv
        self.idle = idle
        self._chunks = []
        self._text = ""
        self._grew = threading.Condition()
        self._on_line = on_line
        self._partial = ""
        self._log = open(log, "w", encoding="utf-8", errors="replace") if log else None
        self.process = subprocess.Popen(
            argv, cwd=cwd, env=env, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True,
            preexec_fn=preexec_fn)
        self.pid = self.process.pid
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    # ---- output ----------------------------------------------------------------------------

    def _read(self):
        # Nothing waits for the end of the stream: a helper process may keep the pipe open after the
        # program has ended.
        for raw in iter(lambda: self.process.stdout.read1(65536), b""):
            text = raw.decode("utf-8", "replace")
            with self._grew:
                self._chunks.append(text)
                self._grew.notify_all()
            log = self._log
            if log:
                try:
                    log.write(text)
                    log.flush()
                except ValueError:
                    pass  # closed by kill() while a helper still held the pipe
            if self._on_line:
                lines = (self._partial + text).split("\n")
                self._partial = lines.pop()
                for line in lines:
                    self._on_line(line + "\n")

    @property
    def output(self):
        with self._grew:
            if self._chunks:
                self._text += "".join(self._chunks)
                self._chunks.clear()
            return self._text

    # ---- waiting on progress ---------------------------------------------------------------

    def wait_until(self, condition, idle=None):
        """Waits until condition() is true and says whether it became so. Gives up once the
        program has ended (after a last look), after `idle` seconds (default: the program's) in
        which it printed nothing and used no processor time, or after PROGRESS_LIMIT times `idle`
        (tests/support/progress_wait.h)."""
        idle = self.idle if idle is None else idle
        give_up = time.monotonic() + idle * PROGRESS_LIMIT
        seen = (self._size(), cpu_ticks(self.pid))
        idle_since = time.monotonic()
        while True:
            if condition():
                return True
            if self.process.poll() is not None:
                self._drain()
                return bool(condition())
            now = time.monotonic()
            if now >= give_up or now - idle_since >= idle:
                return False
            with self._grew:
                self._grew.wait(0.05 if now - idle_since < 1 else 0.25)
            progress = (self._size(), cpu_ticks(self.pid))
            if progress != seen:
                seen, idle_since = progress, time.monotonic()

    def _size(self):
        with self._grew:
            return len(self._text) + sum(len(c) for c in self._chunks)

    def _drain(self):
        """After the program's end: the output it wrote last, read within a moment (a helper that
        keeps the pipe open must not hold the caller)."""
        self._reader.join(1.0)

    def wait_for(self, text, idle=None, start=0, count=1):
        """Waits until `text` stands `count` times in the output after `start`."""
        return self.wait_until(lambda: self.output.count(text, start) >= count, idle)

    def ready(self, text, name=None):
        """Waits for the line that says the program is ready; StartError (and the program
        stopped) when it does not come."""
        if not self.wait_for(text):
            self.kill()
            raise StartError("%s did not start (no %r):\n%s" % (name or self.argv[0], text,
                                                                  self.output[-4000:]))

    def wait_for_port(self, port, idle=None):
        """Waits until something accepts connections on the loopback port."""
        def accepts():
            try:
                socket.create_connection((LOOPBACK, port), timeout=1).close()
                return True
            except OSError:
                return False
        return self.wait_until(accepts, idle)

    def wait(self, idle=None):
        """Waits for the program's end, following its progress; its exit status, or None. Once it
        has ended, what it wrote last has been read too."""
        if self.wait_until(lambda: self.process.poll() is not None, idle):
            self._drain()
            return self.process.returncode
        return None

    # ---- input and stopping ----------------------------------------------------------------

    def send_line(self, line):
        """A line on the program's input; nothing happens when the program no longer reads it."""
        try:
            self.process.stdin.write((line + "\n").encode())
            self.process.stdin.flush()
        except (OSError, AttributeError, ValueError):
            pass

    def signal(self, number):
        if self.process.poll() is None:
            self.process.send_signal(number)

    def stop(self, quit_line=None, signum=None, idle=None):
        """Ends the program for sure: asks it to end (`quit_line` on its input, or the signal
        `signum`), waits for its end following its progress, and otherwise ends its process group.
        The exit status when it ended by itself, None when it had to be killed."""
        if quit_line is not None:
            self.send_line(quit_line)
        if signum is not None:
            self.signal(signum)
        status = self.wait(idle) if quit_line is not None or signum is not None else None
        self.kill()
        return status

    def kill(self):
        """Ends the program and everything in its process group at once, reaps it and reads the
        last of its output."""
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        self.process.wait()
        if self.process.stdin:
            try:
                self.process.stdin.close()
            except OSError:
                pass
        self._drain()
        if self._log:
            self._log.close()
            self._log = None


class Finished:
    """What a program run to its end left: its exit status (None when it had to be killed) and its
    output."""

    def __init__(self, returncode, output):
        self.returncode, self.output = returncode, output


def run(argv, **options):
    """Runs a program to its end, its input nothing, following its progress (Child's wait), and
    returns Finished."""
    child = Child(argv, stdin=False, **options)
    status = child.wait()
    child.kill()
    return Finished(status, child.output)


# ---- xrs-sim ------------------------------------------------------------------------------------

class Simulator(Child):
    """xrs-sim with the chosen plug-ins (by name; None: xrs-sim's own choice, both) and receiver,
    ready once it says it is running. quit() ends it as its operator does."""

    def __init__(self, build, receiver=None, tick=None, plugins=("KVTBridge",), options=(),
                 close_about=True, program="xrs-sim", **child_options):
        args = list(options)
        if receiver is not None:
            args += ["--receiver", receiver]
        if tick is not None:
            args += ["--tick", str(tick)]
        if close_about:
            args.append("--close-about")
        args += [build.plugin(p) for p in plugins or ()]
        child_options.setdefault("idle", build.timeout)
        super().__init__(build.argv(program, *args), cwd=build.bin, env=build.environment(),
                         **child_options)
        self.ready("xrs-sim: running", "xrs-sim")

    def quit(self):
        """"quit" on xrs-sim's input, as its operator ends it; killed when it does not end."""
        return self.stop(quit_line="quit")


def require_wine_display(test, windows):
    """Fails `test` at once where Windows programs would have no display to run on."""
    if windows and not os.environ.get("DISPLAY"):
        test.fail("no DISPLAY for Wine: run the win32 tests inside scripts/wine-session")


def quit_when_done(test, simulator):
    """`simulator`, quit (and killed, should it not end) when `test` ends."""
    test.addCleanup(simulator.kill)
    test.addCleanup(simulator.quit)
    return simulator


# ---- Hamlib -------------------------------------------------------------------------------------

class Hamlib:
    """One Hamlib installation: the host's, or the one in a root folder of another Debian."""

    def __init__(self, version, root=None):
        self.version, self.root = version, root

    def present(self):
        if self.root is None:
            return shutil.which("rigctl") is not None
        return os.path.isfile(os.path.join(self.root, ".xrs-complete"))

    def missing_message(self):
        if self.root is None:
            return "Hamlib's rigctl is not installed (libhamlib-utils; scripts/setup installs it)"
        return ("no trixie root with Hamlib 4.6 at %s: scripts/setup makes it (scripts/hamlib-trixie)"
                % self.root)

    def argv(self, name, *args):
        return (["chroot", self.root] if self.root else []) + [name, *args]

    def python(self, *args):
        # Debian's own Python, which has the binding, whatever python3 comes first on PATH.
        return self.argv("/usr/bin/python3", *args)

    def start_rigctld(self, *args, idle=TIMEOUT):
        """Hamlib's rigctld with these arguments on a free port (its `port`), once it accepts
        connections there itself; StartError otherwise.

        A port that was free a moment ago can be taken by another run's program before rigctld
        binds it; rigctld then exits at once, and a check that only connects would find the
        other program ready in its place. So the listener must be rigctld's own, and a lost
        port is tried again with another."""
        for _ in range(5):
            port = free_port()
            child = Child(self.argv("rigctld", *args, "-t", str(port)), stdin=False, idle=idle)
            child.port = port
            if child.wait_until(lambda: listens(child.pid, port) or child.process.poll() is not None,
                                idle):
                if listens(child.pid, port):
                    return child
                if child.process.poll() is not None and port_taken(port):
                    child.kill()
                    continue
            child.kill()
            break
        raise StartError("Hamlib %s rigctld %s did not start:\n%s"
                         % (self.version, " ".join(args), child.output[-2000:]))


def tcp_sockets(port, state):
    """The socket inodes of this network namespace whose local TCP port is `port` and whose state
    is `state` as /proc/net/tcp writes it ("0A" listening, "01" established)."""
    inodes = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if (len(fields) > 9 and fields[3] == state
                    and int(fields[1].rsplit(":", 1)[1], 16) == port):
                inodes.append(fields[9])
    return inodes


def _listening_inodes(port):
    """The socket inodes that listen on a TCP port of this network namespace."""
    return set(tcp_sockets(port, "0A"))


def headless_chromium(profile):
    """Debian's chromium, headless, through chromium-driver, with a profile folder of the caller's
    and none of its background connections (this machine's network is closed to them). The
    sandbox is turned off only for root, as Chromium will not start as root with it."""
    from selenium import webdriver  # only the browser tests need it
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-dev-shm-usage", "--user-data-dir=" + profile, "--window-size=1000,1200"]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        flags.append("--no-sandbox")
    for flag in flags:
        options.add_argument(flag)
    service = Service(shutil.which("chromedriver") or "/usr/bin/chromedriver")
    return webdriver.Chrome(service=service, options=options)


def port_taken(port):
    """Whether something listens on the TCP port."""
    return bool(_listening_inodes(port))


def listens(pid, port):
    """Whether process `pid` itself holds a socket that listens on the TCP port."""
    inodes = _listening_inodes(port)
    if not inodes:
        return False
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return False
    for fd in fds:
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:[") and target[8:-1] in inodes:
            return True
    return False


HOST_HAMLIB = Hamlib("4.5")
TRIXIE_HAMLIB = Hamlib("4.6", os.environ.get("XRS_HAMLIB_TRIXIE",
                                             "/var/cache/xrs-hamlib-trixie/root"))


# ---- Line and CAT clients ----------------------------------------------------------------------

class LineClient:
    """A client of a line protocol (KVTBridge's, rigctld's): one socket to a loopback port, lines
    out, lines in."""

    def __init__(self, port, timeout=TIMEOUT, nodelay=False):
        self.sock = socket.create_connection((LOOPBACK, port), timeout=timeout)
        if nodelay:
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.pending = b""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode())

    def read_raw(self):
        """The next line with its LF, or what came before the server closed ("" for nothing)."""
        while b"\n" not in self.pending:
            chunk = self.sock.recv(4096)
            if not chunk:
                rest, self.pending = self.pending, b""
                return rest.decode("utf-8", "replace")
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode("utf-8", "replace") + "\n"

    def read_line(self):
        """The next line without its LF; EOFError when the server closed first."""
        line = self.read_raw()
        if not line.endswith("\n"):
            raise EOFError("the server closed the connection")
        return line[:-1]

    def ask(self, line, replies=1):
        self.send(line + "\n")
        return [self.read_line() for _ in range(replies)]

    def close(self):
        self.sock.close()


def ask_once(port, line, timeout=TIMEOUT):
    """One line on a new connection: its reply with the LF, or what came before the close."""
    with LineClient(port, timeout) as client:
        client.send(line + "\n")
        return client.read_raw()


class CatClient:
    """A plain Kenwood CAT client: one socket to a loopback port, commands out, answers (each
    ending in ';') in."""

    def __init__(self, port, timeout=TIMEOUT):
        self.sock = socket.create_connection((LOOPBACK, port), timeout=timeout)
        self.pending = b""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode("latin-1"))

    def read_raw(self):
        """The next answer with its ';', or what came before the server closed ("" for nothing)."""
        while b";" not in self.pending:
            chunk = self.sock.recv(4096)
            if not chunk:
                rest, self.pending = self.pending, b""
                return rest.decode("latin-1")
            self.pending += chunk
        answer, self.pending = self.pending.split(b";", 1)
        return answer.decode("latin-1") + ";"

    def read(self):
        """The next answer with its ';'; EOFError when the server closed first."""
        answer = self.read_raw()
        if not answer.endswith(";"):
            raise EOFError("the server closed the connection")
        return answer

    def ask(self, command, answers=1):
        self.send(command)
        return "".join(self.read() for _ in range(answers))

    def close(self):
        self.sock.close()


def cat_ask_once(port, command, timeout=TIMEOUT):
    """One Kenwood CAT command (with its ';') on a new connection: the answer up to its ';', or
    what came before the close."""
    with CatClient(port, timeout) as client:
        client.send(command)
        return client.read_raw()


# ---- Time stamps -------------------------------------------------------------------------------

class Stamps:
    """The time stamps of a program's lines that match `pattern` (a program run with --timestamps
    starts its lines with "[seconds]", CLOCK_MONOTONIC, the clock time.monotonic() reads), each
    kept under key(match). Its read() is a Child's on_line."""

    def __init__(self, pattern, key):
        self.pattern, self.key = pattern, key
        self.seen = {}
        self.cond = threading.Condition()

    def read(self, line):
        m = self.pattern.match(line)
        if m:
            with self.cond:
                self.seen[self.key(m)] = float(m.group(1))
                self.cond.notify_all()

    def wait(self, key, seconds):
        """The stamp kept under `key`, waited for up to `seconds` (a sample that never came is
        counted as such, not waited for on end); None when it did not come."""
        with self.cond:
            self.cond.wait_for(lambda: key in self.seen, seconds)
            return self.seen.get(key)


# ---- The end-to-end drivers' command line --------------------------------------------------------

def case_names(module):
    """Every test case of a unittest module as "Class.test_name", which is how CTest names and
    runs each case on its own."""
    def walk(suite):
        for item in suite:
            if isinstance(item, unittest.TestSuite):
                yield from walk(item)
            else:
                yield "%s.%s" % (type(item).__name__, item._testMethodName)
    return list(walk(unittest.defaultTestLoader.loadTestsFromModule(module)))


def driver_options(module, add_arguments=None):
    """The command line of an end-to-end driver: --bin DIR [--windows] CASE ..., with the driver's
    own options from add_arguments(parser). With --list, prints every case of `module`, one a line
    (CTest reads them), and exits. Returns the options and the Build under test."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin")
    parser.add_argument("--windows", action="store_true")
    parser.add_argument("--list", action="store_true", help="print every case, one a line")
    if add_arguments:
        add_arguments(parser)
    parser.add_argument("tests", nargs="*")
    options = parser.parse_args()
    if options.list:
        print("\n".join(case_names(module)))
        sys.exit(0)
    if not options.bin:
        parser.error("--bin is needed to run cases")
    return options, Build(options.bin, options.windows)


def run_cases(module, options):
    """Runs the chosen cases of `module` (all when none is named), verbosely."""
    unittest.main(module=module.__name__, argv=[sys.argv[0], "-v"] + options.tests)


# The globals a driver may take from the build under test, and the Build attribute each is.
FROM_BUILD = {"BIN": "bin", "WINDOWS": "windows", "TIMEOUT": "timeout"}


def main(module_name, takes=(), add_arguments=None, configure=None):
    """The main of an end-to-end driver (`module_name` is its __name__): reads its command line
    (driver_options, with the driver's own options from add_arguments(parser)), sets the module's
    BUILD to the build under test and each global named in `takes` (of FROM_BUILD) to that build's
    value, gives the options to configure(options), and runs the chosen cases."""
    module = sys.modules[module_name]
    options, build = driver_options(module, add_arguments)
    module.BUILD = build
    for name in takes:
        setattr(module, name, getattr(build, FROM_BUILD[name]))
    if configure:
        configure(options)
    run_cases(module, options)
