#!/usr/bin/env python3
"""What a bridge's clients cost KVTBridge: a counting proxy between the bridge and KVTBridge, and
CLIENTS clients of the bridge doing what their kind does (kvt-cat: auto-information on, then quiet;
kvt-rigctld: reading the frequency as fast as it answers). Over SECONDS it counts the request lines
the bridge sends KVTBridge and the connections it opens, and appends one row to CSV (header first
when the file is new; scripts/bench adds the date, machine and load).

usage: kvt_requests.py LABEL KIND BRIDGE_PORT PROXY_PORT KVT_PORT CLIENTS SECONDS CSV
  KIND: "cat-ai" or "rigctld-read". The bridge runs with --kvt 127.0.0.1:PROXY_PORT and has not
  asked KVTBridge anything yet (the bridges connect at their clients' first request): the proxy
  listens from this script's start, before any client connects.
Exits 1 when a client cannot do its part.
"""
import csv
import os
import socket
import sys
import threading
import time


class CountingProxy:
    """Forwards every connection on 127.0.0.1:listen_port to 127.0.0.1:target_port, counting the
    lines sent towards the target and the connections made."""

    def __init__(self, listen_port, target_port):
        self.target_port = target_port
        self.lines = 0
        self.connections = 0
        self.lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", listen_port))
        self.listener.listen(64)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(("127.0.0.1", self.target_port), timeout=10)
            except OSError:
                client.close()
                continue
            server.settimeout(None)
            with self.lock:
                self.connections += 1
            threading.Thread(target=self._pipe, args=(client, server, True), daemon=True).start()
            threading.Thread(target=self._pipe, args=(server, client, False), daemon=True).start()

    def _pipe(self, source, sink, count):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                if count:
                    with self.lock:
                        self.lines += data.count(b"\n")
                sink.sendall(data)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def counts(self):
        with self.lock:
            return self.lines, self.connections


def connect(port, deadline):
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=30)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def read_until(sock, marker):
    data = b""
    while marker not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise EOFError("the bridge closed the connection")
        data += chunk
    return data


def main():
    label, kind, bridge_port, proxy_port, kvt_port, count, seconds, csv_path = sys.argv[1:9]
    bridge_port, proxy_port, kvt_port = int(bridge_port), int(proxy_port), int(kvt_port)
    count, seconds = int(count), float(seconds)
    proxy = CountingProxy(proxy_port, kvt_port)
    deadline = time.monotonic() + 60
    clients, stop, failures = [], threading.Event(), []

    def reader(sock):
        try:
            while not stop.is_set():
                sock.sendall(b"f\n")
                read_until(sock, b"\n")
        except (OSError, EOFError) as error:
            if not stop.is_set():
                failures.append(str(error))

    try:
        for _ in range(count):
            sock = connect(bridge_port, deadline)
            clients.append(sock)
            if kind == "cat-ai":
                sock.sendall(b"AI2;AI;")
                read_until(sock, b"AI2;")
            elif kind == "rigctld-read":
                sock.sendall(b"f\n")
                read_until(sock, b"\n")
            else:
                print("kvt_requests: unknown kind %s" % kind, file=sys.stderr)
                return 2
        threads = []
        if kind == "rigctld-read":
            threads = [threading.Thread(target=reader, args=(s,), daemon=True) for s in clients]
            for t in threads:
                t.start()
        time.sleep(2.0)  # every client has settled into what it does
        lines, connections = proxy.counts()
        started = time.monotonic()
        time.sleep(seconds)
        elapsed = time.monotonic() - started
        lines_after, connections_after = proxy.counts()
        stop.set()
    except (OSError, EOFError) as error:
        print("kvt_requests: %s: %s" % (label, error), file=sys.stderr)
        return 1
    finally:
        stop.set()
        for s in clients:
            s.close()
    if failures:
        print("kvt_requests: %s: a client failed: %s" % (label, failures[0]), file=sys.stderr)
        return 1
    rate = (lines_after - lines) / elapsed
    print("%-12s %3d %s clients: KVTBridge asked %6.0f lines/s over %d connection(s)"
          % (label, count, kind, rate, connections_after))
    new = not os.path.exists(csv_path) or os.path.getsize(csv_path) == 0
    with open(csv_path, "a", newline="") as f:
        writer = csv.writer(f)
        if new:
            writer.writerow(["bridge", "kind", "clients", "seconds", "kvt_lines_per_s",
                             "kvt_connections"])
        writer.writerow([label, kind, count, "%.0f" % seconds, "%.0f" % rate, connections_after])
    return 0


if __name__ == "__main__":
    sys.exit(main())
