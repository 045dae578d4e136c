"""Alternating timer shared by every benchmark.

A benchmark pits Brevanto's way of doing a job against one or more other ways of doing the same job
(plain Python, OpenSSH, ...). All contestants of a benchmark run in one process, in rounds: each
round runs every contestant once, in the same order (A B A B ...), so that whatever the machine is
doing at the moment hits them alike. Each timed call is preceded by an untimed `prepare` when the
contestant needs one (a fresh database, say). The table shows medians. A benchmark may compare
another measure than time (peak memory, instructions): its runs then report the amount themselves.
"""

from __future__ import annotations

import contextlib
import gc
import io
import statistics
import time
from dataclasses import dataclass, field
from typing import Callable, Optional

OURS = "Brevanto"


@dataclass
class Contestant:
    label: str
    run: Callable[[], object]
    prepare: Optional[Callable[[], None]] = None
    times: list = field(default_factory=list)
    cpu: list = field(default_factory=list)     # this process's CPU time in each timed call

    def warm(self):
        if self.prepare is not None:
            self.prepare()
        return self.run()

    def measured(self) -> float:
        """For a benchmark of something other than time: the amount the run itself returns."""
        if self.prepare is not None:
            self.prepare()
        return float(self.run())

    def timed(self) -> float:
        if self.prepare is not None:
            self.prepare()
        gc.collect()    # garbage left by the previous contestant is not this one's to collect
        c0, t0 = time.process_time(), time.perf_counter()
        self.run()
        t = time.perf_counter() - t0
        self.cpu.append(time.process_time() - c0)
        return t

    @property
    def median(self) -> float:
        return statistics.median(self.times)

    @property
    def cpu_median(self) -> float:
        return statistics.median(self.cpu)


@dataclass
class Benchmark:
    """`ours` is Brevanto's contestant; `others` are the baselines. `extras` are measured in the same
    rounds but shown only in the notes (a part of a job, say). `check`, given the first results of
    ours and of each baseline, returns a note when they do not do the same job."""

    name: str
    ours: Contestant
    others: list
    extras: list = field(default_factory=list)
    min_runs: int = 3
    max_runs: int = 7
    budget: float = 30.0          # seconds of rounds after which no new round starts (past min_runs)
    check: Optional[Callable[[object, object], Optional[str]]] = None
    verify: Optional[Callable[[], Optional[str]]] = None   # after the rounds: a note if the jobs differ
    warmup: bool = True
    show_cpu: bool = False        # rows of the client's CPU time too, for jobs the server dominates
    # With show_cpu: the same job's client library calls alone, no work of either side around them;
    # its CPU time against each baseline's is the lowest ratio any way of doing the job could reach.
    floor: Optional[Contestant] = None
    # What is compared: "time", or "peak memory" or "instructions" (each run returns the job's peak
    # in bytes, or the instructions it took, which it measures itself, in a process of its own)
    measure: str = "time"
    notes: list = field(default_factory=list)

    @property
    def contestants(self) -> list:
        return [self.ours, *self.others, *self.extras, *([self.floor] if self.floor else [])]


def same_result(ours, other) -> Optional[str]:
    return None if ours == other else "results differ"


def run_benchmark(bench: Benchmark, deadline: float) -> None:
    """Warm every contestant up once (comparing results), then run rounds until max_runs, or until
    the budget is spent and min_runs are done, or the global deadline has passed (after one round)."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        first = [c.warm() for c in bench.contestants] if bench.warmup else []
        start = time.perf_counter()
        for done in range(bench.max_runs):
            spent = time.perf_counter() - start
            if done >= 1 and time.monotonic() > deadline:
                bench.notes.append("stopped early: the overall time limit was reached")
                break
            if done >= bench.min_runs and spent > bench.budget:
                break
            for c in bench.contestants:
                c.times.append(c.timed() if bench.measure == "time" else c.measured())
    if bench.check is not None and first:
        for other, result in zip(bench.others, first[1:]):
            problem = bench.check(first[0], result)
            if problem:
                bench.notes.append("%s against %s: %s" % (bench.name, other.label, problem))
    problem = bench.verify() if bench.verify is not None else None
    if problem:
        bench.notes.append("%s: %s" % (bench.name, problem))
    for c in bench.extras:
        bench.notes.append("%s, %s: median %s, %.0f%% of %s's and %.0f%% of the %s's" % (
            bench.name, c.label, fmt_seconds(c.median), 100 * c.median / bench.ours.median, OURS,
            100 * c.median / bench.others[0].median, bench.others[0].label))
    if bench.show_cpu:
        bench.notes.append("%s, CPU time of this process: %s" % (bench.name, ", ".join(
            "%s %s" % (c.label, fmt_seconds(c.cpu_median)) for c in bench.contestants)))
    printed = out.getvalue().splitlines()
    if printed:
        bench.notes.append("%s printed %d line(s), the first: %s" % (bench.name, len(printed), printed[0]))


def fmt_seconds(s: float) -> str:
    if s >= 1:
        return "%.2f s" % s
    if s >= 1e-3:
        return "%.1f ms" % (s * 1e3)
    return "%.1f us" % (s * 1e6)


def fmt_bytes(b: float) -> str:
    return "%.1f MB" % (b / 1e6)


def fmt_count(n: float) -> str:
    return "%.1f M" % (n / 1e6)


FORMATS = {"time": fmt_seconds, "peak memory": fmt_bytes, "instructions": fmt_count}


def table(benches: list) -> str:
    """One line per pair (Brevanto, baseline); the ratio is Brevanto's median over the baseline's,
    so below 1 means Brevanto is faster (or takes less). A benchmark with a floor adds the floor's
    line: the client library's share of the job, which no way of doing it goes below. A benchmark
    that shows CPU time adds the same lines for the client's CPU time."""
    head = ("benchmark", OURS + " median", "baseline median", "ratio", "runs")
    rows = []

    def row(name, ours, other, runs, fmt=fmt_seconds):
        rows.append((name, fmt(ours), fmt(other), "%.2f" % (ours / other), str(runs)))
    for b in benches:
        runs = len(b.ours.times)
        fmt = FORMATS[b.measure]
        for other in b.others:
            row("%s (vs %s)" % (b.name, other.label), b.ours.median, other.median, runs, fmt)
            if b.floor is not None and b.measure != "time":
                row("%s, floor: %s (vs %s)" % (b.name, b.floor.label, other.label), b.floor.median,
                    other.median, runs, fmt)
        if not b.show_cpu:
            continue
        for other in b.others:
            row("%s, client CPU (vs %s)" % (b.name, other.label), b.ours.cpu_median, other.cpu_median, runs)
            if b.floor is not None:
                row("%s, client CPU floor: %s (vs %s)" % (b.name, b.floor.label, other.label),
                    b.floor.cpu_median, other.cpu_median, runs)
    widths = [max(len(r[i]) for r in [head, *rows]) for i in range(len(head))]
    line = lambda r: "  ".join(r[0].ljust(widths[0]) if i == 0 else r[i].rjust(widths[i])
                               for i in range(len(r)))
    return "\n".join([line(head), "  ".join("-" * w for w in widths), *map(line, rows)])
