# SPDX-License-Identifier: Apache-2.0
"""The simulated node and the harness themselves: none of these tests runs the miner."""

import http.client
import json
import re
import signal
import socket
import ssl
import sys
import time
import urllib.error
import urllib.request
from datetime import datetime, timezone

import pytest

from conftest import (LOCALHOST_UNRESOLVED, OTHER_WALLET, WALLET, DevNode, Process, blake3, localhost_resolves,
                      find_solution, log_level, meets_target, pow_hash, strip_prefix,
                      submission, target_for_difficulty)

ZERO_CHALLENGE = bytes(32)
COUNTING_CHALLENGE = bytes(range(32))
ROW1_H100 = bytes.fromhex("de539cb8aee29d54b2c4e6fb543ff23769c19dcb026667c27b51833be9916fb0")
ROW2_H100 = bytes.fromhex("dc0a095a7aab83510cf92bdfcedafb43d8e512028a014e05c3e14c9753532c7c")
DD_TARGET = bytes([0xDD]) + bytes(31)


# -- the node's own BLAKE3 and proof of work --------------------------------------------


@pytest.mark.parametrize("message, digest", [
    (b"", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"),
    (b"abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"),
    # The reference test vectors' input: byte i has the value i mod 251.
    (bytes(range(1)), "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"),
    (bytes(range(63)), "e9bc37a594daad83be9470df7f7b3798297c3d834ce80ba85d6e207627b7db7b"),
    (bytes(range(64)), "4eed7141ea4a5cd4b788606bd23f46e212af9cacebacdc7d1f4c6dc7f2511b98"),
], ids=["empty", "abc", "1-byte", "63-byte", "64-byte"])
def test_blake3_reproduces_official_vectors(message, digest):
    assert blake3(message).hex() == digest


@pytest.mark.parametrize("challenge, nonce, h0, h100", [
    (ZERO_CHALLENGE, 0,
     "352bd266dae53c6e6a29244011cfa029813d0ab8434b2a2b830a487d882832ba", ROW1_H100.hex()),
    (COUNTING_CHALLENGE, 1_000_000,
     "eb07a0c750b229cd1bd52392f4b9fb46290e9eb3da04455c6f396834e989a93e", ROW2_H100.hex()),
], ids=["zero-challenge", "counting-challenge"])
def test_proof_of_work_reproduces_known_answers(challenge, nonce, h0, h100):
    assert blake3(challenge + nonce.to_bytes(8, "little")).hex() == h0
    assert pow_hash(challenge, nonce).hex() == h100


@pytest.mark.parametrize("digest, target, met", [
    (ROW1_H100, DD_TARGET, False),
    (ROW2_H100, DD_TARGET, True),
    (ROW1_H100, ROW1_H100, False),
    (ROW1_H100[:31] + bytes([ROW1_H100[31] - 1]), ROW1_H100, True),
    (bytes(32), bytes(32), False),
    (b"\xff" * 32, b"\xff" * 32, False),
], ids=["first-byte-above", "first-byte-below", "equal", "last-byte-below", "zero-target",
        "all-ff"])
def test_target_is_a_strict_big_endian_bound(digest, target, met):
    assert meets_target(digest, target) is met


@pytest.mark.parametrize("difficulty, target_hex", [
    (1, "ff" * 32),
    (2, "80" + "00" * 31),
    (3, "55" * 32),
])
def test_difficulty_sets_target_to_expected_nonces_per_solution(difficulty, target_hex):
    assert target_for_difficulty(difficulty).hex() == target_hex


# -- REST round trip ----------------------------------------------------------------------


def test_round_trip_credits_a_solution_and_announces_it(start_devnode, event_stream):
    node = start_devnode("--height", "41", difficulty=8)

    status, body = node.request("GET", "/api/v1/status")
    assert (status, body) == (200, b'{"success":true,"data":{"is_syncing":false,"blocks_behind":0}}')

    stream = event_stream(node)
    assert stream.status == 200
    assert stream.response.getheader("Content-Type") == "text/event-stream"

    status, body = node.request("GET", "/api/v1/mining/challenge")
    assert status == 200
    reply = json.loads(body)
    data = reply["data"]
    assert reply["success"] is True
    assert list(data) == ["challenge_hash", "difficulty_target", "block_height", "vdf_iterations",
                          "block_reward", "expires_at"]
    assert re.fullmatch(r"[0-9a-f]{64}", data["challenge_hash"])
    assert data["difficulty_target"] == "20" + "00" * 31
    assert data["block_height"] == 41 and data["vdf_iterations"] == 1000
    assert b'"block_reward":50.0' in body
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", data["expires_at"])
    expires = datetime.strptime(data["expires_at"], "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=timezone.utc)
    assert expires > datetime.now(timezone.utc)

    challenge, target = bytes.fromhex(data["challenge_hash"]), bytes.fromhex(data["difficulty_target"])
    nonce, digest = find_solution(challenge, target)
    status, body = node.request("POST", "/api/v1/mining/submit",
                                submission(nonce, digest, challenge, target))
    assert status == 200
    assert b'"reward_vlt":50.0' in body
    assert json.loads(body)["data"]["block_height"] == 41

    assert stream.next_event() == ("new-block", {"height": 42})
    assert stream.next_event() == ("mining_reward", {
        "miner_address": WALLET, "reward_vlt": 50.0, "block_height": 41, "nonce": nonce})
    assert stream.next_event() == ("balance_updated", {
        "wallet_address": WALLET, "new_balance": 50.0, "change_reason": "mining_reward"})

    state = node.state()
    assert [s["nonce"] for s in state["accepted"]] == [nonce]
    assert state["balances"] == {WALLET: 50.0}
    node.wait_for_line(rf"^credited {WALLET} 50.0 for block 41 \(nonce {nonce}\)$")
    node.wait_for_line(r"^POST /api/v1/mining/submit 200\b")

    _, after = node.get_json("/api/v1/mining/challenge")
    assert after["data"]["block_height"] == 42
    assert after["data"]["challenge_hash"] != data["challenge_hash"]

    # The same solution again is for a block that is no longer current.
    status, body = node.request("POST", "/api/v1/mining/submit",
                                submission(nonce, digest, challenge, target))
    assert status == 409 and json.loads(body)["success"] is False
    state = node.state()
    assert [s["nonce"] for s in state["rejected"]] == [nonce]
    assert state["balances"] == {WALLET: 50.0}


def _missing_target():
    for nonce in range(100):
        digest = pow_hash(COUNTING_CHALLENGE, nonce)
        if not meets_target(digest, DD_TARGET):
            return _with(nonce=nonce, hash=digest.hex())
    raise AssertionError("every nonce met the target")


def _valid():
    return json.loads(submission(1_000_000, ROW2_H100, COUNTING_CHALLENGE, DD_TARGET))


def _with(**changes):
    body = _valid()
    for key, value in changes.items():
        if value is KeyError:
            del body[key]
        else:
            body[key] = value
    return json.dumps(body)


# The node mines a known answer: over challenge 00 01 .. 1f, nonce 1,000,000 hashes to dc0a..,
# below the target dd 00 .. 00.
@pytest.mark.parametrize("body, status, error", [
    (lambda: json.dumps(_valid()), 200, None),
    (lambda: _with(hash=ROW1_H100.hex()), 400, "hash does not match nonce"),
    (_missing_target, 400, "does not meet the target"),
    (lambda: _with(nonce=0, hash=ROW1_H100.hex(), challenge_hash=ZERO_CHALLENGE.hex()),
     409, "stale challenge"),
    (lambda: _with(difficulty_target="ff" * 32), 409, "target is not the current one"),
    (lambda: _with(hash=ROW2_H100.hex().upper()), 400, "hash must be 64 lower-case"),
    (lambda: _with(challenge_hash=COUNTING_CHALLENGE.hex()[:63]), 400, "challenge_hash must be 64"),
    (lambda: _with(nonce=-1), 400, "nonce must be an unsigned 64-bit"),
    (lambda: _with(nonce=1 << 64), 400, "nonce must be an unsigned 64-bit"),
    (lambda: _with(nonce=1e6), 400, "nonce must be an unsigned 64-bit"),
    (lambda: _with(hash_rate=KeyError), 400, "hash_rate is missing"),
    (lambda: _with(hash_rate="fast"), 400, "hash_rate must be a number or null"),
    (lambda: _with(hash_rate=None), 200, None),
    (lambda: "nonce=1000000", 400, "body is not JSON"),
], ids=["known-solution", "wrong-hash", "misses-target", "stale-challenge", "other-target",
        "upper-case-hash", "63-digit-challenge", "negative-nonce", "nonce-2^64", "float-nonce",
        "no-hash-rate", "string-hash-rate", "null-hash-rate", "not-json"])
def test_submission_is_verified(start_devnode, body, status, error):
    node = start_devnode("--challenge", COUNTING_CHALLENGE.hex(), "--target", DD_TARGET.hex(),
                         "--height", "7")
    got_status, got_body = node.request("POST", "/api/v1/mining/submit", body())
    reply = json.loads(got_body)
    state = node.state()
    assert got_status == status
    if error is None:
        assert reply["data"]["reward_vlt"] == 50.0
        assert state["height"] == 8 and state["balances"] == {WALLET: 50.0}
        assert [s["nonce"] for s in state["accepted"]] == [1_000_000]
    else:
        assert reply["success"] is False and error in reply["error"]
        assert state["height"] == 7 and state["balances"] == {}
        assert len(state["rejected"]) == 1 and state["rejected"][0]["status"] == status


# -- faults -------------------------------------------------------------------------------


def _json_body(reply):
    return reply[0], json.loads(reply[1])


def _ledger(node):
    """Balances, (nonce, fault, status) of every submission, and how many were accepted and
    rejected by the node's own check."""
    state = node.state()
    return (state["balances"],
            [(sub["nonce"], sub.get("fault"), sub["status"]) for sub in state["submissions"]],
            len(state["accepted"]), len(state["rejected"]))


def _timed_challenge(node):
    started = time.monotonic()
    status = node.request("GET", "/api/v1/mining/challenge")[0]
    return status, time.monotonic() - started >= 0.4


def _urlopen(url, context):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                         urllib.request.HTTPSHandler(context=context))
    return opener.open(url, timeout=5)


@pytest.mark.parametrize("actions, probe, expected", [
    ({"action": "fault", "path": "status", "kind": "reply", "status": 503, "body": "down"},
     lambda n: n.request("GET", "/api/v1/status"), (503, b"down")),
    ({"action": "fault", "path": "challenge", "kind": "patch", "set": {"block_height": 5.0},
      "remove": ["expires_at"]},
     lambda n: (n.request("GET", "/api/v1/mining/challenge")[1].count(b'"block_height":5.0,'),
                b"expires_at" in n.request("GET", "/api/v1/mining/challenge")[1]),
     (1, False)),
    ({"action": "fault", "path": "challenge", "kind": "reply", "status": 500, "times": 1},
     lambda n: [n.request("GET", "/api/v1/mining/challenge")[0] for _ in range(2)], [500, 200]),
    ({"action": "fault", "path": "submit", "kind": "reply",
      "json": {"success": True, "data": {"reward_vlt": "50"}}},
     lambda n: (n.request("POST", "/api/v1/mining/submit", json.dumps(_valid())), _ledger(n)),
     ((200, b'{"success":true,"data":{"reward_vlt":"50"}}'), ({}, [(1_000_000, "reply", 200)], 0, 0))),
    ({"action": "fault", "path": "submit", "kind": "reply", "status": 409, "body": ""},
     lambda n: (n.request("POST", "/api/v1/mining/submit", json.dumps(_valid())), _ledger(n)),
     ((409, b""), ({}, [(1_000_000, "reply", 409)], 0, 0))),
    ({"action": "fault", "path": "submit", "kind": "patch", "set": {"reward_vlt": "50"}},
     lambda n: (_json_body(n.request("POST", "/api/v1/mining/submit", json.dumps(_valid()))),
                n.state()["balances"]),
     ((200, {"success": True, "data": {"reward_vlt": "50", "block_height": 7, "nonce": 1_000_000,
                                       "new_balance": 50.0, "next_block_height": 8}}),
      {WALLET: 50.0})),
    ({"action": "syncing", "polls": 2, "blocks_behind": 7},
     lambda n: [n.get_json("/api/v1/status")[1]["data"] for _ in range(3)],
     [{"is_syncing": True, "blocks_behind": 7}] * 2 + [{"is_syncing": False, "blocks_behind": 0}]),
    ([{"action": "fault", "path": "status", "kind": "reply", "status": 502},
      {"action": "clear"}],
     lambda n: n.request("GET", "/api/v1/status")[0], 200),
    ({"action": "set", "upper_hex": True},
     lambda n: re.fullmatch(r'\{"success":true,"data":\{"challenge_hash":"[0-9A-F]{64}",'
                            r'"difficulty_target":"DD0{62}",.*',
                            n.request("GET", "/api/v1/mining/challenge")[1].decode()) is not None,
     True),
    ({"action": "fault", "path": "challenge", "kind": "normal", "delay": 0.4},
     _timed_challenge, (200, True)),
], ids=["status-503", "challenge-patched", "challenge-500-once", "submit-fixed-reply",
        "submit-409", "submit-patched-but-credited", "syncing-then-synced", "clear", "upper-hex", "delay"])
def test_rest_fault_switches(start_devnode, actions, probe, expected):
    node = start_devnode("--challenge", COUNTING_CHALLENGE.hex(), "--target", DD_TARGET.hex(),
                         "--height", "7")
    node.control(actions)
    assert probe(node) == expected


@pytest.mark.parametrize("path, method", [
    ("/api/v1/status", "GET"),
    ("/api/v1/mining/challenge", "GET"),
    ("/api/v1/mining/submit", "POST"),
])
def test_reset_mid_reply_breaks_the_reply(devnode, path, method):
    devnode.fault(path.rsplit("/", 1)[1], "reset", times=1)
    with pytest.raises((http.client.HTTPException, ConnectionError)):
        devnode.request(method, path, "{}")
    assert devnode.request(method, path, "{}")[0] in (200, 400)
    devnode.wait_for_line(rf"^{method} {re.escape(path)} \d+ \(reset mid-reply\)$")


def test_hang_holds_the_connection_until_released(devnode):
    devnode.fault("challenge", "hang", times=1)
    with pytest.raises(TimeoutError):
        devnode.request("GET", "/api/v1/mining/challenge", timeout=0.5)
    # Only that request hangs; the next one, and other paths, are served.
    assert devnode.request("GET", "/api/v1/mining/challenge")[0] == 200
    assert devnode.state()["requests"]["challenge"] == 2
    devnode.release()
    devnode.wait_for_line(r"^GET /api/v1/mining/challenge released$")


def _outcome(item):
    """An event-stream item as "event", "end", or "error:" and the exception's type: a cut
    leaves the chunked body unfinished (IncompleteRead), a reset breaks the connection."""
    return "error:" + item[1].split(":")[0] if item[0] == "error" else item[0]


@pytest.mark.parametrize("fault, events_sent, expected", [
    ({"kind": "close_after", "events": 1}, 1, ["event", "end"]),
    ({"kind": "close_after", "events": 0}, 0, ["end"]),
    ({"kind": "cut", "events": 1}, 2, ["event", "error:IncompleteRead"]),
    ({"kind": "cut", "events": 0, "rst": True}, 1, ["error:ConnectionResetError"]),
    ({"kind": "reset", "events": 1}, 1, ["event", "error:ConnectionResetError"]),
], ids=["close-after-1", "close-at-once", "cut-second-event", "cut-with-reset", "reset-after-1"])
def test_event_stream_faults(devnode, event_stream, fault, events_sent, expected):
    devnode.control({"action": "fault", "path": "events", **fault})
    stream = event_stream(devnode)
    for i in range(events_sent):
        devnode.send_event("new-block", {"height": i + 1})
    assert [_outcome(stream.next(timeout=5)) for _ in expected] == expected
    devnode.wait_for(lambda s: s["streams_open"] == 0, what="stream closed")


def test_event_stream_reply_fault_answers_without_a_stream(devnode, event_stream):
    devnode.fault("events", "reply", status=500, json={"success": False, "error": "boom"})
    stream = event_stream(devnode)
    assert stream.status == 500
    assert devnode.state()["streams_open"] == 0


@pytest.mark.parametrize("how, outcome", [
    ("clean", "end"), ("cut", "error:IncompleteRead"), ("reset", "error:ConnectionResetError")])
def test_open_streams_can_be_ended(devnode, event_stream, how, outcome):
    streams = [event_stream(devnode), event_stream(devnode, OTHER_WALLET)]
    state = devnode.wait_for(lambda s: s["streams_open"] == 2)
    assert state["stream_wallets"] == sorted([WALLET, OTHER_WALLET])
    devnode.end_streams(how)
    assert [_outcome(s.next(timeout=5)) for s in streams] == [outcome, outcome]
    devnode.wait_for(lambda s: s["streams_open"] == 0, what="streams closed")


def test_stream_carries_any_event_comment_and_new_block(devnode, event_stream):
    stream = event_stream(devnode)
    devnode.wait_for(lambda s: s["streams_open"] == 1)
    devnode.send_event("x", "not json\nsecond line")
    devnode.comment("hello")
    devnode.control({"action": "send_raw", "text": "event: raw\ndata: 1\n\n"})
    height = devnode.state()["height"]
    devnode.new_block(announce=False)
    devnode.new_block()
    assert stream.next(timeout=5) == ("event", "x", "not json\nsecond line")
    assert stream.next(timeout=5, skip_comments=False) == ("comment", "hello")
    assert stream.next(timeout=5) == ("event", "raw", "1")
    assert stream.next_event(timeout=5) == ("new-block", {"height": height + 2})
    assert devnode.state()["height"] == height + 2


def test_keepalive_comments_arrive_at_the_set_interval(start_devnode, event_stream):
    node = start_devnode(keepalive=0.3)
    stream = event_stream(node)
    started = time.monotonic()
    assert stream.next(timeout=3, skip_comments=False) == ("comment", "keep-alive")
    assert stream.next(timeout=3, skip_comments=False) == ("comment", "keep-alive")
    assert 0.5 <= time.monotonic() - started < 2.5


def test_requests_are_counted_logged_and_unknown_paths_refused(devnode):
    assert devnode.request("GET", "//api/v1/status")[0] == 404
    assert devnode.request("POST", "/api/v1/status", "{}")[0] == 405
    devnode.request("GET", "/api/v1/status")
    state = devnode.state()
    assert state["requests"] == {"status": 2, "challenge": 0, "submit": 0, "events": 0, "other": 1}
    assert [entry["target"] for entry in state["log"]] == ["//api/v1/status", "/api/v1/status",
                                                          "/api/v1/status"]
    devnode.wait_for_line(r"^GET //api/v1/status 404$")
    devnode.wait_for_line(r"^POST /api/v1/status 405$")


@pytest.mark.parametrize("action, error", [
    ({"action": "explode"}, "unknown action"),
    ({"action": "fault", "path": "nowhere"}, "path must be one of"),
    ({"action": "fault", "path": "status", "kind": "cut"}, "events path only"),
    ({"action": "fault", "path": "status", "status": "503"}, "status must be an integer"),
    ({"action": "fault", "path": "events", "kind": "cut", "events": -1}, "events must be"),
    ({"action": "fault", "path": "submit", "kind": "normal", "delay": "2"}, "delay must be"),
    ({"action": "set", "difficulty": 0}, "difficulty must be"),
    ({"action": "set", "speed": 3}, "unknown settings"),
    ({"kind": "hang"}, '"action" string'),
])
def test_control_refuses_bad_actions(devnode, action, error):
    status, body = devnode.request("POST", "/_control", action)
    assert status == 400 and error in json.loads(body)["error"]
    assert devnode.state()["faults"] == {}


def test_control_actions_given_at_start_apply(start_devnode):
    node = start_devnode("--syncing", "1", "--blocks-behind", "12", "--control",
                         json.dumps({"action": "fault", "path": "challenge", "status": 503}))
    assert node.get_json("/api/v1/status")[1]["data"] == {"is_syncing": True, "blocks_behind": 12}
    assert node.get_json("/api/v1/status")[1]["data"] == {"is_syncing": False, "blocks_behind": 0}
    assert node.request("GET", "/api/v1/mining/challenge")[0] == 503


# -- TLS and lifecycle --------------------------------------------------------------------


def test_serves_ipv6_loopback(start_devnode, event_stream):
    node = start_devnode(host="::1")
    assert re.fullmatch(r"http://\[::1\]:\d+", node.url)
    assert node.request("GET", "/api/v1/status")[0] == 200
    stream = event_stream(node)
    node.new_block()
    assert stream.next_event(timeout=5) == ("new-block", {"height": 2})


@pytest.mark.parametrize("host", [
    "127.0.0.1",
    pytest.param("localhost", marks=pytest.mark.skipif(not localhost_resolves(), reason=LOCALHOST_UNRESOLVED)),
])
def test_tls_serves_with_the_test_ca(start_devnode, tls_ca, event_stream, host):
    node = start_devnode(tls=tls_ca)
    assert node.url.startswith("https://127.0.0.1:")
    ctx = ssl.create_default_context(cafile=str(tls_ca.ca))
    url = f"https://{host}:{node.port}/api/v1/status"
    with _urlopen(url, ctx) as resp:
        assert json.loads(resp.read())["data"]["is_syncing"] is False
    stream = event_stream(node)
    node.wait_for(lambda s: s["streams_open"] == 1)
    node.new_block()
    assert stream.next_event(timeout=5)[0] == "new-block"


def test_tls_refused_by_a_client_without_the_test_ca(start_devnode, tls_ca):
    node = start_devnode(tls=tls_ca)
    trusting_nothing = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    with pytest.raises(urllib.error.URLError) as failure:
        _urlopen(node.url + "/api/v1/status", trusting_nothing)
    assert isinstance(failure.value.reason, ssl.SSLCertVerificationError)
    node.wait_for_line(r"^TLS handshake failed: ")


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_stops_promptly_with_hung_connections_and_open_streams(devnode, event_stream, sig):
    devnode.fault("challenge", "hang")
    hung = socket.create_connection(("127.0.0.1", devnode.port), timeout=5)
    hung.sendall(b"GET /api/v1/mining/challenge HTTP/1.1\r\nHost: x\r\n\r\n")
    silent = socket.create_connection(("127.0.0.1", devnode.port), timeout=5)  # sends nothing
    stream = event_stream(devnode)
    devnode.wait_for(lambda s: s["streams_open"] == 1 and s["requests"]["challenge"] == 1)
    started = time.monotonic()
    devnode.send_signal(sig)
    assert devnode.wait(timeout=5) == 0
    assert time.monotonic() - started < 3
    devnode.wait_for_line("^devnode stopped$", timeout=1)
    assert stream.next(timeout=3)[0] in ("end", "error")
    hung.close()
    silent.close()


def test_restart_keeps_the_port_and_forgets_the_state(devnode):
    devnode.new_block()
    port = devnode.port
    devnode.restart()
    assert devnode.port == port
    assert devnode.state()["height"] == 1


def test_start_fails_with_its_reason_on_a_taken_port(devnode):
    with pytest.raises(AssertionError, match="cannot serve on 127.0.0.1"):
        DevNode(port=devnode.port)


# -- harness ------------------------------------------------------------------------------


@pytest.mark.parametrize("line, message, level", [
    ("2026-12-14T05:12:53.123456Z  INFO orvo_miner: ⛏️  Starting", "⛏️  Starting", "INFO"),
    ("2026-12-14T05:12:53.123456Z  WARN orvo_miner: SSE stream ended", "SSE stream ended", "WARN"),
    ("2026-12-14T05:12:53.123456Z ERROR orvo_miner: ❌ bad", "❌ bad", "ERROR"),
    ("2026-12-14T05:12:53.123456Z  INFO orvo_miner: ", "", "INFO"),
    ("    🌟 Quantum-Enhanced Anonymous Consensus Mining",
     "    🌟 Quantum-Enhanced Anonymous Consensus Mining", None),
    ("", "", None),
])
def test_strip_prefix_returns_the_message(line, message, level):
    assert strip_prefix(line) == message
    assert log_level(line) == level


@pytest.mark.parametrize("line", [
    "2026-12-14T05:12:53.123456Z INFO  orvo_miner: left-aligned level",
    "2026-12-14T05:12:53.123Z  INFO orvo_miner: milliseconds",
    "2026-12-14T05:12:53.123456+00:00  INFO orvo_miner: offset instead of Z",
    "2026-12-14T05:12:53.123456Z  info orvo_miner: lower-case level",
    "2026-12-14T05:12:53.123456Z  INFO orvo_miner:no space",
    "2026-12-14T05:12:53.123456Z  INFO other_target: message",
    "2026-12-14 05:12:53.123456Z  INFO orvo_miner: blank for T",
    "[2026-12-14T05:12:53.123456Z  INFO orvo_miner] message",
    "05:12:53  INFO orvo_miner: time only",
    "2026-12-14T05:12:53.123456Z \x1b[32m INFO\x1b[0m orvo_miner: coloured",
])
def test_strip_prefix_rejects_malformed_prefixes(line):
    with pytest.raises(AssertionError, match="malformed prefix"):
        strip_prefix(line)


CHILD = ("import sys, time\n"
         "print('2026-12-14T05:12:53.123456Z  INFO orvo_miner: first', flush=True)\n"
         "time.sleep(0.3)\n"
         "print('second plain line', flush=True)\n"
         "print('on stderr', file=sys.stderr, flush=True)\n"
         "time.sleep(float(sys.argv[1]))\n")


def test_process_collects_lines_as_they_arrive():
    proc = Process([sys.executable, "-c", CHILD, "30"], name="child")
    try:
        first = proc.wait_for_line("first", timeout=5)
        second = proc.wait_for_line("^second plain line$", timeout=5, since=first.index + 1)
        assert (first.index, first.text, second.index) == (0, "first", 1)
        assert proc.wait_for_line("on stderr", stream="stderr", timeout=5).index == 0
        started = time.monotonic()
        with pytest.raises(AssertionError, match="not within 0.3 s"):
            proc.wait_for_line("never", timeout=0.3)
        assert time.monotonic() - started < 1.5
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=5) == -signal.SIGTERM
    finally:
        proc.kill()


@pytest.mark.parametrize("tty", [False, True])
def test_process_output_is_a_terminal_only_when_asked(tty):
    script = "import sys; print('terminal', sys.stdout.isatty()); print('no newline', end='')"
    proc = Process([sys.executable, "-c", script], name="child", tty=tty)
    try:
        assert proc.wait(timeout=5) == 0
        assert proc.lines == [f"terminal {tty}", "no newline"]
    finally:
        proc.kill()


def test_wait_for_line_fails_at_once_when_the_process_ends():
    proc = Process([sys.executable, "-c", CHILD, "0"], name="child")
    try:
        started = time.monotonic()
        with pytest.raises(AssertionError, match="closed its output"):
            proc.wait_for_line("never", timeout=20)
        assert time.monotonic() - started < 5
    finally:
        proc.kill()

