#!/usr/bin/env python3
"""pch_launcher.py COMMAND...: runs the compiles of the shared test header
and of the units that use it so that ccache serves them in every clone of
the tree, wherever it lies.

ccache takes paths relative to the source folder into its hashes, but not
two that CMake writes:
- clang writes the absolute paths of the header's main file and of the
  header CMake generates into the precompiled header, whose bytes ccache
  hashes for every unit that uses it. So the header (a command with
  -emit-pch) is compiled from its text on standard input, in "/": only the
  system headers' paths are left in it. CMake's "-Xclang -include -Xclang
  HEADER" and "-c MAIN" (an empty unit) go; HEADER's text, without its
  system_header pragma (which clang refuses in a main file; every header it
  names is a system one anyway), is the input. ccache cannot cache a unit
  read from standard input: the header is compiled anew in each build
  folder, in seconds.
- a unit that uses it is given "-Xclang -include-pch -Xclang PCH" and
  "-Xclang -include -Xclang HEADER"; ccache sees through the first but
  hashes HEADER's absolute path. The precompiled header alone gives the
  unit all that HEADER does, so that pair goes.
Any other command runs as it is.
"""
import os
import subprocess
import sys


def without_include(args):
    """args without each "-Xclang -include -Xclang FILE", and those FILEs."""
    out, files, n = [], [], 0
    while n < len(args):
        if (args[n] == "-Xclang" and n + 3 < len(args) and args[n + 1] == "-include"
                and args[n + 2] == "-Xclang"):
            files.append(args[n + 3])
            n += 4
            continue
        out.append(args[n])
        n += 1
    return out, files


def make_header(cmd):
    # Past any launcher (cmake -E env, ccache): the compiler.
    start = next(i for i, a in enumerate(cmd) if "clang" in os.path.basename(a))
    args, headers = without_include(cmd[start:])
    if len(headers) != 1:
        sys.exit("pch_launcher: no single -Xclang -include -Xclang HEADER in the command")
    out, n = [], 0
    while n < len(args):
        a = args[n]
        if a == "-c":
            n += 2  # the empty main unit
            continue
        if a in ("-o", "-MF") and n + 1 < len(args):
            out += [a, os.path.abspath(args[n + 1])]
            n += 2
            continue
        out.append(a)
        n += 1
    with open(headers[0]) as f:
        text = "".join(line for line in f if "system_header" not in line)
    return subprocess.run(out + ["-"], input=text.encode(), cwd="/").returncode


def main():
    cmd = sys.argv[1:]
    if "-emit-pch" in cmd:
        sys.exit(make_header(cmd))
    if "-include-pch" in cmd:
        cmd, _ = without_include(cmd)
    os.execvp(cmd[0], cmd)


if __name__ == "__main__":
    main()
