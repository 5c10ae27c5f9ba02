"""Black-box tests of `harbell -validate`, `harbell -schema` and
`harbell -defaults`."""

import json
import pathlib

import jsonschema
import pytest
import yaml

from conftest import SOURCE_DIR, run


@pytest.fixture
def validate_bin(harbell_bin):
    return harbell_bin


@pytest.fixture
def schema_text(harbell_bin):
    r = run([harbell_bin, "-schema"])
    assert r.returncode == 0, r.stderr
    return r.stdout


def validate(harbell_bin, tmp_path, text):
    f = tmp_path / "harbell.yaml"
    f.write_text(text)
    return run([harbell_bin, "-validate", "-config", f])


BASE = """
harbell:
  work_dir: {work}
brumel:
  http:
    - address: 127.0.0.1
      port: 8080
"""

CASES = [
    ("valid", "", 0, None),
    (
        "listener on the admin port",
        "    - port: 1092\n",
        1,
        "configuration is invalid: configuration validation failed: "
        "HTTP listener 2 (all interfaces) conflicts with brumel admin_port on port 1092",
    ),
    (
        "unknown ecosystem",
        "virtual_registry:\n  registries:\n    - name: npm\n      routes: [{glob: a}, {ecosystems: [nmp]}]\n",
        1,
        'configuration is invalid: configuration validation failed: registry "npm": routes[1]: unknown ecosystem "nmp"',
    ),
    (
        "remote with a password",
        "virtual_registry:\n  registries:\n    - name: npm\n      remotes: [{url: 'https://u:hunter2@r.example'}]\n",
        1,
        'configuration is invalid: configuration validation failed: registry "npm": remote "https://u:xxxxx@r.example"',
    ),
    (
        "parameter with a line feed",
        "  params:\n    debug: \"+x\\nparam.set cc_command sh\"\n",
        1,
        "configuration is invalid: configuration validation failed: brumel params error: parameter debug must not "
        "contain control characters",
    ),
    (
        "admin command timeout past the clock",
        "  params:\n    cli_timeout: 1e11\n",
        1,
        "configuration is invalid: configuration validation failed: brumel params error: parameter cli_timeout must "
        "be at most 1e+09 seconds (got 1e+11)",
    ),
    (
        "metrics push interval past the clock",
        "otel:\n  metrics:\n    export_interval: 10000000000\n",
        1,
        "configuration is invalid: configuration validation failed: OTel configuration error: metrics: metrics "
        "export_interval must be at most 1e+09 seconds (got 10000000000)",
    ),
]


@pytest.mark.parametrize("name,extra,status,message", CASES, ids=[c[0] for c in CASES])
def test_validate_reports_first_fault(validate_bin, tmp_path, name, extra, status, message):
    work = tmp_path / "work"
    r = validate(validate_bin, tmp_path, BASE.format(work=work) + extra)
    assert r.returncode == status, r.stdout + r.stderr
    if status == 0:
        assert r.stdout == "configuration is valid\n"
    else:
        assert r.stderr.startswith(message), r.stderr
        assert r.stderr.endswith("\n") and r.stderr.count("\n") == 1
        assert "hunter2" not in r.stdout + r.stderr
    # Validation never creates the work directory.
    assert not work.exists()


def test_validate_needs_a_file(validate_bin):
    r = run([validate_bin, "-validate"], env={"HARBELL_CONFIG": ""})
    assert r.returncode == 1
    assert r.stderr.startswith("configuration is invalid: no configuration files given")


def test_schema_is_valid_json_schema(schema_text):
    schema = json.loads(schema_text)
    jsonschema.Draft7Validator.check_schema(schema)
    assert schema_text.endswith("}\n")
    golden = SOURCE_DIR / "src" / "config" / "validation" / "testdata" / "schema.json"
    assert schema_text == golden.read_text()


def test_schema_accepts_the_example_and_reports_rule_messages(schema_text):
    v = jsonschema.Draft7Validator(json.loads(schema_text))
    example = yaml.safe_load((SOURCE_DIR / "examples" / "harbell.yaml").read_text())
    assert [e.message for e in v.iter_errors(example)] == []

    def messages(doc):
        return sorted(e.message for e in v.iter_errors(doc))

    assert messages({"cluster": {"peers": [{"url": "a"}], "peer_group": {"url": "b"}}}) == [
        "'cluster: only one of peers, peer_group or discovery can be configured' was expected"
    ]
    assert messages({"brumel": {"https": [{"certificates": [{"private_key": "k"}]}]}}) == [
        "'brumel.https[].certificates[]: both cert and private_key must be specified together' was expected"
    ]
    assert messages({"acme": {"domains": ["a.example"], "email": "a@b"}}) == [
        "'brumel.https: ACME is enabled but no HTTPS listeners are configured - add at least one HTTPS listener "
        "(e.g., port 443)' was expected"
    ]
    unknown = messages({"brumel": {"http": [{"adress": "x"}]}})
    assert len(unknown) == 1 and "'adress' was unexpected" in unknown[0]
    bad_enum = messages({"virtual_registry": {"registries": [{"name": "a", "load_balancer": "rr"}]}})
    assert len(bad_enum) == 1 and "'rr' is not one of" in bad_enum[0]


def test_printed_defaults_validate_and_mean_an_empty_configuration(harbell_bin, tmp_path):
    # The defaults, piped into -validate, are a configuration that validates:
    # parameters without a default are printed commented out.
    defaults = run([harbell_bin, "-defaults"], env={"HARBELL_CONFIG": ""})
    assert defaults.returncode == 0, defaults.stderr
    f = tmp_path / "defaults.yaml"
    f.write_text(defaults.stdout)
    r = run([harbell_bin, "-validate", "-config", f])
    assert (r.returncode, r.stdout) == (0, "configuration is valid\n"), r.stderr
    assert "        # cli_limit: \"\"\n" in defaults.stdout
    assert "        feature: +http2\n" in defaults.stdout


def test_validate_warnings_go_to_standard_error(validate_bin, tmp_path):
    work = tmp_path / "work"
    r = validate(validate_bin, tmp_path, BASE.format(work=work) + "cluster:\n  peers: [{url: a}]\n")
    assert (r.returncode, r.stdout) == (0, "configuration is valid\n"), r.stderr
    assert "cluster is configured without a token" in r.stderr
