#!/usr/bin/env python3
"""Turns bench_tcp's CSV rows into the comparison table (Markdown) and the chart's data file.

usage: report.py TCP_CSV CONNECTIONS_CSV TABLE_OUT PLOT_DATA_OUT
Every figure is compared with rigctld's at the same number of clients, and with the same requests:
a row labelled "... F+f" (a set-then-read pair) with "rigctld F+f".
"""
import csv
import os
import sys

PEER = "rigctld"
PAIR = " F+f"


def peer_of(server):
    return PEER + PAIR if server.endswith(PAIR) else PEER


def read(path):
    if not os.path.exists(path):
        return []
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def ratio(value, reference):
    return f"{value / reference:.2f}x" if reference > 0 else "-"


def main():
    tcp_csv, connections_csv, table_out, plot_out = sys.argv[1:5]
    rows = read(tcp_csv)
    servers = list(dict.fromkeys(r["server"] for r in rows))
    counts = sorted({int(r["clients"]) for r in rows})
    by_key = {(r["server"], int(r["clients"])): r for r in rows}

    lines = []
    context = rows + read(connections_csv)
    if context and "date" in context[0]:
        loads = sorted(float(r["load"]) for r in context)
        lines += ["Measured %s on %s; load %.2f to %.2f at the rows' starts (the `load` column of "
                  "tcp.csv and connections.csv)." % (
                      ", ".join(sorted({r["date"] for r in context})),
                      ", ".join(sorted({r["machine"] for r in context})), loads[0], loads[-1]), ""]
    lines += ["| server | clients | requests/s | vs rigctld | p50 ms | p99 ms | p99 vs rigctld "
             "| max ms | errors |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for server in servers:
        for n in counts:
            r = by_key.get((server, n))
            if r is None:
                continue
            peer = by_key.get((peer_of(server), n))
            rate, p99 = float(r["req_per_s"]), float(r["p99_ms"])
            rate_ratio = ratio(rate, float(peer["req_per_s"])) if peer else "-"
            p99_ratio = ratio(p99, float(peer["p99_ms"])) if peer else "-"
            lines.append(f"| {server} | {n} | {rate:.0f} | {rate_ratio} | {float(r['p50_ms']):.3f} "
                         f"| {p99:.3f} | {p99_ratio} | {float(r['max_ms']):.1f} | {r['errors']} |")

    connections = read(connections_csv)
    if connections:
        lines += ["", "| server | connections | answered | failed | RSS before kB | RSS with all open kB "
                  "| kB per connection | threads with all open |",
                  "|---|---:|---:|---:|---:|---:|---:|---:|"]
        for r in connections:
            lines.append(f"| {r['server']} | {r['connections']} | {r['answered']} | {r['failed']} "
                         f"| {r['rss_before_kb']} | {r['rss_with_kb']} "
                         f"| {r['rss_per_connection_kb']} | {r['threads_with']} |")
    table = "\n".join(lines) + "\n"
    with open(table_out, "w") as f:
        f.write(table)
    print(table, end="")

    # One row per client count, one column pair (requests/s, p99) per server, for gnuplot.
    with open(plot_out, "w") as f:
        f.write("clients " + " ".join(f'"{s}"' for s in servers) + " "
                + " ".join(f'"{s}"' for s in servers) + "\n")
        for n in counts:
            rates = [by_key[(s, n)]["req_per_s"] if (s, n) in by_key else "NaN" for s in servers]
            p99s = [by_key[(s, n)]["p99_ms"] if (s, n) in by_key else "NaN" for s in servers]
            f.write(f'"{n}" ' + " ".join(rates) + " " + " ".join(p99s) + "\n")
    return 0 if rows else 1


if __name__ == "__main__":
    sys.exit(main())
