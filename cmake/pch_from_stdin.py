#!/usr/bin/env python3
"""pch_from_stdin.py COMMAND...: makes the shared test header's precompiled
header so that its bytes are the same in every clone of the tree.

Clang writes into a precompiled header the absolute paths of its main file
and of each header given by path; ccache hashes those bytes for every unit
that uses the header, so a clone in another folder would miss on every test
unit. So the header's text is given on standard input, from "/": the only
paths left in it are those of the system headers it includes. Any other
compile (the target's own object) runs as it is.

CMake's command holds "-Xclang -include -Xclang HEADER" and "-c MAIN" (an
empty unit); both go, and HEADER's text (without its system_header pragma,
which clang refuses in a main file: every header it names is a system one
anyway) is the input. ccache cannot cache a unit read from standard input:
the header is compiled anew in each build folder (seconds), and the units
that use it are served from the cache.
"""
import os
import subprocess
import sys


def main():
    cmd = sys.argv[1:]
    if "-emit-pch" not in cmd:
        os.execvp(cmd[0], cmd)
    # Past any launcher (cmake -E env, ccache): the compiler.
    start = next(i for i, a in enumerate(cmd) if "clang" in os.path.basename(a))
    args = cmd[start:]
    out, header, n = [args[0]], None, 1
    while n < len(args):
        a = args[n]
        if a == "-Xclang" and n + 3 < len(args) and args[n + 1] == "-include":
            header = args[n + 3]
            n += 4
            continue
        if a == "-c":
            n += 2  # the empty main unit
            continue
        if a in ("-o", "-MF", "-MT") and n + 1 < len(args):
            value = args[n + 1] if a == "-MT" else os.path.abspath(args[n + 1])
            out += [a, value]
            n += 2
            continue
        out.append(a)
        n += 1
    if header is None:
        sys.exit("pch_from_stdin: no -Xclang -include -Xclang HEADER in the command")
    with open(header) as f:
        text = "".join(line for line in f if "system_header" not in line)
    sys.exit(subprocess.run(out + ["-"], input=text.encode(), cwd="/").returncode)


if __name__ == "__main__":
    main()
