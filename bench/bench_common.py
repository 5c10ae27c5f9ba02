"""What the Python benchmarks that run the built programs beside nginx
share: the command line and CI switches, loopback ports and requests, a
process's children, nginx's temporary paths and the 2,000-rule ruleset.
The scripts find it beside themselves, in the source tree and in the
benchmark build's bench directory alike."""

import os
import pathlib
import socket
import sys
import urllib.error
import urllib.request


def under_ci() -> bool:
    return os.environ.get("CI") == "true"


def reps_from_args() -> int:
    for a in sys.argv[1:]:
        if a.startswith("--benchmark_repetitions="):
            return max(1, int(a.split("=", 1)[1]))
    return 5


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fetch(url: str):
    """(status, body) of a GET; an HTTP error is an answer too."""
    try:
        with urllib.request.urlopen(url, timeout=10) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def children(pid: int):
    """The pids whose parent is pid."""
    out = []
    for p in pathlib.Path("/proc").iterdir():
        if not p.name.isdigit():
            continue
        try:
            stat = (p / "stat").read_text()
        except OSError:
            continue
        if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
            out.append(int(p.name))
    return out


# nginx's temporary directories, below the directory {d} of one instance.
NGINX_TEMPS = "".join(f"  {k}_temp_path {{d}}/{k};\n" for k in ["client_body", "proxy", "fastcgi", "uwsgi", "scgi"])


def rules_yaml() -> str:
    """A ruleset of 2,000 npm rules: 1,000 denials of one version, 1,000
    hides by name glob."""
    out = ["id: bench", "rules:"]
    for i in range(1000):
        out.append(f"  - id: d{i}\n    action: deny\n    match:\n      - purl: pkg:npm/pkg{i}@1.0.0")
        out.append(f"  - id: h{i}\n    action: hide\n    match:\n      - type: npm\n        name: \"pkg{i}-*\"")
    return "\n".join(out) + "\n"
