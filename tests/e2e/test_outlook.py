# SPDX-License-Identifier: Apache-2.0
"""What a solo miner may expect of its hashes and whether its rewards reached the wallet, as the real
binary shows them against the simulated node: the expected time to a solution from the work unit's
target and the rate, luck over a run at a known difficulty, and the rewards the event stream
announces against the solutions the node accepted."""

import json
import math
import re
import time

import pytest

from conftest import WALLET, mining_args, samples

STATUS_LINE = r"^📊 Status on http://127\.0\.0\.1:(\d+)/$"
EXPECTED_LINE = r"^⏳ Expected time to a solution: (about .+ at .+/s)$"
NO_REWARD_LINE = r"^⚠️  Solution for block #(\d+) accepted but no reward to this wallet was announced$"
CREDITS_LINE = (r"^🧾 Rewards announced to this wallet: (\d+) of (\d+) accepted credited, (\d+) uncredited, "
                r"(\d+) not yet announced or undecided; (\d+) failed or unanswered credited after all$")
REWARD = 12.5
# No solution for as long as a test lasts: about 2^60 hashes.
OUT_OF_REACH = "0000000000000010" + "0" * 48


def status(proc):
    """(the status JSON, the /metrics samples) of a miner started with --status."""
    import urllib.request
    port = int(proc.wait_for_line(STATUS_LINE).match.group(1))
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(f"http://127.0.0.1:{port}/api/v1/status", timeout=5) as reply:
        document = json.load(reply)
    with opener.open(f"http://127.0.0.1:{port}/metrics", timeout=5) as reply:
        metrics = samples(reply.read().decode())
    return document, metrics


def wait_for_status(proc, predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        document, metrics = status(proc)
        if predicate(document):
            return document, metrics
        if time.monotonic() >= deadline:
            raise AssertionError(f"{what}: not within {timeout} s; outlook {document['outlook']}, "
                                 f"solutions {document['solutions']}")
        time.sleep(0.2)


def seconds_of(text):
    """The duration of "about 3 h 20 min at 0.97 MH/s", in seconds."""
    units = {"years": 365.25 * 86400, "d": 86400, "h": 3600, "min": 60, "s": 1}
    duration = text.removeprefix("about ").split(" at ")[0]
    return sum(float(n) * units[u] for n, u in re.findall(r"([\d.e+]+) (years|d|h|min|s)\b", duration))


def poisson_at_most(k, mean):
    return sum(math.exp(i * math.log(mean) - mean - math.lgamma(i + 1)) for i in range(k + 1))


# Targets as the node serves them, each more than twice the one before or less than half of it, so
# that each is news in the log.
TARGETS = [
    ("one in 2^32", "00000001" + "0" * 56, 2.0 ** 32),
    ("a decimal difficulty", format(2 ** 256 // 1_000_000_000, "064x"), 1e9),
    ("one in 2^44, odd digits", "00000000000fedcba987" + "0" * 44, 2.0 ** 256 / 0xfedcba987 / 2.0 ** 176),
    ("one in 2^60", OUT_OF_REACH, 2.0 ** 60),
]


def test_expected_time_follows_the_target_and_the_rate(start_devnode, run_miner):
    node = start_devnode(target=TARGETS[0][1], keepalive=1)
    proc = run_miner(*mining_args(node), "--status", "127.0.0.1:0")
    told = 0
    for name, target, expected in TARGETS:
        node.control([{"action": "set", "target": target}, {"action": "new_block"}])
        document, metrics = wait_for_status(
            proc, lambda d: d["block_height"] == node.state()["height"] and d["outlook"]["expected_seconds"],
            15, f"{name}: the expected time of the new unit")
        outlook = document["outlook"]
        assert outlook["expected_hashes_per_solution"] == pytest.approx(expected, rel=1e-12), name
        # One snapshot: the same rate and target make the seconds and the text.
        assert outlook["expected_seconds"] == pytest.approx(expected / document["hash_rate"], rel=1e-12), name
        assert seconds_of(outlook["expected_time_text"]) == pytest.approx(outlook["expected_seconds"],
                                                                         rel=0.01, abs=0.05), name
        assert outlook["expected_time_text"].endswith(f" at {document['hash_rate'] / 1e6:.2f} MH/s"), name
        # The gauge is the same figure from its own scrape's rate.
        gauge = float(metrics["orvo_expected_solution_time_seconds"])
        assert gauge == pytest.approx(expected / float(metrics["orvo_hash_rate"]), rel=1e-12), name
        line = proc.wait_for_line(EXPECTED_LINE, since=told, timeout=10)
        told = line.index + 1
        # At the rate of its own report, which the line gives to two decimals.
        rate = float(re.search(r" at ([\d.]+) MH/s$", line.match.group(1)).group(1)) * 1e6
        assert seconds_of(line.match.group(1)) == pytest.approx(expected / rate, rel=0.02), name
        print(f"{name}: {outlook['expected_time_text']}")
    # Within a factor of two of the last one told, the rate's wobble is not news.
    time.sleep(6)
    assert proc.find_lines(EXPECTED_LINE, since=told) == []


def test_no_expected_time_before_the_first_work_unit(start_devnode, run_miner):
    node = start_devnode()
    node.syncing(1000)
    proc = run_miner(*mining_args(node), "--status", "127.0.0.1:0")
    document, metrics = status(proc)
    assert document["outlook"]["expected_hashes_per_solution"] is None
    assert document["outlook"]["expected_time_text"] is None
    assert "orvo_expected_solution_time_seconds" not in metrics
    assert proc.find_lines(EXPECTED_LINE) == []


def test_luck_after_a_run_at_a_known_difficulty(start_devnode, run_miner):
    difficulty = 50_000  # about ten solutions a second at one worker's rate
    node = start_devnode(difficulty=difficulty)
    proc = run_miner(*mining_args(node), "--status", "127.0.0.1:0")
    # A hundred expected: a few seconds at one worker's rate, longer on a busy machine.
    document, metrics = wait_for_status(proc, lambda d: d["outlook"]["expected_solutions"] >= 100, 90,
                                        "a hundred solutions' worth of hashes")
    outlook = document["outlook"]
    found = document["solutions"]["found"]
    # Every unit has the same target: the hashes over the expected hashes of one solution. The two
    # figures are read a moment apart, and the target is floor(2^256 / D).
    assert outlook["expected_solutions"] == pytest.approx(document["hashes_total"] / difficulty, rel=1e-3)
    assert float(metrics["orvo_expected_solutions_total"]) == pytest.approx(
        float(metrics["orvo_hashes_total"]) / difficulty, rel=1e-3)
    assert outlook["luck"] == pytest.approx(found / outlook["expected_solutions"], rel=1e-9)
    assert outlook["luck_probability"] == pytest.approx(poisson_at_most(found, outlook["expected_solutions"]),
                                                        rel=1e-6)
    # A miner that counts its hashes or its solutions wrong by a factor of two is this far off with a
    # hundred expected; a fair one, once in a million runs.
    assert 1e-6 < outlook["luck_probability"] < 1 - 1e-6, outlook
    print(f"found {found}, expected {outlook['expected_solutions']:.1f}: luck {outlook['luck']:.3f}, "
          f"P(so few) {outlook['luck_probability']:.3f}")


def accepted_blocks(node, since=0):
    return [s["block_height"] for s in node.state()["accepted"][since:]]


def run_until_accepted(node, count=1):
    """Waits for `count` more accepted solutions, then takes the target out of reach so that no more
    come. Returns the accepted submissions."""
    before = len(node.state()["accepted"])
    node.wait_for_submissions(before + count, accepted=True, timeout=20)
    node.control([{"action": "set", "target": OUT_OF_REACH}, {"action": "new_block"}])
    return node.state()["accepted"]


def test_rewards_announced_withheld_and_across_an_outage(start_devnode, run_miner):
    # Three miners at once, so that the 60 s every undecided case needs pass only once.
    paid = start_devnode("--reward", REWARD, difficulty=400_000)
    withheld = start_devnode("--reward", REWARD, "--withhold-rewards", difficulty=400_000)
    hung = start_devnode("--reward", REWARD, difficulty=400_000)
    hung.fault("submit", kind="hang", times=1)
    miners = {name: run_miner(*mining_args(node), "--status", "127.0.0.1:0")
              for name, node in [("paid", paid), ("withheld", withheld), ("hung", hung)]}

    # paid: one solution with its reward event, then one without.
    wait_for_status(miners["paid"], lambda d: d["outlook"]["credits"]["credited"] >= 1, 20,
                    "the first reward announced")
    # Everything accepted from here on goes unannounced.
    credited_before = len(paid.control({"action": "withhold_rewards"})["accepted"])
    unpaid = run_until_accepted(paid)[credited_before:]
    # withheld: accepted without a word, and the stream down for a while within the 60 s.
    accepted_across_outage = run_until_accepted(withheld)
    outage = miners["withheld"].mark()
    withheld.end_streams("cut")
    miners["withheld"].wait_for_line(r"^🎧 Connected to SSE stream at", since=outage, timeout=15)
    # hung: the first submission never answered; the node credits it all the same, later.
    hung.wait_for_submissions(1, timeout=20)
    hung.control([{"action": "set", "target": OUT_OF_REACH}, {"action": "new_block"}])
    [lost] = [s for s in hung.state()["submissions"] if s.get("fault") == "hang"]

    document, _ = wait_for_status(miners["paid"], lambda d: d["outlook"]["credits"]["awaiting"] == 0, 75,
                                  "the unannounced solutions decided")
    credits = document["outlook"]["credits"]
    accepted = document["solutions"]["accepted"]
    assert credits == {"credited": accepted - len(unpaid), "credited_after_giving_up": 0, "awaiting": 0,
                       "uncredited": len(unpaid), "undecided": 0}
    warned = [int(line.match.group(1)) for line in miners["paid"].find_lines(NO_REWARD_LINE)]
    assert warned == [s["block_height"] for s in unpaid]

    document, metrics = wait_for_status(miners["withheld"],
                                        lambda d: d["outlook"]["credits"]["awaiting"] == 0, 15,
                                        "the solutions across the outage decided")
    assert document["outlook"]["credits"] == {"credited": 0, "credited_after_giving_up": 0, "awaiting": 0,
                                              "uncredited": 0, "undecided": len(accepted_across_outage)}
    assert metrics['orvo_solutions_not_credited{state="undecided"}'] == len(accepted_across_outage)
    miners["withheld"].assert_no_line(NO_REWARD_LINE)
    # An announcement after all decides it.
    first = accepted_across_outage[0]
    withheld.send_event("mining_reward", {"miner_address": WALLET, "reward_vlt": REWARD,
                                          "block_height": first["block_height"], "nonce": first["nonce"]})
    wait_for_status(miners["withheld"], lambda d: d["outlook"]["credits"]["credited"] == 1, 10,
                    "the late announcement credited")

    # The hung submission fails after 30 s without a byte of answer.
    document, _ = wait_for_status(miners["hung"], lambda d: d["solutions_in_flight"] == 0, 40,
                                  "the hung submission given up on")
    assert document["solutions"]["failed"] >= 1
    reward_before = document["reward_vlt"]
    hung.send_event("mining_reward", {"miner_address": WALLET, "reward_vlt": REWARD,
                                      "block_height": lost["block_height"], "nonce": lost["nonce"]})
    document, metrics = wait_for_status(
        miners["hung"], lambda d: d["outlook"]["credits"]["credited_after_giving_up"] == 1, 10,
        "the solution given up on credited after all")
    assert document["reward_vlt"] == reward_before + REWARD
    assert metrics["orvo_solutions_credited_after_giving_up_total"] == 1

    # The stop's summary of the paid miner: the counts as the status gave them.
    miners["paid"].interrupt()
    assert miners["paid"].wait(10) == 0
    summary = miners["paid"].wait_for_line(CREDITS_LINE)
    assert [int(n) for n in summary.match.groups()] == [accepted - len(unpaid), accepted, len(unpaid), 0, 0]
    assert summary.index == miners["paid"].wait_for_line(r"^📊 Solutions: ").index + 1
