#!/usr/bin/env python3
"""Runs every test program of a build whole, in shuffled orders.

CTest runs each test case on its own, so a case that leans on what ran
before it in its program (a count left by an earlier case, a file, a
setting) passes there. This runs each program CTest knows whole, once for
each seed given, with --gtest_shuffle --gtest_random_seed=SEED, in the
environment and folder CTest gives its cases, and lists the cases that
failed with the seed that shows it:

    scripts/shuffle-tests.py build 1 2 3 4 5
    scripts/shuffle-tests.py build 1 2 3 4 5 -j 4 -R 'process|conc'

Each run's output is kept in BUILD/shuffle-logs/PROGRAM.SEED.log. Exits 1
when any run failed.
"""

import argparse
import concurrent.futures
import json
import os
import re
import signal
import subprocess
import sys
from pathlib import Path


def programs(build: Path):
    """Each test program CTest knows: its path, the arguments its cases
    share (their filters left out), its environment and its folder."""
    listing = subprocess.run(
        ["ctest", "--test-dir", str(build), "--show-only=json-v1"],
        check=True, capture_output=True, text=True).stdout
    found = {}
    for test in json.loads(listing)["tests"]:
        command = test.get("command")
        # GoogleTest programs only: the scripts CTest runs have no order.
        if not command or not any(a.startswith("--gtest_filter=") for a in command):
            continue
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        if props.get("DISABLED"):
            continue
        args = [a for a in command[1:]
                if not a.startswith(("--gtest_filter=", "--gtest_also_run_disabled_tests"))]
        env = dict(e.split("=", 1) for e in props.get("ENVIRONMENT", []))
        key = command[0]
        if key not in found:
            found[key] = {"path": key, "args": args, "env": env,
                          "cwd": props.get("WORKING_DIRECTORY", str(build))}
    return list(found.values())


def run(prog, seed: int, logs: Path, timeout: float):
    name = Path(prog["path"]).name
    log = logs / f"{name}.{seed}.log"
    env = dict(os.environ, **prog["env"])
    with open(log, "w") as out:
        try:
            rc = subprocess.run(
                [prog["path"], *prog["args"], "--gtest_shuffle", f"--gtest_random_seed={seed}"],
                cwd=prog["cwd"], env=env, stdout=out, stderr=subprocess.STDOUT,
                stdin=subprocess.DEVNULL, timeout=timeout).returncode
        except subprocess.TimeoutExpired:
            return name, seed, -1, [f"(still running after {timeout:.0f} s: killed)"], log
    failed = []
    if rc != 0:
        text = log.read_text(errors="replace")
        failed = sorted(set(re.findall(r"^\[  FAILED  \] (\S+)(?: \(| *$)", text, re.M)))
        if not failed:
            failed = [f"(exit {rc}, no case named: see the log)"]
    return name, seed, rc, failed, log


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build", type=Path)
    ap.add_argument("seeds", type=int, nargs="+")
    ap.add_argument("-j", "--jobs", type=int, default=4, help="programs run at once")
    ap.add_argument("-R", "--regex", default="", help="only programs whose name matches")
    ap.add_argument("--timeout", type=float, default=3600, help="seconds a run may take")
    ap.add_argument("-v", "--verbose", action="store_true", help="list the runs that passed too")
    opts = ap.parse_args()
    # Started in the background of a shell ("&") this script has SIGINT and
    # SIGQUIT ignored, and under nohup SIGHUP, which the programs would
    # inherit: they are run as from a terminal, where the tests of signals
    # expect to start. (A handler of ours is the default again in a child.)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    for sig in (signal.SIGQUIT, signal.SIGHUP):
        signal.signal(sig, signal.SIG_DFL)

    progs = [p for p in programs(opts.build)
             if re.search(opts.regex, Path(p["path"]).name)]
    if not progs:
        print("no test programs", file=sys.stderr)
        return 1
    logs = opts.build / "shuffle-logs"
    logs.mkdir(exist_ok=True)
    bad = 0
    with concurrent.futures.ThreadPoolExecutor(opts.jobs) as pool:
        runs = [pool.submit(run, p, s, logs, opts.timeout) for p in progs for s in opts.seeds]
        for done in concurrent.futures.as_completed(runs):
            name, seed, rc, failed, log = done.result()
            if rc == 0:
                if opts.verbose:
                    print(f"ok    {name} seed {seed}", flush=True)
                continue
            bad += 1
            for case in failed:
                print(f"FAIL  {name} seed {seed}: {case}  ({log})", flush=True)
    print(f"{len(runs) - bad} of {len(runs)} runs passed "
          f"({len(progs)} programs, seeds {' '.join(map(str, opts.seeds))})")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
