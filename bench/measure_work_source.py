#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""What one conversation with the node per process gives, measured against the simulated node:

- the hash rate while a refresh hangs, against the healthy rate (the monitor's own lines);
- challenge requests per new block with 1, 4 and 64 workers;
- time from a new-block event to every worker's update line, at intensity 7 and 255;
- the stop's time at intensity 255;
- open descriptors with 1, 4 and 64 workers.

    bench/measure_work_source.py [MINER]        (default build/release/src/orvo-miner)
"""

import os
import re
import signal
import statistics
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
from conftest import DevNode, Process, controlled_env, mining_args  # noqa: E402

MINER = Path(sys.argv[1] if len(sys.argv) > 1 else REPO / "build" / "release" / "src" / "orvo-miner")
HARD = 10 ** 15
RATE = re.compile(r"^⛏️  Mining │ (\d+\.\d\d) MH/s │")


def miner(node, threads, intensity=7):
    return Process([MINER, *mining_args(node, threads=threads, intensity=intensity)], env=controlled_env(),
                   name="orvo-miner")


def started(node, m, threads):
    for index in range(threads):
        m.wait_for_line(rf"^📋 Thread {index} fetched challenge", timeout=30)
    node.wait_for(lambda s: s["streams_open"] >= 1)


def stop(m):
    sent = time.monotonic()
    m.send_signal(signal.SIGINT)
    m.wait(30)
    return time.monotonic() - sent


def rates(m, since, count):
    found = []
    while len(found) < count:
        line = m.wait_for_line(RATE.pattern, since=since, timeout=15)
        found.append(float(RATE.match(m.messages[line.index]).group(1)))
        since = line.index + 1
    return found, since


def hanging_refresh():
    node = DevNode(["--difficulty", HARD])
    m = miner(node, 2)
    started(node, m, 2)
    healthy, since = rates(m, 0, 4)
    node.fault("challenge", kind="hang")
    node.send_event("new-block", {"height": 1})
    node.wait_for_requests("challenge", 2)
    hanging, _ = rates(m, m.mark(), 4)
    node.release()
    stop(m)
    node.stop()
    print(f"hash rate, 2 workers: healthy {healthy[1:]} MH/s, while a refresh hangs {hanging[1:]} MH/s")


def requests_per_block():
    for threads in (1, 4, 64):
        node = DevNode(["--difficulty", HARD])
        m = miner(node, threads)
        started(node, m, threads)
        before = node.state()["requests"]["challenge"]
        fds = len(os.listdir(f"/proc/{m.pid}/fd"))
        height = node.state()["height"]
        for block in range(3):
            mark = m.mark()
            node.new_block()
            for index in range(threads):
                m.wait_for_line(f"🔄 Thread {index} IMMEDIATELY updated challenge (new block signal): "
                                f"block #{height + block} -> #{height + block + 1}", exact=True, since=mark,
                                timeout=30)
        after = node.state()["requests"]["challenge"]
        stop(m)
        node.stop()
        print(f"{threads:2d} workers: {before} challenge request(s) to start, {(after - before) / 3:.1f} per "
              f"new block; {fds} open descriptors")


def news_and_stop():
    for intensity in (7, 255):
        node = DevNode(["--difficulty", HARD])
        m = miner(node, 2, intensity)
        started(node, m, 2)
        delays = []
        for _ in range(5):
            height = node.state()["height"]
            mark = m.mark()
            sent = time.monotonic()
            node.new_block()
            for index in range(2):
                m.wait_for_line(f"🔄 Thread {index} IMMEDIATELY updated challenge (new block signal): "
                                f"block #{height} -> #{height + 1}", exact=True, since=mark, timeout=60)
            delays.append((time.monotonic() - sent) * 1000)
            time.sleep(0.3)
        stopped = stop(m)
        node.stop()
        print(f"intensity {intensity:3d}: new block to both workers' update lines, median "
              f"{statistics.median(delays):.1f} ms (max {max(delays):.1f} ms, 5 blocks; the node's control "
              f"request included); stop {stopped * 1000:.0f} ms")


if __name__ == "__main__":
    hanging_refresh()
    requests_per_block()
    news_and_stop()
