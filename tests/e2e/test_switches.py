"""The switches of the harbell binary: their texts, streams and exit statuses."""

import re

import pytest
import yaml

from conftest import run

SWITCHES = ["config", "defaults", "firewall-version", "healthcheck", "schema", "tarrow-version", "validate", "version"]


def harbell(harbell_bin, *args, env=None, cwd=None):
    base_env = {"HARBELL_CONFIG": ""}
    if env:
        base_env.update(env)
    return run([harbell_bin, *args], env=base_env, cwd=cwd, timeout=30)


@pytest.mark.parametrize("form", ["-version", "--version", "-version=true", "--version=1"])
def test_version(harbell_bin, form):
    r = harbell(harbell_bin, form)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    lines = r.stdout.split("\n")
    assert lines[-1] == "", "output ends with a newline"
    assert lines[0] == "0.25.0"
    # A second line only when the build carries its source revision.
    assert len(lines) in (2, 3)
    if len(lines) == 3:
        assert re.fullmatch(r"revision: [0-9a-f]{40}(-dirty)?", lines[1]), lines[1]


@pytest.mark.parametrize("form,want", [("-firewall-version", "0.13.0\n"), ("--tarrow-version", "0.1.2\n")])
def test_component_versions(harbell_bin, form, want):
    r = harbell(harbell_bin, form)
    assert (r.returncode, r.stdout, r.stderr) == (0, want, "")


def test_print_switches_come_first(harbell_bin, workdir):
    # version wins over the rest; config has no effect on the print switches.
    r = harbell(harbell_bin, "-healthcheck", "-config", str(workdir / "missing.yaml"), "-version")
    assert r.returncode == 0
    assert r.stdout.startswith("0.25.0\n")
    r = harbell(harbell_bin, "-tarrow-version", "-firewall-version")
    assert r.stdout == "0.13.0\n"


def test_defaults_is_yaml(harbell_bin, workdir):
    r = harbell(harbell_bin, "-defaults")
    assert r.returncode == 0, r.stderr
    doc = yaml.safe_load(r.stdout)
    assert list(doc) == ["brumel", "harbell", "acme", "virtual_registry", "tarrow", "otel", "firewall", "cluster"]
    assert doc["tarrow"]["port"] == 1099
    assert doc["acme"]["domains"] == []
    # config given with defaults is not even read.
    r2 = harbell(harbell_bin, f"--config={workdir / 'missing.yaml'}", "--defaults")
    assert (r2.returncode, r2.stdout) == (0, r.stdout)


def test_config_switch_names_the_files(harbell_bin, workdir):
    # With a file that does not exist the run fails at once, on standard
    # output with "error: ", and never with the parser's status 2.
    r = harbell(harbell_bin, f"-config={workdir / 'missing.yaml'}", cwd=workdir)
    assert r.returncode == 1
    assert r.stdout.startswith("error: config.Load: "), r.stdout
    assert "missing.yaml" in r.stdout
    assert "\n" == r.stdout[-1] and r.stdout.count("\n") == 1


def write(path, text):
    path.write_text(text)
    return str(path)


def test_validate(harbell_bin, workdir):
    good = write(workdir / "good.yaml", "harbell:\n    log_level: debug\n")
    bad = write(workdir / "bad.yaml", "harbell:\n    nosuch: 1\n")
    r = harbell(harbell_bin, "-validate", "-config", good)
    assert (r.returncode, r.stdout, r.stderr) == (0, "configuration is valid\n", "")
    # HARBELL_CONFIG names the files when config is not given...
    r = harbell(harbell_bin, "--validate", env={"HARBELL_CONFIG": bad})
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr.startswith("configuration is invalid: ")
    assert "nosuch" in r.stderr
    # ... and config replaces it.
    r = harbell(harbell_bin, "-validate", f"-config={good}", env={"HARBELL_CONFIG": bad})
    assert (r.returncode, r.stdout) == (0, "configuration is valid\n")
    r = harbell(harbell_bin, "-validate")
    assert r.returncode == 1
    assert r.stderr == "configuration is invalid: no configuration files given, use --config or set HARBELL_CONFIG\n"


@pytest.mark.parametrize(
    "args,complaint",
    [
        (["-nosuch"], "unknown switch: -nosuch"),
        (["-version", "--Version"], "unknown switch: -Version"),
        (["-config"], "switch needs a value: -config"),
        (["-version=maybe"], 'invalid value "maybe" for switch -version'),
        (["---version"], "bad switch syntax: ---version"),
    ],
)
def test_bad_switches_exit_2_with_usage(harbell_bin, args, complaint):
    r = harbell(harbell_bin, *args)
    assert r.returncode == 2
    assert r.stdout == ""
    assert r.stderr.startswith(complaint)
    listed = re.findall(r"^  -([a-z-]+)", r.stderr, re.M)
    assert listed == SWITCHES


@pytest.mark.parametrize("form", ["-h", "--help"])
def test_help(harbell_bin, form):
    r = harbell(harbell_bin, form)
    assert r.returncode == 0
    assert re.findall(r"^  -([a-z-]+)", r.stdout, re.M) == SWITCHES
    assert "Print default configuration as YAML and exit" in r.stdout


def test_parsing_stops_at_first_argument(harbell_bin, workdir):
    # "extra" ends the switches: the unknown one after it is never parsed.
    r = harbell(harbell_bin, "-version=false", "extra", "-nosuch", cwd=workdir)
    assert r.returncode != 2, r.stderr
    # A boolean switch does not take the next argument as its value.
    r = harbell(harbell_bin, "-tarrow-version", "false", "-nosuch")
    assert (r.returncode, r.stdout) == (0, "0.1.2\n")
