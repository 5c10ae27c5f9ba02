"""TLS certificates end to end: harbell generates the self-signed files,
installs them and the user's certificate files in the substitute engine at
connect, and reconciles all of them in one tls.cert.* transaction whenever a
watched certificate or key file changes on disk."""

import os
import re
import stat
import subprocess
from datetime import datetime

import pytest

from conftest import free_port
from test_service import wait_for, harbell  # noqa: F401  (fixture)


def make_pair(directory, name, cn):
    """A key and a self-signed certificate for cn, made by openssl."""
    key, crt = directory / f"{name}.key", directory / f"{name}.crt"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", crt,
                    "-days", "2", "-subj", f"/CN={cn}"], check=True, capture_output=True)
    return crt, key


def with_https(h, listeners):
    """Puts the HTTPS listeners into the brumel section of h's file."""
    text = h.config.read_text()
    h.config.write_text(text.replace("  http:\n", "  https:\n" + listeners + "  http:\n", 1))


class TLSHarbell:
    """harbell with one listener on a self-signed certificate and one on a
    certificate/key pair plus a combined file."""

    def __init__(self, make, tmp):
        self.certs = tmp / "certs"
        self.certs.mkdir()
        self.crt, self.key = make_pair(self.certs, "pair", "pair.test")
        crt, key = make_pair(self.certs, "combined", "combined.test")
        self.combined = self.certs / "combined.pem"
        self.combined.write_bytes(crt.read_bytes() + key.read_bytes())
        self.h = make()
        with_https(self.h, f"""\
    - address: 127.0.0.1
      port: {free_port()}
      certificates:
        - self_signed: "*.self.test"
    - address: 127.0.0.1
      port: {free_port()}
      certificates:
        - cert: {self.crt}
          private_key: {self.key}
        - combined: {self.combined}
""")
        self.self_signed = self.h.work / "tls" / "%2A.self.test.pem"

    def transactions(self):
        """The certificate commands, split at each tls.cert.list."""
        out = []
        for r in self.h.records():
            c = r.get("command", "")
            if c == "tls.cert.list":
                out.append([])
            elif c.startswith("tls.cert.") and out:
                out[-1].append((c, r["status"]))
        return out

    def wait_transactions(self, n, what):
        """Waits for the n-th transaction to end and returns it."""
        def ended():
            t = self.transactions()
            return len(t) >= n and t[n - 1] and t[n - 1][-1][0] in ("tls.cert.commit", "tls.cert.rollback")
        wait_for(ended, what=what)
        return self.transactions()[n - 1]


@pytest.fixture
def tls(harbell, tmp_path):  # noqa: F811
    t = TLSHarbell(harbell, tmp_path)
    t.h.start()
    t.h.wait_started()
    # At connect: the user's files, then the self-signed one, each source in
    # a plain load and commit of its own.
    t.wait_transactions(2, "the certificates of the connect handling")
    return t


def reconcile(t, status=None):
    """A reconciliation of every held certificate, in id order."""
    seq = [("tls.cert.discard self_signed_cert_0", 200), (f"tls.cert.load self_signed_cert_0 {t.self_signed}", 200),
           ("tls.cert.discard user_cert_0", 200), (f"tls.cert.load user_cert_0 {t.crt} -k {t.key}", 200),
           ("tls.cert.discard user_cert_1", 200), (f"tls.cert.load user_cert_1 {t.combined}", 200)]
    for i, code in (status or {}).items():
        seq[i] = (seq[i][0], code)
    end = "tls.cert.commit" if all(code == 200 for _, code in seq) else "tls.cert.rollback"
    return seq + [(end, 200)]


def test_connect_installs_the_files_and_a_generated_self_signed_certificate(tls):
    t = tls
    assert t.transactions()[:2] == [
        [(f"tls.cert.load user_cert_0 {t.crt} -k {t.key}", 200), (f"tls.cert.load user_cert_1 {t.combined}", 200),
         ("tls.cert.commit", 200)],
        [(f"tls.cert.load self_signed_cert_0 {t.self_signed}", 200), ("tls.cert.commit", 200)],
    ]
    # The certificates come after the worker start.
    commands = t.h.commands()
    assert commands.index("start") < commands.index("tls.cert.list")

    assert stat.S_IMODE(os.stat(t.self_signed).st_mode) == 0o600
    pem = t.self_signed.read_text()
    assert re.fullmatch(r"-----BEGIN CERTIFICATE-----\n[^-]+-----END CERTIFICATE-----\n"
                        r"-----BEGIN RSA PRIVATE KEY-----\n[^-]+-----END RSA PRIVATE KEY-----\n", pem), pem
    text = subprocess.run(["openssl", "x509", "-noout", "-text", "-in", t.self_signed], check=True,
                          capture_output=True, text=True).stdout
    for want in ["Version: 3 (0x2)", "Signature Algorithm: sha256WithRSAEncryption", "Issuer: CN = *.self.test",
                 "Subject: CN = *.self.test", "Public-Key: (2048 bit)", "DNS:*.self.test", "CA:FALSE",
                 "Digital Signature, Key Encipherment", "TLS Web Server Authentication"]:
        assert want in text, want
    dates = subprocess.run(["openssl", "x509", "-noout", "-startdate", "-enddate", "-in", t.self_signed],
                           check=True, capture_output=True, text=True).stdout
    parsed = dict(line.split("=", 1) for line in dates.splitlines())
    start, end = (datetime.strptime(parsed[k], "%b %d %H:%M:%S %Y %Z") for k in ("notBefore", "notAfter"))
    assert (end - start).total_seconds() == 3650 * 24 * 3600
    assert abs((datetime.utcnow() - start).total_seconds()) < 120
    # The key in the file belongs to the certificate.
    mod = [subprocess.run(["openssl", kind, "-noout", "-modulus", "-in", t.self_signed], check=True,
                          capture_output=True, text=True).stdout for kind in ("x509", "rsa")]
    assert mod[0] == mod[1]
    assert t.h.stop() == 0


def test_changed_files_are_reconciled_in_one_transaction(tls, tmp_path):
    t = tls
    n = 2

    # A file edited in place.
    crt, key = make_pair(tmp_path, "next", "combined.test")
    t.combined.write_bytes(crt.read_bytes() + key.read_bytes())
    n += 1
    assert t.wait_transactions(n, "the reload of the edited file") == reconcile(t)

    # A mode change alone is no change; the rename over the file that
    # follows is the next transaction.
    os.chmod(t.combined, 0o640)
    crt, key = make_pair(tmp_path, "renamed", "combined.test")
    staged = t.certs / "combined.pem.new"
    staged.write_bytes(crt.read_bytes() + key.read_bytes())
    os.replace(staged, t.combined)
    n += 1
    assert t.wait_transactions(n, "the reload of the renamed file") == reconcile(t)

    # A broken file is logged and changes nothing; its repair is reloaded.
    t.combined.write_text("not a certificate\n")
    wait_for(lambda: "invalid certificate file after modification" in t.h.log_text(), what="the broken file")
    t.combined.write_bytes(crt.read_bytes() + key.read_bytes())
    n += 1
    assert t.wait_transactions(n, "the reload of the repaired file") == reconcile(t)

    # A rotation that writes the certificate before its key: the new
    # certificate alone does not match the old key, so that transaction is
    # rolled back whole; the key that follows installs the new pair.
    new_crt, new_key = make_pair(tmp_path, "rotated", "pair.test")
    t.crt.write_bytes(new_crt.read_bytes())
    n += 1
    assert t.wait_transactions(n, "the certificate half of the rotation") == reconcile(t, {3: 106})
    t.key.write_bytes(new_key.read_bytes())
    n += 1
    assert t.wait_transactions(n, "the key half of the rotation") == reconcile(t)
    assert "some TLS certificate operations failed, rolling back transaction" in t.h.log_text()

    # A file of the same directory that is not configured is not watched.
    (t.certs / "other.pem").write_bytes(crt.read_bytes())
    t.combined.write_bytes(crt.read_bytes() + key.read_bytes())
    n += 1
    t.wait_transactions(n, "the reload after the unwatched file")
    assert len(t.transactions()) == n
    assert t.h.stop() == 0
