#!/usr/bin/env python3
"""What idle clients cost a server: opens N connections to 127.0.0.1:PORT, sends nothing, and
measures the server's processor time (user + system, from /proc) over S seconds, as a share of one
core, and its threads and wake-ups (voluntary context switches of all its threads) per second.

usage: idle_cpu.py LABEL PORT PID CONNECTIONS SECONDS CSV
Appends one row to CSV (header first when the file is new). Exits 1 when a connection fails.
"""
import os
import socket
import sys
import time


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime (fields 14 and 15)


def wakeups(pid):
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except OSError:
            pass  # a thread that ended meanwhile
    return total


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def main():
    label, port, pid, count, seconds, csv = sys.argv[1:7]
    port, pid, count, seconds = int(port), int(pid), int(count), float(seconds)
    clients = []
    try:
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            clients.append(s)
        time.sleep(2.0)  # the sessions have started and settled in their waits
        hz = os.sysconf("SC_CLK_TCK")
        ticks, woken, started = cpu_ticks(pid), wakeups(pid), time.monotonic()
        time.sleep(seconds)
        elapsed = time.monotonic() - started
        share = (cpu_ticks(pid) - ticks) / hz / elapsed * 100
        rate = (wakeups(pid) - woken) / elapsed
        n_threads = threads(pid)
    except OSError as error:
        print(f"idle_cpu: {label}: {error}", file=sys.stderr)
        return 1
    finally:
        for s in clients:
            s.close()
    print(f"{label:<12} {count} idle connections: {share:5.2f}% of a core, {rate:7.0f} wake-ups/s, "
          f"{n_threads} threads")
    new = not os.path.exists(csv) or os.path.getsize(csv) == 0
    with open(csv, "a") as f:
        if new:
            f.write("server,idle_connections,seconds,cpu_percent,wakeups_per_s,threads\n")
        f.write(f"{label},{count},{seconds:.0f},{share:.2f},{rate:.0f},{n_threads}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
