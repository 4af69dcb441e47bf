#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The expected time to a solution that the miner shows, against the time it actually takes: a run
against the simulated node at a difficulty of about one solution every INTERVAL seconds at the
measured rate, the status endpoint's expected time read every 5 s, every "💎 Solution found!" line
timed. Prints the number of solutions, the mean time between them with its standard error (a
Poisson process: the mean over the square root of the count), the expected time shown (harmonic
mean, median, mean and range), and the miner's own luck figures at the end.

    bench/measure_expected_time.py [--miner PATH] [--minutes 10] [--interval 10] [--threads 1]
"""

import argparse
import datetime
import json
import math
import re
import signal
import statistics
import sys
import time
import urllib.request
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
from conftest import DevNode, Process, controlled_env, mining_args  # noqa: E402

STATUS_LINE = r"^📊 Status on http://127\.0\.0\.1:(\d+)/$"
FOUND_LINE = r"^💎 Solution found! Block #\d+, Thread \d+$"
MONITOR_LINE = r"^⛏️  Mining │"
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def status(port):
    with OPENER.open(f"http://127.0.0.1:{port}/api/v1/status", timeout=5) as reply:
        return json.load(reply)


def stamp(line):
    """The log line's own time, in seconds since the epoch."""
    text = line.raw.split()[0].rstrip("Z")
    return datetime.datetime.fromisoformat(text).replace(tzinfo=datetime.timezone.utc).timestamp()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--miner", default=str(REPO / "build" / "release" / "src" / "orvo-miner"))
    p.add_argument("--minutes", type=float, default=10)
    p.add_argument("--interval", type=float, default=10, help="seconds per solution aimed at")
    p.add_argument("--threads", type=int, default=1)
    args = p.parse_args()

    node = DevNode(["--difficulty", 10 ** 15])
    miner = Process([args.miner, *mining_args(node, threads=args.threads), "--status", "127.0.0.1:0"],
                    env=controlled_env(), name="orvo-miner")
    try:
        port = int(miner.wait_for_line(STATUS_LINE).match.group(1))
        # Two reports: the second covers a whole interval of steady hashing.
        first = miner.wait_for_line(MONITOR_LINE, timeout=30)
        miner.wait_for_line(MONITOR_LINE, since=first.index + 1, timeout=30)
        rate = status(port)["hash_rate"]
        difficulty = round(rate * args.interval)
        since = miner.mark()
        node.control([{"action": "set", "difficulty": difficulty}, {"action": "new_block"}])
        started = time.time()
        print(f"rate {rate / 1e6:.3f} MH/s: difficulty {difficulty} for one solution every "
              f"{args.interval:g} s; running {args.minutes:g} min", flush=True)

        shown = []
        deadline = time.monotonic() + args.minutes * 60
        while time.monotonic() < deadline:
            time.sleep(5)
            outlook = status(port)["outlook"]
            if outlook["expected_seconds"] is not None and outlook["expected_hashes_per_solution"] < 1e14:
                shown.append(outlook["expected_seconds"])
        ended = time.time()
        final = status(port)
        miner.send_signal(signal.SIGINT)
        miner.wait(30)
    finally:
        miner.kill()
        node.stop()

    found = [stamp(line) for line in miner.find_lines(FOUND_LINE, since=since)]
    found = [t for t in found if started <= t <= ended]
    span = ended - started
    n = len(found)
    gaps = [b - a for a, b in zip(found, found[1:])]
    print(f"solutions found: {n} in {span:.1f} s")
    if n:
        mean = span / n
        print(f"mean time between solutions: {mean:.2f} s ± {mean / math.sqrt(n):.2f} s (run over count)")
    if gaps:
        print(f"mean of the {len(gaps)} gaps between solutions: {statistics.mean(gaps):.2f} s")
    if shown:
        # Readings 5 s apart: their harmonic mean is the run's length over the solutions its hashes
        # would find, which a rate that changes during the run does not bias; the plain mean weighs
        # the slow minutes more.
        harmonic = len(shown) / sum(1 / s for s in shown)
        print(f"expected time shown: harmonic mean {harmonic:.2f} s, median {statistics.median(shown):.2f} s, "
              f"mean {statistics.mean(shown):.2f} s, from {min(shown):.2f} to {max(shown):.2f} s over "
              f"{len(shown)} readings")
    outlook = final["outlook"]
    print(f"miner's figures at the end: found {final['solutions']['found']}, expected "
          f"{outlook['expected_solutions']:.1f}, luck {outlook['luck']:.3f}, "
          f"P(so few or fewer) {outlook['luck_probability']:.3f}")


if __name__ == "__main__":
    main()
