"""The benchmark harness (bench/): rounds alternate, stop where they should, and the run works with
whatever is there (topics without their server are skipped with a line). No timing is asserted."""

import importlib.util
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parent.parent / "bench"


def _load(name):
    spec = importlib.util.spec_from_file_location("brevanto_bench_" + name, BENCH / (name + ".py"))
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module     # dataclasses look their module up there
    spec.loader.exec_module(module)
    return module


timing = _load("timing")


def _bench(log, results=("same", "same"), floor=False, **kw):
    def contestant(label, result):
        def run():
            log.append(label)
            return result
        return timing.Contestant(label, run)
    return timing.Benchmark("job", ours=contestant("A", results[0]), others=[contestant("B", results[1])],
                            extras=[contestant("X", None)], check=timing.same_result,
                            floor=contestant("F", None) if floor else None, **kw)


def test_rounds_alternate_after_one_warm_up_and_notes_tell_differences():
    log = []
    bench = _bench(log, results=(1, 2), floor=True, min_runs=3, max_runs=3, budget=60, show_cpu=True)
    timing.run_benchmark(bench, deadline=time.monotonic() + 60)
    assert log == ["A", "B", "X", "F"] * 4
    assert [len(c.times) for c in bench.contestants] == [3, 3, 3, 3]
    assert "job against B: results differ" in bench.notes
    assert any(n.startswith("job, CPU time of this process: A ") for n in bench.notes)
    table = timing.table([bench]).splitlines()
    assert [line.split("  ")[0] for line in table[2:]] == [
        "job (vs B)", "job, client CPU (vs B)", "job, client CPU floor: F (vs B)"]
    assert all(line.endswith(" 3") for line in table[2:])


@pytest.mark.parametrize("min_runs, max_runs, budget, seconds_left, rounds", [
    (3, 7, 60.0, 60.0, 7),    # cheap benchmark: every round up to max_runs
    (2, 7, 0.0, 60.0, 2),     # budget spent at once: min_runs rounds, no more
    (3, 7, 60.0, -1.0, 1),    # overall time limit passed: a single round, and a note
])
def test_rounds_stop_at_the_first_limit_reached(min_runs, max_runs, budget, seconds_left, rounds):
    bench = _bench([], min_runs=min_runs, max_runs=max_runs, budget=budget)
    timing.run_benchmark(bench, deadline=time.monotonic() + seconds_left)
    assert len(bench.ours.times) == len(bench.others[0].times) == rounds
    assert any("time limit" in n for n in bench.notes) == (seconds_left < 0)


def test_a_memory_benchmark_compares_the_amounts_its_runs_report():
    bench = timing.Benchmark("peak", measure="peak memory", warmup=False, min_runs=2, max_runs=2,
                             ours=timing.Contestant("A", lambda: 2_000_000),
                             others=[timing.Contestant("B", lambda: 8_000_000)])
    timing.run_benchmark(bench, deadline=time.monotonic() + 60)
    assert bench.ours.times == [2e6, 2e6] and bench.others[0].times == [8e6, 8e6]
    assert timing.table([bench]).splitlines()[2].split() == ["peak", "(vs", "B)", "2.0", "MB", "8.0", "MB",
                                                               "0.25", "2"]


def test_a_counted_benchmark_shows_its_floor():
    bench = timing.Benchmark("work", measure="instructions", warmup=False, min_runs=1, max_runs=1,
                             ours=timing.Contestant("A", lambda: 90e6),
                             others=[timing.Contestant("B", lambda: 100e6)],
                             floor=timing.Contestant("F", lambda: 80e6))
    timing.run_benchmark(bench, deadline=time.monotonic() + 60)
    assert [line.split() for line in timing.table([bench]).splitlines()[2:]] == [
        ["work", "(vs", "B)", "90.0", "M", "100.0", "M", "0.90", "1"],
        ["work,", "floor:", "F", "(vs", "B)", "80.0", "M", "100.0", "M", "0.80", "1"]]


def test_run_prints_the_table_and_skips_topics_without_their_server():
    env = {k: v for k, v in os.environ.items() if not k.startswith("BREVANTO_")}
    res = subprocess.run([sys.executable, str(BENCH / "run.py"), "big5", "calls", "flat", "tunnel"],
                         env=env, capture_output=True, text=True, timeout=120)
    assert res.returncode == 0, res.stderr
    lines = res.stdout.splitlines()
    assert any(line.startswith("Big5 read side, 1 MB (vs codec calls)") for line in lines)
    assert any(line.startswith("100k calls CUF_DB_Eof(None) (vs Python method)") for line in lines)
    assert any(line.startswith("skipped flat: no MariaDB server given") for line in lines)
    assert any(line.startswith("skipped tunnel: no SSH server given") for line in lines)
    assert not any("differ" in line or line.startswith("failed") for line in lines), res.stdout
