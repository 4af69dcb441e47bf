#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""A long run of the miner against a simulated node that goes down and comes back every few minutes.

Prints the miner's resident memory and open descriptors as it goes, and at the end the solutions found,
accepted, rejected, failed and left unanswered: every solution found must have one of those outcomes.
With --faults the node also misbehaves on a schedule, one step every --fault-every seconds in a
nine-step cycle (refreshes answered 500; the event stream cut, reset, then refused; submissions reset
and delayed; one refresh hanging, a new block, the release), announces a block half a second before it
serves it once a minute, and comes back from each outage with its chain (same block, same target).
The stale share is the solutions the node refused as stale (409) over those it answered; what it
costs is the solutions found on work whose block the node had already ended (by the miner's line's
time against the node's record of each block's end).

    bench/soak_node_flapping.py MINER [--minutes 30] [--threads 2] [--intensity 7] [--difficulty N]
                                [--up 150] [--down 40] [--faults] [--fault-every 15] [--log FILE]
"""

import argparse
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request
from datetime import datetime
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
DEVNODE = REPO / "tools" / "devnode" / "devnode.py"
WALLET = "vlt" + "0123456789abcdef" * 4


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_node(port, difficulty, chain=None):
    """A node; with `chain` (its last state) one that kept it: the same block and target."""
    argv = [sys.executable, DEVNODE, "--port", str(port)]
    if chain:
        argv += ["--challenge", chain["challenge_hash"], "--height", str(chain["height"]),
                 "--target", chain["difficulty_target"]]
    else:
        argv += ["--difficulty", str(difficulty)]
    node = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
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


def control(port, action):
    """Applies a control action; the node's state, or None when it is down or answers late."""
    request = urllib.request.Request(f"http://127.0.0.1:{port}/_control", data=json.dumps(action).encode(),
                                     headers={"Content-Type": "application/json"},
                                     method="POST" if action is not None else "GET")
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(request, timeout=5) as reply:
            body = json.loads(reply.read())
            return body.get("state", body)
    except OSError:
        return None


# One step every few seconds, in this order, round and round.
FAULT_CYCLE = [
    [{"action": "fault", "path": "challenge", "kind": "reply", "status": 500, "times": 3},
     {"action": "new_block"}],
    [{"action": "end_streams", "how": "cut"}],
    [{"action": "end_streams", "how": "reset"}],
    [{"action": "fault", "path": "events", "kind": "reply", "status": 503, "times": 1},
     {"action": "end_streams", "how": "clean"}],
    [{"action": "fault", "path": "submit", "kind": "reset", "times": 1}],
    [{"action": "fault", "path": "submit", "kind": "normal", "delay": 3, "times": 2}],
    [{"action": "fault", "path": "challenge", "kind": "hang", "times": 1}, {"action": "new_block"}],
    [{"action": "new_block"}],
    [{"action": "release"}],
]


def early_announcement(port):
    state = control(port, None)
    if not state:
        return
    control(port, {"action": "send_event", "event": "new-block", "data": {"height": state["height"] + 1}})
    time.sleep(0.5)
    # The block announced, served now; unless the node got there meanwhile (a solution ended the block,
    # announced as usual): another block without a word would be a node that skips its announcements.
    now = control(port, None)
    if now and now["height"] == state["height"]:
        control(port, {"action": "new_block", "announce": False})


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
    p.add_argument("--intensity", type=int, default=7)
    p.add_argument("--faults", action="store_true", help="the fault schedule besides the outages")
    p.add_argument("--fault-every", type=float, default=15)
    p.add_argument("--log", help="file for the miner's output, with the node's outages and fault steps")
    args = p.parse_args()

    port = free_port()
    node = start_node(port, args.difficulty)
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env["NO_COLOR"] = "1"
    miner = subprocess.Popen([args.miner, "--mode", "solo", "--wallet", WALLET, "--server",
                              f"http://127.0.0.1:{port}", "--threads", str(args.threads), "--intensity",
                              str(args.intensity)],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    lines = []
    reader = threading.Thread(target=lambda: [lines.append(l.rstrip("\n")) for l in miner.stdout], daemon=True)
    reader.start()

    start = time.monotonic()
    end = start + args.minutes * 60
    next_flip = start + args.up
    next_sample = start + 10
    next_fault = start + args.fault_every
    next_early = start + 60
    step = 0
    chain = None
    print(f"{'minute':>6} {'rss KiB':>8} {'fds':>4}  node", flush=True)
    outages = 0
    events = []  # (wall-clock time, what the node was made to do), for --log

    def note(what):
        events.append((time.time(), what))

    # When each block ended, as the node tells it (it keeps the last thousand): read every minute and
    # before each stop. Only with --faults does a node come back with its chain, so that heights are one.
    ended = {}

    def blocks_ended(state):
        for height, moment in (state or {}).get("blocks_ended", []):
            ended.setdefault(height, moment)
        return state

    while time.monotonic() < end:
        now = time.monotonic()
        if now >= next_flip:
            if node:
                chain = blocks_ended(control(port, None)) if args.faults else None
                stop_node(node)
                note("node stopped")
                node = None
                outages += 1
                next_flip = now + args.down
            else:
                node = start_node(port, args.difficulty, chain)
                note("node started")
                next_flip = now + args.up
        if args.faults and node and now >= next_fault:
            for action in FAULT_CYCLE[step % len(FAULT_CYCLE)]:
                control(port, action)
            note(f"fault step {step % len(FAULT_CYCLE)}: {json.dumps(FAULT_CYCLE[step % len(FAULT_CYCLE)])}")
            step += 1
            next_fault = now + args.fault_every
        if args.faults and node and now >= next_early:
            note("early announcement")
            early_announcement(port)
            next_early = now + 60
        if now >= next_sample:
            if node:
                blocks_ended(control(port, None))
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
    blocks_ended(control(port, None))
    stop_node(node)

    if args.log:
        with open(args.log, "w") as f:
            for line in lines:
                f.write(line + "\n")
            for moment, what in events:
                stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(moment)) + f".{int(moment % 1 * 1e6):06d}Z"
                f.write(f"{stamp} NODE: {what}\n")

    def count(pattern):
        return sum(1 for l in lines if re.search(pattern, l))

    unanswered = sum(int(m.group(1)) for l in lines
                     if (m := re.search(r"(\d+) solutions had no answer from the node", l)))
    not_submitted = sum(int(m.group(1)) for l in lines
                        if (m := re.search(r"(\d+) solutions not submitted", l)))
    # Beyond a few solution lines a second the miner sums them in one line every 5 s.
    def summed(what):
        total = 0
        for l in lines:
            if "more solutions found in the last" not in l:
                continue
            m = re.search(r"💎 ([\d,]+) more solutions found" if what == "found" else rf"([\d,]+) {what}", l)
            total += int(m.group(1).replace(",", "")) if m else 0
        return total

    found = count(r"💎 Solution found!") + summed("found")
    outcomes = {
        "accepted": count(r"✅ Solution accepted!") + summed("accepted"),
        "rejected": count(r"❌ Solution rejected:") + summed("rejected by the node"),
        "failed": count(r"Failed to submit solution:") + summed("failed here"),
        "not submitted": not_submitted,
        "unanswered at the stop": unanswered,
    }
    print(f"outages: {outages}; exit status {miner.returncode}")
    print(f"found: {found}; " + ", ".join(f"{k}: {v}" for k, v in outcomes.items()))
    print(f"without an outcome: {found - sum(outcomes.values())}")
    stale = count(r"❌ Solution rejected: HTTP 409 ")
    answered = outcomes["accepted"] + outcomes["rejected"]
    print(f"stale: {stale} of {answered} answered ({100 * stale / max(answered, 1):.1f}%); fault steps: {step}")
    # Not sent, because the node had already ended their block: hashing that went to a block gone by.
    over = count(r"Failed to submit solution: (its block is over|its work unit is stale|the node no longer)")
    print(f"failed here, their block over: {over} ({100 * over / max(found, 1):.1f}% of found); "
          f"stale or over: {100 * (stale + over) / max(found, 1):.1f}% of found")
    # What the stale share costs: solutions found on work whose block the node had already ended when
    # they were found (the miner's line's time against the node's). Found lines the log summed are not
    # attributed to a block.
    if args.faults:
        dead = attributed = 0
        late = []
        for l in lines:
            m = re.match(r"(\S+Z) .*💎 Solution found! Block #(\d+),", l)
            if not m:
                continue
            attributed += 1
            at = datetime.fromisoformat(m.group(1).replace("Z", "+00:00")).timestamp()
            if int(m.group(2)) in ended and at > ended[int(m.group(2))]:
                dead += 1
                late.append(f"{m.group(1)} block #{m.group(2)} {at - ended[int(m.group(2))]:.3f} s after its end")
        print(f"found on work already over: {dead} of {attributed} found lines "
              f"({100 * dead / max(attributed, 1):.1f}%; {len(ended)} block ends known)")
        for line in late[:40]:
            print(f"  {line}")
    summary = [l for l in lines if "📊 Solutions:" in l]
    print(summary[-1] if summary else "no summary line")
    print(f"work fetched: {count(r'📋 Thread 0 fetched challenge')} first, "
          f"{count(r'🔄 Thread 0 ')} updates; still-no-work warnings: {count(r'Still no work unit')}")
    print(lines[-1])


if __name__ == "__main__":
    main()
