#!/usr/bin/env python3
"""Where a bench's figures come from, for every row it records: the date (UTC), the kind of machine
(how 32-bit code runs on it, and its cores) and the load at the row's start. The one home of these
columns: the benches' Python imports it, the shell benches run it.

usage: run_context.py            the values, comma-separated (date,machine,load)
       run_context.py --columns  their column names
"""
import csv
import datetime
import os
import sys

COLUMNS = ["date", "machine", "load"]
_PROJECT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def machine():
    """'emulated 32-bit code on 2 cores', say: how scripts/setup found 32-bit code to run here
    (build/ia32-mode), and the cores this process may use. It holds no comma."""
    try:
        with open(os.path.join(_PROJECT, "build", "ia32-mode")) as f:
            mode = f.read().strip() or "unknown"
    except OSError:
        mode = "unknown"
    return "%s 32-bit code on %d cores" % (mode.replace(",", " "), len(os.sched_getaffinity(0)))


def values():
    """The context now: its values, in COLUMNS' order."""
    with open("/proc/loadavg") as f:
        load = f.read().split()[0]
    return [datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d"), machine(), load]


def with_context(row, context=None):
    """`row` (a dict) after the context's columns: `context`, or the context now."""
    record = dict(zip(COLUMNS, context or values()))
    record.update(row)
    return record


def append(path, row, context=None):
    """Appends `row` (a dict) to the CSV file `path`, after the context's columns (`context`, or
    the context now). A new file, or one whose columns differ, gets the header first: rows of an
    older layout are replaced, never mixed with these."""
    record = with_context(row, context)
    fields = list(record)
    header = None
    if os.path.exists(path):
        with open(path, newline="") as f:
            header = next(csv.reader(f), None)
    mode = "a" if header == fields else "w"
    with open(path, mode, newline="") as f:
        writer = csv.DictWriter(f, fieldnames=fields)
        if mode == "w":
            writer.writeheader()
        writer.writerow(record)


def main(argv):
    if argv[1:] == ["--columns"]:
        print(",".join(COLUMNS))
    elif argv[1:]:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    else:
        print(",".join(values()))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
