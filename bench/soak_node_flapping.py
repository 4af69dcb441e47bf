#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""A long run of the miner against a simulated node that goes down and comes back every few minutes.

Prints the miner's resident memory and open descriptors as it goes, and at the end the solutions found,
accepted, rejected, failed and left unanswered: every solution found must have one of those outcomes.

    bench/soak_node_flapping.py MINER [--minutes 30] [--threads 2] [--difficulty N] [--up 150] [--down 40]
"""

import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
DEVNODE = REPO / "tools" / "devnode" / "devnode.py"
WALLET = "vlt" + "0123456789abcdef" * 4


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_node(port, difficulty):
    node = subprocess.Popen([sys.executable, DEVNODE, "--port", str(port), "--difficulty", str(difficulty)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    line = node.stdout.readline()
    assert "listening" in line, line
    threading.Thread(target=lambda: [None for _ in node.stdout], daemon=True).start()
    return node


def stop_node(node):
    """SIGTERM, and a kill when it does not end at once (a node that dies is as likely as one that stops)."""
    node.send_signal(signal.SIGTERM)
    try:
        node.wait(3)
    except subprocess.TimeoutExpired:
        node.kill()
        node.wait()


def resources(pid):
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return rss, len(os.listdir(f"/proc/{pid}/fd"))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("miner")
    p.add_argument("--minutes", type=float, default=30)
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--difficulty", type=int, default=20_000_000)
    p.add_argument("--up", type=float, default=150, help="seconds the node stays up")
    p.add_argument("--down", type=float, default=40, help="seconds the node stays down")
    args = p.parse_args()

    port = free_port()
    node = start_node(port, args.difficulty)
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env["NO_COLOR"] = "1"
    miner = subprocess.Popen([args.miner, "--mode", "solo", "--wallet", WALLET, "--server",
                              f"http://127.0.0.1:{port}", "--threads", str(args.threads)],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    lines = []
    reader = threading.Thread(target=lambda: [lines.append(l.rstrip("\n")) for l in miner.stdout], daemon=True)
    reader.start()

    start = time.monotonic()
    end = start + args.minutes * 60
    next_flip = start + args.up
    next_sample = start + 10
    print(f"{'minute':>6} {'rss KiB':>8} {'fds':>4}  node", flush=True)
    outages = 0
    while time.monotonic() < end:
        now = time.monotonic()
        if now >= next_flip:
            if node:
                stop_node(node)
                node = None
                outages += 1
                next_flip = now + args.down
            else:
                node = start_node(port, args.difficulty)
                next_flip = now + args.up
        if now >= next_sample:
            rss, fds = resources(miner.pid)
            print(f"{(now - start) / 60:6.1f} {rss:8d} {fds:4d}  {'up' if node else 'down'}", flush=True)
            next_sample = now + 60
        time.sleep(0.5)

    if not node:
        node = start_node(port, args.difficulty)
    rss, fds = resources(miner.pid)
    print(f"end    {rss:8d} {fds:4d}", flush=True)
    miner.send_signal(signal.SIGINT)
    miner.wait(30)
    reader.join(5)
    stop_node(node)

    def count(pattern):
        return sum(1 for l in lines if re.search(pattern, l))

    unanswered = sum(int(m.group(1)) for l in lines
                     if (m := re.search(r"(\d+) solutions had no answer from the node", l)))
    not_submitted = sum(int(m.group(1)) for l in lines
                        if (m := re.search(r"(\d+) solutions not submitted", l)))
    found = count(r"💎 Solution found!")
    outcomes = {
        "accepted": count(r"✅ Solution accepted!"),
        "rejected": count(r"❌ Solution rejected:"),
        "failed": count(r"Failed to submit solution:"),
        "not submitted": not_submitted,
        "unanswered at the stop": unanswered,
    }
    print(f"outages: {outages}; exit status {miner.returncode}")
    print(f"found: {found}; " + ", ".join(f"{k}: {v}" for k, v in outcomes.items()))
    print(f"without an outcome: {found - sum(outcomes.values())}")
    print(f"work fetched: {count(r'📋 Thread 0 fetched challenge')} first, "
          f"{count(r'🔄 Thread 0 ')} updates; still-no-work warnings: {count(r'Still no work unit')}")
    print(lines[-1])


if __name__ == "__main__":
    main()
