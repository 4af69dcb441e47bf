#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""How the miner fares against nodes that fail in ways other than a refused work request.

Each scenario starts simulated nodes and the miner, prints what it measured and goes on to the next:

  failover    time from a fault on the preferred node to the switch line, for each fault, the backup an
              address of the same chain (devnode --front-port)
  ping-pong   returns in 3 minutes to a node that passes the probes but answers every submission 503
  outage      solutions found while the preferred node refuses connections for 10 s, and how many of
              them the backup of the same chain (the same unit, every solution credited) credited
  slow        credited / found against a node taking every solution of a 30-s block, answering each
              submission in 2 s and in 20 s
  flood       log lines in 6 s with a target half of all nonces meet, one worker

    bench/measure_failover.py MINER [--only NAME ...] [--rounds 1]
"""

import argparse
import json
import re
import signal
import subprocess
import sys
import threading
import time
import urllib.request
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
DEVNODE = REPO / "tools" / "devnode" / "devnode.py"
WALLET = "vlt" + "0123456789abcdef" * 4
DIFFICULTY = 1_000_000  # about a solution a second on one worker at intensity 1
CHALLENGE = "c0ffee" * 10 + "c0de"


class Node:
    """A devnode process; `fronts` are the addresses it serves the same chain on."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([sys.executable, str(DEVNODE), "--port", "0", *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.urls = [re.search(r"(http://\S+)", self.proc.stdout.readline()).group(1)]
        if "--front-port" in args:
            self.urls.append(re.search(r"(http://\S+)", self.proc.stdout.readline()).group(1))
        threading.Thread(target=lambda: [None for _ in self.proc.stdout], daemon=True).start()

    def control(self, action, front=0):
        request = urllib.request.Request(f"{self.urls[front]}/_control",
                                         data=None if action is None else json.dumps(action).encode(),
                                         method="GET" if action is None else "POST")
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(request, timeout=5) as reply:
            body = json.loads(reply.read())
            return body.get("state", body)

    def state(self, front=0):
        return self.control(None, front)

    def credited(self, front=0):
        return sum(1 for s in self.state(front)["submissions"] if s["accepted"])

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(3)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Miner:
    def __init__(self, binary, *servers, threads=1, intensity=1):
        argv = [binary, "--mode", "solo", "--wallet", WALLET, "--threads", str(threads), "--intensity",
                str(intensity)]
        for url in servers:
            argv += ["--server", url]
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     env={"NO_COLOR": "1", "PATH": "/usr/bin:/bin"})
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append((time.monotonic(), line.rstrip("\n")))

    def wait_for(self, pattern, timeout):
        deadline = time.monotonic() + timeout
        seen = 0
        while time.monotonic() < deadline:
            with self.lock:
                for at, line in self.lines[seen:]:
                    if re.search(pattern, line):
                        return at, line
                seen = len(self.lines)
            time.sleep(0.05)
        return None, None

    def count(self, pattern):
        with self.lock:
            return sum(1 for _, line in self.lines if re.search(pattern, line))

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(5)
        with self.lock:
            summary = [line for _, line in self.lines if "📊 Solutions:" in line]
        return summary[-1].split("📊 ")[-1] if summary else "(no summary)"


FAULTS = {
    "submissions answered 503": [{"action": "fault", "path": "submit", "kind": "reply", "status": 503}],
    "submissions hang": [{"action": "fault", "path": "submit", "kind": "hang"}],
    "frozen": [{"action": "freeze"}],
    "stream ends at once, work refused": [
        {"action": "fault", "path": "events", "kind": "close_after", "events": 0},
        {"action": "fault", "path": "challenge", "kind": "reply", "status": 503},
        {"action": "fault", "path": "status", "kind": "reply", "status": 503},
        {"action": "end_streams"}],
    "one work request answered in 9 s": [
        {"action": "fault", "path": p, "kind": "reply", "status": 503, "every": 9} for p in ("challenge", "status")],
}
SWITCH = r"🔀 Mining on .* now: .* failed for (\d+) seconds \((.*)\)"


def failover(binary):
    for name, fault in FAULTS.items():
        node = Node("--front-port", "0", "--difficulty", str(DIFFICULTY))
        miner = Miner(binary, *node.urls)
        try:
            miner.wait_for(r"✅ Solution accepted", 30)
            faulted = time.monotonic()
            node.control(fault)
            at, line = miner.wait_for(SWITCH, 90)
            took = f"{at - faulted:.1f} s" if at else "no switch in 90 s"
            print(f"failover  {name:36} {took:>18}   {line.split('now: ')[-1] if line else ''}", flush=True)
            node.control([{"action": "thaw"}, {"action": "clear"}])
        finally:
            miner.stop()
            node.stop()


def ping_pong(binary):
    node = Node("--front-port", "0", "--difficulty", str(DIFFICULTY))
    miner = Miner(binary, *node.urls)
    try:
        miner.wait_for(r"✅ Solution accepted", 30)
        node.control({"action": "fault", "path": "submit", "kind": "reply", "status": 503})
        time.sleep(180)
        print(f"ping-pong failovers {miner.count(r'🔀 Mining on')}, returns {miner.count(r'🔀 Back on')} "
              "in 180 s", flush=True)
    finally:
        miner.stop()
        node.stop()


def outage(binary):
    # Two processes serving one unit that no solution ends: the backup credits whatever solves it.
    args = ["--difficulty", str(DIFFICULTY), "--challenge", CHALLENGE, "--control",
            json.dumps({"action": "blocks", "solutions": 0})]
    first, backup = Node(*args), Node(*args)
    miner = Miner(binary, first.urls[0], backup.urls[0])
    try:
        miner.wait_for(r"✅ Solution accepted", 30)
        port = first.urls[0].rsplit(":", 1)[1]
        found_before = miner.count(r"💎 Solution found")
        first.stop()
        down = time.monotonic()
        at, _ = miner.wait_for(SWITCH, 60)
        found_during = miner.count(r"💎 Solution found") - found_before
        time.sleep(3)
        credited = backup.credited()
        print(f"outage    switched {at - down:.1f} s after the refusals began; {found_during} solutions found "
              f"meanwhile, {credited} credited by the backup (port {port} down)", flush=True)
    finally:
        print(f"outage    {miner.stop()}", flush=True)
        backup.stop()


def slow(binary):
    for delay in (2, 20):
        node = Node("--difficulty", str(DIFFICULTY), "--control",
                    json.dumps({"action": "blocks", "every": 30, "solutions": 0}), "--control",
                    json.dumps({"action": "fault", "path": "submit", "kind": "normal", "delay": delay}))
        miner = Miner(binary, node.urls[0])
        try:
            time.sleep(120)
        finally:
            summary = miner.stop()
            found = int(re.search(r"(\d+) found", summary).group(1))
            print(f"slow      answers in {delay:2} s: {node.credited()} credited of {found} found ({summary})",
                  flush=True)
            node.stop()


def flood(binary):
    node = Node("--target", "7" + "f" * 63)
    miner = Miner(binary, node.urls[0])
    try:
        time.sleep(6)
        with miner.lock:
            lines = len(miner.lines)
    finally:
        summary = miner.stop()
        node.stop()
    print(f"flood     {lines} lines in 6 s ({summary})", flush=True)


SCENARIOS = {"failover": failover, "ping-pong": ping_pong, "outage": outage, "slow": slow, "flood": flood}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("miner")
    parser.add_argument("--only", nargs="+", choices=list(SCENARIOS), default=list(SCENARIOS))
    parser.add_argument("--rounds", type=int, default=1)
    args = parser.parse_args()
    for _ in range(args.rounds):
        for name in args.only:
            SCENARIOS[name](args.miner)


if __name__ == "__main__":
    main()
