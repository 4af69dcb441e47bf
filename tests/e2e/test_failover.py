# SPDX-License-Identifier: Apache-2.0
"""Several servers: mining moves off a node that fails and comes back to the first one.

Two simulated nodes with different difficulty targets, so that a solution sent to a node whose work
unit it does not solve shows at once in that node's records. Each test prints the times it measured.
"""

import http.client
import json
import re
import signal
import time

import pytest

from conftest import WALLET, unused_port

# Both easy enough for a solution every second or so on one thread; different, so that every
# submission names the node it was meant for.
PREFERRED_DIFFICULTY = 1_000_000
BACKUP_DIFFICULTY = 1_100_000

FAILOVER_SECONDS = 10
# A probe within 30 s of the node's return and its confirmation 5 s later: within a minute.
RETURN_WITHIN = 60


def failover_args(*urls, threads=1):
    args = ["--mode", "solo", "--wallet", WALLET, "--threads", str(threads), "--intensity", "1"]
    for url in urls:
        args += ["--server", url]
    return args


def failover_line(to_url, from_url):
    """The switch line; it says how long the node had failed (most failed requests leave it sooner)."""
    return rf"^🔀 Mining on {re.escape(to_url)} now: {re.escape(from_url)} failed for \d+ seconds \(.+\)$"


def return_line(url):
    return rf"^🔀 Back on {re.escape(url)}: it answered well 2 times in a row$"


def first_accepted_after(node, moment, timeout):
    """Seconds from `moment` (time.time()) to the node's first accepted submission after it."""
    state = node.wait_for(lambda s: any(sub["time"] >= moment for sub in s["accepted"]), timeout,
                          "an accepted solution")
    return min(sub["time"] for sub in state["accepted"] if sub["time"] >= moment) - moment


def check_targets(node, submissions=None):
    """Every submission the node got solves its own work: none was meant for the other node."""
    state = node.state()
    subs = state["submissions"] if submissions is None else submissions
    wrong = [s for s in subs if s.get("difficulty_target") != state["difficulty_target"]]
    assert wrong == [], f"submissions for another node's work: {wrong}"
    return subs


def status_get(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        conn.request("GET", path)
        reply = conn.getresponse()
        assert reply.status == 200
        return reply.read().decode()
    finally:
        conn.close()


def credited(node):
    deadline = time.monotonic() + 5
    while node._open > 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    return len(node.find_lines(r"^credited "))


def stop_miner(miner):
    miner.send_signal(signal.SIGINT)
    assert miner.wait(10) == 0


# The failure of a solution not sent because the node had ended its block.
BLOCK_OVER = r"^Failed to submit solution: (its block is over|the node no longer serves its work unit)"
# Beyond a few solution lines a second, failures here are summed in one line every 5 s.
SUMMED_FAILURES = r"^💎 [\d,]+ more solutions found in the last \d+ s;.* ([\d,]+) failed here$"


def local_failures(miner):
    """Solutions failed here: each its own line, or summed."""
    summed = sum(int(line.match.group(1).replace(",", "")) for line in miner.find_lines(SUMMED_FAILURES))
    return len(miner.find_lines(BLOCK_OVER)) + summed


def solution_counts(miner):
    """The stop's summary of solutions by outcome; every one found is in exactly one other outcome."""
    line = miner.find_lines(r"^📊 Solutions: (\d+) found, (\d+) accepted, (\d+) rejected, (\d+) failed, "
                            r"(\d+) not submitted, (\d+) unanswered$")[-1]
    names = ("found", "accepted", "rejected", "failed", "not_submitted", "unanswered")
    counts = dict(zip(names, map(int, line.match.groups())))
    assert counts["found"] == sum(counts[name] for name in names[1:]), f"a solution unaccounted for: {counts}"
    return counts


def test_first_down_at_start_mines_on_the_second_then_returns_to_the_first(start_devnode, run_miner):
    port = unused_port()
    first_url = f"http://127.0.0.1:{port}"
    backup = start_devnode(difficulty=BACKUP_DIFFICULTY)
    # Credentials in the backup's address are hidden in every line and in the status.
    backup_given = backup.url.replace("http://", "http://miner:secret@")
    backup_shown = backup.url.replace("http://", "http://***@")
    started = time.time()
    miner = run_miner(*failover_args(first_url, backup_given), "--status", "127.0.0.1:0")
    miner.wait_for_line(f"🌐 Connecting to server: {first_url}", exact=True)
    miner.wait_for_line(f"🌐 Backup servers, in order: {backup_shown}", exact=True)
    status_port = int(miner.wait_for_line(r"^📊 Status on http://127\.0\.0\.1:(\d+)/$").match.group(1))

    switch = miner.wait_for_line(failover_line(backup_shown, first_url), timeout=FAILOVER_SECONDS + 10)
    # The worker never had work from the first node: the backup's is its first.
    miner.wait_for_line(r"^📋 Thread 0 fetched challenge: block #1, reward: 50 VLT$", since=switch.index)
    print(f"down at start: first accepted on the backup {first_accepted_after(backup, started, 30):.1f} s "
          "after the start")
    assert backup.state()["streams_open"] == 1

    metrics = status_get(status_port, "/metrics")
    assert f'orvo_node_active{{server="{first_url}"}} 0\n' in metrics
    assert f'orvo_node_active{{server="{backup_shown}"}} 1\n' in metrics
    assert "orvo_node_failovers_total 1\n" in metrics
    assert "orvo_node_returns_total 0\n" in metrics
    assert re.search(rf'orvo_server_requests_total{{server="{re.escape(first_url)}",outcome="failure"}} [1-9]',
                     metrics)
    document = json.loads(status_get(status_port, "/api/v1/status"))
    servers = document["node"]["servers"]
    assert [(s["url"], s["active"]) for s in servers] == [(first_url, False), (backup_shown, True)]
    assert "error sending request" in servers[0]["last_error"]["message"]
    assert servers[1]["last_error"] is None
    assert "secret" not in metrics and "secret" not in json.dumps(document)
    assert not any("secret" in line for line in miner.lines)

    first = start_devnode(difficulty=PREFERRED_DIFFICULTY, port=port)
    up = time.time()
    back = miner.wait_for_line(return_line(first_url), timeout=RETURN_WITHIN)
    print(f"down at start: first accepted on the first node {first_accepted_after(first, up, 30):.1f} s "
          "after it came up")
    # The stream moved with the work: none is kept to the backup.
    backup.wait_for(lambda s: s["streams_open"] == 0, what="the backup's stream closed")
    first.wait_for(lambda s: s["streams_open"] == 1, what="a stream to the first node")
    assert back.index > switch.index
    assert "orvo_node_returns_total 1\n" in status_get(status_port, "/metrics")

    stop_miner(miner)
    # Every solution found went to the node whose work it solves, and got its answer there.
    counts = solution_counts(miner)
    accepted = [s for s in check_targets(first) + check_targets(backup) if s["accepted"]]
    assert counts["accepted"] == len(accepted)
    # Only solutions of a block already over (the node accepted another of their unit, or serves another
    # unit) fail, here instead of being refused there.
    assert counts["failed"] == local_failures(miner)
    assert counts["unanswered"] == counts["not_submitted"] == 0


@pytest.mark.parametrize("how", ["refuses", "hangs"])
def test_first_failing_while_mining_moves_to_the_second_and_back(start_devnode, run_miner, how):
    first = start_devnode(difficulty=PREFERRED_DIFFICULTY)
    backup = start_devnode(difficulty=BACKUP_DIFFICULTY)
    miner = run_miner(*failover_args(first.url, backup.url))
    first.wait_for_submissions(1, accepted=True, timeout=30)
    first.wait_for(lambda s: s["streams_open"] == 1, what="the stream to the first node")
    assert backup.state()["requests"]["challenge"] == 0, "the backup is not asked while the first answers"

    failed_at = time.time()
    if how == "refuses":
        check_targets(first)
        first.stop()
    else:
        first.control([{"action": "fault", "path": path, "kind": "hang"}
                       for path in ("status", "challenge", "submit", "events")])
        first.end_streams()
    switch = miner.wait_for_line(failover_line(backup.url, first.url), timeout=FAILOVER_SECONDS + 35)
    miner.wait_for_line(r"^🔄 Thread 0 updated challenge \(periodic\): block #\d+ -> #1$", since=switch.index)
    print(f"first {how}: first accepted on the backup {first_accepted_after(backup, failed_at, 60):.1f} s "
          "after the failure")
    backup.wait_for(lambda s: s["streams_open"] == 1, what="the stream to the backup")

    if how == "refuses":
        # Its state goes with it; what it credited is in its output, read to the end once it has ended.
        credited_before = credited(first)
        first.restart()
    else:
        first.clear()
        first.release()
        credited_before = 0
    back_at = time.time()
    back = miner.wait_for_line(return_line(first.url), timeout=RETURN_WITHIN, since=switch.index)
    miner.wait_for_line(r"^🔄 Thread 0 updated challenge \(periodic\): block #\d+ -> #\d+$", since=back.index)
    print(f"first {how}: first accepted on the first node {first_accepted_after(first, back_at, 30):.1f} s "
          "after it answered again")
    first.wait_for(lambda s: s["streams_open"] >= 1, what="a stream to the first node again")

    stop_miner(miner)
    assert back.index > switch.index
    # None went to a node whose work it does not solve, and each accepted one is one the nodes credited.
    # The first node's own solutions found while it failed went to it alone: refused, they failed;
    # held by the hang, they had the grace after the switch and then went unanswered.
    counts = solution_counts(miner)
    accepted = [s for s in check_targets(first) + check_targets(backup) if s["accepted"]]
    assert counts["accepted"] == credited_before + len(accepted)
    assert counts["not_submitted"] == 0
    print(f"first {how}: {counts}")


def test_backup_that_is_not_a_usable_address_is_a_usage_error(run_miner):
    miner = run_miner(*failover_args("http://127.0.0.1:1", "ftp://127.0.0.1:2"))
    assert miner.wait(10) == 2
    assert miner.lines == []
    assert miner.err_lines == [
        "invalid value 'ftp://127.0.0.1:2' for --server: unsupported scheme ftp: only http:// and https:// "
        "are supported",
        "Run with --help for more information.",
    ]
