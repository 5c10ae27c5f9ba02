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


# A registry the firewall guards, so that a start initialises the firewall.
GUARDED = """virtual_registry:
  registries:
    - name: npm
      default: true
      routes:
        - ecosystems: [npm]
      remotes:
        - url: http://127.0.0.1:9
      enable_firewall: true
"""

RULESET_FAULTS = [
    ("broken YAML", "id: corp\nrules: [oops\n",
     'ruleset file "{file}": decode ruleset: yaml: end of sequence flow not found (line 3)'),
    ("not a ruleset", "- just\n- a list\n",
     'ruleset file "{file}": decode ruleset: yaml: line 1: cannot unmarshal !!seq value into model.Ruleset'),
    ("missing path", None, 'ruleset path "{file}": no such file or directory'),
]


@pytest.mark.parametrize("name,text,message", RULESET_FAULTS, ids=[c[0] for c in RULESET_FAULTS])
def test_validate_and_start_name_the_ruleset_fault_in_plain_words(harbell_bin, tmp_path, name, text, message):
    """Both programs load the rulesets in -validate and say in their last
    line which file is wrong and why, as a user would write it, with the
    YAML line where there is one."""
    from conftest import binary
    from sentrel_peers import one_registry

    rules = tmp_path / "rules" / "corp.yaml"
    rules.parent.mkdir()
    if text is not None:
        rules.write_text(text)
    want = message.format(file=rules)

    harbell_cfg = tmp_path / "harbell.yaml"
    harbell_cfg.write_text(BASE.format(work=tmp_path / "work") + f"  rulesets:\n    - path: {rules}\n" + GUARDED)
    r = run([harbell_bin, "-validate", "-config", harbell_cfg])
    assert (r.returncode, r.stderr) == (
        1, "configuration is invalid: configuration validation failed: firewall rulesets: " + want + "\n"), r.stderr
    # A start refuses the same file with the same cause on its last line.
    r = run([harbell_bin, "-config", harbell_cfg], timeout=60)
    assert r.returncode == 1, r.stdout + r.stderr
    last = (r.stdout + r.stderr).strip().splitlines()[-1]
    assert last == "error: failed to configure components: failed to initialize firewall: firewall rulesets: " + want, \
        r.stdout + r.stderr

    sentrel_cfg = tmp_path / "sentrel.yaml"
    sentrel_cfg.write_text(f"work_dir: {tmp_path / 'sentrel-work'}\nrulesets:\n  - path: {rules}\nregistries:\n"
                           + one_registry("npm-local", "http://127.0.0.1:9", "npm", "http://127.0.0.1:6089"))
    r = run([binary("sentrel", "cmd", "sentrel"), "-validate", "-config", sentrel_cfg])
    assert (r.returncode, r.stderr) == (1, "configuration is invalid: rulesets: " + want + "\n"), r.stderr
    for out in (r.stdout, r.stderr):
        assert "DecodeRuleset" not in out and "RulesetStore" not in out and "os.Stat" not in out
