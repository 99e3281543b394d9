"""Hostile HTTP clients for kvt-web's tests and bench: connections that send a request head one line
at a time, pages that hold event streams, and a timed GET /api/state beside them.

A "peer" is a local address the client sockets are bound to: every 127.x.y.z address is this
machine's loopback, and extra_address() puts a non-loopback one on the loopback device of the
private network namespace the tests run in (scripts/netns-run), for a peer the allow list refuses.
"""
import http.client
import selectors
import socket
import subprocess
import threading
import time

# Addresses of the benchmarking range (RFC 2544), added to the namespace's own loopback device.
REFUSED_PEER = "198.18.0.1"
ADMITTED_PEER = "198.18.0.2"


def in_private_namespace():
    """True when this process's network namespace has no device but its loopback, as the one
    scripts/netns-run makes: an address added there reaches nobody else."""
    links = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True)
    names = [line.split(":")[1].strip() for line in links.stdout.splitlines() if ":" in line]
    return links.returncode == 0 and names == ["lo"]


def extra_address(address):
    """Adds `address`/32 to the loopback device; only ever inside a private namespace."""
    if not in_private_namespace():
        return "not in a private network namespace (run it through scripts/netns-run)"
    found = subprocess.run(["ip", "-4", "addr", "show", "dev", "lo"], capture_output=True,
                           text=True)
    if (address + "/") in found.stdout:
        return ""
    added = subprocess.run(["ip", "addr", "add", address + "/32", "dev", "lo"], capture_output=True,
                           text=True)
    return "" if added.returncode == 0 else "ip addr add failed: " + added.stderr.strip()


def connect_from(peer, target, port, timeout=30.0):
    s = socket.socket()
    s.bind((peer, 0))
    s.settimeout(timeout)
    s.connect((target, port))
    s.setblocking(False)
    return s


class Tricklers:
    """`count` connections from each of `peers` to `target`:`port`, each sending a request head
    one header line every `interval` seconds and never its end. A connection the server closes is
    opened again `interval` seconds later, so the pressure lasts until stop(). Records what the
    server did to them:
    `closed[peer]`, the seconds from connect to the server's close of each connection it closed
    without an answer; `answered`, those it sent anything back to; `unreachable`, connects that
    failed."""

    def __init__(self, target, port, peers, count, interval=2.0):
        self.target, self.port, self.peers, self.count = target, port, list(peers), count
        self.interval = interval
        self.closed = {peer: [] for peer in self.peers}
        self.answered = self.unreachable = 0
        self.reopen = []  # (when, peer) of connections the server closed
        self.selector = selectors.DefaultSelector()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        for peer in self.peers:
            for _ in range(self.count):
                self._open(peer)
        self.thread.start()
        return self

    def _open(self, peer):
        try:
            s = connect_from(peer, self.target, self.port)
        except OSError:
            self.unreachable += 1
            return
        state = {"peer": peer, "lines": 0, "since": time.monotonic(), "next": time.monotonic()}
        self.selector.register(s, selectors.EVENT_READ, state)

    def _close(self, key, answered):
        self.selector.unregister(key.fileobj)
        key.fileobj.close()
        state = key.data
        if answered:
            self.answered += 1
        else:
            self.closed[state["peer"]].append(time.monotonic() - state["since"])
        self.reopen.append((time.monotonic() + self.interval, state["peer"]))

    def _run(self):
        while not self.done.is_set():
            for key, _ in self.selector.select(timeout=0.1):
                try:
                    data = key.fileobj.recv(4096)
                except OSError:
                    data = b""
                self._close(key, bool(data))
            now = time.monotonic()
            due = [peer for when, peer in self.reopen if when <= now]
            self.reopen = [(when, peer) for when, peer in self.reopen if when > now]
            for peer in due:
                self._open(peer)
            for key in list(self.selector.get_map().values()):
                state = key.data
                if now < state["next"]:
                    continue
                line = (b"GET /api/state HTTP/1.1\r\n" if state["lines"] == 0 else
                        b"X-Slow-%d: x\r\n" % state["lines"])
                try:
                    key.fileobj.send(line)
                except OSError:
                    continue  # closed: the next select says how
                state["lines"] += 1
                state["next"] = now + self.interval

    def stop(self):
        self.done.set()
        self.thread.join()
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        self.selector.close()


def timed_state(port, timeout=30.0, peer="127.0.0.1"):
    """Seconds GET /api/state takes on a new connection, from connect to the whole answer; None
    when it fails or is not answered with 200 within `timeout`."""
    start = time.monotonic()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout,
                                            source_address=(peer, 0))
    try:
        connection.request("GET", "/api/state")
        response = connection.getresponse()
        response.read()
        return time.monotonic() - start if response.status == 200 else None
    except OSError:
        return None
    finally:
        connection.close()


def held_pages(port, peers, per_peer, timeout):
    """Opens `per_peer` event streams (GET /api/events, as the page does) from each of `peers` at
    once and keeps them open. Returns the open sockets and, for each, the status of its answer and
    the seconds it took (None, None when there was none within `timeout`)."""
    sockets = []
    for peer in peers:
        for _ in range(per_peer):
            s = connect_from(peer, "127.0.0.1", port, timeout)
            s.setblocking(True)
            s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAccept: text/event-stream"
                      b"\r\n\r\n" % port)
            sockets.append((s, time.monotonic()))
    results = [(None, None)] * len(sockets)
    selector = selectors.DefaultSelector()
    for i, (s, _) in enumerate(sockets):
        s.setblocking(False)
        selector.register(s, selectors.EVENT_READ, [i, b""])
    deadline = time.monotonic() + timeout
    while selector.get_map() and time.monotonic() < deadline:
        for key, _ in selector.select(timeout=0.2):
            i, seen = key.data
            try:
                data = key.fileobj.recv(4096)
            except OSError:
                data = b""
            seen += data
            key.data[1] = seen
            if b"\r\n" in seen or not data:
                status = int(seen.split(b" ")[1]) if seen.startswith(b"HTTP/1.1 ") else None
                results[i] = (status, time.monotonic() - sockets[i][1])
                selector.unregister(key.fileobj)
    selector.close()
    return [s for s, _ in sockets], results
