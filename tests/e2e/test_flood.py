# SPDX-License-Identifier: Apache-2.0
"""A node that cannot keep up with the solutions: a target every nonce meets, the node answering every
submission at once or never. Memory and open descriptors stay flat, new blocks are still picked up,
and Ctrl+C ends the run within the submissions' grace."""

import os
import re
import signal
import subprocess
import threading
import time

import pytest

from conftest import MINER_PATH, controlled_env, mining_args, require_binary, strip_prefix

EVERY_NONCE = "f" * 64
BATCH = 100_000  # nonces, all of them solutions, in one batch at intensity 1
GRACE = 5.0
# The submission pipeline's limits: solutions in flight, and queued behind them.
IN_FLIGHT = 128
QUEUED = 4096
SOLUTION = "💎 Solution found!".encode()
# Beyond a few lines a second, solutions are summed every 5 s instead of logged one by one.
MORE_SOLUTIONS = re.compile(r"💎 ([\d,]+) more solutions found in the last \d+ s")
NOT_SUBMITTED = re.compile(r"^⚠️  (\d+) solutions not submitted: the node is not keeping up$")
NO_ANSWER = re.compile(r"^⚠️  (\d+) solutions had no answer from the node when mining stopped$")
SUMMARY = re.compile(r"^📊 Solutions: (\d+) found, (\d+) accepted, (\d+) rejected, (\d+) failed, "
                     r"(\d+) not submitted, (\d+) unanswered$")


class FloodedMiner:
    """The miner with its output read as it comes: solution lines are only counted (and the lines that
    sum them, by their count), every other line is kept with the time it arrived and the solution count
    then."""

    def __init__(self, args):
        binary = require_binary(MINER_PATH, "ORVO_MINER")
        self.proc = subprocess.Popen([str(binary), *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=controlled_env())
        self.solutions = 0
        self.lines = []  # (message, arrival time, solutions counted before it)
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        pending = b""
        while data := self.proc.stdout.read1(1 << 16):
            *complete, pending = (pending + data).split(b"\n")
            now = time.monotonic()
            with self.cond:
                for raw in complete:
                    summed = MORE_SOLUTIONS.search(raw.decode("utf-8", "replace"))
                    if SOLUTION in raw:
                        self.solutions += 1
                    else:
                        if summed:
                            self.solutions += int(summed.group(1).replace(",", ""))
                        self.lines.append((strip_prefix(raw.decode("utf-8", "replace")), now, self.solutions))
                self.cond.notify_all()
        with self.cond:
            self.lines.append((None, time.monotonic(), self.solutions))  # end of output
            self.cond.notify_all()

    def mark(self):
        with self.cond:
            return len(self.lines)

    def wait_for(self, pattern, timeout=30.0, since=0):
        """(match, arrival, solutions before it) of the first line from `since` matching `pattern`."""
        deadline = time.monotonic() + timeout
        with self.cond:
            i = since
            while True:
                while i < len(self.lines):
                    text, at, count = self.lines[i]
                    if text is None:
                        raise AssertionError(f"miner ended before a line matching {pattern!r}: {self.tail()}")
                    m = re.search(pattern, text)
                    if m:
                        return m, at, count
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no line matching {pattern!r} within {timeout} s: {self.tail()}")
                self.cond.wait(min(left, 0.5))

    def messages(self):
        with self.cond:
            return [text for text, _, _ in self.lines if text is not None]

    def tail(self):
        return "\n".join(self.messages()[-20:])

    def resources(self):
        """(resident KiB, peak resident KiB, open descriptors) read from /proc."""
        status = open(f"/proc/{self.proc.pid}/status").read()
        rss = int(re.search(r"^VmRSS:\s+(\d+) kB", status, re.M).group(1))
        hwm = int(re.search(r"^VmHWM:\s+(\d+) kB", status, re.M).group(1))
        return rss, hwm, len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(5)
        self.reader.join(2)


@pytest.fixture
def flooded_miner():
    started = []

    def run(args):
        miner = FloodedMiner(args)
        started.append(miner)
        return miner

    yield run
    for miner in started:
        miner.kill()
        print(miner.tail())


def assert_summary_adds_up(miner):
    """The stop's summary counts every solution line, and each one once among the outcomes; the
    warnings of solutions the queue refused add up to its count of them."""
    messages = miner.messages()
    summary = [m for m in map(SUMMARY.match, messages) if m]
    assert len(summary) == 1, messages[-10:]
    found, accepted, rejected, failed, not_submitted, unanswered = map(int, summary[0].groups())
    assert found == miner.solutions
    assert found == accepted + rejected + failed + not_submitted + unanswered, summary[0].group(0)
    assert not_submitted == sum(int(m.group(1)) for m in map(NOT_SUBMITTED.match, messages) if m)
    no_answer = [int(m.group(1)) for m in map(NO_ANSWER.match, messages) if m]
    assert unanswered == (no_answer[0] if no_answer else 0)


def test_highest_intensity_with_hanging_submissions_warns_within_seconds(start_devnode, flooded_miner):
    node = start_devnode(target=EVERY_NONCE)
    node.fault("submit", kind="hang")
    started = time.monotonic()
    miner = flooded_miner(mining_args(node, intensity=255))
    # A batch is 25.5 million nonces here, half a minute of hashing: the warning does not wait for it.
    _, warned, _ = miner.wait_for(NOT_SUBMITTED.pattern, timeout=15)
    assert warned - started < 10
    _, second, _ = miner.wait_for(NOT_SUBMITTED.pattern, since=miner.mark())
    assert second - warned >= 4.5  # at most one warning every 5 s
    miner.proc.send_signal(signal.SIGINT)
    assert miner.proc.wait(30) == 0
    miner.reader.join(5)
    assert_summary_adds_up(miner)
    node.release()


@pytest.mark.parametrize("node_answers", [
    pytest.param({"kind": "reply", "json": {"success": True}}, id="node_answers_at_once"),
    pytest.param({"kind": "hang"}, id="node_never_answers"),
])
def test_a_flood_of_solutions_stays_bounded_and_stops_in_time(start_devnode, flooded_miner, node_answers):
    node = start_devnode(target=EVERY_NONCE)
    node.fault("submit", **node_answers)
    miner = flooded_miner(mining_args(node))

    # The queue is full from here on, and, when the node never answers, every slot holds a request once
    # the node has them all: what the miner holds then is all it should ever hold.
    _, _, found_early = miner.wait_for(NOT_SUBMITTED.pattern)
    if node_answers["kind"] == "hang":
        node.wait_for(lambda s: len(s["submissions"]) >= IN_FLIGHT, timeout=30, what="every slot in use")
    early_rss, _, early_fds = miner.resources()
    peak_fds = early_fds
    while miner.solutions < found_early + 4 * BATCH:
        assert miner.proc.poll() is None, miner.tail()
        peak_fds = max(peak_fds, miner.resources()[2])
        time.sleep(0.1)
    _, late_hwm, late_fds = miner.resources()
    # Before the limits, every solution held a socket and its buffers: 400,000 solutions took gigabytes.
    assert late_hwm - early_rss < 64 * 1024, f"memory grew from {early_rss} KiB to a peak of {late_hwm} KiB"
    # A node that answers at once has its slots filling and emptying: up to every one of them more.
    slots_free_early = 0 if node_answers["kind"] == "hang" else IN_FLIGHT
    assert peak_fds <= early_fds + slots_free_early + 4, f"open descriptors grew from {early_fds} to {peak_fds}"

    # A new block is still picked up promptly, however full the pipeline (the solution lines are summed
    # every 5 s now, so the time tells it: a batch takes well under a second).
    height = node.state()["height"]
    mark = miner.mark()
    announced = time.monotonic()
    node.new_block()
    _, updated, _ = miner.wait_for(
        re.escape(f"🔄 Thread 0 IMMEDIATELY updated challenge (new block signal): block #{height} -> "
                  f"#{height + 1}"), since=mark)
    assert updated - announced < 2.0

    mark = miner.mark()
    sent = time.monotonic()
    found_at_signal = miner.solutions
    miner.proc.send_signal(signal.SIGINT)
    assert miner.proc.wait(30) == 0
    exited = time.monotonic()
    miner.reader.join(5)
    _, batch_done, found_at_stop = miner.wait_for(r"^🛑 CPU mining thread 0 stopped$", since=mark)
    # The worker finishes the batch it is in, then the submissions get their grace and no more.
    assert found_at_stop - found_at_signal <= BATCH
    assert exited - batch_done < GRACE + 1.0, f"{exited - batch_done:.2f} s from the worker's stop to the exit"
    assert exited - sent < 30

    tail = miner.messages()[mark:]
    final = re.fullmatch(r"👋 Veltrane miner stopped\. Total hashes: (\d+)", tail[-1])
    assert final, tail
    assert int(final.group(1)) == miner.solutions  # every nonce was a solution
    unanswered = [int(m.group(1)) for m in map(NO_ANSWER.match, tail) if m]
    assert len(unanswered) <= 1, tail
    if unanswered:
        # Then the two summary lines (solutions, credits) and the last one.
        assert NO_ANSWER.match(tail[-4]), tail
    assert_summary_adds_up(miner)
    # Only the solutions still queued or in flight when the grace ran out: those refused by the full
    # queue, or still waiting for the node's word on their unit, were reported as not submitted, and those
    # the node answered were counted.
    left = unanswered[0] if unanswered else 0
    assert left <= IN_FLIGHT + QUEUED
    if node_answers["kind"] == "hang":
        # Solutions go out as found: every slot holds one that hangs there still.
        assert len(node.state()["submissions"]) == IN_FLIGHT
        assert left >= IN_FLIGHT
    node.release()
