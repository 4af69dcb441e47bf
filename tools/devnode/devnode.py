#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""devnode: a simulated node for trying orvo-miner locally and for its end-to-end tests.

It serves the node's REST calls and its event stream on loopback, checks every submitted
solution with its own Python BLAKE3, credits wallets in memory, and can be told through
POST /_control to misbehave in the ways a real node or network does. See README.md.
"""

import argparse
import collections
import json
import os
import queue
import re
import secrets
import select
import signal
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
from datetime import datetime, timedelta, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from proof_of_work import meets_target, pow_hash, target_for_difficulty  # noqa: E402

ROUTES = {
    "/api/v1/status": ("status", "GET"),
    "/api/v1/mining/challenge": ("challenge", "GET"),
    "/api/v1/mining/submit": ("submit", "POST"),
    "/api/v1/events": ("events", "GET"),
}
PATH_NAMES = ("status", "challenge", "submit", "events")
CONTROL_PATH = "/_control"

FAULT_KINDS = {"normal", "reply", "patch", "hang", "reset", "drop", "close_after", "cut"}
STREAM_ONLY_KINDS = {"close_after", "cut"}
REST_ONLY_KINDS = {"drop"}

DEFAULT_DIFFICULTY = 10_000_000
DEFAULT_REWARD = 50.0
DEFAULT_VDF_ITERATIONS = 1000
CHALLENGE_LIFETIME = timedelta(minutes=10)
MAX_BODY = 1 << 20
# The longest text `grow` makes: beyond every limit a client should have.
MAX_GROWN = 64 << 20
HISTORY = 1000
# Long enough for a client to read what was sent before the reset discards the send queue.
RESET_GRACE = 0.15
# How often an idle event stream looks for a client that went away.
STREAM_POLL = 0.25

HEX64 = re.compile(r"[0-9a-f]{64}")

_print_lock = threading.Lock()


def say(text):
    with _print_lock:
        try:
            sys.stdout.write(text + "\n")
            sys.stdout.flush()
        except (BrokenPipeError, ValueError):
            pass


def compact(value):
    return json.dumps(value, separators=(",", ":"))


def rfc3339(moment):
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


def sse_event(name, data, event_id=None):
    lines = []
    if event_id is not None:
        lines.append(f"id: {event_id}")
    if name is not None:
        lines.append(f"event: {name}")
    lines += [f"data: {part}" for part in data.split("\n")]
    return ("\n".join(lines) + "\n\n").encode()


def parse_hex32(text, what):
    if not isinstance(text, str) or not re.fullmatch(r"[0-9a-fA-F]{64}", text):
        raise ValueError(f"{what} must be 64 hexadecimal digits")
    return bytes.fromhex(text)


def is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


class ControlError(ValueError):
    pass


class Stream:
    """One open event-stream connection: the handler thread drains its queue."""

    def __init__(self, wallet):
        self.wallet = wallet
        self.queue = queue.Queue()


class Node:
    """Everything the node knows; one lock guards it all."""

    def __init__(self, difficulty=DEFAULT_DIFFICULTY, target=None, height=1,
                 reward=DEFAULT_REWARD, keepalive=15.0, challenge=None):
        self.lock = threading.RLock()
        self.stopping = threading.Event()
        self.hang_release = threading.Event()
        self.height = height
        self.reward = float(reward)
        self.vdf_iterations = DEFAULT_VDF_ITERATIONS
        self.keepalive = float(keepalive)
        self.upper_hex = False
        self.difficulty = None
        self.target = b""
        if target is not None:
            self.target = parse_hex32(target, "target")
        else:
            self.set_difficulty(difficulty)
        self.challenge = challenge if challenge is not None else secrets.token_bytes(32)
        self.expires_at = datetime.now(timezone.utc) + CHALLENGE_LIFETIME
        self.syncing_polls = 0
        self.blocks_behind = 0
        self.faults = {}
        self.requests = {name: 0 for name in PATH_NAMES + ("other",)}
        self.submissions = []
        self.balances = {}
        self.events = collections.deque(maxlen=HISTORY)
        # (height, wall-clock time it ended): whether a solution was found on work already over.
        self.blocks_ended = collections.deque(maxlen=HISTORY)
        self.log = collections.deque(maxlen=HISTORY)
        self.streams = set()
        # Accepted solutions credited without their mining_reward event: a node, or a path to it, that
        # pays another wallet answers just the same but never announces a reward to ours.
        self.withhold_rewards = False
        # -- failover trials (see the block of actions below) --
        self.fronts = []                 # other addresses of this same chain
        self.frozen = False              # every request hangs, streams go silent
        self.thawed = threading.Event()
        self.solutions_per_block = 1     # credited solutions that end a block; 0: only the timer does
        self.block_every = 0.0           # seconds between blocks no solution ended; 0: none
        self.block_started = time.monotonic()
        self.credited_nonces = set()     # this block's, so that none is credited twice

    # -- chain --------------------------------------------------------------------------

    def set_difficulty(self, difficulty):
        if isinstance(difficulty, bool) or not isinstance(difficulty, int) or difficulty < 1:
            raise ControlError("difficulty must be an integer of at least 1")
        self.difficulty = difficulty
        self.target = target_for_difficulty(difficulty)

    def hex(self, raw):
        text = raw.hex()
        return text.upper() if self.upper_hex else text

    def challenge_data(self):
        return {
            "challenge_hash": self.hex(self.challenge),
            "difficulty_target": self.hex(self.target),
            "block_height": self.height,
            "vdf_iterations": self.vdf_iterations,
            "block_reward": self.reward,
            "expires_at": rfc3339(self.expires_at),
        }

    def next_block(self, announce=True):
        with self.lock:
            self.blocks_ended.append((self.height, time.time()))
            self.height += 1
            self.block_started = time.monotonic()
            self.credited_nonces = set()
            self.challenge = secrets.token_bytes(32)
            self.expires_at = datetime.now(timezone.utc) + CHALLENGE_LIFETIME
            if announce:
                self.broadcast("new-block", compact({"height": self.height}))
            return self.height

    # -- event stream -------------------------------------------------------------------

    def broadcast(self, name, data, event_id=None):
        payload = sse_event(name, data, event_id)
        with self.lock:
            for stream in self.streams.union(*(front.streams for front in self.fronts)):
                stream.queue.put(("event", payload))
            self.events.append({"event": name, "data": data, "streams": len(self.streams)})

    def send_to_streams(self, item):
        with self.lock:
            for stream in self.streams:
                stream.queue.put(item)
            return len(self.streams)

    # -- requests -----------------------------------------------------------------------

    def record_request(self, name, method, target, headers, fault):
        with self.lock:
            self.requests[name] += 1
            self.log.append({
                "path": name,
                "method": method,
                "target": target,
                "headers": {k.lower(): v for k, v in headers.items()},
                "fault": fault["kind"] if fault else None,
                "time": time.time(),
            })

    def take_fault(self, name):
        with self.lock:
            fault = self.faults.get(name)
            if fault is None:
                return None
            every = fault.get("every")
            if every and time.monotonic() - fault.get("answered_at", float("-inf")) >= every:
                # One request each `every` seconds is answered normally.
                fault["answered_at"] = time.monotonic()
                return None
            if fault.get("times") is not None:
                fault["times"] -= 1
                if fault["times"] <= 0:
                    del self.faults[name]
            return dict(fault)

    def status_reply(self):
        with self.lock:
            if self.syncing_polls > 0:
                self.syncing_polls -= 1
                data = {"is_syncing": True, "blocks_behind": self.blocks_behind}
                note = f"syncing, {self.syncing_polls} polls left"
            else:
                data = {"is_syncing": False, "blocks_behind": 0}
                note = None
        return 200, {"success": True, "data": data}, note

    def challenge_reply(self):
        with self.lock:
            return 200, {"success": True, "data": self.challenge_data()}, f"block {self.height}"

    def submit_reply(self, body):
        """Checks one submission. Malformed or wrong work is 400; work for a block or
        target that is no longer current is 409 (it may have been right a moment ago)."""
        record, sub, problem = self.describe(body)
        if problem:
            return self.reject(record, 400, problem)
        nonce = sub["nonce"]
        challenge = bytes.fromhex(sub["challenge_hash"])
        computed = pow_hash(challenge, nonce)
        with self.lock:
            record["block_height"] = self.height
            if challenge != self.challenge:
                return self.reject(record, 409, "stale challenge: not the current block")
            if bytes.fromhex(sub["difficulty_target"]) != self.target:
                return self.reject(record, 409, "difficulty target is not the current one")
            if computed.hex() != sub["hash"]:
                return self.reject(record, 400, f"hash does not match nonce (expected {computed.hex()})")
            if not meets_target(computed, self.target):
                return self.reject(record, 400, "hash does not meet the target")
            if nonce in self.credited_nonces:
                return self.reject(record, 409, "this nonce was already credited for this block")
            wallet = sub["miner_address"]
            solved = self.height
            balance = self.balances.get(wallet, 0.0) + self.reward
            self.balances[wallet] = balance
            record["accepted"] = True
            record["status"] = 200
            self.submissions.append(record)
            self.credited_nonces.add(nonce)
            say(f"credited {wallet} {self.reward} for block {solved} (nonce {nonce})")
            if self.solutions_per_block and len(self.credited_nonces) >= self.solutions_per_block:
                self.next_block(announce=True)
            if self.withhold_rewards:
                say(f"withheld the reward event of nonce {nonce}")
            else:
                self.broadcast("mining_reward", compact({
                    "miner_address": wallet, "reward_vlt": self.reward,
                    "block_height": solved, "nonce": nonce}))
            self.broadcast("balance_updated", compact({
                "wallet_address": wallet, "new_balance": balance,
                "change_reason": "mining_reward"}))
            reply = {"success": True, "data": {
                "reward_vlt": self.reward, "block_height": solved, "nonce": nonce,
                "new_balance": balance, "next_block_height": self.height}}
            return 200, reply, f"accepted nonce {nonce} for block {solved}"

    @classmethod
    def describe(cls, body):
        """The submission's record, its decoded body and what is wrong with it, if anything."""
        record = {"raw": body.decode("utf-8", "replace"), "nonce": None, "accepted": False,
                  "time": time.time()}
        try:
            sub = json.loads(body)
        except (ValueError, UnicodeDecodeError) as e:
            return record, None, f"body is not JSON: {e}"
        if not isinstance(sub, dict):
            return record, None, "body is not a JSON object"
        for key in ("miner_address", "nonce", "hash", "difficulty_target", "challenge_hash"):
            if key in sub:
                record[key] = sub[key]
        record["hash_rate"] = sub.get("hash_rate")
        return record, sub, cls.malformed(sub)

    def record_unchecked(self, body, fault):
        """A submission answered by a fault: kept for the tests, neither checked nor credited."""
        record, _, _ = self.describe(body)
        record["fault"] = fault["kind"]
        record["status"] = None if fault["kind"] == "hang" else fault.get("status", 200)
        with self.lock:
            record["block_height"] = self.height
            self.submissions.append(record)

    @staticmethod
    def malformed(sub):
        if not isinstance(sub.get("miner_address"), str):
            return "miner_address must be a string"
        nonce = sub.get("nonce")
        if isinstance(nonce, bool) or not isinstance(nonce, int) or not 0 <= nonce < 1 << 64:
            return "nonce must be an unsigned 64-bit integer"
        for key in ("hash", "difficulty_target", "challenge_hash"):
            if not isinstance(sub.get(key), str) or not HEX64.fullmatch(sub[key]):
                return f"{key} must be 64 lower-case hexadecimal digits"
        if "hash_rate" not in sub:
            return "hash_rate is missing"
        rate = sub["hash_rate"]
        if rate is not None and (isinstance(rate, bool) or not isinstance(rate, (int, float))):
            return "hash_rate must be a number or null"
        return None

    def reject(self, record, status, error):
        with self.lock:
            record["status"] = status
            record["error"] = error
            self.submissions.append(record)
        return status, {"success": False, "error": error}, f"rejected nonce {record['nonce']}: {error}"

    # -- control ------------------------------------------------------------------------

    def apply(self, action):
        if not isinstance(action, dict) or not isinstance(action.get("action"), str):
            raise ControlError('a control request is an object with an "action" string')
        name = action["action"]
        handler = getattr(self, "do_" + name, None)
        if handler is None:
            raise ControlError(f"unknown action {name!r}")
        with self.lock:
            handler(action)

    def do_fault(self, a):
        path = a.get("path")
        if path not in PATH_NAMES:
            raise ControlError(f"path must be one of {', '.join(PATH_NAMES)}")
        kind = a.get("kind", "reply")
        grow = a.get("grow", {})
        if not isinstance(grow, dict) or not all(
                isinstance(length, int) and not isinstance(length, bool) and 0 <= length <= MAX_GROWN
                for length in grow.values()):
            raise ControlError(f"grow maps key paths to lengths from 0 to {MAX_GROWN}")
        if kind not in FAULT_KINDS:
            raise ControlError(f"kind must be one of {', '.join(sorted(FAULT_KINDS))}")
        if kind in STREAM_ONLY_KINDS and path != "events":
            raise ControlError(f"kind {kind} applies to the events path only")
        if kind in REST_ONLY_KINDS and path == "events":
            raise ControlError(f"kind {kind} does not apply to the events path")
        if kind == "normal" and not a.get("delay"):
            self.faults.pop(path, None)
            return
        times = a.get("times")
        if times is not None and (not is_int(times) or times < 1):
            raise ControlError("times must be a positive integer")
        if "status" in a and not (is_int(a["status"]) and 100 <= a["status"] <= 999):
            raise ControlError("status must be an integer from 100 to 999")
        if "events" in a and not (is_int(a["events"]) and a["events"] >= 0):
            raise ControlError("events must be a non-negative integer")
        delay = a.get("delay", 0)
        if isinstance(delay, bool) or not isinstance(delay, (int, float)) or delay < 0:
            raise ControlError("delay must be a non-negative number of seconds")
        fault = {k: v for k, v in a.items() if k not in ("action", "path")}
        fault["kind"] = kind
        self.faults[path] = fault

    def do_clear(self, a):
        paths = a.get("paths", PATH_NAMES)
        for path in paths:
            self.faults.pop(path, None)
        if "paths" not in a:
            self.syncing_polls = 0

    def do_syncing(self, a):
        polls, behind = a.get("polls", 1), a.get("blocks_behind", 100)
        for v in (polls, behind):
            if isinstance(v, bool) or not isinstance(v, int) or v < 0:
                raise ControlError("polls and blocks_behind must be non-negative integers")
        self.syncing_polls = polls
        self.blocks_behind = behind

    def do_new_block(self, a):
        self.next_block(announce=a.get("announce", True))
        say(f"moved to block {self.height} without a solution")

    def do_send_event(self, a):
        data = a.get("data", "")
        if not isinstance(data, str):
            data = compact(data)
        self.broadcast(a.get("event"), data, a.get("id"))

    def do_comment(self, a):
        self.send_to_streams(("raw", f": {a.get('text', 'keep-alive')}\n\n".encode()))

    def do_send_raw(self, a):
        text = a.get("text")
        if not isinstance(text, str):
            raise ControlError("send_raw needs a text")
        self.send_to_streams(("raw", text.encode()))

    def do_end_streams(self, a):
        how = a.get("how", "clean")
        if how not in ("clean", "cut", "reset"):
            raise ControlError("how must be clean, cut or reset")
        self.send_to_streams(("end", how))

    def do_withhold_rewards(self, a):
        withhold = a.get("withhold", True)
        if not isinstance(withhold, bool):
            raise ControlError("withhold must be true or false")
        self.withhold_rewards = withhold

    def do_release(self, a):
        released, self.hang_release = self.hang_release, threading.Event()
        released.set()

    def do_set(self, a):
        known = {"difficulty", "target", "reward", "keepalive", "challenge_hash", "height",
                 "vdf_iterations", "upper_hex", "action"}
        unknown = set(a) - known
        if unknown:
            raise ControlError(f"unknown settings: {', '.join(sorted(unknown))}")
        if "difficulty" in a:
            self.set_difficulty(a["difficulty"])
        if "target" in a:
            self.target = parse_hex32(a["target"], "target")
            self.difficulty = None
        if "reward" in a:
            self.reward = float(a["reward"])
        if "keepalive" in a:
            self.keepalive = float(a["keepalive"])
            self.send_to_streams(("wake",))
        if "challenge_hash" in a:
            self.challenge = parse_hex32(a["challenge_hash"], "challenge_hash")
        if "height" in a:
            self.height = int(a["height"])
        if "vdf_iterations" in a:
            self.vdf_iterations = int(a["vdf_iterations"])
        if "upper_hex" in a:
            self.upper_hex = bool(a["upper_hex"])

    # -- failover trials: a frozen node, blocks on a timer, several solutions a block ---

    def do_freeze(self, a):
        """Every request but control hangs, and open streams send nothing, until thaw."""
        self.frozen = True
        self.thawed.clear()

    def do_thaw(self, a):
        self.frozen = False
        self.thawed.set()

    def do_blocks(self, a):
        """{"every": seconds between blocks (0: none), "solutions": credited solutions that end a
        block (0: only the timer ends one)}."""
        for key in ("every", "solutions"):
            value = a.get(key, 0)
            if isinstance(value, bool) or not isinstance(value, (int, float)) or value < 0:
                raise ControlError(f"{key} must be a non-negative number")
        self.block_every = float(a.get("every", self.block_every))
        self.solutions_per_block = int(a.get("solutions", self.solutions_per_block))
        self.block_started = time.monotonic()

    def tick(self):
        """Called a few times a second: the block timer."""
        with self.lock:
            if self.block_every and time.monotonic() - self.block_started >= self.block_every:
                self.next_block(announce=True)
                say(f"moved to block {self.height} on the timer")

    def state(self):
        with self.lock:
            subs = [dict(s) for s in self.submissions]
            return {
                "height": self.height,
                "challenge_hash": self.challenge.hex(),
                "difficulty_target": self.target.hex(),
                "difficulty": self.difficulty,
                "reward": self.reward,
                "keepalive": self.keepalive,
                "upper_hex": self.upper_hex,
                "syncing": {"polls": self.syncing_polls, "blocks_behind": self.blocks_behind},
                "faults": {k: dict(v) for k, v in self.faults.items()},
                "requests": dict(self.requests),
                "streams_open": len(self.streams),
                "frozen": self.frozen,
                "stream_wallets": sorted(str(s.wallet) for s in self.streams),
                "events": list(self.events),
                "submissions": subs,
                "blocks_ended": list(self.blocks_ended),
                "accepted": [s for s in subs if s["accepted"]],
                "rejected": [s for s in subs if not s["accepted"] and "fault" not in s],
                "balances": dict(self.balances),
                "withhold_rewards": self.withhold_rewards,
                "log": list(self.log),
            }

    def shutdown(self):
        self.stopping.set()
        with self.lock:
            self.thawed.set()
            self.hang_release.set()
            for stream in self.streams:
                stream.queue.put(("end", "clean"))


class Front(Node):
    """Another address of the same chain, as two nodes of one network: its own faults, requests,
    submissions and streams; the blocks, target, balances and the block timer are the chain's."""

    SHARED = frozenset({"height", "challenge", "target", "difficulty", "expires_at", "reward",
                        "vdf_iterations", "upper_hex", "balances", "solutions_per_block",
                        "block_every", "block_started", "credited_nonces"})

    def __init__(self, chain):
        super().__init__(keepalive=chain.keepalive, challenge=chain.challenge)
        for name in self.SHARED:
            self.__dict__.pop(name, None)
        self.__dict__["chain"] = chain
        self.lock = chain.lock
        chain.fronts.append(self)

    def __getattr__(self, name):
        if name in Front.SHARED and "chain" in self.__dict__:
            return getattr(self.__dict__["chain"], name)
        raise AttributeError(name)

    def __setattr__(self, name, value):
        if name in Front.SHARED and "chain" in self.__dict__:
            setattr(self.__dict__["chain"], name, value)
        else:
            object.__setattr__(self, name, value)

    def next_block(self, announce=True):
        return self.chain.next_block(announce)

    def broadcast(self, name, data, event_id=None):
        self.chain.broadcast(name, data, event_id)

    def tick(self):
        pass


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "devnode/1.0"

    @property
    def node(self):
        return self.server.node

    def log_message(self, format, *args):
        pass  # one line per request comes from note(), in our own form

    def note(self, outcome, detail=None):
        say(f"{self.command} {self.target} {outcome}" + (f" ({detail})" if detail else ""))

    @property
    def target(self):
        # self.path has leading slashes folded into one; a client's "//api/..." must stay visible.
        words = self.requestline.split()
        return words[1] if len(words) >= 2 else self.path

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    # -- plumbing -----------------------------------------------------------------------

    def read_body(self):
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        try:
            n = int(length)
        except ValueError:
            return b""
        return self.rfile.read(min(max(n, 0), MAX_BODY))

    def send_body(self, status, body, content_type="application/json", cut=False):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if cut:
            self.wfile.write(body[: len(body) // 2])
            self.reset_connection()
        else:
            self.wfile.write(body)

    def reset_connection(self):
        """Drops the connection with a TCP reset instead of an orderly close."""
        self.close_connection = True
        time.sleep(RESET_GRACE)
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        for f in (self.rfile, self.wfile):
            try:
                f.close()
            except OSError:
                pass
        try:
            self.connection.close()
        except OSError:
            pass

    def wait(self, seconds):
        if seconds:
            self.node.stopping.wait(min(float(seconds), 3600))

    # -- dispatch -----------------------------------------------------------------------

    def dispatch(self):
        # Not urlsplit: it would read "//api/..." as a host name.
        path, _, query = self.target.partition("?")
        body = self.read_body() if self.command == "POST" else b""
        if path == CONTROL_PATH:
            return self.control(body)
        name, method = ROUTES.get(path, ("other", None))
        if self.node.frozen:
            self.note("frozen")
            self.node.thawed.wait()
        fault = self.node.take_fault(name) if name != "other" else None
        self.node.record_request(name, self.command, self.target, self.headers, fault)
        if name == "other":
            self.send_body(404, compact({"success": False, "error": "not found"}))
            return self.note(404)
        if self.command != method:
            self.send_body(405, compact({"success": False, "error": "method not allowed"}))
            return self.note(405)
        kind = fault["kind"] if fault else "normal"
        if name == "submit" and (kind in ("reply", "hang") or (
                kind == "reset" and ("body" in fault or "json" in fault))):
            self.node.record_unchecked(body, fault)
        self.wait(fault and fault.get("delay"))
        if kind == "hang":
            self.note("hang")
            self.node.hang_release.wait()
            self.close_connection = True
            return self.note("released")
        if kind == "reply":
            self.send_fixed(fault)
            return self.note(fault.get("status", 200), "fault reply")
        if name == "events":
            return self.events(query, fault)
        status, reply, detail = self.normal(name, body)
        if kind == "patch":
            reply = patched(reply, fault)
            detail = "patched"
        if kind == "drop":
            # Served (a submission is checked and credited), then the connection is closed unanswered.
            self.close_connection = True
            return self.note(status, "dropped unanswered")
        if kind == "reset":
            if "body" in fault or "json" in fault:
                status, text = fault.get("status", 200), fixed_text(fault)
            else:
                text = compact(reply)
            self.send_body(status, text, cut=True)
            return self.note(status, "reset mid-reply")
        self.send_body(status, compact(reply) if not isinstance(reply, str) else reply)
        self.note(status, detail)

    def normal(self, name, body):
        if name == "status":
            return self.node.status_reply()
        if name == "challenge":
            return self.node.challenge_reply()
        return self.node.submit_reply(body)

    def send_fixed(self, fault):
        self.send_body(fault.get("status", 200), fixed_text(fault),
                       fault.get("content_type", "application/json"))

    def control(self, body):
        if self.command == "GET":
            return self.send_body(200, compact(self.node.state()))
        try:
            request = json.loads(body or b"null")
            actions = request if isinstance(request, list) else [request]
            for action in actions:
                self.node.apply(action)
        except (ValueError, TypeError) as e:
            self.send_body(400, compact({"ok": False, "error": str(e)}))
            return self.note(400, f"control: {e}")
        self.send_body(200, compact({"ok": True, "state": self.node.state()}))
        self.note(200, "control " + ", ".join(str(a.get("action")) for a in actions))

    # -- event stream -------------------------------------------------------------------

    def chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))

    def events(self, query, fault):
        wallet = parse_qs(query).get("wallet_address", [None])[0]
        stream = Stream(wallet)
        with self.node.lock:
            self.node.streams.add(stream)
        self.close_connection = True
        sent, how = 0, "client closed"
        try:
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-cache")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.note(200, "event stream open")
            sent, how = self.pump(stream, fault)
        except OSError:
            pass
        finally:
            with self.node.lock:
                self.node.streams.discard(stream)
        say(f"event stream closed: {how} after {sent} events")

    def pump(self, stream, fault):
        kind = fault["kind"] if fault else "normal"
        limit = int(fault.get("events", 0)) if fault else 0
        sent = 0
        if kind == "close_after" and limit == 0:
            return sent, self.end_stream("clean")
        if kind == "reset" and limit == 0:
            return sent, self.end_stream("reset")
        last_write = time.monotonic()
        while True:
            if self.node.frozen:
                # Silent, keep-alives included; what comes meanwhile is sent after the thaw.
                self.node.thawed.wait(STREAM_POLL)
                last_write = time.monotonic()
                continue
            try:
                item = stream.queue.get(timeout=STREAM_POLL)
            except queue.Empty:
                if self.client_gone():
                    return sent, "client closed"
                interval = self.node.keepalive
                if interval > 0 and time.monotonic() - last_write >= interval:
                    self.chunk(b": keep-alive\n\n")
                    last_write = time.monotonic()
                continue
            what = item[0]
            if what == "wake":
                continue
            if what == "end":
                return sent, self.end_stream(item[1])
            if what == "raw":
                self.chunk(item[1])
            elif what == "event":
                if kind == "cut" and sent == limit:
                    return sent, self.end_stream("reset" if fault.get("rst") else "cut", item[1])
                self.chunk(item[1])
                sent += 1
                if kind == "close_after" and sent >= limit:
                    return sent, self.end_stream("clean")
                if kind == "reset" and sent >= limit:
                    return sent, self.end_stream("reset")
            last_write = time.monotonic()

    def end_stream(self, how, partial=None):
        """Ends the stream: "clean" with the final chunk; "cut" after half of `partial` (an
        event) with a close that leaves the chunked body unfinished; "reset" with a TCP reset,
        after half of `partial` if one is given."""
        if how == "clean":
            self.wfile.write(b"0\r\n\r\n")
            return "ended cleanly"
        if how == "cut":
            partial = partial or b'event: new-block\ndata: {"height":1}\n\n'
            self.chunk(partial[: len(partial) // 2])
            time.sleep(RESET_GRACE)
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return "cut mid-event"
        if partial:
            self.chunk(partial[: max(1, len(partial) // 2)])
        self.reset_connection()
        return "reset"

    def client_gone(self):
        sock = self.connection
        try:
            readable, _, _ = select.select([sock], [], [], 0)
            if not readable:
                return False
            if isinstance(sock, ssl.SSLSocket):
                sock.settimeout(0.01)
                try:
                    return sock.recv(1) == b""
                except (ssl.SSLWantReadError, socket.timeout):
                    return False
                finally:
                    sock.settimeout(None)
            return sock.recv(1, socket.MSG_PEEK) == b""
        except (OSError, ValueError):
            return True


def grown(value, fault):
    """The reply with each text named in the fault's `grow` ({"data.reward_vlt": 4000000}: a path of
    keys from the top level, and a length in characters) repeated until it is that long, so that a
    reply of megabytes needs no megabytes in the control request."""
    for path, length in fault.get("grow", {}).items():
        *parents, key = path.split(".")
        holder = value
        try:
            for name in parents:
                holder = holder[name]
            text = holder[key]
        except (KeyError, TypeError):
            continue  # a reply without that text (a refusal has no data): nothing to grow
        if isinstance(text, str):
            holder[key] = (text * (length // max(len(text), 1) + 1))[:length]
    return value


def fixed_text(fault):
    if "json" in fault:
        return compact(grown(json.loads(compact(fault["json"])), fault))
    body = fault.get("body", "")
    return body if isinstance(body, str) else compact(body)


def patched(reply, fault):
    reply = json.loads(compact(reply))
    data = reply.get("data") if isinstance(reply.get("data"), dict) else None
    if data is not None:
        data.update(fault.get("set", {}))
        for key in fault.get("remove", []):
            data.pop(key, None)
    reply.update(fault.get("envelope_set", {}))
    for key in fault.get("envelope_remove", []):
        reply.pop(key, None)
    return grown(reply, fault)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    request_queue_size = 64
    tls_context = None

    def server_bind(self):
        # HTTPServer.server_bind resolves the host's full name, which can stall on a machine
        # without DNS; the name is never used here.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def finish_request(self, request, client_address):
        # The TLS handshake runs in the connection's own thread so that a client that
        # connects and stalls cannot hold up accept().
        if self.tls_context is None:
            return super().finish_request(request, client_address)
        request.settimeout(10)
        try:
            tls = self.tls_context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            say(f"TLS handshake failed: {e}")
            return
        tls.settimeout(None)
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        # A client that goes away mid-reply is ordinary here; anything else is worth a line.
        err = sys.exc_info()[1]
        if not isinstance(err, (ConnectionError, TimeoutError, ssl.SSLError)):
            say(f"error serving {client_address}: {err!r}")


def make_server(host, port, node, tls=None):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    cls = type("DevnodeServer", (Server,), {"address_family": family})
    server = cls((host, port), Handler)
    server.node = node
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(tls[0], tls[1])
        ctx.set_alpn_protocols(["http/1.1"])
        server.tls_context = ctx
    return server


def server_url(server, tls):
    host, port = server.server_address[:2]
    shown = f"[{host}]" if ":" in host else host
    return f"{'https' if tls else 'http'}://{shown}:{port}"


def parse_args(argv):
    p = argparse.ArgumentParser(description="Simulated node for trying orvo-miner locally.")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=8080, help="port, 0 for any free one (default 8080)")
    work = p.add_mutually_exclusive_group()
    work.add_argument("--difficulty", type=int, default=DEFAULT_DIFFICULTY,
                      help="expected nonces per solution; target = floor(2^256 / D) (default %(default)s)")
    work.add_argument("--target", help="the difficulty target as 64 hexadecimal digits")
    p.add_argument("--challenge", help="first block's challenge hash (64 hex digits; default random)")
    p.add_argument("--height", type=int, default=1, help="first block height (default 1)")
    p.add_argument("--reward", type=float, default=DEFAULT_REWARD, help="block reward (default 50.0)")
    p.add_argument("--keepalive", type=float, default=15.0,
                   help="seconds between keep-alive comments on the event stream, 0 for none (default 15)")
    p.add_argument("--syncing", type=int, default=0, metavar="POLLS",
                   help="answer this many status polls with is_syncing true")
    p.add_argument("--blocks-behind", type=int, default=100, help="blocks_behind while syncing (default 100)")
    p.add_argument("--control", action="append", default=[], metavar="JSON",
                   help="a control action applied at start, as POST /_control takes it (repeatable)")
    p.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"), help="serve HTTPS with this certificate and key")
    p.add_argument("--withhold-rewards", action="store_true",
                   help="accept and credit solutions but send no mining_reward event for them")
    # -- failover trials --
    p.add_argument("--front-port", type=int, metavar="PORT",
                   help="also serve this same chain on PORT (0 for any free one), with faults of its own")
    args = p.parse_args(argv)
    if args.difficulty < 1:
        p.error("--difficulty must be at least 1")
    return args


def main(argv=None):
    args = parse_args(argv)
    try:
        challenge = parse_hex32(args.challenge, "--challenge") if args.challenge else None
        node = Node(difficulty=args.difficulty, target=args.target, height=args.height,
                    reward=args.reward, keepalive=args.keepalive, challenge=challenge)
        if args.withhold_rewards:
            node.apply({"action": "withhold_rewards"})
        if args.syncing:
            node.apply({"action": "syncing", "polls": args.syncing, "blocks_behind": args.blocks_behind})
        for text in args.control:
            request = json.loads(text)
            for action in request if isinstance(request, list) else [request]:
                node.apply(action)
    except ValueError as e:
        print(f"devnode: {e}", file=sys.stderr)
        return 2
    try:
        server = make_server(args.host, args.port, node, args.tls)
    except (OSError, ssl.SSLError) as e:
        print(f"devnode: cannot serve on {args.host}:{args.port}: {e}", file=sys.stderr)
        return 1

    servers = [(server, node)]
    if args.front_port is not None:
        front = Front(node)
        try:
            servers.append((make_server(args.host, args.front_port, front, args.tls), front))
        except (OSError, ssl.SSLError) as e:
            print(f"devnode: cannot serve on {args.host}:{args.front_port}: {e}", file=sys.stderr)
            return 1

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    for each, _ in servers:
        threading.Thread(target=each.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()
    say(f"devnode listening on {server_url(server, args.tls)}")
    if len(servers) > 1:
        say(f"devnode front listening on {server_url(servers[1][0], args.tls)}")
    while not stop.wait(0.1):
        node.tick()
    say("devnode stopping")
    for each, each_node in servers:
        each_node.shutdown()
        each.shutdown()
        each.server_close()
    say("devnode stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
