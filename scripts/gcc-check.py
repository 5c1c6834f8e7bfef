#!/usr/bin/env python3
"""Checks that the tree compiles warning-free under GCC as well.

The dev build (clang) compiles everything once, for the tests and the fuzz
targets alike; the release build is GCC's. This runs GCC's front end
(-fsyntax-only: parsing, templates, and the warnings they give) on every
unit of the dev build's compile_commands.json with the same flags and
-Werror, and writes no objects. It reads the dev build's generated sources
(API records, protocol buffers), so that build must have run first. Units
are checked without the precompiled test header, so each one must include
what it uses. Test units do get GoogleTest and GoogleMock first, from one
GCC precompiled header made for this pass: they include both anyway, and
reading them is half of such a unit's front end.

    scripts/gcc-check.py [build-dir] [-j N]

Exits 1 if any unit fails, after printing each failure's diagnostics.
"""
import argparse
import concurrent.futures
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

# Options of the clang build that GCC lacks or that only shape the output;
# each takes this many following arguments.
DROP = {
    "-o": 1,
    "-MD": 0,
    "-MT": 1,
    "-MF": 1,
    "-c": 0,
    "-fsanitize=fuzzer-no-link": 0,
    "-fno-sanitize=fuzzer-no-link": 0,
    "-U__DEPRECATED": 0,
    "-Winvalid-pch": 0,
}


def gcc_command(entry, gxx):
    args = entry.get("arguments") or shlex.split(entry["command"])
    # The clang build may run through a launcher (ccache, cmake -E env):
    # the compiler is the first clang argument.
    i = next(n for n, a in enumerate(args) if "clang" in os.path.basename(a))
    args = args[i + 1 :]
    out = [gxx]
    n = 0
    while n < len(args):
        a = args[n]
        if a == "-Xclang":
            # -Xclang -include-pch -Xclang F, -Xclang -include -Xclang F
            # and -Xclang -fno-pch-timestamp: the precompiled header.
            n += 4 if n + 1 < len(args) and args[n + 1].startswith("-include") else 2
            continue
        if a in DROP:
            n += 1 + DROP[a]
            continue
        out.append(a)
        n += 1
    out.append("-fsyntax-only")
    return out


def is_test_unit(entry):
    args = entry.get("arguments") or shlex.split(entry["command"])
    return "-include-pch" in args


# What every test unit includes; made once into a GCC precompiled header
# (<header>.gch beside it), which GCC takes in place of the text wherever the
# unit's options allow, and reads the text otherwise.
TEST_HEADER = "#include <gmock/gmock.h>\n#include <gtest/gtest.h>\n"


def make_test_header(entry, gxx, folder):
    header = os.path.join(folder, "vdk_gcc_check_test.h")
    with open(header, "w") as f:
        f.write(TEST_HEADER)
    cmd = gcc_command(entry, gxx)
    cmd = [a for a in cmd if a != entry["file"] and a != "-fsyntax-only"]
    cmd += ["-x", "c++-header", header, "-o", header + ".gch"]
    r = subprocess.run(cmd, cwd=entry["directory"], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        print(f"gcc-check: no precompiled test header, units read the text\n{r.stdout}", flush=True)
    return header


def wanted(entry, build_dir):
    f = entry["file"]
    if "/proto_gen/" in f or "cmake_pch" in f or f.endswith("cmake/vdk_test_pch.cpp"):
        return False  # protocol buffers' own code is built with -w
    if "/fuzz/" in f and not f.startswith(build_dir):
        return False  # fuzz targets are clang's only
    return True


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build_dir", nargs="?", default="build")
    ap.add_argument("-j", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--gxx", default=shutil.which("g++") or "g++")
    args = ap.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        entries = [e for e in json.load(f) if wanted(e, build_dir)]
    if not entries:
        sys.exit(f"gcc-check: no units in {build_dir}/compile_commands.json")

    folder = tempfile.mkdtemp(prefix="gcc-check.")
    tests = [e for e in entries if is_test_unit(e)]
    header = make_test_header(tests[0], args.gxx, folder) if tests else None

    def check(entry):
        cmd = gcc_command(entry, args.gxx)
        if header and is_test_unit(entry):
            cmd[1:1] = ["-include", header]
        r = subprocess.run(cmd, cwd=entry["directory"], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        return entry["file"], r.returncode, r.stdout

    failed = 0
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.j) as pool:
            for file, status, output in pool.map(check, entries):
                if status != 0:
                    failed += 1
                    print(f"gcc-check: {file}\n{output}", flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print(f"gcc-check: {len(entries)} units, {failed} failed")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
