# SPDX-License-Identifier: Apache-2.0
"""The event stream in mining mode, and sse-dump, against the simulated node."""

import json
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import (OTHER_WALLET, SSE_DUMP_PATH, WALLET, controlled_env, mining_args, require_binary,
                      unused_port)

HARD = 10 ** 15
CONNECTED = "🎧 Connected to SSE stream at {url}/api/v1/events?wallet_address=" + WALLET
RECONNECTING = "Reconnecting to SSE stream in 5 seconds..."

REWARD_FRAME = [
    "",
    "╔═══════════════════════════════════════════════════╗",
    "║   💎 MINING REWARD RECEIVED!                      ║",
    "╠═══════════════════════════════════════════════════╣",
    "║   Reward: 12.50000000 VLT                          ║",
    "║   Block:  #1523                                    ║",
    "║   Nonce:  812                                      ║",
    "╚═══════════════════════════════════════════════════╝",
    "",
]


def without_reports(lines):
    """The lines without the hash-rate monitor's reports, which come every five seconds."""
    return [line for line in lines if not line.startswith("⛏️  Mining │")]


def connected(miner, node, since=0, timeout=10):
    line = miner.wait_for_line(CONNECTED.format(url=node.url), exact=True, since=since, timeout=timeout)
    node.wait_for(lambda s: s["streams_open"] >= 1, what="the miner's event stream")
    return line


def stop(miner, timeout=3.0):
    sent = time.monotonic()
    miner.interrupt()
    assert miner.wait(timeout) == 0
    assert time.monotonic() - sent < timeout
    assert miner.messages[-1].startswith("👋 Veltrane miner stopped. Total hashes: ")


def test_a_credited_solution_wakes_every_worker_and_shows_reward_and_balance(start_devnode, run_miner):
    node = start_devnode(difficulty=400_000)
    miner = run_miner(*mining_args(node, threads=2))
    connected(miner, node)
    accepted = miner.wait_for_line("✅ Solution accepted! Earned 50.0 VLT", exact=True, timeout=30)
    sub = node.wait_for_submissions(1, accepted=True)[0]
    height = sub["block_height"] if "block_height" in sub else None
    bell = miner.wait_for_line(r"^🔔 NEW BLOCK #(\d+) detected via SSE - signaling mining threads \(signal: 1\)$")
    new = int(bell.match.group(1))
    if height is not None:
        assert new == height + 1
    # Each worker leaves the credited block on the signal. Its fetch may already see a later block: at
    # this difficulty the other worker can have a further solution accepted in between.
    for index in (0, 1):
        woke = miner.wait_for_line(rf"^🔄 Thread {index} IMMEDIATELY updated challenge \(new block signal\): "
                                   rf"block #{new - 1} -> #(\d+)$", since=bell.index)
        assert int(woke.match.group(1)) >= new
    frame = miner.wait_for_line("║   💎 MINING REWARD RECEIVED!                      ║", exact=True)
    # The rest of the frame, down to its closing empty line, may still be on its way.
    miner.wait_for_line("", exact=True, since=frame.index + 1)
    lines = miner.messages[frame.index - 2:frame.index + 8]
    assert lines[0] == "" and lines[1] == REWARD_FRAME[1] and lines[8] == ""
    assert lines[4] == f"║   Reward: {'50.00000000 VLT':<40} ║"
    assert lines[5] == f"║   Block:  {'#' + str(new - 1):<40} ║"
    assert lines[6] == f"║   Nonce:  {str(sub['nonce']):<40} ║"
    miner.wait_for_line("💰 Balance Updated: 50.00000000 VLT", exact=True, since=frame.index)
    assert accepted.index > 0
    stop(miner)


def test_payloads_the_miner_must_show_or_ignore(start_devnode, run_miner):
    node = start_devnode(difficulty=HARD)
    miner = run_miner(*mining_args(node))
    connected(miner, node)
    # The worker's own start lines must be out before counting what the events print.
    miner.wait_for_line(r"^📋 Thread 0 fetched challenge")
    mark = miner.mark()
    node.comment("keep-alive")
    node.send_event("block-found", {"height": 5})
    node.send_event("mining_reward", {"miner_address": OTHER_WALLET, "reward_vlt": 1, "block_height": 1,
                                      "nonce": 1})
    node.send_event("balance_updated", {"wallet_address": WALLET, "new_balance": 3.5,
                                        "change_reason": "transfer"})
    node.send_event("new-block", {"height": "1523"})
    node.send_event("new-block", '{"height": 1523.0}')
    node.send_event("mining_reward", {"miner_address": WALLET, "reward_vlt": 12.5, "block_height": 1523,
                                      "nonce": 812})
    frame_end = miner.wait_for_line("╚═══════════════════════════════════════════════════╝", exact=True,
                                    since=mark)
    # The frame's closing empty line may still be on its way when the bottom border has arrived.
    closing = miner.wait_for_line("", exact=True, since=frame_end.index + 1)
    assert without_reports(miner.messages[mark:closing.index + 1]) == REWARD_FRAME
    node.send_event("balance_updated", {"wallet_address": WALLET, "new_balance": 250.75,
                                        "change_reason": "mining_reward"})
    miner.wait_for_line("💰 Balance Updated: 250.75000000 VLT", exact=True, since=mark)
    node.send_event("new-block", "not json")
    warning = miner.wait_for_line(r"^Failed to parse new-block event: ", since=mark)
    assert warning.raw.split("Z", 1)[1].startswith("  WARN")
    node.send_event("new-block", {"height": 1523})
    miner.wait_for_line("🔔 NEW BLOCK #1523 detected via SSE - signaling mining threads (signal: 1)",
                        exact=True, since=mark)
    shown = without_reports(miner.messages[mark:])
    assert len(shown) == len(REWARD_FRAME) + 3, shown
    stop(miner)


def test_node_down_at_start_retries_every_five_seconds(run_miner):
    url = f"http://127.0.0.1:{unused_port()}"
    miner = run_miner("--mode", "solo", "--wallet", WALLET, "--server", url, "--threads", "1",
                      "--intensity", "1")
    first = miner.wait_for_line(CONNECTED.format(url=url), exact=True)
    error = miner.wait_for_line(r"^SSE stream error: ", since=first.index)
    miner.wait_for_line(RECONNECTING, exact=True, since=error.index)
    started = time.monotonic()
    second = miner.wait_for_line(CONNECTED.format(url=url), exact=True, since=first.index + 1, timeout=8)
    assert time.monotonic() - started >= 4.0
    miner.wait_for_line(r"^SSE stream error: ", since=second.index)
    stop(miner)


def test_stream_closed_by_the_node_reconnects_after_five_seconds(start_devnode, run_miner):
    node = start_devnode(difficulty=HARD)
    miner = run_miner(*mining_args(node))
    first = connected(miner, node)
    node.end_streams("clean")
    error = miner.wait_for_line("SSE stream error: eof", exact=True, since=first.index)
    miner.wait_for_line(RECONNECTING, exact=True, since=error.index)
    started = time.monotonic()
    miner.wait_for_line(CONNECTED.format(url=node.url), exact=True, since=error.index, timeout=8)
    assert time.monotonic() - started >= 4.0
    node.wait_for(lambda s: s["requests"]["events"] >= 2)
    # The new connection works: a new-block event reaches the worker.
    node.wait_for(lambda s: s["streams_open"] >= 1)
    node.send_event("new-block", {"height": 77})
    miner.wait_for_line("🔔 NEW BLOCK #77 detected via SSE - signaling mining threads (signal: 1)", exact=True)
    stop(miner)


def test_error_status_of_the_stream(start_devnode, run_miner):
    node = start_devnode(difficulty=HARD)
    node.fault("events", kind="reply", status=404, json={"success": False}, times=1)
    miner = run_miner(*mining_args(node))
    miner.wait_for_line("SSE stream error: unexpected response: 404 Not Found", exact=True)
    miner.wait_for_line(RECONNECTING, exact=True)
    stop(miner)


def test_events_over_https(start_devnode, run_miner, tls_ca):
    node = start_devnode(difficulty=HARD, tls=tls_ca)
    miner = run_miner(*mining_args(node), env={"SSL_CERT_FILE": tls_ca.ca})
    connected(miner, node)
    node.send_event("new-block", {"height": 9})
    miner.wait_for_line("🔔 NEW BLOCK #9 detected via SSE - signaling mining threads (signal: 1)", exact=True)
    stop(miner)


def test_ctrl_c_on_a_quiet_stream_does_not_wait_for_an_event(start_devnode, run_miner):
    node = start_devnode(difficulty=HARD, keepalive=3600)
    miner = run_miner(*mining_args(node, threads=2))
    connected(miner, node)
    stop(miner, timeout=2.0)


def test_sse_dump_prints_each_item_as_json(start_devnode, run_sse_dump):
    node = start_devnode(difficulty=HARD)
    dump = run_sse_dump(f"{node.url}/api/v1/events?wallet_address={WALLET}")
    node.wait_for(lambda s: s["streams_open"] >= 1)
    node.comment("hello")
    node.send_event("new-block", {"height": 3}, event_id="7")
    node.end_streams("clean")
    assert dump.wait(5) == 1
    items = [json.loads(line) for line in dump.lines]
    assert {"type": "comment", "text": " hello"} in items
    event = next(i for i in items if i["type"] == "event")
    assert event["event"] == "new-block" and json.loads(event["data"]) == {"height": 3}
    assert event["id"] == "7"
    assert items[-1] == {"type": "error", "error": "eof"}


def serve_one_stream(body):
    """A loopback server that answers one request with an event stream made of `body`, then keeps the
    connection open and silent until the client closes it. Returns the port and an event set at the close."""
    server = socket.create_server(("127.0.0.1", 0))
    closed = threading.Event()

    def run():
        conn, _ = server.accept()
        server.close()
        with conn:
            conn.recv(65536)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n" + body)
            conn.settimeout(30)
            try:
                while conn.recv(65536):
                    pass
            except OSError:
                pass
        closed.set()

    threading.Thread(target=run, daemon=True).start()
    return server.getsockname()[1], closed


def test_sse_dump_ends_after_an_event_too_large(run_sse_dump):
    port, closed = serve_one_stream(b"data: " + b"x" * 1_500_000 + b"\n\ndata: second\n\n")
    dump = run_sse_dump(f"http://127.0.0.1:{port}/api/v1/events?wallet_address={WALLET}")
    assert dump.wait(5) == 1
    assert [json.loads(line) for line in dump.lines] == [
        {"type": "error", "error": "invalid line: an event of more than 1048576 bytes"}]
    assert closed.wait(5), "sse-dump left the connection open"


@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_sse_dump_help_prints_its_usage_and_exits_0(flag):
    binary = require_binary(SSE_DUMP_PATH, "ORVO_SSE_DUMP")
    done = subprocess.run([str(binary), flag], capture_output=True, timeout=10, env=controlled_env(None),
                          stdin=subprocess.DEVNULL)
    assert (done.returncode, done.stderr) == (0, b"")
    text = done.stdout.decode()
    assert text.startswith(f"usage: {binary.name} URL\n")
    assert "/api/v1/events?wallet_address=WALLET" in text


def test_sse_dump_ends_on_ctrl_c(start_devnode, run_sse_dump):
    node = start_devnode(difficulty=HARD)
    dump = run_sse_dump(f"{node.url}/api/v1/events?wallet_address={WALLET}")
    node.wait_for(lambda s: s["streams_open"] >= 1)
    dump.send_signal(signal.SIGINT)
    assert dump.wait(2) == 0
    assert json.loads(dump.lines[-1]) == {"type": "end"}
