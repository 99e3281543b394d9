#!/usr/bin/env python3
"""Repeats the attacks of a hostile or careless neighbour against the native build in xrs-sim and
prints one line per attack with what held.

Run through scripts/abuse, which builds the programs and starts this inside a private network
namespace with a /dev/shm of its own: every connection goes to 127.0.0.1, every loop is bounded in
count and time, and every process started here is ended before the next attack.

usage: abuse.py BIN_DIR [ATTACK ...]   (default: every attack)
"""
import os
import pwd
import random
import resource
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "support"))
import xrs_harness as harness  # noqa: E402  starting, waiting on and stopping the programs

PORT = 21685
RIGCTLD_PORT = 4533
CAT_PORT = 21686  # where kvt-cat listens in these attacks (--port)
BLOCK = "/dev/shm/G33DDC.exe"
OTHER_USER = "nobody"

BIN = ""
results = []


class Sim(harness.Child):
    """xrs-sim with the named plug-ins, its input a pipe ("quit" ends it), its temporary folder
    (where KVTBridge writes its logs) one of its own."""

    def __init__(self, plugins, nofile=None, tmpdir=None, verbose=False):
        self.tmpdir = tmpdir or tempfile.mkdtemp(prefix="abuse-tmp-")

        def limits():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        args = ["--receiver", "G33DDC", "--tick", "100"] + (["--verbose"] if verbose else [])
        super().__init__([f"{BIN}/xrs-sim", *args, *[f"{BIN}/{p}" for p in plugins]],
                         env=dict(os.environ, TMPDIR=self.tmpdir), preexec_fn=limits)

    def alive(self):
        return self.process.poll() is None

    def threads(self):
        return proc_field(self.pid, "Threads:")

    def rss_kb(self):
        return proc_field(self.pid, "VmRSS:")

    def quit(self, idle=None):
        """Asks xrs-sim to quit; True when it ended by itself, following its progress."""
        return self.stop(quit_line="quit", idle=idle) is not None


def proc_field(pid, name):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(name):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def eventually(condition, seconds, pause=0.05):
    return harness.poll_until(condition, seconds, pause)


def connect(port=PORT, timeout=5.0):
    s = socket.socket()
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    return s


def read_line(s):
    data = b""
    while not data.endswith(b"\n"):
        chunk = s.recv(1)
        if not chunk:
            break
        data += chunk
    return data.decode("latin-1")


def ask(line, port=PORT, timeout=5.0):
    """One request on a new connection: its reply line, or "" when none came."""
    try:
        return harness.ask_once(port, line, timeout)
    except OSError:
        return ""


def answers(port=PORT, seconds=10.0):
    """Whether KVTBridge answers GET VERSION within the time (new connections are retried)."""
    return eventually(lambda: ask("GET VERSION", port, 2.0).strip().isdigit(), seconds, 0.2)


def report(name, held, detail):
    results.append(held)
    print(f"abuse: {name:<22} {'HELD' if held else 'FAILED'}: {detail}", flush=True)


def as_other_user():
    user = pwd.getpwnam(OTHER_USER)

    def switch():
        os.setgid(user.pw_gid)
        os.setuid(user.pw_uid)
    return switch


# ---- KVTBridge ---------------------------------------------------------------------------------

def attack_accept_errors():
    """The process at a low open-file limit: connections past it fail to be accepted."""
    sim = Sim(["KVTBridge.so"], nofile=64)
    try:
        if not answers(seconds=60):
            return report("accept-errors", False, "KVTBridge never answered at 64 descriptors: "
                          + sim.output[-300:])
        held = []
        for _ in range(100):
            try:
                held.append(connect(timeout=2.0))
            except OSError:
                pass
        time.sleep(0.5)  # let the listener run into the limit a few times
        for s in held:
            s.close()
        ok = answers(seconds=15)
        report("accept-errors", ok and sim.alive(),
               f"100 connections at a limit of 64 descriptors; afterwards a new client "
               f"{'was answered' if ok else 'was NOT answered (the listener has gone)'}")
    finally:
        sim.quit()


def attack_port_squat():
    """Another process holds 127.0.0.1:21685 before the server starts, then lets it go."""
    squatter = socket.socket()
    squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    squatter.bind(("127.0.0.1", PORT))
    squatter.listen(5)
    sim = Sim(["KVTBridge.so"])
    try:
        # The plug-in has started once its DEBUG log exists.
        started = eventually(lambda: any("DEBUG" in n for n in os.listdir(sim.tmpdir)), 60)
        squatter.close()
        ok = started and answers(seconds=15)
        report("port-squat", ok, "port held before the start and freed after it: KVTBridge "
               + ("serves within 15 s" if ok else "never listens again"))
    finally:
        squatter.close()
        sim.quit()


def observe():
    """A connection of our own, and a function that asks it GET ACTIVE CONNECTIONS."""
    observer = connect(timeout=30.0)

    def active():
        try:
            observer.sendall(b"GET ACTIVE CONNECTIONS\n")
            return int(read_line(observer).strip() or -1)
        except (OSError, ValueError):
            return -1
    return observer, active


def attack_many_idle():
    """A thousand idle connections: each would cost the host a thread and its stack reserve."""
    sim = Sim(["KVTBridge.so"])
    clients = []
    try:
        if not answers(seconds=60):
            return report("many-idle", False, "KVTBridge never answered")
        observer, active = observe()
        eventually(lambda: active() == 1, 30)
        base = sim.threads()  # the observer's session included
        for _ in range(1000):
            try:
                clients.append(connect(timeout=5.0))
            except OSError:
                pass
        time.sleep(1.0)  # the last connections accepted and either served or closed
        peak = sim.threads()
        closed_at_once = 0
        for s in clients:
            try:
                r, _, _ = select.select([s], [], [], 0)
                if r and s.recv(1, socket.MSG_PEEK) == b"":
                    closed_at_once += 1
            except OSError:
                closed_at_once += 1
        served_meanwhile = active()
        for s in clients:
            s.close()
        clients = []
        back = eventually(lambda: active() == 1, 120) and eventually(lambda: sim.threads() <= base, 60)
        ok = answers(seconds=30)
        observer.close()
        report("many-idle", sim.alive() and ok and back and peak - base <= 512,
               f"1000 idle connections: {peak - base + 1} session threads, {served_meanwhile} "
               f"served and {closed_at_once} closed at once; threads back to before: {back}; "
               f"served afterwards: {ok}")
    finally:
        for s in clients:
            s.close()
        sim.quit()


def attack_never_reads():
    """A client asks for replies and never reads them."""
    sim = Sim(["KVTBridge.so"])
    try:
        if not answers(seconds=60):
            return report("never-reads", False, "KVTBridge never answered")
        observer, active = observe()
        hog = connect()
        hog.setblocking(False)
        requests = b"HELP\n" * 1000
        started = time.monotonic()
        for _ in range(2000):  # until this side's buffers are full too
            try:
                hog.send(requests)
            except OSError:
                break
            time.sleep(0.005)
        filled = time.monotonic() - started
        ended = eventually(lambda: active() == 1, 60, 0.2)
        took = time.monotonic() - started
        served = answers(seconds=10)
        observer.close()
        hog.close()
        quit_ok = sim.quit()
        report("never-reads", ended and served and quit_ok,
               f"buffers full after {filled:.1f} s; the session "
               + (f"ended {took:.1f} s after the first request" if ended else "still held after 60 s")
               + f"; others served: {served}; quit returned: {quit_ok}")
    finally:
        sim.quit()


def attack_overlong():
    """1 MB and 64 MB lines, then a normal request on the same connection."""
    sim = Sim(["KVTBridge.so"])
    try:
        if not answers(seconds=60):
            return report("overlong-lines", False, "KVTBridge never answered")
        before = sim.rss_kb()
        with connect(timeout=600) as s:
            s.sendall(b"A" * (1 << 20) + b"\n")
            chunk = b"B" * (1 << 20)
            for _ in range(64):
                s.sendall(chunk)
            s.sendall(b"\nGET FREQ\n")
            reply = read_line(s)
        growth = sim.rss_kb() - before
        ok = reply.strip().isdigit() and growth < 16 * 1024
        report("overlong-lines", ok, f"1 MB and 64 MB lines dropped, next line answered "
               f"{reply.strip()!r}, memory grew {growth} kB")
    finally:
        sim.quit()


def attack_junk():
    """Random bytes, NULs and resets from fifty connections."""
    sim = Sim(["KVTBridge.so"])
    try:
        if not answers(seconds=60):
            return report("junk", False, "KVTBridge never answered")
        rng = random.Random(18)
        for i in range(50):
            try:
                s = connect(timeout=5.0)
                s.sendall(bytes(rng.getrandbits(8) for _ in range(16384)))
                if i % 2:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()
            except OSError:
                pass
        ok = answers(seconds=30)
        report("junk", ok and sim.alive(), f"50 connections of random bytes, half reset: "
               f"served afterwards: {ok}")
    finally:
        sim.quit()


def attack_rigctld_clients():
    """kvt-rigctld with six hundred clients at once."""
    sim = Sim(["KVTBridge.so"])
    bridge = None
    clients = []
    try:
        if not answers(seconds=60):
            return report("rigctld-600", False, "KVTBridge never answered")
        bridge = harness.Child([f"{BIN}/kvt-rigctld", "--port", str(RIGCTLD_PORT)], stdin=False)
        if not bridge.wait_until(lambda: ask("f", RIGCTLD_PORT, 2.0) != ""):
            return report("rigctld-600", False, "kvt-rigctld never answered")
        for _ in range(600):
            try:
                s = connect(RIGCTLD_PORT, timeout=30.0)
                s.sendall(b"f\n")
                clients.append(s)
            except OSError:
                pass
        answered = 0
        for s in clients:
            try:
                answered += read_line(s).strip().isdigit()
            except OSError:
                pass
        for s in clients:
            s.close()
        clients = []
        alive = bridge.process.poll() is None
        later = alive and eventually(lambda: ask("f", RIGCTLD_PORT, 5.0).strip().isdigit(), 30, 0.2)
        report("rigctld-600", alive and later,
               f"600 clients: {answered} answered; kvt-rigctld "
               + ("still serves" if later else "has gone" if not alive else "no longer answers"))
    finally:
        for s in clients:
            s.close()
        if bridge is not None:
            bridge.stop(signum=signal.SIGTERM)
        sim.quit()


# ---- kvt-cat -----------------------------------------------------------------------------------

class KvtCatUnder:
    """xrs-sim with KVTBridge and kvt-cat in front of it for one attack; `ok` once both answer."""

    def __init__(self, name):
        self.name = name
        self.sim = Sim(["KVTBridge.so"])
        self.cat = None
        self.ok = answers(seconds=60)
        if not self.ok:
            report(name, False, "KVTBridge never answered")
            return
        self.cat = harness.Child([f"{BIN}/kvt-cat", "--port", str(CAT_PORT)], stdin=False)
        self.ok = self.cat.wait_until(lambda: self.serves(2.0))
        if not self.ok:
            report(name, False, "kvt-cat never answered")

    @staticmethod
    def serves(timeout=5.0):
        """Whether a new client gets kvt-cat's answer to FA;."""
        try:
            with connect(CAT_PORT, timeout) as s:
                s.sendall(b"FA;")
                data = b""
                while not data.endswith(b";"):
                    chunk = s.recv(64)
                    if not chunk:
                        break
                    data += chunk
                return data.startswith(b"FA") and len(data) == 14
        except OSError:
            return False

    def threads(self):
        return proc_field(self.cat.pid, "Threads:")

    def rss_kb(self):
        return proc_field(self.cat.pid, "VmRSS:")

    def end(self):
        if self.cat is not None:
            self.cat.stop(signum=signal.SIGTERM)
        self.sim.quit()


def attack_cat_crowd():
    """Two thousand clients of kvt-cat at once, each with a command."""
    under = KvtCatUnder("cat-2000")
    clients = []
    try:
        if not under.ok:
            return
        for _ in range(2000):
            try:
                s = connect(CAT_PORT, timeout=30.0)
                s.sendall(b"ID;")
                clients.append(s)
            except OSError:
                pass
        peak = under.threads()
        connected = len(clients)
        answered = 0
        for s in clients:
            try:
                answered += s.recv(16) == b"ID019;"
            except OSError:
                pass
        for s in clients:
            s.close()
        clients = []
        later = eventually(under.serves, 30, 0.2)
        report("cat-2000", later and 0 < peak <= 260,
               f"2000 clients: {connected} connected, {answered} answered, at most {peak} threads; "
               + ("still serves" if later else "no longer answers"))
    finally:
        for s in clients:
            s.close()
        under.end()


def attack_cat_never_reads():
    """A kvt-cat client sends commands without end and never reads the answers."""
    under = KvtCatUnder("cat-never-reads")
    try:
        if not under.ok:
            return
        hog = connect(CAT_PORT)
        hog.setblocking(False)
        started = time.monotonic()
        served = None
        dropped = False
        # Until kvt-cat gives up sending to it and closes (a reset here), within a bound.
        while not dropped and time.monotonic() - started < 60:
            try:
                hog.send(b"ID;" * 1000)
            except BlockingIOError:
                if served is None:  # both sides' buffers are full: are others still served?
                    served = under.serves()
                time.sleep(0.05)
            except OSError:
                dropped = True
        took = time.monotonic() - started
        hog.close()
        served = bool(served) and under.serves()
        report("cat-never-reads", dropped and served,
               ("dropped after %.1f s" % took if dropped else "still held after 60 s")
               + f"; others served: {served}")
    finally:
        under.end()


def attack_cat_overlong_and_junk():
    """64 MB without ';' and random bytes from fifty connections, then a normal command."""
    under = KvtCatUnder("cat-overlong-junk")
    try:
        if not under.ok:
            return
        before = under.rss_kb()
        with connect(CAT_PORT, timeout=600) as s:
            chunk = b"B" * (1 << 20)
            for _ in range(64):
                s.sendall(chunk)
            s.sendall(b";ID;")
            reply = b""
            while reply.count(b";") < 2:
                data = s.recv(64)
                if not data:
                    break
                reply += data
        growth = under.rss_kb() - before
        rng = random.Random(19)
        for i in range(50):
            try:
                s = connect(CAT_PORT, timeout=5.0)
                s.sendall(bytes(rng.getrandbits(8) for _ in range(16384)))
                if i % 2:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()
            except OSError:
                pass
        served = eventually(under.serves, 30, 0.2)
        report("cat-overlong-junk", reply == b"?;ID019;" and growth < 16 * 1024 and served,
               f"64 MB without ';' answered {reply!r}, memory grew {growth} kB; after 50 junk "
               f"connections served: {served}")
    finally:
        under.end()


# ---- Logs and the shared block ---------------------------------------------------------------

def planted_log_names(directory, seconds=20):
    """The INIT log names the next `seconds` seconds would give (the name carries the time)."""
    now = time.time()
    names = []
    for i in range(seconds):
        t = time.localtime(now + i)
        stamp = time.strftime("%Y%m%d_%H%M%S", t)
        names.append(os.path.join(directory, f"KVT_Bridge_Log_{stamp}_INIT.csv"))
    return names


def shared_tmpdir():
    d = tempfile.mkdtemp(prefix="abuse-tmp-")
    os.chmod(d, 0o1777)  # like /tmp: everyone may create, only owners may remove
    return d


def attack_log_fifo():
    """FIFOs planted by another user under the INIT log's next names."""
    d = shared_tmpdir()
    for name in planted_log_names(d):
        subprocess.run(["mkfifo", "-m", "0666", name], preexec_fn=as_other_user(), check=True)
    sim = Sim(["KVTBridge.so"], tmpdir=d)
    try:
        ok = answers(seconds=30)
        report("log-fifo", ok, "FIFOs under the INIT log names: the server "
               + ("started and serves" if ok else "hangs at the plug-in's init"))
    finally:
        sim.quit(5)


def attack_log_planted_file():
    """Files another user created, mode 0666, under the INIT log's next names."""
    d = shared_tmpdir()
    names = planted_log_names(d)
    for name in names:
        subprocess.run(["install", "-m", "0666", "/dev/null", name], preexec_fn=as_other_user(),
                       check=True)
    sim = Sim(["KVTBridge.so"], tmpdir=d)
    try:
        served = answers(seconds=30)
        written = [n for n in names if os.path.getsize(n) > 0]
        report("log-planted-file", served and not written,
               f"another user's 0666 files under the INIT names: {len(written)} received a log")
    finally:
        sim.quit()


def block_frequency():
    try:
        with open(BLOCK, "rb") as f:
            data = f.read(52)
        return struct.unpack_from("<I", data, 48)[0] if len(data) >= 52 else None
    except OSError:
        return None


def attack_block_planted():
    """A block created first by another user with mode 0666."""
    subprocess.run(["install", "-m", "0666", "/dev/null", BLOCK], preexec_fn=as_other_user(),
                   check=True)
    subprocess.run(["truncate", "-s", "88", BLOCK], check=True)
    sim = Sim(["MERVO-XRS-quillwayer.so"], verbose=True)
    try:
        started = eventually(lambda: "MERVO" in sim.output or len(sim.output) > 2000, 30)
        adopted = eventually(lambda: block_frequency() not in (None, 0), 5)
        report("block-planted", started and not adopted and sim.alive(),
               "another user's 0666 block: " + ("adopted, the receiver's settings written to it"
                                                if adopted else "left alone"))
    finally:
        sim.quit()
        try:
            os.unlink(BLOCK)
        except OSError:
            pass


def attack_block_truncated():
    """The block truncated to nothing while the plug-in uses it."""
    sim = Sim(["MERVO-XRS-quillwayer.so"], verbose=True)
    try:
        if not eventually(lambda: block_frequency() not in (None, 0), 60):
            return report("block-truncated", False, "the plug-in never filled its block")
        os.truncate(BLOCK, 0)
        length = len(sim.output)
        # Twenty more lines of notifications: the plug-in has gone through several cycles.
        eventually(lambda: not sim.alive() or sim.output.count("\n", length) > 20, 30)
        alive = sim.alive()
        report("block-truncated", alive, "block truncated under the plug-in: the server "
               + ("runs on" if alive else f"died ({sim.process.returncode})"))
    finally:
        sim.quit()


def attack_block_out_of_range():
    """A request the receiver cannot take, written through quillctl."""
    sim = Sim(["MERVO-XRS-quillwayer.so"], verbose=True)
    try:
        if not eventually(lambda: block_frequency() not in (None, 0), 60):
            return report("block-out-of-range", False, "the plug-in never filled its block")
        ctl = subprocess.run([f"{BIN}/quillctl", "--name", "G33DDC.exe", "freq", "3600000000"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
        length = len(sim.output)
        eventually(lambda: sim.output.count("\n", length) > 20, 30)
        forwarded = "3600000000" in sim.output
        report("block-out-of-range", not forwarded,
               f"quillctl freq 3600000000 exit {ctl.returncode}; the server "
               + ("was sent it" if forwarded else "was not sent it"))
    finally:
        sim.quit()


ATTACKS = {
    "accept-errors": attack_accept_errors,
    "port-squat": attack_port_squat,
    "many-idle": attack_many_idle,
    "never-reads": attack_never_reads,
    "overlong-lines": attack_overlong,
    "junk": attack_junk,
    "rigctld-600": attack_rigctld_clients,
    "cat-2000": attack_cat_crowd,
    "cat-never-reads": attack_cat_never_reads,
    "cat-overlong-junk": attack_cat_overlong_and_junk,
    "log-fifo": attack_log_fifo,
    "log-planted-file": attack_log_planted_file,
    "block-planted": attack_block_planted,
    "block-truncated": attack_block_truncated,
    "block-out-of-range": attack_block_out_of_range,
}


def main():
    global BIN
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    BIN = sys.argv[1]
    chosen = sys.argv[2:] or list(ATTACKS)
    unknown = [a for a in chosen if a not in ATTACKS]
    if unknown:
        print(f"abuse: no attack named {', '.join(unknown)}; known: {', '.join(ATTACKS)}",
              file=sys.stderr)
        return 2
    for name in chosen:
        started = time.monotonic()
        try:
            ATTACKS[name]()
        except Exception as error:  # an attack that breaks is a failure, never a silent skip
            report(name, False, f"the attack itself failed: {error!r}")
        print(f"abuse: {name:<22} ({time.monotonic() - started:.0f} s)", flush=True)
    held = sum(results)
    print(f"abuse: {held} held, {len(results) - held} failed")
    return 0 if held == len(results) else 1


if __name__ == "__main__":
    sys.exit(main())
