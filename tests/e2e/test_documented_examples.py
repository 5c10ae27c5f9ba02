"""The examples users copy: the ruleset and the configuration in README.md,
and the example registry `harbell -defaults` prints, each loaded by the real
programs and doing what its text says."""

import json
import re
import urllib.parse

import jsonschema
import yaml

from conftest import SOURCE_DIR, run
from sentrel_peers import Files, Sentrel, get, rfc3339, started  # noqa: F401 (fixture)


def readme_block(first_line):
    """The README's YAML code block that begins with first_line."""
    text = (SOURCE_DIR / "README.md").read_text()
    for block in re.findall(r"```yaml\n(.*?)```", text, re.S):
        if block.startswith(first_line + "\n"):
            return block
    raise AssertionError(f"README.md has no yaml block beginning {first_line!r}")


def evaluate(fw, name, version):
    scope, _, bare = name.rpartition("/")
    params = {"type": "npm", "name": bare, "version": version, "registry": "npm-local"}
    if scope:
        params["namespace"] = scope
    query = urllib.parse.urlencode(params)
    status, _, body = get(f"http://127.0.0.1:{fw.api_port}/api/eval?{query}")
    doc = json.loads(body)
    return status, doc["action"], doc.get("rule_id")


def test_readme_ruleset_denies_hides_and_quarantines_as_described(tmp_path, started):
    up = Files()
    started.append(up)
    # One version old enough, one published today: the quarantine rule
    # keeps the new one from being the version clients get.
    up.put("/young-lib", json.dumps({
        "name": "young-lib", "dist-tags": {"latest": "1.1.0"},
        "versions": {v: {"name": "young-lib", "version": v,
                         "dist": {"tarball": f"{up.url}/young-lib/-/young-lib-{v}.tgz"}} for v in ("1.0.0", "1.1.0")},
        "time": {"1.0.0": rfc3339(days_ago=30), "1.1.0": rfc3339(days_ago=0.1)}}), "application/json")
    fw = Sentrel(tmp_path, readme_block("id: corp"), up.url, "npm")
    started.append(fw)

    cases = [
        # (package, version, status, action, rule)
        ("evil-lib", "1.0.0", 403, "deny", "no-evil-lib"),
        ("evil-lib", "9.9.9", 403, "deny", "no-evil-lib"),
        ("widget", "1.5.0", 200, "hide", "old-widget"),
        ("widget", "2.0.0", 200, "allow", "young-npm"),
        ("left-pad", "1.3.0", 200, "allow", "young-npm"),
        # "any other npm version" includes scoped packages
        ("@corp/ui", "1.0.0", 200, "allow", "young-npm"),
    ]
    for name, version, status, action, rule in cases:
        assert evaluate(fw, name, version) == (status, action, rule), (name, version)

    status, _, body = get(f"{fw.url}/young-lib")
    assert status == 200, body
    assert json.loads(body)["dist-tags"]["latest"] == "1.0.0"
    decisions = fw.decisions()
    assert decisions["pkg:npm/young-lib@1.1.0"]["effect"] == "quarantined"
    assert "pkg:npm/young-lib@1.0.0" not in decisions


def test_readme_configuration_validates(harbell_bin, tmp_path):
    rules = tmp_path / "rules"
    rules.mkdir()
    (rules / "corp.yaml").write_text(readme_block("id: corp"))
    text = readme_block("virtual_registry:").replace("/etc/harbell/rules", str(rules))
    cfg = tmp_path / "harbell.yaml"
    cfg.write_text(f"harbell:\n  work_dir: {tmp_path / 'work'}\n" + text)
    r = run([harbell_bin, "-validate", "-config", cfg])
    assert (r.returncode, r.stdout) == (0, "configuration is valid\n"), r.stderr
    # The same file with a broken ruleset is refused: the rulesets were read.
    (rules / "corp.yaml").write_text("id: corp\nrules: [oops\n")
    r = run([harbell_bin, "-validate", "-config", cfg])
    assert r.returncode == 1 and "corp.yaml" in r.stderr, r.stderr


def uncommented_example(defaults, key):
    """The commented "For example:" block above `key` in the printed
    defaults, without its comment marks, and the text with that block put
    in place of the key's own line."""
    lines = defaults.splitlines(keepends=True)
    for i, line in enumerate(lines):
        if line.strip() == "# For example:" and lines[i + 1].strip() == f"# {key}:":
            indent = line[:len(line) - len(line.lstrip())]
            block = []
            j = i + 1
            while lines[j].startswith(indent + "# "):
                block.append(indent + lines[j][len(indent) + 2:])
                j += 1
            assert lines[j].startswith(f"{indent}{key}: "), lines[j]
            return "".join(block), "".join(lines[:i] + block + lines[j + 1:])
    raise AssertionError(f"no example above {key} in the printed defaults")


def test_defaults_example_registry_validates_and_means_what_it_says(harbell_bin, tmp_path):
    r = run([harbell_bin, "-defaults"], env={"HARBELL_CONFIG": ""})
    assert r.returncode == 0, r.stderr
    block, text = uncommented_example(r.stdout, "registries")
    registries = yaml.safe_load(block)["registries"]
    assert [(g["name"], g["enable_firewall"], g["remotes"][0]["url"]) for g in registries] == [
        ("npm", True, "https://registry.npmjs.org")]

    cfg = tmp_path / "harbell.yaml"
    cfg.write_text(text)
    v = run([harbell_bin, "-validate", "-config", cfg])
    assert (v.returncode, v.stdout) == (0, "configuration is valid\n"), v.stderr
    schema = run([harbell_bin, "-schema"])
    assert schema.returncode == 0, schema.stderr
    example = {"virtual_registry": {"registries": registries}}
    assert [e.message for e in jsonschema.Draft7Validator(json.loads(schema.stdout)).iter_errors(example)] == []
    # The example is not in force when the defaults are used as they are.
    assert "\n    registries: []\n" in r.stdout

