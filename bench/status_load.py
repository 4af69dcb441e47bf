#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""What the status endpoint costs a mining run: the hash rate while a client scrapes /metrics every
100 ms against the rate with no client, in one run, and resident memory before and after 10,000
requests.

    bench/status_load.py [--miner build/release/src/orvo-miner] [--threads N] [--phase 20] [--rounds 3]
    bench/status_load.py --hostile [--miner ...] [--threads N] [--phase 30]

With --hostile it measures instead what a hostile node costs in memory: the node refuses every work unit
with the largest error a reply can hold (4 MiB), so that the error is logged on every retry and kept as
the last node error, while 64 clients ask for /api/v1/status for --phase seconds, half of them reading
every reply and half sending requests and never reading one. It prints the miner's peak resident memory
(VmHWM) and the bytes the log grew by.

Runs the miner against the simulated node with a target no nonce meets, so that the workers only
hash. Phases with and without the scraping client alternate (ABAB...), each --phase seconds, and each
phase's rate is read from orvo_hashes_total at its two ends (two requests a phase). Run it on a quiet
machine: other work on the processors moves the rate more than the endpoint does."""

import argparse
import http.client
import json
import re
import socket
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


# The envelope around the error: {"success":false,"error":"..."}; the rest of the 4 MiB is error text.
LARGEST_ERROR = 4 * 1024 * 1024 - len('{"success":false,"error":""}')
STATUS_REQUEST = b"GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def control(url, action):
    host, port = url.split("://", 1)[1].rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=30)
    conn.request("POST", "/_control", body=json.dumps(action), headers={"Content-Type": "application/json"})
    reply = conn.getresponse()
    reply.read()
    conn.close()
    if reply.status != 200:
        sys.exit(f"control {action['action']} refused: {reply.status}")


def reader(port, stop):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    while not stop.is_set():
        try:
            get(port, "/api/v1/status", conn)
        except (OSError, http.client.HTTPException):
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.close()


def non_reader(port, stop):
    """Asks again and again on connections it never reads from; each is dropped by the server in the end."""
    while not stop.is_set():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.settimeout(0.5)
                while not stop.is_set():
                    s.sendall(STATUS_REQUEST)
                    time.sleep(0.05)
        except OSError:
            time.sleep(0.05)


def peak_kib(pid):
    return int(re.search(r"^VmHWM:\s+(\d+)", Path(f"/proc/{pid}/status").read_text(), re.M).group(1))


def hostile(args):
    node = subprocess.Popen([sys.executable, REPO / "tools/devnode/devnode.py", "--port", "0", "--target",
                             "00" * 32], stdout=subprocess.PIPE, text=True)
    url = first_line(node, r"devnode listening on (\S+)").group(1)
    threading.Thread(target=drain, args=(node,), daemon=True).start()
    miner = subprocess.Popen([args.miner, "--mode", "solo", "--wallet", WALLET, "--server", url, "--threads",
                              str(args.threads), "--status", "127.0.0.1:0"], stdout=subprocess.PIPE,
                             env={"NO_COLOR": "1", "PATH": "/usr/bin:/bin"})
    logged = [0]

    def count_log():
        for line in miner.stdout:
            logged[0] += len(line)

    try:
        line = b""
        while b"Status on" not in line:
            line = miner.stdout.readline()
            if not line:
                sys.exit("the miner ended before serving its status")
        port = int(re.search(rb"Status on http://127\.0\.0\.1:(\d+)/", line).group(1))
        threading.Thread(target=count_log, daemon=True).start()
        time.sleep(3)  # mining on its first work unit
        control(url, {"action": "fault", "path": "challenge", "kind": "reply",
                      "json": {"success": False, "error": "E"}, "grow": {"error": LARGEST_ERROR}})
        control(url, {"action": "new_block"})
        time.sleep(2)
        start_rss, start_log = resident_kib(miner.pid), logged[0]
        stop = threading.Event()
        clients = [threading.Thread(target=reader if i % 2 == 0 else non_reader, args=(port, stop), daemon=True)
                   for i in range(64)]
        for client in clients:
            client.start()
        highest = start_rss
        began = time.monotonic()
        while time.monotonic() - began < args.phase:
            time.sleep(0.25)
            highest = max(highest, resident_kib(miner.pid))
        stop.set()
        for client in clients:
            client.join(15)
        print(f"resident memory: {start_rss} KiB before the clients, at most {highest} KiB sampled during "
              f"{args.phase:.0f} s of 64 clients, peak (VmHWM) {peak_kib(miner.pid)} KiB over the whole run")
        print(f"log: {logged[0] - start_log} bytes in those {args.phase:.0f} s "
              f"({(logged[0] - start_log) / args.phase / 1024:.1f} KiB/s)")
        print(f"status reply: {len(get(port, '/api/v1/status'))} bytes")
    finally:
        miner.terminate()
        miner.wait(30)
        node.terminate()
        node.wait(10)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--miner", default=str(REPO / "build/release/src/orvo-miner"))
    parser.add_argument("--threads", type=int, default=0, help="workers (0: one per logical processor)")
    parser.add_argument("--phase", type=float, default=20.0, help="seconds per phase")
    parser.add_argument("--rounds", type=int, default=3, help="pairs of phases (without, with)")
    parser.add_argument("--hostile", action="store_true",
                        help="memory and log growth against a node that refuses work with a 4 MiB error")
    args = parser.parse_args()
    if args.hostile:
        return hostile(args)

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
