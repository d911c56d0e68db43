"""Reads what the timing programs print: run-timer's line per run, Google Benchmark's JSON and
counter-contention's summary line."""

import collections
import json
import statistics


class Spread:
    """The lowest and the median of repeated measurements of one figure."""

    def __init__(self, values):
        if not values:
            raise ValueError("no measurements")
        self.values = list(values)
        self.min = min(self.values)
        self.median = statistics.median(self.values)
        self.count = len(self.values)


class Run:
    def __init__(self, group, nanoseconds, max_rss_kib, status, output_bytes):
        self.group = group
        self.nanoseconds = nanoseconds
        self.max_rss_kib = max_rss_kib
        self.status = status
        self.output_bytes = output_bytes


def run_timer_runs(output):
    """run-timer's lines: "GROUP NANOSECONDS MAX_RSS_KIB EXIT_STATUS OUTPUT_BYTES", in order."""
    return [Run(*map(int, line.split())) for line in output.splitlines()]


def by_group(runs):
    grouped = collections.defaultdict(list)
    for run in runs:
        grouped[run.group].append(run)
    return grouped


def benchmark_repetitions(output):
    """Seconds per iteration (CPU time) of each repetition, by benchmark name, from
    --benchmark_format=json."""
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    repetitions = collections.defaultdict(list)
    for entry in json.loads(output)["benchmarks"]:
        if entry.get("run_type") == "iteration":
            repetitions[entry["run_name"]].append(entry["cpu_time"] * scale[entry["time_unit"]])
    return repetitions


def contention_rate(output):
    """counter-contention's "MODE PROCESSES TOTAL SECONDS RATE": increments per second."""
    return float(output.split()[4])
