# SPDX-License-Identifier: Apache-2.0
"""A node judged by everything it does: each way a node fails moves mining to a backup of the same chain.

One simulated chain behind two addresses (devnode --front-port): the preferred node and its backup
serve the identical work unit, as two nodes of one network do. The cases differ only in the fault the
preferred node shows once it has credited a solution. Each prints the time to the switch it measured.
"""

import re
import signal
import time

import pytest

from conftest import WALLET

DIFFICULTY = 1_000_000  # about a solution a second on one thread
SWITCH_WITHIN = 20
# Lines the miner may write in a run of this length with no flood: a few a second.
MAX_LINES = 400

ALL_PATHS = ("status", "challenge", "submit", "events")

FAULTS = {
    "submissions answered 503": [{"action": "fault", "path": "submit", "kind": "reply", "status": 503,
                                  "body": "unavailable"}],
    "submissions hang": [{"action": "fault", "path": "submit", "kind": "hang"}],
    "frozen": [{"action": "freeze"}],
    "stream ends at once, work refused": [
        {"action": "fault", "path": "events", "kind": "close_after", "events": 0},
        {"action": "fault", "path": "challenge", "kind": "reply", "status": 503, "body": "no"},
        {"action": "fault", "path": "status", "kind": "reply", "status": 503, "body": "no"},
        {"action": "end_streams"},
    ],
    "one work request answered in 9 s": [
        {"action": "fault", "path": path, "kind": "reply", "status": 503, "body": "busy", "every": 9}
        for path in ("challenge", "status")
    ],
}


@pytest.mark.parametrize("fault", list(FAULTS))
def test_a_failing_node_is_left_for_a_backup_of_the_same_chain(start_devnode, run_miner, fault):
    first = start_devnode("--front-port", "0", difficulty=DIFFICULTY)
    backup = first.front()
    miner = run_miner("--mode", "solo", "--wallet", WALLET, "--threads", "1", "--intensity", "1",
                      "--server", first.url, "--server", backup.url)
    first.wait_for_submissions(1, accepted=True, timeout=30)
    first.wait_for(lambda s: s["streams_open"] == 1, what="the stream to the first node")

    faulted = time.monotonic()
    first.control(FAULTS[fault])
    switch = miner.wait_for_line(
        rf"^🔀 Mining on {re.escape(backup.url)} now: {re.escape(first.url)} failed for (\d+) seconds \((.+)\)$",
        timeout=SWITCH_WITHIN + 5)
    took = time.monotonic() - faulted
    print(f"{fault}: switched {took:.1f} s after the fault ({switch.match.group(2)})")
    assert took <= SWITCH_WITHIN
    # The backup credits the miner's work.
    backup.wait_for(lambda s: any(sub["accepted"] for sub in s["submissions"]), timeout=15,
                    what="a solution credited by the backup")
    first.control([{"action": "thaw"}, {"action": "clear"}])

    miner.send_signal(signal.SIGINT)
    assert miner.wait(20) == 0
    line = miner.find_lines(r"^📊 Solutions: (\d+) found, (\d+) accepted, (\d+) rejected, (\d+) failed, "
                            r"(\d+) not submitted, (\d+) unanswered$")[-1]
    found, accepted, *others = map(int, line.match.groups())
    assert found == accepted + sum(others)
    credited = sum(1 for node in (first, backup) for sub in node.state()["submissions"] if sub["accepted"])
    assert accepted == credited
    assert len(miner.lines) < MAX_LINES, "the log stays a few lines a second"
    print(f"{fault}: {found} found, {accepted} credited")


def test_a_refusal_of_one_solution_does_not_stop_the_unit(devnode, run_miner):
    """A node that refuses one solution with 409 while it still serves the unit (a balancer whose back
    ends disagree for a moment) credits the next solution of that very unit."""
    devnode.control([{"action": "set", "difficulty": DIFFICULTY},
                     {"action": "blocks", "solutions": 0},
                     {"action": "fault", "path": "submit", "kind": "reply", "status": 409, "times": 1,
                      "body": "stale challenge"}])
    height = devnode.state()["height"]
    miner = run_miner("--mode", "solo", "--wallet", WALLET, "--threads", "1", "--intensity", "1",
                      "--server", devnode.url)
    devnode.wait_for(lambda s: sum(sub["accepted"] for sub in s["submissions"]) >= 3, timeout=30,
                     what="three solutions credited after the refusal")
    miner.send_signal(signal.SIGINT)
    assert miner.wait(20) == 0
    state = devnode.state()
    assert state["height"] == height, "no solution ended the block: all were of one unit"
    assert miner.find_lines(r"^❌ Solution rejected: HTTP 409")
    assert not miner.find_lines(r"stale")
