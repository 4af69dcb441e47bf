# SPDX-License-Identifier: Apache-2.0
"""Mining mode end to end: the real binary against the simulated node."""

import os
import re
import signal
import time

import pytest

from conftest import WALLET, mining_args, unused_port, wait_until_mining

# Expected hashes per solution: a few solutions a second on one thread, so tests finish quickly.
EASY = 300_000
# No solution in practice during a test.
HARD = 10 ** 15


MAIN_START_LINES = ["✅ Veltrane miner started successfully!",
                    "🎧 Connected to SSE stream for real-time block updates",
                    "Press Ctrl+C to stop mining..."]


def start_lines(node_url, threads, wallet=WALLET):
    return ["⛏️  Starting Veltrane mining...",
            f"💰 Mining to wallet: {wallet}",
            f"🌐 Connecting to server: {node_url}",
            f"🔥 Starting {threads} CPU mining threads"]


def stop_and_check(miner, timeout=5.0, sig=signal.SIGINT):
    """Interrupts the miner; checks the stop lines, the status and that it ended promptly;
    returns the final total."""
    mark = miner.mark()
    sent = time.monotonic()
    miner.send_signal(sig)
    assert miner.wait(timeout) == 0
    elapsed = time.monotonic() - sent
    assert elapsed < timeout
    tail = miner.messages[mark:]
    # Lines already on their way when the signal arrived may come first.
    tail = tail[tail.index("🛑 Shutdown signal received, stopping mining..."):]
    final = re.fullmatch(r"👋 Veltrane miner stopped\. Total hashes: (\d+)", tail[-1])
    assert final, tail
    return int(final.group(1)), tail


def test_one_thread_mines_solutions_the_node_credits(start_devnode, run_miner):
    node = start_devnode(difficulty=EASY)
    miner = run_miner(*mining_args(node, threads=1))
    miner.wait_for_line("Press Ctrl+C to stop mining...", exact=True)
    height = node.state()["height"]
    miner.wait_for_line(f"📋 Thread 0 fetched challenge: block #{height}, reward: 50 VLT", exact=True)
    miner.wait_for_line(r"^💎 Solution found! Block #\d+, Thread 0$", timeout=30)
    miner.wait_for_line("✅ Solution accepted! Earned 50.0 VLT", exact=True, timeout=30)
    accepted = node.wait_for_submissions(1, accepted=True)
    assert accepted[0]["miner_address"] == WALLET
    total, tail = stop_and_check(miner)
    assert "🛑 CPU mining thread 0 stopped" in tail
    assert total > 0

    head = miner.messages
    start = head.index("⛏️  Starting Veltrane mining...")
    assert head[start:start + 4] == start_lines(node.url, 1)
    rest = head[start + 4:]
    assert "🔥 CPU mining thread 0 started (pinned to core 0)" in rest
    # The main thread's lines keep their order; the workers' and the listener's may come between them.
    assert [line for line in rest if line in MAIN_START_LINES] == MAIN_START_LINES


def test_two_threads_search_two_halves_of_a_random_nonce_space(start_devnode, run_miner):
    node = start_devnode(difficulty=EASY)
    miner = run_miner(*mining_args(node, threads=2))
    for index in (0, 1):
        miner.wait_for_line(rf"^💎 Solution found! Block #\d+, Thread {index}$", timeout=60)
    miner.wait_for_line("✅ Solution accepted! Earned 50.0 VLT", exact=True)
    half = 1 << 63

    def both_halves(state):
        # One solution of a block goes out at a time, so either worker may win many blocks in a row: wait
        # for a submission from each half (the exact distances are checked below).
        nonces = [s["nonce"] for s in state["submissions"]]
        return any(abs((a - b) % (1 << 64) - half) < 1 << 62 for a in nonces for b in nonces)

    node.wait_for(both_halves, timeout=60, what="a solution from each worker")
    total, tail = stop_and_check(miner)
    assert {"🛑 CPU mining thread 0 stopped", "🛑 CPU mining thread 1 stopped"} <= set(tail)
    assert tail.index("🛑 CPU mining thread 0 stopped") < len(tail) - 1

    nonces = [s["nonce"] for s in node.state()["submissions"]]
    assert len(nonces) >= 2
    near, far = 0, 0
    for a in nonces:
        for b in nonces:
            d = (a - b) % (1 << 64)
            d = min(d, (1 << 64) - d)
            if d <= total:
                near += 1
            elif abs(d - half) <= total:
                far += 1
            else:
                pytest.fail(f"nonces {a} and {b} are neither one worker's nor the two halves apart")
    assert far > 0
    # The run starts from a random base, not from zero.
    assert not all(n < 10 ** 12 for n in nonces)


def test_more_threads_than_processors_and_gpu_placeholder(start_devnode, run_miner):
    node = start_devnode(difficulty=HARD)
    processors = len(os.sched_getaffinity(0))
    miner = run_miner(*mining_args(node, threads=processors + 1), "--gpu")
    miner.wait_for_line("Press Ctrl+C to stop mining...", exact=True)
    miner.wait_for_line(f"🔥 CPU mining thread {processors} started "
                        "(no core pinning - more threads than cores)", exact=True)
    for index in range(processors):
        miner.wait_for_line(f"🔥 CPU mining thread {index} started (pinned to core {index})", exact=True)
    gpu = "🚀 GPU mining would be enabled (placeholder)"
    assert [line for line in miner.messages if line in [gpu, *MAIN_START_LINES]] == [gpu, *MAIN_START_LINES]
    stop_and_check(miner)


def test_node_syncing_then_ready(start_devnode, run_miner):
    node = start_devnode(difficulty=HARD)
    node.syncing(polls=2, blocks_behind=120)
    miner = run_miner(*mining_args(node))
    miner.wait_for_line("⏸️  Thread 0 waiting: Server is syncing (120 blocks behind network)", exact=True)
    miner.wait_for_line("   Mining will start automatically when sync is complete", exact=True)
    done = miner.wait_for_line("✅ Thread 0 detected sync complete - starting mining", exact=True, timeout=20)
    miner.wait_for_line(r"^📋 Thread 0 fetched challenge", since=done.index)
    waits = [m for m in miner.messages if m.startswith("⏸️  Thread 0 still waiting")]
    assert waits == ["⏸️  Thread 0 still waiting: 120 blocks behind"]
    stop_and_check(miner)


def test_ctrl_c_during_the_sync_wait_ends_at_once(start_devnode, run_miner):
    node = start_devnode(difficulty=HARD)
    node.syncing(polls=1000, blocks_behind=7)
    miner = run_miner(*mining_args(node))
    miner.wait_for_line("   Mining will start automatically when sync is complete", exact=True)
    total, tail = stop_and_check(miner, timeout=2.0)
    assert total == 0
    assert not any(line.startswith("🛑 CPU mining thread") for line in tail)


def test_first_status_check_failing_proceeds_anyway(start_devnode, run_miner):
    node = start_devnode(difficulty=HARD)
    node.fault("status", kind="reply", status=200, body="<html>busy</html>", times=1)
    miner = run_miner(*mining_args(node))
    warn = miner.wait_for_line("⚠️  Thread 0 couldn't check sync status: error decoding response body "
                               "- proceeding anyway", exact=True)
    miner.wait_for_line(r"^📋 Thread 0 fetched challenge: block #\d+, reward: 50 VLT$", since=warn.index)
    stop_and_check(miner)


def test_node_down_at_start(run_miner):
    url = f"http://127.0.0.1:{unused_port()}/"
    miner = run_miner("--mode", "solo", "--wallet", WALLET, "--server", url, "--threads", "2",
                      "--intensity", "1")
    base = url.rstrip("/")
    for index in (0, 1):
        miner.wait_for_line(f"⚠️  Thread {index} couldn't check sync status: error sending request for url "
                            f"({base}/api/v1/status) - proceeding anyway", exact=True)
        fail = miner.wait_for_line(f"❌ Thread {index} failed to fetch initial challenge: error sending "
                                   f"request for url ({base}/api/v1/mining/challenge)", exact=True)
        miner.wait_for_line(f"   Make sure orvo-api-server is running on {url}", exact=True, since=fail.index)
    time.sleep(1)
    assert miner.returncode is None  # no failure of the node ends the program
    total, tail = stop_and_check(miner)
    assert total == 0
    assert not any("CPU mining thread" in line for line in tail)


@pytest.mark.parametrize("url, reason", [
    ("127.0.0.1:8080", "no scheme, expected http:// or https://"),
    # file:///etc/passwd names no host either; the reason given is the scheme, named as typed.
    ("file:///etc/passwd", "unsupported scheme file: only http:// and https:// are supported"),
    ("http://", "no host"),
])
def test_single_server_no_request_could_use_is_a_usage_error(run_miner, url, reason):
    """One server is checked as several are: an address that can never work does not start a miner that
    retries it for ever."""
    miner = run_miner("--mode", "solo", "--wallet", WALLET, "--server", url, "--threads", "1",
                      "--intensity", "1")
    assert miner.wait(10) == 2
    assert miner.lines == []
    assert miner.err_lines == [f"invalid value '{url}' for --server: {reason}",
                               "Run with --help for more information."]


@pytest.mark.parametrize("field, value, message", [
    ("challenge_hash", "abc", "❌ Thread 0 failed to decode challenge hash: Odd number of digits"),
    ("challenge_hash", "00" * 31, "❌ Thread 0 failed to decode challenge hash: Expected 32 bytes, got 31"),
    ("difficulty_target", "0x" + "f" * 62,
     "❌ Thread 0 failed to decode difficulty target: Invalid character 'x' at position 1"),
])
def test_first_work_unit_that_does_not_decode_names_the_field_and_waits(start_devnode, run_miner, field, value,
                                                              message):
    node = start_devnode(difficulty=HARD)
    node.fault("challenge", kind="patch", set={field: value})
    miner = run_miner(*mining_args(node))
    miner.wait_for_line(message, exact=True)
    total, tail = stop_and_check(miner)
    assert total == 0
    assert "🛑 CPU mining thread 0 stopped" not in tail


def test_upper_case_work_unit_is_echoed_in_lower_case(start_devnode, run_miner):
    node = start_devnode(difficulty=EASY)
    node.control({"action": "set", "upper_hex": True})
    miner = run_miner(*mining_args(node))
    miner.wait_for_line("✅ Solution accepted! Earned 50.0 VLT", exact=True, timeout=30)
    sub = node.state()["accepted"][0]
    assert sub["challenge_hash"] == sub["challenge_hash"].lower()
    stop_and_check(miner)


def test_new_block_event_refreshes_at_once_and_same_height_says_nothing(start_devnode, run_miner):
    node = start_devnode(difficulty=HARD)
    miner = run_miner(*mining_args(node, threads=2))
    old = node.state()["height"]
    for index in (0, 1):
        miner.wait_for_line(rf"^📋 Thread {index} fetched challenge: block #{old},", timeout=15)
    miner.wait_for_line(r"^🎧 Connected to SSE stream at ")
    node.wait_for(lambda s: s["streams_open"] >= 1)

    # A new-block event for a height the node has not moved to: the work is fetched again, once for
    # every worker, and no worker says anything.
    mark = miner.mark()
    fetched = node.state()["requests"]["challenge"]
    node.send_event("new-block", {"height": old})
    miner.wait_for_line(f"🔔 NEW BLOCK #{old} detected via SSE - signaling mining threads (signal: 1)",
                        exact=True, since=mark)
    node.wait_for_requests("challenge", fetched + 1)
    miner.assert_no_line(r"updated challenge", since=mark)

    mark = miner.mark()
    node.new_block()  # moves the node and announces it
    miner.wait_for_line(f"🔔 NEW BLOCK #{old + 1} detected via SSE - signaling mining threads (signal: 2)",
                        exact=True, since=mark)
    for index in (0, 1):
        miner.wait_for_line(f"🔄 Thread {index} IMMEDIATELY updated challenge (new block signal): "
                            f"block #{old} -> #{old + 1}", exact=True, since=mark)
    stop_and_check(miner)


def test_failing_refreshes_warn_once_per_worker_and_mining_goes_on(start_devnode, run_miner):
    node = start_devnode(difficulty=HARD)
    miner = run_miner(*mining_args(node, threads=4))
    height = wait_until_mining(node, miner, threads=4)
    node.fault("challenge", kind="reply", status=503, json={"success": False, "error": "down"})
    mark = miner.mark()
    node.new_block()
    warning = ("⚠️  Thread {} failed to refresh challenge: Failed to fetch mining challenge: "
               "HTTP 503 Service Unavailable")
    for index in range(4):
        miner.wait_for_line(warning.format(index), exact=True, since=mark)
    time.sleep(20)
    # The source asked again and again, backing off; each worker said so once (every 50 s at most).
    asked = node.state()["requests"]["challenge"]
    assert 4 <= asked <= 12, asked
    assert len(miner.find_lines("failed to refresh challenge", since=mark)) == 4
    node.clear()
    mark = miner.mark()
    node.new_block()
    for index in range(4):
        miner.wait_for_line(f"🔄 Thread {index} IMMEDIATELY updated challenge (new block signal): "
                            f"block #{height} -> #{height + 2}", exact=True, since=mark, timeout=5)
    total, _ = stop_and_check(miner)
    assert total >= 300_000


@pytest.mark.slow
def test_periodic_refresh_after_fifty_seconds(start_devnode, run_miner):
    node = start_devnode(difficulty=HARD)
    miner = run_miner(*mining_args(node))
    old = node.state()["height"]
    fetched = miner.wait_for_line(rf"^📋 Thread 0 fetched challenge: block #{old},")
    started = time.monotonic()
    node.new_block(announce=False)
    miner.wait_for_line(f"🔄 Thread 0 updated challenge (periodic): block #{old} -> #{old + 1}", exact=True,
                        since=fetched.index, timeout=60)
    assert time.monotonic() - started >= 49
    stop_and_check(miner)


def test_ctrl_c_right_after_start(start_devnode, run_miner):
    node = start_devnode(difficulty=HARD)
    miner = run_miner(*mining_args(node, threads=2))
    miner.wait_for_line("Press Ctrl+C to stop mining...", exact=True)
    total, tail = stop_and_check(miner, timeout=3.0)
    # A worker that had no work unit yet ends without a word; one that had says it stopped.
    for index in (0, 1):
        fetched = any(line.startswith(f"📋 Thread {index} fetched challenge") for line in miner.messages)
        assert (f"🛑 CPU mining thread {index} stopped" in tail) == fetched, tail
    assert not any("❌" in line or "⚠️" in line for line in tail), tail


# SIGTERM and Ctrl+C (SIGINT) right after the first fetch, the same way. The signal may land before the
# worker's first kernel call, and then the total is 0: the run stops as promptly and as cleanly, so the
# total is not asked for here (the tests that mine solutions check that it counts).
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_sigterm_stops_like_ctrl_c(start_devnode, run_miner, sig):
    node = start_devnode(difficulty=HARD)
    miner = run_miner(*mining_args(node))
    miner.wait_for_line(r"^📋 Thread 0 fetched challenge")
    total, tail = stop_and_check(miner, sig=sig)
    assert "🛑 CPU mining thread 0 stopped" in tail
    assert not any("❌" in line or "⚠️" in line for line in tail), tail


@pytest.mark.parametrize("path", ["status", "challenge"])
def test_ctrl_c_with_a_hanging_node_ends_promptly(start_devnode, run_miner, path):
    node = start_devnode(difficulty=HARD)
    node.fault(path, kind="hang")
    miner = run_miner(*mining_args(node, threads=2))
    node.wait_for_requests(path, 1)
    total, tail = stop_and_check(miner, timeout=2.0)
    assert total == 0
    # An abandoned request is not a failure of the node.
    assert not any("❌" in line or "⚠️" in line for line in tail)
    node.release()


def test_submission_in_flight_gets_its_grace_at_the_stop(start_devnode, run_miner):
    node = start_devnode(difficulty=EASY)
    node.fault("submit", kind="normal", delay=1.5)
    miner = run_miner(*mining_args(node))
    found = miner.wait_for_line(r"^💎 Solution found!", timeout=30)
    total, tail = stop_and_check(miner, timeout=7.0)
    assert any(line.startswith("✅ Solution accepted!") for line in tail[:-1]), tail


def test_second_signal_ends_the_stop_at_once(start_devnode, run_miner):
    node = start_devnode(difficulty=EASY)
    node.fault("submit", kind="hang")
    miner = run_miner(*mining_args(node))
    miner.wait_for_line(r"^💎 Solution found!", timeout=30)
    node.wait_for_requests("submit", 1)
    miner.interrupt()
    miner.wait_for_line("🛑 Shutdown signal received, stopping mining...", exact=True)
    time.sleep(0.5)
    assert miner.returncode is None  # still granting the hanging submission its grace
    sent = time.monotonic()
    miner.interrupt()
    status = miner.wait(2.0)
    assert status in (-signal.SIGINT, 128 + signal.SIGINT)
    assert time.monotonic() - sent < 2.0
    assert not any(line.startswith("👋") for line in miner.messages)
    node.release()


@pytest.mark.parametrize("fault, line", [
    ({"kind": "reply", "json": {"success": True, "data": {"reward_vlt": "50"}}},
     '✅ Solution accepted! Earned "50" VLT'),
    ({"kind": "reply", "json": {"success": True, "data": {"reward_vlt": 12.5}}},
     "✅ Solution accepted! Earned 12.5 VLT"),
    ({"kind": "reply", "status": 409, "json": {"success": False, "error": "stale"}},
     "❌ Solution rejected: HTTP 409 Conflict"),
])
def test_submission_outcome_lines(start_devnode, run_miner, fault, line):
    node = start_devnode(difficulty=EASY)
    node.fault("submit", **fault)
    miner = run_miner(*mining_args(node))
    miner.wait_for_line(line, exact=True, timeout=30)
    stop_and_check(miner)


def test_submission_reply_without_reward_says_nothing(start_devnode, run_miner):
    node = start_devnode(difficulty=EASY)
    node.fault("submit", kind="reply", json={"success": False})
    miner = run_miner(*mining_args(node))
    miner.wait_for_line(r"^💎 Solution found!", timeout=30)
    node.wait_for_requests("submit", 2, timeout=30)
    _, tail = stop_and_check(miner)
    miner.assert_no_line(r"Solution (accepted|rejected)|Failed to submit")


def test_mining_over_https_with_a_private_certificate_authority(start_devnode, run_miner, tls_ca):
    node = start_devnode(difficulty=EASY, tls=tls_ca)
    assert node.url.startswith("https://")
    miner = run_miner(*mining_args(node), env={"SSL_CERT_FILE": tls_ca.ca})
    miner.wait_for_line("✅ Solution accepted! Earned 50.0 VLT", exact=True, timeout=30)
    miner.wait_for_line(f"🎧 Connected to SSE stream at {node.url}/api/v1/events?wallet_address={WALLET}",
                        exact=True)
    stop_and_check(miner)


def test_https_node_with_an_unknown_certificate_is_refused(start_devnode, run_miner, tls_ca):
    node = start_devnode(difficulty=EASY, tls=tls_ca)
    miner = run_miner(*mining_args(node))
    miner.wait_for_line(f"❌ Thread 0 failed to fetch initial challenge: error sending request for url "
                        f"({node.url}/api/v1/mining/challenge)", exact=True)
    stop_and_check(miner)
