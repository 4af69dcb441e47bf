# SPDX-License-Identifier: Apache-2.0
"""One conversation with the node per process: the work source asks, the workers only hash. Whatever the
node does, and whatever the intensity, the workers hash on, take new work promptly and stop promptly."""

import os
import re
import time

import pytest

from conftest import WALLET, mining_args, unused_port, wait_until_mining
from test_mining import EASY, HARD, stop_and_check
from test_outlook import status

MONITOR_LINE = re.compile(r"^⛏️  Mining │ (\d+\.\d\d) MH/s │")


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def two_workers_on_the_first_unit(start_devnode, run_miner, **options):
    """A node at a difficulty nothing solves and a miner whose two workers hash its first unit, the event
    stream open: the node, the miner and the unit's height."""
    node = start_devnode(difficulty=HARD)
    miner = run_miner(*mining_args(node, threads=2, **options))
    return node, miner, wait_until_mining(node, miner, threads=2)


def test_node_down_at_start_then_up_every_worker_mines(start_devnode, run_miner):
    port = unused_port()
    url = f"http://127.0.0.1:{port}/"
    base = url.rstrip("/")
    miner = run_miner("--mode", "solo", "--wallet", WALLET, "--server", url, "--threads", "2",
                      "--intensity", "1")
    started = time.monotonic()
    for index in (0, 1):
        fail = miner.wait_for_line(f"❌ Thread {index} failed to fetch initial challenge: error sending "
                                   f"request for url ({base}/api/v1/mining/challenge)", exact=True)
        miner.wait_for_line(f"   Make sure orvo-api-server is running on {url}", exact=True, since=fail.index)
    # The second failure, 5 s later, is the work source's own: once, not once per worker.
    still = miner.wait_for_line(f"⚠️  Still no work unit from {url}: error sending request for url "
                                f"({base}/api/v1/mining/challenge) - trying again every 5 seconds",
                                exact=True, timeout=10)
    time.sleep(max(0.0, 8.0 - (time.monotonic() - started)))
    node = start_devnode(difficulty=HARD, port=port)
    back = time.monotonic()
    height = node.state()["height"]
    for index in (0, 1):
        miner.wait_for_line(f"📋 Thread {index} fetched challenge: block #{height}, reward: 50 VLT",
                            exact=True, since=still.index, timeout=10)
    assert time.monotonic() - back < 7.0
    total, tail = stop_and_check(miner)
    assert total > 0
    assert {"🛑 CPU mining thread 0 stopped", "🛑 CPU mining thread 1 stopped"} <= set(tail)
    # Each worker told of the first failure once; the retries said nothing more per worker.
    for index in (0, 1):
        assert len(miner.find_lines(f"❌ Thread {index} failed to fetch initial challenge")) == 1
    assert len(miner.find_lines(r"^⚠️  Still no work unit from ")) == 1


def test_four_workers_take_each_new_block_from_one_request(start_devnode, run_miner):
    node = start_devnode(difficulty=HARD)
    miner = run_miner(*mining_args(node, threads=4))
    first = wait_until_mining(node, miner, threads=4)
    before = node.state()["requests"]["challenge"]
    assert before == 1
    for block in range(1, 4):
        mark = miner.mark()
        node.new_block()
        for index in range(4):
            miner.wait_for_line(f"🔄 Thread {index} IMMEDIATELY updated challenge (new block signal): "
                                f"block #{first + block - 1} -> #{first + block}", exact=True, since=mark)
    assert node.state()["requests"]["challenge"] == before + 3
    assert node.state()["requests"]["status"] == 1
    stop_and_check(miner)


def test_a_hanging_refresh_costs_no_hashing(start_devnode, run_miner):
    node = start_devnode(difficulty=HARD)
    miner = run_miner(*mining_args(node, threads=2))
    miner.wait_for_line(r"^📋 Thread 1 fetched challenge")
    node.wait_for(lambda s: s["streams_open"] >= 1)
    node.fault("challenge", kind="hang")
    node.send_event("new-block", {"height": 1})
    node.wait_for_requests("challenge", 2)
    # Every report the monitor makes while the refresh hangs shows the workers hashing.
    mark = miner.mark()
    for _ in range(2):
        line = miner.wait_for_line(MONITOR_LINE.pattern, since=mark, timeout=8)
        assert float(MONITOR_LINE.match(miner.messages[line.index]).group(1)) > 0, miner.messages[line.index]
        mark = line.index + 1
    assert node.state()["requests"]["challenge"] == 2  # still the one hanging request
    miner.assert_no_line(r"failed to refresh challenge")
    total, _ = stop_and_check(miner, timeout=2.0)
    assert total > 0
    node.release()


def test_highest_intensity_takes_a_new_block_and_the_stop_promptly(start_devnode, run_miner):
    node, miner, height = two_workers_on_the_first_unit(start_devnode, run_miner, intensity=255)
    mark = miner.mark()
    sent = time.monotonic()
    node.new_block()
    for index in (0, 1):
        miner.wait_for_line(f"🔄 Thread {index} IMMEDIATELY updated challenge (new block signal): "
                            f"block #{height} -> #{height + 1}", exact=True, since=mark)
    # A batch at this intensity is 25.5 million nonces, many seconds of hashing: neither the update nor
    # the stop waits for it.
    assert time.monotonic() - sent < 3.0
    total, _ = stop_and_check(miner, timeout=1.5)
    assert total > 0


def test_descriptors_do_not_grow_with_workers(start_devnode, run_miner):
    node = start_devnode(difficulty=HARD)
    counts = {}
    for threads in (1, 64):
        miner = run_miner(*mining_args(node, threads=threads))
        for index in range(threads):
            miner.wait_for_line(rf"^📋 Thread {index} fetched challenge", timeout=20)
        node.wait_for(lambda s: s["streams_open"] >= 1)
        counts[threads] = open_descriptors(miner.pid)
        stop_and_check(miner, timeout=5.0)
        node.wait_for(lambda s: s["streams_open"] == 0)
    assert counts[64] < 48, counts
    assert counts[64] <= counts[1] + 2, counts


def test_first_work_unit_that_does_not_decode_then_a_good_one(start_devnode, run_miner):
    node = start_devnode(difficulty=HARD)
    node.fault("challenge", kind="patch", set={"challenge_hash": "abc"}, times=1)
    miner = run_miner(*mining_args(node, threads=2))
    height = node.state()["height"]
    for index in (0, 1):
        bad = miner.wait_for_line(f"❌ Thread {index} failed to decode challenge hash: Odd number of digits",
                                  exact=True)
        # As the worker's log always had it: the work unit was fetched, then its hash did not decode; then
        # the good one (the two workers' lines may interleave in any order).
        assert miner.messages[:bad.index].count(
            f"📋 Thread {index} fetched challenge: block #{height}, reward: 50 VLT") == 1
        miner.wait_for_line(f"📋 Thread {index} fetched challenge: block #{height}, reward: 50 VLT",
                            exact=True, since=bad.index, timeout=10)
    total, tail = stop_and_check(miner)
    assert total > 0
    assert "🛑 CPU mining thread 0 stopped" in tail


def test_a_solution_the_node_takes_and_drops_unanswered_reaches_it_once(start_devnode, run_miner):
    node = start_devnode(difficulty=EASY)
    miner = run_miner(*mining_args(node))
    # A first answer leaves a connection a client could keep alive for the next solution.
    miner.wait_for_line("✅ Solution accepted! Earned 50.0 VLT", exact=True, timeout=30)
    node.fault("submit", kind="drop", times=1)
    mark = miner.mark()
    miner.wait_for_line(r"^Failed to submit solution: error sending request for url ", since=mark, timeout=30)
    stop_and_check(miner)
    # The dropped one was credited; sent again, it would be here twice (and answered as stale).
    nonces = [s["nonce"] for s in node.state()["submissions"]]
    assert len(nonces) == len(set(nonces)), nonces


def test_a_stream_that_comes_back_brings_fresh_work(start_devnode, run_miner):
    node = start_devnode(difficulty=HARD)
    miner = run_miner(*mining_args(node))
    height = wait_until_mining(node, miner)
    # A block goes by while the stream is down: nobody announces it.
    node.new_block(announce=False)
    mark = miner.mark()
    node.end_streams("cut")
    miner.wait_for_line(r"^🎧 Connected to SSE stream at ", since=mark, timeout=10)
    # Not 50 s later: the reconnection itself asks for fresh work.
    miner.wait_for_line(f"🔄 Thread 0 updated challenge (periodic): block #{height} -> #{height + 1}",
                        exact=True, since=mark, timeout=5)
    stop_and_check(miner)


def hanging_refresh_then_two_new_blocks(node):
    node.fault("challenge", kind="hang", times=1)
    node.new_block()
    node.wait_for_requests("challenge", 2)
    node.new_block()
    node.new_block()


def announced_half_a_second_early(node):
    node.send_event("new-block", {"height": node.state()["height"] + 1})
    time.sleep(0.5)
    node.new_block(announce=False)


@pytest.mark.parametrize("fault", [hanging_refresh_then_two_new_blocks, announced_half_a_second_early])
def test_every_worker_takes_the_newest_block_within_seconds(start_devnode, run_miner, fault):
    node, miner, height = two_workers_on_the_first_unit(start_devnode, run_miner)
    mark = miner.mark()
    fault(node)
    served = time.monotonic()
    newest = node.state()["height"]
    for index in (0, 1):
        miner.wait_for_line(rf"^🔄 Thread {index} IMMEDIATELY updated challenge \(new block signal\): "
                            rf"block #\d+ -> #{newest}$", since=mark, timeout=5)
    # Not the 30-second stall limit, not the 50-second refresh.
    assert time.monotonic() - served < 2.0
    stop_and_check(miner, timeout=2.0)
    node.release()


def test_a_refreshed_unit_that_does_not_decode_keeps_the_previous_one(start_devnode, run_miner):
    node, miner, height = two_workers_on_the_first_unit(start_devnode, run_miner)
    node.fault("challenge", kind="patch", set={"challenge_hash": "abc"})
    mark = miner.mark()
    node.new_block()
    for index in (0, 1):
        miner.wait_for_line(f"❌ Thread {index} failed to decode challenge hash: Odd number of digits",
                            exact=True, since=mark)
    node.wait_for_requests("challenge", 3, timeout=5)  # asked again a second later, still undecodable
    miner.assert_no_line("updated challenge", since=mark)
    assert len(miner.find_lines("failed to decode", since=mark)) == 2  # once per worker, not per request
    node.clear()
    for index in (0, 1):
        miner.wait_for_line(f"🔄 Thread {index} IMMEDIATELY updated challenge (new block signal): "
                            f"block #{height} -> #{height + 1}", exact=True, since=mark, timeout=10)
    stop_and_check(miner)


def test_solutions_found_while_the_node_refuses_connections_reach_it_when_it_is_back(start_devnode, run_miner):
    node = start_devnode(difficulty=EASY)
    miner = run_miner(*mining_args(node), "--status", "127.0.0.1:0")
    miner.wait_for_line("✅ Solution accepted! Earned 50.0 VLT", exact=True, timeout=30)
    state = node.state()
    node.stop()
    # Counted by the miner's own figure: beyond a few a second, the lines that tell of them are summed
    # every 5 s, and a count of lines would miss the ones not summed yet.
    def found_so_far():
        return int(status(miner)[1]['orvo_solutions_total{outcome="found"}'])
    before = found_so_far()
    deadline = time.monotonic() + 10
    while (found := found_so_far() - before) < 3 and time.monotonic() < deadline:
        time.sleep(0.2)
    assert found > 0
    # A node restarted with its chain: the same block, the same target.
    node = start_devnode("--challenge", state["challenge_hash"], "--height", state["height"],
                         target=state["difficulty_target"], port=node.port)
    # Every one of them reaches it (none would, failed at once); the first is credited, the rest are for
    # the block it ended. (One in flight as the node went down may have reached it: that one failed.)
    accepted = node.wait_for_submissions(1, accepted=True, timeout=15)
    assert accepted[0]["block_height"] == state["height"]
    node.wait_for_submissions(found, timeout=15)
    _, tail = stop_and_check(miner)
    summary = tail[-3]  # before the credits' line and the last one
    counts = [int(n) for n in re.findall(r"\d+", summary)]
    assert summary.startswith("📊 Solutions: ") and counts[0] == sum(counts[1:]), tail
