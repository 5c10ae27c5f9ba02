"""Credentials written into configured URLs never reach harbell's output:
every URL-bearing key gets a URL with a password and a token in its query,
and the whole output of a start (the effective configuration lines, and the
validation error that then stops it) is searched for them."""

import re

from conftest import binary, run

# (YAML path for the failure message, the YAML that sets it). Each URL
# carries "pw<n>" as its password and "tok<n>" as a token-like query value.
URL_KEYS = [
    "otel.endpoint",
    "otel.metrics.endpoint",
    "otel.tracing.endpoint",
    "otel.logs.endpoint",
    "acme.ca_server",
    "virtual_registry.base_url",
    "virtual_registry.registries[0].remotes[0].url",
    "virtual_registry.registries[0].remotes[1].url",
    "cluster.peers[0].url",
    "firewall.webhook.url",
    "firewall.rulesets[0].git.url",
    "firewall.rulesets[0].git.auth.github_app.api_base_url",
    "firewall.rulesets[1].http.url",
    "firewall.registries[0].remote_url",
    "firewall.registries[0].base_url",
    "firewall.maven.solr_url",
    "firewall.pypi.api_url",
    "firewall.nuget.registration_url",
    "firewall.npm.signatures.repository_url",
    "firewall.terraform.registry_url",
    "firewall.artifactory.url",
]


# The user information takes, key by key in turn, the three forms that carry
# a credential: a name beside a real password (the name stays readable), a
# token as the only user part, and a token beside a placeholder password.
USER_FORMS = [
    ("user{n}:pw{n}secret", "user{n}:xxxxx"),
    ("tok{n}secret", "xxxxx"),
    ("tok{n}secret:x-oauth-basic", "xxxxx:xxxxx"),
]


def secret_url(n):
    user = USER_FORMS[n % len(USER_FORMS)][0].format(n=n)
    return f"https://{user}@host{n}.example/p?access_token=tok{n}secret&page=2"


def shown_url(n):
    user = USER_FORMS[n % len(USER_FORMS)][1].format(n=n)
    return f"https://{user}@host{n}.example/p?access_token=&page=2"


def config_text(work):
    u = {key: secret_url(i) for i, key in enumerate(URL_KEYS)}
    return f"""
harbell:
  work_dir: {work}
brumel:
  http:
    - address: 127.0.0.1
      port: 8080
otel:
  endpoint: "{u['otel.endpoint']}"
  metrics: {{endpoint: "{u['otel.metrics.endpoint']}"}}
  tracing: {{endpoint: "{u['otel.tracing.endpoint']}"}}
  logs: {{endpoint: "{u['otel.logs.endpoint']}"}}
acme:
  ca_server: "{u['acme.ca_server']}"
virtual_registry:
  base_url: "{u['virtual_registry.base_url']}"
  registries:
    - name: npm
      remotes:
        - url: "{u['virtual_registry.registries[0].remotes[0].url']}"
        - url: "{u['virtual_registry.registries[0].remotes[1].url']}"
cluster:
  token: t
  peers:
    - url: "{u['cluster.peers[0].url']}"
firewall:
  webhook: {{url: "{u['firewall.webhook.url']}"}}
  rulesets:
    - git:
        url: "{u['firewall.rulesets[0].git.url']}"
        auth: {{github_app: {{api_base_url: "{u['firewall.rulesets[0].git.auth.github_app.api_base_url']}"}}}}
    - http: {{url: "{u['firewall.rulesets[1].http.url']}"}}
  registries:
    - name: r
      remote_url: "{u['firewall.registries[0].remote_url']}"
      base_url: "{u['firewall.registries[0].base_url']}"
  maven: {{solr_url: "{u['firewall.maven.solr_url']}"}}
  pypi: {{api_url: "{u['firewall.pypi.api_url']}"}}
  nuget: {{registration_url: "{u['firewall.nuget.registration_url']}"}}
  npm: {{signatures: {{repository_url: "{u['firewall.npm.signatures.repository_url']}"}}}}
  terraform: {{registry_url: "{u['firewall.terraform.registry_url']}"}}
  artifactory: {{url: "{u['firewall.artifactory.url']}"}}
"""


def test_no_configured_credential_reaches_the_output(tmp_path):
    work = tmp_path / "work"
    cfg = tmp_path / "harbell.yaml"
    cfg.write_text(config_text(work))
    r = run([binary("src", "harbell")], env={"HARBELL_CONFIG": str(cfg)}, timeout=60)
    out = r.stdout + r.stderr
    # The run stops at validation (credentials in remote URLs are refused),
    # after the start-up report of the effective configuration.
    assert r.returncode == 1, out
    assert "effective configuration" in out, out
    assert "error: " in out, out
    leaked = sorted(set(re.findall(r"(?:pw|tok)\d+secret", out)))
    assert leaked == [], "\n".join(line for line in out.splitlines() if "secret" in line)
    # The values are still reported, redacted: the user, the host and the
    # harmless query parameters stay readable.
    for i, key in enumerate(URL_KEYS):
        assert shown_url(i) in out, key


def test_validate_shows_no_credential_either(tmp_path):
    work = tmp_path / "work"
    cfg = tmp_path / "harbell.yaml"
    cfg.write_text(config_text(work))
    r = run([binary("src", "harbell"), "-validate", "-config", cfg], timeout=60)
    out = r.stdout + r.stderr
    assert r.returncode == 1, out
    assert re.findall(r"(?:pw|tok)\d+secret", out) == [], out
