"""Builds a TUF repository for tests, signed with securesystemslib.

  tufrepo.py DIR init                 keys, root 1, metadata version 1, one key-file target
  tufrepo.py DIR publish N [ROLE=SECONDS ...]
                                      timestamp, snapshot and targets version N; each
                                      expires in a day unless ROLE=SECONDS says otherwise
                                      (negative: already expired)
  tufrepo.py DIR rotate [--only-new]  root version +1 with new root keys, signed by the
                                      old keys (threshold) and the new ones; --only-new
                                      leaves the old keys out
  tufrepo.py DIR tamper FILE          changes FILE's signed part without signing again
  tufrepo.py DIR save FILE / restore FILE
                                      keeps a copy of FILE / puts it back
  tufrepo.py DIR corrupt-target       changes the target's bytes (not its length) after signing
"""
import base64
import datetime
import hashlib
import json
import os
import shutil
import sys

from securesystemslib import formats, keys

DIR = sys.argv[1]
STATE = os.path.join(DIR, "state.json")
TARGET = os.environ.get("TUFREPO_TARGET", "npm-keys.json")


def load():
    with open(STATE) as f:
        return json.load(f)


def store(st):
    with open(STATE, "w") as f:
        json.dump(st, f)


def expires(seconds):
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds)
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def pub(k):
    return {"keytype": k["keytype"], "scheme": k["scheme"], "keyval": {"public": k["keyval"]["public"]}}


def sign(signed, signers):
    data = formats.encode_canonical(signed).encode()
    return {"signed": signed, "signatures": [keys.create_signature(k, data) for k in signers]}


def write(name, doc):
    with open(os.path.join(DIR, name), "w") as f:
        json.dump(doc, f, indent=1)


def root_doc(st):
    r = st["root_keys"]
    all_keys = r + [st["timestamp"], st["snapshot"], st["targets"]]
    return {
        "_type": "root", "spec_version": "1.0.31", "version": st["root_version"],
        "expires": expires(365 * 86400), "consistent_snapshot": False,
        "keys": {k["keyid"]: pub(k) for k in all_keys},
        "roles": {
            "root": {"keyids": [k["keyid"] for k in r], "threshold": 2},
            "timestamp": {"keyids": [st["timestamp"]["keyid"]], "threshold": 1},
            "snapshot": {"keyids": [st["snapshot"]["keyid"]], "threshold": 1},
            "targets": {"keyids": [st["targets"]["keyid"]], "threshold": 1},
        },
    }


def key_file():
    k = keys.generate_ecdsa_key()
    der = "".join(k["keyval"]["public"].strip().splitlines()[1:-1])
    return json.dumps({"keys": [
        {"keyId": "SHA256:test-key", "keyUsage": "npm:signatures", "publicKey": {"rawBytes": der}},
        {"keyId": "SHA256:attest", "keyUsage": "npm:attestations", "publicKey": {"rawBytes": der}},
    ]}).encode()


def publish(st, version, exp):
    os.makedirs(os.path.join(DIR, "targets"), exist_ok=True)
    path = os.path.join(DIR, "targets", TARGET)
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.write(key_file())
    with open(path, "rb") as f:
        body = f.read()
    targets = {"_type": "targets", "spec_version": "1.0.31", "version": version,
               "expires": expires(exp.get("targets", 86400)),
               "targets": {TARGET: {"length": len(body), "hashes": {"sha256": hashlib.sha256(body).hexdigest()}}}}
    write("targets.json", sign(targets, [st["targets"]]))
    snapshot = {"_type": "snapshot", "spec_version": "1.0.31", "version": version,
                "expires": expires(exp.get("snapshot", 86400)), "meta": {"targets.json": {"version": version}}}
    write("snapshot.json", sign(snapshot, [st["snapshot"]]))
    with open(os.path.join(DIR, "snapshot.json"), "rb") as f:
        snap = f.read()
    timestamp = {"_type": "timestamp", "spec_version": "1.0.31", "version": version,
                 "expires": expires(exp.get("timestamp", 86400)),
                 "meta": {"snapshot.json": {"version": version, "length": len(snap),
                                            "hashes": {"sha256": hashlib.sha256(snap).hexdigest()}}}}
    write("timestamp.json", sign(timestamp, [st["timestamp"]]))


cmd = sys.argv[2]
if cmd == "init":
    os.makedirs(DIR, exist_ok=True)
    st = {"root_keys": [keys.generate_ecdsa_key() for _ in range(3)], "timestamp": keys.generate_ecdsa_key(),
          "snapshot": keys.generate_ecdsa_key(), "targets": keys.generate_rsa_key(bits=2048), "root_version": 1}
    doc = sign(root_doc(st), st["root_keys"][:2])
    write("1.root.json", doc)
    write("root.json", doc)
    store(st)
    publish(st, 1, {})
elif cmd == "publish":
    exp = {}
    for a in sys.argv[4:]:
        role, secs = a.split("=")
        exp[role] = int(secs)
    publish(load(), int(sys.argv[3]), exp)
elif cmd == "rotate":
    st = load()
    old = st["root_keys"]
    st["root_keys"] = [keys.generate_ecdsa_key() for _ in range(3)]
    st["root_version"] += 1
    # --one-old-twice: two signatures by the same old key must count once.
    forged = "--only-new" in sys.argv or "--one-old-twice" in sys.argv
    signers = st["root_keys"][:2] + ([old[0], old[0]] if "--one-old-twice" in sys.argv else [] if forged else old[:2])
    doc = sign(root_doc(st), signers)
    write(f"{st['root_version']}.root.json", doc)
    write("root.json", doc)
    if not forged:
        store(st)
elif cmd == "tamper":
    name = sys.argv[3]
    with open(os.path.join(DIR, name)) as f:
        doc = json.load(f)
    doc["signed"]["expires"] = expires(10 * 365 * 86400)
    write(name, doc)
elif cmd == "save":
    shutil.copy(os.path.join(DIR, sys.argv[3]), os.path.join(DIR, sys.argv[3] + ".saved"))
elif cmd == "restore":
    shutil.copy(os.path.join(DIR, sys.argv[3] + ".saved"), os.path.join(DIR, sys.argv[3]))
elif cmd == "corrupt-target":
    path = os.path.join(DIR, "targets", TARGET)
    with open(path, "rb") as f:
        body = f.read()
    with open(path, "wb") as f:
        f.write(body.replace(b"test-key", b"evil-key"))
else:
    sys.exit(f"unknown command {cmd}")
