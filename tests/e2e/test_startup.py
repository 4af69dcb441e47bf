# SPDX-License-Identifier: Apache-2.0
"""Start-up of the real binary: options, banner, hardware report, mode choice, wallet rule, benchmark."""

import os
import pty
import re
import resource
import select
import subprocess
import time

import pytest

from conftest import MINER_PATH, WALLET, controlled_env, require_binary, strip_prefix

BANNER_TAGLINE = "    🌟 Quantum-Enhanced Anonymous Consensus Mining"
REPORT_HEADER = "💻 Hardware Detection Results:"


def run(*args, env=None, timeout=60):
    binary = require_binary(MINER_PATH, "ORVO_MINER")
    return subprocess.run([str(binary), *map(str, args)], capture_output=True, timeout=timeout,
                          env=controlled_env(env), stdin=subprocess.DEVNULL)


def messages(done):
    return [strip_prefix(line) for line in done.stdout.decode().splitlines()]


def after_report(lines):
    """The lines after the hardware report's last line."""
    start = next(i for i, line in enumerate(lines) if line.startswith("   Cache Line: "))
    return lines[start + 1:]


@pytest.mark.parametrize("args", [
    ["--threads", "-1"],
    ["--threads", "abc"],
    ["--threads", "18446744073709551616"],
    ["--intensity", "256"],
    ["--duration", "18446744073709551616"],
    ["--threads"],
    ["--unknown-option"],
    ["-d", "5"],
    ["--mode", "solo", "extra"],
])
def test_usage_errors_exit_2_before_any_output(args):
    done = run(*args)
    assert done.returncode == 2
    assert done.stdout == b""
    assert done.stderr.strip() != b""


@pytest.mark.parametrize("args, expected", [
    (["--threads", "-1"], "invalid value '-1' for --threads: expected a non-negative decimal integer"),
    (["-t", "abc"], "invalid value 'abc' for --threads: expected a non-negative decimal integer"),
    (["--intensity", "256"], "invalid value '256' for --intensity: expected a decimal integer from 0 to 255"),
    (["--duration", "-5"],
     "invalid value '-5' for --duration: expected a decimal integer from 0 to 18446744073709551615"),
    # An empty value after '=' would otherwise take the next argument as the option's value.
    (["--duration=", "5"], "--duration: the value is missing after '='"),
    (["--mode=", "--benchmark"], "--mode: the value is missing after '='"),
    (["--server=", "--mode", "solo", "--wallet", WALLET], "--server: the value is missing after '='"),
])
def test_usage_error_names_the_option(args, expected):
    done = run(*args)
    assert done.returncode == 2
    assert done.stdout == b""
    assert expected in done.stderr.decode()


def test_thread_count_the_system_cannot_give_ends_with_a_clear_error():
    """Threads start one at a time until the system refuses one (here for want of address space for its
    stack); the run then ends at once with our own message, without results."""
    binary = require_binary(MINER_PATH, "ORVO_MINER")
    one_gib = 1 << 30

    def limit_address_space():
        resource.setrlimit(resource.RLIMIT_AS, (one_gib, one_gib))

    done = subprocess.run([str(binary), "--threads", "18446744073709551615", "--duration", "1"],
                          capture_output=True, timeout=60, env=controlled_env(None), stdin=subprocess.DEVNULL,
                          preexec_fn=limit_address_space)
    assert done.returncode == 1
    assert re.fullmatch(r"Error: cannot start a thread: [^\n]+\n", done.stderr.decode())
    rest = after_report(messages(done))
    assert rest[0].startswith("⚠️  --threads 18446744073709551615 is more than the ")
    assert rest[1:] == [
        "🏁 Running benchmark mode for 1 seconds...",
        "🔥 Starting 18446744073709551615 mining threads for benchmark",
    ]


def test_help_and_version_print_only_themselves():
    for flag in ("--help", "-h"):
        done = run(flag)
        assert done.returncode == 0
        out = done.stdout.decode()
        assert "Veltrane High-Performance Miner" in out
        assert "--duration" in out and "Duration in seconds for benchmark" in out
        assert REPORT_HEADER not in out and BANNER_TAGLINE not in out
    for flag in ("--version", "-V"):
        done = run(flag)
        assert done.returncode == 0
        assert done.stdout.decode().strip() == "orvo-miner 1.0.0"


def test_short_benchmark_prints_banner_report_and_results():
    done = run("--duration", "1", "--threads", "2")
    assert done.returncode == 0, done.stderr
    lines = messages(done)
    assert lines[0] == ""
    assert BANNER_TAGLINE in lines
    assert "    ⚛️  Ember-Lattice • VDF-Secure • Production Ready" in lines
    # The detection notice is a log record between the banner and the report.
    i = lines.index("🔍 Detecting hardware capabilities...")
    assert lines[i - 1] == "" and lines[i - 2].startswith("    ⚛️")
    assert lines[i + 1] == REPORT_HEADER
    assert re.fullmatch(r"   CPU: .+ \((AVX-512|AVX2|SSE)\) - \d+ cores, \d+ threads", lines[i + 2])
    assert re.fullmatch(r"   Cache Line: \d+ bytes │ SIMD: (AVX-512|AVX2|SSE) │ Server-Optimized: "
                        r"(✅|⚠️ Desktop CPU)", lines[i + 3])

    rest = after_report(lines)
    assert rest[:2] == ["🏁 Running benchmark mode for 1 seconds...",
                        "🔥 Starting 2 mining threads for benchmark"]
    assert sorted(rest[2:4]) == ["🛑 Benchmark thread 0 completed", "🛑 Benchmark thread 1 completed"]
    assert rest[4] == "🏁 Benchmark Results:"
    duration = re.fullmatch(r"   Duration: (\d+\.\d\d)s", rest[5])
    total = re.fullmatch(r"   Total Hashes: (\d+)", rest[6])
    rate = re.fullmatch(r"   Hash Rate: (\d+\.\d\d) H/s", rest[7])
    per_thread = re.fullmatch(r"   Per Thread: (\d+\.\d\d) H/s", rest[8])
    assert duration and total and rate and per_thread, rest
    assert float(duration.group(1)) >= 1.0
    assert int(total.group(1)) > 0
    # Every worker finishes its batches whole: the total is a multiple of the 7,000-nonce batch.
    assert int(total.group(1)) % 7000 == 0
    assert abs(float(per_thread.group(1)) * 2 - float(rate.group(1))) < 0.02
    assert rest[9:] == ["", "🎯 Veltrane Mining Benchmark Complete!",
                        f"📊 Final Hash Rate: {rate.group(1)} H/s "
                        f"({float(rate.group(1)) / 1e6:.2f} MH/s)"]
    assert b"\x1b" not in done.stdout


def test_zero_duration_and_zero_intensity():
    done = run("--duration", "0", "--threads", "1")
    assert done.returncode == 0
    rest = after_report(messages(done))
    assert "   Total Hashes: 0" in rest and "   Hash Rate: 0.00 H/s" in rest
    started = time.monotonic()
    done = run("--duration", "1", "--threads", "1", "--intensity", "0")
    assert done.returncode == 0
    assert time.monotonic() - started >= 1.0
    assert "   Total Hashes: 0" in messages(done)


@pytest.mark.parametrize("forced, warning", [
    ("sse4.1", "no kernel has that name (avx512, avx2, avx2-compact, sse41, sse41-compact, portable)"),
    ("AVX2", "no kernel has that name (avx512, avx2, avx2-compact, sse41, sse41-compact, portable)"),
])
def test_an_unknown_forced_kernel_is_named_and_the_fastest_one_hashes(forced, warning):
    done = run("--duration", "0", "--threads", "1", env={"ORVO_KERNEL": forced})
    assert done.returncode == 0, done.stderr
    rest = after_report(messages(done))
    assert rest[:3] == ["🏁 Running benchmark mode for 0 seconds...",
                        f"⚠️  ORVO_KERNEL={forced}: {warning}; choosing the fastest kernel",
                        "🔥 Starting 1 mining threads for benchmark"]


@pytest.mark.parametrize("args, note", [
    (["--mode", "solo", "--benchmark"], None),
    (["--mode", "benchmark", "--wallet", "not-a-wallet"],
     "⚠️  --wallet is not used: the benchmark runs; --mode solo mines"),
    (["--gpu"], None),
])
def test_benchmark_mode_ignores_wallet_and_gpu(args, note):
    """The wallet is not checked and no GPU line appears; a wallet given is named once as not used."""
    done = run(*args, "--duration", "0", "--threads", "1")
    assert done.returncode == 0
    rest = after_report(messages(done))
    assert rest[0] == "🏁 Running benchmark mode for 0 seconds..."
    others = [line for line in rest if line != note]
    assert not any("wallet" in line.lower() or "GPU" in line for line in others)
    assert (note in rest) == (note is not None)


@pytest.mark.parametrize("args, note", [
    (["--wallet", WALLET], "⚠️  --wallet is not used: the benchmark runs; --mode solo mines"),
    (["-s", "http://127.0.0.1:9"], "⚠️  --server is not used: the benchmark runs; --mode solo mines"),
    (["--server", "http://127.0.0.1:9", "--wallet", WALLET, "--mode", "benchmark"],
     "⚠️  --wallet and --server are not used: the benchmark runs; --mode solo mines"),
    (["--mode", "solo", "--benchmark", "--wallet", WALLET],
     "⚠️  --wallet is not used: --benchmark runs the benchmark; --mode solo without --benchmark mines"),
])
def test_mining_options_given_to_a_benchmark_are_named_as_not_used(args, note):
    """A wallet or server without a mining mode used to benchmark and exit 0 without a word about them."""
    done = run(*args, "--duration", "0", "--threads", "1")
    assert done.returncode == 0, done.stderr
    rest = after_report(messages(done))
    assert rest[:3] == ["🏁 Running benchmark mode for 0 seconds...", note,
                        "🔥 Starting 1 mining threads for benchmark"]
    assert sum("not used" in line for line in rest) == 1


def on_one_processor():
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})


@pytest.mark.parametrize("args, threads, warned, then", [
    (["--duration", "0"], 3, True, "🏁 Running benchmark mode for 0 seconds..."),
    (["--duration", "0"], 1, False, "🏁 Running benchmark mode for 0 seconds..."),
    # Before the mode is chosen, so mining hears it too (here stopped at once by the missing wallet).
    (["--mode", "solo"], 2, True, "❌ Wallet address required for solo mode. Use --wallet <address>"),
])
def test_more_workers_than_logical_processors_warn_once_before_the_mode_starts(args, threads, warned, then):
    """Run on one processor, --threads above one names both numbers in one line after the report."""
    binary = require_binary(MINER_PATH, "ORVO_MINER")
    done = subprocess.run([str(binary), *args, "--threads", str(threads)], capture_output=True, timeout=60,
                          env=controlled_env(), stdin=subprocess.DEVNULL, preexec_fn=on_one_processor)
    lines = messages(done)
    assert any(re.fullmatch(r"   CPU: .+ - \d+ cores, 1 threads", line) for line in lines), lines
    warning = (f"⚠️  --threads {threads} is more than the 1 logical processors: "
               "the workers will take turns on them")
    expected = [warning, then] if warned else [then]
    assert after_report(lines)[:len(expected)] == expected
    assert sum("logical processors" in line for line in lines) == (1 if warned else 0)


@pytest.mark.parametrize("args, mode", [
    (["--mode", "pool"], "pool"),
    (["--mode", "Benchmark"], "Benchmark"),
    (["-m", "solo", "--duration", "5"], "solo"),
])
def test_missing_wallet_names_the_mode(args, mode):
    done = run(*args)
    assert done.returncode == 1
    lines = messages(done)
    assert REPORT_HEADER in lines
    assert after_report(lines) == [f"❌ Wallet address required for {mode} mode. Use --wallet <address>"]
    assert re.search(rb"Z ERROR orvo_miner: \xe2\x9d\x8c Wallet", done.stdout)


@pytest.mark.parametrize("wallet", ["vlt" + "0" * 63, "VLT" + "0" * 64, "", "vlta" + "0" * 63 + "0"])
def test_malformed_wallet(wallet):
    done = run("--mode", "solo", "--wallet", wallet)
    assert done.returncode == 1
    assert after_report(messages(done)) == [
        "❌ Invalid wallet address format.",
        "   ORB wallet: 'vlt' + 64 hex chars (67 total)",
        "   MIRA wallet: 'vlta' + 62 hex chars (66 total)",
    ]


def run_on_terminal(args, env, timeout=30):
    """Runs the miner with its standard output on a pseudo-terminal; returns everything it wrote."""
    binary = require_binary(MINER_PATH, "ORVO_MINER")
    leader, follower = pty.openpty()
    proc = subprocess.Popen([str(binary), *args], stdout=follower, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL, env=controlled_env(env, no_color=False))
    os.close(follower)
    out = b""
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([leader], [], [], 0.5)
            if ready:
                try:
                    chunk = os.read(leader, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                out += chunk
            elif proc.poll() is not None:
                break
    finally:
        proc.kill()
        proc.wait(5)
        os.close(leader)
    return out


@pytest.mark.parametrize("env, coloured", [
    ({"TERM": "xterm-256color"}, True),
    ({"TERM": "xterm-256color", "NO_COLOR": "1"}, False),
    ({"TERM": "xterm-256color", "CLICOLOR": "0"}, False),
    ({"TERM": "dumb"}, False),
])
def test_colour_on_a_terminal_only_when_allowed(env, coloured):
    out = run_on_terminal(["--duration", "0", "--threads", "1"], env)
    assert "Benchmark Complete!".encode() in out
    assert (b"\x1b[" in out) == coloured


def test_colour_forced_into_a_pipe():
    done = run("--duration", "0", "--threads", "1", env={"NO_COLOR": None, "CLICOLOR_FORCE": "1"})
    assert b"\x1b[" in done.stdout
