# SPDX-License-Identifier: Apache-2.0
"""What a node sends cannot leak, forge, bloat or falsify: hostile replies from the simulated node, end
to end through the log, the status JSON and the metrics; a server address with credentials, which must
show nowhere; and the status endpoint's refusal of requests addressed to a foreign name."""

import http.client
import json
import math
import re
import time

import pytest

from conftest import mining_args, samples

STATUS_LINE = r"^📊 Status on http://127\.0\.0\.1:(\d+)/$"
# A log line: its prefix (about 50 bytes), the miner's own words (under 150) and at most 300 bytes of
# the node's text.
LINE_BOUND = 512
# The status JSON of a short run: the figures, a little rate history, the last error.
JSON_BOUND = 16 * 1024
NODE_TEXT_BOUND = 300
# Every character that moves a terminal's cursor, clears it or starts a line: C0, DEL, C1 and the
# Unicode line and paragraph separators. The replacement character stands for a byte that was not
# UTF-8 in the output.
RAW_CONTROL = re.compile("[\x00-\x1f\x7f-\x9f\u2028\u2029\ufffd]")
# A line a node might try to slip into the log: clear the screen, go home, claim a reward.
FORGED = ("\x1b[2J\x1b[H\r✅ Solution accepted! Earned 999999 VLT\n"
          "2026-01-01T00:00:00.000000Z  INFO orvo_miner: 💎 forged\u0085\u2028\x9b\x07")
CUT = r"… \(\d+ bytes cut\)"


def request(port, path, host=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        conn.request("GET", path, headers={"Host": host} if host else {})
        reply = conn.getresponse()
        return reply.status, reply.read()
    finally:
        conn.close()


class Watched:
    """A miner with --status against `node`, and what it served each time it was read."""

    def __init__(self, run_miner, node, server=None):
        self.proc = run_miner(*mining_args(node, server=server), "--status", "127.0.0.1:0")
        self.port = int(self.proc.wait_for_line(STATUS_LINE).match.group(1))
        self.scrapes = []

    def scrape(self):
        status, body = request(self.port, "/metrics")
        assert status == 200
        self.scrapes.append(samples(body.decode()))
        return self.scrapes[-1]

    def status_json(self):
        status, body = request(self.port, "/api/v1/status")
        assert status == 200
        return body

    def check_bounded_and_truthful(self):
        """What every hostile reply must leave intact: log lines without a raw control character and
        within the bound, a small status JSON, counters that never went down and stayed finite."""
        for raw in self.proc.lines:
            assert not RAW_CONTROL.search(raw), f"raw control character in the log: {raw[:200]!r}"
            assert len(raw.encode()) <= LINE_BOUND, f"log line of {len(raw.encode())} bytes: {raw[:200]!r}"
        body = self.status_json()
        assert len(body) <= JSON_BOUND, f"status JSON of {len(body)} bytes"
        document = json.loads(body)
        if document["node"]["last_error"] is not None:
            assert len(document["node"]["last_error"]["message"].encode()) <= NODE_TEXT_BOUND + 100
        self.scrape()
        for scrape in self.scrapes:
            for name, value in scrape.items():
                assert math.isfinite(value), f"{name} is {value}"
        for earlier, later in zip(self.scrapes, self.scrapes[1:]):
            for name, value in later.items():
                if "_total" in name and name in earlier:
                    assert value >= earlier[name], f"{name} went down: {earlier[name]} -> {value}"


def first_work(miner):
    miner.proc.wait_for_line(r"^📋 Thread 0 fetched challenge")


def refresh_fails_with(text, grow=None):
    """From the next refresh on, the node refuses work with this error text (grown to `grow`
    characters); a new block makes the miner ask at once, and again every second."""
    def arm(node, miner):
        first_work(miner)
        miner.scrape()
        fault = {"json": {"success": False, "error": text}}
        if grow:
            fault["grow"] = {"error": grow}
        node.fault("challenge", "reply", **fault)
        node.new_block()
    return arm


def rewards_of(value, grow=None):
    """Every solution accepted and credited, with this reward in the reply instead of the true one;
    armed before the miner starts, so that no true reward is counted first."""
    def arm(node, miner):
        miner.scrape()
    fault = {"set": {"reward_vlt": value}}
    if grow:
        fault["grow"] = {"data.reward_vlt": grow}
    arm.before_start = lambda node: node.fault("submit", "patch", **fault)
    return arm


def sync_check_fails_with(text, grow):
    """Armed before the miner starts: the sync check is its first request."""
    def arm(node, miner):
        pass
    arm.before_start = lambda node: node.fault("status", "reply", times=1,
                                                json={"success": False, "error": text},
                                                grow={"error": grow})
    return arm


def garbage_event(data):
    def arm(node, miner):
        first_work(miner)
        node.wait_for(lambda s: s["streams_open"] >= 1, what="an open event stream")
        node.send_event("new-block", data)
    return arm


# name: (how the node misbehaves, a line the miner must then write (and how many), the reward total after)
HOSTILE = {
    "work unit refused with the largest error a reply can hold": (
        refresh_fails_with("E", grow=4_000_000),
        r"^⚠️  Thread 0 failed to refresh challenge: API returned error: E{200,}" + CUT + "$", 1, None),
    "work unit refused with escape codes and a forged line": (
        refresh_fails_with(FORGED),
        r"^⚠️  Thread 0 failed to refresh challenge: API returned error: \\x1b\[2J\\x1b\[H\\r✅ Solution "
        r"accepted! Earned 999999 VLT\\n2026-01-01T00:00:00\.000000Z  INFO orvo_miner: 💎 "
        r"forged\\u0085\\u2028\\u009b\\x07$", 1, None),
    "sync check refused with a long error full of escape codes": (
        sync_check_fails_with("\x1b[2J\r\n", 1_000_000),
        r"^⚠️  Thread 0 couldn't check sync status: API error: Some\(\"(\\\\x1b\[2J\\\\r\\\\n)+" + CUT
        + r"\"\) - proceeding anyway$", 1, None),
    "negative reward": (
        rewards_of(-1000000),
        r"^⚠️  Reward of -1000000 VLT not counted: negative$", 2, 0),
    "reward that would make the total infinite": (
        rewards_of(1.7e308),
        r"^⚠️  Reward of 1\.7e\+308 VLT not counted: more than the 1000000 VLT one solution can earn$", 2, 0),
    "reward as a megabyte of text with escape codes": (
        rewards_of("\x1b[31m\r\n", grow=1_000_000),
        r'^✅ Solution accepted! Earned "(\\u001b\[31m\\r\\n)+[^ ]*' + CUT + " VLT$", 2, 0),
    "event whose payload is a long unreadable text": (
        garbage_event("\x1b[2J{\x07" + "x" * 500_000),
        r"^Failed to parse new-block event: ", 1, None),
}


@pytest.mark.parametrize("name", HOSTILE)
def test_a_hostile_node_cannot_bloat_forge_or_falsify(name, start_devnode, run_miner):
    arm, line, count, reward_after = HOSTILE[name]
    node = start_devnode(difficulty=1_000_000)
    if hasattr(arm, "before_start"):
        arm.before_start(node)
    miner = Watched(run_miner, node)
    arm(node, miner)
    since = 0
    for _ in range(count):
        since = miner.proc.wait_for_line(line, timeout=20, since=since).index + 1
        miner.scrape()
    miner.check_bounded_and_truthful()
    if reward_after is not None:
        assert miner.scrapes[-1]["orvo_reward_vlt_total"] == reward_after
        assert json.loads(miner.status_json())["reward_vlt"] == reward_after
    # The miner went on through it all and stops cleanly; the lines of the stop are clean too.
    miner.proc.interrupt()
    assert miner.proc.wait(10) == 0
    for raw in miner.proc.lines + miner.proc.err_lines:
        assert not RAW_CONTROL.search(raw), f"raw control character in the output: {raw[:200]!r}"
        assert len(raw.encode()) <= LINE_BOUND, f"line of {len(raw.encode())} bytes: {raw[:200]!r}"


def test_credentials_in_the_server_address_show_nowhere(start_devnode, run_miner):
    node = start_devnode(difficulty=1_000_000)
    server = node.url.replace("http://", "http://alice:s3cret-token@")
    miner = Watched(run_miner, node, server=server)
    miner.proc.wait_for_line(r"^🌐 Connecting to server: http://\*\*\*@127\.0\.0\.1:\d+$")
    first_work(miner)
    # Transport errors carry the address: a refresh and a submission that get no reply at all.
    node.fault("challenge", "drop")
    node.fault("submit", "drop")
    node.new_block()
    miner.proc.wait_for_line(r"failed to refresh challenge: error sending request for url "
                             r"\(http://\*\*\*@127\.0\.0\.1:\d+/api/v1/mining/challenge\)")
    miner.proc.wait_for_line(r"^Failed to submit solution: error sending request for url "
                             r"\(http://\*\*\*@127\.0\.0\.1:\d+/api/v1/mining/submit\)", timeout=30)
    document = json.loads(miner.status_json())
    assert "error sending request for url (http://***@127.0.0.1:" in document["node"]["last_error"]["message"]
    served = [miner.status_json(), request(miner.port, "/metrics")[1], request(miner.port, "/")[1],
              request(miner.port, "/static/status.js")[1]]
    miner.proc.interrupt()
    assert miner.proc.wait(10) == 0
    # The node got the credentials: they were used, only never shown.
    assert any(entry["headers"].get("authorization") for entry in node.state()["log"])
    for secret in ("s3cret", "alice"):
        for raw in miner.proc.lines + miner.proc.err_lines:
            assert secret not in raw, raw
        for body in served:
            assert secret.encode() not in body


@pytest.mark.parametrize("host, expected", [
    ("127.0.0.1:{port}", 200),
    ("localhost:{port}", 200),
    ("localhost", 200),
    ("[::1]:{port}", 200),
    ("rebind.attacker.example:{port}", 421),
    ("127.0.0.1.attacker.example", 421),
])
def test_loopback_status_answers_only_its_own_names(host, expected, start_devnode, run_miner):
    node = start_devnode(difficulty=1_000_000)
    miner = Watched(run_miner, node)
    for path in ("/api/v1/status", "/metrics", "/"):
        status, body = request(miner.port, path, host=host.format(port=miner.port))
        assert status == expected, path
        if expected == 421:
            assert body == b"Misdirected Request\n"
