# SPDX-License-Identifier: Apache-2.0
"""The status endpoint (--status) of the real binary, read by the programs users point at it: a real
Prometheus server and promtool, the Prometheus Python client's parser, and headless Chromium through
Selenium; and by clients that misbehave on purpose.

One miner mining against the simulated node serves most tests of this file (the `miner` fixture), so
that the whole file runs in well under a minute."""

import base64
import contextlib
import http.client
import importlib
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import time
import urllib.parse
import urllib.request
from pathlib import Path

import pytest

from conftest import (LOCALHOST_UNRESOLVED, MINER_PATH, REPO, STOP_TIMEOUT, WALLET, DevNode, Process,
                      controlled_env, localhost_resolves, mining_args, require_binary, samples, unused_port)

STATUS_LINE = r"^📊 Status on http://127\.0\.0\.1:(\d+)/$"
MONITOR_LINE = r"^⛏️  Mining │"
CSP = ("default-src 'none'; script-src 'self'; connect-src 'self'; style-src 'self'; img-src 'self'; "
       "base-uri 'none'; form-action 'none'; frame-ancestors 'none'")
REWARD = 12.5
ALERT_RULES = REPO / "docs" / "monitoring" / "alerts.yml"
ALERT_TESTS = Path(__file__).parent / "monitoring" / "alerts_test.yml"

# route: (content type, caching)
ROUTES = {
    "/": ("text/html; charset=utf-8", "no-cache"),
    "/metrics": ("text/plain; version=0.0.4; charset=utf-8", "no-store"),
    "/api/v1/status": ("application/json", "no-store"),
    "/static/status.js": ("text/javascript; charset=utf-8", "no-cache"),
    "/static/status.css": ("text/css; charset=utf-8", "no-cache"),
    "/static/chart.js": ("text/javascript; charset=utf-8", "no-cache"),
    "/static/icon.svg": ("image/svg+xml", "no-cache"),
}


def require_tool(path, package):
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        pytest.fail(f"{path} not found: install the Debian package {package} (scripts/install-deps does)",
                    pytrace=False)
    return path


def require_module(name, package):
    try:
        return importlib.import_module(name)
    except ImportError:
        pytest.fail(f"Python module {name} not found: install the Debian package {package} "
                    "(scripts/install-deps does)", pytrace=False)


def request(port, method, path, headers=None, timeout=5.0):
    """(status, headers as a dict with lower-case names, body) of one request on a new connection."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
    finally:
        conn.close()


def raw_exchange(port, data, timeout=5.0):
    """Sends bytes as they are and returns everything the server answers until it closes the
    connection (a reset after the reply included)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(data)
        except ConnectionResetError:
            pass  # refused before the whole head was sent: the reply may be waiting all the same
        reply = b""
        try:
            while chunk := s.recv(65536):
                reply += chunk
        except ConnectionResetError:
            pass
        return reply


def resident_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS line")


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"{what}: not within {timeout} s")
        time.sleep(0.2)


class Miner:
    def __init__(self, node, status="127.0.0.1:0", extra=()):
        binary = require_binary(MINER_PATH, "ORVO_MINER")
        self.node = node
        self.proc = Process([binary, *mining_args(node), "--status", status, *extra], env=controlled_env(),
                            name="orvo-miner")
        self.port = int(self.proc.wait_for_line(STATUS_LINE).match.group(1))

    def get(self, path, method="GET", headers=None):
        return request(self.port, method, path, headers)

    def metrics(self):
        status, _, body = self.get("/metrics")
        assert status == 200
        return body.decode()

    def stop(self):
        self.proc.interrupt()
        status = self.proc.wait(STOP_TIMEOUT + 5)
        self.proc.kill()
        return status


@pytest.fixture(scope="module")
def miner():
    """One miner, one worker, mining against a node that makes a solution every second or so."""
    node = DevNode(["--difficulty", 1_000_000, "--reward", REWARD])
    try:
        miner = Miner(node)
        try:
            yield miner
        finally:
            miner.proc.kill()
            print(miner.proc.output_tail())
    finally:
        node.stop()


@pytest.fixture(scope="module")
def reported(miner):
    """The miner once its monitor has made its first report: the rate and its history are not empty."""
    miner.proc.wait_for_line(MONITOR_LINE, timeout=15)
    return miner


# -- what it serves --------------------------------------------------------------------------------


@pytest.mark.parametrize("path", ROUTES)
def test_each_route_answers_get_and_head_with_the_same_head(miner, path):
    content_type, caching = ROUTES[path]
    status, headers, body = miner.get(path)
    assert status == 200
    assert headers["content-type"] == content_type
    assert headers["cache-control"] == caching
    assert headers["content-security-policy"] == CSP
    assert headers["x-content-type-options"] == "nosniff"
    assert int(headers["content-length"]) == len(body) > 0

    head_status, head_headers, head_body = miner.get(path, "HEAD")
    assert (head_status, head_body) == (200, b"")
    assert head_headers["content-type"] == content_type
    assert head_headers["content-security-policy"] == CSP
    if caching == "no-cache":  # a file: the very same length; live figures change between two requests
        assert head_headers["content-length"] == headers["content-length"]


def test_page_loads_only_files_of_this_server(miner):
    _, _, body = miner.get("/")
    page = body.decode()
    # No inline script or style: the policy would refuse them.
    assert not re.search(r"<script(?![^>]*\bsrc=)", page)
    assert "<style" not in page and " style=" not in page
    assert set(re.findall(r'(?:src|href)="([^"]+)"', page)) == {
        "/static/icon.svg", "/static/status.css", "/static/chart.js", "/static/status.js", "/metrics",
        "/api/v1/status"}
    # The chart library is Debian's, built in unchanged.
    _, _, chart = miner.get("/static/chart.js")
    assert chart == Path("/usr/share/javascript/chart.js/chart.min.js").read_bytes()


@pytest.mark.parametrize("method, path", [
    ("POST", "/metrics"),
    ("PUT", "/api/v1/status"),
    ("DELETE", "/"),
    ("OPTIONS", "/metrics"),
    ("PATCH", "/static/chart.js"),
    ("TRACE", "/"),
])
def test_other_methods_are_refused_with_allow(miner, method, path):
    status, headers, body = miner.get(path, method)
    assert status == 405
    assert headers["allow"] == "GET, HEAD"
    assert headers["content-security-policy"] == CSP
    assert b"orvo_" not in body


@pytest.mark.parametrize("path", ["/nope", "/metrics/", "/api/v1/status/x", "/static/", "/static/missing.js",
                                  "/METRICS", "/index.html", "/favicon.ico", "/static/../metrics"])
def test_unknown_paths_are_not_found(miner, path):
    # The path is sent exactly as written, dot segments included.
    reply = raw_exchange(miner.port, f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
    assert reply.startswith(b"HTTP/1.1 404 ")
    assert b"\r\nContent-Security-Policy: " in reply and b"orvo_" not in reply


def test_post_to_an_unknown_path_is_not_found(miner):
    status, _, _ = miner.get("/nope", "POST")
    assert status == 404


@pytest.mark.parametrize("name, head, answer", [
    ("header of 64 KiB", b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + b"a" * 65536 + b"\r\n\r\n", b" 431 "),
    ("request line of 64 KiB", b"GET /" + b"a" * 65536 + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", b" 414 "),
    ("2000 headers", b"GET /metrics HTTP/1.1\r\n" + b"X-A: b\r\n" * 2000 + b"\r\n", b" 431 "),
])
def test_oversized_request_heads_are_refused_and_serving_goes_on(miner, name, head, answer):
    reply = raw_exchange(miner.port, head)
    assert reply.split(b"\r\n", 1)[0].startswith(b"HTTP/1.1" + answer), f"{name}: {reply[:200]!r}"
    status, _, body = miner.get("/metrics")
    assert status == 200 and b"orvo_hashes_total" in body


def test_twenty_idle_connections_do_not_stop_a_scrape(miner):
    idle = [socket.create_connection(("127.0.0.1", miner.port), timeout=5) for _ in range(20)]
    try:
        status, _, body = request(miner.port, "GET", "/metrics", timeout=2)
        assert status == 200 and b"orvo_hashes_total" in body
    finally:
        for s in idle:
            s.close()


def test_thousands_of_requests_leave_resident_memory_flat(miner):
    def burst(count):
        conn = http.client.HTTPConnection("127.0.0.1", miner.port, timeout=5)
        paths = list(ROUTES)
        for i in range(count):
            # Half on one kept-alive connection, half each on a new one.
            if i % 2:
                status, _, _ = request(miner.port, "GET", paths[i % len(paths)])
            else:
                conn.request("GET", paths[i % len(paths)])
                response = conn.getresponse()
                response.read()
                status = response.status
            assert status == 200
        conn.close()

    burst(300)  # the allocator's pools reach their working size
    before = resident_kib(miner.proc.pid)
    burst(3000)
    after = resident_kib(miner.proc.pid)
    print(f"resident memory: {before} KiB before 3000 requests, {after} KiB after")
    # Loose: a leak of even 1 KiB a request would show as 3 MiB.
    assert after - before < 1024


# -- its figures, read by Prometheus's own tools -----------------------------------------------------


def test_metrics_pass_promtool(miner):
    promtool = require_tool("/usr/bin/promtool", "prometheus")
    checked = subprocess.run([promtool, "check", "metrics"], input=miner.metrics(), capture_output=True,
                             text=True, timeout=30)
    assert (checked.returncode, checked.stdout, checked.stderr) == (0, "", "")


def test_metrics_parse_with_the_prometheus_client(reported):
    parser = require_module("prometheus_client.parser", "python3-prometheus-client")
    families = {f.name: f for f in parser.text_string_to_metric_families(reported.metrics())}
    # The client names a counter's family without its _total.
    expected = {
        "orvo_hashes": "counter", "orvo_worker_hashes": "counter", "orvo_hash_rate": "gauge",
        "orvo_solutions": "counter", "orvo_solutions_in_flight": "gauge", "orvo_solutions_waiting": "gauge",
        "orvo_reward_vlt": "counter", "orvo_block_height": "gauge",
        "orvo_work_unit_timestamp_seconds": "gauge", "orvo_node_requests": "counter", "orvo_node_up": "gauge",
        "orvo_event_stream_connected": "gauge", "orvo_workers": "gauge", "orvo_build_info": "gauge",
        "process_cpu_seconds": "counter", "process_resident_memory_bytes": "gauge",
        "process_virtual_memory_bytes": "gauge", "process_open_fds": "gauge", "process_max_fds": "gauge",
        "process_start_time_seconds": "gauge",
        "orvo_expected_solution_time_seconds": "gauge", "orvo_expected_solutions": "counter",
        "orvo_solutions_credited": "counter", "orvo_solutions_credited_after_giving_up": "counter",
        "orvo_solutions_not_credited": "gauge",
    }
    assert {name: f.type for name, f in families.items()} == expected

    def values(family):
        return {tuple(sorted(s.labels.items())): s.value for s in families[family].samples}

    workers = values("orvo_worker_hashes")
    assert list(workers) == [(("worker", "0"),)]
    assert values("orvo_hashes")[()] == sum(workers.values()) > 0
    assert values("orvo_hash_rate")[()] > 0
    assert values("orvo_workers")[()] == 1
    assert set(values("orvo_solutions")) == {(("outcome", o),) for o in (
        "found", "accepted", "rejected", "failed", "not_submitted", "unanswered")}
    assert set(values("orvo_node_requests")) == {
        (("outcome", o), ("request", r)) for o in ("success", "failure")
        for r in ("sync_status", "challenge", "submit")}
    [(labels, one)] = values("orvo_build_info").items()
    assert one == 1 and dict(labels)["version"] == "1.0.0"
    assert dict(labels)["kernel"] in {"avx512", "avx2", "sse41", "portable"}
    now = time.time()
    assert now - 60 < values("process_start_time_seconds")[()] <= now
    assert values("process_resident_memory_bytes")[()] > 1 << 20
    assert 0 < values("process_open_fds")[()] < values("process_max_fds")[()]


def test_figures_match_what_the_node_saw(reported):
    """Accepted solutions and their reward are what the node credited; every refusal counts as rejected,
    the forced one and any the node made itself (a solution for a block just solved is stale); the
    requests, the block, the node and the stream are as the node saw them."""
    miner, node = reported, reported.node
    node.wait_for_submissions(2, accepted=True, timeout=30)
    node.fault("submit", "reply", status=409, json={"success": False, "error": "stale"}, times=1)

    def settled():
        # The node's count and ours, read in between two equal readings of ours.
        first = samples(miner.metrics())
        state = node.state()
        second = samples(miner.metrics())
        keys = ('orvo_solutions_total{outcome="accepted"}', 'orvo_solutions_total{outcome="rejected"}',
                "orvo_reward_vlt_total")
        if [first[k] for k in keys] != [second[k] for k in keys]:
            return None
        ours = [s for s in state["submissions"] if s.get("miner_address") == WALLET]
        credited = [s for s in ours if s["accepted"]]
        refused = [s for s in ours if s.get("status") is not None and not 200 <= s["status"] < 300]
        if not any(s.get("fault") == "reply" for s in refused):
            return None
        if (second[keys[0]], second[keys[1]]) != (len(credited), len(refused)):
            return None
        return second, state, credited

    figures, state, credited = wait_until(settled, 30, "the miner's counts agreeing with the node's")
    assert figures["orvo_reward_vlt_total"] == REWARD * len(credited)
    handled = sum(figures[f'orvo_solutions_total{{outcome="{o}"}}'] for o in (
        "accepted", "rejected", "failed", "not_submitted", "unanswered"))
    assert figures['orvo_solutions_total{outcome="found"}'] >= handled
    # Each answer was a request that succeeded (a solution whose block was over failed without one).
    answered = sum(figures[f'orvo_solutions_total{{outcome="{o}"}}'] for o in ("accepted", "rejected"))
    assert figures['orvo_node_requests_total{request="submit",outcome="success"}'] >= answered
    assert figures['orvo_node_requests_total{request="challenge",outcome="success"}'] >= 1
    assert figures['orvo_node_requests_total{request="sync_status",outcome="success"}'] == 1
    assert figures["orvo_node_up"] == 1
    assert figures["orvo_event_stream_connected"] == 1
    assert 1 <= figures["orvo_block_height"] <= state["height"]
    assert time.time() - 60 < figures["orvo_work_unit_timestamp_seconds"] <= time.time()


def test_the_kernel_orvo_kernel_forces_is_the_one_the_status_names(start_devnode, run_miner):
    # The portable kernel is never the measured choice on a processor with SSE4.1: only the forcing
    # makes it the one in use.
    node = start_devnode(difficulty=1_000_000)
    proc = run_miner(*mining_args(node), "--status", "127.0.0.1:0", env={"ORVO_KERNEL": "portable"})
    port = int(proc.wait_for_line(STATUS_LINE).match.group(1))
    status, _, body = request(port, "GET", "/api/v1/status")
    assert status == 200 and json.loads(body)["kernel"] == "portable"
    status, _, body = request(port, "GET", "/metrics")
    assert status == 200 and 'orvo_build_info{version="1.0.0",kernel="portable"} 1' in body.decode()
    proc.assert_no_line("ORVO_KERNEL")


def test_status_json_has_the_history_and_the_last_node_error(reported):
    miner, node = reported, reported.node
    node.fault("challenge", "reply", status=503, body="down for a moment", times=1)
    node.new_block()
    document = wait_until(lambda: (d := json.loads(miner.get("/api/v1/status")[2]))["node"]["last_error"] and d,
                          15, "the failed work-unit request in the status")
    assert "503" in document["node"]["last_error"]["message"]
    assert document["node"]["requests"]["challenge"]["failure"] >= 1
    history = document["rate_history"]
    assert len(history) >= 1 and all(len(point) == 2 for point in history)
    assert [t for t, _ in history] == sorted(t for t, _ in history)
    assert history[-1][1] == document["hash_rate"]
    assert document["hashes_total"] == sum(document["worker_hashes"])
    assert document["version"] == "1.0.0" and document["workers"] == 1


@contextlib.contextmanager
def running_prometheus(tmp_path, config):
    """A real Prometheus server with `config` (a dict: JSON is YAML) on a free loopback port; yields a
    function that reads one of its API paths, or None while it is not listening yet."""
    prometheus = require_tool("/usr/bin/prometheus", "prometheus")
    port = unused_port()
    config_file = tmp_path / "prometheus.yml"
    config_file.write_text(json.dumps(config))
    server = Process([prometheus, f"--config.file={config_file}", f"--storage.tsdb.path={tmp_path / 'data'}",
                      f"--web.listen-address=127.0.0.1:{port}", "--log.level=warn"],
                     env=controlled_env(), name="prometheus")

    def api(path):
        try:
            with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(
                    f"http://127.0.0.1:{port}/api/v1/{path}", timeout=5) as reply:
                return json.load(reply)["data"]
        except OSError:
            return None  # not listening yet

    try:
        yield api
    finally:
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(10)
        except AssertionError:
            pass
        server.kill()
        print(server.output_tail())


def prometheus_query(api, expression):
    data = api("query?" + urllib.parse.urlencode({"query": expression}))
    return data["result"] if data is not None else []


def test_prometheus_scrapes_the_miner_and_loads_the_alerts(reported, tmp_path):
    config = {
        "global": {"scrape_interval": "1s", "evaluation_interval": "1s"},
        "rule_files": [str(ALERT_RULES)],
        "scrape_configs": [{"job_name": "orvo-miner",
                            "static_configs": [{"targets": [f"127.0.0.1:{reported.port}"]}]}],
    }
    with running_prometheus(tmp_path, config) as api:
        def query(expression):
            return prometheus_query(api, expression)

        [up] = wait_until(lambda: query('up{job="orvo-miner"} == 1'), 30, "Prometheus seeing the miner up")
        assert up["metric"]["instance"] == f"127.0.0.1:{reported.port}"
        [rate] = wait_until(lambda: query("rate(orvo_hashes_total[10s]) > 0"), 30,
                            "Prometheus seeing the hash counter grow")
        assert float(rate["value"][1]) > 0

        def rules():
            data = api("rules")
            if data is None:
                return None
            health = {r["name"]: r["health"] for g in data["groups"] for r in g["rules"]}
            return health if "unknown" not in health.values() else None

        # Every rule evaluated without error against the miner's real series.
        assert wait_until(rules, 15, "the alert rules evaluated") == {
            "OrvoMinerDown": "ok", "OrvoMinerHashRateHalved": "ok", "OrvoMinerNoSolutionAccepted": "ok",
            "OrvoMinerHighStaleShare": "ok", "OrvoMinerHighLostShare": "ok", "OrvoMinerSolutionsUnaccepted": "ok",
            "OrvoMinerRewardNotAnnounced": "ok", "OrvoMinerLuckFarBelowExpected": "ok"}


def test_prometheus_scrapes_a_miner_behind_a_password_over_tls(start_devnode, tls_ca, tmp_path):
    """The LAN form: basic authentication with the password in a file on both sides, over HTTPS. Prometheus
    with the password sees the miner up; with another, down; a client without one gets 401."""
    node = start_devnode("--difficulty", 10 ** 15)
    password = tmp_path / "status.password"
    password.write_text("correct horse\n")
    wrong = tmp_path / "wrong.password"
    wrong.write_text("battery staple\n")
    binary = require_binary(MINER_PATH, "ORVO_MINER")
    miner = Process([binary, *mining_args(node), "--status", "127.0.0.1:0", "--status-user", "prom",
                     "--status-password-file", password, "--status-tls-cert", tls_ca.cert,
                     "--status-tls-key", tls_ca.key], env=controlled_env(), name="orvo-miner")
    try:
        status_port = int(miner.wait_for_line(r"^📊 Status on https://127\.0\.0\.1:(\d+)/$").match.group(1))
        context = ssl.create_default_context(cafile=str(tls_ca.ca))
        for authorization, expected in [(None, 401), ("prom:correct horse", 200), ("prom:battery staple", 401)]:
            conn = http.client.HTTPSConnection("127.0.0.1", status_port, timeout=5, context=context)
            headers = {"Authorization": "Basic " + base64.b64encode(authorization.encode()).decode()} \
                if authorization else {}
            conn.request("GET", "/metrics", headers=headers)
            reply = conn.getresponse()
            body = reply.read().decode()
            conn.close()
            assert reply.status == expected, authorization
            assert ("orvo_hashes_total" in body) == (expected == 200)

        def job(name, password_file):
            return {"job_name": name, "scheme": "https", "tls_config": {"ca_file": str(tls_ca.ca)},
                    "basic_auth": {"username": "prom", "password_file": str(password_file)},
                    "static_configs": [{"targets": [f"127.0.0.1:{status_port}"]}]}

        config = {
            "global": {"scrape_interval": "1s"},
            "scrape_configs": [job("orvo-miner", password), job("wrong-password", wrong)],
        }
        with running_prometheus(tmp_path, config) as api:
            def query(expression):
                return prometheus_query(api, expression)

            wait_until(lambda: query('up{job="orvo-miner"} == 1'), 30, "Prometheus seeing the miner up")
            wait_until(lambda: query('up{job="wrong-password"} == 0'), 30,
                       "Prometheus refused with the wrong password")
            wait_until(lambda: query('orvo_workers{job="orvo-miner"}'), 30, "the miner's series in Prometheus")
            assert query('orvo_workers{job="wrong-password"}') == []
    finally:
        miner.interrupt()
        try:
            miner.wait(10)
        except AssertionError:
            pass
        miner.kill()


def test_alert_rules_pass_promtool():
    promtool = require_tool("/usr/bin/promtool", "prometheus")
    checked = subprocess.run([promtool, "check", "rules", ALERT_RULES], capture_output=True, text=True,
                             timeout=30)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    assert "SUCCESS: 8 rules found" in checked.stdout
    tested = subprocess.run([promtool, "test", "rules", ALERT_TESTS], capture_output=True, text=True,
                            timeout=60)
    assert tested.returncode == 0, tested.stdout + tested.stderr


# -- the page, in a real browser ------------------------------------------------------------------


# Chromium will not start as root with its sandbox (as in CI); anyone else keeps it.
CHROMIUM_FLAGS = ["--headless", *(["--no-sandbox"] if os.geteuid() == 0 else []), "--disable-gpu",
                  "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--no-proxy-server", "--window-size=1280,1000"]

# Installed before the page's own scripts run: every policy violation the page causes is kept.
RECORD_VIOLATIONS = """
window.__violations = [];
document.addEventListener('securitypolicyviolation', (e) => {
  window.__violations.push(e.violatedDirective + ' ' + e.blockedURI);
});
"""

# The chart's points as drawn: their count, and whether the canvas holds colour where the newest is.
CHART_POINTS = """
const canvas = document.getElementById('chart');
const chart = window.Chart && Chart.getChart(canvas);
if (!chart) return null;
const points = chart.getDatasetMeta(0).data;
if (points.length === 0) return {count: 0, painted: false};
const last = points[points.length - 1];
const scale = canvas.width / canvas.clientWidth;
const pixel = canvas.getContext('2d').getImageData(Math.round(last.x * scale), Math.round(last.y * scale), 1, 1).data;
return {count: points.length, painted: pixel[3] > 0};
"""


@pytest.fixture
def browser(tmp_path):
    # chromedriver listens on localhost: without the name it gives up after 30 s with "Can not connect to
    # the Service".
    if not localhost_resolves():
        pytest.skip(LOCALHOST_UNRESOLVED)
    webdriver = require_module("selenium.webdriver", "python3-selenium")
    chrome_service = require_module("selenium.webdriver.chrome.service", "python3-selenium")
    chromium = require_tool("/usr/bin/chromium", "chromium")
    driver_path = require_tool("/usr/bin/chromedriver", "chromium-driver")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in CHROMIUM_FLAGS + [f"--user-data-dir={tmp_path / 'profile'}"]:
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = chrome_service.Service(executable_path=driver_path, env=controlled_env())
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_page_load_timeout(20)
    try:
        yield driver
    finally:
        driver.quit()


def test_page_in_chromium_shows_the_rate_and_draws_the_chart(reported, browser):
    from selenium.webdriver.support.ui import WebDriverWait

    browser.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": RECORD_VIOLATIONS})
    browser.get(f"http://127.0.0.1:{reported.port}/")
    wait = WebDriverWait(browser, 20)
    rate = wait.until(lambda d: re.fullmatch(r"\d+(\.\d\d)? (H|kH|MH|GH)/s",
                                             d.find_element("id", "rate").text) and d.find_element("id", "rate").text)
    points = wait.until(lambda d: (p := d.execute_script(CHART_POINTS)) and p["count"] > 0 and p)
    assert points["painted"], "the newest point's pixel is blank"
    assert browser.find_element("id", "connection").text == "live"
    assert browser.find_element("id", "node").text == "answering"
    assert browser.find_element("id", "workers").text == "1"
    assert browser.find_element("id", "block").text.startswith("#")
    print(f"page: {rate}, {points['count']} points")

    errors = [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]
    assert errors == []
    assert browser.execute_script("return window.__violations") == []

    # The policy holds and both checks above see a breach: an inline style is refused and reported.
    browser.execute_script(
        "const s = document.createElement('style'); s.textContent = 'body {}'; document.head.appendChild(s);")
    violations = WebDriverWait(browser, 5).until(lambda d: d.execute_script("return window.__violations"))
    assert violations[0].startswith("style-src")
    assert any("Content Security Policy" in e["message"] for e in browser.get_log("browser"))


# -- start and stop ---------------------------------------------------------------------------------


def run_once(*args, timeout=60):
    binary = require_binary(MINER_PATH, "ORVO_MINER")
    return subprocess.run([str(binary), *map(str, args)], capture_output=True, text=True, timeout=timeout,
                          env=controlled_env(), stdin=subprocess.DEVNULL)


@pytest.fixture
def port_in_use():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        yield s.getsockname()[1]


def test_an_address_that_cannot_be_served_ends_with_status_3_before_any_worker(port_in_use):
    for address, reason in [(f"127.0.0.1:{port_in_use}", "Address already in use"),
                            ("192.0.2.1:9777", "Cannot assign requested address")]:
        # No node is needed: the run ends before anything asks one.
        done = run_once("--mode", "solo", "--wallet", WALLET, "--server", f"http://127.0.0.1:{unused_port()}",
                        "--status", address)
        assert done.returncode == 3, done.stdout + done.stderr
        lines = [re.sub(r"^\S+ +\w+ orvo_miner: ", "", line) for line in done.stdout.splitlines()]
        assert lines[-1] == f"❌ Cannot serve status on {address}: {reason}"
        assert not any("Starting" in line and "threads" in line for line in lines)


@pytest.mark.parametrize("address", ["127.0.0.1", "127.0.0.1:", ":9777", "127.0.0.1:65536", "::1:9777",
                                     "example.org:80", "[127.0.0.1]:80", ""])
def test_a_malformed_address_is_a_usage_error(address):
    done = run_once("--mode", "solo", "--wallet", WALLET, "--status", address)
    assert done.returncode == 2
    assert done.stdout == ""
    assert f"invalid value '{address}' for --status" in done.stderr


def test_benchmark_mode_ignores_status(port_in_use):
    done = run_once("--duration", "1", "--threads", "1", "--status", f"127.0.0.1:{port_in_use}")
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Status on" not in done.stdout and "Cannot serve status" not in done.stdout


def test_stop_closes_the_server_with_clients_connected_and_warns_once_off_loopback(start_devnode, run_miner):
    node = start_devnode()
    proc = run_miner(*mining_args(node), "--status", "0.0.0.0:0")
    status = proc.wait_for_line(r"^📊 Status on http://0\.0\.0\.0:(\d+)/$")
    port = int(status.match.group(1))
    proc.wait_for_line(rf"^⚠️  The status on http://0\.0\.0\.0:{port}/ can be read from other machines$")
    # Before the workers: the status line comes before the line that starts them.
    assert status.index < proc.wait_for_line(r"^🔥 Starting 1 CPU mining threads$").index
    proc.wait_for_line(r"^📋 Thread 0 fetched challenge")
    idle = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(20)]
    half = socket.create_connection(("127.0.0.1", port), timeout=5)
    half.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n")
    try:
        started = time.monotonic()
        proc.interrupt()
        assert proc.wait(STOP_TIMEOUT) == 0
        print(f"stopped in {time.monotonic() - started:.2f} s")
        proc.wait_for_line(r"^👋 Veltrane miner stopped")
        assert len(proc.find_lines(r"can be read from other machines")) == 1
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=5).close()
    finally:
        for s in idle + [half]:
            s.close()


# Every card whose content is wider than the card itself, with both widths: a table or a text that
# runs past the card's edge is cut or scrolls.
OVERFLOWING_CARDS = """
return [...document.querySelectorAll('.card')]
  .filter((card) => card.scrollWidth > card.clientWidth)
  .map((card) => card.querySelector('h2').textContent + ': ' + card.scrollWidth + ' > ' + card.clientWidth);
"""


def test_page_at_1280_px_fits_every_card_with_a_long_error_and_the_outlook(browser):
    from selenium.webdriver.support.ui import WebDriverWait

    node = DevNode(["--difficulty", 1_000_000_000])
    try:
        miner = Miner(node)
        try:
            miner.proc.wait_for_line(r"^📋 Thread 0 fetched challenge")
            # A refresh the node refuses: the server table gets its last error.
            node.fault("challenge", kind="reply", status=503, json={"success": False, "error": "busy"}, times=1)
            node.new_block()
            wait_until(lambda: miner.get("/api/v1/status")[2] and
                       json.loads(miner.get("/api/v1/status")[2])["node"]["servers"][0]["last_error"],
                       15, "the refused refresh in the server's last error")
            miner.proc.wait_for_line(MONITOR_LINE, timeout=15)
            browser.get(f"http://127.0.0.1:{miner.port}/")
            wait = WebDriverWait(browser, 20)
            expected = wait.until(lambda d: d.find_element("id", "expected-time").text.startswith("about ")
                                  and d.find_element("id", "expected-time").text)
            assert re.fullmatch(r"about \d+ min \d+ s at \d+\.\d\d MH/s", expected), expected
            wait.until(lambda d: "503" in d.find_element("id", "server-rows").text)
            assert browser.find_element("id", "expected-hashes").text == "1.00 × 10^9"
            assert "credited" in browser.find_element("id", "credit-rows").text
            assert browser.execute_script("return window.innerWidth") == 1280
            assert browser.execute_script(OVERFLOWING_CARDS) == []
        finally:
            miner.proc.kill()
            print(miner.proc.output_tail())
    finally:
        node.stop()
