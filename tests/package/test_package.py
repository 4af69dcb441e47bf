# SPDX-License-Identifier: Apache-2.0
"""Checks of the Debian package as a user receives it: built by scripts/package, unpacked with dpkg-deb
into a temporary directory (never installed on this machine), its programs run from there."""

import gzip
import os
import re
import shlex
import socket
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
UNIT = "usr/lib/systemd/system/orvo-miner.service"
DEFAULTS = "etc/default/orvo-miner"
NETRC = "etc/orvo-miner/netrc"
EXEC_START = (
    """/bin/sh -c 'set -f; for server in $$ORVO_SERVER; do set -- "$$@" --server "$$server"; done;"""
    """ exec "$$@" $${ORVO_STATUS:+--status="$$ORVO_STATUS"}' orvo-miner"""
    " /usr/bin/orvo-miner --mode ${ORVO_MODE} --wallet ${ORVO_WALLET}"
    " --threads ${ORVO_THREADS} --intensity ${ORVO_INTENSITY}"
)
WALLET = "vlt" + "0123456789abcdef" * 4


def run(*args, **kwargs):
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("text", True)
    kwargs.setdefault("timeout", 120)
    return subprocess.run([str(a) for a in args], **kwargs)


@pytest.fixture(scope="session")
def deb():
    """The package: ORVO_DEB when the caller built it already, else a fresh scripts/package build."""
    given = os.environ.get("ORVO_DEB")
    if given:
        return Path(given)
    built = run(ROOT / "scripts/package", cwd=ROOT, timeout=3600)
    assert built.returncode == 0, built.stdout + built.stderr
    return ROOT / built.stdout.strip().splitlines()[-1]


@pytest.fixture(scope="session")
def tree(deb, tmp_path_factory):
    root = tmp_path_factory.mktemp("unpacked")
    unpacked = run("dpkg-deb", "-x", deb, root)
    assert unpacked.returncode == 0, unpacked.stderr
    return root


def unit_values(text, section, key):
    """Values of KEY in [SECTION] of a unit file, in order (no line continuations in ours)."""
    values, current = [], None
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            current = line.strip("[]")
        elif current == section and line.split("=", 1)[0] == key:
            values.append(line.split("=", 1)[1])
    return values


def defaults(tree):
    """The defaults file as systemd's EnvironmentFile= reads it: KEY=VALUE lines, shell-style quotes."""
    values = {}
    for line in (tree / DEFAULTS).read_text().splitlines():
        if line.strip() and not line.lstrip().startswith("#"):
            key, value = line.split("=", 1)
            words = shlex.split(value)
            values[key.strip()] = words[0] if words else ""
    return values


def service_command(tree, environment):
    """ExecStart as systemd runs it: quoted words kept whole, every ${VAR} becomes exactly one argument,
    empty or not, and $$ a dollar sign for the shell; the miner is the unpacked one. Run it with
    `environment` in its environment, as systemd passes the defaults file to the shell."""
    words = shlex.split(unit_values((tree / UNIT).read_text(), "Service", "ExecStart")[0])
    command = [re.sub(r"(?<!\$)\$\{(\w+)\}", lambda m: environment.get(m.group(1), ""), w).replace("$$", "$")
               for w in words]
    return [str(tree / "usr/bin/orvo-miner") if w == "/usr/bin/orvo-miner" else w for w in command]


def man_text(page, width=80):
    """The page rendered as a user without a terminal sees it, with groff's warnings."""
    env = {"PATH": os.environ["PATH"], "MANWIDTH": str(width), "LC_ALL": "C.UTF-8", "MANPAGER": "cat"}
    shown = run("man", "--warnings", "-l", page, env=env)
    # groff writes a minus sign for \- in UTF-8; a reader types it as a hyphen.
    return shown, shown.stdout.replace("\u2212", "-").replace("\u2010", "-")


@pytest.fixture(scope="session")
def lintian(deb):
    checked = run("lintian", "--info", "--display-level", ">=pedantic", deb, timeout=600)
    print(checked.stdout, checked.stderr)
    assert checked.returncode in (0, 2), checked.stderr
    return checked


def lintian_tags(checked, level):
    return [line for line in checked.stdout.splitlines() if line.startswith(level + ":")]


def test_lintian_reports_no_error(lintian):
    assert lintian_tags(lintian, "E") == []
    assert lintian.returncode == 0


def test_lintian_reports_no_warning(lintian):
    """None is kept today; one that must stay goes into an override with its reason."""
    assert lintian_tags(lintian, "W") == []


def test_control_fields(deb):
    fields = run("dpkg-deb", "-f", deb, "Package", "Version", "Architecture", "Depends").stdout
    assert "Package: orvo-miner\n" in fields
    assert "Version: 1.0.0\n" in fields
    assert "Architecture: amd64\n" in fields
    depends = {d.split()[0] for d in re.search(r"^Depends: (.*)$", fields, re.M).group(1).split(", ")}
    # The libraries come from dpkg-shlibdeps; the certificate store is ours.
    assert {"ca-certificates", "libc6", "libcurl4", "libmicrohttpd12", "libstdc++6"} <= depends
    assert run("dpkg-deb", "-f", deb, "Description").stdout.count("\n") > 3


def test_defaults_and_credentials_files_are_conffiles(deb):
    conffiles = run("dpkg-deb", "-I", deb, "conffiles")
    assert conffiles.returncode == 0
    assert conffiles.stdout.split() == ["/" + DEFAULTS, "/" + NETRC]


def test_settings_and_credentials_are_not_for_every_user(deb):
    """The modes and owners the package gives, as dpkg lists them (unpacking as another user would not
    keep the owner)."""
    listed = run("dpkg-deb", "-c", deb).stdout.splitlines()
    modes = {line.split()[-1].lstrip("."): (line.split()[0], line.split()[1]) for line in listed}
    print(f"{DEFAULTS}: {modes['/' + DEFAULTS]}, {NETRC}: {modes['/' + NETRC]}")
    assert modes["/" + DEFAULTS] == ("-rw-r-----", "root/root")
    assert modes["/" + NETRC] == ("-rw-------", "root/root")


def test_unit_hands_the_credentials_to_the_service_and_keeps_no_core(tree):
    text = (tree / UNIT).read_text()
    assert unit_values(text, "Service", "LoadCredential") == ["netrc:/" + NETRC]
    assert unit_values(text, "Service", "LimitCORE") == ["0"]
    # Shipped empty: no credentials until the user writes them.
    assert (tree / NETRC).read_text() == ""


def test_contents(tree):
    expected = [
        "usr/bin/orvo-miner",
        "usr/bin/orvo-sse-dump",
        "usr/share/man/man1/orvo-miner.1.gz",
        "usr/share/man/man1/orvo-sse-dump.1.gz",
        UNIT,
        DEFAULTS,
        NETRC,
        "usr/share/doc/orvo-miner/README.md",
        "usr/share/doc/orvo-miner/copyright",
        "usr/share/doc/orvo-miner/changelog.gz",
        "usr/share/lintian/overrides/orvo-miner",
    ]
    files = sorted(str(p.relative_to(tree)) for p in tree.rglob("*") if not p.is_dir())
    assert files == sorted(expected)


@pytest.mark.parametrize("program", ["orvo-miner", "orvo-sse-dump"])
def test_program_is_stripped_and_holds_no_build_path(tree, program):
    path = tree / "usr/bin" / program
    assert ", stripped" in run("file", "-b", path).stdout
    strings = run("strings", "-a", path).stdout
    assert str(ROOT) not in strings


def test_unpacked_miner_prints_its_version(tree):
    shown = run(tree / "usr/bin/orvo-miner", "--version")
    assert (shown.returncode, shown.stdout) == (0, "orvo-miner 1.0.0\n")


def test_unpacked_sse_dump_without_arguments_is_a_usage_error(tree):
    shown = run(tree / "usr/bin/orvo-sse-dump")
    assert shown.returncode == 2
    assert "usage" in shown.stderr.lower() and "URL" in shown.stderr
    assert shown.stdout == ""


@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_unpacked_sse_dump_help_names_the_installed_program(tree, flag):
    shown = run(tree / "usr/bin/orvo-sse-dump", flag)
    assert (shown.returncode, shown.stderr) == (0, "")
    assert shown.stdout.startswith("usage: orvo-sse-dump URL\n")


def test_unit_runs_the_documented_command(tree):
    text = (tree / UNIT).read_text()
    assert unit_values(text, "Service", "ExecStart") == [EXEC_START]
    assert unit_values(text, "Service", "EnvironmentFile") == ["/" + DEFAULTS]


def test_unit_passes_systemd_analyze_verify(tree, tmp_path):
    # verify insists that the program exists, so a copy of the unit points into the unpacked tree; the
    # manual page named by Documentation= is looked up there too.
    text = (tree / UNIT).read_text()
    copy = tmp_path / "orvo-miner.service"
    copy.write_text(text.replace("=/usr/bin/orvo-miner ", f"={tree}/usr/bin/orvo-miner "))
    env = dict(os.environ, MANPATH=str(tree / "usr/share/man"), SYSTEMD_LOG_COLOR="0")
    verified = run("systemd-analyze", "verify", copy, env=env)
    assert (verified.returncode, verified.stdout + verified.stderr) == (0, "")


def syscalls(name):
    """The system calls a SystemCallFilter= entry stands for, groups expanded as systemd expands them."""
    if not name.startswith("@"):
        return {name}
    listed = run("systemd-analyze", "syscall-filter", name)
    assert listed.returncode == 0, listed.stderr
    calls = set()
    for line in listed.stdout.splitlines()[1:]:
        entry = line.strip()
        if entry and not entry.startswith("#"):
            calls |= syscalls(entry)
    return calls


def test_unit_sandbox_leaves_what_the_miner_needs(tree):
    """The system calls the miner makes (pinning its threads above all) pass the unit's filter."""
    text = (tree / UNIT).read_text()
    allowed, denied = set(), set()
    for value in unit_values(text, "Service", "SystemCallFilter"):
        for name in value.lstrip("~").split():
            (denied if value.startswith("~") else allowed).update(syscalls(name))
    assert "sched_setaffinity" in syscalls("@resources") and "setuid" in syscalls("@privileged")
    # Every call that strace -f saw in a mining run against the simulated node (solutions accepted, a
    # SIGINT stop), in an orvo-sse-dump run, and in a run started through the unit's shell with the status
    # endpoint serving good, refused and late requests.
    needed = set(
        "access arch_prctl brk clone3 close connect execve exit exit_group fcntl futex getpeername getrandom"
        " getsockname getsockopt gettid ioctl lseek madvise mmap mprotect munmap newfstatat openat poll pread64"
        " prlimit64 read recvfrom rseq rt_sigaction rt_sigprocmask rt_sigtimedwait sched_getaffinity sched_setscheduler"
        " sched_setaffinity sched_yield sendto set_robust_list set_tid_address setsockopt socket socketpair"
        " sysinfo write"
        " accept4 bind epoll_create1 epoll_ctl epoll_wait eventfd2 getdents64 getegid geteuid getgid getpid"
        " getppid getuid listen prctl sendmsg shutdown".split()
    )
    assert needed - (allowed - denied) == set()
    assert unit_values(text, "Service", "RestrictAddressFamilies") == ["AF_INET AF_INET6 AF_UNIX"]


def test_unit_sandbox_exposure_is_low(tree):
    rated = run("systemd-analyze", "security", "--offline=true", tree / UNIT)
    print(rated.stdout)
    level = float(re.search(r"Overall exposure level for \S+: ([\d.]+)", rated.stdout).group(1))
    assert level <= 2.0


def test_shipped_defaults_fail_once_with_the_wallet_error(tree):
    """An empty wallet ends with status 1, which the unit does not restart."""
    ran = run(*service_command(tree, defaults(tree)), env={"PATH": "/usr/bin:/bin", **defaults(tree)}, timeout=30)
    assert ran.returncode == 1
    assert "Invalid wallet address format." in ran.stdout
    prevented = unit_values((tree / UNIT).read_text(), "Service", "RestartPreventExitStatus")
    assert "1" in prevented[0].split() and "2" in prevented[0].split()


def test_shipped_defaults_are_accepted_by_the_program(tree):
    """Every shipped value passes the option parser: a short benchmark with the same options ends well."""
    environment = dict(defaults(tree), ORVO_WALLET=WALLET, ORVO_MODE="benchmark")
    ran = run(*service_command(tree, environment), "--duration", "1", env={"PATH": "/usr/bin:/bin", **environment},
              timeout=60)
    assert (ran.returncode, ran.stderr) == (0, "")
    assert "Running benchmark mode for 1 seconds" in ran.stdout


def test_status_is_off_by_default_with_an_example_on_loopback(tree):
    assert defaults(tree)["ORVO_STATUS"] == ""
    assert re.search(r"^#ORVO_STATUS=127\.0\.0\.1:\d+$", (tree / DEFAULTS).read_text(), re.M)


def test_unit_passes_the_status_address_when_it_is_set(tree):
    """The miner gets --status with the address: one that is in use ends the run with status 3 and its
    reason, before any worker."""
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        address = f"127.0.0.1:{taken.getsockname()[1]}"
        environment = dict(defaults(tree), ORVO_WALLET=WALLET, ORVO_SERVER="http://127.0.0.1:9", ORVO_STATUS=address)
        ran = run(*service_command(tree, environment), env={"PATH": "/usr/bin:/bin", **environment}, timeout=30)
    assert ran.returncode == 3, ran.stdout + ran.stderr
    assert f"Cannot serve status on {address}: Address already in use" in ran.stdout
    assert "mining threads" not in ran.stdout


def test_miner_manual_page_lists_every_option_of_its_help(tree):
    page = tree / "usr/share/man/man1/orvo-miner.1.gz"
    shown, text = man_text(page)
    assert (shown.returncode, shown.stderr) == (0, "")
    helped = run(tree / "usr/bin/orvo-miner", "--help").stdout
    options = set(re.findall(r"(?<![\w-])(--[a-z][a-z-]*|-[a-zA-Z])\b", helped))
    assert {"--mode", "--wallet", "--threads", "--gpu", "--intensity", "--benchmark", "--duration",
            "--server", "--status", "--help", "--version", "-V"} <= options
    listed = set(re.findall(r"(?<![\w-])(--[a-z][a-z-]*|-[a-zA-Z])\b", text))
    assert options - listed == set()
    for section in ["NAME", "SYNOPSIS", "OPTIONS", "MODES", "STATUS ENDPOINT", "EXIT STATUS", "SIGNALS",
                    "ENVIRONMENT", "RUNNING AS A SERVICE", "EXAMPLES"]:
        assert re.search(rf"^{section}$", text, re.M), section
    exit_statuses = text[text.index("\nEXIT STATUS\n"):text.index("\nSIGNALS\n")]
    assert re.search(r"^ {7}3 +--status +names +an +address +that +cannot +be +served", exit_statuses, re.M)
    for variable in ["NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE", "SSL_CERT_FILE", "ORVO_KERNEL"]:
        assert variable in text


def test_sse_dump_manual_page_renders(tree):
    shown, text = man_text(tree / "usr/share/man/man1/orvo-sse-dump.1.gz")
    assert (shown.returncode, shown.stderr) == (0, "")
    assert re.search(r"^SYNOPSIS\n\s+orvo-sse-dump URL\n\s+orvo-sse-dump --help$", text, re.M)


@pytest.mark.parametrize("page", ["orvo-miner.1.gz", "orvo-sse-dump.1.gz"])
def test_manual_pages_are_compressed_without_name_or_time(tree, page):
    data = (tree / "usr/share/man/man1" / page).read_bytes()
    # gzip -n: no file name flag, no modification time; two builds give the same bytes.
    assert data[3] & 0x08 == 0 and data[4:8] == b"\0\0\0\0"
    assert b"\n.TH ORVO-" in gzip.decompress(data)


def test_unit_passes_each_server_of_the_list(tree):
    """A list in ORVO_SERVER becomes one --server for each word: the miner checks each one, and names
    the one it cannot use."""
    environment = dict(defaults(tree), ORVO_WALLET=WALLET,
                       ORVO_SERVER="http://127.0.0.1:9  http://127.0.0.1:10 ftp://127.0.0.1:11")
    ran = run(*service_command(tree, environment), env={"PATH": "/usr/bin:/bin", **environment}, timeout=30)
    assert ran.returncode == 2, ran.stdout + ran.stderr
    assert ran.stderr.startswith("invalid value 'ftp://127.0.0.1:11' for --server: unsupported scheme ftp")
    assert ran.stdout == ""
    # The example's node on another machine is an https one.
    assert re.search(r"^#ORVO_SERVER=\"http://localhost:\d+ https://\S+\"$", (tree / DEFAULTS).read_text(), re.M)

