#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""What the status endpoint costs a mining run: the hash rate while a client scrapes /metrics every
100 ms against the rate with no client, in one run, and resident memory before and after 10,000
requests.

    bench/status_load.py [--miner build/release/src/orvo-miner] [--threads N] [--phase 20] [--rounds 3]

Runs the miner against the simulated node with a target no nonce meets, so that the workers only
hash. Phases with and without the scraping client alternate (ABAB...), each --phase seconds, and each
phase's rate is read from orvo_hashes_total at its two ends (two requests a phase). Run it on a quiet
machine: other work on the processors moves the rate more than the endpoint does."""

import argparse
import http.client
import re
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
WALLET = "vlt" + "0123456789abcdef" * 4
ROUTES = ["/metrics", "/api/v1/status", "/", "/static/status.js", "/static/status.css", "/static/chart.js"]


def first_line(proc, pattern, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        found = re.search(pattern, line)
        if found:
            return found
    sys.exit(f"no line matching {pattern!r} within {timeout} s")


def drain(proc):
    for _ in proc.stdout:
        pass


def get(port, path, conn=None):
    own = conn is None
    conn = conn or http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", path)
    reply = conn.getresponse()
    body = reply.read()
    if own:
        conn.close()
    return body


def total_hashes(port):
    return int(re.search(rb"^orvo_hashes_total (\d+)$", get(port, "/metrics"), re.M).group(1))


def resident_kib(pid):
    return int(re.search(r"^VmRSS:\s+(\d+)", Path(f"/proc/{pid}/status").read_text(), re.M).group(1))


def scrape_every(port, interval, stop):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    while not stop.wait(interval):
        try:
            get(port, "/metrics", conn)
        except (OSError, http.client.HTTPException):
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--miner", default=str(REPO / "build/release/src/orvo-miner"))
    parser.add_argument("--threads", type=int, default=0, help="workers (0: one per logical processor)")
    parser.add_argument("--phase", type=float, default=20.0, help="seconds per phase")
    parser.add_argument("--rounds", type=int, default=3, help="pairs of phases (without, with)")
    args = parser.parse_args()

    node = subprocess.Popen([sys.executable, REPO / "tools/devnode/devnode.py", "--port", "0", "--target",
                             "00" * 32], stdout=subprocess.PIPE, text=True)
    url = first_line(node, r"devnode listening on (\S+)").group(1)
    threading.Thread(target=drain, args=(node,), daemon=True).start()
    miner = subprocess.Popen([args.miner, "--mode", "solo", "--wallet", WALLET, "--server", url, "--threads",
                              str(args.threads), "--status", "127.0.0.1:0"], stdout=subprocess.PIPE, text=True,
                             env={"NO_COLOR": "1", "PATH": "/usr/bin:/bin"})
    try:
        port = int(first_line(miner, r"Status on http://127\.0\.0\.1:(\d+)/").group(1))
        threading.Thread(target=drain, args=(miner,), daemon=True).start()
        time.sleep(5)  # the workers have their work unit and run at full speed

        rates = {"without": [], "with": []}
        for _ in range(args.rounds):
            for kind in ("without", "with"):
                stop = threading.Event()
                client = threading.Thread(target=scrape_every, args=(port, 0.1, stop))
                if kind == "with":
                    client.start()
                start, began = total_hashes(port), time.monotonic()
                time.sleep(args.phase)
                end, ended = total_hashes(port), time.monotonic()
                stop.set()
                if kind == "with":
                    client.join()
                rates[kind].append((end - start) / (ended - began))
                print(f"{kind:>7} a scrape every 100 ms: {rates[kind][-1] / 1e6:.3f} MH/s", flush=True)
        without, with_ = statistics.median(rates["without"]), statistics.median(rates["with"])
        print(f"median without {without / 1e6:.3f} MH/s, with {with_ / 1e6:.3f} MH/s: "
              f"{100 * (with_ - without) / without:+.2f}%")

        before = resident_kib(miner.pid)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        for i in range(10_000):
            if i % 2:
                get(port, ROUTES[i % len(ROUTES)])
            else:
                get(port, ROUTES[i % len(ROUTES)], conn)
        conn.close()
        after = resident_kib(miner.pid)
        print(f"resident memory: {before} KiB before 10,000 requests, {after} KiB after ({after - before:+d} KiB)")
    finally:
        miner.terminate()
        miner.wait(30)
        node.terminate()
        node.wait(10)


if __name__ == "__main__":
    main()
