# SPDX-License-Identifier: Apache-2.0
"""Secrets out of sight and a wire no one else can use: where the servers' credentials come from and
where they never show, redirects that would leave HTTPS, a certificate file that is the only trust, and
curl's own error text kept inert."""

import base64
import http.client
import http.server
import json
import shutil
import ssl
import subprocess
import threading

import pytest

from conftest import WALLET, make_test_ca, mining_args

HARD = 10 ** 15
USER = "alice"
FIRST_WORK = r"^📋 Thread 0 fetched challenge: block #1, reward: 50 VLT$"
STATUS_LINE = r"^📊 Status on http://127\.0\.0\.1:(\d+)/$"
CREDENTIALS_WARNING = ("⚠️  Every user of this machine can read the password in --server on the command "
                       "line (ps, /proc): give it in a netrc file instead (--netrc-file)")


def status_document(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        conn.request("GET", "/api/v1/status")
        reply = conn.getresponse()
        assert reply.status == 200
        return reply.read().decode()
    finally:
        conn.close()


def cmdline(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return f.read().decode()


def ps_line(pid):
    return subprocess.run(["ps", "-ww", "-o", "args=", "-p", str(pid)], capture_output=True, text=True,
                          timeout=10).stdout


@pytest.mark.parametrize("source", ["url", "netrc-file option", "ORVO_NETRC", "service credential",
                                    "empty service credential"])
def test_credentials_reach_the_node_and_show_nowhere(start_devnode, run_miner, tmp_path, source):
    """Each way of giving the node's password: the node gets it on every request, the stream's too, and
    it is in neither the log nor the status; given in a file, not on the command line either."""
    secret = f"S3cretPW-{source.replace(' ', '-')}"
    node = start_devnode(difficulty=HARD)
    netrc = tmp_path / "credentials" / "netrc"
    netrc.parent.mkdir()
    # Another machine's entry first: the host decides, as it does for curl.
    netrc.write_text(f"machine 192.0.2.1 login bob password not-this-one\n"
                     f"machine 127.0.0.1 login {USER} password {secret}\n")
    if source.startswith("empty"):
        netrc.write_text("")  # as the package installs it: no credentials, and no harm
    server, args, env = node.url, [], {}
    if source == "url":
        server = node.url.replace("http://", f"http://{USER}:{secret}@")
    elif source == "netrc-file option":
        args = ["--netrc-file", str(netrc)]
    elif source == "ORVO_NETRC":
        env = {"ORVO_NETRC": str(netrc)}
    else:
        env = {"CREDENTIALS_DIRECTORY": str(netrc.parent)}
    miner = run_miner(*mining_args(node, server=server), *args, "--status", "127.0.0.1:0", env=env)
    port = int(miner.wait_for_line(STATUS_LINE).match.group(1))
    miner.wait_for_line(FIRST_WORK)
    node.wait_for(lambda state: state["streams_open"] == 1, what="the event stream")
    on_command_line = cmdline(miner.pid).count(secret)
    in_ps = ps_line(miner.pid).count(secret)
    document = status_document(port)
    miner.interrupt()
    assert miner.wait(10) == 0
    print(f"{source}: the secret {on_command_line} times in /proc/PID/cmdline, {in_ps} in ps")

    expected = None if source.startswith("empty") else \
        "Basic " + base64.b64encode(f"{USER}:{secret}".encode()).decode()
    log = node.state()["log"]
    assert {entry["path"] for entry in log} >= {"status", "challenge", "events"}
    assert [entry["path"] for entry in log if entry["headers"].get("authorization") != expected] == []
    assert secret not in document
    assert not any(secret in line for line in miner.lines + miner.err_lines)
    if source == "url":
        assert on_command_line == 1 and in_ps == 1
        assert miner.find_lines(CREDENTIALS_WARNING, exact=True) != []
    else:
        assert on_command_line == 0 and in_ps == 0
        miner.assert_no_line(CREDENTIALS_WARNING, exact=True)


@pytest.mark.parametrize("url, warned", [
    ("http://192.0.2.1:9", True),  # TEST-NET-1: never answers, and is never this machine
    ("http://user:pw@198.51.100.7:8080/", True),
    ("https://192.0.2.1:9", False),
    ("http://127.0.0.2:9", False),
    ("http://localhost:9", False),
    ("http://[::1]:9", False),
])
def test_plain_http_to_another_machine_is_named_once_at_start(run_miner, url, warned):
    miner = run_miner("--mode", "solo", "--wallet", WALLET, "--server", url, "--threads", "1",
                      "--intensity", "1")
    miner.wait_for_line(r"^🌐 Connecting to server: ")
    shown = url.replace("user:pw@", "***@")
    warning = (f"⚠️  {shown} is plain HTTP to another machine: anyone on the network path can read the "
               "work and take the rewards (use https://)")
    if warned:
        miner.wait_for_line(warning, exact=True)
    miner.interrupt()
    assert miner.wait(15) == 0
    assert len(miner.find_lines(r"is plain HTTP to another machine")) == (1 if warned else 0)


class Redirector:
    """An https server that answers every request with 307 to the same path at `target`."""

    def __init__(self, tls, target):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(307)
                self.send_header("Location", target + self.path)
                self.send_header("Content-Length", "0")
                self.end_headers()

            do_POST = do_GET

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(tls.cert, tls.key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.url = f"https://localhost:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_https_is_redirected_only_to_https(start_devnode, run_miner, tls_ca, scheme):
    """Work, the stream and solutions that went out encrypted never go on in the clear; a redirect that
    stays on https is followed as before."""
    node = start_devnode(difficulty=HARD, tls=tls_ca if scheme == "https" else None)
    redirector = Redirector(tls_ca, node.url)
    try:
        miner = run_miner(*mining_args(node, server=redirector.url), "--status", "127.0.0.1:0",
                          env={"SSL_CERT_FILE": tls_ca.ca})
        port = int(miner.wait_for_line(STATUS_LINE).match.group(1))
        if scheme == "https":
            miner.wait_for_line(FIRST_WORK)
            node.wait_for(lambda state: state["streams_open"] == 1, what="the event stream")
        else:
            refused = miner.wait_for_line(r"^❌ Thread 0 failed to fetch initial challenge: error sending request "
                                          rf"for url \({redirector.url}/api/v1/mining/challenge\): "
                                          r"Protocol \"http\" (not supported|disabled)")
            print(refused.raw)
            document = json.loads(status_document(port))
            assert "Protocol \"http\"" in document["node"]["last_error"]["message"]
        miner.interrupt()
        assert miner.wait(10) == 0
    finally:
        redirector.close()
    if scheme == "http":
        assert node.state()["log"] == [], "a request went out in the clear"


def store_with(tmp_path, ca):
    """A directory of trusted certificates as the system keeps them (hashed names), holding `ca`."""
    store = tmp_path / "store"
    store.mkdir()
    if ca is not None:
        shutil.copy(ca, store / "test-ca.pem")
    subprocess.run(["openssl", "rehash", str(store)], check=True, capture_output=True, timeout=30)
    return store


def in_own_store(store):
    """An argv prefix that runs a program with `store` mounted over the system's certificate directory,
    in a mount namespace of its own (nothing of the machine's changes)."""
    probe = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "true"], capture_output=True,
                           timeout=10)
    if probe.returncode != 0:
        pytest.skip(f"no unprivileged mount namespace here: {probe.stderr.decode().strip()}")
    return ["unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
            'mount --bind "$0" /etc/ssl/certs && exec "$@"', str(store)]


@pytest.mark.parametrize("trust, accepted", [
    # The node's CA is in the system's directory, the file names another: the file alone counts.
    ({"--ca-file": "other"}, False),
    ({"SSL_CERT_FILE": "other"}, False),
    # The file holds the node's CA, the directory nothing of it.
    ({"--ca-file": "node"}, True),
    ({"SSL_CERT_FILE": "node"}, True),
    # The option wins over the variable.
    ({"--ca-file": "node", "SSL_CERT_FILE": "other"}, True),
    ({"--ca-file": "other", "SSL_CERT_FILE": "node"}, False),
])
def test_a_certificate_file_replaces_the_system_store(start_devnode, run_miner, tls_ca, tmp_path, trust,
                                                      accepted):
    node = start_devnode(difficulty=HARD, tls=tls_ca)
    files = {"node": tls_ca.ca}
    if "other" in trust.values():
        (tmp_path / "other-ca").mkdir()
        # Under a name of its own: OpenSSL looks no further than the first CA of the issuer's name.
        files["other"] = make_test_ca(tmp_path / "other-ca", name="another test CA").ca
    # Refused: the system's directory trusts the node, so only the file can refuse it. Accepted: the
    # directory trusts nothing, so only the file can accept it.
    store = store_with(tmp_path, None if accepted else tls_ca.ca)
    args = ["--ca-file", str(files[trust["--ca-file"]])] if "--ca-file" in trust else []
    env = {"SSL_CERT_FILE": str(files[trust["SSL_CERT_FILE"]])} if "SSL_CERT_FILE" in trust else {}
    miner = run_miner(*mining_args(node), *args, "--status", "127.0.0.1:0", env=env,
                      prefix=in_own_store(store))
    port = int(miner.wait_for_line(STATUS_LINE).match.group(1))
    if accepted:
        miner.wait_for_line(FIRST_WORK)
    else:
        miner.wait_for_line(f"❌ Thread 0 failed to fetch initial challenge: error sending request for url "
                            f"({node.url}/api/v1/mining/challenge)", exact=True)
        reason = "SSL certificate problem: unable to get local issuer certificate"
        miner.wait_for_line(f"⚠️  Why {node.url} could not be reached: {reason}", exact=True)
        document = json.loads(status_document(port))
        assert document["node"]["last_error"]["message"] == (
            f"error sending request for url ({node.url}/api/v1/mining/challenge): {reason}")
    miner.interrupt()
    assert miner.wait(10) == 0
    assert node.state()["requests"]["challenge"] == (1 if accepted else 0)
    if not accepted:
        # Once per kind of failure, however often the workers try.
        assert len(miner.find_lines(r"could not be reached: SSL certificate problem")) == 1


def forged_certificate(directory, ca):
    """A certificate of `ca` whose only name is a common name that clears the screen, ends the line and
    writes a log line of its own, with a bidirectional control; no host matches it."""
    files = type(ca)(directory)
    files.ca = ca.ca
    common_name = "evil\x1b[2J\r\nFAKE LOG LINE \u202eRTL"
    steps = [
        ["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         files.key, "-out", files.dir / "server.csr", "-utf8", "-subj", f"/CN={common_name}"],
        ["openssl", "x509", "-req", "-in", files.dir / "server.csr", "-CA", ca.ca, "-CAkey", ca.ca_key,
         "-CAcreateserial", "-out", files.cert, "-days", "2"],
    ]
    for argv in steps:
        subprocess.run([str(a) for a in argv], check=True, capture_output=True, timeout=30)
    return files


def test_curls_error_text_quoting_the_certificate_is_inert(start_devnode, run_miner, tls_ca, tmp_path):
    """curl quotes the certificate's name in its reason; on the stream's line, in the reason's line and in
    the status it is escaped, so it forges no line and turns no text around."""
    node = start_devnode(difficulty=HARD, tls=forged_certificate(tmp_path, tls_ca))
    miner = run_miner(*mining_args(node), "--status", "127.0.0.1:0", env={"SSL_CERT_FILE": tls_ca.ca})
    port = int(miner.wait_for_line(STATUS_LINE).match.group(1))
    shown = r"evil\x1b[2J\r\nFAKE LOG LINE \u202eRTL"
    reason = (f"SSL: certificate subject name '{shown}' does not match target host name '127.0.0.1'")
    miner.wait_for_line(f"SSE stream error: {reason}", exact=True)
    miner.wait_for_line(f"⚠️  Why {node.url} could not be reached: {reason}", exact=True)
    document = json.loads(status_document(port))
    assert document["node"]["last_error"]["message"].endswith(f": {reason}")
    miner.interrupt()
    assert miner.wait(10) == 0
    for raw in miner.lines + miner.err_lines:
        assert "\x1b" not in raw and "\r" not in raw and "\u202e" not in raw, raw
        assert not raw.startswith("FAKE LOG LINE"), raw


def test_a_backups_tls_failure_keeps_its_reason(start_devnode, run_miner, tls_ca):
    """The backup is probed in the background, with no worker line of its own: its reason is in the status
    and logged once all the same."""
    first = start_devnode(difficulty=HARD)
    first.stop()  # its port now refuses
    backup = start_devnode(difficulty=HARD, tls=tls_ca)  # a CA nothing here trusts
    miner = run_miner("--mode", "solo", "--wallet", WALLET, "--threads", "1", "--intensity", "1",
                      "--server", first.url, "--server", backup.url, "--status", "127.0.0.1:0")
    port = int(miner.wait_for_line(STATUS_LINE).match.group(1))
    reason = "SSL certificate problem: unable to get local issuer certificate"
    miner.wait_for_line(f"⚠️  Why {backup.url} could not be reached: {reason}", exact=True, timeout=30)
    servers = json.loads(status_document(port))["node"]["servers"]
    assert servers[1]["url"] == backup.url
    assert servers[1]["last_error"]["message"].endswith(f": {reason}"), servers[1]
    # The refused first node's reason is there too.
    assert "Failed to connect to 127.0.0.1 port" in servers[0]["last_error"]["message"], servers[0]
    miner.interrupt()
    assert miner.wait(10) == 0
    assert len(miner.find_lines(rf"Why {backup.url} could not be reached")) == 1
