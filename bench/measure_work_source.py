#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""What one conversation with the node per process gives, measured against the simulated node:

- the hash rate while a refresh hangs, against the healthy rate (the monitor's own lines);
- challenge requests per new block with 1, 4 and 64 workers;
- time from a new-block event to every worker's update line, at intensity 7 and 255;
- the stop's time at intensity 255;
- open descriptors with 1, 4 and 64 workers;
- time from the last new-block event to every worker's update line when a refresh hangs before it, and
  when the event comes half a second before the node serves the block;
- with 64 workers, the same after a plain new block over 10 blocks; the hash rate with 2 workers;
- warning lines per minute with 64 workers while every refresh fails;
- with the miner's own solutions ending the blocks, the time from each announcement to the workers' update.

The stale share and the long run under the node's fault schedule are bench/soak_node_flapping.py's.

    bench/measure_work_source.py [MINER] [PART...]   (default build/release/src/orvo-miner, every part)
"""

import datetime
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
UPDATE = r"^🔄 Thread {} (IMMEDIATELY )?updated challenge .* -> #{}$"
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


def every_worker_on(m, threads, height, since, timeout=120):
    for index in range(threads):
        m.wait_for_line(UPDATE.format(index, height), since=since, timeout=timeout)


def logged_at(raw):
    """The wall-clock time a log line was written, from its own UTC timestamp (microseconds)."""
    stamp = datetime.datetime.strptime(raw[:26], "%Y-%m-%dT%H:%M:%S.%f")
    return stamp.replace(tzinfo=datetime.timezone.utc).timestamp()


def last_update_at(m, height, since):
    """When the last worker's update line to `height` was written, by the miner's own clock: what the
    harness reads later adds its own wait for a processor."""
    return max(logged_at(raw) for raw in m.lines[since:] if re.search(rf"updated challenge .* -> #{height}$", raw))


def newest_block():
    for case in ("a refresh hanging before it", "the event 0.5 s ahead of the work unit"):
        node = DevNode(["--difficulty", HARD])
        m = miner(node, 2)
        started(node, m, 2)
        mark = m.mark()
        if case.startswith("a refresh"):
            node.fault("challenge", kind="hang", times=1)
            node.new_block()
            node.wait_for_requests("challenge", 2)
            node.new_block()
            last = time.monotonic()
            node.new_block()
        else:
            last = time.monotonic()
            node.send_event("new-block", {"height": node.state()["height"] + 1})
            time.sleep(0.5)
            node.new_block(announce=False)
        every_worker_on(m, 2, node.state()["height"], mark)
        took = time.monotonic() - last
        node.release()
        stop(m)
        node.stop()
        print(f"last new-block event to both workers' update lines, with {case}: {took:.2f} s")


def many_workers():
    node = DevNode(["--difficulty", HARD])
    m = miner(node, 64)
    started(node, m, 64)
    logged, read = [], []
    for _ in range(10):
        height = node.state()["height"]
        mark = m.mark()
        sent, sent_wall = time.monotonic(), time.time()
        node.new_block()
        every_worker_on(m, 64, height + 1, mark)
        read.append(time.monotonic() - sent)
        logged.append(last_update_at(m, height + 1, mark) - sent_wall)
        time.sleep(0.5)
    stop(m)
    node.stop()
    for what, delays in (("written", logged), ("read by the harness", read)):
        print(f"64 workers: new block to every worker's update line {what}, median "
              f"{statistics.median(delays) * 1000:.0f} ms, max {max(delays) * 1000:.0f} ms (10 blocks)")

    node = DevNode(["--difficulty", HARD])
    m = miner(node, 2)
    started(node, m, 2)
    found, _ = rates(m, 0, 13)
    stop(m)
    node.stop()
    print(f"hash rate, 2 workers: median {statistics.median(found[1:]):.2f} MH/s over {len(found) - 1} reports "
          f"(min {min(found[1:]):.2f}, max {max(found[1:]):.2f})")


def own_solutions():
    """The miner's own solutions ending the blocks, as on a solo chain: the node's answer and its
    announcement arrive together, and each block's announcement is timed to both workers' update lines,
    by the miner's own clock, over a minute."""
    node = DevNode(["--difficulty", 3_000_000])
    m = miner(node, 2)
    started(node, m, 2)
    time.sleep(60)
    stop(m)
    node.stop()
    announced = {}
    took = []
    for raw in m.lines:
        if found := re.search(r"NEW BLOCK #(\d+) detected via SSE", raw):
            announced.setdefault(int(found.group(1)), logged_at(raw))
        elif (found := re.search(r"Thread 1 (IMMEDIATELY )?updated challenge .* -> #(\d+)$", raw)) and \
                int(found.group(2)) in announced:
            took.append(logged_at(raw) - announced.pop(int(found.group(2))))
    took.sort()
    print(f"own solutions ending {len(took)} blocks in 60 s, announcement to the second worker's update line: "
          f"median {1000 * statistics.median(took):.1f} ms, 90th percentile {1000 * took[len(took) * 9 // 10]:.1f} ms, "
          f"{sum(t > 0.03 for t in took)} over 30 ms, longest {1000 * took[-1]:.1f} ms")


def warning_rate():
    node = DevNode(["--difficulty", HARD])
    m = miner(node, 64)
    started(node, m, 64)
    node.fault("challenge", kind="reply", status=503, json={"success": False, "error": "down"})
    mark = m.mark()
    node.new_block()
    time.sleep(60)
    lines = len(m.find_lines(r"^⚠️  Thread \d+ failed to refresh challenge", since=mark))
    asked = node.state()["requests"]["challenge"]
    stop(m)
    node.stop()
    print(f"64 workers, every refresh failing for 60 s: {lines} warning lines, {asked} challenge requests in all")


PARTS = {"hanging": hanging_refresh, "requests": requests_per_block, "news": news_and_stop,
         "newest": newest_block, "many": many_workers, "warnings": warning_rate, "solved": own_solutions}

if __name__ == "__main__":
    for name in sys.argv[2:] or PARTS:
        PARTS[name]()
