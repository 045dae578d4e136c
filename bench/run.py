"""Run the benchmarks and print one table: Brevanto's median time against each baseline's.

Usage: bench/run.py [TOPIC ...]   (topics: see TOPICS; all by default)

The servers come from the environment (BREVANTO_DB_*, BREVANTO_SSH_*), as `make bench` sets it.
A topic whose module is not built yet, or whose server is missing, is skipped with a line saying why.
"""

from __future__ import annotations

import contextlib
import importlib
import io
import sys
import time

from common import Skip
from timing import run_benchmark, table

TOPICS = ["flat", "hierarchy", "jsontree", "big5", "calls", "tunnel"]

# The whole run, servers' start-up excluded, stays well under ten minutes: past this many seconds
# each remaining benchmark runs a single round.
TIME_LIMIT = 420.0


def main(argv: list) -> int:
    wanted = argv or TOPICS
    unknown = [t for t in wanted if t not in TOPICS]
    if unknown:
        print("unknown topic(s): %s; known: %s" % (", ".join(unknown), ", ".join(TOPICS)), file=sys.stderr)
        return 2
    deadline = time.monotonic() + TIME_LIMIT
    done, skipped = [], []
    for topic in wanted:
        t0 = time.monotonic()
        # Set-up and clean-up lines of the modules (connection closed, tunnel started) are not news.
        with contextlib.redirect_stdout(io.StringIO()), contextlib.ExitStack() as stack:
            try:
                benches = importlib.import_module(topic).benchmarks(stack)
            except Skip as e:
                skipped.append("skipped %s: %s" % (topic, e))
                print(skipped[-1], file=sys.stderr, flush=True)
                continue
            for bench in benches:
                run_benchmark(bench, deadline)
                done.append(bench)
        print("%s: %d benchmark(s), %.1f s" % (topic, len(benches), time.monotonic() - t0),
              file=sys.stderr, flush=True)
    print()
    if done:
        print(table(done))
    for line in skipped + [note for b in done for note in b.notes]:
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
