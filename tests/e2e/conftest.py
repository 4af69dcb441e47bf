# SPDX-License-Identifier: Apache-2.0
"""Harness of the end-to-end tests: the simulated node, the miner and its output, test certificates.

Every process a fixture starts is killed at teardown, and every wait here has a deadline, so a
misbehaving miner fails its test instead of hanging the run.
"""

import http.client
import json
import os
import pty
import queue
import re
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
DEVNODE_SCRIPT = REPO / "tools" / "devnode" / "devnode.py"

# The node's own proof of work, so that tests can work out solutions the way the node checks them.
sys.path.insert(0, str(DEVNODE_SCRIPT.parent))
from proof_of_work import blake3, meets_target, pow_hash, target_for_difficulty  # noqa: E402,F401

MINER_PATH = Path(os.environ.get("ORVO_MINER") or REPO / "build" / "release" / "src" / "orvo-miner")
SSE_DUMP_PATH = Path(os.environ.get("ORVO_SSE_DUMP")
                     or REPO / "build" / "release" / "tools" / "sse-dump" / "sse-dump")

# 'vlt' + 64 hexadecimal digits (67 bytes) and 'vlta' + 62 (66 bytes).
WALLET = "vlt" + "0123456789abcdef" * 4
OTHER_WALLET = "vlt" + "fedcba9876543210" * 4
MIRA_WALLET = "vlta" + ("89abcdef01234567" * 4)[:62]

LOG_LINE = re.compile(
    r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (?: INFO| WARN|ERROR|DEBUG|TRACE) orvo_miner: (.*)$")
# A line that starts like a log record, or names the logger's target, must be a log record in
# full: a wrong prefix is a fault to report, not a plain line to compare.
LOOKS_LIKE_LOG = re.compile(r"^\W?\d{4}-\d\d-\d\d[T ]|\borvo_miner\b")

# Variables that change how the miner styles its output, routes its requests or hashes; the harness
# removes them so that a developer's shell cannot change a test's outcome.
CONTROLLED_ENV = (
    "NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE", "FORCE_COLOR", "COLORTERM",
    "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
    "no_proxy", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "ORVO_KERNEL",
)

DEFAULT_TIMEOUT = 10.0
STOP_TIMEOUT = 5.0


def strip_prefix(line):
    """The message of a log line after checking its prefix; a plain output line unchanged.

    A coloured log line fails the check: tests of colour read Process.lines, not messages."""
    m = LOG_LINE.match(line)
    if m:
        return m.group(1)
    if LOOKS_LIKE_LOG.search(line):
        raise AssertionError(f"log line with a malformed prefix: {line!r}")
    return line


def log_level(line):
    """'INFO', 'WARN', ... of a log line, None for a plain line."""
    return line[28:33].strip() if LOG_LINE.match(line) else None


def samples(text):
    """{'name{labels}': value} of a metrics text."""
    found = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            key, value = line.rsplit(" ", 1)
            found[key] = float(value)
    return found


def unused_port():
    """A loopback port that nothing listens on (at the moment of the call)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def controlled_env(extra=None, no_color=True):
    env = {k: v for k, v in os.environ.items() if k not in CONTROLLED_ENV}
    if no_color:
        env["NO_COLOR"] = "1"
    for key, value in (extra or {}).items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = str(value)
    return env


def localhost_resolves():
    """Whether the name localhost resolves to 127.0.0.1 here: a minimal root without /etc/hosts (netbase,
    which scripts/install-deps installs for the tests) has no answer for it."""
    try:
        return any(info[4][0] == "127.0.0.1" for info in socket.getaddrinfo("localhost", None))
    except socket.gaierror:
        return False


LOCALHOST_UNRESOLVED = "the name localhost does not resolve to 127.0.0.1 on this machine (no /etc/hosts?)"


def require_binary(path, variable):
    if not (path.is_file() and os.access(path, os.X_OK)):
        pytest.fail(
            f"{path.name} not found or not executable at {path}: build it first "
            f"(cmake --preset release && cmake --build --preset release) or set {variable}",
            pytrace=False)
    return path


class Line:
    """A line of output: its index, its message (log prefix stripped) and the raw text."""

    def __init__(self, index, raw, match=None):
        self.index = index
        self.raw = raw
        self.text = strip_prefix(raw)
        self.match = match

    def __repr__(self):
        return f"Line({self.index}, {self.raw!r})"


class Process:
    """A child process whose output is collected line by line, as it arrives.

    With tty=True its standard output is a pseudo-terminal (for output styled only on a
    terminal); its lines then arrive with the terminal's CR LF, and the CR is dropped.
    """

    def __init__(self, argv, env=None, name=None, cwd=None, tty=False):
        self.argv = [str(a) for a in argv]
        self.name = name or Path(self.argv[0]).name
        self.tty = tty
        if tty:
            master, replica = pty.openpty()
            try:
                self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=replica,
                                             stderr=subprocess.PIPE, env=env, cwd=cwd)
            finally:
                os.close(replica)
            stdout = os.fdopen(master, "rb", buffering=0)
        else:
            self.proc = subprocess.Popen(
                self.argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, env=env, cwd=cwd)
            stdout = self.proc.stdout
        self._stdout = stdout
        self.lines = []
        self.err_lines = []
        self._cond = threading.Condition()
        self._open = 2
        self._readers = [
            threading.Thread(target=self._read, args=(stdout, self.lines), daemon=True),
            threading.Thread(target=self._read, args=(self.proc.stderr, self.err_lines), daemon=True),
        ]
        for t in self._readers:
            t.start()

    @staticmethod
    def _chunks(stream):
        while True:
            try:
                # read1 returns what is there; a buffered read would wait for all 64 KiB.
                data = stream.read1(65536) if hasattr(stream, "read1") else stream.read(65536)
            except OSError:  # EIO: the terminal's other side is closed
                return
            if not data:
                return
            yield data

    def _read(self, stream, sink):
        pending = b""
        try:
            for data in self._chunks(stream):
                pending += data
                *lines, pending = pending.split(b"\n")
                if lines:
                    with self._cond:
                        sink.extend(self._decode(line) for line in lines)
                        self._cond.notify_all()
            if pending:
                with self._cond:
                    sink.append(self._decode(pending))
        finally:
            with self._cond:
                self._open -= 1
                self._cond.notify_all()

    def _decode(self, raw):
        text = raw.decode("utf-8", "replace")
        return text[:-1] if self.tty and text.endswith("\r") else text

    @property
    def pid(self):
        return self.proc.pid

    @property
    def returncode(self):
        return self.proc.poll()

    @property
    def messages(self):
        """Every stdout line with its log prefix checked and stripped."""
        with self._cond:
            return [strip_prefix(line) for line in self.lines]

    def mark(self):
        """The index the next stdout line will have: pass it as `since` to look only after now."""
        with self._cond:
            return len(self.lines)

    def find_lines(self, pattern, since=0, stream="stdout", exact=False):
        with self._cond:
            lines = list(self.lines if stream == "stdout" else self.err_lines)
        found = []
        for i in range(since, len(lines)):
            line = self._match(i, lines[i], pattern, exact)
            if line:
                found.append(line)
        return found

    @staticmethod
    def _match(index, raw, pattern, exact):
        text = strip_prefix(raw)
        if exact:
            return Line(index, raw) if text == pattern else None
        m = re.search(pattern, text)
        return Line(index, raw, m) if m else None

    def wait_for_line(self, pattern, timeout=DEFAULT_TIMEOUT, since=0, stream="stdout", exact=False):
        """The first line at or after `since` whose message matches `pattern` (a regular
        expression searched in the message, or with exact=True the whole message)."""
        deadline = time.monotonic() + timeout
        lines = self.lines if stream == "stdout" else self.err_lines
        i = since
        with self._cond:
            while True:
                while i < len(lines):
                    line = self._match(i, lines[i], pattern, exact)
                    if line:
                        return line
                    i += 1
                remaining = deadline - time.monotonic()
                if self._open == 0 and i >= len(lines):
                    why = f"{self.name} closed its output (exit status {self.proc.poll()})"
                    break
                if remaining <= 0:
                    why = f"not within {timeout} s"
                    break
                self._cond.wait(min(remaining, 0.5))
        raise AssertionError(f"{self.name}: no line matching {pattern!r} on {stream}: {why}\n"
                             + self.output_tail())

    def assert_no_line(self, pattern, since=0, stream="stdout", exact=False):
        found = self.find_lines(pattern, since, stream, exact)
        assert not found, f"{self.name}: unexpected line {found[0].raw!r}\n" + self.output_tail()

    def send_signal(self, sig):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)

    def interrupt(self):
        self.send_signal(signal.SIGINT)

    def wait(self, timeout=DEFAULT_TIMEOUT):
        """Waits for the exit and the end of its output; returns the exit status."""
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"{self.name} still running after {timeout} s\n"
                                 + self.output_tail()) from None
        for t in self._readers:
            t.join(2)
        return status

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        try:
            self.proc.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            pass
        for t in self._readers:
            t.join(1)
        for pipe in (self._stdout, self.proc.stderr):
            try:
                pipe.close()
            except OSError:
                pass

    def output_tail(self, count=40):
        with self._cond:
            out, err = self.lines[-count:], self.err_lines[-count:]
        text = f"--- last {len(out)} stdout lines of {self.name}:\n" + "\n".join(out)
        if err:
            text += f"\n--- last {len(err)} stderr lines:\n" + "\n".join(err)
        return text


class DevNode(Process):
    """A running tools/devnode/devnode.py, and a client for its control endpoint."""

    def __init__(self, args=(), port=0, host="127.0.0.1", tls=None):
        self.args = [str(a) for a in args]
        self.tls = tls
        self.host = host
        argv = [sys.executable, DEVNODE_SCRIPT, "--host", host, "--port", port, *self.args]
        if tls:
            argv += ["--tls", tls.cert, tls.key]
        super().__init__(argv, env=controlled_env(no_color=False), name="devnode")
        try:
            first = self.wait_for_line(r"^devnode listening on (https?://\S+)$")
        except AssertionError:
            self.kill()
            raise
        self.url = first.match.group(1)
        self.port = int(self.url.rsplit(":", 1)[1])

    def front(self):
        """The same chain's other address (started with --front-port): its own faults, requests and
        submissions, controlled as a node of its own; the process is this one's."""
        line = self.wait_for_line(r"^devnode front listening on (https?://\S+)$")
        other = object.__new__(type(self))
        other.__dict__.update(self.__dict__)
        other.url = line.match.group(1)
        other.port = int(other.url.rsplit(":", 1)[1])
        return other

    # -- plain requests -----------------------------------------------------------------

    def connection(self, timeout=5.0):
        """A new HTTP(S) connection to the node (not through any proxy)."""
        host = self.url.split("://", 1)[1].rsplit(":", 1)[0].strip("[]")
        if self.tls:
            context = ssl.create_default_context(cafile=str(self.tls.ca))
            return http.client.HTTPSConnection(host, self.port, timeout=timeout, context=context)
        return http.client.HTTPConnection(host, self.port, timeout=timeout)

    def request(self, method, path, body=None, timeout=5.0, headers=None):
        """(status, body bytes) of one request on a new connection. The path is sent exactly
        as given; a dict or list body is sent as JSON."""
        if body is not None and not isinstance(body, (bytes, str)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode()
        conn = self.connection(timeout)
        try:
            conn.request(method, path, body=body,
                         headers=headers or {"Content-Type": "application/json"})
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def get_json(self, path, timeout=5.0):
        status, body = self.request("GET", path, timeout=timeout)
        return status, json.loads(body)

    # -- control ------------------------------------------------------------------------

    def control(self, action):
        """Applies one action (a dict) or several (a list) and returns the node's state."""
        status, body = self.request("POST", "/_control", action)
        reply = json.loads(body)
        assert status == 200, f"control {action!r} refused: {reply.get('error')}"
        return reply["state"]

    def state(self):
        status, body = self.request("GET", "/_control")
        assert status == 200, f"GET /_control answered {status}"
        return json.loads(body)

    def fault(self, path, kind="reply", **options):
        return self.control({"action": "fault", "path": path, "kind": kind, **options})

    def clear(self):
        return self.control({"action": "clear"})

    def syncing(self, polls, blocks_behind=100):
        return self.control({"action": "syncing", "polls": polls, "blocks_behind": blocks_behind})

    def new_block(self, announce=True):
        return self.control({"action": "new_block", "announce": announce})

    def send_event(self, event, data, event_id=None):
        action = {"action": "send_event", "event": event, "data": data}
        if event_id is not None:
            action["id"] = event_id
        return self.control(action)

    def comment(self, text="keep-alive"):
        return self.control({"action": "comment", "text": text})

    def end_streams(self, how="clean"):
        return self.control({"action": "end_streams", "how": how})

    def release(self):
        return self.control({"action": "release"})

    def wait_for(self, predicate, timeout=DEFAULT_TIMEOUT, what="condition on the node's state"):
        """Polls the state until predicate(state) is true; returns that state."""
        deadline = time.monotonic() + timeout
        while True:
            state = self.state()
            if predicate(state):
                return state
            if time.monotonic() >= deadline:
                raise AssertionError(f"devnode: {what} not met within {timeout} s; requests "
                                     f"{state['requests']}, {len(state['submissions'])} submissions")
            time.sleep(0.05)

    def wait_for_submissions(self, count, accepted=None, timeout=DEFAULT_TIMEOUT):
        """Waits until `count` submissions (only accepted or rejected ones if given) arrived."""
        key = {None: "submissions", True: "accepted", False: "rejected"}[accepted]
        state = self.wait_for(lambda s: len(s[key]) >= count, timeout,
                              f"{count} {key.rstrip('s') if count == 1 else key}")
        return state[key]

    def wait_for_requests(self, path, count, timeout=DEFAULT_TIMEOUT):
        return self.wait_for(lambda s: s["requests"][path] >= count, timeout,
                             f"{count} requests to {path}")

    # -- lifecycle ----------------------------------------------------------------------

    def stop(self, timeout=STOP_TIMEOUT):
        """SIGTERM, then a kill if it does not stop in time; returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                pass
        self.kill()
        return self.proc.returncode

    def restart(self):
        """Stops the node and starts a fresh one in its place (empty state, same port)."""
        self.stop()
        DevNode.__init__(self, self.args, port=self.port, host=self.host, tls=self.tls)
        return self


class EventStream:
    """A client of the node's event stream that queues what it reads: ("event", name, data),
    ("comment", text), then ("end", None) or ("error", description)."""

    def __init__(self, node, wallet=WALLET, timeout=DEFAULT_TIMEOUT):
        self.conn = node.connection(timeout)
        self.conn.request("GET", f"/api/v1/events?wallet_address={wallet}",
                          headers={"Accept": "text/event-stream", "Cache-Control": "no-cache"})
        self.sock = self.conn.sock  # getresponse() may drop the connection's own reference
        self.response = self.conn.getresponse()
        self.status = self.response.status
        # From here on the reader waits as long as the stream stays open; close() wakes it.
        self.sock.settimeout(None)
        self.items = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _lines(self):
        # read1 rather than readline: readline takes a chunked body cut short for its end.
        pending = b""
        while True:
            data = self.response.read1(65536)
            if not data:
                return
            pending += data
            # A trailing CR may be the first half of a CRLF that the next read completes.
            keep = 1 if pending.endswith(b"\r") else 0
            *lines, rest = re.split(rb"\r\n|\r|\n", pending[:len(pending) - keep])
            pending = rest + pending[len(pending) - keep:]
            for raw in lines:
                yield raw.decode("utf-8", "replace")

    def _read(self):
        name, data = None, []
        try:
            for line in self._lines():
                if line == "":
                    if data or name is not None:
                        self.items.put(("event", name or "message", "\n".join(data)))
                    name, data = None, []
                elif line.startswith(":"):
                    self.items.put(("comment", line[1:].lstrip(" ")))
                else:
                    field, _, value = line.partition(":")
                    value = value[1:] if value.startswith(" ") else value
                    if field == "event":
                        name = value
                    elif field == "data":
                        data.append(value)
            self.items.put(("end", None))
        except Exception as e:  # noqa: BLE001 - every way the stream breaks is an item here
            self.items.put(("error", f"{type(e).__name__}: {e}"))

    def next(self, timeout=DEFAULT_TIMEOUT, skip_comments=True):
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            try:
                item = self.items.get(timeout=max(remaining, 0.001))
            except queue.Empty:
                raise AssertionError(f"no event-stream item within {timeout} s") from None
            if not (skip_comments and item[0] == "comment"):
                return item

    def next_event(self, timeout=DEFAULT_TIMEOUT):
        item = self.next(timeout)
        assert item[0] == "event", f"expected an event, got {item!r}"
        return item[1], json.loads(item[2])

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            self.conn.close()
        except OSError:
            pass
        self._reader.join(1)


class TlsFiles:
    def __init__(self, directory):
        self.dir = Path(directory)
        self.ca = self.dir / "ca.pem"
        self.ca_key = self.dir / "ca.key"
        self.cert = self.dir / "server.pem"
        self.key = self.dir / "server.key"


def make_test_ca(directory, name="orvo-miner test CA"):
    """A throwaway certificate authority called `name` and a server certificate for 127.0.0.1, ::1
    and localhost signed by it, made with the openssl command line."""
    files = TlsFiles(directory)
    ext = files.dir / "server.ext"
    ext.write_text("subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n"
                   "basicConstraints=critical,CA:FALSE\n"
                   "keyUsage=critical,digitalSignature,keyEncipherment\n"
                   "extendedKeyUsage=serverAuth\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    steps = [
        ["openssl", "req", "-x509", *ec, "-keyout", files.ca_key, "-out", files.ca, "-days", "2",
         "-subj", f"/CN={name}",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
        ["openssl", "req", *ec, "-keyout", files.key, "-out", files.dir / "server.csr",
         "-subj", "/CN=localhost"],
        ["openssl", "x509", "-req", "-in", files.dir / "server.csr", "-CA", files.ca,
         "-CAkey", files.ca_key, "-CAcreateserial", "-out", files.cert, "-days", "2",
         "-extfile", ext],
    ]
    for argv in steps:
        done = subprocess.run([str(a) for a in argv], capture_output=True, timeout=30)
        if done.returncode != 0:
            pytest.fail(f"openssl failed: {' '.join(map(str, argv))}\n{done.stderr.decode()}",
                        pytrace=False)
    return files


def find_solution(challenge, target, start=0, limit=2000):
    """The first nonce from `start` whose proof of work meets `target` (bytes), and its hash;
    at about 5 ms a nonce, keep the target easy."""
    for nonce in range(start, start + limit):
        digest = pow_hash(challenge, nonce)
        if meets_target(digest, target):
            return nonce, digest
    raise AssertionError(f"no solution among {limit} nonces from {start}")


def submission(nonce, digest, challenge, target, wallet=WALLET, hash_rate=1234.5):
    """A submission body as the miner writes it: compact, keys in the miner's order."""
    return json.dumps({
        "miner_address": wallet, "nonce": nonce, "hash": digest.hex(),
        "difficulty_target": target.hex(), "challenge_hash": challenge.hex(),
        "hash_rate": hash_rate}, separators=(",", ":"))


def wait_until_mining(node, miner, threads=1, timeout=DEFAULT_TIMEOUT):
    """Waits until each of the miner's workers has taken the node's current work unit and the miner's event
    stream is open, where a test of what the node does next starts. Returns the unit's height."""
    height = node.state()["height"]
    for index in range(threads):
        miner.wait_for_line(rf"^📋 Thread {index} fetched challenge: block #{height},", timeout=timeout)
    node.wait_for(lambda s: s["streams_open"] >= 1)
    return height


def mining_args(node, wallet=WALLET, threads=1, intensity=1, mode="solo", server=None):
    """The command line of a mining run against `node`: one thread and small batches, so
    that the miner notices stops and new blocks within a fraction of a second."""
    return ["--mode", mode, "--wallet", wallet, "--server", server or node.url,
            "--threads", str(threads), "--intensity", str(intensity)]


# -- fixtures ---------------------------------------------------------------------------


@pytest.fixture
def start_devnode():
    """Factory: start_devnode(*args, difficulty=, target=, tls=, keepalive=, port=, host=)."""
    nodes = []

    def start(*args, difficulty=None, target=None, tls=None, keepalive=None, port=0,
              host="127.0.0.1"):
        extra = list(args)
        if difficulty is not None:
            extra += ["--difficulty", difficulty]
        if target is not None:
            extra += ["--target", target]
        if keepalive is not None:
            extra += ["--keepalive", keepalive]
        node = DevNode(extra, port=port, host=host, tls=tls)
        nodes.append(node)
        return node

    yield start
    for node in nodes:
        node.stop()
        print(node.output_tail())


@pytest.fixture
def devnode(start_devnode):
    """A node with its default settings on a free loopback port."""
    return start_devnode()


@pytest.fixture(scope="session")
def tls_ca(tmp_path_factory):
    return make_test_ca(tmp_path_factory.mktemp("tls"))


@pytest.fixture
def run_miner():
    """Factory: run_miner(*args, env={...}, no_color=True, tty=False, prefix=()) starts orvo-miner.

    env adds variables to the controlled environment (None removes one); no_color=False leaves
    NO_COLOR unset; tty=True gives it a pseudo-terminal as standard output; prefix is a command that
    execs the miner (its process stays the miner's)."""
    binary = require_binary(MINER_PATH, "ORVO_MINER")
    started = []

    def run(*args, env=None, no_color=True, tty=False, prefix=()):
        proc = Process([*prefix, binary, *args], env=controlled_env(env, no_color), name="orvo-miner",
                       tty=tty)
        started.append(proc)
        return proc

    yield run
    for proc in started:
        proc.kill()
        print(proc.output_tail())


@pytest.fixture
def run_sse_dump():
    """Factory: run_sse_dump(*args, env={...}) starts the sse-dump tool."""
    binary = require_binary(SSE_DUMP_PATH, "ORVO_SSE_DUMP")
    started = []

    def run(*args, env=None):
        proc = Process([binary, *args], env=controlled_env(env), name="sse-dump")
        started.append(proc)
        return proc

    yield run
    for proc in started:
        proc.kill()
        print(proc.output_tail())


@pytest.fixture
def event_stream():
    """Factory: event_stream(node, wallet=WALLET) opens the node's event stream as a client."""
    streams = []

    def open_stream(node, wallet=WALLET, timeout=DEFAULT_TIMEOUT):
        stream = EventStream(node, wallet, timeout)
        streams.append(stream)
        return stream

    yield open_stream
    for stream in streams:
        stream.close()
