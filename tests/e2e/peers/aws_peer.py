"""A local stand-in for the AWS endpoints the AWS layer calls: instance
metadata (session tokens), container credentials, STS web identity, EC2
DescribeInstances and ECR GetAuthorizationToken. It checks every signed
request with botocore's own SigV4 signer and answers with the services'
reply shapes. Loopback only.

    aws_peer.py <scenario.json> <request-log.jsonl>

prints "port=<n>" once it listens. The scenario is a JSON object:
  region, keys ({access_key_id: {secret, token}}), imds_credentials,
  container_credentials, container_token, sts_credentials,
  web_identity_token, instances ([{id, ip, state, tags}]), page_size,
  ecr_password, ecr_lifetime_sec.
"""

import base64
import datetime
import json
import re
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

SCENARIO = json.load(open(sys.argv[1]))
LOG = open(sys.argv[2], "a", buffering=1)
LOCK = threading.Lock()
IMDS_TOKEN = "imds-session-token-1"

AUTH_RE = re.compile(
    r"^AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/([^/]+)/aws4_request, "
    r"SignedHeaders=([a-z0-9;-]+), Signature=([0-9a-f]{64})$"
)


def iso(seconds_from_now):
    t = datetime.datetime.utcnow() + datetime.timedelta(seconds=seconds_from_now)
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def verify_signature(h, body, service):
    """Returns "" when the request's signature is what botocore computes for
    the same request, else why not."""
    auth = h.headers.get("Authorization", "")
    m = AUTH_RE.match(auth)
    if not m:
        return "malformed Authorization header"
    key_id, day, region, svc, signed, sig = m.groups()
    key = SCENARIO.get("keys", {}).get(key_id)
    if key is None:
        return "unknown access key"
    if svc != service:
        return f"signed for service {svc}"
    if region not in SCENARIO.get("regions", [SCENARIO["region"]]):
        return f"signed for region {region}"
    amz_date = h.headers.get("X-Amz-Date", "")
    if not amz_date.startswith(day):
        return "credential scope date differs from X-Amz-Date"
    when = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ")
    if abs((datetime.datetime.utcnow() - when).total_seconds()) > 300:
        return "request time too skewed"
    names = signed.split(";")
    for must in ("host", "x-amz-date"):
        if must not in names:
            return f"{must} not signed"
    if key.get("token"):
        if h.headers.get("X-Amz-Security-Token") != key["token"]:
            return "wrong or missing security token"
        if "x-amz-security-token" not in names:
            return "security token not signed"
    headers = {}
    for n in names:
        values = h.headers.get_all(n)
        if values is None:
            return f"signed header {n} missing"
        headers[n] = ",".join(values)
    req = AWSRequest(method=h.command, url=f"http://{h.headers['Host']}{h.path}", data=body, headers=headers)
    req.context["timestamp"] = amz_date
    signer = SigV4Auth(Credentials(key_id, key["secret"], key.get("token")), svc, region)
    creq = signer.canonical_request(req)
    want = signer.signature(signer.string_to_sign(req, creq), req)
    return "" if want == sig else "signature does not match"


def matches(inst, filters):
    for name, values in filters:
        if name == "instance-state-name":
            if inst.get("state", "running") not in values:
                return False
        elif name == "tag-key":
            if not any(v in inst.get("tags", {}) for v in values):
                return False
        elif name.startswith("tag:"):
            if inst.get("tags", {}).get(name[4:]) not in values:
                return False
        else:
            return False
    return True


def instance_xml(inst):
    ip = inst.get("ip", "")
    own = f"<privateIpAddress>{ip}</privateIpAddress>" if ip else ""
    tags = "".join(f"<item><key>{k}</key><value>{v}</value></item>" for k, v in inst.get("tags", {}).items())
    return f"""
                <item>
                    <instanceId>{inst['id']}</instanceId>
                    <imageId>ami-0abcdef1234567890</imageId>
                    <instanceState><code>16</code><name>{inst.get('state', 'running')}</name></instanceState>
                    <privateDnsName>ip-{ip.replace('.', '-')}.ec2.internal</privateDnsName>
                    {own}
                    <networkInterfaceSet>
                        <item>
                            <networkInterfaceId>eni-0123456789abcdef0</networkInterfaceId>
                            <privateIpAddress>192.0.2.250</privateIpAddress>
                            <privateIpAddressesSet><item><privateIpAddress>192.0.2.250</privateIpAddress><primary>true</primary></item></privateIpAddressesSet>
                        </item>
                    </networkInterfaceSet>
                    <tagSet>{tags}</tagSet>
                </item>"""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, **kw):
        kw.update(method=self.command, path=self.path)
        with LOCK:
            LOG.write(json.dumps(kw) + "\n")

    def reply(self, status, body, ctype="text/plain"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        n = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(n) if n else b""

    # Instance metadata with session tokens only.
    def do_PUT(self):
        self.body()
        if self.path == "/latest/api/token":
            ttl = self.headers.get("X-aws-ec2-metadata-token-ttl-seconds")
            self.record(kind="imds-token", ttl=ttl)
            if not ttl:
                return self.reply(400, "missing ttl")
            return self.reply(200, IMDS_TOKEN)
        self.reply(404, "not found")

    def do_GET(self):
        if self.path.startswith("/latest/meta-data/"):
            ok = self.headers.get("X-aws-ec2-metadata-token") == IMDS_TOKEN
            self.record(kind="imds-get", token_ok=ok)
            if not ok:
                return self.reply(401, "")
            sub = self.path[len("/latest/meta-data/"):]
            if sub == "placement/region":
                return self.reply(200, SCENARIO["region"])
            if sub == "iam/security-credentials/":
                return self.reply(200, "harbell-node-role")
            if sub == "iam/security-credentials/harbell-node-role":
                c = SCENARIO["imds_credentials"]
                doc = {"Code": "Success", "LastUpdated": iso(0), "Type": "AWS-HMAC",
                       "AccessKeyId": c["id"], "SecretAccessKey": c["secret"], "Token": c["token"],
                       "Expiration": iso(3600)}
                return self.reply(200, json.dumps(doc), "text/plain")
            return self.reply(404, "not found")
        if self.path == "/container-credentials":
            ok = self.headers.get("Authorization") == SCENARIO.get("container_token")
            self.record(kind="container", token_ok=ok)
            if not ok:
                return self.reply(403, json.dumps({"message": "bad token"}))
            c = SCENARIO["container_credentials"]
            doc = {"AccessKeyId": c["id"], "SecretAccessKey": c["secret"], "Token": c["token"],
                   "Expiration": iso(3600), "RoleArn": "arn:aws:iam::123456789012:role/task"}
            return self.reply(200, json.dumps(doc), "application/json")
        self.reply(404, "not found")

    def do_POST(self):
        body = self.body()
        target = self.headers.get("X-Amz-Target", "")
        if target == "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken":
            return self.ecr(body)
        form = urllib.parse.parse_qs(body.decode(), keep_blank_values=True)
        action = form.get("Action", [""])[0]
        if action == "AssumeRoleWithWebIdentity":
            return self.sts(form)
        if action == "DescribeInstances":
            return self.ec2(body, form)
        self.record(kind="unknown")
        self.reply(400, "unknown operation")

    def sts(self, form):
        ok = form.get("WebIdentityToken", [""])[0] == SCENARIO.get("web_identity_token")
        self.record(kind="sts", token_ok=ok, signed="Authorization" in self.headers,
                    role_arn=form.get("RoleArn", [""])[0])
        if not ok:
            return self.reply(400, """<ErrorResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">
  <Error><Type>Sender</Type><Code>InvalidIdentityToken</Code><Message>Invalid token</Message></Error>
  <RequestId>c6104cbe-af31-11e0-8154-cbc7ccf896c7</RequestId>
</ErrorResponse>""", "text/xml")
        c = SCENARIO["sts_credentials"]
        self.reply(200, f"""<AssumeRoleWithWebIdentityResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">
  <AssumeRoleWithWebIdentityResult>
    <SubjectFromWebIdentityToken>system:serviceaccount:cache:harbell</SubjectFromWebIdentityToken>
    <Audience>sts.amazonaws.com</Audience>
    <AssumedRoleUser>
      <Arn>arn:aws:sts::123456789012:assumed-role/cache/harbell</Arn>
      <AssumedRoleId>AROACLKWSDQRAOEXAMPLE:harbell</AssumedRoleId>
    </AssumedRoleUser>
    <Credentials>
      <SessionToken>{c['token']}</SessionToken>
      <SecretAccessKey>{c['secret']}</SecretAccessKey>
      <Expiration>{iso(3600)}</Expiration>
      <AccessKeyId>{c['id']}</AccessKeyId>
    </Credentials>
    <Provider>www.example.com</Provider>
  </AssumeRoleWithWebIdentityResult>
  <ResponseMetadata><RequestId>ad4156e9-bce1-11e2-82e6-6b6efEXAMPLE</RequestId></ResponseMetadata>
</AssumeRoleWithWebIdentityResponse>""", "text/xml")

    def ec2(self, body, form):
        why = verify_signature(self, body, "ec2")
        filters = []
        i = 1
        while f"Filter.{i}.Name" in form:
            values = []
            j = 1
            while f"Filter.{i}.Value.{j}" in form:
                values.append(form[f"Filter.{i}.Value.{j}"][0])
                j += 1
            filters.append((form[f"Filter.{i}.Name"][0], values))
            i += 1
        token = form.get("NextToken", [""])[0]
        self.record(kind="ec2", signature=why or "ok", filters=filters,
                    max_results=form.get("MaxResults", [""])[0], next_token=token,
                    content_type=self.headers.get("Content-Type"))
        if why:
            return self.reply(401 if "unknown" in why else 403, f"""<?xml version="1.0" encoding="UTF-8"?>
<Response><Errors><Error><Code>AuthFailure</Code><Message>{why}</Message></Error></Errors><RequestID>req-1</RequestID></Response>""", "text/xml")
        found = [x for x in SCENARIO.get("instances", []) if matches(x, filters)]
        size = int(SCENARIO.get("page_size") or form.get("MaxResults", ["1000"])[0])
        start = int(token or 0)
        page = found[start:start + size]
        nxt = f"<nextToken>{start + size}</nextToken>" if start + size < len(found) else ""
        # Two instances per reservation, as launches group them.
        reservations = "".join(
            f"<item><reservationId>r-{k}</reservationId><ownerId>123456789012</ownerId><groupSet/><instancesSet>"
            + "".join(instance_xml(x) for x in page[k:k + 2]) + "</instancesSet></item>"
            for k in range(0, len(page), 2))
        self.reply(200, f"""<?xml version="1.0" encoding="UTF-8"?>
<DescribeInstancesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
    <requestId>8f7724cf-496f-496e-8fe3-example</requestId>
    <reservationSet>{reservations}</reservationSet>
    {nxt}
</DescribeInstancesResponse>""", "text/xml;charset=UTF-8")

    def ecr(self, body):
        why = verify_signature(self, body, "ecr")
        self.record(kind="ecr", signature=why or "ok", body=body.decode(),
                    content_type=self.headers.get("Content-Type"))
        if why:
            self.send_response(403)
            data = json.dumps({"__type": "InvalidSignatureException", "message": why}).encode()
            self.send_header("Content-Type", "application/x-amz-json-1.1")
            self.send_header("x-amzn-ErrorType", "InvalidSignatureException:http://internal.amazon.com/coral/")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        token = base64.b64encode(("AWS:" + SCENARIO["ecr_password"]).encode()).decode()
        doc = {"authorizationData": [{
            "authorizationToken": token,
            "expiresAt": time.time() + SCENARIO.get("ecr_lifetime_sec", 43200),
            "proxyEndpoint": f"https://123456789012.dkr.ecr.{SCENARIO['region']}.amazonaws.com"}]}
        self.reply(200, json.dumps(doc), "application/x-amz-json-1.1")


def main():
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(f"port={srv.server_address[1]}", flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
