"""Cross-checks the firewall's version orders against the ecosystems' own
tools on generated version lists: npm's semver package, Python's packaging,
Maven's ComparableVersion, python3-rpm's labelCompare and dpkg."""

import functools
import glob
import itertools
import random
import shutil
import subprocess

import pytest

from conftest import SOURCE_DIR, binary

HERE = SOURCE_DIR / "tests" / "e2e" / "version_orders"


def ours(scheme, pairs):
    """Our order for each pair, from the vers_compare tool."""
    text = "".join(f"{scheme}\t{a}\t{b}\n" for a, b in pairs)
    out = subprocess.run([str(binary("sentrel", "vers", "vers_compare"))], input=text, capture_output=True, text=True,
                         timeout=60, check=True).stdout.split()
    assert len(out) == len(pairs)
    return [int(x) for x in out]


def all_pairs(versions):
    return list(itertools.product(versions, repeat=2))


def assert_same(scheme, pairs, theirs):
    got = ours(scheme, pairs)
    diffs = [(a, b, g, t) for (a, b), g, t in zip(pairs, got, theirs) if g != t]
    assert not diffs, f"{len(diffs)} of {len(pairs)} pairs differ (a, b, ours, theirs): {diffs[:15]}"


def pick(rng, *choices):
    return rng.choice(choices)


def gen_semver(rng, n):
    pre = ["", "", "", "alpha", "alpha.1", "alpha.beta", "beta", "beta.2", "beta.11", "rc.1", "1", "0.3.7", "x-y.2",
           "rc.01a", "RC.1"]
    out = set()
    while len(out) < n:
        v = ".".join(str(pick(rng, 0, 1, 2, 10, 11)) for _ in range(3))
        p = rng.choice(pre)
        if p:
            v += "-" + p
        if rng.random() < 0.15:
            v += "+build." + str(rng.randint(1, 9))
        out.add(v)
    return sorted(out)


def gen_pep440(rng, n):
    out = set()
    while len(out) < n:
        v = ""
        if rng.random() < 0.1:
            v += f"{rng.randint(1, 2)}!"
        v += ".".join(str(pick(rng, 0, 1, 2, 10)) for _ in range(rng.randint(1, 4)))
        if rng.random() < 0.4:
            v += pick(rng, "", ".", "-", "_") + pick(rng, "a", "alpha", "b", "beta", "rc", "c", "pre", "preview",
                                                     "RC") + pick(rng, "", "0", "1", "2", "10")
        if rng.random() < 0.3:
            v += pick(rng, ".post", "post", "-post", ".rev", "r", ".r") + pick(rng, "", "1", "2")
        elif rng.random() < 0.1:
            v += "-" + pick(rng, "1", "3")
        if rng.random() < 0.3:
            v += pick(rng, ".dev", "dev", "-dev", "_dev") + pick(rng, "", "0", "3")
        if rng.random() < 0.15:
            v += "+" + pick(rng, "ubuntu.1", "abc.5", "1", "local-2", "Z")
        out.add(v)
    return sorted(out)


def gen_maven(rng, n):
    tokens = ["0", "1", "2", "10", "01", "alpha", "beta", "milestone", "rc", "cr", "snapshot", "SNAPSHOT", "ga",
              "final", "release", "sp", "a1", "b2", "m3", "foo", "bar", "RC1", "1a", "2b"]
    out = set()
    while len(out) < n:
        parts = [str(rng.randint(0, 3))]
        for _ in range(rng.randint(0, 3)):
            parts.append(pick(rng, ".", "-", "") if parts[-1][-1].isdigit() else pick(rng, ".", "-"))
            parts.append(rng.choice(tokens))
        out.add("".join(parts))
    return sorted(out)


def gen_deb(rng, n):
    out = set()
    while len(out) < n:
        v = ""
        if rng.random() < 0.15:
            v += f"{rng.randint(1, 2)}:"
        v += str(rng.randint(0, 3))
        for _ in range(rng.randint(0, 3)):
            v += pick(rng, ".", "+", "~", "", ".") + pick(rng, "0", "1", "10", "a", "b", "rc1", "dfsg", "git2024", "~")
        if rng.random() < 0.6:
            v += "-" + pick(rng, "1", "2", "0ubuntu1", "1+b1", "1~bpo1", "10")
        out.add(v)
    return sorted(out)


def gen_rpm(rng, n):
    out = set()
    while len(out) < n:
        e = pick(rng, "", "", "", "0", "1")
        v = str(rng.randint(0, 3))
        for _ in range(rng.randint(0, 3)):
            v += pick(rng, ".", "~", "^", "_", "") + pick(rng, "0", "1", "10", "a", "b", "rc1", "git1", "001")
        r = pick(rng, "1", "2", "1.fc39", "0.1.rc1", "10.el9", "1~beta")
        out.add((e, v, r))
    return sorted(out)


def test_npm_semver_order():
    semver = SOURCE_DIR / "tests" / "peers" / "node_modules" / "semver"
    assert semver.is_dir(), "npm peers missing: run scripts/install-deps.sh"
    node = shutil.which("node") or shutil.which("nodejs")
    assert node, "node missing: run scripts/install-deps.sh"
    versions = gen_semver(random.Random(1), 70)
    pairs = all_pairs(versions)
    text = "".join(f"{a}\t{b}\n" for a, b in pairs)
    out = subprocess.run([node, str(HERE / "semver_compare.js"), str(semver)], input=text, capture_output=True,
                         text=True, timeout=60, check=True).stdout.split()
    theirs = [int(x) for x in out]
    assert_same("npm", pairs, theirs)
    assert_same("cargo", pairs, theirs)


def test_pypi_pep440_order():
    from packaging.version import Version
    versions = gen_pep440(random.Random(2), 90)
    parsed = {v: Version(v) for v in versions}
    pairs = all_pairs(versions)
    theirs = [(parsed[a] > parsed[b]) - (parsed[a] < parsed[b]) for a, b in pairs]
    assert_same("pypi", pairs, theirs)


def test_maven_comparable_version_order():
    jars = sorted(glob.glob("/usr/share/maven-repo/org/apache/maven/maven-artifact/*/maven-artifact-*.jar"))
    assert jars, "maven-artifact jar missing: run scripts/install-deps.sh"
    java = shutil.which("java")
    assert java, "java missing: run scripts/install-deps.sh"
    versions = gen_maven(random.Random(3), 80)
    pairs = all_pairs(versions)
    text = "".join(f"{a}\t{b}\n" for a, b in pairs)
    out = subprocess.run([java, "-cp", jars[-1], str(HERE / "MavenCompare.java")], input=text, capture_output=True,
                         text=True, timeout=120, check=True).stdout.split()
    assert_same("maven", pairs, [int(x) for x in out])


def test_rpm_label_compare_order():
    import rpm  # python3-rpm, installed by scripts/install-deps.sh
    evrs = gen_rpm(random.Random(4), 70)
    text = {evr: (f"{evr[0]}:" if evr[0] else "") + f"{evr[1]}-{evr[2]}" for evr in evrs}
    pairs = all_pairs(evrs)
    theirs = [rpm.labelCompare((a[0] or "0", a[1], a[2]), (b[0] or "0", b[1], b[2])) for a, b in pairs]
    assert_same("rpm", [(text[a], text[b]) for a, b in pairs], theirs)


def test_dpkg_compare_versions_order():
    versions = gen_deb(random.Random(5), 60)

    def dpkg(a, b):
        if subprocess.run(["dpkg", "--compare-versions", a, "lt", b]).returncode == 0:
            return -1
        return 0 if subprocess.run(["dpkg", "--compare-versions", a, "eq", b]).returncode == 0 else 1

    # Sort with dpkg itself (n log n calls), then rank equal neighbours alike.
    ordered = sorted(versions, key=functools.cmp_to_key(dpkg))
    rank = {ordered[0]: 0}
    for prev, cur in zip(ordered, ordered[1:]):
        rank[cur] = rank[prev] + (0 if dpkg(prev, cur) == 0 else 1)
    pairs = all_pairs(versions)
    theirs = [(rank[a] > rank[b]) - (rank[a] < rank[b]) for a, b in pairs]
    assert_same("deb", pairs, theirs)
