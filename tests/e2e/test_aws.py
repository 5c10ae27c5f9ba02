"""Black-box tests of the AWS layer, EC2 peer discovery and the ECR token
files, driven through aws_driver against a local peer that checks each
request's signature with botocore's signer. Every endpoint, the instance
metadata included, points at loopback."""

import json
import os
import pathlib
import pwd
import stat
import subprocess
import sys
import time

import pytest

from conftest import binary, run

PEER = pathlib.Path(__file__).resolve().parent / "peers" / "aws_peer.py"
PYTHON = "/usr/bin/python3"

SECRETS = ["env-secret-XYZ", "imds-secret-XYZ", "imds-token-XYZ", "sts-secret-XYZ", "sts-token-XYZ",
           "ctr-secret-XYZ", "ctr-token-XYZ", "ecr-password-XYZ", "web-identity-jwt-XYZ", "container-auth-XYZ"]

BASE_SCENARIO = {
    "region": "eu-west-1",
    "keys": {
        "AKIAENVEXAMPLE": {"secret": "env-secret-XYZ"},
        "ASIAIMDSEXAMPLE": {"secret": "imds-secret-XYZ", "token": "imds-token-XYZ"},
        "ASIASTSEXAMPLE": {"secret": "sts-secret-XYZ", "token": "sts-token-XYZ"},
        "ASIACTREXAMPLE": {"secret": "ctr-secret-XYZ", "token": "ctr-token-XYZ"},
    },
    "imds_credentials": {"id": "ASIAIMDSEXAMPLE", "secret": "imds-secret-XYZ", "token": "imds-token-XYZ"},
    "sts_credentials": {"id": "ASIASTSEXAMPLE", "secret": "sts-secret-XYZ", "token": "sts-token-XYZ"},
    "container_credentials": {"id": "ASIACTREXAMPLE", "secret": "ctr-secret-XYZ", "token": "ctr-token-XYZ"},
    "container_token": "container-auth-XYZ",
    "web_identity_token": "web-identity-jwt-XYZ",
    "ecr_password": "ecr-password-XYZ",
    "instances": [],
}


class Peer:
    def __init__(self, tmp, scenario):
        self.log_path = tmp / "peer-requests.jsonl"
        scen = tmp / "scenario.json"
        scen.write_text(json.dumps(scenario))
        self.proc = subprocess.Popen([PYTHON, str(PEER), str(scen), str(self.log_path)],
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("port="), line
        self.url = f"http://127.0.0.1:{int(line.strip()[5:])}"

    def requests(self, kind=None):
        if not self.log_path.exists():
            return []
        rows = [json.loads(l) for l in self.log_path.read_text().splitlines() if l]
        return [r for r in rows if kind is None or r["kind"] == kind]

    def stop(self):
        # A scripted Python peer, not a daemon under test: nothing to check
        # at its exit, and a kill cannot hang on a stuck request.
        self.proc.kill()
        self.proc.wait()


@pytest.fixture
def peer_factory(tmp_path):
    peers = []

    def make(**overrides):
        scenario = json.loads(json.dumps(BASE_SCENARIO))
        scenario.update(overrides)
        p = Peer(tmp_path, scenario)
        peers.append(p)
        return p

    yield make
    for p in peers:
        p.stop()


def clean_env(tmp_path, **extra):
    """The process environment without any AWS setting of the machine, HOME
    in the test's directory, plus extra."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
    env["HOME"] = str(tmp_path)
    env.update(extra)
    return env


def driver(args, env, timeout=60):
    return subprocess.run([str(binary("src", "aws", "driver", "aws_driver"))] + [str(a) for a in args],
                          env=env, timeout=timeout, capture_output=True, text=True)


def discover_until(tmp_path, peer, ec2_requests, args, env, timeout=60):
    """Runs discovery (aws_driver discover DIR stdin ARGS) until the peer has
    recorded at least ec2_requests DescribeInstances calls, then ends its
    standard input and waits for it. A wait on what the peer saw holds on a
    slow machine, where a fixed run time could stop the poll before its
    request arrived."""
    out, err = tmp_path / "driver.out", tmp_path / "driver.err"
    with open(out, "w") as o, open(err, "w") as e:
        proc = subprocess.Popen([str(binary("src", "aws", "driver", "aws_driver")), "discover", str(args[0]), "stdin"]
                                + [str(a) for a in args[1:]], env=env, stdin=subprocess.PIPE, stdout=o, stderr=e)
        try:
            deadline = time.monotonic() + timeout
            while len(peer.requests("ec2")) < ec2_requests and proc.poll() is None and time.monotonic() < deadline:
                time.sleep(0.05)
            proc.stdin.close()
            proc.wait(timeout=timeout)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    r = subprocess.CompletedProcess(proc.args, proc.returncode, out.read_text(), err.read_text())
    assert len(peer.requests("ec2")) >= ec2_requests, (peer.requests("ec2"), r.stderr)
    return r


def assert_no_secrets(*texts):
    for t in texts:
        for s in SECRETS:
            assert s not in t, f"secret {s} leaked"


def worker_shared():
    if os.geteuid() != 0:
        return False
    try:
        pwd.getpwnam("brumel")
        return True
    except KeyError:
        return False


def test_discovery_with_instance_role_pages_and_tags(tmp_path, peer_factory):
    instances = [
        {"id": "i-0a", "ip": "10.0.0.10", "tags": {"role": "cache"}},
        {"id": "i-0b", "ip": "10.0.0.11", "tags": {"role": "edge", "cluster": "x"}},
        {"id": "i-0c", "ip": "10.0.0.12", "state": "stopped", "tags": {"role": "cache"}},
        {"id": "i-0d", "ip": "10.0.0.13", "tags": {"role": "db"}},
        {"id": "i-0e", "ip": "", "tags": {"role": "cache"}},
        {"id": "i-0f", "ip": "10.0.0.15", "tags": {"role": "cache"}},
        {"id": "i-10", "ip": "fd00::16", "tags": {"role": "edge"}},
    ]
    peer = peer_factory(instances=instances, page_size=2)
    nodes_dir = tmp_path / "nodes"
    nodes_dir.mkdir()
    (nodes_dir / "aws.conf").write_text("i-old = 10.9.9.9:80\n")
    env = clean_env(tmp_path, AWS_EC2_METADATA_SERVICE_ENDPOINT=peer.url, AWS_ENDPOINT_URL_EC2=peer.url)
    # New's listing and Maintain's first poll, three pages each.
    r = discover_until(tmp_path, peer, 6, [nodes_dir, "--http-port=8080", "--interval-ms=100", "--tag=role=cache,edge"],
                       env)
    assert r.returncode == 0, r.stderr
    text = (nodes_dir / "aws.conf").read_text()
    lines = text.split("\n")
    header_end = lines.index("#")
    assert all(l.startswith("#") for l in lines[:header_end])
    assert lines[header_end + 1:] == [
        "i-0a = 10.0.0.10:8080",
        "i-0b = 10.0.0.11:8080",
        "i-0f = 10.0.0.15:8080",
        "i-10 = [fd00::16]:8080",
        "",
    ]
    assert stat.S_IMODE((nodes_dir / "aws.conf").stat().st_mode) == 0o644

    # IMDSv2: a session token first, then every metadata read carries it.
    imds = peer.requests("imds-token") + peer.requests("imds-get")
    assert peer.requests("imds-token"), "no session token requested"
    assert all(r.get("token_ok", True) for r in imds)
    ec2 = peer.requests("ec2")
    assert ec2 and all(r["signature"] == "ok" for r in ec2), ec2
    assert ec2[0]["filters"] == [["instance-state-name", ["running"]], ["tag:role", ["cache", "edge"]]]
    assert {r["max_results"] for r in ec2} == {"1000"}
    # Pages followed until the end: the first listing asks for "", "2", "4".
    assert [r["next_token"] for r in ec2[:3]] == ["", "2", "4"]
    # Polls kept coming, but the unchanged peer set was written once.
    assert len(ec2) >= 6

    assert "Skipping discovered instance with no private address" in r.stderr
    assert "instance_id=i-0e" in r.stderr
    started = [l for l in r.stderr.splitlines() if "aws_manager: discovery started" in l]
    assert len(started) == 1
    assert "provider=aws" in started[0] and "region=eu-west-1" in started[0]
    assert 'tags="role=cache|edge"' in started[0] and "nodes=4" in started[0] and "interval=100ms" in started[0]
    assert r.stderr.count("aws_manager: nodes changed, writing new configuration file") == 1
    assert_no_secrets(r.stderr, r.stdout, text)


def test_discovery_starts_empty_when_ec2_is_unreachable(tmp_path, port_factory):
    nodes_dir = tmp_path / "nodes"
    nodes_dir.mkdir()
    (nodes_dir / "aws.conf").write_text("i-old = 10.9.9.9:80\n")
    closed = f"http://127.0.0.1:{port_factory()}"
    env = clean_env(tmp_path, AWS_EC2_METADATA_DISABLED="true", AWS_ACCESS_KEY_ID="AKIAENVEXAMPLE",
                    AWS_SECRET_ACCESS_KEY="env-secret-XYZ", AWS_REGION="eu-west-1", AWS_ENDPOINT_URL_EC2=closed)
    r = driver(["discover", nodes_dir, 50, "--https-port=443"], env, timeout=30)
    assert r.returncode == 0, r.stderr
    assert (nodes_dir / "aws.conf").read_bytes() == b""
    assert "aws_manager: initial node discovery failed, starting with an empty cluster" in r.stderr
    assert "error fetching instances: failed to get next page for instance description:" in r.stderr
    assert "tags=\"<any running instance>\"" in r.stderr
    assert_no_secrets(r.stderr)


def test_discovery_refuses_a_wrong_signature(tmp_path, peer_factory):
    peer = peer_factory(instances=[{"id": "i-1", "ip": "10.0.0.1"}])
    nodes_dir = tmp_path / "nodes"
    nodes_dir.mkdir()
    env = clean_env(tmp_path, AWS_EC2_METADATA_DISABLED="true", AWS_ACCESS_KEY_ID="AKIAENVEXAMPLE",
                    AWS_SECRET_ACCESS_KEY="not-the-secret", AWS_REGION="eu-west-1", AWS_ENDPOINT_URL_EC2=peer.url)
    # New's listing and Maintain's first poll.
    r = discover_until(tmp_path, peer, 2, [nodes_dir], env)
    assert r.returncode == 0, r.stderr
    assert (nodes_dir / "aws.conf").read_bytes() == b""
    assert "StatusCode: 403" in r.stderr and "AuthFailure: signature does not match" in r.stderr
    # Stopped once the poll's request arrived, long before the next poll:
    # each asked once, as a 403 is not retried.
    assert len(peer.requests("ec2")) == 2, peer.requests("ec2")
    assert "not-the-secret" not in r.stderr


@pytest.mark.parametrize("source", ["environment", "shared-files", "web-identity", "container"])
def test_ecr_token_files_from_each_credential_source(tmp_path, peer_factory, source):
    peer = peer_factory(regions=["eu-west-1", "us-east-2"])
    env = clean_env(tmp_path, AWS_EC2_METADATA_DISABLED="true", AWS_ENDPOINT_URL_ECR=peer.url,
                    AWS_ENDPOINT_URL_STS=peer.url)
    if source == "environment":
        env.update(AWS_ACCESS_KEY_ID="AKIAENVEXAMPLE", AWS_SECRET_ACCESS_KEY="env-secret-XYZ")
    elif source == "shared-files":
        (tmp_path / ".aws").mkdir()
        (tmp_path / ".aws" / "credentials").write_text(
            "[cache]\naws_access_key_id = AKIAENVEXAMPLE\naws_secret_access_key = env-secret-XYZ\n")
        env["AWS_PROFILE"] = "cache"
    elif source == "web-identity":
        tok = tmp_path / "jwt"
        tok.write_text("web-identity-jwt-XYZ\n")
        env.update(AWS_WEB_IDENTITY_TOKEN_FILE=str(tok), AWS_ROLE_ARN="arn:aws:iam::123456789012:role/cache")
    else:
        tok = tmp_path / "ctr-token"
        tok.write_text("container-auth-XYZ")
        env.update(AWS_CONTAINER_CREDENTIALS_FULL_URI=peer.url + "/container-credentials",
                   AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE=str(tok))
    token_dir = tmp_path / "work" / "ecr"
    token_dir.mkdir(parents=True)
    (token_dir / "stale").write_text("from an earlier run")
    r = driver(["ecr", token_dir, "eu-west-1", "us-east-2", "eu-west-1"], env)
    assert r.returncode == 0, r.stderr
    assert sorted(p.name for p in token_dir.iterdir()) == ["eu-west-1", "us-east-2"]
    for region in ("eu-west-1", "us-east-2"):
        f = token_dir / region
        assert f.read_bytes() == b"ecr-password-XYZ"
        st = f.stat()
        if worker_shared():
            assert stat.S_IMODE(st.st_mode) == 0o640 and st.st_uid == 0
            assert st.st_gid == pwd.getpwnam("brumel").pw_gid
        else:
            assert stat.S_IMODE(st.st_mode) == 0o600 and st.st_uid == os.geteuid()
    ecr = peer.requests("ecr")
    assert len(ecr) == 2 and all(e["signature"] == "ok" for e in ecr), ecr
    assert all(e["body"] == "{}" and e["content_type"] == "application/x-amz-json-1.1" for e in ecr)
    if source == "web-identity":
        sts = peer.requests("sts")
        assert sts and sts[0]["token_ok"] and not sts[0]["signed"]
        assert sts[0]["role_arn"] == "arn:aws:iam::123456789012:role/cache"
        assert len(sts) == len(ecr)  # each mint loads the configuration afresh
    if source == "container":
        assert peer.requests("container") and all(c["token_ok"] for c in peer.requests("container"))
    assert r.stderr.count("renewed ECR token") == 2
    assert_no_secrets(r.stderr, r.stdout)


def test_ecr_refused_mint_leaves_no_file(tmp_path, peer_factory):
    peer = peer_factory()
    env = clean_env(tmp_path, AWS_EC2_METADATA_DISABLED="true", AWS_ENDPOINT_URL_ECR=peer.url,
                    AWS_ACCESS_KEY_ID="AKIAENVEXAMPLE", AWS_SECRET_ACCESS_KEY="wrong-secret")
    token_dir = tmp_path / "ecr"
    r = driver(["ecr", token_dir, "eu-west-1"], env)
    assert r.returncode == 0, r.stderr
    assert list(token_dir.iterdir()) == []
    line = [l for l in r.stderr.splitlines() if "failed to renew ECR token" in l]
    assert line and "level=ERROR" in line[0] and "region=eu-west-1" in line[0]
    assert "GetAuthorizationToken: operation error ECR: GetAuthorizationToken" in line[0]
    assert "InvalidSignatureException" in line[0]
    assert "wrong-secret" not in r.stderr


def test_credentials_and_region_from_instance_metadata(tmp_path, peer_factory):
    peer = peer_factory(region="ap-southeast-2")
    env = clean_env(tmp_path, AWS_EC2_METADATA_SERVICE_ENDPOINT=peer.url)
    r = driver(["credentials"], env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "source=imds access_key_id=ASIAIMDSEXAMPLE region=ap-southeast-2"
    kinds = [x["kind"] for x in peer.requests()]
    assert kinds[0] == "imds-token" and kinds.count("imds-token") == 1  # one session token reused
    assert_no_secrets(r.stderr, r.stdout)


def test_driver_refuses_the_default_metadata_address(tmp_path):
    r = driver(["credentials"], clean_env(tmp_path))
    assert r.returncode == 2
    assert "AWS_EC2_METADATA_SERVICE_ENDPOINT" in r.stderr
