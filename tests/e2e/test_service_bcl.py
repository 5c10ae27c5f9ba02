"""The engine gets its programs: the built harbell drives the substitute
engine through the connect handling and the BCL generation cycle, and the
substitute's transcript must hold exactly the expected admin commands.

All expected sequences are built from the one table below. Commands that
other parts of the connect handling send (the compiler command, the
engine parameters before a worker start, the certificates) join it in
their slots."""

import json
import pathlib
import signal

from conftest import binary
from test_service import REGISTRIES, wait_for, harbell  # noqa: F401  (fixture)

TWO_REGISTRIES = REGISTRIES + """\
    - name: pypi
      routes:
        - ecosystems: [pypi]
      remotes:
        - url: https://pypi.org
"""

# The substitute engine's default compiler command, which harbell extends.
ENGINE_CC = "exec gcc -std=gnu11 -g -O2 -Wall -Werror -Wno-error=unused-result -pthread -fpic -shared -Wl,-x -o %o %s"


def memory_target(percent="80%"):
    """memory_target as harbell sends it: a percentage of the control
    group's memory limit in KiB, or unchanged without a limit."""
    limit = 0
    cg = pathlib.Path("/sys/fs/cgroup")
    if (cg / "cgroup.controllers").exists():
        text = (cg / "memory.max").read_text().strip() if (cg / "memory.max").exists() else "max"
        limit = 0 if text == "max" else int(text)
    elif (cg / "memory").exists():
        limit = int((cg / "memory" / "memory.limit_in_bytes").read_text())
        limit = 0 if limit == 9223372036854771712 else limit
    if limit <= 0:
        return percent
    return f"{int(limit * float(percent[:-1]) / 100 / 1024)}k"


# Slots of the connect sequence filled by the other parts of the connect
# handling.
STEPS = {
    # before the lorrin probe: the compiler command, extended while the
    # engine still has its default
    "compiler_command": ["param.show -j cc_command",
                         f'param.set cc_command "{ENGINE_CC} -Wno-misleading-indentation -fno-var-tracking"'],
    # the same on an engine that kept the extended command
    "compiler_command_kept": ["param.show -j cc_command"],
    # after "status" when the worker is not running, before "start": the
    # parameters the defaults and the file give, in key order
    "child_params": ["param.set feature +http2", f"param.set memory_target {memory_target()}",
                     "param.set shutdown_delay 0"],
    # after the worker start (and the closing reload on a reconnect): none
    # without HTTPS listeners
    "certificates": [],
    # a reload's apply hook, before the new generation is built: nothing
    # when the parameters stay the same
    "apply_reload": [],
}

BCL_PATH = "param.set bcl_path ..."


def gen_dir(h, n):
    return h.work / "bcl" / f"g{n}"


def gen_dirs(h):
    return sorted(p.name for p in (h.work / "bcl").iterdir())


def probe(h):
    return [f"bcl.load lorrin_probe {h.work}/lorrin_probe.bcl"]


def load_generation(h, n, regs, labels=(), loaded=()):
    """loadBCLGroups: programs and new labels per registry, the root, the
    existing labels moved, the switch."""
    g = gen_dir(h, n)
    seq = ["bcl.list"]
    for r in regs:
        if f"{r}_g{n}" not in loaded:
            seq += [BCL_PATH, f"bcl.load {r}_g{n} {g}/{r}/main.bcl"]
        if f"label_{r}" not in labels:
            seq += [f"bcl.label label_{r} {r}_g{n}"]
    if f"root_g{n}" not in loaded:
        seq += [BCL_PATH, f"bcl.load root_g{n} {g}/root.bcl"]
    seq += [f"bcl.label label_{r} {r}_g{n}" for r in regs if f"label_{r}" in labels]
    seq += [f"bcl.use root_g{n}"]
    return seq


def worker(running):
    return ["status"] + ([] if running else STEPS["child_params"] + ["start"])


SEQUENCES = {
    # generation 0: next number, generate, load, reconcile (the probe goes)
    # (a probe the compiler refused left no program to discard)
    "first_connect": lambda h, regs=("npm",), probe_loaded=True: (
        ["auth"] + STEPS["compiler_command"] + probe(h) + ["bcl.list"] + load_generation(h, 1, regs)
        + ["bcl.list"] + (["bcl.discard lorrin_probe"] if probe_loaded else []) + worker(False)
        + STEPS["certificates"]),
    # the engine kept everything: nothing loaded, labels re-pointed, the
    # worker runs; the closing reload finds the tree unchanged
    "reconnect_kept": lambda h, regs=("npm",): (
        ["auth"] + STEPS["compiler_command_kept"] + probe(h)
        + load_generation(h, 1, regs, labels={f"label_{r}" for r in regs},
                          loaded={f"{r}_g1" for r in list(regs) + ["root"]})
        + worker(True) + ["bcl.list", "bcl.list", "bcl.discard lorrin_probe"] + STEPS["certificates"]),
    # a fresh engine: the deployed generation loaded again, the worker started
    "reconnect_fresh": lambda h, regs=("npm",): (
        ["auth"] + STEPS["compiler_command"] + probe(h) + load_generation(h, 1, regs) + worker(False)
        + ["bcl.list", "bcl.list", "bcl.discard lorrin_probe"] + STEPS["certificates"]),
}


def reload_sequence(h, n, regs, old_regs, loaded_labels, probe_loaded=False):
    """A config.reloaded that changes the tree: next number, load, switch,
    reconcile (old programs that lost their label first, then labels, then
    the programs they held)."""
    seq = STEPS["apply_reload"] + ["bcl.list"] + load_generation(h, n, regs, labels=loaded_labels) + ["bcl.list"]
    seq += [f"bcl.discard {r}_g{n - 1}" for r in old_regs if r in regs] + [f"bcl.discard root_g{n - 1}"]
    seq += ["bcl.discard lorrin_probe"] if probe_loaded else []
    seq += [f"bcl.discard label_{r}" for r in old_regs if r not in regs]
    seq += [f"bcl.discard {r}_g{n - 1}" for r in old_regs if r not in regs]
    return seq


def elide(commands):
    return [BCL_PATH if c.startswith("param.set bcl_path ") else c for c in commands]


def sessions(h):
    """The transcript split at each new connection."""
    out = []
    for r in h.records():
        if r.get("event") == "connected":
            out.append([])
        elif "command" in r and out:
            out[-1].append(r["command"])
    return [elide(s) for s in out]


def test_first_connect(harbell):  # noqa: F811
    h = harbell().start()
    h.wait_started()
    assert sessions(h) == [SEQUENCES["first_connect"](h)]
    wait_for(lambda: gen_dirs(h) == ["g1"], what="the stale generation directories to go")
    assert h.stop() == 0


def test_reconnect_with_state_kept(harbell):  # noqa: F811
    h = harbell(control={})
    first = SEQUENCES["first_connect"](h)
    # Drop the admin connection right after the last command of the first
    # connect; the engine dials again and keeps its programs.
    h.control.write_text(json.dumps({"drop_after": len(first) - 1, "reconnect_delay_ms": 300}))
    h.start()
    wait_for(lambda: any(r.get("event") == "disconnected" for r in h.records()), what="the dropped connection")
    h.control.write_text("{}")  # the next session is not dropped
    want = [first, SEQUENCES["reconnect_kept"](h)]
    wait_for(lambda: len(sessions(h)) == 2 and len(sessions(h)[1]) >= len(want[1]), what="the reconnect")
    assert sessions(h) == want
    wait_for(lambda: gen_dirs(h) == ["g1"], what="the stale generation directories to go")
    assert h.stop() == 0


def test_reconnect_to_a_fresh_engine(harbell, tmp_path):  # noqa: F811
    # The first engine exits after the first connect; a second one (same
    # process slot, empty state) connects next.
    wrapper = tmp_path / "two-engines"
    wrapper.write_text(
        "#!/bin/sh\n"
        f"'{binary('engine', 'rovarir', 'rovarir')}' \"$@\"\n"
        f"ROVARIR_CONTROL='{tmp_path / 'second.json'}' exec '{binary('engine', 'rovarir', 'rovarir')}' \"$@\"\n")
    wrapper.chmod(0o755)
    (tmp_path / "second.json").write_text("{}")
    h = harbell(engine=wrapper, control={})
    first = SEQUENCES["first_connect"](h)
    h.control.write_text(json.dumps({"exit_after": len(first) - 1, "reconnect_delay_ms": 50}))
    h.start()
    want = [first, SEQUENCES["reconnect_fresh"](h)]
    wait_for(lambda: len(sessions(h)) == 2 and len(sessions(h)[1]) >= len(want[1]), what="the second engine")
    assert sessions(h) == want
    wait_for(lambda: gen_dirs(h) == ["g1"], what="the stale generation directories to go")
    assert h.stop() == 0


def test_a_refused_first_generation_is_fatal(harbell):  # noqa: F811
    h = harbell(control={"refuse_load": ["npm_g*"]}).start()
    assert h.wait() == 1
    assert h.stdout() == (
        "error: handle event (control.fatal): failed to execute bcl.load command: command failed: "
        "Message from BCC-compiler:\nProgram npm_g1 refused by the test control file\n"
        "Running BCC-compiler failed, exited with 2\nBCL compilation failed\n")
    # The whole group stopped, the engine included.
    assert "Manager got SIGTERM" in h.log_text()
    assert "start" not in h.commands()


def test_a_failed_worker_start_is_fatal(harbell):  # noqa: F811
    h = harbell(control={"hangup_on": ["start"], "reconnect_delay_ms": 5000}).start()
    assert h.wait() == 1
    assert h.stdout().startswith("error: handle event (control.fatal): failed to execute start command: "), h.stdout()


def test_an_engine_that_cannot_load_lorrin_gets_bcl_without_it(harbell):  # noqa: F811
    h = harbell(control={"refuse_import": ["lorrin"]}).start()
    h.wait_started()
    assert sessions(h) == [SEQUENCES["first_connect"](h, probe_loaded=False)]
    assert "rovarir cannot load bmod-lorrin, generating BCL without it" in h.log_text()
    main = (gen_dir(h, 1) / "npm" / "main.bcl").read_text()
    assert '"no_lorrin.bcl"' in main and '"lorrin.bcl"' not in main
    assert h.stop() == 0


def reload(h, extra_yaml, want_more):
    """Rewrites the configuration, sends SIGHUP and waits until the engine
    has seen want_more further commands; returns those commands."""
    before = len(h.commands())
    if extra_yaml is not None:
        h.rewrite(extra_yaml)
    h.proc.send_signal(signal.SIGHUP)
    wait_for(lambda: len(h.commands()) >= before + want_more, what="the reload's commands")
    return elide(h.commands()[before:])


def test_reloads_add_a_registry_change_nothing_and_remove_it(harbell):  # noqa: F811
    h = harbell().start()
    h.wait_started()

    want = reload_sequence(h, 2, ["npm", "pypi"], ["npm"], {"label_npm"})
    assert reload(h, TWO_REGISTRIES, len(want)) == want
    wait_for(lambda: gen_dirs(h) == ["g2"], what="the stale generation directories to go")

    # Unchanged: the tree hash is the same, nothing is loaded or discarded.
    want = STEPS["apply_reload"] + ["bcl.list", "bcl.list"]
    assert reload(h, None, len(want)) == want
    wait_for(lambda: "generated BCL is unchanged, skipping BCL reload" in h.log_text(), what="the unchanged reload")
    wait_for(lambda: gen_dirs(h) == ["g2"], what="the stale generation directories to go")

    # The unchanged tree numbered 3 was never loaded, so 3 is next again;
    # the removed registry loses its label, then its program.
    want = reload_sequence(h, 3, ["npm"], ["npm", "pypi"], {"label_npm"})
    assert reload(h, REGISTRIES, len(want)) == want
    assert h.stop() == 0


def test_a_failed_reload_rolls_back(harbell):  # noqa: F811
    h = harbell(control={}).start()
    h.wait_started()
    h.control.write_text(json.dumps({"refuse_load": ["pypi_g*"]}))
    g = gen_dir(h, 2)
    want = STEPS["apply_reload"] + [
        "bcl.list", "bcl.list",
        BCL_PATH, f"bcl.load npm_g2 {g}/npm/main.bcl",
        BCL_PATH, f"bcl.load pypi_g2 {g}/pypi/main.bcl",
        # back to generation 1: its programs are still loaded
        "bcl.list", "bcl.label label_npm npm_g1", "bcl.use root_g1",
        "bcl.list", "bcl.discard npm_g2",
    ]
    assert reload(h, TWO_REGISTRIES, len(want)) == want
    wait_for(lambda: "failed to load new BCL generation, rolling back" in h.log_text(), what="the rollback")
    wait_for(lambda: gen_dirs(h) == ["g1"], what="the stale generation directories to go")
    assert h.proc.poll() is None
    assert h.stop() == 0


def test_a_reload_while_disconnected_waits_for_the_next_connect(harbell):  # noqa: F811
    h = harbell(control={})
    first = SEQUENCES["first_connect"](h)
    h.control.write_text(json.dumps({"drop_after": len(first) - 1, "reconnect_delay_ms": 1500}))
    h.start()
    wait_for(lambda: any(r.get("event") == "disconnected" for r in h.records()), what="the dropped connection")
    h.control.write_text("{}")  # the next session is not dropped
    wait_for(lambda: "BrumelAdm disconnected" in h.log_text(), what="the disconnect event")
    h.rewrite(TWO_REGISTRIES)
    h.proc.send_signal(signal.SIGHUP)
    wait_for(lambda: "deferring the BCL reload to the next connect" in h.log_text(), what="the deferral")
    # At the reconnect the deployed generation comes first, then the new one.
    want = (["auth"] + STEPS["compiler_command_kept"] + probe(h)
            + load_generation(h, 1, ["npm"], labels={"label_npm"}, loaded={"npm_g1", "root_g1"}) + worker(True)
            + reload_sequence(h, 2, ["npm", "pypi"], ["npm"], {"label_npm"}, probe_loaded=True)[len(STEPS["apply_reload"]):]
            + STEPS["certificates"])
    wait_for(lambda: len(sessions(h)) == 2 and len(sessions(h)[1]) >= len(want), what="the reconnect")
    assert sessions(h)[1] == want
    assert h.stop() == 0


def set_params(h, lines):
    """Replaces the params section's extra keys in h's file."""
    text = h.config.read_text()
    head, rest = text.split("    shutdown_delay: 0\n", 1)
    rest = rest[rest.index("  http:\n"):]
    h.config.write_text(head + "    shutdown_delay: 0\n" + lines + rest)


def test_a_reload_changes_parameters_live_before_the_new_generation(harbell):  # noqa: F811
    h = harbell().start()
    h.wait_started()
    # New keys are set (a flag list is reset first so the value replaces
    # it), the pool maximum first; the tree is unchanged.
    set_params(h, "    thread_pool_max: 600\n    debug: +req\n")
    want = ["param.set thread_pool_max 600", "param.reset debug", "param.set debug +req", "bcl.list", "bcl.list"]
    assert reload(h, None, len(want)) == want
    # A key that leaves the file is put back to the engine's default.
    set_params(h, "    thread_pool_max: 600\n")
    want = ["param.reset debug", "bcl.list", "bcl.list"]
    assert reload(h, None, len(want)) == want
    assert h.stop() == 0
