"""kvt-web beside hostile HTTP clients (kvt_web_bench.py --slow-clients): how long GET /api/state
takes while 300 admitted connections (60 from each of five loopback addresses) and 300 from a peer
the allow list refuses trickle their request heads, one header line every 2 s; then how soon each
of 320 pages opening their event stream at once (32 from each of ten addresses) is answered.
Target: every GET /api/state within 100 ms on the loopback. kvt-web runs alone: the state it
serves says KVTBridge is not reachable, which costs the same to send.
"""
import os
import sys
import time

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(_HERE, "..", "..", "tests", "kvt-web"))
import slow_clients as slow  # noqa: E402  the tests' own hostile clients

TARGET_MS = 100
HELD_PAGES_PER_PEER = 32
HELD_PEERS = 10


def measure(build, harness, samples, percentile):
    """Returns the row's figures (a dict), or raises SystemExit when it cannot run."""
    for address in (slow.REFUSED_PEER, slow.ADMITTED_PEER):
        why = slow.extra_address(address)
        if why:
            raise SystemExit("kvt-web --slow-clients needs a second peer address: " + why)
    port = harness.free_port()
    web = build.start("kvt-web", "--port", str(port), "--listen", "0.0.0.0", "--allow",
                      slow.ADMITTED_PEER, ready="kvt-web: serving")
    try:
        admitted = ["127.0.0.%d" % i for i in range(10, 15)]
        tricklers = [slow.Tricklers("127.0.0.1", port, admitted, 60).start(),
                     slow.Tricklers("127.0.0.1", port, [slow.REFUSED_PEER], 300).start()]
        times, failed = [], 0
        try:
            time.sleep(2.5)  # every trickler has sent its first lines
            for _ in range(samples):
                taken = slow.timed_state(port, 10.0)
                if taken is None:
                    failed += 1
                else:
                    times.append(taken * 1000.0)
                time.sleep(0.05)
        finally:
            for trickler in tricklers:
                trickler.stop()
        peers = ["127.0.1.%d" % i for i in range(1, HELD_PEERS + 1)]
        sockets, results = slow.held_pages(port, peers, HELD_PAGES_PER_PEER, 30.0)
        for s in sockets:
            s.close()
    finally:
        web.kill()
    answered = [t for status, t in results if status is not None]
    within = sum(1 for t in times if t <= TARGET_MS)
    return {
        "trickling_admitted": 300, "trickling_refused": 300,
        "samples": len(times), "failed": failed,
        "p50_ms": "%.1f" % percentile(times, 50), "p99_ms": "%.1f" % percentile(times, 99),
        "max_ms": "%.1f" % max(times), "target_ms": TARGET_MS,
        "within_target": "%d/%d" % (within, samples),
        "held_pages": len(results), "held_answered": len(answered),
        "held_slowest_ms": "%.1f" % (max(answered) * 1000.0 if answered else float("nan")),
    }
