#!/usr/bin/env python3
"""CPU seconds a Ninja build spent, by kind of step, from its .ninja_log.

Each step's cost is its end minus its start, which stays meaningful on a
machine shared with other builds (unlike the build's wall time). Usage:

    scripts/build-cost.py build [build-fuzz ...] [--top N]

A step that wrote several outputs is counted once; where a target was built
more than once, only its last build counts.
"""
import argparse
import os
import sys


def steps(build_dir):
    """Yields (seconds, first output) of the last build of every step."""
    last = {}
    with open(os.path.join(build_dir, ".ninja_log")) as f:
        header = f.readline()
        if not header.startswith("# ninja log v"):
            sys.exit(f"{build_dir}: not a ninja log")
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 5:
                continue
            start, end, _, target, cmdhash = parts
            last[target] = (int(start), int(end), cmdhash)
    seen = {}
    for target, (start, end, cmdhash) in last.items():
        key = (start, end, cmdhash)
        if key not in seen or target < seen[key]:
            seen[key] = target
    for (start, end, _), target in seen.items():
        yield (end - start) / 1000.0, target


def kind(target):
    name = os.path.basename(target)
    if name.endswith((".gch", ".pch")) or "cmake_pch" in name:
        return "precompiled headers"
    if name.endswith(".o"):
        if "/proto_gen/" in target or "/apiclient/gen/" in target:
            return "generated sources"
        if "_test.dir/" in target or "/testing/" in target or "_test.cpp" in name:
            return "test sources"
        if "/fuzz/" in target:
            return "fuzz sources"
        if "/bench/" in target:
            return "bench sources"
        return "library and program sources"
    if name.endswith(".a"):
        return "archives"
    if "." not in name or name.endswith("_test") or name.endswith("_fuzzer"):
        return "links"
    return "other"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build_dirs", nargs="+")
    ap.add_argument("--top", type=int, default=15, help="slowest steps to list")
    args = ap.parse_args()
    all_steps = []
    for d in args.build_dirs:
        all_steps += [(s, os.path.join(d, t)) for s, t in steps(d)]
    total = sum(s for s, _ in all_steps)
    by_kind = {}
    for s, t in all_steps:
        k = kind(t)
        n, c = by_kind.get(k, (0, 0.0))
        by_kind[k] = (n + 1, c + s)
    print(f"{'kind':<30} {'steps':>6} {'CPU-s':>9} {'share':>6}")
    for k, (n, c) in sorted(by_kind.items(), key=lambda kv: -kv[1][1]):
        print(f"{k:<30} {n:>6} {c:>9.0f} {100 * c / total if total else 0:>5.1f}%")
    print(f"{'total':<30} {len(all_steps):>6} {total:>9.0f}")
    if args.top:
        print(f"\nslowest {args.top}:")
        for s, t in sorted(all_steps, reverse=True)[: args.top]:
            print(f"{s:>8.1f}  {t}")


if __name__ == "__main__":
    main()
