#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the fuzz targets' seed corpora from real traffic: replies and event-stream bytes of the
simulated node (tools/devnode) while a solution is found and credited, real addresses and real command
lines. Run it again when the node's replies change: tests/fuzz/make_corpus.py
"""

import hashlib
import http.client
import json
import re
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
DEVNODE = REPO / "tools" / "devnode" / "devnode.py"
sys.path.insert(0, str(DEVNODE.parent))
from proof_of_work import pow_hash  # noqa: E402

WALLET = "vlt" + "0123456789abcdef" * 4  # the wallet fuzz_handlers.cpp watches
CORPUS = HERE / "corpus"
MAX_PENDING_BYTES = 1 << 20


def write(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data if isinstance(data, bytes) else data.encode())


class Node:
    def __init__(self):
        self.process = subprocess.Popen(
            [sys.executable, str(DEVNODE), "--port", "0", "--difficulty", "1", "--keepalive", "0.3"],
            stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        match = re.search(r"listening on http://([\d.]+):(\d+)", line)
        if not match:
            self.process.kill()
            raise SystemExit(f"devnode did not start: {line!r}")
        self.host, self.port = match.group(1), int(match.group(2))
        self.url = f"http://{self.host}:{self.port}"

    def request(self, method, path, body=None):
        connection = http.client.HTTPConnection(self.host, self.port, timeout=10)
        headers = {"Content-Type": "application/json"} if body is not None else {}
        connection.request(method, path, body=body, headers=headers)
        reply = connection.getresponse().read()
        connection.close()
        return reply

    def control(self, *actions):
        self.request("POST", "/_control", json.dumps(list(actions)))

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


def read_stream(node, into, ready, stop):
    connection = http.client.HTTPConnection(node.host, node.port, timeout=10)
    connection.request("GET", f"/api/v1/events?wallet_address={WALLET}")
    reply = connection.getresponse()
    ready.set()
    while not stop.is_set():
        # read1 returns what one chunk brought: the body as the network delivered it, chunking removed.
        data = reply.read1(65536)
        if not data:
            break
        into.append(data)
    connection.close()


def records_and_stream(node):
    """The replies of a session that finds and submits one solution, and the stream it produced."""
    chunks, ready, stop = [], threading.Event(), threading.Event()
    reader = threading.Thread(target=read_stream, args=(node, chunks, ready, stop), daemon=True)
    reader.start()
    ready.wait(10)
    time.sleep(0.3)

    status_reply = node.request("GET", "/api/v1/status")
    write("records", "status_synced.json", status_reply)
    # A reply must be read to its end: the JSON reader alone stops at a NUL byte.
    write("records", "status_nul_after_whitespace", status_reply + b"\n\0")
    node.control({"action": "syncing", "polls": 1, "blocks_behind": 42})
    write("records", "status_syncing.json", node.request("GET", "/api/v1/status"))
    challenge_reply = node.request("GET", "/api/v1/mining/challenge")
    write("records", "challenge.json", challenge_reply)
    write("records", "challenge_nul_then_junk", challenge_reply + b"\0{garbage")
    write("records", "challenge_junk_after", challenge_reply + b" x")
    unit = json.loads(challenge_reply)["data"]

    challenge = bytes.fromhex(unit["challenge_hash"])
    nonce = 812
    digest = pow_hash(challenge, nonce)
    submission = {
        "miner_address": WALLET, "nonce": nonce, "hash": digest.hex(),
        "difficulty_target": unit["difficulty_target"], "challenge_hash": unit["challenge_hash"],
        "hash_rate": 1234.5,
    }
    write("records", "submit_accepted.json", node.request("POST", "/api/v1/mining/submit", json.dumps(submission)))
    write("records", "submit_stale.json", node.request("POST", "/api/v1/mining/submit", json.dumps(submission)))
    write("records", "submit_malformed.json", node.request("POST", "/api/v1/mining/submit", b"{"))

    node.control({"action": "set", "upper_hex": True, "vdf_iterations": 4294967295, "reward": 0.125})
    upper_reply = node.request("GET", "/api/v1/mining/challenge")
    write("records", "challenge_upper_hex.json", upper_reply)
    node.control({"action": "fault", "path": "challenge", "kind": "patch", "set": {"block_height": -0.0},
                  "times": 1})
    write("records", "challenge_float_height.json", node.request("GET", "/api/v1/mining/challenge"))
    # Node text that must end up inert, and rewards that must not be counted.
    node.control({"action": "fault", "path": "challenge", "kind": "reply", "times": 1,
                  "json": {"success": False, "error": "\x1b[2J\r\n\u2705 Solution accepted!\x85\u2028"}})
    write("records", "challenge_error_escapes.json", node.request("GET", "/api/v1/mining/challenge"))
    node.control({"action": "fault", "path": "submit", "kind": "reply", "times": 1,
                  "json": {"success": True, "data": {"reward_vlt": -1000000}}})
    write("records", "submit_negative_reward.json", node.request("POST", "/api/v1/mining/submit", b"{}"))

    node.control({"action": "comment", "text": "fuzz seed"},
                 {"action": "send_event", "event": "new-block", "data": {"height": 18446744073709551615},
                  "id": "42"},
                 {"action": "send_event", "event": None, "data": "line one\nline two"})
    time.sleep(1.0)
    stop.set()
    node.control({"action": "end_streams", "how": "clean"})
    reader.join(10)
    return unit, json.loads(upper_reply)["data"], chunks


def sse_seeds(chunks):
    stream = b"".join(chunks)
    write("sse_parser", "stream_whole", b"\x00" + stream)
    # Cut where the node's own chunks ended, as far as three cut fields reach.
    ends, at = [], 0
    for chunk in chunks[:-1]:
        at += len(chunk)
        ends.append(at)
    cuts = ends[:3] + [0] * (3 - len(ends[:3]))
    write("sse_parser", "stream_node_reads", bytes([0x03]) + b"".join(struct.pack(">H", c) for c in cuts) + stream)
    write("sse_parser", "stream_byte_by_byte", b"\x08" + stream)
    # The first event of the stream right at the size limit, with one more event behind it.
    first_event = stream.split(b"\n\n", 1)[0] + b"\n\n"
    write("sse_parser", "stream_at_limit",
          b"\xf2" + struct.pack(">HHH", 4100, 4107, 15) + b"xxxxxxxxx\n\n" + first_event)
    write("sse_parser", "crlf_and_bom", b"\x01\x00\x05\xef\xbb\xbfevent: a\r\ndata: x\r\nid: 1\r\nretry: 3000\r\n\r\n")
    return stream


def handler_seeds(stream):
    selectors = {"new-block": 0, "mining_reward": 1, "balance_updated": 2}
    for block in stream.split(b"\n\n"):
        fields = dict(line.split(b": ", 1) for line in block.split(b"\n") if b": " in line and not line.startswith(b":"))
        name = fields.get(b"event", b"").decode()
        if name in selectors and b"data" in fields:
            write("handlers", name, bytes([selectors[name]]) + fields[b"data"])
            write("handlers", name + "_nul_then_junk", bytes([selectors[name]]) + fields[b"data"] + b"\0{garbage")
    write("handlers", "other_type", b"\x03message\n" + b'{"height":5}')


def hex_seeds(unit, upper_unit):
    write("hex", "challenge_hash", unit["challenge_hash"])
    write("hex", "difficulty_target", unit["difficulty_target"])
    write("hex", "upper_case", upper_unit["challenge_hash"])
    write("hex", "short", unit["challenge_hash"][:62])


def address_seeds(node):
    for name, text in {
        "devnode": node.url,
        "trailing_slashes": node.url + "//",
        "https_with_path": "https://node.example:8443/base/",
        "ipv6": "http://[::1]:8080",
        "upper_scheme": "HTTP://127.0.0.1:8080",
        "no_scheme": "127.0.0.1:8080",
        "user_and_query": "http://user:pw@127.0.0.1:8080/?x=1#top",
        "other_scheme_no_host": "file:///etc/passwd",
    }.items():
        write("address", name, text)


def cli_seeds(node):
    lines = {
        "solo": ["--mode", "solo", "--wallet", WALLET, "--server", node.url],
        "benchmark": ["--benchmark", "--threads", "1", "--duration", "10", "--intensity", "7"],
        "short_options": ["-m", "pool", "-t", "+4", "-i", "10", "-s", node.url + "/", "--gpu"],
        "equals_form": ["--threads=0", "--duration=18446744073709551615", "--mode=benchmark"],
        "help": ["--help"],
        "version": ["-V"],
        "bad_value": ["--threads", "-1"],
        "empty_value": ["-s", ""],
        # Nothing after '=': a usage error, never the next argument taken as the value.
        "empty_after_equals": ["--duration=", "5"],
        "empty_after_equals_before_option": ["--server=", "--mode", "solo", "--wallet", WALLET],
        "status": ["--mode=solo", "--status=[::1]:9777", "--status", "127.0.0.1:0"],
    }
    for name, arguments in lines.items():
        write("cli", name, b"\x00".join(a.encode() for a in arguments))


def main():
    node = Node()
    try:
        unit, upper_unit, chunks = records_and_stream(node)
        stream = sse_seeds(chunks)
        handler_seeds(stream)
        hex_seeds(unit, upper_unit)
        address_seeds(node)
        cli_seeds(node)
    finally:
        node.stop()
    for folder in sorted(CORPUS.iterdir()):
        print(f"{folder.name}: {len(list(folder.iterdir()))} seeds")


if __name__ == "__main__":
    main()
