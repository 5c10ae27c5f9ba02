"""`harbell -validate` reports what the embedded firewall would refuse at
start-up, with the firewall's own messages."""

import pytest

from conftest import run

BASE = """
harbell:
  work_dir: {work}
brumel:
  http:
    - address: 127.0.0.1
      port: 8080
firewall:
"""

PREFIX = "configuration is invalid: configuration validation failed: firewall configuration error: "

CASES = [
    ("defaults", "  mode: normal\n", None),
    ("mode letter case", "  mode: Hide\n", 'unknown mode "Hide" (expected one of: normal, hide, report)'),
    ("log level", "  log_level: loud\n",
     'unknown log_level "loud" (expected one of: debug, error, info, warn, warning)'),
    ("storage half set", "  storage:\n    path: /tmp/x\n",
     "firewall.storage: path and size must both be set or both omitted"),
    ("negative quarantine", "  default_quarantine_days: -1\n", "firewall: default_quarantine_days must be 0 or more"),
    ("ruleset with a blank path", "  rulesets:\n    - path: \"  \"\n",
     "ruleset[0]: firewall.rulesets[]: set exactly one of path, git or http"),
    ("registries in the embedded firewall",
     "  registries:\n    - name: npm\n      remote_url: https://registry.npmjs.org\n      routes: [{path_prefix: /npm}]\n",
     "firewall: registries are only valid in deployment: standalone"),
]


@pytest.mark.parametrize("name,extra,message", CASES, ids=[c[0] for c in CASES])
def test_validate_reports_firewall_faults(harbell_bin, tmp_path, name, extra, message):
    f = tmp_path / "harbell.yaml"
    f.write_text(BASE.format(work=tmp_path / "work") + extra)
    r = run([harbell_bin, "-validate", "-config", f])
    if message is None:
        assert r.returncode == 0, r.stdout + r.stderr
        assert r.stdout == "configuration is valid\n"
    else:
        assert r.returncode == 1, r.stdout + r.stderr
        assert r.stderr == PREFIX + message + "\n"
