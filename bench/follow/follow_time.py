#!/usr/bin/env python3
"""How soon a change at the transceiver reaches the receiver through kvt-follow, natively, with
xrs-sim and KVTBridge as the receiver. KVTBridge hands a set to the server at the server's next
notification: the simulator notifies every 10 ms, so that the figures are kvt-follow's, not the
server's cadence (at xrs-sim's usual 100 ms a change can wait a whole tick more, which no client
can shorten).

- rigctld: Hamlib's rigctld -m 1 as the transceiver, kvt-follow --rigctld at its default interval
  (250 ms) and at 100 ms. Each sample waits a random part of an interval (so samples fall on every
  phase of kvt-follow's polls), tunes the transceiver, and times until KVTBridge reports the new
  frequency to a plain client asking every 5 ms. The target is two polls: every sample within
  twice the interval.
- udp: a logger's radio broadcast at 20, 50 and 200 packets a second, kvt-follow --udp at its
  default interval. Each sample waits a random part of a second, sends one second of packets whose
  frequency changes at every packet, and times from the last packet to KVTBridge reporting its
  frequency. The target is one interval: the newest packet wins, and none waits behind older ones.

Appends one row per source and interval or rate to the CSV file given (with the date, machine and
load) and prints them; exits 1 when a sample misses its target. Run it in a private network
namespace:
  scripts/netns-run python3 bench/follow/follow_time.py --bin build/linux/bin --csv FILE
"""
import argparse
import os
import random
import socket
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "support"))
sys.path.insert(0, os.path.join(here, ".."))
import xrs_harness as harness  # noqa: E402  starting, waiting on and stopping the programs
import run_context  # noqa: E402  the date, machine and load columns of every row

KVT_PORT = 21685
INTERVALS_MS = (250, 100)
RECEIVER_TICK_MS = 10
UDP_RATES = (20, 50, 200)  # a logger's packets a second while its dial turns
UDP_INTERVAL_MS = 250  # kvt-follow's default


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def receiver_frequency():
    return harness.ask_once(KVT_PORT, "GET FREQ").strip()


def measure(build, rig, interval_ms, samples):
    # The dummy rig starts at 145 MHz, beyond the simulated receiver, whose refusal takes
    # KVTBridge's whole set wait: the samples start from a frequency it takes.
    with harness.LineClient(rig.port) as trx:
        trx.ask("F 7000000")
    follow = build.start("kvt-follow", "--rigctld", "127.0.0.1:%d" % rig.port, "--interval",
                         str(interval_ms), ready="kvt-follow: the receiver")
    times = []
    try:
        if not follow.wait_until(lambda: receiver_frequency() == "7000000"):
            raise RuntimeError("the receiver did not follow:\n%s" % follow.output[-2000:])
        with harness.LineClient(rig.port) as trx:
            for index in range(samples):
                hz = 7000000 + (interval_ms * 1000 + index) * 10
                time.sleep(random.uniform(0, interval_ms / 1000.0))
                start = time.monotonic()
                if trx.ask("F %d" % hz) != ["RPRT 0"]:
                    raise RuntimeError("rigctld did not take F %d" % hz)
                while receiver_frequency() != str(hz):
                    if time.monotonic() - start > 10:
                        raise RuntimeError("the receiver did not follow to %d:\n%s"
                                           % (hz, follow.output[-2000:]))
                    time.sleep(0.005)
                times.append((time.monotonic() - start) * 1000.0)
    finally:
        follow.stop(signum=2)
    return row("rigctld -m 1", interval_ms, times, 2 * interval_ms)


def row(source, interval_ms, times, target_ms):
    return {"source": source, "interval_ms": interval_ms, "receiver_tick_ms": RECEIVER_TICK_MS,
            "changes": len(times), "p50_ms": "%.1f" % percentile(times, 50),
            "p99_ms": "%.1f" % percentile(times, 99), "max_ms": "%.1f" % max(times),
            "target_ms": target_ms, "within_target": sum(1 for t in times if t <= target_ms)}


def radio_info(freq_tens):
    """A RadioInfo packet as N1MM Logger+ broadcasts it, of the one radio in use."""
    return ("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<RadioInfo>\r\n\t<app>N1MM</app>\r\n"
            "\t<RadioNr>1</RadioNr>\r\n\t<Freq>%d</Freq>\r\n\t<TXFreq>%d</TXFreq>\r\n"
            "\t<Mode>USB</Mode>\r\n\t<ActiveRadioNr>1</ActiveRadioNr>\r\n</RadioInfo>"
            % (freq_tens, freq_tens)).encode()


def measure_udp(build, rate, samples):
    """The time from a burst's last packet to the receiver on that packet's frequency."""
    port = harness.free_port()
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    follow = build.start("kvt-follow", "--udp", str(port), "--interval", str(UDP_INTERVAL_MS),
                         ready="kvt-follow: the receiver")
    times = []
    tens = 700000 + rate * 1000
    try:
        for _ in range(samples):
            time.sleep(random.uniform(0, 1))
            start = time.monotonic()
            for index in range(rate):
                time.sleep(max(0.0, start + index / rate - time.monotonic()))
                tens += 1
                sender.sendto(radio_info(tens), (harness.LOOPBACK, port))
            last = time.monotonic()
            while receiver_frequency() != str(tens * 10):
                if time.monotonic() - last > 10:
                    raise RuntimeError("the receiver did not follow to %d:\n%s"
                                       % (tens * 10, follow.output[-2000:]))
                time.sleep(0.005)
            times.append((time.monotonic() - last) * 1000.0)
    finally:
        sender.close()
        follow.stop(signum=2)
    return row("udp %d packets/s" % rate, UDP_INTERVAL_MS, times, UDP_INTERVAL_MS)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--csv", required=True)
    parser.add_argument("--samples", type=int, default=40)
    parser.add_argument("--udp-samples", type=int, default=20, help="bursts per packet rate")
    options = parser.parse_args()
    build = harness.Build(options.bin)
    sim = harness.Simulator(build, tick=RECEIVER_TICK_MS)
    rig = harness.HOST_HAMLIB.start_rigctld("-m", "1")
    failed = False
    try:
        runs = [lambda i=i: measure(build, rig, i, options.samples) for i in INTERVALS_MS]
        runs += [lambda r=r: measure_udp(build, r, options.udp_samples) for r in UDP_RATES]
        for run in runs:
            context = run_context.values()  # the load at the row's start
            measured = run()
            run_context.append(options.csv, measured, context)
            print(", ".join("%s %s" % item for item in measured.items()), flush=True)
            failed = failed or measured["within_target"] != measured["changes"]
    finally:
        rig.kill()
        sim.quit()
        sim.kill()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
