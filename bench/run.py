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
import traceback

from common import Skip
from timing import run_benchmark, table

TOPICS = ["flat", "hierarchy", "jsontree", "big5", "calls", "tunnel"]

# The whole run, servers' start-up excluded, stays under ten minutes: past this many seconds each
# remaining benchmark runs a single round.
TIME_LIMIT = 540.0


def run_topic(topic: str, deadline: float) -> tuple:
    """Run one topic's benchmarks; returns (benchmarks done, lines on what was skipped or failed)."""
    done, problems = [], []
    # Set-up and clean-up lines of the modules (connection closed, tunnel started) are not news.
    with contextlib.redirect_stdout(io.StringIO()), contextlib.ExitStack() as stack:
        try:
            benches = importlib.import_module(topic).benchmarks(stack)
        except Skip as e:
            return done, ["skipped %s: %s" % (topic, e)]
        except Exception as e:
            traceback.print_exc()
            return done, ["failed %s: %s: %s" % (topic, type(e).__name__, e)]
        for bench in benches:
            # A module that does not do the job yet fails its benchmark, not the whole run.
            try:
                run_benchmark(bench, deadline)
                done.append(bench)
            except Exception as e:
                traceback.print_exc()
                problems.append("failed %s: %s: %s" % (bench.name, type(e).__name__, e))
    return done, problems


def main(argv: list) -> int:
    wanted = argv or TOPICS
    unknown = [t for t in wanted if t not in TOPICS]
    if unknown:
        print("unknown topic(s): %s; known: %s" % (", ".join(unknown), ", ".join(TOPICS)), file=sys.stderr)
        return 2
    deadline = time.monotonic() + TIME_LIMIT
    done, problems = [], []
    for topic in wanted:
        t0 = time.monotonic()
        benches, lines = run_topic(topic, deadline)
        done += benches
        problems += lines
        print("%s: %.1f s %s" % (topic, time.monotonic() - t0, " ".join(lines)), file=sys.stderr, flush=True)
    print()
    if done:
        print(table(done))
    for line in problems + [note for b in done for note in b.notes]:
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
